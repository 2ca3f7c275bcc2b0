// Command record fields and UTF-16 conversion.
#include "driver/control/command_record.h"

#include "driver/base/byte_order.h"

namespace sarvo {

uint16_t CCommandRecord::version() const { return LoadLE16(m_bytes); }
uint16_t CCommandRecord::U16(size_t offset) const { return LoadLE16(m_bytes + offset); }
uint32_t CCommandRecord::U32(size_t offset) const { return LoadLE32(m_bytes + offset); }
uint64_t CCommandRecord::U64(size_t offset) const { return LoadLE64(m_bytes + offset); }

std::string CCommandRecord::target() const {
  char16_t units[kRecTargetNameBytes / 2];
  size_t n = 0;
  for (; n < kRecTargetNameBytes / 2; ++n) {
    units[n] = static_cast<char16_t>(LoadLE16(m_bytes + kRecTargetName + 2 * n));
    if (units[n] == 0) break;
  }
  return Utf16ToUtf8(units, n);
}

bool CCommandRecord::Key(size_t length_offset, size_t key_offset,
                         const uint8_t** key, uint32_t* length) const {
  const uint32_t n = U32(length_offset);
  if (n > 64) return false;
  *length = n;
  *key = m_bytes + key_offset;
  return true;
}

void CCommandRecord::Name(size_t offset, char16_t out[34]) const {
  for (size_t i = 0; i < 34; ++i) {
    out[i] = static_cast<char16_t>(LoadLE16(m_bytes + offset + 2 * i));
  }
  out[33] = 0;
}

std::string Utf16ToUtf8(const char16_t* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::u16string Utf8ToUtf16(const std::string& s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < s.size()) {
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      len = 2;
    } else if ((c >> 4) == 14 && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      len = 3;
    } else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) |
           ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      len = 4;
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

}  // namespace sarvo
