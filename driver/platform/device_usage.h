// Whether a block device is in use anywhere on the machine: mounted (at any
// folder, directly or through a partition or a loop device over it), held
// by another block device (dm, md), active swap, opened exclusively, or
// held open by another process. One rule for the daemon, the plug-in and
// sarvoctl, so "in use" means the same everywhere.
#ifndef SARVO_DRIVER_PLATFORM_DEVICE_USAGE_H_
#define SARVO_DRIVER_PLATFORM_DEVICE_USAGE_H_

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sarvo {

// Roots of the kernel's views; tests point them at a made-up tree.
struct SystemPaths {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string dev = "/dev";
};

struct MountInfoEntry {
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string root;
  std::string mount_point;
  std::string fs_type;
  std::string source;
};

// Parses the text of /proc/<pid>/mountinfo (octal escapes such as \040
// decoded). Malformed lines are skipped.
std::vector<MountInfoEntry> ParseMountInfo(std::string_view text);
// This process's mount table; empty when it cannot be read.
std::vector<MountInfoEntry> ReadMountInfo(const SystemPaths& paths = {});

struct DeviceUseOptions {
  // Mount points that are our own and do not count.
  std::vector<std::string> ignore_mount_points;
  // Folders whose mounts are our own (e.g. the drives root).
  std::vector<std::string> ignore_mounts_under;
  // Try an O_EXCL open of the device and its partitions: EBUSY = in use
  // (a mount, a holder or another exclusive opener).
  bool exclusive_probe = true;
  // Look through every other process's open files for the device node.
  bool scan_open_files = true;
};

struct DeviceUse {
  std::vector<std::string> mounts;   // "<device> on <mount point>"
  std::vector<std::string> holders;  // sysfs holders (dm, md, ...)
  std::vector<std::string> openers;  // "pid N (comm)"
  bool swap = false;
  bool exclusive_busy = false;

  bool InUse() const {
    return !mounts.empty() || !holders.empty() || !openers.empty() || swap ||
           exclusive_busy;
  }
  // Short text for traces and messages ("" when not in use).
  std::string Describe() const;
};

// Uses of a block device, of its partitions and of loop devices backed by
// any of them (followed recursively). A path that is not a block device
// gives an empty DeviceUse.
DeviceUse QueryDeviceUse(const std::string& device_path,
                         const DeviceUseOptions& options = {},
                         const SystemPaths& paths = {});
DeviceUse QueryDeviceUse(dev_t device, const DeviceUseOptions& options = {},
                         const SystemPaths& paths = {});

// Names of the whole disks ("sda", "nvme0n1", "loop3") that carry a mounted
// file system (other than the ignored ones) or active swap: partitions are
// followed to their disk, dm/md devices to their slaves, btrfs file systems
// to all their member devices, loop devices to a backing block device and
// to the disk holding a backing file.
std::set<std::string> DisksInSystemUse(const DeviceUseOptions& options = {},
                                       const SystemPaths& paths = {});

}  // namespace sarvo

#endif  // SARVO_DRIVER_PLATFORM_DEVICE_USAGE_H_
