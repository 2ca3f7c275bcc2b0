// Argon2id (RFC 9106) through libargon2, with its working memory taken from
// key memory: locked where the limit allows, left out of core dumps, and
// wiped before it is unmapped.
#ifndef SARVO_DRIVER_CRYPTO_ARGON2ID_H_
#define SARVO_DRIVER_CRYPTO_ARGON2ID_H_

#include <cstddef>
#include <cstdint>

namespace sarvo {

// Bounds the library accepts and we allow.
inline constexpr uint32_t kArgon2MinMemoryKib = 8;       // and at least 8 per lane
inline constexpr uint32_t kArgon2MaxMemoryKib = 4u << 20;  // 4 GiB
inline constexpr uint32_t kArgon2MaxTime = 1000;
inline constexpr uint32_t kArgon2MaxLanes = 64;

struct Argon2Input {
  const uint8_t* password = nullptr;
  size_t password_len = 0;
  const uint8_t* salt = nullptr;
  size_t salt_len = 0;  // at least 8
  const uint8_t* secret = nullptr;
  size_t secret_len = 0;
  const uint8_t* ad = nullptr;
  size_t ad_len = 0;
  uint32_t time_cost = 0;
  uint32_t memory_kib = 0;
  uint32_t lanes = 0;
};

// True when the parameters lie inside the bounds above (and the library's).
bool Argon2ParamsValid(uint32_t time_cost, uint32_t memory_kib, uint32_t lanes);

// Computes out_len bytes of Argon2id (version 0x13), one thread per lane
// up to the cores.
// False for parameters out of bounds or when the memory cannot be mapped;
// out is then zero. Thread-safe.
bool Argon2id(const Argon2Input& in, uint8_t* out, size_t out_len);

}  // namespace sarvo

#endif  // SARVO_DRIVER_CRYPTO_ARGON2ID_H_
