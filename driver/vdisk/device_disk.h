// CDeviceDiskT<Backend>: a virtual disk over a mounted encrypted partition
// (CCryptIO<CScsiIO>) or SVF image (CSVFImage). Reads and writes are started
// in queue order, side by side unless one depends on another still in
// flight, on the sender's thread when nothing waits before them and by the
// disk's own worker otherwise; the disk answers the disk control codes;
// removal dismounts the volume first.
#ifndef SARVO_DRIVER_VDISK_DEVICE_DISK_H_
#define SARVO_DRIVER_VDISK_DEVICE_DISK_H_

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/base/driver_trace.h"
#include "driver/crypto/secure_wipe.h"
#include "driver/device/attach_device.h"
#include "driver/device/device_base.h"
#include "driver/format/svf_image.h"
#include "driver/vdisk/crypt_io.h"
#include "driver/vdisk/volume_host.h"

namespace sarvo {

// Disk control codes a virtual disk answers.
inline constexpr uint32_t kIoctlDiskGetDriveGeometry = 0x70000;
inline constexpr uint32_t kIoctlDiskGetMediaTypes = 0x70C00;
inline constexpr uint32_t kIoctlDiskVerify = 0x70014;
inline constexpr uint32_t kIoctlDiskIsWritable = 0x70024;
inline constexpr uint32_t kIoctlDiskGetPartitionInfoEx = 0x70048;
inline constexpr uint32_t kIoctlDiskGetPartitionInfo = 0x74004;
inline constexpr uint32_t kIoctlDiskGetLengthInfo = 0x7405C;
inline constexpr uint32_t kIoctlDiskCheckVerify = 0x74800;
inline constexpr uint32_t kIoctlStorageCheckVerify = 0x2D4800;

// The answers of the disk control code table for a disk of size bytes.
NtStatus AnswerDiskControl(uint32_t code, uint64_t size, bool read_only,
                           const DeviceRequest& request, size_t* count,
                           const char* function);

// A device name "\Device\uDisk_%08X%08X" from the system time, low then high
// 32 bits, made unique even within one clock tick; *file_name gets the part
// after "\Device\". Thread-safe.
std::string NextVirtualDiskName(std::string* file_name);

// Requests carried out on their senders' threads, across every disk, are
// limited: the FUSE threads of each disk's connection are more than that
// limit (see fuse_session_server.cc, and the pool in fuse_ring_server.cc),
// so a thread is always free to receive, even when the disk under a volume
// is a file on another of our volumes. Take one
// slot before such a request (false: none free, go through the worker),
// give it back after.
inline constexpr int kMaxRequestsOnSendersThreads = 16;
bool TakeSendersThreadSlot();
void ReleaseSendersThreadSlot();

// The link name of a drive letter: "\??\Global\F:".
std::string DriveLetterLinkName(char16_t letter);

template <class Backend>
struct DiskBackendTraits;

template <>
struct DiskBackendTraits<CCryptIO<CScsiIO>> {
  static constexpr const char* kIoctlFn =
      "CDeviceDiskT<class CCryptIO<class CScsiIO> >::DispatchIOControl";
  static constexpr const char* kThreadFn =
      "CDeviceDiskT<class CCryptIO<class CScsiIO> >::ThreadProc";
  static uint64_t Size(CCryptIO<CScsiIO>& b) { return b.size(); }
  static NtStatus Flush(CCryptIO<CScsiIO>& b) { return b.Flush(); }
  // Independent requests go to the disk as one command queue; SubmitQueued
  // returns once a request is started.
  using QueuedIo = CCryptIO<CScsiIO>::QueuedIo;
  static constexpr bool kServesOnCaller = false;
  // A partition passes no discard on: what it freed would show on the
  // disk as the sectors that no longer change.
  static constexpr bool kDiscards = false;
  // Started on a ring's thread, a request's transfer is queued on the ring
  // when the disk's transport can do that (a block device opened for
  // direct I/O); otherwise it would hold the ring's thread until done.
  static bool StartsWithoutBlocking(CCryptIO<CScsiIO>& b) {
    return b.disk() != nullptr && b.disk()->transport().QueuesOnRing();
  }
  static void SubmitQueued(CCryptIO<CScsiIO>& b, const CCryptIO<CScsiIO>::QueuedIo& io,
                           CCryptIO<CScsiIO>::QueuedDone done) {
    b.SubmitQueued(io, std::move(done));
  }
  // A write kept for later is encrypted as it is copied from the sender's
  // buffer, so it is carried out as it is.
  static bool Prepare(CCryptIO<CScsiIO>& b, uint64_t o, uint32_t n, const uint8_t* in,
                      uint8_t* out) {
    return b.EncryptFor(o, n, in, out);
  }
};

template <>
struct DiskBackendTraits<CSVFImage> {
  static constexpr const char* kIoctlFn = "CDeviceDiskT<class CSVFImage>::DispatchIOControl";
  static constexpr const char* kThreadFn = "CDeviceDiskT<class CSVFImage>::ThreadProc";
  static uint64_t Size(CSVFImage& b) { return b.virtual_size(); }
  static NtStatus Flush(CSVFImage& b) { return b.Flush(); }
  // Independent requests are served side by side, each on the thread that
  // submits it (the image allocates blocks one at a time): a write is
  // encrypted into a buffer of the disk first and carried out as it is.
  using QueuedIo = CCryptIO<CScsiIO>::QueuedIo;
  static constexpr bool kServesOnCaller = true;
  // An image gives the space of discarded blocks back to its host.
  static constexpr bool kDiscards = true;
  static bool StartsWithoutBlocking(CSVFImage&) { return false; }
  static void SubmitQueued(CSVFImage& b, const QueuedIo& io,
                           std::function<void(NtStatus, uint32_t)> done) {
    uint64_t m = 0;
    NtStatus s;
    if (io.discard) {
      s = b.Discard(io.o, io.n, &m);
    } else if (!io.write) {
      s = b.ReadOrWrite(true, io.data, io.o, io.n, &m);
    } else if (!io.in_place) {
      s = b.ReadOrWrite(false, io.data, io.o, io.n, &m);
    } else if (!io.encrypted && !b.EncryptFor(io.o, io.n, io.data, io.data)) {
      s = STATUS_INVALID_PARAMETER;
    } else {
      s = b.WriteEncrypted(io.data, io.o, io.n, &m);
    }
    done(s, static_cast<uint32_t>(m));
  }
  static bool Prepare(CSVFImage& b, uint64_t o, uint32_t n, const uint8_t* in, uint8_t* out) {
    return b.EncryptFor(o, n, in, out);
  }
};

template <class Backend>
class CDeviceDiskT : public CDeviceBase {
  using Traits = DiskBackendTraits<Backend>;

