/*
 * Holds queued transfers until the test picks one by its place in the pending list. QueueTransfer
 * logs each accepted transfer in m_queued and puts it with its callback in m_pending. Run,
 * RunShort and Fail remove it through Take, and the first two move the bytes with Move before the
 * callback gets the result. The first accepted transfer fixes the thread that the others must use.
 */
#include "tests/support/fake_thread_ring.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace sarvo::test {

bool CFakeThreadRing::QueueTransfer(int fd, bool write, void* buf, uint32_t len,
                                    uint64_t offset, Done done) {
  // A refused call leaves no trace in either list, and its done is not called.
  if (m_refuse > 0) {
    --m_refuse;
    return false;
  }
  // A ring belongs to one thread: everything is queued and completed there.
  if (m_queued.empty()) m_thread = std::this_thread::get_id();
  EXPECT_EQ(std::this_thread::get_id(), m_thread) << "queued from another thread";
  Transfer t{fd, write, buf, len, offset};
  m_queued.push_back(t);
  m_pending.push_back({t, std::move(done)});
  return true;
}

CFakeThreadRing::Entry CFakeThreadRing::Take(size_t i) {
  EXPECT_EQ(std::this_thread::get_id(), m_thread) << "completed on another thread";
  Entry e = std::move(m_pending.at(i));
  m_pending.erase(m_pending.begin() + static_cast<std::ptrdiff_t>(i));
  return e;
}

int CFakeThreadRing::Move(const Transfer& t, uint32_t len) {
  uint32_t done = 0;
  auto* p = static_cast<uint8_t*>(t.buf);
  while (done < len) {
    const ssize_t n = t.write ? pwrite(t.fd, p + done, len - done, t.offset + done)
                              : pread(t.fd, p + done, len - done, t.offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  return static_cast<int>(done);
}

void CFakeThreadRing::Run(size_t i) {
  Entry e = Take(i);
  e.done(Move(e.transfer, e.transfer.len));
}

void CFakeThreadRing::RunShort(size_t i, uint32_t bytes) {
  Entry e = Take(i);
  const int moved = Move(e.transfer, bytes < e.transfer.len ? bytes : e.transfer.len);
  e.done(moved);
}

void CFakeThreadRing::Fail(size_t i, int error) {
  Entry e = Take(i);
  e.done(-error);
}

// A callback may queue a further transfer; the list is tested again each time, so that one is
// carried out too.
void CFakeThreadRing::RunAll() {
  while (!m_pending.empty()) Run(0);
}

}  // namespace sarvo::test
