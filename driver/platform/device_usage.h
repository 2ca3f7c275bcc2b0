// Whether a block device is in use anywhere on the machine: mounted (at any
// folder, directly or through a partition or a loop device over it), held
// by another block device (dm, md), active swap, opened exclusively, or
// held open by another process. One rule for the daemon, the plug-in and
// sarvoctl, so "in use" means the same everywhere.
#ifndef SARVO_DRIVER_PLATFORM_DEVICE_USAGE_H_
#define SARVO_DRIVER_PLATFORM_DEVICE_USAGE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sarvo {

// What the kernel says a loop device's backing file is (LOOP_GET_STATUS64):
// its st_dev and st_ino, and st_rdev when it is a device node.
struct LoopBackingId {
  dev_t dev = 0;
  ino_t ino = 0;
  dev_t rdev = 0;
};

// The loop devices' answer to LOOP_GET_STATUS64. To answer it the kernel
// stats the backing file (a getattr on its file system), which never
// returns, not even to SIGKILL, when that file system is a FUSE or network
// one that stopped answering. So the code below asks only about a loop
// device whose backing file lies, going by its path, on a file system it
// uses itself (the one of the file it looks for, or the one of /dev); the
// backing file of any other loop device is never stat'ed, opened or asked
// about. Tests answer in memory.
class ILoopStatus {
 public:
  virtual ~ILoopStatus() = default;
  // The backing file of the loop device `name` ("loop3"); false when it
  // cannot be had (detached, no such device, no permission).
  virtual bool BackingId(const std::string& name, LoopBackingId* id) const = 0;
};

// Roots of the kernel's views; tests point them at a made-up tree.
struct SystemPaths {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string dev = "/dev";
  // nullptr: the kernel's, LOOP_GET_STATUS64 on <dev>/<name> (opening a
  // loop device does not touch its backing file).
  const ILoopStatus* loops = nullptr;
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
// any of them (followed recursively; see ILoopStatus for how a loop
// device's backing device is learnt). A path that is not a block device
// gives an empty DeviceUse. Other processes' open files are looked at
// without asking their file systems (AT_STATX_DONT_SYNC).
DeviceUse QueryDeviceUse(const std::string& device_path,
                         const DeviceUseOptions& options = {},
                         const SystemPaths& paths = {});
DeviceUse QueryDeviceUse(dev_t device, const DeviceUseOptions& options = {},
                         const SystemPaths& paths = {});

// The mount a path lies on, by the path's text alone (nothing on it is
// looked up): the entry whose mount point is the longest folder of the
// path, the last one mounted there when several are. nullptr for a path
// that is not absolute.
const MountInfoEntry* MountOfPath(const std::vector<MountInfoEntry>& mounts,
                                  const std::string& path);

// The backing file of the loop device `name` ("loop3") as sysfs names it
// ("" when detached): text to show or compare, never to stat or open (it
// may lie on a file system that does not answer).
std::string LoopBackingPath(const std::string& name, const SystemPaths& paths = {});

// Whether the loop device `name` is backed by the file at real path `path`
// whose stat the caller has (a file of ours: an image, a registration's
// target). The loop device is asked (ILoopStatus) only when its backing
// file lies by its path on the file system of `path` (MountOfPath of both
// with one device number); its answer decides by device and inode. Where
// the loop device cannot be asked (no permission), the backing path's text
// equal to `path` decides. Nothing else about the backing file is looked
// at.
bool LoopBackedByFile(const std::string& name, const std::string& path, const struct stat& file,
                      const std::vector<MountInfoEntry>& mounts, const SystemPaths& paths = {});
// The loop devices ("loop3") backed by that file, in name order.
std::vector<std::string> LoopsBackedByFile(const std::string& path, const struct stat& file,
                                           const SystemPaths& paths = {});

// Names of the whole disks ("sda", "nvme0n1", "loop3") that carry a mounted
// file system (other than the ignored ones) or active swap: partitions are
// followed to their disk, dm/md devices to their slaves, btrfs file systems
// to all their member devices, loop devices to a backing block device and
// to the disk holding a backing file (the mount its path lies on: the file
// itself is never stat'ed).
std::set<std::string> DisksInSystemUse(const DeviceUseOptions& options = {},
                                       const SystemPaths& paths = {});

}  // namespace sarvo

#endif  // SARVO_DRIVER_PLATFORM_DEVICE_USAGE_H_
