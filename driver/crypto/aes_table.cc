// Portable AES with 32-bit lookup tables (used when the processor has no
// AES instructions, and by tests as the reference path).
#include <cstring>

#include "driver/crypto/aes.h"
#include "driver/crypto/aes_tables.h"
#include "driver/crypto/secure_wipe.h"

namespace sarvo {
namespace {

using aes_internal::kInvSbox;
using aes_internal::kSbox;
using aes_internal::kTd0;
using aes_internal::kTe0;

// n must stay between 1 and 31, since 0 would shift right by 32, which is undefined; the callers
// pass 8, 16 and 24.
inline uint32_t Rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // host is little-endian (x86-64)
}
inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
// Row r of a column word, for example B(0x44332211, 1) is 0x22.
inline uint32_t B(uint32_t w, int r) { return (w >> (8 * r)) & 0xFF; }

// in and out may be the same buffer, because all four columns are loaded before the first store.
void TableEncryptBlock(const AesRoundKeys& k, const uint8_t in[16],
                       uint8_t out[16]) {
  uint32_t s[4], t[4];
  for (int c = 0; c < 4; ++c) s[c] = Load32(in + 4 * c) ^ Load32(k.rk[0] + 4 * c);
  for (int r = 1; r < k.rounds; ++r) {
    for (int c = 0; c < 4; ++c) {
      // kTe0 is built for row 0, so rotating by 8r moves its result to row r. Taking row r from
      // column c + r does ShiftRows: for c = 3, row 1 comes from column 0.
      t[c] = kTe0[B(s[c], 0)] ^ Rotl32(kTe0[B(s[(c + 1) & 3], 1)], 8) ^
             Rotl32(kTe0[B(s[(c + 2) & 3], 2)], 16) ^
             Rotl32(kTe0[B(s[(c + 3) & 3], 3)], 24) ^ Load32(k.rk[r] + 4 * c);
    }
    // Each new column reads all four old ones, so s may change only once t is complete.
    std::memcpy(s, t, sizeof(s));
  }
  for (int c = 0; c < 4; ++c) {
    // The last round has no MixColumns, hence the plain S-box.
    uint32_t v = static_cast<uint32_t>(kSbox[B(s[c], 0)]) |
                 (static_cast<uint32_t>(kSbox[B(s[(c + 1) & 3], 1)]) << 8) |
                 (static_cast<uint32_t>(kSbox[B(s[(c + 2) & 3], 2)]) << 16) |
                 (static_cast<uint32_t>(kSbox[B(s[(c + 3) & 3], 3)]) << 24);
    Store32(out + 4 * c, v ^ Load32(k.rk[k.rounds] + 4 * c));
  }
  SecureWipe(s, sizeof(s));
  SecureWipe(t, sizeof(t));
}

// dk must come from AesMakeDecryptKey: keys are used in ascending order and added after
// InvMixColumns, which an encryption schedule does not fit.
void TableDecryptBlock(const AesRoundKeys& dk, const uint8_t in[16],
                       uint8_t out[16]) {
  uint32_t s[4], t[4];
  for (int c = 0; c < 4; ++c) s[c] = Load32(in + 4 * c) ^ Load32(dk.rk[0] + 4 * c);
  for (int r = 1; r < dk.rounds; ++r) {
    for (int c = 0; c < 4; ++c) {
      // InvShiftRows takes row r from column c - r, so for c = 0 row 1 comes from column 3.
      t[c] = kTd0[B(s[c], 0)] ^ Rotl32(kTd0[B(s[(c + 3) & 3], 1)], 8) ^
             Rotl32(kTd0[B(s[(c + 2) & 3], 2)], 16) ^
             Rotl32(kTd0[B(s[(c + 1) & 3], 3)], 24) ^ Load32(dk.rk[r] + 4 * c);
    }
    std::memcpy(s, t, sizeof(s));
  }
  for (int c = 0; c < 4; ++c) {
    uint32_t v = static_cast<uint32_t>(kInvSbox[B(s[c], 0)]) |
                 (static_cast<uint32_t>(kInvSbox[B(s[(c + 3) & 3], 1)]) << 8) |
                 (static_cast<uint32_t>(kInvSbox[B(s[(c + 2) & 3], 2)]) << 16) |
                 (static_cast<uint32_t>(kInvSbox[B(s[(c + 1) & 3], 3)]) << 24);
    Store32(out + 4 * c, v ^ Load32(dk.rk[dk.rounds] + 4 * c));
  }
  SecureWipe(s, sizeof(s));
  SecureWipe(t, sizeof(t));
}

void TableMakeTweaks(const AesRoundKeys& k2, uint64_t unit, uint8_t* tweaks,
                     size_t blocks) {
  uint8_t block[16] = {};
  // The unit number goes in low byte first and bytes 8 to 15 stay zero: unit 0x0102 starts 02 01
  // 00.
  for (int i = 0; i < 8; ++i) block[i] = static_cast<uint8_t>(unit >> (8 * i));
  TableEncryptBlock(k2, block, block);
  uint64_t t[2];
  std::memcpy(t, block, 16);
  for (size_t i = 0; i < blocks; ++i) {
    // Stored before doubling, so tweak 0 is the encrypted unit number itself.
    std::memcpy(tweaks + 16 * i, t, 16);
    XtsDoubleTweak(t);
  }
  SecureWipe(t, sizeof(t));
  SecureWipe(block, sizeof(block));
}

// k must match the direction: the encryption schedule when encrypt is true, else the decryption
// one.
void TableCryptBlocks(const AesRoundKeys& k, bool encrypt, uint8_t* data,
                      const uint8_t* tweaks, size_t blocks) {
  for (size_t i = 0; i < blocks; ++i) {
    uint8_t* p = data + 16 * i;
    const uint8_t* t = tweaks + 16 * i;
    for (int j = 0; j < 16; ++j) p[j] ^= t[j];
    if (encrypt) {
      TableEncryptBlock(k, p, p);
    } else {
      TableDecryptBlock(k, p, p);
    }
    // The same tweak is added again after the cipher, so tweaks must not overlap data.
    for (int j = 0; j < 16; ++j) p[j] ^= t[j];
  }
}

}  // namespace

// The null entry is make_unit_tweaks, which CAesXtsCipher::Crypt tests before batching units.
const AesBackend kAesTableBackend = {TableEncryptBlock, TableDecryptBlock,
                                     TableMakeTweaks, TableCryptBlocks, nullptr};

}  // namespace sarvo
