// CEmulatedScsiTarget: a SCSI target in software. It decodes the READ(10),
// WRITE(10) and READ CAPACITY(10) CDBs that CScsiIO builds and executes them
// on a file: a block device without a SCSI layer (a loop device), an image
// file, or a memory file in tests.
#ifndef SARVO_DRIVER_DISK_EMULATED_SCSI_TARGET_H_
#define SARVO_DRIVER_DISK_EMULATED_SCSI_TARGET_H_

#include <memory>
#include <mutex>

#include "driver/disk/scsi_transport.h"
#include "driver/platform/file.h"

namespace sarvo {

inline constexpr NtStatus STATUS_NONEXISTENT_SECTOR = 0xC0000015;

class CEmulatedScsiTarget final : public IScsiTransport {
 public:
  explicit CEmulatedScsiTarget(std::unique_ptr<IFile> backing);
  // Thread-safe: the backing file does positioned I/O.
  NtStatus Execute(const ScsiRequest& request, uint32_t* transferred) override;
  // Adjacent reads (or writes) whose buffers follow each other are carried
  // out as one transfer; the result is the same as one command at a time.
  NtStatus ExecuteBatch(const ScsiRequest* requests, size_t count,
                        uint64_t* transferred) override;

 private:
  std::unique_ptr<IFile> m_backing;
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_DISK_EMULATED_SCSI_TARGET_H_
