// PBKDF2-HMAC-SHA-512 (RFC 8018), the driver's password-to-key derivation.
#ifndef SARVO_DRIVER_CRYPTO_PBKDF2_H_
#define SARVO_DRIVER_CRYPTO_PBKDF2_H_

#include <cstddef>
#include <cstdint>

namespace sarvo {

inline constexpr uint32_t kKeyDerivationIterations = 1000;
inline constexpr size_t kKeyDerivationSaltSize = 64;
inline constexpr size_t kDerivedKeySize = 64;

// General PBKDF2-HMAC-SHA-512 producing out_len bytes (any number of
// blocks). An empty password is allowed. Thread-safe (no shared state).
void Pbkdf2HmacSha512(const uint8_t* password, size_t password_len,
                      const uint8_t* salt, size_t salt_len,
                      uint32_t iterations, uint8_t* out, size_t out_len);

// The driver's derivation: 1000 iterations over a 64-byte salt, 64 bytes out.
void DeriveKey(const uint8_t* password, size_t password_len,
               const uint8_t salt[kKeyDerivationSaltSize],
               uint8_t out[kDerivedKeySize]);

}  // namespace sarvo

#endif  // SARVO_DRIVER_CRYPTO_PBKDF2_H_
