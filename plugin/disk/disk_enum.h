// The disks the user can work on, from /sys/block: removable disks and USB
// disks, plus emulated sticks (disk images on loop devices registered in
// the emulated-disks folder), never a disk that holds a mounted file system
// (the root one or any other, whatever sits between: partitions, dm, md,
// btrfs, loop devices) or active swap. Mounts under the drives root are our
// own volumes and do not count.
#ifndef SARVO_PLUGIN_DISK_DISK_ENUM_H_
#define SARVO_PLUGIN_DISK_DISK_ENUM_H_

#include <cstdint>
#include <string>
#include <vector>

#include "nwk/com.h"
#include "plugin/settings.h"

namespace sarvo {

struct DiskRecord {
  uint32_t isFixed = 0;
  uint32_t isLocal = 0;
  uint32_t isSvf = 0;
  uint32_t reserved = 0;
  uint64_t size = 0;
  std::u16string diskName;     // block device name ("sdb", "loop3"); empty for images
  std::u16string displayName;  // vendor and model, or the image's file name
  std::u16string imagePath;    // images only
};

// Appends a record per qualifying disk, in name order.
void EnumDisks(const PluginSettings& settings, std::vector<DiskRecord>* disks);

// The block device path of a disk name ("" for an empty name).
std::string DiskDevicePath(const PluginSettings& settings, const std::u16string& disk_name);

// True while the disk is present (for an emulated stick: still attached).
bool DiskPresent(const PluginSettings& settings, const std::u16string& disk_name);

// An O_PATH descriptor of the node at path itself (a link there is not
// followed), reached through links of the folders on the way only when
// root or this process's user owns them: another user's link would lead
// a root process wherever they chose. -1 and errno otherwise (ELOOP with
// *refused the path of a link of someone else's).
int OpenImageNode(const std::string& path, std::string* refused);
// The folder a new file at path is to be made in, opened as OpenImageNode
// opens a node (links on the way only when root's or this user's), with
// *name the file's own name in it: make the file with openat(folder, name,
// O_CREAT | O_EXCL | O_NOFOLLOW, ...). -1 and errno otherwise (ENOTDIR when
// the folder is none).
int OpenNewFileFolder(const std::string& path, std::string* name, std::string* refused);

// Emulated sticks: attaches the image to a loop device with partition
// scanning and registers it (a link <emulated-dir>/loopN to the image);
// *disk_name gets "loopN". The image must be a regular file named by
// itself: a link there (or another user's link of a folder on the way) is
// never followed (E_INVALIDARG, as for anything but a regular file), and
// the loop device is made from the file opened.
nwk::HRESULT AttachEmulatedDisk(const PluginSettings& settings, const std::string& image,
                                std::string* disk_name);
// Pulls the stick out: detaches the loop device and drops the registration.
nwk::HRESULT DetachEmulatedDisk(const PluginSettings& settings, const std::string& disk_name);
// True when the disk is a registered emulated stick still attached.
bool IsEmulatedDisk(const PluginSettings& settings, const std::string& disk_name);
// The image behind an emulated stick ("" when it is not one).
std::string EmulatedDiskImage(const PluginSettings& settings, const std::string& disk_name);

}  // namespace sarvo

#endif  // SARVO_PLUGIN_DISK_DISK_ENUM_H_
