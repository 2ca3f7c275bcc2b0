// CDiskLayout: which bytes of a removable disk a partition may take. Every
// command that records, writes or mounts a partition asks it first, so one
// rule holds for all of them:
//   - sector 0 (the MBR) is never part of a partition;
//   - the MBR backup (the sector 2 MiB + 512 bytes before the end) and
//     everything behind it (the encrypted-disk header starts 2 MiB before
//     the end) are never part of a new partition;
//   - partitions are whole, non-empty runs of 512-byte sectors and do not
//     overlap each other.
// All arithmetic is overflow-proof: a start + size that wraps past 2^64 is
// out of every range.
#ifndef SARVO_DRIVER_PARTITION_DISK_LAYOUT_H_
#define SARVO_DRIVER_PARTITION_DISK_LAYOUT_H_

#include <cstdint>
#include <vector>

#include "driver/base/nt_status.h"

namespace sarvo {

class CCryptHeader;

inline constexpr uint64_t kMbrBackupDistanceFromEnd = 0x200200;  // 2 MiB + 512

// [start, start + size) on the disk.
struct ByteRange {
  uint64_t start = 0;
  uint64_t size = 0;
  // The end, or UINT64_MAX when start + size wraps.
  uint64_t end() const { return size > UINT64_MAX - start ? UINT64_MAX : start + size; }
};

// True when the two ranges share a byte (empty ranges share none).
bool Overlaps(const ByteRange& a, const ByteRange& b);

class CDiskLayout {
 public:
  // capacity: the disk's size in bytes as it reports it.
  explicit CDiskLayout(uint64_t capacity) : m_capacity(capacity) {}

  uint64_t capacity() const { return m_capacity; }
  // The first byte a partition may use (after sector 0).
  uint64_t usable_begin() const;
  // Where new partitions must end at the latest: the MBR backup sector
  // (0 when the disk is too small to hold one).
  uint64_t usable_end() const;
  // Where the encrypted-disk header begins (0 when the disk is too small).
  uint64_t header_offset() const;

  // A partition about to be recorded (encrypted or plain): whole sectors,
  // not empty, inside [usable_begin, usable_end), overlapping none of
  // others. STATUS_INVALID_PARAMETER otherwise.
  NtStatus CheckNewPartition(const ByteRange& part, const std::vector<ByteRange>& others) const;
  // A partition recorded in a header, about to be mounted: whole sectors,
  // not empty, inside [usable_begin, header_offset), overlapping none of
  // mounted. A record reaching only into the MBR backup sector is mounted:
  // earlier versions offered that sector, and refusing would lock the
  // user out of the data. STATUS_CRYPT_HEADER_CORRUPT for a record out of
  // place; STATUS_DEVICE_BUSY when it overlaps a mounted partition.
  NtStatus CheckRecordedPartition(const ByteRange& part,
                                  const std::vector<ByteRange>& mounted) const;

 private:
  bool WholeSectorsInside(const ByteRange& part, uint64_t end) const;

  uint64_t m_capacity;
};

// The ranges of every partition in a header's table (start and size are
// stored in the clear).
std::vector<ByteRange> EncryptedPartitionRanges(const CCryptHeader& header);
// The ranges the MBR in sector 0 gives to plain partitions: every used
// slot (an extended partition covers its logical ones). A sector 0 that
// is a file system's boot sector (EB xx 90) covers the whole disk; a
// sector without 55 AA holds none.
std::vector<ByteRange> PlainPartitionRanges(const uint8_t sector0[512], uint64_t capacity);

}  // namespace sarvo

#endif  // SARVO_DRIVER_PARTITION_DISK_LAYOUT_H_
