// Descriptors, derivation, the per-command cache, the settings, the choice
// of parameters and the derivation memory gate.
#include "driver/format/record_kdf.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "driver/base/byte_order.h"
#include "driver/crypto/argon2id.h"
#include "driver/crypto/random_pool.h"

namespace sarvo {
namespace {

constexpr int kMemoryWaitMs = 30000;
constexpr uint32_t kMaxLanes = 4;

std::mutex g_settings_mutex;
KdfSettings g_settings;  // guarded by g_settings_mutex

// MemAvailable of /proc/meminfo in KiB; 0 when unknown.
uint64_t AvailableMemoryKib() {
  FILE* f = std::fopen("/proc/meminfo", "re");
  if (f == nullptr) return 0;
  char line[256];
  unsigned long long kib = 0;
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

uint32_t Cores() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1u : static_cast<uint32_t>(n);
}

// One Argon2id run with its share of the memory gate.
NtStatus RunArgon2id(const KdfDescriptor& d, const uint8_t* key, uint32_t key_len,
                     uint8_t out[kDerivedKeySize]) {
  // More than the machine has free would only push everything else out
  // (a header can ask for up to 4 GiB).
  const uint64_t available = AvailableMemoryKib();
  if (available != 0 && d.memory_kib > available) return STATUS_NO_MEMORY;
  CKdfMemoryGate& gate = CKdfMemoryGate::Instance();
  if (!gate.Acquire(d.memory_kib, kMemoryWaitMs)) return STATUS_IO_TIMEOUT;
  Argon2Input in;
  in.password = key;
  in.password_len = key_len;
  in.salt = d.salt.data();
  in.salt_len = d.salt.size();
  in.time_cost = d.time_cost;
  in.memory_kib = d.memory_kib;
  in.lanes = d.lanes;
  const bool ok = Argon2id(in, out, kDerivedKeySize);
  gate.Release(d.memory_kib);
  return ok ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

}  // namespace

void EncodeKdfDescriptor(const KdfDescriptor& d, uint8_t out[kKdfDescriptorSize]) {
  std::memset(out, 0, kKdfDescriptorSize);
  out[0] = d.algorithm;
  out[1] = kKdfArgon2Version;
  StoreLE32(out + 4, d.time_cost);
  StoreLE32(out + 8, d.memory_kib);
  StoreLE32(out + 12, d.lanes);
  std::memcpy(out + 16, d.salt.data(), kKdfSaltSize);
}

NtStatus DecodeKdfDescriptor(const uint8_t in[kKdfDescriptorSize], KdfDescriptor* d) {
  if (in[0] != kKdfArgon2id || in[1] != kKdfArgon2Version || in[2] != 0 || in[3] != 0) {
    return STATUS_CRYPT_BAD_KDF;
  }
  KdfDescriptor r;
  r.algorithm = in[0];
  r.time_cost = LoadLE32(in + 4);
  r.memory_kib = LoadLE32(in + 8);
  r.lanes = LoadLE32(in + 12);
  std::memcpy(r.salt.data(), in + 16, kKdfSaltSize);
  if (!Argon2ParamsValid(r.time_cost, r.memory_kib, r.lanes)) return STATUS_CRYPT_BAD_KDF;
  *d = r;
  return STATUS_SUCCESS;
}

CKdfCache::~CKdfCache() {
  // The ids hold password material.
  for (auto& [id, key] : m_keys) SecureWipe(const_cast<char*>(id.data()), id.size());
}

const uint8_t* CKdfCache::Find(const std::string& id) const {
  auto it = m_keys.find(id);
  return it == m_keys.end() ? nullptr : it->second.data();
}

void CKdfCache::Put(const std::string& id, const uint8_t key[kDerivedKeySize]) {
  std::memcpy(m_keys[id].data(), key, kDerivedKeySize);
}

NtStatus DeriveRecordKey(const KdfDescriptor* d, const uint8_t* legacy_salt,
                         const uint8_t* key, uint32_t key_len, CKdfCache* cache,
                         uint8_t out[kDerivedKeySize]) {
  if (key_len > kDerivedKeySize || (key_len != 0 && key == nullptr) ||
      (d == nullptr && legacy_salt == nullptr)) {
    return STATUS_INVALID_PARAMETER;
  }
  if (d != nullptr && (d->algorithm != kKdfArgon2id ||
                       !Argon2ParamsValid(d->time_cost, d->memory_kib, d->lanes))) {
    return STATUS_CRYPT_BAD_KDF;
  }
  // A stored descriptor was chosen by whoever made the disk or image: one
  // asking for more memory than all derivations may take together (it
  // would run alone, with all of it locked) or for more work than any made
  // here is not run.
  if (d != nullptr && (d->memory_kib > GetKdfSettings().total_memory_kib ||
                       uint64_t{d->time_cost} * d->memory_kib > kKdfMaxWorkKib)) {
    return STATUS_CRYPT_BAD_KDF;
  }
  // The id: what the derivation depends on, nothing else.
  std::string id;
  if (cache != nullptr) {
    // Room for all of it at once: no copy of the password is left behind
    // by a reallocation.
    id.reserve(1 + kKeyDerivationSaltSize + 1 + kDerivedKeySize);
    if (d != nullptr) {
      uint8_t bytes[kKdfDescriptorSize];
      EncodeKdfDescriptor(*d, bytes);
      id.assign(reinterpret_cast<const char*>(bytes), sizeof(bytes));
    } else {
      id.assign(1, '\1');  // legacy
      id.append(reinterpret_cast<const char*>(legacy_salt), kKeyDerivationSaltSize);
    }
    id.push_back(static_cast<char>(key_len));
    if (key_len != 0) id.append(reinterpret_cast<const char*>(key), key_len);
    if (const uint8_t* known = cache->Find(id)) {
      std::memcpy(out, known, kDerivedKeySize);
      SecureWipe(id.data(), id.size());
      return STATUS_SUCCESS;
    }
  }
  NtStatus status = STATUS_SUCCESS;
  if (d != nullptr) {
    status = RunArgon2id(*d, key, key_len, out);
  } else {
    DeriveKey(key, key_len, legacy_salt, out);
  }
  if (cache != nullptr) {
    if (status == STATUS_SUCCESS) {
      cache->Put(id, out);
      cache->CountDerivation();
    }
    SecureWipe(id.data(), id.size());
  }
  return status;
}

void SetKdfSettings(const KdfSettings& s) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  g_settings = s;
}

KdfSettings GetKdfSettings() {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  return g_settings;
}

bool ChooseKdfDescriptor(const KdfSettings& s, KdfDescriptor* d) {
  KdfDescriptor r;
  r.algorithm = kKdfArgon2id;
  r.lanes = std::min(Cores(), kMaxLanes);
  uint64_t memory = std::max(s.max_memory_kib, s.min_memory_kib);
  const uint64_t half = AvailableMemoryKib() / 2;
  if (half != 0 && memory > half) memory = half;
  memory = std::clamp<uint64_t>(memory, 8u * r.lanes, kArgon2MaxMemoryKib);
  r.memory_kib = static_cast<uint32_t>(memory);
  r.time_cost = 1;
  if (!GetRandomBytes(r.salt.data(), r.salt.size())) return false;
  // One pass with the least memory tells the speed of this machine (the
  // time grows with the memory): as much memory as fits the time, up to
  // the most, then as many passes as fit.
  const double target = std::max<uint32_t>(s.time_ms, 1);
  const uint64_t floor = std::min<uint64_t>(std::max(s.min_memory_kib, 8u * r.lanes), memory);
  r.memory_kib = static_cast<uint32_t>(floor);
  SecretBytes<kDerivedKeySize> probe;
  const auto begin = std::chrono::steady_clock::now();
  if (RunArgon2id(r, nullptr, 0, probe.data()) != STATUS_SUCCESS) return false;
  const double ms = std::max(
      1.0, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
               .count());
  const double fits = static_cast<double>(floor) * target / ms;
  r.memory_kib = static_cast<uint32_t>(std::clamp<double>(fits, static_cast<double>(floor),
                                                          static_cast<double>(memory)));
  const double one_pass_ms = ms * r.memory_kib / static_cast<double>(floor);
  const double most_passes = std::min<double>(
      kArgon2MaxTime, std::max<double>(1.0, static_cast<double>(kKdfMaxWorkKib / r.memory_kib)));
  r.time_cost = static_cast<uint32_t>(std::clamp(target / one_pass_ms, 1.0, most_passes));
  *d = r;
  return true;
}

CKdfMemoryGate& CKdfMemoryGate::Instance() {
  static CKdfMemoryGate gate;
  return gate;
}

bool CKdfMemoryGate::Acquire(uint64_t kib, int wait_ms) {
  const uint64_t total = GetKdfSettings().total_memory_kib;
  std::unique_lock<std::mutex> lock(m_mutex);
  ++m_waiting;
  const bool fits = m_freed.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] {
    return m_running == 0 || m_in_use_kib + kib <= total;
  });
  --m_waiting;
  if (!fits) return false;
  m_in_use_kib += kib;
  ++m_running;
  return true;
}

void CKdfMemoryGate::Release(uint64_t kib) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_in_use_kib -= std::min(kib, m_in_use_kib);
    if (m_running != 0) --m_running;
  }
  m_freed.notify_all();
}

uint32_t CKdfMemoryGate::waiting() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_waiting;
}

uint64_t CKdfMemoryGate::in_use_kib() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_in_use_kib;
}

}  // namespace sarvo
