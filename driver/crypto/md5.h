// MD5 (RFC 1321) and the 16-byte password key derived from a user password.
#ifndef SARVO_DRIVER_CRYPTO_MD5_H_
#define SARVO_DRIVER_CRYPTO_MD5_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sarvo {

inline constexpr size_t kMd5DigestSize = 16;

// Running MD5 context. Copyable (the password key finalises copies).
// Wipes itself on destruction.
struct Md5Context {
  uint32_t state[4];
  uint64_t bytes;
  uint8_t buffer[64];
  size_t buffered;

  Md5Context() { Init(); }
  Md5Context(const Md5Context&) = default;
  Md5Context& operator=(const Md5Context&) = default;
  ~Md5Context();
  void Init();
  void Update(const void* data, size_t len);
  void Final(uint8_t digest[kMd5DigestSize]);
};

void Md5(const void* data, size_t len, uint8_t digest[kMd5DigestSize]);

inline constexpr size_t kPasswordKeySize = 16;

// The password key: five rounds of feeding the password's UTF-16LE code
// units and the salt "Qorbel-Tinvaska-08" with its NUL into one MD5 context,
// each round followed by feeding the digest of a copy of the context.
// Stored disks and images depend on this derivation; it never changes.
void DerivePasswordKey(std::u16string_view password,
                       uint8_t key[kPasswordKeySize]);

}  // namespace sarvo

#endif  // SARVO_DRIVER_CRYPTO_MD5_H_
