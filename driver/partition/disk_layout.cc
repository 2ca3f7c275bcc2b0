// The layout rules of partitions on a removable disk.
#include "driver/partition/disk_layout.h"

#include "driver/base/byte_order.h"
#include "driver/format/crypt_header.h"
#include "driver/format/format_constants.h"
#include "driver/format/mbr_handler.h"
#include "driver/partition/crypt_part_manager.h"

namespace sarvo {

// Decides whether a byte range may hold a partition on a disk of a given capacity, and lists the
// ranges that partitions already occupy. The two checks share one test for alignment and bounds
// and differ in the end limit they pass to it; only a range that passes is then compared with the
// caller's list. The two collectors at the end build such lists, one from an encrypted header's
// table and one from sector 0.
bool Overlaps(const ByteRange& a, const ByteRange& b) {
  // Without this test an empty range inside another would count as overlapping: start 1024, size 0
  // against [512, 1536) passes both comparisons below.
  if (a.size == 0 || b.size == 0) return false;
  return a.start < b.end() && b.start < a.end();
}

uint64_t CDiskLayout::usable_begin() const { return kSectorSize; }

uint64_t CDiskLayout::usable_end() const {
  // A limit of 0 makes WholeSectorsInside refuse every range, since no start is below 0.
  return m_capacity < kMbrBackupDistanceFromEnd ? 0 : m_capacity - kMbrBackupDistanceFromEnd;
}

uint64_t CDiskLayout::header_offset() const {
  return m_capacity < kHeaderDistanceFromEnd ? 0 : m_capacity - kHeaderDistanceFromEnd;
}

bool CDiskLayout::WholeSectorsInside(const ByteRange& part, uint64_t end) const {
  if (part.size == 0 || part.start % kSectorSize != 0 || part.size % kSectorSize != 0) {
    return false;
  }
  // start >= begin and size <= end - start: no sum that could wrap.
  return part.start >= usable_begin() && part.start < end && part.size <= end - part.start;
}

NtStatus CDiskLayout::CheckNewPartition(const ByteRange& part,
                                        const std::vector<ByteRange>& others) const {
  if (!WholeSectorsInside(part, usable_end())) return STATUS_INVALID_PARAMETER;
  for (const ByteRange& other : others) {
    if (Overlaps(part, other)) return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

NtStatus CDiskLayout::CheckRecordedPartition(const ByteRange& part,
                                             const std::vector<ByteRange>& mounted) const {
  // Bounds come first, so a record that is both out of place and overlapping is reported as
  // corrupt, not busy.
  if (!WholeSectorsInside(part, header_offset())) return STATUS_CRYPT_HEADER_CORRUPT;
  for (const ByteRange& other : mounted) {
    if (Overlaps(part, other)) return STATUS_DEVICE_BUSY;
  }
  return STATUS_SUCCESS;
}

std::vector<ByteRange> EncryptedPartitionRanges(const CCryptHeader& header) {
  std::vector<ByteRange> ranges;
  for (const auto& [start, record] : header.partitions()) {
    ranges.push_back({PartRecordStart(record), PartRecordSize(record)});
  }
  return ranges;
}

std::vector<ByteRange> PlainPartitionRanges(const uint8_t sector0[512], uint64_t capacity) {
  std::vector<ByteRange> ranges;
  if (sector0[510] != 0x55 || sector0[511] != 0xAA) return ranges;
  // Tested before the table is read, because in a boot sector those bytes are not partition
  // entries.
  if (sector0[0] == 0xEB && sector0[2] == 0x90) {
    ranges.push_back({0, capacity});  // a file system over the whole disk
    return ranges;
  }
  for (size_t i = 0; i < kMbrEntries; ++i) {
    const uint8_t* entry = sector0 + kMbrTableOffset + i * kMbrEntrySize;
    const uint64_t count = LoadLE32(entry + 12);
    if (count == 0) continue;
    // The start is widened before multiplying: sector 8388608 lies at 4 GiB, which no longer fits
    // in 32 bits.
    ranges.push_back({uint64_t{LoadLE32(entry + 8)} * kSectorSize, count * kSectorSize});
  }
  return ranges;
}

}  // namespace sarvo
