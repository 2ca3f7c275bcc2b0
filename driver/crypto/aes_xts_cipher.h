// CAesXtsCipher: one XTS-AES key context (IEEE 1619) over 512-byte units.
#ifndef SARVO_DRIVER_CRYPTO_AES_XTS_CIPHER_H_
#define SARVO_DRIVER_CRYPTO_AES_XTS_CIPHER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "driver/crypto/aes.h"

namespace sarvo {

// The key size selector value every driver caller passes.
inline constexpr uint32_t kAes256 = 256;
// XTS key: data key K1 in bytes 0..31, tweak key K2 in bytes 32..63.
inline constexpr size_t kXtsKeySize = 64;
inline constexpr size_t kXtsDataUnitSize = 512;
// The unit number given to the first 512-byte unit of every sealed area.
inline constexpr uint64_t kTweakBase = 0x5A17C3E9B2D4F086ULL;

// Not thread-safe: one owner uses it at a time. Keys and tweaks are wiped
// when the object goes away and after every call.
class CAesXtsCipher {
 public:
  // Chooses the fastest AES implementation this processor supports.
  CAesXtsCipher();
  // Uses the given implementation (tests force the portable one). A path
  // the processor cannot run falls back to the best supported one.
  explicit CAesXtsCipher(AesPath path);
  virtual ~CAesXtsCipher();
  CAesXtsCipher(const CAesXtsCipher&) = delete;
  CAesXtsCipher& operator=(const CAesXtsCipher&) = delete;

  // Sets the data unit size: a non-zero multiple of 512. False otherwise,
  // or when the tweak buffer cannot be allocated.
  virtual bool Init(size_t unit_size);
  // key must be 64 bytes (K1 then K2); selector 16/128, 24/192 or 32/256
  // picks AES-128/192/256 from the start of each half. False otherwise.
  virtual bool SetKey(const uint8_t* key, size_t key_len, uint32_t selector);
  // XTS over len bytes (a multiple of 16; no ciphertext stealing), the
  // first data unit numbered first_unit and each next one higher. in and
  // out may be the same buffer. False for missing pointers, a bad length
  // or when no key is set. With units of up to 4096 bytes several threads
  // may encrypt and decrypt with one key at the same time.
  virtual bool Encrypt(const uint8_t* in, uint8_t* out, size_t len,
                       uint64_t first_unit);
  virtual bool Decrypt(const uint8_t* in, uint8_t* out, size_t len,
                       uint64_t first_unit);

  // True when the AES instructions are used (the processor-path flag).
  bool processor_path() const { return m_processor_path; }
  AesPath path() const { return m_path; }

 private:
  bool Crypt(bool encrypt, const uint8_t* in, uint8_t* out, size_t len,
             uint64_t first_unit);
  void WipeKeys();

  // The round keys live in key memory (locked, not dumped); null when none
  // could be had, and then no key can be set.
  struct KeySchedule {
    AesRoundKeys k1_enc;
    AesRoundKeys k2_enc;
    AesRoundKeys k1_dec;
  };

  bool m_processor_path;
  AesPath m_path;
  const AesBackend* m_backend;
  KeySchedule* m_keys = nullptr;
  size_t m_blocks_per_unit = 32;
  bool m_key_set = false;
  // One data unit's worth of tweaks, for the batched fast path.
  std::unique_ptr<uint8_t[]> m_tweaks;
  size_t m_tweaks_size = 0;
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_CRYPTO_AES_XTS_CIPHER_H_
