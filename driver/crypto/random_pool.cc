// The random pool: add, stir, gather, start and take, in the fixed order.
#include "driver/crypto/random_pool.h"

#include <pthread.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/crypto/secure_wipe.h"
#include "driver/crypto/sha512.h"

namespace sarvo {
namespace {

// Produces random bytes from a pool that mixes system values and kernel random data with SHA-512.
// An entropy source supplies the values, Gather adds them to the pool and stirs it, and GetBytes
// reads the pool between two gathers. Start has to succeed before GetBytes gives any output, and a
// failed kernel read fails either of them. One mutex covers the pool, both positions and the ready
// flag; the public methods take it and the private helpers rely on it being held.
uint64_t ClockNs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL +
         static_cast<uint64_t>(ts.tv_nsec);
}

// Field 22 of /proc/self/stat: the start time in clock ticks since boot.
uint64_t ReadProcessStartTime() {
  FILE* f = std::fopen("/proc/self/stat", "re");
  if (f == nullptr) return 0;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The command name may hold spaces; fields are counted after its ')'.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 0;
  unsigned long long value = 0;
  // The ')' closes field 2, so the first space after it begins field 3 and the twentieth begins
  // field 22.
  int field = 2;
  for (const char* q = p + 1; *q != '\0' && field < 22; ++q) {
    if (*q == ' ') {
      ++field;
      if (field == 22) value = std::strtoull(q + 1, nullptr, 10);
    }
  }
  return value;
}

class LinuxEntropySource final : public IEntropySource {
 public:
  uint64_t SystemTime() override { return ClockNs(CLOCK_REALTIME); }
  uint64_t TickCount() override { return ClockNs(CLOCK_MONOTONIC); }
  uint64_t PerformanceCounter() override { return __rdtsc(); }
  uint64_t CounterFrequency() override {
    timespec res{};
    clock_getres(CLOCK_MONOTONIC, &res);
    uint64_t ns = static_cast<uint64_t>(res.tv_nsec) +
                  static_cast<uint64_t>(res.tv_sec) * 1000000000ULL;
    // A resolution of 1 ns gives 1000000000, one of 4000000 ns gives 250; zero is caught to avoid
    // dividing by it.
    return ns == 0 ? 0 : 1000000000ULL / ns;
  }
  uint64_t ProcessId() override { return static_cast<uint64_t>(getpid()); }
  uint64_t ProcessStartTime() override {
    static const uint64_t start = ReadProcessStartTime();
    return start;
  }
  uint64_t ThreadHandle() override {
    return static_cast<uint64_t>(pthread_self());
  }
  uint64_t ThreadId() override {
    return static_cast<uint64_t>(syscall(SYS_gettid));
  }
  bool KernelRandom(uint8_t out[64]) override {
    size_t done = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // carries on from done until all 64 are there.
    while (done < 64) {
      ssize_t n = getrandom(out + done, 64 - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }
};

}  // namespace

IEntropySource& SystemEntropySource() {
  static LinuxEntropySource source;
  return source;
}

CRandomPool::CRandomPool(IEntropySource& source) : m_source(source) {
  std::memset(m_pool, 0, sizeof(m_pool));
}

CRandomPool::~CRandomPool() { SecureWipe(m_pool, sizeof(m_pool)); }

CRandomPool& CRandomPool::Global() {
  static CRandomPool pool(SystemEntropySource());
  return pool;
}

bool CRandomPool::ready() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_ready;
}

void CRandomPool::AddBytes(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // The increment below can leave the position at 640, one past the end, so it wraps before the
    // next write.
    if (m_write_pos == kPoolSize) m_write_pos = 0;
    m_pool[m_write_pos] = static_cast<uint8_t>(m_pool[m_write_pos] + bytes[i]);
    // Stirs after the byte at each multiple of 16, so 64 added bytes cause four stirs wherever
    // they start.
    if (m_write_pos % 16 == 0) Stir();
    ++m_write_pos;
  }
}

void CRandomPool::AddValue(uint64_t value) {
  uint8_t bytes[8];
  std::memcpy(bytes, &value, 8);  // memory order of the value
  AddBytes(bytes, 8);
  SecureWipe(bytes, sizeof(bytes));
}

void CRandomPool::Stir() {
  uint8_t digest[kSha512DigestSize];
  // Ten passes of 64 bytes cover the pool. Each one hashes the whole pool again, including the
  // chunks already changed, so the chunk order affects the result.
  for (size_t chunk = 0; chunk < kPoolSize; chunk += kSha512DigestSize) {
    Sha512(m_pool, kPoolSize, digest);
    for (size_t i = 0; i < kSha512DigestSize; ++i) m_pool[chunk + i] ^= digest[i];
  }
  SecureWipe(digest, sizeof(digest));
}

bool CRandomPool::Gather() {
  // A gather adds 40 bytes of values and 64 kernel bytes from this position on, then puts the
  // position back.
  size_t saved = m_write_pos;
  AddValue(m_source.SystemTime());
  AddValue(m_source.TickCount());
  AddValue(m_source.PerformanceCounter());
  AddValue(m_source.ProcessId());
  AddValue(m_source.ProcessStartTime());
  // The values above are guessable; the kernel's generator makes the pool
  // unpredictable.
  uint8_t kernel[64];
  bool ok = m_source.KernelRandom(kernel);
  if (ok) AddBytes(kernel, sizeof(kernel));
  SecureWipe(kernel, sizeof(kernel));
  Stir();
  m_write_pos = saved;
  return ok;
}

bool CRandomPool::Start() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_ready) return true;
  if (!Gather()) return false;
  AddValue(m_source.CounterFrequency());
  AddValue(m_source.ProcessId());
  AddValue(m_source.ThreadHandle());
  AddValue(m_source.ThreadId());
  Stir();
  if (!Gather()) return false;
  // Set only after both gathers succeed; after a failure the next call runs the whole sequence
  // again on the pool as it stands.
  m_ready = true;
  return true;
}

bool CRandomPool::GetBytes(uint8_t* out, size_t n) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_ready || out == nullptr) return false;
  if (!Gather()) return false;
  if (n > kPoolSize) return false;
  for (size_t i = 0; i < n; ++i) {
    out[i] = m_pool[m_read_pos];
    m_read_pos = (m_read_pos + 1) % kPoolSize;
  }
  // Inverting the pool and gathering again changes it between the two reads that are XORed into
  // out.
  for (uint8_t& b : m_pool) b = static_cast<uint8_t>(~b);
  if (!Gather()) {
    // out already holds bytes copied straight from the pool, which must not reach the caller.
    SecureWipe(out, n);
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    // The read position runs on through both passes: from 0 with n = 100, the first reads 0 to 99,
    // the second 100 to 199, and the next call starts at 200.
    out[i] ^= m_pool[m_read_pos];
    m_read_pos = (m_read_pos + 1) % kPoolSize;
  }
  return true;
}

bool GetRandomBytes(uint8_t* out, size_t n) {
  CRandomPool& pool = CRandomPool::Global();
  return pool.Start() && pool.GetBytes(out, n);
}

}  // namespace sarvo
