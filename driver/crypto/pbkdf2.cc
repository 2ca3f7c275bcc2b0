// PBKDF2-HMAC-SHA-512.
//
// The iteration loop works on 64-bit words: each U_j is one inner and one
// outer compression over a message of 64 bytes, whose padding words are
// constant, so no byte conversion happens between iterations.
#include "driver/crypto/pbkdf2.h"

#include <cstring>
#include <vector>

#include "driver/base/byte_order.h"
#include "driver/crypto/hmac_sha512.h"
#include "driver/crypto/secure_wipe.h"

namespace sarvo {
namespace {

// Fills the padding of a block that carries a 64-byte message after one
// 128-byte key block: 0x80 marker and the bit length 1536.
void SetDigestPadding(uint64_t w[16]) {
  w[8] = 0x8000000000000000ULL;
  for (int i = 9; i < 15; ++i) w[i] = 0;
  w[15] = (kSha512BlockSize + kSha512DigestSize) * 8;
}

}  // namespace

void Pbkdf2HmacSha512(const uint8_t* password, size_t password_len,
                      const uint8_t* salt, size_t salt_len,
                      uint32_t iterations, uint8_t* out, size_t out_len) {
  CHmacSha512 hmac(password, password_len);
  std::vector<uint8_t> first(salt_len + 4);
  if (salt_len != 0) std::memcpy(first.data(), salt, salt_len);

  uint64_t w[16];
  uint64_t acc[8];
  uint64_t st[8] = {};
  uint8_t u[kSha512DigestSize];
  for (uint32_t block = 1; out_len != 0; ++block) {
    StoreBE32(first.data() + salt_len, block);
    hmac.Mac(first.data(), first.size(), u);
    uint64_t prev[8];
    for (int i = 0; i < 8; ++i) acc[i] = prev[i] = LoadBE64(u + 8 * i);
    for (uint32_t it = 1; it < iterations; ++it) {
      // Inner hash: H(ipad-state, U_{j-1}).
      std::memcpy(w, prev, sizeof(prev));
      SetDigestPadding(w);
      std::memcpy(st, hmac.inner_state(), sizeof(st));
      Sha512CompressScratch(st, w);
      // Outer hash: H(opad-state, inner digest).
      std::memcpy(w, st, sizeof(st));
      SetDigestPadding(w);
      std::memcpy(prev, hmac.outer_state(), sizeof(prev));
      Sha512CompressScratch(prev, w);
      for (int i = 0; i < 8; ++i) acc[i] ^= prev[i];
    }
    SecureWipe(prev, sizeof(prev));
    for (int i = 0; i < 8; ++i) StoreBE64(u + 8 * i, acc[i]);
    size_t take = out_len < kSha512DigestSize ? out_len : kSha512DigestSize;
    std::memcpy(out, u, take);
    out += take;
    out_len -= take;
  }
  SecureWipe(w, sizeof(w));
  SecureWipe(acc, sizeof(acc));
  SecureWipe(st, sizeof(st));
  SecureWipe(u, sizeof(u));
  SecureWipe(first.data(), first.size());
}

void DeriveKey(const uint8_t* password, size_t password_len,
               const uint8_t salt[kKeyDerivationSaltSize],
               uint8_t out[kDerivedKeySize]) {
  Pbkdf2HmacSha512(password, password_len, salt, kKeyDerivationSaltSize,
                   kKeyDerivationIterations, out, kDerivedKeySize);
}

}  // namespace sarvo
