#include "shell/plugins/system_elevation.h"

#include <cstdlib>
#include <map>

namespace sarvo::shell {

bool IsSettingArgument(const std::string& arg) {
  const size_t eq = arg.find('=');
  if (eq == std::string::npos || eq <= 6 || arg.compare(0, 6, "SARVO_") != 0) return false;
  for (size_t i = 6; i < eq; ++i) {
    const char c = arg[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::vector<std::string> ElevationArgv(const std::string& command, const std::string& program,
                                       const std::vector<std::string>& args,
                                       const char* const* env) {
  std::vector<std::string> argv{command, program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> settings;
  for (const char* const* e = env; e && *e; ++e) {
    const std::string entry = *e;
    if (IsSettingArgument(entry)) settings.emplace(entry.substr(0, entry.find('=')), entry);
  }
  for (const auto& [name, entry] : settings) argv.push_back(entry);
  return argv;
}

int RestoreSettingsFromArgs(int argc, char** argv) {
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (IsSettingArgument(arg)) {
      const size_t eq = arg.find('=');
      setenv(arg.substr(0, eq).c_str(), arg.c_str() + eq + 1, 1);
      continue;
    }
    argv[out++] = argv[i];
  }
  if (out < argc) argv[out] = nullptr;
  return out;
}

}  // namespace sarvo::shell
