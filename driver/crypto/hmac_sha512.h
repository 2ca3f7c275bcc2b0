// HMAC-SHA-512 (RFC 2104 with SHA-512).
#ifndef SARVO_DRIVER_CRYPTO_HMAC_SHA512_H_
#define SARVO_DRIVER_CRYPTO_HMAC_SHA512_H_

#include <cstddef>
#include <cstdint>

#include "driver/crypto/sha512.h"

namespace sarvo {

// A keyed HMAC-SHA-512: the inner and outer padded keys are absorbed once,
// so each MAC costs the message blocks plus one outer block.
// Not thread-safe; wipes its state on destruction.
class CHmacSha512 {
 public:
  CHmacSha512(const uint8_t* key, size_t key_len);
  ~CHmacSha512();
  CHmacSha512(const CHmacSha512&) = delete;
  CHmacSha512& operator=(const CHmacSha512&) = delete;

  // MAC of one message.
  void Mac(const void* msg, size_t len, uint8_t out[kSha512DigestSize]) const;

  // Chaining states after absorbing the inner and outer pads.
  const uint64_t* inner_state() const { return m_inner; }
  const uint64_t* outer_state() const { return m_outer; }

 private:
  uint64_t m_inner[8];
  uint64_t m_outer[8];
};

// One-shot HMAC-SHA-512.
void HmacSha512(const uint8_t* key, size_t key_len, const void* msg,
                size_t msg_len, uint8_t out[kSha512DigestSize]);

}  // namespace sarvo

#endif  // SARVO_DRIVER_CRYPTO_HMAC_SHA512_H_
