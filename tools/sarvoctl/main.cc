// sarvoctl: the terminal front end of Sarvo. See `sarvoctl --help`.
#include <cstdio>
#include <vector>

#include "tools/sarvoctl/commands.h"

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);  // progress on stderr stays in order
  std::vector<std::string> args(argv + 1, argv + argc);
  return sarvo::cli::RunCommandLine(args, sarvo::PluginSettings::FromEnvironment());
}
