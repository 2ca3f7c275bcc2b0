// CRandomPool: the driver's random generator for salts, data keys and disk
// signatures. A 640-byte pool stirred with SHA-512; every gather adds the
// clock, counter and process values and 64 bytes from the kernel's CSPRNG.
#ifndef SARVO_DRIVER_CRYPTO_RANDOM_POOL_H_
#define SARVO_DRIVER_CRYPTO_RANDOM_POOL_H_

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace sarvo {

// Where the pool's inputs come from; replaced in tests.
class IEntropySource {
 public:
  virtual ~IEntropySource() = default;
  virtual uint64_t SystemTime() = 0;          // CLOCK_REALTIME, ns
  virtual uint64_t TickCount() = 0;           // CLOCK_MONOTONIC, ns
  virtual uint64_t PerformanceCounter() = 0;  // time-stamp counter
  virtual uint64_t CounterFrequency() = 0;
  virtual uint64_t ProcessId() = 0;
  virtual uint64_t ProcessStartTime() = 0;
  virtual uint64_t ThreadHandle() = 0;
  virtual uint64_t ThreadId() = 0;
  // Fills 64 bytes from the kernel's random generator. False on failure.
  virtual bool KernelRandom(uint8_t out[64]) = 0;
};

// The Linux sources (clock_gettime, rdtsc, getpid, gettid, /proc start
// time, getrandom(2)).
IEntropySource& SystemEntropySource();

class CRandomPool {
 public:
  static constexpr size_t kPoolSize = 640;

  explicit CRandomPool(IEntropySource& source);
  ~CRandomPool();
  CRandomPool(const CRandomPool&) = delete;
  CRandomPool& operator=(const CRandomPool&) = delete;

  // The process-wide pool over the system sources.
  static CRandomPool& Global();

  // Initialises the pool once; later calls do nothing. False when the
  // kernel random generator failed (the pool is then not ready).
  bool Start();
  // Fills out with n bytes. False for n above 640, when the pool is not
  // started, or when the kernel random generator failed: callers must then
  // not use out. Thread-safe.
  bool GetBytes(uint8_t* out, size_t n);

  bool ready() const;

 private:
  // These run with m_mutex held.
  void AddValue(uint64_t value);
  void AddBytes(const uint8_t* bytes, size_t n);
  void Stir();
  bool Gather();

  IEntropySource& m_source;
  mutable std::mutex m_mutex;
  uint8_t m_pool[kPoolSize];   // guarded by m_mutex
  size_t m_write_pos = 0;      // guarded by m_mutex
  size_t m_read_pos = 0;       // guarded by m_mutex
  bool m_ready = false;        // guarded by m_mutex
};

// Convenience: starts the global pool and takes n bytes from it.
bool GetRandomBytes(uint8_t* out, size_t n);

}  // namespace sarvo

#endif  // SARVO_DRIVER_CRYPTO_RANDOM_POOL_H_
