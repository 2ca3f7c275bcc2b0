// The encrypted partition manager: header placement, read, flush, create
// and restore.
#include "driver/partition/crypt_part_manager.h"

#include <time.h>

#include <cstring>
#include <vector>

#include "driver/base/driver_trace.h"
#include "driver/crypto/random_pool.h"
#include "driver/crypto/secure_wipe.h"
#include "driver/disk/scsi_io.h"
#include "driver/format/format_constants.h"
#include "driver/format/mbr_handler.h"

namespace sarvo {

uint64_t SystemTimeAs1601() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  constexpr uint64_t kEpochDelta = 11644473600ULL;  // 1601 -> 1970, seconds
  return (static_cast<uint64_t>(ts.tv_sec) + kEpochDelta) * 10000000ULL +
         static_cast<uint64_t>(ts.tv_nsec) / 100;
}

CCryptPartManager::CCryptPartManager(std::shared_ptr<CRawDisk> disk)
    : m_disk(std::move(disk)) {}

CCryptPartManager::~CCryptPartManager() = default;

NtStatus CCryptPartManager::GetCryptHeaderOffset() {
  static const char kFn[] = "CCryptPartManager::GetCryptHeaderOffset";
  uint64_t capacity = 0;
  NtStatus status = CScsiIO::ReadCapacity(m_disk->transport(), &capacity);
  if (status == STATUS_SUCCESS && capacity < kMinEncryptedDiskSize) {
    status = STATUS_NOT_SUPPORTED;
  }
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  m_header_offset = capacity - kHeaderDistanceFromEnd;
  return STATUS_SUCCESS;
}

NtStatus CCryptPartManager::ReadAndParseHeader(const uint8_t* disk_key,
                                               uint32_t disk_key_len) {
  static const char kFn[] = "CCryptPartManager::ReadAndParseHeader";
  SARVO_TRACE(CDriverTrace::kLevelProgress, kFn);
  if (!m_disk) {
    SARVO_TRACE_ERROR(kFn, STATUS_NO_MEMORY);
    return STATUS_NO_MEMORY;
  }
  NtStatus status = GetCryptHeaderOffset();
  if (status != STATUS_SUCCESS) return status;
  std::vector<uint8_t> image(kCryptHeaderSize);
  uint64_t done = 0;
  status = CScsiIO::ReadRaw(m_disk->transport(), image.data(), m_header_offset,
                            image.size(), &done);
  if (status == STATUS_SUCCESS && done < kCryptHeaderSize) {
    status = STATUS_CRYPT_NO_HEADER;
  }
  if (status == STATUS_SUCCESS) {
    status = m_header.ParseHeader(image.data(), disk_key, disk_key_len);
  }
  if (status != STATUS_SUCCESS) SARVO_TRACE_ERROR(kFn, status);
  return status;
}

NtStatus CCryptPartManager::FlushCryptHeader(const uint8_t* disk_key,
                                             uint32_t disk_key_len) {
  static const char kFn[] = "CCryptPartManager::FlushCryptHeader";
  if (!m_disk) {
    SARVO_TRACE_ERROR(kFn, STATUS_NO_MEMORY);
    return STATUS_NO_MEMORY;
  }
  if (m_header_offset == 0) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  std::vector<uint8_t> image(kCryptHeaderSize, 0);
  NtStatus status = m_header.GetHeaderBuf(image.data(), disk_key, disk_key_len);
  if (status == STATUS_SUCCESS) {
    uint64_t done = 0;
    status = CScsiIO::WriteRaw(m_disk->transport(), image.data(), m_header_offset,
                               image.size(), &done);
  }
  if (status != STATUS_SUCCESS) SARVO_TRACE_ERROR(kFn, status);
  return status;
}

NtStatus CCryptPartManager::CreateCryptHeader() {
  static const char kFn[] = "CCryptPartManager::CreateCryptHeader";
  if (!m_disk) {
    SARVO_TRACE_ERROR(kFn, STATUS_NO_MEMORY);
    return STATUS_NO_MEMORY;
  }
  // The disk must hold a header before sector 0 is rewritten.
  NtStatus status = GetCryptHeaderOffset();
  if (status != STATUS_SUCCESS) return status;
  status = CMBRHandler::GenMBR(m_fresh_mbr, 0, 0, kMbrPartitionType);
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  m_has_fresh_mbr = true;
  SecretBytes<kHeaderSaltSize> salt;
  if (!GetRandomBytes(salt.data(), salt.size())) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  m_header.SetSaltAndTime(salt.data(), SystemTimeAs1601());
  return STATUS_SUCCESS;
}

NtStatus CCryptPartManager::WriteFreshMbr() {
  static const char kFn[] = "CCryptPartManager::WriteFreshMbr";
  if (!m_disk || !m_has_fresh_mbr) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  uint64_t done = 0;
  NtStatus status = CScsiIO::WriteRaw(m_disk->transport(), m_fresh_mbr, 0, kSectorSize, &done);
  if (status != STATUS_SUCCESS) SARVO_TRACE_ERROR(kFn, status);
  return status;
}

NtStatus CCryptPartManager::RestoreDisk(bool new_partition, bool header_only) {
  static const char kFn[] = "CCryptPartManager::RestoreDisk";
  if (!m_disk) {
    SARVO_TRACE_ERROR(kFn, STATUS_NO_MEMORY);
    return STATUS_NO_MEMORY;
  }
  NtStatus status = GetCryptHeaderOffset();
  if (status != STATUS_SUCCESS) return status;
  uint8_t sector[kSectorSize] = {};
  if (!header_only && new_partition) {
    const uint64_t capacity = m_header_offset + kHeaderDistanceFromEnd;
    const uint64_t size = (capacity - kRestoreReserve) / (1 << 20) * (1 << 20);
    status = CMBRHandler::GenMBR(sector, size, kRestorePartitionStart, kMbrPartitionType);
    if (status != STATUS_SUCCESS) {
      SARVO_TRACE_ERROR(kFn, status);
      return status;
    }
  }
  // The header goes first: a power cut between the two writes leaves the
  // old table without a header, never a new partition over the space that
  // a still readable header gives to encrypted partitions.
  std::vector<uint8_t> zeros(kCryptHeaderSize, 0);
  uint64_t done = 0;
  status = CScsiIO::WriteRaw(m_disk->transport(), zeros.data(), m_header_offset,
                             zeros.size(), &done);
  if (status == STATUS_SUCCESS && !header_only) {
    status = CScsiIO::WriteRaw(m_disk->transport(), sector, 0, kSectorSize, &done);
  }
  if (status != STATUS_SUCCESS) SARVO_TRACE_ERROR(kFn, status);
  return status;
}

}  // namespace sarvo
