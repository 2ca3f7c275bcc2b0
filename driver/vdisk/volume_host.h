// IVolumeHost: how a virtual disk reaches the system. The daemon's host
// publishes each disk as a file of its own FUSE mount, attaches a loop device to
// it for a drive letter (device link <state-dir>/letters/<L>, mount point
// <drives-root>/<uid>/<L> in the owner's folder) and mounts a file system it
// recognises for the owner; tests use a host in memory.
#ifndef SARVO_DRIVER_VDISK_VOLUME_HOST_H_
#define SARVO_DRIVER_VDISK_VOLUME_HOST_H_

#include <cstdint>
#include <memory>
#include <string>

#include "driver/base/nt_status.h"
#include "driver/device/device_base.h"
#include "driver/platform/volume_owner.h"

namespace sarvo {

class IVolumeHost {
 public:
  virtual ~IVolumeHost() = default;
  // Makes the disk reachable under its file name; requests go to device.
  virtual NtStatus Publish(const std::string& file_name,
                           std::shared_ptr<DeviceObject> device, uint64_t size,
                           bool read_only) = 0;
  // The same for a disk that says whether its reads and writes start
  // without blocking the sending thread (they complete later); a host may
  // send the others from threads that can wait.
  virtual NtStatus PublishDisk(const std::string& file_name,
                               std::shared_ptr<DeviceObject> device, uint64_t size,
                               bool read_only, bool starts_without_blocking) {
    (void)starts_without_blocking;
    return Publish(file_name, std::move(device), size, read_only);
  }
  virtual void Unpublish(const std::string& file_name) = 0;
  // The drive letter: block device, device link, mount point, and the
  // volume mounted for owner (who alone, and root, may reach it) when it
  // holds a known file system. A letter in use gives
  // STATUS_OBJECT_NAME_COLLISION.
  virtual NtStatus CreateLetter(const std::string& file_name, char16_t letter,
                                bool read_only, const VolumeOwner& owner) = 0;
  // The same without mounting the volume's file system (it is to be
  // checked first). Hosts that mount nothing need not tell them apart.
  virtual NtStatus CreateLetterUnmounted(const std::string& file_name, char16_t letter,
                                         bool read_only, const VolumeOwner& owner) {
    return CreateLetter(file_name, letter, read_only, owner);
  }
  // Dismounts the letter's volume: 0 when nothing is mounted or it was
  // dismounted; STATUS_ACCESS_DENIED when files are open on it and
  // STATUS_UNSUCCESSFUL when its block device is in use anywhere else
  // (unless force, which detaches it lazily); a program that only has the
  // device open is given a moment to close it first.
  virtual NtStatus Dismount(char16_t letter, bool force) = 0;
  // Removes device link, block device and mount point of the letter (and
  // the owner's folder once it is empty).
  virtual void RemoveLetter(char16_t letter) = 0;
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_VDISK_VOLUME_HOST_H_
