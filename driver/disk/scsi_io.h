// CScsiIO: raw sector access to a disk with SCSI READ(10), WRITE(10) and
// READ CAPACITY(10), in chunks of at most 64 KiB (128 blocks).
#ifndef SARVO_DRIVER_DISK_SCSI_IO_H_
#define SARVO_DRIVER_DISK_SCSI_IO_H_

#include <cstddef>
#include <cstdint>

#include "driver/base/nt_status.h"
#include "driver/disk/scsi_transport.h"

namespace sarvo {

inline constexpr uint32_t kScsiChunkBytes = 65536;
inline constexpr uint32_t kScsiBlockSize = 512;
// 32-bit block addresses of 512-byte blocks reach 2 TiB.
inline constexpr uint64_t kScsiMaxBytes = uint64_t{1} << 41;

class CScsiIO {
 public:
  // Transfer whole sectors: offset and length multiples of 512, the range
  // inside the 32-bit block addresses. A failed chunk ends the transfer with
  // its status and *done is then left 0. Thread-safe if the transport is.
  static NtStatus ReadRaw(IScsiTransport& disk, uint8_t* buffer, uint64_t offset,
                          uint64_t length, uint64_t* done);
  static NtStatus WriteRaw(IScsiTransport& disk, const uint8_t* buffer,
                           uint64_t offset, uint64_t length, uint64_t* done);
  // SYNCHRONIZE CACHE(10) over the whole medium: written data reaches the
  // medium before later writes. A device without a cache to flush refuses
  // the command (ILLEGAL REQUEST); that counts as done.
  static NtStatus SynchronizeCache(IScsiTransport& disk);
  // Size in bytes = (last logical block + 1) * 512.
  static NtStatus ReadCapacity(IScsiTransport& disk, uint64_t* size);
  // Sends one request; a failure is traced.
  static NtStatus SendScsiCommand(IScsiTransport& disk, const ScsiRequest& request,
                                  uint32_t* transferred);

  // The CDB of READ(10) / WRITE(10).
  static void BuildReadWrite10(uint8_t cdb[16], bool read, uint32_t lba,
                               uint16_t blocks);

 private:
  static NtStatus Transfer(IScsiTransport& disk, bool read, uint8_t* buffer,
                           uint64_t offset, uint64_t length, uint64_t* done);
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_DISK_SCSI_IO_H_
