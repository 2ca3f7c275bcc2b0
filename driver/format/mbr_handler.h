// CMBRHandler: edits of a 512-byte MBR sector in memory (fresh MBR, parse
// of the four-entry table, add and delete of plain partitions).
//
// Sector: 0 boot code (440), 440 disk signature (4), 444 zero (2),
// 446 table (4 x 16), 510 0x55, 511 0xAA.
// Entry: 0 boot 0, 1 CHS FE FF FF, 4 type 6, 5 CHS FE FF FF, 8 first LBA,
// 12 sector count. Sectors are 512 bytes; LBA fields are 32-bit, so nothing
// may end beyond 2 TiB.
#ifndef SARVO_DRIVER_FORMAT_MBR_HANDLER_H_
#define SARVO_DRIVER_FORMAT_MBR_HANDLER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>

#include "driver/base/nt_status.h"

namespace sarvo {

inline constexpr size_t kMbrTableOffset = 446;
inline constexpr size_t kMbrEntrySize = 16;
inline constexpr size_t kMbrEntries = 4;
inline constexpr size_t kMbrSignatureOffset = 440;
inline constexpr uint8_t kMbrPartitionType = 6;
inline constexpr uint64_t kMbrMaxBytes = uint64_t{1} << 41;  // 2^32 sectors

using MbrEntry = std::array<uint8_t, kMbrEntrySize>;
// First sector -> entry.
using MbrTable = std::map<uint32_t, MbrEntry>;

class CMBRHandler {
 public:
  // Zeroes the sector, puts a random disk signature and 55 AA; with a
  // non-zero size, entry 0 covers [start, start + size). Sizes beyond what
  // the 32-bit fields hold are refused.
  static NtStatus GenMBR(uint8_t* sector, uint64_t size, uint64_t start,
                         uint8_t type);
  // Parses the 64-byte table. Empty slots (sector count 0) are skipped, so
  // a used slot after an empty one is kept; for equal first sectors the
  // earlier entry wins.
  static NtStatus ParseDpt(const uint8_t* table, MbrTable* parsed);
  // Adds a type-6 entry. Refuses a fifth entry, a first sector already in
  // the table (STATUS_INVALID_PARAMETER, sector unchanged) and partitions
  // that end beyond 2 TiB.
  static NtStatus AddOnePartition(uint8_t* sector, uint64_t start,
                                  uint64_t size);
  static NtStatus DeleteOnePartition(uint8_t* sector, uint64_t start);
  // Rewrites the table from parsed, ascending, packed from slot 0.
  static void WriteDpt(uint8_t* table, const MbrTable& parsed);
  static MbrEntry MakeEntry(uint32_t first_sector, uint32_t sectors,
                            uint8_t type);
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_FORMAT_MBR_HANDLER_H_
