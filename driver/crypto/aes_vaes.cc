// AES on 512-bit vectors with VAES: four blocks per instruction, a whole
// 512-byte data unit (32 blocks) in eight registers. Only called when CPUID
// and XCR0 show VAES, VPCLMULQDQ and AVX-512 (see cpu_features.cc).
// GCC 12 reports the deliberately undefined upper lanes inside the AVX-512
// cast and broadcast intrinsics as uninitialised; those lanes are never read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstdint>

#include "driver/crypto/aes.h"

#define SARVO_TARGET_VAES \
  __attribute__((target("aes,pclmul,sse4.1,avx2,avx512f,avx512bw,avx512vl,vaes,vpclmulqdq")))

namespace sarvo {
namespace {

SARVO_TARGET_VAES inline __m128i LoadKey(const AesRoundKeys& k, int r) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(k.rk[r]));
}
SARVO_TARGET_VAES inline __m512i BroadcastKey(const AesRoundKeys& k, int r) {
  return _mm512_broadcast_i32x4(LoadKey(k, r));
}

SARVO_TARGET_VAES void VaesEncryptBlock(const AesRoundKeys& k,
                                        const uint8_t in[16], uint8_t out[16]) {
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  b = _mm_xor_si128(b, LoadKey(k, 0));
  for (int r = 1; r < k.rounds; ++r) b = _mm_aesenc_si128(b, LoadKey(k, r));
  b = _mm_aesenclast_si128(b, LoadKey(k, k.rounds));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b);
}

SARVO_TARGET_VAES void VaesDecryptBlock(const AesRoundKeys& dk,
                                        const uint8_t in[16], uint8_t out[16]) {
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  b = _mm_xor_si128(b, LoadKey(dk, 0));
  for (int r = 1; r < dk.rounds; ++r) b = _mm_aesdec_si128(b, LoadKey(dk, r));
  b = _mm_aesdeclast_si128(b, LoadKey(dk, dk.rounds));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b);
}

SARVO_TARGET_VAES inline __m128i GfDouble(__m128i t) {
  const __m128i poly = _mm_set_epi32(0, 1, 0, 0x87);
  __m128i carry = _mm_srai_epi32(t, 31);
  carry = _mm_shuffle_epi32(carry, 0x13);
  carry = _mm_and_si128(carry, poly);
  return _mm_xor_si128(_mm_add_epi64(t, t), carry);
}

// Each 128-bit lane times x^4.
SARVO_TARGET_VAES inline __m512i GfTimesX4(__m512i t) {
  const __m512i poly = _mm512_set_epi64(0, 0x87, 0, 0x87, 0, 0x87, 0, 0x87);
  __m512i hi = _mm512_srli_epi64(t, 60);
  __m512i shifted = _mm512_slli_epi64(t, 4);
  __m512i cross = _mm512_bslli_epi128(hi, 8);
  __m512i reduce = _mm512_clmulepi64_epi128(hi, poly, 0x01);
  return _mm512_ternarylogic_epi64(shifted, cross, reduce, 0x96);
}

// The tweaks of one unit from its first one.
SARVO_TARGET_VAES inline void ExpandTweaks(__m128i t, uint8_t* tweaks, size_t blocks) {
  __m128i t1 = GfDouble(t);
  __m128i t2 = GfDouble(t1);
  __m128i t3 = GfDouble(t2);
  __m512i v = _mm512_castsi128_si512(t);
  v = _mm512_inserti32x4(v, t1, 1);
  v = _mm512_inserti32x4(v, t2, 2);
  v = _mm512_inserti32x4(v, t3, 3);
  size_t i = 0;
  for (; i + 4 <= blocks; i += 4) {
    _mm512_storeu_si512(tweaks + 16 * i, v);
    v = GfTimesX4(v);
  }
  if (i < blocks) {
    __mmask8 mask = static_cast<__mmask8>((1u << (2 * (blocks - i))) - 1);
    _mm512_mask_storeu_epi64(tweaks + 16 * i, mask, v);
  }
}

SARVO_TARGET_VAES void VaesMakeTweaks(const AesRoundKeys& k2, uint64_t unit,
                                      uint8_t* tweaks, size_t blocks) {
  __m128i t = _mm_set_epi64x(0, static_cast<long long>(unit));
  t = _mm_xor_si128(t, LoadKey(k2, 0));
  for (int r = 1; r < k2.rounds; ++r) t = _mm_aesenc_si128(t, LoadKey(k2, r));
  t = _mm_aesenclast_si128(t, LoadKey(k2, k2.rounds));
  ExpandTweaks(t, tweaks, blocks);
}

