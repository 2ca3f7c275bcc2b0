// Wiping of secrets: keys, passwords and cryptographic temporaries.
#ifndef SARVO_DRIVER_CRYPTO_SECURE_WIPE_H_
#define SARVO_DRIVER_CRYPTO_SECURE_WIPE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string.h>

namespace sarvo {

// Overwrites len bytes at p with zeros; the compiler may not elide it.
inline void SecureWipe(void* p, size_t len) {
  if (p != nullptr && len != 0) explicit_bzero(p, len);
}

// A fixed-size byte array that wipes itself when it goes away.
template <size_t N>
struct SecretBytes {
  std::array<uint8_t, N> bytes{};

  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  ~SecretBytes() { SecureWipe(bytes.data(), N); }

  uint8_t* data() { return bytes.data(); }
  const uint8_t* data() const { return bytes.data(); }
  static constexpr size_t size() { return N; }
  uint8_t& operator[](size_t i) { return bytes[i]; }
  const uint8_t& operator[](size_t i) const { return bytes[i]; }
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_CRYPTO_SECURE_WIPE_H_
