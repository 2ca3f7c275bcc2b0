// Password derivation of newer partition records and images: a descriptor
// (algorithm, parameters, a salt of its own) stored beside the record, the
// derivation it names, a cache so that one command derives once per
// (descriptor, password), the daemon's settings for new descriptors and
// the choice of parameters measured on this machine.
//
// Descriptor (48 bytes, little-endian):
//   0 algorithm (u8, 2 = Argon2id)  1 version (u8, 0x13)  2 zero (u16)
//   4 passes (u32)  8 memory in KiB (u32)  12 lanes (u32)  16 salt (32)
#ifndef SARVO_DRIVER_FORMAT_RECORD_KDF_H_
#define SARVO_DRIVER_FORMAT_RECORD_KDF_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "driver/base/nt_status.h"
#include "driver/crypto/pbkdf2.h"
#include "driver/crypto/secure_wipe.h"

namespace sarvo {

inline constexpr uint8_t kKdfArgon2id = 2;
inline constexpr uint8_t kKdfArgon2Version = 0x13;
inline constexpr size_t kKdfSaltSize = 32;
inline constexpr size_t kKdfDescriptorSize = 48;
// The most work a descriptor may ask for: passes times memory in KiB
// (16 passes over 1 GiB, about a minute here). A disk or image comes from
// anyone; what it costs to open is bounded before anything is run (its
// header still reads), and new descriptors stay under it.
inline constexpr uint64_t kKdfMaxWorkKib = uint64_t{16} << 20;

struct KdfDescriptor {
  uint8_t algorithm = kKdfArgon2id;
  uint32_t time_cost = 0;
  uint32_t memory_kib = 0;
  uint32_t lanes = 0;
  std::array<uint8_t, kKdfSaltSize> salt{};
};

void EncodeKdfDescriptor(const KdfDescriptor& d, uint8_t out[kKdfDescriptorSize]);
// STATUS_CRYPT_BAD_KDF for an unknown algorithm or version, bytes that must
// be zero and are not, or parameters out of the library's bounds.
NtStatus DecodeKdfDescriptor(const uint8_t in[kKdfDescriptorSize], KdfDescriptor* d);

// Derived keys of one command, by (descriptor or legacy salt, password
// material). Wiped when it goes away. Not thread-safe (one command).
class CKdfCache {
 public:
  CKdfCache() = default;
  ~CKdfCache();
  CKdfCache(const CKdfCache&) = delete;
  CKdfCache& operator=(const CKdfCache&) = delete;

  // The key when derived before; null otherwise.
  const uint8_t* Find(const std::string& id) const;
  void Put(const std::string& id, const uint8_t key[kDerivedKeySize]);
  size_t derivations() const { return m_derivations; }
  void CountDerivation() { ++m_derivations; }

 private:
  std::map<std::string, SecretBytes<kDerivedKeySize>> m_keys;
  size_t m_derivations = 0;
};

// The 64-byte key of a record or image from password material: Argon2id
// by the descriptor, or (d null) the legacy PBKDF2 with the 64-byte salt.
// With a cache, a derivation done before is not repeated. Argon2id waits
// for its share of the derivation memory (KdfMemoryGate) first.
// STATUS_CRYPT_BAD_KDF for a descriptor out of bounds (its memory more
// than all derivations may take together, the settings' total, or its work
// more than kKdfMaxWorkKib included),
// STATUS_NO_MEMORY when its memory cannot be had, STATUS_IO_TIMEOUT when
// the memory stays taken by other derivations past the wait's bound.
NtStatus DeriveRecordKey(const KdfDescriptor* d, const uint8_t* legacy_salt,
                         const uint8_t* key, uint32_t key_len, CKdfCache* cache,
                         uint8_t out[kDerivedKeySize]);

// What new records and images get; a daemon setting. Thread-safe.
struct KdfSettings {
  bool argon2id = true;
  // The time one derivation should take on this machine.
  uint32_t time_ms = 1000;
  // Memory bounds of one derivation; never more than half of what is
  // available.
  uint32_t min_memory_kib = 256 * 1024;
  uint32_t max_memory_kib = 1024 * 1024;
  // What all derivations at one time may take together.
  uint64_t total_memory_kib = 1024 * 1024;
};
void SetKdfSettings(const KdfSettings& s);
KdfSettings GetKdfSettings();

// Parameters for a new descriptor, as cryptsetup picks them: lanes up to
// the cores (at most 4), memory the maximum unless half the available
// memory is less (never below the minimum unless that is more than half
// of what is available), and passes measured so that one derivation takes
// about time_ms. A fresh random salt. False when the random generator or
// the measuring derivation fails.
bool ChooseKdfDescriptor(const KdfSettings& s, KdfDescriptor* d);

// Memory of the derivations running at one time: a derivation waits until
// its memory fits under the total (one that is larger than the total runs
// alone). Process-wide; thread-safe.
class CKdfMemoryGate {
 public:
  static CKdfMemoryGate& Instance();
  // False when the wait passed its bound.
  bool Acquire(uint64_t kib, int wait_ms);
  void Release(uint64_t kib);
  uint64_t in_use_kib();
  // Derivations waiting for their memory now.
  uint32_t waiting();

 private:
  std::mutex m_mutex;
  std::condition_variable m_freed;
  uint64_t m_in_use_kib = 0;  // guarded by m_mutex
  uint32_t m_running = 0;     // guarded by m_mutex
  uint32_t m_waiting = 0;     // guarded by m_mutex
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_FORMAT_RECORD_KDF_H_
