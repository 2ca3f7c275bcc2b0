// CSystemDiskGate: the daemon's disk gate. A disk command may reach a path
// only when it is a whole-disk block device (checked with stat, before
// anything opens it) that is removable, on USB, or a registered emulated
// stick (a loop device whose registration <emulated dir>/loopN, a link
// owned by root in a folder only root may write, names its backing file).
// Commands that write must also find no file system on it that is not our
// own (mounts under our folders are ours), no swap and not the root file
// system; commands that rewrite the layout find it in no use at all
// (device_usage.h: mounts anywhere, holders, swap, exclusive or other
// processes' opens).
#ifndef SARVO_DRIVER_DEVICE_SYSTEM_DISK_GATE_H_
#define SARVO_DRIVER_DEVICE_SYSTEM_DISK_GATE_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "driver/device/disk_gate.h"
#include "driver/platform/device_usage.h"

namespace sarvo {

struct SystemDiskGateOptions {
  SystemPaths paths;
  // Registrations of emulated sticks: <emulated_dir>/loopN -> image.
  std::string emulated_dir = "/run/sarvo/emulated";
  // Folders whose mounts are our own (the drives root).
  std::vector<std::string> own_mounts_under;
  // Owner the registrations must have (the daemon's user, root).
  uid_t trusted_uid = 0;
};

class CSystemDiskGate final : public IDiskGate {
 public:
  explicit CSystemDiskGate(SystemDiskGateOptions options);

  NtStatus Admit(const std::string& path, DiskAccess access, uint64_t* identity) override;
  // The decision for a device number, once stat found a block device.
  NtStatus AdmitDevice(dev_t device, DiskAccess access) const;

 private:
  // True when loop device name is a registered emulated stick.
  bool IsRegisteredStick(const std::string& name) const;

  SystemDiskGateOptions m_options;
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_DEVICE_SYSTEM_DISK_GATE_H_
