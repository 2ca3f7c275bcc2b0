// Fuzzes CCryptHeader::ParseHeader. The first byte picks the mode:
//   even: the input is the raw 32 KiB image (zero-padded or cut);
//   odd:  the input is the plaintext of the sealed area from offset 100,
//         sealed here as a valid no-password header, so the record walk and
//         the edits after it are reached.
#include <cstring>
#include <vector>

#include "driver/base/byte_order.h"
#include "driver/crypto/aes_xts_cipher.h"
#include "driver/crypto/crc32.h"
#include "driver/format/crypt_header.h"
#include "driver/format/filler_crc.h"
#include "driver/format/format_constants.h"

using namespace sarvo;

namespace {


void SealNoPassword(std::vector<uint8_t>& img) {
  StoreLE32(img.data(), kCryptHeaderSignature);
  StoreLE16(img.data() + 6, 1);
  StoreLE32(img.data() + 8, 1);
  StoreLE32(img.data() + 16, kKeyModeNoPassword);
  for (int i = 0; i < 64; ++i) img[32 + i] = static_cast<uint8_t>(i * 7 + 1);
  StoreLE32(img.data() + 96, CrcWithFiller(img.data() + 96, 32672, 0));
  CAesXtsCipher c;
  c.Init(512);
  c.SetKey(img.data() + 32, 64, kAes256);
  c.Encrypt(img.data() + 96, img.data() + 96, 32672, kTweakBase);
  StoreLE32(img.data() + 12, CrcWithFiller(img.data(), img.size(), 12));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool sealed = data[0] & 1;
  ++data;
  --size;
  std::vector<uint8_t> img(kCryptHeaderSize, 0);
  if (sealed) {
    std::memcpy(img.data() + 100, data, std::min(size, kCryptHeaderSize - 100));
    SealNoPassword(img);
  } else {
    std::memcpy(img.data(), data, std::min(size, kCryptHeaderSize));
  }
  static const uint8_t kKey[16] = {1, 2, 3};
  CCryptHeader header;
  if (header.ParseHeader(img.data(), kKey, sizeof(kKey)) != STATUS_SUCCESS) return 0;
  uint32_t count = 1;
  header.GetAllPartBaseInfos(nullptr, &count);
  std::vector<uint8_t> infos(count * kPartBaseInfoSize + 1);
  if (count != 0) header.GetAllPartBaseInfos(infos.data(), &count);
  for (const auto& [start, rec] : header.partitions()) {
    header.ParseOnePartition(start, kKey, sizeof(kKey), nullptr);
    break;
  }
  std::vector<uint8_t> out(kCryptHeaderSize);
  header.GetHeaderBuf(out.data(), nullptr, 0);
  return 0;
}
