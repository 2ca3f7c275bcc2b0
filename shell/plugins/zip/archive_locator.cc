#include "shell/plugins/zip/archive_locator.h"

#include <algorithm>
#include <vector>

namespace sarvo::shell {

namespace {

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

nwk::HRESULT LocateArchive(const ArchiveReader& read, uint64_t size, int64_t index,
                           ArchiveSpan* span) {
  if (span == nullptr) return nwk::E_POINTER;
  if (index < 0) return nwk::E_INVALIDARG;
  uint64_t end = size;  // the archive looked for ends at or before this
  std::vector<uint8_t> window;
  for (int64_t round = 0; round <= index; ++round) {
    // A whole end record must fit before the end position, so the last
    // possible start is end - 22 (the fields are read, never past end).
    if (end < kEndRecordSize) return nwk::E_FAIL;
    const uint64_t lowest = end > kEndRecordSearchSpan ? end - kEndRecordSearchSpan : 0;
    window.resize(static_cast<size_t>(end - lowest));
    if (!read(lowest, window.data(), window.size())) return nwk::E_FAIL;
    bool found = false;
    for (uint64_t pos = end - kEndRecordSize + 1; pos-- > lowest;) {
      const uint8_t* record = window.data() + (pos - lowest);
      if (Le32(record) != kEndRecordSignature) continue;
      const uint64_t directory_size = Le32(record + 12);
      const uint64_t directory_offset = Le32(record + 16);
      const uint64_t comment = Le16(record + 20);
      // The directory lies before its end record; anything else would put
      // the archive's start before the file's.
      if (directory_offset + directory_size > pos) return nwk::E_FAIL;
      span->start = pos - directory_offset - directory_size;
      span->length = std::min(pos + kEndRecordSize + comment, end) - span->start;
      end = span->start;
      found = true;
      break;
    }
    if (!found) return nwk::E_FAIL;
  }
  return nwk::S_OK;
}

}  // namespace sarvo::shell
