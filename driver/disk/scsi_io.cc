// READ(10)/WRITE(10) in 64 KiB chunks and READ CAPACITY(10).
#include "driver/disk/scsi_io.h"

#include <cstring>
#include <vector>

#include "driver/base/byte_order.h"
#include "driver/base/driver_trace.h"

namespace sarvo {

// Turns byte ranges into 10-byte SCSI commands and hands them to a transport to execute. Reads and
// writes share one path: the range is checked, cut into chunks that lie end to end on the disk and
// in memory, and passed on as one batch, which lets a transport merge neighbours. Flushing the
// cache and asking for the capacity are single commands that go through the tracing helper
// instead. No state is kept between calls.
void CScsiIO::BuildReadWrite10(uint8_t cdb[16], bool read, uint32_t lba,
                               uint16_t blocks) {
  std::memset(cdb, 0, 16);
  cdb[0] = read ? kScsiRead10 : kScsiWrite10;
  StoreBE32(cdb + 2, lba);
  // The block count is big-endian in bytes 7 and 8: 128 blocks are stored as 0x00, 0x80.
  cdb[7] = static_cast<uint8_t>(blocks >> 8);
  cdb[8] = static_cast<uint8_t>(blocks);
}

NtStatus CScsiIO::SendScsiCommand(IScsiTransport& disk, const ScsiRequest& request,
                                  uint32_t* transferred) {
  NtStatus status = disk.Execute(request, transferred);
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_MSG(CDriverTrace::kLevelError, "CScsiIO::SendScsiCommand",
                    "Error Code: %08X", status);
  }
  return status;
}

NtStatus CScsiIO::Transfer(IScsiTransport& disk, bool read, uint8_t* buffer,
                           uint64_t offset, uint64_t length, uint64_t* done) {
  if (done != nullptr) *done = 0;
  // Testing offset first keeps the subtraction from wrapping. A range that ends exactly at 2^41
  // passes, as its last block, 0xFFFFFFFF, still fits the 32-bit address. A null buffer is
  // accepted only with length 0, which yields an empty batch.
  if ((buffer == nullptr && length != 0) || done == nullptr ||
      offset % kScsiBlockSize != 0 || length % kScsiBlockSize != 0 ||
      offset > kScsiMaxBytes || length > kScsiMaxBytes - offset) {
    return STATUS_INVALID_PARAMETER;
  }
  // One READ(10)/WRITE(10) per 64 KiB chunk, handed over together.
  std::vector<ScsiRequest> requests;
  // Rounded up for a short last chunk: 66048 bytes need two requests, of 128 blocks and 1 block.
  requests.reserve(static_cast<size_t>((length + kScsiChunkBytes - 1) / kScsiChunkBytes));
  for (uint64_t pos = 0; pos < length; pos += kScsiChunkBytes) {
    const uint32_t chunk =
        static_cast<uint32_t>(length - pos < kScsiChunkBytes ? length - pos
                                                              : kScsiChunkBytes);
    ScsiRequest& request = requests.emplace_back();
    BuildReadWrite10(request.cdb, read,
                     static_cast<uint32_t>((offset + pos) / kScsiBlockSize),
                     static_cast<uint16_t>(chunk / kScsiBlockSize));
    request.data_in = read;
    request.data = buffer + pos;
    request.length = chunk;
  }
  uint64_t total = 0;
  // Success can still come with total below length, since a transport may stop after a short
  // transfer; callers must compare *done with what they asked for. Failures here are not traced,
  // as the batch bypasses SendScsiCommand.
  NtStatus status = disk.ExecuteBatch(requests.data(), requests.size(), &total);
  if (status != STATUS_SUCCESS) return status;
  *done = total;
  return STATUS_SUCCESS;
}

NtStatus CScsiIO::ReadRaw(IScsiTransport& disk, uint8_t* buffer, uint64_t offset,
                          uint64_t length, uint64_t* done) {
  return Transfer(disk, true, buffer, offset, length, done);
}

NtStatus CScsiIO::WriteRaw(IScsiTransport& disk, const uint8_t* buffer,
                           uint64_t offset, uint64_t length, uint64_t* done) {
  // The transport only reads from the buffer of a write.
  return Transfer(disk, false, const_cast<uint8_t*>(buffer), offset, length, done);
}

NtStatus CScsiIO::SynchronizeCache(IScsiTransport& disk) {
  ScsiRequest request;  // LBA 0, 0 blocks: the whole medium
  request.cdb[0] = kScsiSynchronizeCache10;
  request.data_in = false;
  request.data = nullptr;
  request.length = 0;
  request.timeout_seconds = kScsiFlushTimeoutSeconds;
  uint32_t moved = 0;
  // A refusal is traced as an error even though it is turned into success below.
  NtStatus status = SendScsiCommand(disk, request, &moved);
  // A stick without a write cache may not know the command (ILLEGAL
  // REQUEST): it has nothing to flush.
  return status == STATUS_INVALID_DEVICE_REQUEST ? STATUS_SUCCESS : status;
}

NtStatus CScsiIO::ReadCapacity(IScsiTransport& disk, uint64_t* size) {
  if (size == nullptr) return STATUS_INVALID_PARAMETER;
  uint8_t data[8] = {};
  ScsiRequest request;
  request.cdb[0] = kScsiReadCapacity10;
  request.data_in = true;
  request.data = data;
  request.length = sizeof(data);
  uint32_t moved = 0;
  NtStatus status = SendScsiCommand(disk, request, &moved);
  if (status != STATUS_SUCCESS) return status;
  // A short reply would leave zeros in data, which would read as a disk of one block. The sum
  // below is done in 64 bits, so a last block of 0xFFFFFFFF gives 2^41 bytes instead of wrapping
  // to 0.
  if (moved < sizeof(data)) return STATUS_DEVICE_DATA_ERROR;
  *size = (static_cast<uint64_t>(LoadBE32(data)) + 1) * kScsiBlockSize;
  return STATUS_SUCCESS;
}

}  // namespace sarvo
