// The elevated relaunch of the shell: pkexec (a setting) runs the program
// again with an argv, never a joined string. pkexec keeps almost nothing of
// the environment, so the SARVO_* settings travel as NAME=value arguments
// after the program's own, and start-up puts them back into the
// environment before any thread starts.
#ifndef SARVO_SHELL_PLUGINS_SYSTEM_ELEVATION_H_
#define SARVO_SHELL_PLUGINS_SYSTEM_ELEVATION_H_

#include <string>
#include <vector>

namespace sarvo::shell {

// True for "SARVO_NAME=value" (upper-case letters, digits and '_').
bool IsSettingArgument(const std::string& arg);
// [command, program, args..., SARVO_NAME=value for each SARVO_* variable of
// env (sorted by name)]. args excludes the program itself.
std::vector<std::string> ElevationArgv(const std::string& command, const std::string& program,
                                       const std::vector<std::string>& args,
                                       const char* const* env);
// Start-up, before any thread: every setting argument after argv[0] is put
// into the environment and removed from argv. Returns the new argc.
int RestoreSettingsFromArgs(int argc, char** argv);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_SYSTEM_ELEVATION_H_
