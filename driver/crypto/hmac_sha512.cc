// HMAC-SHA-512 with precomputed pad states.
#include "driver/crypto/hmac_sha512.h"

#include <cstring>

#include "driver/base/byte_order.h"
#include "driver/crypto/secure_wipe.h"

namespace sarvo {

// Computes HMAC-SHA-512 by hashing the padded key once and resuming from the saved chaining states
// for each message. The constructor compresses one inner and one outer pad block into m_inner and
// m_outer. Mac copies the inner state into a context, hashes the message, then hashes that digest
// from the outer state; the saved states are not changed, so one object serves many messages.
CHmacSha512::CHmacSha512(const uint8_t* key, size_t key_len) {
  uint8_t block[kSha512BlockSize] = {};
  if (key_len > kSha512BlockSize) {
    Sha512(key, key_len, block);  // long keys are hashed first
  } else if (key_len != 0) {
    std::memcpy(block, key, key_len);
  }
  uint8_t pad[kSha512BlockSize];
  for (size_t i = 0; i < kSha512BlockSize; ++i) pad[i] = block[i] ^ 0x36;
  std::memcpy(m_inner, kSha512InitialState, sizeof(m_inner));
  Sha512CompressBlocks(m_inner, pad, 1);
  for (size_t i = 0; i < kSha512BlockSize; ++i) pad[i] = block[i] ^ 0x5c;
  std::memcpy(m_outer, kSha512InitialState, sizeof(m_outer));
  Sha512CompressBlocks(m_outer, pad, 1);
  SecureWipe(pad, sizeof(pad));
  SecureWipe(block, sizeof(block));
}

CHmacSha512::~CHmacSha512() {
  SecureWipe(m_inner, sizeof(m_inner));
  SecureWipe(m_outer, sizeof(m_outer));
}

void CHmacSha512::Mac(const void* msg, size_t len,
                      uint8_t out[kSha512DigestSize]) const {
  Sha512Context ctx;
  std::memcpy(ctx.state, m_inner, sizeof(m_inner));
  // The pad block is already in the state, so the length must count its 128 bytes: a 3-byte
  // message is padded as 131 bytes, or 1048 bits.
  ctx.bytes_low = kSha512BlockSize;
  ctx.Update(msg, len);
  uint8_t inner_digest[kSha512DigestSize];
  ctx.Final(inner_digest);

  ctx.Init();
  std::memcpy(ctx.state, m_outer, sizeof(m_outer));
  ctx.bytes_low = kSha512BlockSize;
  ctx.Update(inner_digest, sizeof(inner_digest));
  ctx.Final(out);
  SecureWipe(inner_digest, sizeof(inner_digest));
}

void HmacSha512(const uint8_t* key, size_t key_len, const void* msg,
                size_t msg_len, uint8_t out[kSha512DigestSize]) {
  CHmacSha512 hmac(key, key_len);
  hmac.Mac(msg, msg_len, out);
}

}  // namespace sarvo
