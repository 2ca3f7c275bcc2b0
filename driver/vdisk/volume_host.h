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
#include <vector>

#include "driver/base/nt_status.h"
#include "driver/device/device_base.h"
#include "driver/platform/volume_owner.h"

namespace sarvo {

// The file system types a new volume may be given (each has a mkfs.<type>).
bool FormatTypeAllowed(const std::string& fs_type);
// mkfs's argv for a new file system of the type on device, with the label
// ("" for none), its root owner's (ext2/3/4).
std::vector<std::string> FormatArguments(const std::string& fs_type, const std::string& label,
                                         const VolumeOwner& owner, const std::string& device);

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

  // The system's side of the writes the daemon makes for its clients
  // besides virtual disks. A host that reaches no system answers
  // STATUS_NOT_SUPPORTED (the defaults).
  //
  // Gives the bytes [start, start + size) of the disk (opened as the
  // device identity names, never by a link) the letter: the kernel's
  // partition device of exactly that range, else a loop device over it;
  // device link, mount point, and the file system mounted for owner when
  // the kernel knows it. A letter in use: STATUS_OBJECT_NAME_COLLISION.
  virtual NtStatus MapPlainVolume(const std::string& disk_path, uint64_t identity,
                                  uint64_t start, uint64_t size, char16_t letter,
                                  const VolumeOwner& owner) {
    (void)disk_path, (void)identity, (void)start, (void)size, (void)letter, (void)owner;
    return STATUS_NOT_SUPPORTED;
  }
  // Takes such a letter away: unmounts its file system (busy:
  // STATUS_DEVICE_BUSY unless force, which detaches it lazily), flushes its
  // device, removes link, loop device and mount point.
  virtual NtStatus UnmapPlainVolume(char16_t letter, bool force) {
    (void)letter, (void)force;
    return STATUS_NOT_SUPPORTED;
  }
  // STATUS_DEVICE_BUSY when the file system mounted under the letter has
  // files open; STATUS_SUCCESS when it is idle or nothing is mounted. The
  // volume stays mounted.
  virtual NtStatus VolumeBusy(char16_t letter) {
    (void)letter;
    return STATUS_NOT_SUPPORTED;
  }
  // A new file system of fs_type (a type FormatTypeAllowed takes) on the
  // letter's device, unmounted first, made owner's and mounted for owner.
  virtual NtStatus FormatVolume(char16_t letter, const std::string& fs_type,
                                const std::string& label, const VolumeOwner& owner) {
    (void)letter, (void)fs_type, (void)label, (void)owner;
    return STATUS_NOT_SUPPORTED;
  }
  // fsck -y of the letter's device while its file system is not mounted
  // (else STATUS_DEVICE_BUSY); *exit_status gets fsck's.
  virtual NtStatus CheckVolume(char16_t letter, int* exit_status) {
    (void)letter, (void)exit_status;
    return STATUS_NOT_SUPPORTED;
  }
  // The label of the file system on the letter's device (false: none).
  virtual NtStatus VolumeLabel(char16_t letter, std::string* label) {
    (void)letter, (void)label;
    return STATUS_NOT_SUPPORTED;
  }
  // BLKRRPART on the disk; a busy disk or one without partition tables
  // keeps its view and that is no failure.
  virtual NtStatus RereadPartitions(const std::string& disk_path, uint64_t identity) {
    (void)disk_path, (void)identity;
    return STATUS_NOT_SUPPORTED;
  }
  // Flushes the disk's devices, then deletes a SCSI disk (sysfs
  // device/delete) or detaches an emulated stick and removes its
  // registration.
  virtual NtStatus EjectDisk(const std::string& disk_path, uint64_t identity) {
    (void)disk_path, (void)identity;
    return STATUS_NOT_SUPPORTED;
  }
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_VDISK_VOLUME_HOST_H_
