// Fuzzes CSVFImage::Open and block I/O. The first byte picks the mode:
//   even: the input is the whole image file;
//   odd:  the input supplies the decrypted header fields (bytes 80..511)
//         and the rest of the file, sealed here with the known password, so
//         the layout checks, the table and the block I/O are reached.
// Requests derived from the last input bytes then read and write the image.
#include <cstring>
#include <vector>

#include "driver/base/byte_order.h"
#include "driver/crypto/aes_xts_cipher.h"
#include "driver/crypto/crc32.h"
#include "driver/crypto/pbkdf2.h"
#include "driver/format/filler_crc.h"
#include "driver/format/format_constants.h"
#include "driver/format/svf_image.h"
#include "driver/platform/memory_file.h"

using namespace sarvo;

namespace {

const uint8_t kKey[16] = {7, 7, 7};


void SealHeader(std::vector<uint8_t>& file) {
  uint8_t* h = file.data();
  StoreLE32(h, kSvfSignature);
  StoreLE32(h + 4, 1);
  StoreLE32(h + 8, 1);
  StoreLE32(h + 80, kSvfCheckValue);
  StoreLE32(h + 84, CrcWithFiller(h + 80, 432, 4));
  uint8_t key[64];
  DeriveKey(kKey, sizeof(kKey), h + 16, key);
  CAesXtsCipher c;
  c.Init(512);
  c.SetKey(key, 64, kAes256);
  c.Encrypt(h + 80, h + 80, 432, kTweakBase);
  StoreLE32(h + 12, CrcWithFiller(h, 512, 12));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1 << 20)) return 0;
  const bool sealed = data[0] & 1;
  CMemoryFileSystem fs;
  auto file = fs.Get("f.svf");
  file->bytes.assign(data + 1, data + size);
  if (sealed) {
    if (file->bytes.size() < 512) file->bytes.resize(512);
    SealHeader(file->bytes);
  }
  CSVFImage image(fs);
  if (image.Open("f.svf", kKey, sizeof(kKey)) != STATUS_SUCCESS) return 0;
  uint8_t tail[16] = {};
  std::memcpy(tail, data + size - std::min<size_t>(size, 16), std::min<size_t>(size, 16));
  const uint64_t v = LoadLE64(tail) % (image.virtual_size() + 4096);
  const uint64_t n = (LoadLE32(tail + 8) % 8) * 512 + 512;
  std::vector<uint8_t> buf(n, 0x5A);
  uint64_t done = 0;
  image.ReadOrWrite(false, buf.data(), v & ~uint64_t{511}, n, &done);
  image.ReadOrWrite(true, buf.data(), v & ~uint64_t{511}, n, &done);
  return 0;
}
