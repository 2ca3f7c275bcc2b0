// The elevated relaunch of the shell: pkexec (a setting) runs the program
// again with an argv, never a joined string, and pkexec's own clean
// environment. Nothing of this process's settings goes along: no SARVO_*
// variable and no other variable the shell or its plug-ins read as a
// setting, neither as arguments nor in the environment given to the
// elevation command, so what a program of the user's planted in the
// environment never reaches the root instance. The installed program's
// polkit action, org.sarvo.shell.run, allows the GUI (DISPLAY and
// XAUTHORITY kept).
#ifndef SARVO_SHELL_PLUGINS_SYSTEM_ELEVATION_H_
#define SARVO_SHELL_PLUGINS_SYSTEM_ELEVATION_H_

#include <string>
#include <vector>

namespace sarvo::shell {

// True for a variable name the shell, its plug-ins or sarvoctl read as a
// setting: every SARVO_* name, TMPDIR, HOME, XDG_CONFIG_HOME,
// XDG_RUNTIME_DIR.
bool IsSettingVariable(const std::string& name);
// [command, program, args...]; args excludes the program itself.
std::vector<std::string> ElevationArgv(const std::string& command, const std::string& program,
                                       const std::vector<std::string>& args);
// The environment the elevation command starts with: env ("NAME=value"
// entries) without the setting variables.
std::vector<std::string> ElevationEnvironment(const char* const* env);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_SYSTEM_ELEVATION_H_