 public:
  // Creates the disk in map under key. STATUS_OBJECT_NAME_COLLISION when the
  // key is taken (the existing disk is left alone). The disk serves nothing
  // until StartWorker.
  static NtStatus Create(PartitionMap& map, uint64_t key, bool read_only,
                         std::unique_ptr<Backend> backend, IVolumeHost* host,
                         CDeviceDiskT** disk) {
    if (map.count(key) != 0) return STATUS_OBJECT_NAME_COLLISION;
    std::unique_ptr<CDeviceDiskT> d(new CDeviceDiskT(read_only, std::move(backend), host));
    NtStatus status = d->CreateDevice(NextVirtualDiskName(&d->m_file_name),
                                      kDeviceKindVirtualDisk);
    if (status != STATUS_SUCCESS) return status;
    *disk = d.get();
    map.emplace(key, std::move(d));
    return STATUS_SUCCESS;
  }

  ~CDeviceDiskT() override {
    StopWorker();
    if (m_device) DeleteDevice();
    // Every byte a spare buffer ever held (read buffers held plaintext).
    for (TransferBuffer& b : m_spare) {
      b.resize(b.capacity());
      SecureWipe(b.data(), b.size());
    }
  }

  Backend& backend() { return *m_backend; }
  bool read_only() const { return m_read_only; }
  // Attached after an unclean removal with its file system not mounted: it
  // has not been checked yet, so a plain unmount keeps the removal's mark.
  bool unchecked() const { return m_unchecked; }
  void set_unchecked(bool unchecked) { m_unchecked = unchecked; }
  char16_t letter() const { return m_letter; }
  const std::string& file_name() const { return m_file_name; }
  uint64_t size() { return Traits::Size(*m_backend); }