// Up to eight units: their first tweaks go through the rounds together,
// four to a vector, instead of one latency chain per unit.
SARVO_TARGET_VAES void VaesMakeUnitTweaks(const AesRoundKeys& k2, uint64_t first_unit,
                                          size_t units, size_t blocks, uint8_t* tweaks) {
  __m512i t[2];
  for (int g = 0; g < 2; ++g) {
    // Unit numbers wrap as 64-bit values, as one unit after another does.
    auto lane = [&](int i) {
      return static_cast<long long>(first_unit + static_cast<uint64_t>(4 * g + i));
    };
    t[g] = _mm512_xor_si512(
        _mm512_set_epi64(0, lane(3), 0, lane(2), 0, lane(1), 0, lane(0)),
        BroadcastKey(k2, 0));
  }
  for (int r = 1; r < k2.rounds; ++r) {
    const __m512i kr = BroadcastKey(k2, r);
    t[0] = _mm512_aesenc_epi128(t[0], kr);
    t[1] = _mm512_aesenc_epi128(t[1], kr);
  }
  const __m512i kl = BroadcastKey(k2, k2.rounds);
  t[0] = _mm512_aesenclast_epi128(t[0], kl);
  t[1] = _mm512_aesenclast_epi128(t[1], kl);
  for (size_t n = 0; n < units && n < 8; ++n) {
    const __m512i& v = t[n / 4];
    __m128i first;
    switch (n % 4) {
      case 0: first = _mm512_extracti32x4_epi32(v, 0); break;
      case 1: first = _mm512_extracti32x4_epi32(v, 1); break;
      case 2: first = _mm512_extracti32x4_epi32(v, 2); break;
      default: first = _mm512_extracti32x4_epi32(v, 3); break;
    }
    ExpandTweaks(first, tweaks + 16 * blocks * n, blocks);
  }
  // The registers holding tweaks are not wiped here; the caller wipes the
  // buffer, as after make_tweaks.
}

// Up to 32 blocks (eight vectors) at a time through the rounds.
template <bool kEncrypt>
SARVO_TARGET_VAES inline void CryptVectors(const AesRoundKeys& k, __m512i* b,
                                           int n) {
  const int nr = k.rounds;
  for (int r = 1; r < nr; ++r) {
    const __m512i kr = BroadcastKey(k, r);
    for (int j = 0; j < n; ++j) {
      b[j] = kEncrypt ? _mm512_aesenc_epi128(b[j], kr)
                      : _mm512_aesdec_epi128(b[j], kr);
    }
  }
  const __m512i kl = BroadcastKey(k, nr);
  for (int j = 0; j < n; ++j) {
    b[j] = kEncrypt ? _mm512_aesenclast_epi128(b[j], kl)
                    : _mm512_aesdeclast_epi128(b[j], kl);
  }
}

template <bool kEncrypt>
SARVO_TARGET_VAES void VaesCrypt(const AesRoundKeys& k, uint8_t* data,
                                 const uint8_t* tweaks, size_t blocks) {
  const __m512i k0 = BroadcastKey(k, 0);
  size_t i = 0;
  for (; i + 32 <= blocks; i += 32) {
    __m512i b[8], t[8];
    for (int j = 0; j < 8; ++j) {
      t[j] = _mm512_loadu_si512(tweaks + 16 * (i + 4 * j));
      b[j] = _mm512_ternarylogic_epi64(
          _mm512_loadu_si512(data + 16 * (i + 4 * j)), t[j], k0, 0x96);
    }
    CryptVectors<kEncrypt>(k, b, 8);
    for (int j = 0; j < 8; ++j) {
      _mm512_storeu_si512(data + 16 * (i + 4 * j), _mm512_xor_si512(b[j], t[j]));
    }
  }
  // Tail: whole vectors, then a masked last vector.
  while (i < blocks) {
    size_t n = blocks - i < 4 ? blocks - i : 4;
    __mmask8 mask = static_cast<__mmask8>((1u << (2 * n)) - 1);
    __m512i t = _mm512_maskz_loadu_epi64(mask, tweaks + 16 * i);
    __m512i b = _mm512_ternarylogic_epi64(
        _mm512_maskz_loadu_epi64(mask, data + 16 * i), t, k0, 0x96);
    CryptVectors<kEncrypt>(k, &b, 1);
    _mm512_mask_storeu_epi64(data + 16 * i, mask, _mm512_xor_si512(b, t));
    i += n;
  }
}

SARVO_TARGET_VAES void VaesCryptBlocks(const AesRoundKeys& k, bool encrypt,
                                       uint8_t* data, const uint8_t* tweaks,
                                       size_t blocks) {
  if (encrypt) {
    VaesCrypt<true>(k, data, tweaks, blocks);
  } else {
    VaesCrypt<false>(k, data, tweaks, blocks);
  }
}

}  // namespace

const AesBackend kAesVaesBackend = {VaesEncryptBlock, VaesDecryptBlock, VaesMakeTweaks,
                                    VaesCryptBlocks, VaesMakeUnitTweaks};

}  // namespace sarvo
