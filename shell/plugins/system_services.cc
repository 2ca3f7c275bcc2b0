/*
 * Does the operating-system work behind the plug-in: starting children and reporting their end,
 * power and locking through logind, switching off the monitor, finding folders and locales.
 * SpawnProgram and OpenDocument do not reap the pid they return; it goes to WatchChild, whose
 * record OnChildExit frees, or to a caller that waits itself. Under root, PKEXEC_UID and SUDO_UID
 * lead to the user at the desktop, whom home, folders and opened documents then follow. The
 * methods keep no state between calls.
 */
#include "shell/plugins/system_services.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/extensions/dpms.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "nwk/trusted_env.h"
#include "shell/core/opener.h"
#include "shell/core/shell_app.h"

extern char** environ;

namespace sarvo::shell {

bool CSystemServices::IsAdministrator() { return geteuid() == 0; }

void CSystemServices::EndProcess() { CShellApp::Get().Quit(0); }

// Returns the pid, or -1 with errno set. The char pointers borrow from argv and env, which only
// have to outlive the call; a null env passes on this process's environment.
pid_t CSystemServices::SpawnProgram(const std::vector<std::string>& argv,
                                    const std::string& folder,
                                    const std::vector<std::string>* env) {
  if (argv.empty() || argv[0].empty()) {
    errno = ENOENT;
    return -1;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env_list;
  if (env != nullptr) {
    for (const std::string& e : *env) env_list.push_back(const_cast<char*>(e.c_str()));
    env_list.push_back(nullptr);
  }
  char* const* spawn_env = env != nullptr ? env_list.data() : environ;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // The shell ignores SIGPIPE; the program starts with the defaults.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // A name with a slash is taken as a path; a bare one such as pkexec is searched for along PATH.
  const bool by_path = argv[0].find('/') != std::string::npos;
  const int r = by_path ? posix_spawn(&pid, args[0], &actions, &attr, args.data(), spawn_env)
                        : posix_spawnp(&pid, args[0], &actions, &attr, args.data(), spawn_env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (r != 0) {
    // posix_spawn returns the error number instead of setting errno, so it is stored here for
    // callers that read errno.
    errno = r;
    return -1;
  }
  return pid;
}

namespace {

struct Identity {
  uid_t uid;
  gid_t gid;
};

// In the child before exec: a root process gives up root for good.
void DropToUser(gpointer data) {
  const auto* id = static_cast<const Identity*>(data);
  if (geteuid() != 0) return;
  // Groups, then gid, then uid: after setuid the process may no longer change the other two. For
  // root, setuid replaces the real, effective and saved ids, so there is no way back. If a step
  // fails, or the target is uid 0 itself, the child ends before it opens anything.
  if (setgroups(0, nullptr) != 0 || setgid(id->gid) != 0 || setuid(id->uid) != 0 ||
      getuid() == 0 || geteuid() == 0) {
    _exit(127);
  }
}

struct WatchRecord {
  std::function<void(uint32_t)> done;
};

// Called once per watched child, from the main loop, and owns the record. Exit code 3 is reported
// as 3, an end by SIGKILL (9) as 128 + 9 = 137.
void OnChildExit(GPid pid, gint status, gpointer data) {
  std::unique_ptr<WatchRecord> record(static_cast<WatchRecord*>(data));
  uint32_t code = 0;
  if (WIFEXITED(status)) {
    code = static_cast<uint32_t>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    code = 128u + static_cast<uint32_t>(WTERMSIG(status));
  }
  g_spawn_close_pid(pid);
  if (record->done) record->done(code);
}

}  // namespace

pid_t CSystemServices::OpenDocument(const std::string& target, const std::string& folder) {
  const char* opener = nwk::TrustedGetenv(kOpenerSetting);
  if (opener == nullptr) opener = "xdg-open";
  Identity id{geteuid(), getegid()};
  gchar** env = g_get_environ();
  // A root process opens the document as the desktop user, with HOME and USER to match. Without a
  // passwd entry the gid stays 65534 and HOME is /.
  if (geteuid() == 0) {
    id.uid = DesktopUser(0, getenv("PKEXEC_UID"), getenv("SUDO_UID"));
    id.gid = 65534;
    std::string home = "/";
    if (passwd* pw = getpwuid(id.uid)) {
      id.gid = pw->pw_gid;
      home = pw->pw_dir;
      env = g_environ_setenv(env, "USER", pw->pw_name, TRUE);
    }
    env = g_environ_setenv(env, "HOME", home.c_str(), TRUE);
  }
  gchar* argv[] = {const_cast<gchar*>(opener), const_cast<gchar*>(target.c_str()), nullptr};
  GPid pid = -1;
  GError* error = nullptr;
  // G_SPAWN_DO_NOT_REAP_CHILD keeps the pid waitable; without it GLib would reap the child itself
  // and WatchChild could not report its end.
  const gboolean ok = g_spawn_async(folder.empty() ? nullptr : folder.c_str(), argv, env,
                                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH |
                                                             G_SPAWN_DO_NOT_REAP_CHILD),
                                    DropToUser, &id, &pid, &error);
  g_strfreev(env);
  if (!ok) {
    errno = error && error->code == G_SPAWN_ERROR_NOENT ? ENOENT : EIO;
    g_clear_error(&error);
    return -1;
  }
  return pid;
}

// The pid must be an unreaped child that nothing else waits for, or its exit code is lost. done
// runs later, from the default main loop.
void CSystemServices::WatchChild(pid_t pid, std::function<void(uint32_t)> done) {
  g_child_watch_add(pid, OnChildExit, new WatchRecord{std::move(done)});
}

namespace {

constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

// A private connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS is
// honoured), so a test bus can stand in.
GDBusConnection* SystemBus() {
  // Null when the bus cannot be reached; otherwise the caller owns the connection and has to unref
  // it.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (address == nullptr) return nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return bus;
}

// Blocks for up to 25 seconds. Null means failure, already printed to stderr; a reply is the
// caller's to unref. The call consumes the floating args, so callers do not free them.
GVariant* CallLogin1(GDBusConnection* bus, const char* path, const char* iface,
                     const char* method, GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kLogin1, path, iface, method, args,
      reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 25000, nullptr,
      &error);
  if (error) {
    g_printerr("sarvo: %s.%s: %s\n", iface, method, error->message);
    g_error_free(error);
  }
  return reply;
}

}  // namespace

bool CSystemServices::Power(PowerAction action) {
  GDBusConnection* bus = SystemBus();
  if (bus == nullptr) return false;
  const char* method = action == PowerAction::kReboot     ? "Reboot"
                       : action == PowerAction::kPowerOff ? "PowerOff"
                       : action == PowerAction::kSuspend  ? "Suspend"
                                                          : "Hibernate";
  // interactive = false: no authentication prompt of logind's own.
  GVariant* reply =
      CallLogin1(bus, kManagerPath, kManager, method, g_variant_new("(b)", FALSE), nullptr);
  const bool ok = reply != nullptr;
  if (reply) g_variant_unref(reply);
  g_object_unref(bus);
  return ok;
}

// logind locks through a session object, so its path is looked up first, by XDG_SESSION_ID or else
// by this process's pid.
bool CSystemServices::LockSession() {
  GDBusConnection* bus = SystemBus();
  if (bus == nullptr) return false;
  const char* session = getenv("XDG_SESSION_ID");
  GVariant* reply =
      session && *session
          ? CallLogin1(bus, kManagerPath, kManager, "GetSession", g_variant_new("(s)", session),
                       "(o)")
          : CallLogin1(bus, kManagerPath, kManager, "GetSessionByPID",
                       g_variant_new("(u)", static_cast<guint32>(getpid())), "(o)");
  bool ok = false;
  if (reply != nullptr) {
    const gchar* path = nullptr;
    // The & in the format borrows the path from reply, which is why reply is released only after
    // the Lock call.
    g_variant_get(reply, "(&o)", &path);
    GVariant* locked =
        CallLogin1(bus, path, "org.freedesktop.login1.Session", "Lock", nullptr, nullptr);
    ok = locked != nullptr;
    if (locked) g_variant_unref(locked);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return ok;
}

bool CSystemServices::MonitorOff() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  int event_base = 0, error_base = 0;
  if (!DPMSQueryExtension(x, &event_base, &error_base) || !DPMSCapable(x)) return false;
  // The X server refuses a forced level while DPMS is disabled, so enabling comes first. XFlush
  // sends the requests now instead of leaving them in Xlib's buffer.
  DPMSEnable(x);
  const bool ok = DPMSForceLevel(x, DPMSModeOff) != 0;
  XFlush(x);
  return ok;
}

std::string CSystemServices::DesktopUserHome() {
  const uid_t euid = geteuid();
  // For root the passwd entry of the desktop user decides, not HOME, and a uid without an entry
  // gives an empty string. 65534 counts as no desktop user and falls through to HOME.
  if (euid == 0) {
    const uid_t uid = DesktopUser(0, getenv("PKEXEC_UID"), getenv("SUDO_UID"));
    if (uid != 65534) {
      passwd* pw = getpwuid(uid);
      return pw && pw->pw_dir ? pw->pw_dir : "";
    }
  }
  const char* home = getenv("HOME");
  if (home && *home) return home;
  passwd* pw = getpwuid(euid);
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

// -1 means there is no other user to act for: the process is not root, or none was found.
uid_t CSystemServices::DesktopUserId() {
  if (geteuid() != 0) return static_cast<uid_t>(-1);
  const uid_t uid = DesktopUser(0, getenv("PKEXEC_UID"), getenv("SUDO_UID"));
  return uid == 65534 ? static_cast<uid_t>(-1) : uid;
}

std::string CSystemServices::UserFolder(const char* key) {
  const std::string home = DesktopUserHome();
  if (home.empty()) return "";
  // The desktop user's own configuration (not root's when elevated).
  std::string config = home + "/.config";
  const char* xdg = getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/' && DesktopUserId() == static_cast<uid_t>(-1)) config = xdg;
  std::ifstream dirs(config + "/user-dirs.dirs");
  // The first usable line wins: with home /home/u, XDG_DOCUMENTS_DIR="$HOME/Docs" gives
  // /home/u/Docs, where $HOME stands for the home found above, not for the variable. A missing
  // file or a value that is no absolute path leads to the defaults. Whether the folder exists is
  // left to the caller.
  const std::string wanted = std::string("XDG_") + key + "_DIR=";
  std::string line;
  while (std::getline(dirs, line)) {
    if (line.compare(0, wanted.size(), wanted) != 0) continue;
    std::string value = line.substr(wanted.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.compare(0, 5, "$HOME") == 0) value = home + value.substr(5);
    if (!value.empty() && value[0] == '/') return value;
  }
  if (std::string(key) == "DESKTOP") return home + "/Desktop";
  if (std::string(key) == "DOCUMENTS") return home + "/Documents";
  return "";
}

// Codeset and modifier are cut first: de_de.UTF-8 gives de-DE, sr_RS@latin gives sr-RS. Without a
// territory, as in C, C.UTF-8 or de, the result is empty.
std::string LanguageTag(const std::string& locale) {
  const size_t end = locale.find_first_of(".@");
  const std::string base = locale.substr(0, end);
  const size_t sep = base.find('_');
  if (sep == std::string::npos || sep == 0 || sep + 1 >= base.size()) return "";
  std::string tag;
  for (char c : base.substr(0, sep)) tag += static_cast<char>(g_ascii_tolower(c));
  tag += '-';
  for (char c : base.substr(sep + 1)) tag += static_cast<char>(g_ascii_toupper(c));
  return tag;
}

std::string SystemLocaleName() {
  for (const char* file : {"/etc/default/locale", "/etc/locale.conf"}) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      // The first line that starts with LANG= ends the search across both files, even with an
      // empty value. LANGUAGE= does not match, because the = is compared too.
      if (line.compare(0, 5, "LANG=") != 0) continue;
      std::string value = line.substr(5);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return "";
}

std::string UserLocaleName() {
  // The order is the C library's own for message texts, with LC_ALL overriding the rest; an empty
  // variable counts as unset.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = getenv(name);
    if (v && *v) return v;
  }
  return "";
}

}  // namespace sarvo::shell