  // Starts the worker and publishes the disk. False when either fails; the
  // caller then removes the disk, so no request waits for a missing worker.
  NtStatus StartWorker() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = false;
    }
    try {
      m_worker = std::thread([this] { ThreadProc(); });
    } catch (...) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_worker_held = true;
    }
    if (m_host != nullptr) {
      NtStatus s = m_host->PublishDisk(m_file_name, m_device, size(), m_read_only,
                                       Traits::StartsWithoutBlocking(*m_backend));
      if (s != STATUS_SUCCESS) return s;
      m_published = true;
    }
    return STATUS_SUCCESS;
  }

  // The drive letter and its link; on failure the disk stays without one.
  // Without mount_file_system the volume is attached but not mounted. The
  // volume is mounted for owner (the person who asked for it).
  NtStatus CreateLink(char16_t letter, bool mount_file_system = true,
                      const VolumeOwner& owner = {}) {
    m_letter = letter;
    if (m_host == nullptr) return STATUS_UNSUCCESSFUL;
    NtStatus s = mount_file_system
                     ? m_host->CreateLetter(m_file_name, letter, m_read_only, owner)
                     : m_host->CreateLetterUnmounted(m_file_name, letter, m_read_only, owner);
    if (s == STATUS_SUCCESS) {
      set_link_name(DriveLetterLinkName(letter));
      m_has_letter = true;
    }
    return s;
  }

  NtStatus Dispatch(DeviceRequest& request) override {
    switch (request.major) {
      case kIrpMjCreate:
      case kIrpMjClose:
      case kIrpMjCleanup:
        request.Complete(STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
      case kIrpMjFlushBuffers:
      case kIrpMjRead:
      case kIrpMjWrite: {
        std::shared_ptr<DiskIo> io = request.io;
        if (!io) {
          request.Complete(STATUS_INVALID_PARAMETER, 0);
          return STATUS_INVALID_PARAMETER;
        }
        io->write = request.major == kIrpMjWrite;
        io->flush = request.major == kIrpMjFlushBuffers;
        if (io->discard && (!io->write || !Traits::kDiscards)) {
          io->complete(*io, STATUS_NOT_SUPPORTED, 0);
          request.Complete(STATUS_NOT_SUPPORTED, 0);
          return STATUS_NOT_SUPPORTED;
        }
        if (io->write && m_read_only) {
          io->complete(*io, STATUS_ACCESS_DENIED, 0);
          request.Complete(STATUS_ACCESS_DENIED, 0);
          return STATUS_ACCESS_DENIED;
        }
        if (!io->flush && TryStartHere(io)) {
          request.Complete(STATUS_PENDING, 0);
          return STATUS_PENDING;
        }
        // Kept for later: the sender's buffer is not, unless the sender
        // keeps it.
        if (io->source != nullptr && !io->source_kept) KeepCopy(*io);
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_stop || m_worker_held) {
          m_queue.push_back(std::move(io));
          lock.unlock();
          m_queue_event.notify_one();
        } else {
          lock.unlock();
          io->complete(*io, STATUS_DEVICE_REMOVED, 0);
        }
        request.Complete(STATUS_PENDING, 0);
        return STATUS_PENDING;
      }
      case kIrpMjDeviceControl:
        return DispatchIOControl(request);
      default:
        request.Complete(STATUS_INVALID_DEVICE_REQUEST, 0);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
  }

  NtStatus DispatchIOControl(DeviceRequest& request) {
    size_t count = 0;
    NtStatus s = AnswerDiskControl(request.control_code, size(), m_read_only, request,
                                   &count, Traits::kIoctlFn);
    request.Complete(s, count);
    return s;
  }

  // Dismounts (three attempts unless forced), stops the worker (queued
  // requests are cancelled), and takes the device, its letter and its file
  // away. The owner of the map entry then destroys the object.
  NtStatus Remove(bool force) override {
    if (m_has_letter && m_host != nullptr) {
      NtStatus s = STATUS_SUCCESS;
      for (int attempt = 0; attempt < 3; ++attempt) {
        s = m_host->Dismount(m_letter, false);
        if (s == STATUS_SUCCESS || force) break;
      }
      if (s != STATUS_SUCCESS) {
        if (!force) return s;
        m_host->Dismount(m_letter, true);
      }
    }
    StopWorker();
    // What was written without a flush after it (a volume used raw) is put
    // on stable storage before the back end goes.
    if (!m_read_only) {
      NtStatus s = Traits::Flush(*m_backend);
      if (s != STATUS_SUCCESS) SARVO_TRACE_ERROR(Traits::kThreadFn, s);
    }
    if (m_host != nullptr) {
      if (m_has_letter) m_host->RemoveLetter(m_letter);
      if (m_published) m_host->Unpublish(m_file_name);
    }
    m_has_letter = false;
    m_published = false;
    return DeleteDevice();
  }

 private:
  CDeviceDiskT(bool read_only, std::unique_ptr<Backend> backend, IVolumeHost* host)
      : m_backend(std::move(backend)), m_host(host), m_read_only(read_only) {
    m_spare.reserve(kMaxSpareBuffers);  // giving a buffer back never allocates
  }

  void StopWorker() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_queue_event.notify_all();
    if (m_worker.joinable()) m_worker.join();
    // Nothing is served any more: whatever is left is cancelled, and later
    // requests fail at once.
    std::deque<std::shared_ptr<DiskIo>> left;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_worker_held = false;
      left.swap(m_queue);
    }
    for (auto& io : left) io->complete(*io, STATUS_CANCELLED, 0);
  }

  void ThreadProc() {
    for (;;) {
      std::deque<std::shared_ptr<DiskIo>> batch;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_worker_busy = false;
        m_queue_event.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_stop) break;
        batch.swap(m_queue);
        m_worker_busy = true;
      }
      for (auto& io : batch) StartQueued(io);
    }
    {
      // Requests already started finish before the back end may go.
      std::unique_lock<std::mutex> lock(m_flight_mutex);
      m_flight_event.wait(lock, [this] { return m_in_flight.empty(); });
    }
    std::deque<std::shared_ptr<DiskIo>> left;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      left.swap(m_queue);
    }
    for (auto& io : left) io->complete(*io, STATUS_CANCELLED, 0);
  }

  // Requests are started in queue order without waiting for the ones
  // before them, unless they depend on one still in flight (they overlap
  // and one of them writes): then the worker waits for it. So every read
  // sees the writes queued before it and writes land in queue order, while
  // independent requests are carried out side by side by the disk.
  static constexpr size_t kMaxInFlight = 64;

  static bool DependsOn(const DiskIo& later, const DiskIo& earlier) {
    // Without sums that could wrap near 2^64.
    const bool overlap = later.offset >= earlier.offset
                             ? later.offset - earlier.offset < earlier.length
                             : earlier.offset - later.offset < later.length;
    return overlap && (later.write || earlier.write);
  }

  bool MustWait(const DiskIo& io) const {  // m_flight_mutex held
    if (m_in_flight.size() >= kMaxInFlight) return true;
    for (const DiskIo* other : m_in_flight) {
      if (DependsOn(io, *other)) return true;
    }
    return false;
  }

  void StartQueued(const std::shared_ptr<DiskIo>& io) {
    if (io->flush) {
      // Once every request before it has finished, on the worker: the
      // requests after it wait.
      {
        std::unique_lock<std::mutex> lock(m_flight_mutex);
        m_flight_event.wait(lock, [&] { return m_in_flight.empty(); });
      }
      io->complete(*io, ServeFlush(), 0);
      return;
    }
    {
      std::unique_lock<std::mutex> lock(m_flight_mutex);
      m_flight_event.wait(lock, [&] { return !MustWait(*io); });
      m_in_flight.push_back(io.get());
    }
    Transfer(io, false);
  }

  // A read or write that nothing before it is waiting for (the queue is
  // empty, the worker idle) and that depends on nothing in flight is
  // carried out at once on the sender's thread, without the hand-offs to
  // the worker and the disk's threads: it is in flight before anything
  // after it is looked at, so the order rules hold as for the worker's.
  // On a thread that serves a ring its raw transfer is queued there and
  // it finishes later on that thread; it stays in m_in_flight until then,
  // so what depends on it waits, and the worker (and so Remove) waits for
  // it before the back end may go.
  bool TryStartHere(const std::shared_ptr<DiskIo>& io) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stop || !m_worker_held || m_worker_busy || !m_queue.empty()) return false;
      std::lock_guard<std::mutex> flight(m_flight_mutex);
      if (MustWait(*io) || !TakeSendersThreadSlot()) return false;
      m_in_flight.push_back(io.get());
    }
    Transfer(io, true);
    ReleaseSendersThreadSlot();
    return true;
  }

  // Carries out a request in m_in_flight: queued to the disk, or (here)
  // on the calling thread.
  void Transfer(const std::shared_ptr<DiskIo>& io, bool here) {
    SARVO_TRACE_MSG(CDriverTrace::kLevelIo, Traits::kThreadFn,
                    io->discard ? "Discard: %016" PRIX64 " %08X"
                    : io->write ? "Write: %016" PRIX64 " %08X"
                                : "Read: %016" PRIX64 " %08X",
                    io->offset, io->length);
    typename Traits::QueuedIo q;
    q.write = io->write;
    q.o = io->offset;
    q.n = io->length;
    auto finish = [this, io](NtStatus status, uint32_t done) {
      SARVO_TRACE_MSG(CDriverTrace::kLevelIo, Traits::kThreadFn,
                      io->write ? "Write Completed: %016" PRIX64 " %08X"
                                : "Read Completed: %016" PRIX64 " %08X",
                      io->offset, io->length);
      io->complete(*io, status, status == STATUS_SUCCESS ? done : 0);
      // The buffer is the disk's own (a read's, once its reply is sent; a
      // write's copy): kept for a later request.
      if (!io->write) {
        GiveSpareBuffer(io->data, true);
      } else if (io->prepared) {
        GiveSpareBuffer(io->data, false);
      }
      // Notified under the lock: once the last request is out, the worker
      // may finish and the disk go, so nothing of it is touched after.
      std::lock_guard<std::mutex> lock(m_flight_mutex);
      m_in_flight.erase(std::find(m_in_flight.begin(), m_in_flight.end(), io.get()));
      m_flight_event.notify_all();
    };
    q.here = here;
    if (io->discard) {
      // Ordered like a write of its range; it carries no data.
      q.discard = true;
      Traits::SubmitQueued(*m_backend, q, std::move(finish));
      return;
    }
    // A back end that serves on the calling thread gets a write encrypted
    // into a buffer of the disk, as one kept for later, unless the sender
    // keeps its buffer until the end.
    if (Traits::kServesOnCaller && io->write && io->source != nullptr && !io->source_kept) {
      KeepCopy(*io);
    }
    if (io->write && io->source != nullptr && io->source_kept) {
      // The sender's buffer is ours until completion: encrypted in place
      // and carried out from there.
      q.data = const_cast<uint8_t*>(io->source);
      q.in_place = true;
      q.encrypted = false;
    } else if (io->write && io->source != nullptr) {
      // Encrypted from the sender's buffer into one of the back end's.
      q.data = const_cast<uint8_t*>(io->source);
      q.in_place = false;
    } else {
      if (io->write && io->data.size() < io->length) {
        finish(STATUS_INVALID_PARAMETER, 0);
        return;
      }
      if (!io->write) {
        // Every byte up to the count replied is read into it first.
        TakeSpareBuffer(io->data);
        SizeBuffer(io->data, io->length);
      }
      q.data = io->data.data();
      q.in_place = true;  // the request's own buffer carries the transfer
      q.encrypted = io->write && io->prepared;
    }
    Traits::SubmitQueued(*m_backend, q, std::move(finish));
  }

  // Buffers of finished requests, reused for later reads and for the
  // copies of writes: no allocation (and no fresh pages to fault in) per
  // request. A read's buffer goes back only once its reply is sent, so no
  // two requests share one.
  static constexpr size_t kMaxSpareBuffers = 16;

  // Takes a spare buffer into an empty one, if there is one.
  void TakeSpareBuffer(TransferBuffer& into) {
    std::lock_guard<std::mutex> lock(m_spare_mutex);
    if (m_spare.empty() || into.capacity() != 0) return;
    into.swap(m_spare.back());
    m_spare.pop_back();
  }

  // n bytes long; storage too small is wiped before it is given up.
  static void SizeBuffer(TransferBuffer& b, size_t n) {
    if (b.capacity() < n && b.capacity() != 0) {
      b.resize(b.capacity());
      SecureWipe(b.data(), b.size());
      TransferBuffer().swap(b);
    }
    b.resize(n);
  }

  // secret: the buffer held plaintext; one that is not kept is wiped.
  void GiveSpareBuffer(TransferBuffer& from, bool secret) {
    {
      std::lock_guard<std::mutex> lock(m_spare_mutex);
      if (from.capacity() == 0) return;
      if (m_spare.size() < kMaxSpareBuffers) {
        m_spare.emplace_back().swap(from);
        return;
      }
    }
    if (secret) {
      from.resize(from.capacity());
      SecureWipe(from.data(), from.size());
    }
  }

  // Copies a write from its sender's buffer into a spare buffer of the
  // disk, prepared for the back end as the copy is made.
  void KeepCopy(DiskIo& io) {
    TakeSpareBuffer(io.data);
    SizeBuffer(io.data, io.length);
    io.prepared = Traits::Prepare(*m_backend, io.offset, io.length, io.source, io.data.data());
    if (!io.prepared) std::memcpy(io.data.data(), io.source, io.length);
    io.source = nullptr;
  }

  // A flush: nothing of a read-only disk is written; otherwise the back
  // end puts what it completed on stable storage, and a failure reaches
  // the caller.
  NtStatus ServeFlush() {
    if (m_read_only) return STATUS_SUCCESS;
    return Traits::Flush(*m_backend);
  }

  std::unique_ptr<Backend> m_backend;
  IVolumeHost* m_host;
  bool m_read_only;
  bool m_unchecked = false;
  char16_t m_letter = 0;
  bool m_has_letter = false;
  bool m_published = false;
  std::string m_file_name;

  std::mutex m_flight_mutex;
  std::condition_variable m_flight_event;
  std::vector<const DiskIo*> m_in_flight;  // guarded by m_flight_mutex

  std::mutex m_spare_mutex;
  std::vector<TransferBuffer> m_spare;  // guarded by m_spare_mutex

  std::mutex m_mutex;
  std::condition_variable m_queue_event;
  std::deque<std::shared_ptr<DiskIo>> m_queue;  // guarded by m_mutex
  bool m_stop = false;                          // guarded by m_mutex
  bool m_worker_held = false;                   // guarded by m_mutex
  bool m_worker_busy = false;  // a batch taken from the queue is being started; guarded by m_mutex
  std::thread m_worker;
};

using CPartitionDisk = CDeviceDiskT<CCryptIO<CScsiIO>>;
using CSvfDisk = CDeviceDiskT<CSVFImage>;

}  // namespace sarvo

#endif  // SARVO_DRIVER_VDISK_DEVICE_DISK_H_
