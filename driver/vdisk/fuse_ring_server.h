// CFuseRingServer: one disk file on a FUSE connection of its own (the file
// system's root is the disk file), served over io_uring (the kernel's
// FUSE_OVER_IO_URING) by a protocol server of our own; the FUSE library the
// daemon otherwise uses predates it.
//
// One queue per possible CPU, each a ring on its own thread: a request
// arrives as a completion on the queue of the CPU that sent it, its raw
// transfer is started on the same ring (a partition's disk queues it there,
// see thread_ring.h) and its answer goes back with the fetch of the next
// request, so a read or write changes thread only when it must wait behind
// another. Disks whose back end works on the sending thread (images) get
// their requests from a pool of threads that may block. A classic reader on
// /dev/fuse answers INIT and what the kernel still sends there (forgets,
// interrupts).
//
// Used only when the fuse module allows it (its enable_uring parameter,
// which the administrator sets); otherwise the daemon serves the disk file
// through the FUSE library (fuse_session_server.h).
#ifndef SARVO_DRIVER_VDISK_FUSE_RING_SERVER_H_
#define SARVO_DRIVER_VDISK_FUSE_RING_SERVER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/base/nt_status.h"
#include "driver/vdisk/disk_file_server.h"

namespace sarvo {

// The errno a FUSE answer carries for a failed disk request.
int FuseErrnoFromStatus(NtStatus status);

// A fallocate of the disk file, checked: 0 with *length set to the bytes
// to discard from offset (0: nothing to do), else the errno to answer.
// Punching a hole and zeroing a range, both keeping the size, are what a
// loop device sends for a discard; the disk serves them alike (the range
// reads as zeros); anything else is not supported.
int FuseDiscardRange(const DiskFileEntry& entry, uint32_t mode, uint64_t offset,
                     uint64_t requested, uint32_t* length);

// True when the fuse module lets new connections use io_uring.
bool FuseRingAllowed();

class CFuseRingServer final : public IDiskFileServer {
 public:
  CFuseRingServer(DiskFileEntry entry, ConnectionLostFn on_lost);
  ~CFuseRingServer() override;
  CFuseRingServer(const CFuseRingServer&) = delete;
  CFuseRingServer& operator=(const CFuseRingServer&) = delete;

  // Mounts the disk file's file system on path and serves it: "" once
  // every queue is registered, else why not (then nothing is left mounted
  // or running).
  std::string Start(const std::string& path) override;
  // Unmounts, ends the connection and every thread.
  void Stop() override;

  class Queue;
  struct Ent;

 private:
  friend class Queue;
  void ClassicThread();
  bool AnswerInit();
  void PoolThread();
  void Post(std::function<void()> task);

  const DiskFileEntry m_entry;
  ConnectionLostFn m_on_lost;
  std::string m_dir;
  int m_fd = -1;
  bool m_mounted = false;
  uint32_t m_conn_minor = 0;  // /sys/fs/fuse/connections/<minor>
  std::vector<std::unique_ptr<Queue>> m_queues;
  std::vector<std::thread> m_queue_threads;
  std::thread m_classic;
  std::atomic<bool> m_stopping{false};

  // Threads that may block, for disks that serve on the sender's thread.
  std::mutex m_pool_mutex;
  std::condition_variable m_pool_event;
  std::deque<std::function<void()>> m_pool_tasks;  // guarded by m_pool_mutex
  bool m_pool_stop = false;                         // guarded by m_pool_mutex
  std::vector<std::thread> m_pool;
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_VDISK_FUSE_RING_SERVER_H_
