/*
 * Turns a shortcut request into a desktop entry on disk, and reads an entry back into a path and
 * an argument string. Writing fills a GLib key file, quotes each word of the Exec line, and moves
 * the finished bytes into place by renaming a temporary file. Reading reverses this: Exec is split
 * by shell rules, doubled percent signs are folded, and arguments are quoted again where needed.
 * No state is kept between calls.
 */
#include "shell/plugins/desktop_shortcut.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace sarvo::shell {

namespace {

bool EndsWithNoCase(const std::string& s, const char* suffix) {
  const size_t n = strlen(suffix);
  return s.size() >= n && g_ascii_strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

// One Exec argument: quoted when it holds a reserved character, with ",
// `, $ and \ escaped inside the quotes; % doubled.
std::string ExecArgument(const std::string& arg) {
  std::string escaped;
  // An empty argument needs its quotes, or it would vanish from the command line.
  bool quote = arg.empty();
  for (char c : arg) {
    if (strchr(" \t\n\"'\\><~|&;$*?#()`", c) != nullptr) quote = true;
    if (c == '%') {
      escaped += "%%";
      continue;
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') escaped += '\\';
    escaped += c;
  }
  // For example, a $b contains a space and a dollar sign and becomes "a \$b", while abc is
  // returned unchanged.
  if (!quote) return escaped;
  std::string quoted(1, '"');
  quoted += escaped;
  quoted += '"';
  return quoted;
}

// Trailing slashes are dropped first, so /a/b/ gives b; the root / gives an empty string.
std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// A name without a slash gives an empty string, and /x gives / rather than nothing.
std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Folds each %% pair into one sign, so 100%% gives 100%; a single % as in %U is kept.
std::string Undouble(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
  }
  return out;
}

}  // namespace

// For example, a.DESKTOP and a.lnk both become a.desktop, while a.txt becomes a.txt.desktop.
std::string DesktopEntryPath(const std::string& path) {
  // Desktops know entries by the lower-case ending only.
  if (EndsWithNoCase(path, ".desktop")) return path.substr(0, path.size() - 8) + ".desktop";
  if (EndsWithNoCase(path, ".lnk") || EndsWithNoCase(path, ".url")) {
    return path.substr(0, path.size() - 4) + ".desktop";
  }
  return path + ".desktop";
}

int WriteDesktopEntry(const std::string& file, const ShortcutSpec& spec, uid_t owner) {
  if (spec.target.empty() || file.empty()) return EINVAL;
  std::string name = BaseName(file);
  if (EndsWithNoCase(name, ".desktop")) name.resize(name.size() - 8);
  // A file called just .desktop leaves no name to show.
  if (name.empty()) return EINVAL;
  GKeyFile* entry = g_key_file_new();
  const char* group = "Desktop Entry";
  g_key_file_set_string(entry, group, "Type", spec.url ? "Link" : "Application");
  g_key_file_set_string(entry, group, "Name", name.c_str());
  if (spec.url) {
    g_key_file_set_string(entry, group, "URL", spec.target.c_str());
  } else {
    std::string exec = ExecArgument(spec.target);
    if (!spec.args.empty()) {
      gint argc = 0;
      gchar** argv = nullptr;
      // The arguments arrive as one shell-style string and are split so that each word gets Exec
      // quoting of its own. An unclosed quote or a string of blanks fails here, before anything is
      // written to disk.
      if (!g_shell_parse_argv(spec.args.c_str(), &argc, &argv, nullptr)) {
        g_key_file_free(entry);
        return EINVAL;
      }
      for (gint i = 0; i < argc; ++i) {
        exec += ' ';
        exec += ExecArgument(argv[i]);
      }
      g_strfreev(argv);
    }
    g_key_file_set_string(entry, group, "Exec", exec.c_str());
    // The program starts in its own folder; a bare command name has none, and the key is left out.
    const std::string folder = Folder(spec.target);
    if (!folder.empty()) g_key_file_set_string(entry, group, "Path", folder.c_str());
    g_key_file_set_boolean(entry, group, "Terminal", FALSE);
  }
  if (!spec.icon.empty()) g_key_file_set_string(entry, group, "Icon", spec.icon.c_str());
  gsize length = 0;
  gchar* data = g_key_file_to_data(entry, &length, nullptr);
  g_key_file_free(entry);

  // A new temporary file beside the entry, renamed over it: a link at the
  // entry's name is replaced, never written through.
  uint64_t r = 0;
  if (getrandom(&r, sizeof(r), 0) != sizeof(r)) r = static_cast<uint64_t>(getpid());
  std::string temp = Folder(file);
  if (!temp.empty()) temp += '/';
  temp += ".sarvo-entry-";
  temp += std::to_string(r);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  int error = fd < 0 ? errno : 0;
  // write may take only part of the data or be interrupted, so the loop goes on from done.
  for (gsize done = 0; error == 0 && done < length;) {
    const ssize_t n = write(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = n < 0 ? errno : EIO;
    else done += static_cast<gsize>(n);
  }
  g_free(data);
  // The mode given to open is reduced by the umask, so it is set again explicitly.
  if (error == 0 && fchmod(fd, 0755) != 0) error = errno;
  if (error == 0 && owner != static_cast<uid_t>(-1) && fchown(fd, owner, static_cast<gid_t>(-1)) != 0) {
    error = errno;
  }
  // The data must reach the disk before the rename, or a crash could leave the entry's name on an
  // incomplete file.
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (fd >= 0 && close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temp.c_str(), file.c_str()) != 0) error = errno;
  // A valid fd proves that this call created the temporary file. If open failed because the name
  // existed, that file is not ours to remove.
  if (error != 0 && fd >= 0) unlink(temp.c_str());
  return error;
}

// The outputs are written only when the result is true.
bool ReadDesktopEntry(const std::string& file, std::string* path, std::string* args) {
  GKeyFile* entry = g_key_file_new();
  bool ok = g_key_file_load_from_file(entry, file.c_str(), G_KEY_FILE_NONE, nullptr);
  const char* group = "Desktop Entry";
  gchar* type = ok ? g_key_file_get_string(entry, group, "Type", nullptr) : nullptr;
  ok = false;
  if (type != nullptr && strcmp(type, "Link") == 0) {
    gchar* url = g_key_file_get_string(entry, group, "URL", nullptr);
    if (url != nullptr) {
      *path = url;
      args->clear();
      ok = true;
    }
    g_free(url);
  } else if (type != nullptr && strcmp(type, "Application") == 0) {
    gchar* exec = g_key_file_get_string(entry, group, "Exec", nullptr);
    gint argc = 0;
    gchar** argv = nullptr;
    if (exec != nullptr && g_shell_parse_argv(exec, &argc, &argv, nullptr) && argc > 0) {
      *path = Undouble(argv[0]);
      args->clear();
      for (gint i = 1; i < argc; ++i) {
        const std::string a = Undouble(argv[i]);
        if (!args->empty()) *args += ' ';
        // The words are joined into one string that a shell-style parser can split again, so an
        // empty word or one such as a b must be quoted to stay a single argument.
        if (a.empty() || a.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos) {
          gchar* quoted = g_shell_quote(a.c_str());
          *args += quoted;
          g_free(quoted);
        } else {
          *args += a;
        }
      }
      ok = true;
    }
    // argv and exec may still be null here, which both free functions accept.
    g_strfreev(argv);
    g_free(exec);
  }
  g_free(type);
  g_key_file_free(entry);
  return ok;
}

}  // namespace sarvo::shell
