// A ring for tests: transfers queued on it wait until the test carries them
// out (pread/pwrite on their descriptor), in the order it chooses, on its
// own thread, in full, in part or failed; it can also refuse to queue.
#ifndef SARVO_TESTS_SUPPORT_FAKE_THREAD_RING_H_
#define SARVO_TESTS_SUPPORT_FAKE_THREAD_RING_H_

#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

#include "driver/platform/thread_ring.h"

namespace sarvo::test {

class CFakeThreadRing final : public IThreadRing {
 public:
  struct Transfer {
    int fd = -1;
    bool write = false;
    void* buf = nullptr;
    uint32_t len = 0;
    uint64_t offset = 0;
  };

  bool QueueTransfer(int fd, bool write, void* buf, uint32_t len, uint64_t offset,
                     Done done) override;

  // Transfers queued and not yet carried out, oldest first.
  size_t pending() const { return m_pending.size(); }
  const Transfer& at(size_t i) const { return m_pending.at(i).transfer; }
  // Every transfer ever queued, in order.
  const std::vector<Transfer>& queued() const { return m_queued; }

  // Carries out the i-th pending transfer and reports its result: all of
  // it, or only its first bytes (a short transfer), or nothing and
  // -error. Each is taken off the list before its done is called.
  void Run(size_t i);
  void RunShort(size_t i, uint32_t bytes);
  void Fail(size_t i, int error);
  // Runs every pending one, oldest first, until none is left.
  void RunAll();
  // The next n QueueTransfer calls return false.
  void RefuseNext(int n) { m_refuse = n; }

 private:
  struct Entry {
    Transfer transfer;
    Done done;
  };
  Entry Take(size_t i);
  // pread/pwrite of the first len bytes: the bytes moved, or -errno.
  static int Move(const Transfer& t, uint32_t len);

  std::thread::id m_thread;  // the thread that queued (and must complete)
  std::deque<Entry> m_pending;
  std::vector<Transfer> m_queued;
  int m_refuse = 0;
};

// Sets the calling thread's ring for a scope.
class ScopedThreadRing {
 public:
  explicit ScopedThreadRing(IThreadRing* ring) { SetCurrentThreadRing(ring); }
  ~ScopedThreadRing() { SetCurrentThreadRing(nullptr); }
  ScopedThreadRing(const ScopedThreadRing&) = delete;
  ScopedThreadRing& operator=(const ScopedThreadRing&) = delete;
};

}  // namespace sarvo::test

#endif  // SARVO_TESTS_SUPPORT_FAKE_THREAD_RING_H_
