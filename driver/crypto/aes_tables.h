// AES S-boxes and round tables, computed at compile time from the field
// arithmetic of FIPS-197 (no hand-copied constants).
#ifndef SARVO_DRIVER_CRYPTO_AES_TABLES_H_
#define SARVO_DRIVER_CRYPTO_AES_TABLES_H_

#include <array>
#include <cstdint>

namespace sarvo {
namespace aes_internal {

constexpr uint8_t XTime(uint8_t a) {
  return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
}

constexpr uint8_t GfMul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b != 0) {
    if (b & 1) r ^= a;
    a = XTime(a);
    b >>= 1;
  }
  return r;
}

constexpr uint8_t GfInverse(uint8_t a) {
  if (a == 0) return 0;
  // a^254 = a^-1 in GF(2^8).
  uint8_t result = 1, base = a;
  int e = 254;
  while (e != 0) {
    if (e & 1) result = GfMul(result, base);
    base = GfMul(base, base);
    e >>= 1;
  }
  return result;
}

constexpr uint8_t Rotl8(uint8_t x, int n) {
  return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

constexpr std::array<uint8_t, 256> MakeSbox() {
  std::array<uint8_t, 256> s{};
  for (int i = 0; i < 256; ++i) {
    uint8_t b = GfInverse(static_cast<uint8_t>(i));
    s[i] = b ^ Rotl8(b, 1) ^ Rotl8(b, 2) ^ Rotl8(b, 3) ^ Rotl8(b, 4) ^ 0x63;
  }
  return s;
}

inline constexpr std::array<uint8_t, 256> kSbox = MakeSbox();

constexpr std::array<uint8_t, 256> MakeInvSbox() {
  std::array<uint8_t, 256> inv{};
  for (int i = 0; i < 256; ++i) inv[kSbox[i]] = static_cast<uint8_t>(i);
  return inv;
}

inline constexpr std::array<uint8_t, 256> kInvSbox = MakeInvSbox();

// Column words are little-endian: row r of a column sits in bits 8r..8r+7.
constexpr uint32_t Col(uint8_t r0, uint8_t r1, uint8_t r2, uint8_t r3) {
  return static_cast<uint32_t>(r0) | (static_cast<uint32_t>(r1) << 8) |
         (static_cast<uint32_t>(r2) << 16) | (static_cast<uint32_t>(r3) << 24);
}

// Te0[x]: SubBytes then MixColumns of a byte in row 0.
constexpr std::array<uint32_t, 256> MakeTe0() {
  std::array<uint32_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint8_t s = kSbox[i];
    t[i] = Col(GfMul(s, 2), s, s, GfMul(s, 3));
  }
  return t;
}

// Td0[x]: InvSubBytes then InvMixColumns of a byte in row 0.
constexpr std::array<uint32_t, 256> MakeTd0() {
  std::array<uint32_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint8_t s = kInvSbox[i];
    t[i] = Col(GfMul(s, 14), GfMul(s, 9), GfMul(s, 13), GfMul(s, 11));
  }
  return t;
}

inline constexpr std::array<uint32_t, 256> kTe0 = MakeTe0();
inline constexpr std::array<uint32_t, 256> kTd0 = MakeTd0();

}  // namespace aes_internal
}  // namespace sarvo

#endif  // SARVO_DRIVER_CRYPTO_AES_TABLES_H_
