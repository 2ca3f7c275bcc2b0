// Reads the maker and version that sarvod carries in its ELF note section
// (".note.sarvo": owner "Sarvo", type 1, descriptor "maker\0version\0"),
// so the plug-in can check a daemon binary without running it.
#ifndef SARVO_PLUGIN_DRIVER_VERSION_H_
#define SARVO_PLUGIN_DRIVER_VERSION_H_

#include <string>

namespace sarvo {

struct DriverVersion {
  std::string company;
  std::string version;
};

// False when the file is not a 64-bit ELF or carries no such note. Every
// offset from the file is checked against its size.
bool ReadDriverVersion(const std::string& path, DriverVersion* out);

}  // namespace sarvo

#endif  // SARVO_PLUGIN_DRIVER_VERSION_H_
