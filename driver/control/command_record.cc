// Command record fields and UTF-16 conversion.
#include "driver/control/command_record.h"

#include "common/utf.h"
#include "driver/base/byte_order.h"

namespace sarvo {

// Decodes command record fields in place from little-endian bytes, and reads and writes the
// optional key derivation block. The accessors do not know the record's length, so an offset must
// leave the whole field inside it.
uint16_t CCommandRecord::version() const { return LoadLE16(m_bytes); }
uint16_t CCommandRecord::U16(size_t offset) const { return LoadLE16(m_bytes + offset); }
uint32_t CCommandRecord::U32(size_t offset) const { return LoadLE32(m_bytes + offset); }
uint64_t CCommandRecord::U64(size_t offset) const { return LoadLE64(m_bytes + offset); }

std::string CCommandRecord::target() const {
  char16_t units[kRecTargetNameBytes / 2];
  size_t n = 0;
  // Without a NUL the loop ends at 300 units, and n is the length either way.
  for (; n < kRecTargetNameBytes / 2; ++n) {
    units[n] = static_cast<char16_t>(LoadLE16(m_bytes + kRecTargetName + 2 * n));
    if (units[n] == 0) break;
  }
  return Utf16ToUtf8(std::u16string(units, n));
}

bool CCommandRecord::Key(size_t length_offset, size_t key_offset,
                         const uint8_t** key, uint32_t* length) const {
  const uint32_t n = U32(length_offset);
  // On refusal both outputs stay untouched; on success the key points into the record's own bytes
  // and lives only as long.
  if (n > 64) return false;
  *length = n;
  *key = m_bytes + key_offset;
  return true;
}

void CCommandRecord::Name(size_t offset, char16_t out[34]) const {
  for (size_t i = 0; i < 34; ++i) {
    out[i] = static_cast<char16_t>(LoadLE16(m_bytes + offset + 2 * i));
  }
  // Overwrites the last unit, so an unterminated name keeps its first 33.
  out[33] = 0;
}

bool ParseKdfChoice(const uint8_t* p, size_t length, KdfChoice* c) {
  *c = KdfChoice{};
  if (length == 0) return true;
  if (p == nullptr || length != kKdfChoiceSize || LoadLE32(p) != kKdfChoiceMagic) return false;
  c->algorithm = LoadLE32(p + 4);
  c->time_ms = LoadLE32(p + 8);
  c->memory_kib = LoadLE32(p + 12);
  // An unknown algorithm returns false with c already filled.
  return c->algorithm <= kKdfChoiceArgon2id;
}

void EncodeKdfChoice(const KdfChoice& c, uint8_t out[kKdfChoiceSize]) {
  StoreLE32(out, kKdfChoiceMagic);
  StoreLE32(out + 4, c.algorithm);
  StoreLE32(out + 8, c.time_ms);
  StoreLE32(out + 12, c.memory_kib);
}

}  // namespace sarvo
