// A thread that serves an io_uring (a queue of the daemon's FUSE over
// io_uring connection) lets the raw transfers it starts go on that ring:
// they complete later on the same thread, with no hand-off to another
// thread and no thread blocked while the disk works.
#ifndef SARVO_DRIVER_PLATFORM_THREAD_RING_H_
#define SARVO_DRIVER_PLATFORM_THREAD_RING_H_

#include <cstdint>
#include <functional>

namespace sarvo {

class IThreadRing {
 public:
  virtual ~IThreadRing() = default;
  // result: the bytes moved, or -errno.
  using Done = std::function<void(int result)>;
  // Queues a positioned read of len bytes at offset of fd into buf (or a
  // write from buf). done is called later on this thread, never before
  // QueueTransfer returns; buf must stay valid until then. False: it cannot
  // be queued (done is not called; the caller transfers by itself).
  virtual bool QueueTransfer(int fd, bool write, void* buf, uint32_t len, uint64_t offset,
                             Done done) = 0;
};

// The ring the calling thread serves, or null.
IThreadRing* CurrentThreadRing();
// Set by a ring's thread while it serves (null when it stops).
void SetCurrentThreadRing(IThreadRing* ring);

}  // namespace sarvo

#endif  // SARVO_DRIVER_PLATFORM_THREAD_RING_H_
