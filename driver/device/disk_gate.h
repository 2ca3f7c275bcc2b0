// IDiskGate: which disks a command may reach. Every disk command names its
// disk by path; the gate decides before anything opens that path, so a
// command can never reach a device that is not a removable disk of the
// user's (the system disk, a disk in use elsewhere, a character device).
// CDiskAttachment asks it for every disk command; the daemon's gate looks
// at the machine (see system_disk_gate.h), tests use one in memory.
#ifndef SARVO_DRIVER_DEVICE_DISK_GATE_H_
#define SARVO_DRIVER_DEVICE_DISK_GATE_H_

#include <cstdint>
#include <string>

#include "driver/base/nt_status.h"

namespace sarvo {

// What a command is about to do with a disk.
enum class DiskAccess {
  kRead,    // reads the header or lists (GetAllPartInfos, QueryMountedPart, UnmountPartition)
  kWrite,   // writes the header or mounts a partition
  kLayout,  // rewrites the disk's layout: sector 0, the header as a whole
};

class IDiskGate {
 public:
  virtual ~IDiskGate() = default;
  // Admits the disk at path for the access, without opening it: 0 and
  // *identity = its device number, or the refusal: STATUS_NOT_FOUND (no
  // such path, not a block device), STATUS_ACCESS_DENIED (not a whole
  // removable, USB or registered emulated disk), STATUS_DEVICE_BUSY (for
  // kWrite: a file system not our own, swap or the root file system lives
  // on it; for kLayout also: any use of it anywhere). Thread-safe.
  virtual NtStatus Admit(const std::string& path, DiskAccess access, uint64_t* identity) = 0;
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_DEVICE_DISK_GATE_H_
