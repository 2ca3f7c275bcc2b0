/*
 * Builds the argument list and the filtered environment for an elevated start of the shell, as
 * plain copies of strings; nothing is started here.
 */
#include "shell/plugins/system_elevation.h"

namespace sarvo::shell {

bool IsSettingVariable(const std::string& name) {
  if (name.compare(0, 6, "SARVO_") == 0) return true;
  for (const char* other : {"TMPDIR", "HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
    if (name == other) return true;
  }
  return false;
}

std::vector<std::string> ElevationArgv(const std::string& command, const std::string& program,
                                       const std::vector<std::string>& args) {
  std::vector<std::string> argv{command, program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> ElevationEnvironment(const char* const* env) {
  std::vector<std::string> out;
  for (const char* const* e = env; e && *e; ++e) {
    const std::string entry = *e;
    // An entry without '=' is tested whole, since substr with npos keeps all of it. SARVO_X=1 is
    // dropped, PATH=/bin stays.
    if (!IsSettingVariable(entry.substr(0, entry.find('=')))) out.push_back(entry);
  }
  return out;
}

}  // namespace sarvo::shell
