// XTS mode (IEEE 1619) over the AES backends.
//
// Fast path (AES instructions, whole data units): the tweaks of a unit are
// computed into the tweak buffer first and the unit's blocks go through the
// AES instructions in one batch. Otherwise each block is done on its own.
// Units are whole 16-byte blocks, so no ciphertext stealing is needed.
#include "driver/crypto/aes_xts_cipher.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "driver/crypto/key_memory.h"
#include "driver/crypto/secure_wipe.h"

namespace sarvo {

CAesXtsCipher::CAesXtsCipher() : CAesXtsCipher(BestAesPath()) {}

CAesXtsCipher::CAesXtsCipher(AesPath path)
    : m_path(AesPathSupported(path) ? path : BestAesPath()) {
  m_processor_path = m_path != AesPath::kTable;
  m_backend = &GetAesBackend(m_path);
}

CAesXtsCipher::~CAesXtsCipher() {
  WipeKeys();
  FreeKeyMemory(m_keys, sizeof(KeySchedule));
  if (m_tweaks) SecureWipe(m_tweaks.get(), m_tweaks_size);
}

void CAesXtsCipher::WipeKeys() {
  if (m_keys != nullptr) SecureWipe(m_keys, sizeof(KeySchedule));
  m_key_set = false;
}

bool CAesXtsCipher::Init(size_t unit_size) {
  if (unit_size == 0 || unit_size % kXtsDataUnitSize != 0) return false;
  m_blocks_per_unit = unit_size / kAesBlockSize;
  if (m_processor_path && m_tweaks_size < unit_size) {
    if (m_tweaks) SecureWipe(m_tweaks.get(), m_tweaks_size);
    m_tweaks.reset(new (std::nothrow) uint8_t[unit_size]());
    m_tweaks_size = m_tweaks ? unit_size : 0;
    if (!m_tweaks) return false;
  }
  return true;
}

bool CAesXtsCipher::SetKey(const uint8_t* key, size_t key_len,
                           uint32_t selector) {
  if (key == nullptr || key_len != kXtsKeySize) return false;
  size_t half;
  switch (selector) {
    case 16:
    case 128:
      half = 16;
      break;
    case 24:
    case 192:
      half = 24;
      break;
    case 32:
    case 256:
      half = 32;
      break;
    default:
      return false;
  }
  WipeKeys();
  if (m_keys == nullptr) {
    void* memory = AllocateKeyMemory(sizeof(KeySchedule));
    if (memory == nullptr) return false;
    m_keys = new (memory) KeySchedule();
  }
  if (!AesExpandEncryptKey(key, half, &m_keys->k1_enc) ||
      !AesExpandEncryptKey(key + 32, half, &m_keys->k2_enc)) {
    WipeKeys();
    return false;
  }
  AesMakeDecryptKey(m_keys->k1_enc, &m_keys->k1_dec);
  m_key_set = true;
  return true;
}

bool CAesXtsCipher::Encrypt(const uint8_t* in, uint8_t* out, size_t len,
                            uint64_t first_unit) {
  return Crypt(true, in, out, len, first_unit);
}

bool CAesXtsCipher::Decrypt(const uint8_t* in, uint8_t* out, size_t len,
                            uint64_t first_unit) {
  return Crypt(false, in, out, len, first_unit);
}

bool CAesXtsCipher::Crypt(bool encrypt, const uint8_t* in, uint8_t* out,
                          size_t len, uint64_t first_unit) {
  if (in == nullptr || out == nullptr || len % kAesBlockSize != 0) return false;
  if (len == 0) return true;
  if (!m_key_set) return false;
  // The rounds work in place. Separate buffers are copied a unit at a time,
  // right before the unit is processed, while it is in the cache; buffers
  // that overlap are moved as a whole first.
  const bool overlap = in != out && in < out + len && out < in + len;
  if (overlap) std::memmove(out, in, len);
  const bool copy_units = in != out && !overlap;

  const AesRoundKeys& k1 = encrypt ? m_keys->k1_enc : m_keys->k1_dec;
  const size_t unit_bytes = m_blocks_per_unit * kAesBlockSize;
  uint64_t unit = first_unit;

  // The tweaks of one unit live on the caller's stack, so one key context
  // may serve several threads at once; units beyond that size use the
  // context's own buffer (one thread at a time).
  constexpr size_t kStackTweakBytes = 4096;
  alignas(64) uint8_t stack_tweaks[kStackTweakBytes];
  uint8_t* tweaks = unit_bytes <= kStackTweakBytes ? stack_tweaks
                    : (m_tweaks && m_tweaks_size >= unit_bytes) ? m_tweaks.get()
                                                                : nullptr;
  if (m_processor_path && m_backend->make_unit_tweaks != nullptr &&
      unit_bytes * kAesTweakUnits <= kStackTweakBytes && len % unit_bytes == 0) {
    // Several units at a time: their tweaks together, then their blocks.
    for (size_t off = 0; off < len;) {
      const size_t units = std::min(kAesTweakUnits, (len - off) / unit_bytes);
      const size_t bytes = units * unit_bytes;
      if (copy_units) std::memcpy(out + off, in + off, bytes);
      m_backend->make_unit_tweaks(m_keys->k2_enc, unit, units, m_blocks_per_unit,
                                  stack_tweaks);
      m_backend->crypt_blocks(k1, encrypt, out + off, stack_tweaks,
                              units * m_blocks_per_unit);
      off += bytes;
      unit += units;
    }
    SecureWipe(stack_tweaks, kStackTweakBytes);
    return true;
  }
  if (m_processor_path && tweaks != nullptr && len % unit_bytes == 0) {
    for (size_t off = 0; off < len; off += unit_bytes, ++unit) {
      if (copy_units) std::memcpy(out + off, in + off, unit_bytes);
      m_backend->make_tweaks(m_keys->k2_enc, unit, tweaks, m_blocks_per_unit);
      m_backend->crypt_blocks(k1, encrypt, out + off, tweaks, m_blocks_per_unit);
    }
    SecureWipe(tweaks, unit_bytes);
    return true;
  }

  // Block by block; the last unit may be shorter than a whole unit.
  alignas(16) uint8_t tweak[16];
  for (size_t off = 0; off < len; off += unit_bytes, ++unit) {
    size_t blocks = (len - off < unit_bytes ? len - off : unit_bytes) / 16;
    if (copy_units) std::memcpy(out + off, in + off, blocks * 16);
    m_backend->make_tweaks(m_keys->k2_enc, unit, tweak, 1);
    uint64_t t[2];
    std::memcpy(t, tweak, 16);
    for (size_t b = 0; b < blocks; ++b) {
      std::memcpy(tweak, t, 16);
      m_backend->crypt_blocks(k1, encrypt, out + off + 16 * b, tweak, 1);
      XtsDoubleTweak(t);
    }
    SecureWipe(t, sizeof(t));
  }
  SecureWipe(tweak, sizeof(tweak));
  return true;
}

}  // namespace sarvo
