// CCryptPartManager: binds a CCryptHeader to a removable disk. The 32 KiB
// header starts 2 MiB before the end of the disk (the capacity the disk
// reports); sector 0 holds an MBR that lists only plain partitions.
// One manager lives for one command; not thread-safe.
#ifndef SARVO_DRIVER_PARTITION_CRYPT_PART_MANAGER_H_
#define SARVO_DRIVER_PARTITION_CRYPT_PART_MANAGER_H_

#include <cstdint>
#include <memory>

#include "driver/disk/raw_disk.h"
#include "driver/format/crypt_header.h"

namespace sarvo {

inline constexpr uint64_t kHeaderDistanceFromEnd = 0x200000;  // 2 MiB
// A disk must hold the header area: 2 MiB + 32 KiB at the least.
inline constexpr uint64_t kMinEncryptedDiskSize = kHeaderDistanceFromEnd + kCryptHeaderSize;
// RestoreDisk's new partition: from sector 63 up to the old header area.
inline constexpr uint64_t kRestorePartitionStart = 32256;
inline constexpr uint64_t kRestoreReserve = 2129408;  // 2 MiB + 32 KiB

// The current time in 100-ns units since 1601-01-01 (UTC).
uint64_t SystemTimeAs1601();

class CCryptPartManager {
 public:
  explicit CCryptPartManager(std::shared_ptr<CRawDisk> disk);
  ~CCryptPartManager();
  CCryptPartManager(const CCryptPartManager&) = delete;
  CCryptPartManager& operator=(const CCryptPartManager&) = delete;

  // Reads the capacity and computes the header offset. Disks smaller than
  // 2 MiB + 32 KiB are refused with STATUS_NOT_SUPPORTED.
  NtStatus GetCryptHeaderOffset();
  NtStatus ReadAndParseHeader(const uint8_t* disk_key, uint32_t disk_key_len);
  NtStatus FlushCryptHeader(const uint8_t* disk_key, uint32_t disk_key_len);
  // Starts a new header in memory (fresh salt, creation time) and a fresh
  // MBR (random signature, empty table). The caller flushes the header and
  // then writes the MBR (WriteFreshMbr): a power cut between the two leaves
  // the old table beside a header without partitions, so nothing the old
  // table lists is lost.
  NtStatus CreateCryptHeader();
  NtStatus WriteFreshMbr();
  // Erases the header, then (unless header_only) writes sector 0: zeros,
  // or with new_partition an MBR with one partition up to the old header
  // area. A power cut between the two writes leaves the old table and no
  // header.
  NtStatus RestoreDisk(bool new_partition, bool header_only);

  CCryptHeader& header() { return m_header; }
  uint64_t header_offset() const { return m_header_offset; }
  CRawDisk* disk() { return m_disk.get(); }

 private:
  CCryptHeader m_header;
  std::shared_ptr<CRawDisk> m_disk;
  uint64_t m_header_offset = 0;
  uint8_t m_fresh_mbr[512] = {};
  bool m_has_fresh_mbr = false;
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_PARTITION_CRYPT_PART_MANAGER_H_
