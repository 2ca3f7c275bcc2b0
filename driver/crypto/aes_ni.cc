// AES with the AES-NI round instructions, eight blocks interleaved so the
// pipelined AESENC/AESDEC units stay busy. Only called when CPUID says the
// processor has AES-NI and PCLMULQDQ (see aes.cc).
#include <immintrin.h>

#include <cstdint>

#include "driver/crypto/aes.h"

// Enables these instructions per function, so the rest of the program can be built for processors
// without them.
#define SARVO_TARGET_AESNI __attribute__((target("aes,pclmul,sse4.1")))

namespace sarvo {
namespace {

// The aligned load needs a 16-byte boundary, which every row has: rk is aligned to 64 and its rows
// are 16 bytes long.
SARVO_TARGET_AESNI inline __m128i LoadKey(const AesRoundKeys& k, int r) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(k.rk[r]));
}

SARVO_TARGET_AESNI void NiEncryptBlock(const AesRoundKeys& k,
                                       const uint8_t in[16], uint8_t out[16]) {
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  b = _mm_xor_si128(b, LoadKey(k, 0));
  for (int r = 1; r < k.rounds; ++r) b = _mm_aesenc_si128(b, LoadKey(k, r));
  b = _mm_aesenclast_si128(b, LoadKey(k, k.rounds));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b);
}

// dk must come from AesMakeDecryptKey; AESDEC gives wrong plaintext with the encryption keys in
// reverse order.
SARVO_TARGET_AESNI void NiDecryptBlock(const AesRoundKeys& dk,
                                       const uint8_t in[16], uint8_t out[16]) {
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  b = _mm_xor_si128(b, LoadKey(dk, 0));
  for (int r = 1; r < dk.rounds; ++r) b = _mm_aesdec_si128(b, LoadKey(dk, r));
  b = _mm_aesdeclast_si128(b, LoadKey(dk, dk.rounds));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b);
}

// t * x in GF(2^128), little-endian XTS convention.
SARVO_TARGET_AESNI inline __m128i GfDouble(__m128i t) {
  const __m128i poly = _mm_set_epi32(0, 1, 0, 0x87);
  // Spreads the top bit of each 32-bit lane over the whole lane, giving masks of all ones or
  // zeros.
  __m128i carry = _mm_srai_epi32(t, 31);
  // Moves the mask of bit 127 to lane 0, where poly keeps 0x87 (the reduction), and that of bit 63
  // to lane 2, where poly keeps 1 (the carry into the high half). Lanes 1 and 3 are masked to
  // zero. The 64-bit addition below loses exactly these two bits.
  carry = _mm_shuffle_epi32(carry, 0x13);
  carry = _mm_and_si128(carry, poly);
  return _mm_xor_si128(_mm_add_epi64(t, t), carry);
}

// t * x^8: shift each lane left by a byte, move the low lane's top byte into
// the high lane, and reduce the high lane's top byte with the polynomial.
SARVO_TARGET_AESNI inline __m128i GfTimesX8(__m128i t) {
  const __m128i poly = _mm_set_epi64x(0, 0x87);
  __m128i hi = _mm_srli_epi64(t, 56);
  __m128i shifted = _mm_slli_epi64(t, 8);
  __m128i cross = _mm_slli_si128(hi, 8);
  // Selector 0x01 takes the high lane of hi and the low lane of poly. A byte times 0x87 has degree
  // 14 at most, so the product stays in the low 16 bits and needs no second reduction; a top byte
  // of 1 gives 0x87.
  __m128i reduce = _mm_clmulepi64_si128(hi, poly, 0x01);
  return _mm_xor_si128(_mm_xor_si128(shifted, cross), reduce);
}

