// Memory for keys and passwords: pages locked in RAM (never written to
// swap), left out of core dumps, and wiped in a child made by fork. Freed
// memory is wiped first.
#ifndef SARVO_DRIVER_CRYPTO_KEY_MEMORY_H_
#define SARVO_DRIVER_CRYPTO_KEY_MEMORY_H_

#include <cstddef>
#include <cstdint>

namespace sarvo {

// Zeroed memory of at least size bytes, page-aligned; null when none can be
// mapped. Locking may fail (a low RLIMIT_MEMLOCK): the memory is then still
// kept out of core dumps. Thread-safe.
void* AllocateKeyMemory(size_t size);
// Wipes and unmaps memory from AllocateKeyMemory (size as allocated).
void FreeKeyMemory(void* p, size_t size);

// An owned block of key memory; wiped and freed when it goes away.
class CKeyBuffer {
 public:
  explicit CKeyBuffer(size_t size)
      : m_data(static_cast<uint8_t*>(AllocateKeyMemory(size))),
        m_size(m_data ? size : 0) {}
  ~CKeyBuffer() { FreeKeyMemory(m_data, m_size); }
  CKeyBuffer(const CKeyBuffer&) = delete;
  CKeyBuffer& operator=(const CKeyBuffer&) = delete;

  uint8_t* data() { return m_data; }
  const uint8_t* data() const { return m_data; }
  size_t size() const { return m_size; }
  explicit operator bool() const { return m_data != nullptr; }

 private:
  uint8_t* m_data;
  size_t m_size;
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_CRYPTO_KEY_MEMORY_H_
