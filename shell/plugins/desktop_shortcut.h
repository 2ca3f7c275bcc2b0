// Shortcuts as freedesktop desktop entries: a program shortcut is a
// Type=Application entry (Exec with the target and its arguments quoted as
// the Desktop Entry rules want, Path = the target's folder, Icon), a URL
// shortcut a Type=Link entry. Files are written to a temporary name beside
// the entry and renamed over it, never through a link.
#ifndef SARVO_SHELL_PLUGINS_DESKTOP_SHORTCUT_H_
#define SARVO_SHELL_PLUGINS_DESKTOP_SHORTCUT_H_

#include <sys/types.h>

#include <string>

namespace sarvo::shell {

struct ShortcutSpec {
  std::string target;  // program path or URL
  std::string args;    // command-line arguments (shell-like quoting)
  std::string icon;    // absolute icon path, or empty
  bool url = false;
};

// The entry's file name for a shortcut path: ".desktop" appended unless the
// name ends with it (in any letter case, then written in lower case); a
// ".lnk" or ".url" ending becomes ".desktop".
std::string DesktopEntryPath(const std::string& path);
// Writes the entry (mode 0755, owned by owner unless owner is -1). 0 or an
// errno value (EINVAL for arguments that cannot be parsed).
int WriteDesktopEntry(const std::string& file, const ShortcutSpec& spec, uid_t owner);
// Reads an entry back: the program (or URL) and its arguments. False when
// the file is not a readable desktop entry of either type.
bool ReadDesktopEntry(const std::string& file, std::string* path, std::string* args);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_DESKTOP_SHORTCUT_H_