// k2 holds encryption keys even when the data is being decrypted, since tweaks are always made by
// encrypting the unit number.
SARVO_TARGET_AESNI void NiMakeTweaks(const AesRoundKeys& k2, uint64_t unit,
                                     uint8_t* tweaks, size_t blocks) {
  __m128i t = _mm_set_epi64x(0, static_cast<long long>(unit));
  t = _mm_xor_si128(t, LoadKey(k2, 0));
  for (int r = 1; r < k2.rounds; ++r) t = _mm_aesenc_si128(t, LoadKey(k2, r));
  t = _mm_aesenclast_si128(t, LoadKey(k2, k2.rounds));
  __m128i* out = reinterpret_cast<__m128i*>(tweaks);
  // The first eight tweaks seed the loop below. With 20 blocks, 8 come from doubling and 12 from
  // the x^8 step; with fewer than 8 the second loop does not run.
  size_t first = blocks < 8 ? blocks : 8;
  for (size_t i = 0; i < first; ++i) {
    _mm_storeu_si128(out + i, t);
    t = GfDouble(t);
  }
  // Eight independent chains from here on: tweak[i] = tweak[i - 8] * x^8.
  for (size_t i = 8; i < blocks; ++i) {
    _mm_storeu_si128(out + i, GfTimesX8(_mm_loadu_si128(out + i - 8)));
  }
}

// k must match encrypt: expanded keys for true, the AesMakeDecryptKey result for false. Data is
// changed in place, and neither pointer needs alignment.
SARVO_TARGET_AESNI void NiCryptBlocks(const AesRoundKeys& k, bool encrypt,
                                      uint8_t* data, const uint8_t* tweaks,
                                      size_t blocks) {
  __m128i* d = reinterpret_cast<__m128i*>(data);
  const __m128i* tw = reinterpret_cast<const __m128i*>(tweaks);
  const int nr = k.rounds;
  size_t i = 0;
  // Takes full groups of eight only: 20 blocks make two passes and leave 4 for the single-block
  // loop.
  for (; i + 8 <= blocks; i += 8) {
    __m128i b[8], t[8];
    const __m128i k0 = LoadKey(k, 0);
    for (int j = 0; j < 8; ++j) {
      t[j] = _mm_loadu_si128(tw + i + j);
      // Applies the tweak and round key 0 together; t[j] is kept because the same tweak is applied
      // again after the last round.
      b[j] = _mm_xor_si128(_mm_xor_si128(_mm_loadu_si128(d + i + j), t[j]), k0);
    }
    if (encrypt) {
      for (int r = 1; r < nr; ++r) {
        const __m128i kr = LoadKey(k, r);
        for (int j = 0; j < 8; ++j) b[j] = _mm_aesenc_si128(b[j], kr);
      }
      const __m128i kl = LoadKey(k, nr);
      for (int j = 0; j < 8; ++j) b[j] = _mm_aesenclast_si128(b[j], kl);
    } else {
      for (int r = 1; r < nr; ++r) {
        const __m128i kr = LoadKey(k, r);
        for (int j = 0; j < 8; ++j) b[j] = _mm_aesdec_si128(b[j], kr);
      }
      const __m128i kl = LoadKey(k, nr);
      for (int j = 0; j < 8; ++j) b[j] = _mm_aesdeclast_si128(b[j], kl);
    }
    for (int j = 0; j < 8; ++j) {
      _mm_storeu_si128(d + i + j, _mm_xor_si128(b[j], t[j]));
    }
  }
  for (; i < blocks; ++i) {
    __m128i t = _mm_loadu_si128(tw + i);
    __m128i b = _mm_xor_si128(_mm_loadu_si128(d + i), t);
    alignas(16) uint8_t tmp[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(tmp), b);
    if (encrypt) {
      NiEncryptBlock(k, tmp, tmp);
    } else {
      NiDecryptBlock(k, tmp, tmp);
    }
    b = _mm_load_si128(reinterpret_cast<const __m128i*>(tmp));
    _mm_storeu_si128(d + i, _mm_xor_si128(b, t));
    _mm_store_si128(reinterpret_cast<__m128i*>(tmp), _mm_setzero_si128());
  }
}

}  // namespace

// The entries follow the field order of AesBackend. The null make_unit_tweaks means tweaks for
// several units are made by calling make_tweaks once per unit.
const AesBackend kAesNiBackend = {NiEncryptBlock, NiDecryptBlock, NiMakeTweaks,
                                  NiCryptBlocks, nullptr};

}  // namespace sarvo
