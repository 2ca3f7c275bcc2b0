// SHA-512 (FIPS 180-4).
#ifndef SARVO_DRIVER_CRYPTO_SHA512_H_
#define SARVO_DRIVER_CRYPTO_SHA512_H_

#include <cstddef>
#include <cstdint>

namespace sarvo {

inline constexpr size_t kSha512DigestSize = 64;
inline constexpr size_t kSha512BlockSize = 128;

// Running SHA-512 context. Not thread-safe; one owner at a time.
// The context wipes itself on destruction and after Final.
struct Sha512Context {
  uint64_t state[8];
  uint64_t bytes_low;  // message length in bytes, low and high words
  uint64_t bytes_high;
  uint8_t buffer[kSha512BlockSize];
  size_t buffered;

  Sha512Context() { Init(); }
  ~Sha512Context();
  void Init();
  void Update(const void* data, size_t len);
  // Writes the 64-byte digest and wipes the context.
  void Final(uint8_t digest[kSha512DigestSize]);
};

// The initial hash value of SHA-512.
extern const uint64_t kSha512InitialState[8];

// Runs the compression function over n whole 128-byte blocks.
void Sha512CompressBlocks(uint64_t state[8], const uint8_t* blocks, size_t n);

// Runs the compression function over one block given as 16 message words
// in host order. The words are used as the schedule's scratch space and are
// overwritten; the caller wipes them. Used by PBKDF2 to avoid conversions.
void Sha512CompressScratch(uint64_t state[8], uint64_t words[16]);

// One-shot digest.
void Sha512(const void* data, size_t len, uint8_t digest[kSha512DigestSize]);

}  // namespace sarvo

#endif  // SARVO_DRIVER_CRYPTO_SHA512_H_
