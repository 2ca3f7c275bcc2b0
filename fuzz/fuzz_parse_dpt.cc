// Fuzzes the MBR table parser and edits on arbitrary sectors. Input: the
// 512-byte sector, then 16 bytes of start and size for an add and a delete.
#include <cstring>
#include <vector>

#include "driver/base/byte_order.h"
#include "driver/format/mbr_handler.h"

using namespace sarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> sector(512, 0);
  std::memcpy(sector.data(), data, std::min<size_t>(size, 512));
  uint8_t tail[16] = {};
  if (size > 512) std::memcpy(tail, data + 512, std::min<size_t>(size - 512, 16));
  const uint64_t start = LoadLE64(tail) & ~uint64_t{511};
  const uint64_t length = LoadLE64(tail + 8) & ~uint64_t{511};

  MbrTable parsed;
  CMBRHandler::ParseDpt(sector.data() + kMbrTableOffset, &parsed);
  std::vector<uint8_t> copy = sector;
  if (CMBRHandler::AddOnePartition(copy.data(), start, length) == STATUS_SUCCESS) {
    MbrTable after;
    CMBRHandler::ParseDpt(copy.data() + kMbrTableOffset, &after);
    // The new entry is there and nothing that was parsed before is lost.
    if (after.count(static_cast<uint32_t>(start / 512)) != 1) __builtin_trap();
    for (const auto& [first, e] : parsed) {
      if (after.count(first) != 1) __builtin_trap();
    }
    if (CMBRHandler::DeleteOnePartition(copy.data(), start) != STATUS_SUCCESS) __builtin_trap();
  }
  CMBRHandler::DeleteOnePartition(sector.data(), start);
  return 0;
}
