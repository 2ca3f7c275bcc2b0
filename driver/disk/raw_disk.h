// CRawDisk: a removable disk as the driver reaches it, beneath whatever the
// system has mounted on it: its name, an identity that stays the same for
// every name of the same device, and the SCSI transport to it.
// IDiskResolver finds the raw disk of a name given in a command.
#ifndef SARVO_DRIVER_DISK_RAW_DISK_H_
#define SARVO_DRIVER_DISK_RAW_DISK_H_

#include <cstdint>
#include <memory>
#include <string>

#include "driver/base/nt_status.h"
#include "driver/disk/scsi_transport.h"

namespace sarvo {

class CRawDisk {
 public:
  CRawDisk(std::string path, uint64_t identity,
           std::unique_ptr<IScsiTransport> transport);
  CRawDisk(const CRawDisk&) = delete;
  CRawDisk& operator=(const CRawDisk&) = delete;

  const std::string& path() const { return m_path; }
  // Equal for two names of the same device (its device number).
  uint64_t identity() const { return m_identity; }
  IScsiTransport& transport() { return *m_transport; }

 private:
  std::string m_path;
  uint64_t m_identity;
  std::unique_ptr<IScsiTransport> m_transport;
};

class IDiskResolver {
 public:
  virtual ~IDiskResolver() = default;
  // Opens the disk named by path. STATUS_NOT_FOUND when the name is not a
  // disk; STATUS_NOT_SUPPORTED for a disk whose logical blocks are not 512
  // bytes or that is larger than 2 TiB. Thread-safe.
  virtual NtStatus Resolve(const std::string& path,
                           std::shared_ptr<CRawDisk>* disk) = 0;
};

// Block devices: SCSI disks through SG_IO, others (loop devices) through
// the emulated SCSI target with O_DIRECT where the device allows it.
IDiskResolver& BlockDeviceResolver();

// An IFile over an open block device (positioned I/O with aligned bounce
// buffers when opened with O_DIRECT, size from BLKGETSIZE64). Takes fd.
std::unique_ptr<class IFile> MakeBlockDeviceFile(int fd, bool direct);

}  // namespace sarvo

#endif  // SARVO_DRIVER_DISK_RAW_DISK_H_
