// Runs other programs with an argument list, never through a shell.
#ifndef SARVO_DRIVER_PLATFORM_RUN_PROGRAM_H_
#define SARVO_DRIVER_PLATFORM_RUN_PROGRAM_H_

#include <string>
#include <sys/types.h>
#include <vector>

namespace sarvo {

// The full path of a program: name itself when it holds a slash, else the
// first match in PATH and then the system folders a root shell searches
// (mkfs lives in sbin). "" when there is none.
std::string FindProgram(const std::string& name);

// Starts argv (argv[0] found with FindProgram) with standard input and
// output on /dev/null; the process id, or -1 when it could not start.
pid_t SpawnProgram(const std::vector<std::string>& argv);

// Runs argv and waits: the exit status, or -1 when it could not start or
// did not exit normally.
int RunProgram(const std::vector<std::string>& argv);

}  // namespace sarvo

#endif  // SARVO_DRIVER_PLATFORM_RUN_PROGRAM_H_
