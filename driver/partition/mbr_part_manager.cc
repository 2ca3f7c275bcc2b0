// Plain partitions in sector 0.
#include "driver/partition/mbr_part_manager.h"

#include "driver/base/driver_trace.h"
#include "driver/disk/scsi_io.h"
#include "driver/format/format_constants.h"
#include "driver/format/mbr_handler.h"

namespace sarvo {

CMBRPartManager::CMBRPartManager(std::shared_ptr<CRawDisk> disk)
    : m_disk(std::move(disk)) {}

NtStatus CMBRPartManager::AddOnePartition(uint64_t start, uint64_t size) {
  static const char kFn[] = "CMBRPartManager::AddOnePartition";
  if (!m_disk) {
    SARVO_TRACE_ERROR(kFn, STATUS_NO_MEMORY);
    return STATUS_NO_MEMORY;
  }
  IScsiTransport& t = m_disk->transport();
  uint64_t capacity = 0;
  NtStatus status = CScsiIO::ReadCapacity(t, &capacity);
  if (status == STATUS_SUCCESS && (start > capacity || size > capacity - start)) {
    status = STATUS_INVALID_PARAMETER;  // not inside the disk
  }
  uint8_t sector[kSectorSize];
  uint64_t done = 0;
  if (status == STATUS_SUCCESS) status = CScsiIO::ReadRaw(t, sector, 0, kSectorSize, &done);
  if (status == STATUS_SUCCESS) status = CMBRHandler::AddOnePartition(sector, start, size);
  if (status == STATUS_SUCCESS) {
    // No stale file system may show through the new partition. The sector
    // is cleared before the table lists it: a power cut in between leaves
    // a cleared sector of free space, never a listed stale one.
    const uint8_t zeros[kSectorSize] = {};
    status = CScsiIO::WriteRaw(t, zeros, start, kSectorSize, &done);
  }
  if (status == STATUS_SUCCESS) status = CScsiIO::WriteRaw(t, sector, 0, kSectorSize, &done);
  if (status != STATUS_SUCCESS) SARVO_TRACE_ERROR(kFn, status);
  return status;
}

NtStatus CMBRPartManager::DeleteOnePartition(uint64_t start) {
  static const char kFn[] = "CMBRPartManager::DeleteOnePartition";
  if (!m_disk) {
    SARVO_TRACE_ERROR(kFn, STATUS_NO_MEMORY);
    return STATUS_NO_MEMORY;
  }
  IScsiTransport& t = m_disk->transport();
  uint8_t sector[kSectorSize];
  uint64_t done = 0;
  NtStatus status = CScsiIO::ReadRaw(t, sector, 0, kSectorSize, &done);
  if (status == STATUS_SUCCESS) status = CMBRHandler::DeleteOnePartition(sector, start);
  if (status == STATUS_SUCCESS) status = CScsiIO::WriteRaw(t, sector, 0, kSectorSize, &done);
  if (status != STATUS_SUCCESS) SARVO_TRACE_ERROR(kFn, status);
  return status;
}

}  // namespace sarvo
