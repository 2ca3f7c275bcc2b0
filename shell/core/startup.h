// Where the shell runs from, decided before the window system starts: the
// folder named with "d", else the unpacked bundle, else (for a user's own
// shell) the current folder or the program's. A root shell gives
// window.external only to what root alone can change: the "d" folder (its
// whole tree), the page named with "f" and every folder above them must be
// owned by root and writable by nobody else, and it never falls back to the
// current folder, which is usually the person's own. What fails is refused
// with a message and kExitUntrustedPage.
#ifndef SARVO_SHELL_CORE_STARTUP_H_
#define SARVO_SHELL_CORE_STARTUP_H_

#include <string>

namespace sarvo::shell {

// The exit code of a root shell refusing a page or folder it cannot trust.
inline constexpr int kExitUntrustedPage = 4;

struct StartupInput {
  std::string d_option;        // UTF-8; empty: not given
  std::string f_option;        // UTF-8; empty: not given
  std::string program;         // this program's file
  std::string current_folder;  // absolute
  unsigned euid = 0;
};

struct StartupPlan {
  std::string working_folder;  // change to this folder (empty: stay)
  std::string bundle_folder;   // the unpacked bundle, removed at exit (empty: none)
  std::string error;           // non-empty: refuse to start with this message
  int exit_code = 0;           // with error
};

// The decision above; unpacks the bundle when no "d" is given.
StartupPlan PlanStartup(const StartupInput& in);

// For a root shell: true when path is a folder that root owns with
// everything below it, nobody else can write any of it, it holds no
// symbolic link, and every folder above it is trusted. *why otherwise.
bool IsTrustedPageTree(const std::string& path, std::string* why);
// The file a page given with "f" names (a path, relative to base, or a
// file: URI; fragment and query ignored); empty for any other URL.
std::string PageFile(const std::string& f_option, const std::string& base);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_CORE_STARTUP_H_
