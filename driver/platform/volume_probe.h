// What a block device holds, as libblkid sees it, and whether the kernel
// can mount it.
#ifndef SARVO_DRIVER_PLATFORM_VOLUME_PROBE_H_
#define SARVO_DRIVER_PLATFORM_VOLUME_PROBE_H_

#include <string>

namespace sarvo {

// True when path is a mount point (its device differs from its parent's).
bool IsMountPoint(const std::string& path);
// The file system type libblkid finds on a device, "" when none.
std::string ProbeFileSystem(const std::string& device);
// The file system label on a device; false when there is no file system
// (a file system without a label gives true and "").
bool ProbeLabel(const std::string& device, std::string* label);
// The file system UUID on a device, "" when there is none.
std::string ProbeUuid(const std::string& device);
// True when the kernel can mount that type (/proc/filesystems).
bool KernelHasFileSystem(const std::string& type);

}  // namespace sarvo

#endif  // SARVO_DRIVER_PLATFORM_VOLUME_PROBE_H_
