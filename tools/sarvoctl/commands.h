// sarvoctl's commands. Each takes its arguments (after the command name)
// and returns the process exit code: 0 done, 1 the operation failed (its
// message printed, the same text the GUI shows), 2 wrong usage.
#ifndef SARVO_TOOLS_SARVOCTL_COMMANDS_H_
#define SARVO_TOOLS_SARVOCTL_COMMANDS_H_

#include <string>
#include <vector>

#include "plugin/settings.h"

namespace sarvo::cli {

struct Options {
  bool json = false;
  bool yes = false;
  int password_fd = -1;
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
