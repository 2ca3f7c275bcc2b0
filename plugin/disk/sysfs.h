// Small readers of sysfs attributes and paths, shared by the disk code.
#ifndef SARVO_PLUGIN_DISK_SYSFS_H_
#define SARVO_PLUGIN_DISK_SYSFS_H_

#include <cstdint>
#include <string>

namespace sarvo {

// The first line of a file, blanks trimmed at both ends ("" when missing).
std::string ReadAttribute(const std::string& path);
// A decimal attribute; false when missing or not a number.
bool ReadNumberAttribute(const std::string& path, uint64_t* value);
// The resolved path ("" when it does not resolve).
std::string RealPath(const std::string& path);
// The last component of a path.
std::string BaseName(const std::string& path);

}  // namespace sarvo

#endif  // SARVO_PLUGIN_DISK_SYSFS_H_
