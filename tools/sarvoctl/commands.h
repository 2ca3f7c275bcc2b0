// sarvoctl's commands. Each takes its arguments (after the command name)
// and returns the process exit code (kExit*), its message printed on
// standard error.
#ifndef SARVO_TOOLS_SARVOCTL_COMMANDS_H_
#define SARVO_TOOLS_SARVOCTL_COMMANDS_H_

#include <string>
#include <vector>

#include "driver/control/command_record.h"
#include "plugin/settings.h"

namespace sarvo::cli {

// Exit codes.
inline constexpr int kExitDone = 0;
// The operation failed or was not confirmed (the GUI's text for a result
// code).
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
// Nothing to do: the volume or image already is as asked (mounted, not
// mounted).
inline constexpr int kExitAlready = 3;
// Not something the command works on: a plain or free volume to mount, a
// folder or device as an image file, a folder that does not exist.
inline constexpr int kExitWrongTarget = 4;
// Something is in the way: the letter is in use, the image is mounted or
// plugged in as a stick.
inline constexpr int kExitInUse = 5;
// Attached without its file system: a partition not unmounted cleanly last
// time was not checked (no terminal to ask, and no --fsck, --no-fsck or
// --yes), or its check failed; it is not mounted read-write unchecked.
inline constexpr int kExitNotChecked = 6;

struct Options {
  bool json = false;
  bool yes = false;
  int password_fd = -1;
  // How long to wait for the daemon's answer (seconds; 0: the default).
  int wait_seconds = 0;
  // The key derivation of new partitions and changed passwords
  // (--kdf, --kdf-time, --kdf-memory); unset: the daemon's settings.
  bool kdf_set = false;
  KdfChoice kdf;
};

// Runs "sarvoctl [options] command args..."; argv without the program.
int RunCommandLine(const std::vector<std::string>& args, const PluginSettings& settings);

// The demonstration: an emulated stick, converted, an encrypted partition
// added, mounted, written, read back, unmounted, and the raw image scanned
// for the written text.
int RunDemo(const std::vector<std::string>& args, const PluginSettings& settings);

// Prints the text of a result code (getErrorInfo's) on standard error; 1.
int Fail(uint32_t code);

}  // namespace sarvo::cli

#endif  // SARVO_TOOLS_SARVOCTL_COMMANDS_H_
