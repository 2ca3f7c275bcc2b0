/*
 * Hands a link to the desktop's opener as a child process and returns without waiting for it to
 * finish. The scheme test comes first, so a refused link starts nothing. A root process looks up
 * the target uid, gid, HOME and USER in the parent; DropToUser then gives up root in the child,
 * between fork and exec, and the shell's own identity stays as it was.
 */
#include "shell/core/opener.h"

#include <glib.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "nwk/trusted_env.h"

namespace sarvo::shell {

bool IsOpenableOutside(const std::string& uri) {
  for (const char* scheme : {"http:", "https:", "mailto:"}) {
    if (g_ascii_strncasecmp(uri.c_str(), scheme, strlen(scheme)) == 0) return true;
  }
  return false;
}

static bool ParseUid(const char* s, uid_t* out) {
  if (s == nullptr || *s == 0) return false;
  char* end = nullptr;
  const unsigned long v = strtoul(s, &end, 10);
  // Text after the digits refuses the whole value ("1000x" stops at the x), and an overflowing
  // number comes back as ULONG_MAX, which the upper bound refuses.
  if (*end != 0 || v == 0 || v > 0x7FFFFFFF) return false;  // never root
  *out = static_cast<uid_t>(v);
  return true;
}

// A refused value falls through to the next: "0" from pkexec and "1000" from sudo give 1000.
uid_t DesktopUser(uid_t euid, const char* pkexec_uid, const char* sudo_uid) {
  if (euid != 0) return euid;
  uid_t uid;
  if (ParseUid(pkexec_uid, &uid) || ParseUid(sudo_uid, &uid)) return uid;
  return 65534;  // nobody
}

namespace {

struct Identity {
  uid_t uid;
  gid_t gid;
};

// Groups go first and the uid last: once the uid is given up, the process may no longer change its
// groups.
void DropToUser(gpointer data) {
  const auto* id = static_cast<const Identity*>(data);
  if (geteuid() != 0) return;
  // Failing to drop ends the child before it runs anything.
  if (setgroups(0, nullptr) != 0 || setgid(id->gid) != 0 || setuid(id->uid) != 0 ||
      getuid() == 0 || geteuid() == 0) {
    _exit(127);
  }
}

}  // namespace

bool OpenOutside(const std::string& uri) {
  if (!IsOpenableOutside(uri)) return false;
  const char* opener = nwk::TrustedGetenv("SARVO_URL_OPENER");
  if (opener == nullptr) opener = "xdg-open";
  Identity id{geteuid(), getegid()};
  std::vector<std::string> env_strings;
  if (geteuid() == 0) {
    id.uid = DesktopUser(0, getenv("PKEXEC_UID"), getenv("SUDO_UID"));
    id.gid = 65534;
    std::string home = "/";
    if (passwd* pw = getpwuid(id.uid)) {
      id.gid = pw->pw_gid;
      home = pw->pw_dir;
      env_strings.push_back(std::string("USER=") + pw->pw_name);
    }
    env_strings.push_back("HOME=" + home);
  }
  gchar** env = g_get_environ();
  for (const std::string& e : env_strings) {
    // Split at the first '=', so a home folder with '=' in its name stays whole.
    const size_t eq = e.find('=');
    env = g_environ_setenv(env, e.substr(0, eq).c_str(), e.c_str() + eq + 1, TRUE);
  }
  gchar* argv[] = {const_cast<gchar*>(opener), const_cast<gchar*>(uri.c_str()), nullptr};
  GError* error = nullptr;
  const gboolean ok = g_spawn_async(nullptr, argv, env, G_SPAWN_SEARCH_PATH, DropToUser, &id,
                                    nullptr, &error);
  if (!ok) {
    g_printerr("sarvo: cannot open %s: %s\n", uri.c_str(), error ? error->message : "");
    g_clear_error(&error);
  }
  g_strfreev(env);
  return ok;
}

}  // namespace sarvo::shell
