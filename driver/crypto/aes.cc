// AES key expansion (FIPS-197 section 5.2) and the choice of implementation.
#include "driver/crypto/aes.h"

#include <cstring>

#include "driver/crypto/aes_tables.h"
#include "driver/crypto/cpu_features.h"

namespace sarvo {

using aes_internal::GfMul;
using aes_internal::kSbox;

// Builds the schedule as 4-byte words in rk, each from the word before it and the word nk back. A
// 32-byte key gives nk = 8, 14 rounds and 60 words, which fill all 15 rows. On failure enc is left
// untouched.
bool AesExpandEncryptKey(const uint8_t* key, size_t key_len,
                         AesRoundKeys* enc) {
  if (key == nullptr || enc == nullptr) return false;
  if (key_len != 16 && key_len != 24 && key_len != 32) return false;
  const int nk = static_cast<int>(key_len / 4);
  const int rounds = nk + 6;
  const int total_words = 4 * (rounds + 1);
  uint8_t* w = &enc->rk[0][0];
  std::memcpy(w, key, key_len);
  uint8_t rcon = 1;
  for (int i = nk; i < total_words; ++i) {
    uint8_t t[4];
    std::memcpy(t, w + 4 * (i - 1), 4);
    if (i % nk == 0) {
      // t[0] is overwritten first, so its old value is kept for the last byte of the rotation.
      uint8_t first = t[0];
      t[0] = static_cast<uint8_t>(kSbox[t[1]] ^ rcon);
      t[1] = kSbox[t[2]];
      t[2] = kSbox[t[3]];
      t[3] = kSbox[first];
      rcon = aes_internal::XTime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      // Reached only with 32-byte keys (nk = 8), for words 12, 20, 28 and so on: substitution
      // without rotation or rcon.
      for (uint8_t& b : t) b = kSbox[b];
    }
    for (int j = 0; j < 4; ++j) {
      w[4 * i + j] = static_cast<uint8_t>(w[4 * (i - nk) + j] ^ t[j]);
    }
  }
  enc->rounds = rounds;
  return true;
}

// enc and dec must be different objects: rk[0] of dec is written before rk[0] of enc is read. The
// first and last keys are copied unchanged; only the middle ones are transformed.
void AesMakeDecryptKey(const AesRoundKeys& enc, AesRoundKeys* dec) {
  const int nr = enc.rounds;
  dec->rounds = nr;
  std::memcpy(dec->rk[0], enc.rk[nr], 16);
  std::memcpy(dec->rk[nr], enc.rk[0], 16);
  for (int r = 1; r < nr; ++r) {
    const uint8_t* in = enc.rk[nr - r];
    uint8_t* out = dec->rk[r];
    for (int c = 0; c < 4; ++c) {
      const uint8_t* a = in + 4 * c;
      out[4 * c + 0] = GfMul(a[0], 14) ^ GfMul(a[1], 11) ^ GfMul(a[2], 13) ^ GfMul(a[3], 9);
      out[4 * c + 1] = GfMul(a[0], 9) ^ GfMul(a[1], 14) ^ GfMul(a[2], 11) ^ GfMul(a[3], 13);
      out[4 * c + 2] = GfMul(a[0], 13) ^ GfMul(a[1], 9) ^ GfMul(a[2], 14) ^ GfMul(a[3], 11);
      out[4 * c + 3] = GfMul(a[0], 11) ^ GfMul(a[1], 13) ^ GfMul(a[2], 9) ^ GfMul(a[3], 14);
    }
  }
}

bool AesPathSupported(AesPath path) {
  const CpuFeatures& f = GetCpuFeatures();
  switch (path) {
    case AesPath::kTable:
      return true;
    case AesPath::kAesNi:
      // PCLMULQDQ is required too, because the AES-NI tweak code multiplies with it.
      return f.aes && f.pclmul;
    case AesPath::kVaes512:
      return f.vaes_avx512;
  }
  return false;
}

AesPath BestAesPath() {
  if (AesPathSupported(AesPath::kVaes512)) return AesPath::kVaes512;
  if (AesPathSupported(AesPath::kAesNi)) return AesPath::kAesNi;
  return AesPath::kTable;
}

const AesBackend& GetAesBackend(AesPath path) {
  switch (path) {
    case AesPath::kAesNi:
      return kAesNiBackend;
    case AesPath::kVaes512:
      return kAesVaesBackend;
    case AesPath::kTable:
      break;
  }
  // Does not check processor support; the caller picks a path that AesPathSupported accepts.
  return kAesTableBackend;
}

}  // namespace sarvo
