/*
 * Computes a checksum by briefly overwriting the CRC field inside the caller's buffer, which must
 * therefore be writable and unshared during the call.
 */
#include "driver/format/filler_crc.h"

#include <cstring>

#include "driver/base/byte_order.h"
#include "driver/crypto/crc32.h"
#include "driver/format/format_constants.h"

namespace sarvo {

uint32_t CrcWithFiller(uint8_t* p, size_t len, size_t field) {
  uint8_t saved[4];
  std::memcpy(saved, p + field, 4);
  StoreLE32(p + field, kCrcFiller);
  uint32_t crc = Crc32(p, len);
  std::memcpy(p + field, saved, 4);
  return crc;
}

}  // namespace sarvo
