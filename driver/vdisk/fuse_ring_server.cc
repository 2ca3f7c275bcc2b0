// FUSE over io_uring for the daemon's disk files: mount, INIT, queues, and
// the handlers of the few requests the file system answers.
#include "driver/vdisk/fuse_ring_server.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/fuse.h>
#include <liburing.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "driver/base/driver_trace.h"
#include "driver/crypto/secure_wipe.h"
#include "driver/device/device_base.h"
#include "driver/platform/device_usage.h"
#include "driver/platform/thread_ring.h"
#include "driver/vdisk/device_disk.h"
#include "driver/vdisk/fuse_uring_abi.h"
#include "driver/vdisk/linux_volume_host.h"  // kFuseMaxTransfer


namespace sarvo {
namespace {

constexpr char kFn[] = "CFuseRingServer";
constexpr uint32_t kOurMinor = 42;
constexpr size_t kAlign = 4096;
// Requests a queue holds at once: more than a loop device's queue sends
// from one CPU. The kernel wants a queue for every possible CPU; those not
// online send nothing and get the least.
constexpr int kRingDepth = 32;
constexpr int kIdleRingDepth = 1;
// Pool threads: more than may block on their disks at once, so one is
// always free (as for the FUSE library's threads).
constexpr int kPoolThreads = kMaxRequestsOnSendersThreads + 4;
constexpr char kParameter[] = "/sys/module/fuse/parameters/enable_uring";

// What a completion is about: the low bits of its user data.
enum Tag : uintptr_t { kTagFuse = 0, kTagTransfer = 1, kTagWake = 2, kTagMask = 3 };

uint8_t* AllocateAligned(size_t bytes) {
  void* p = nullptr;
  if (posix_memalign(&p, kAlign, bytes) != 0) return nullptr;
  std::memset(p, 0, std::min<size_t>(bytes, kAlign));
  return static_cast<uint8_t*>(p);
}

// The CPUs of a list such as "0-3,6,8-9" (/sys/devices/system/cpu/*).
std::vector<bool> CpuList(const char* path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  std::vector<bool> cpus;
  size_t at = 0;
  while (at < text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string part = text.substr(at, comma - at);
    const size_t dash = part.find('-');
    const int first = std::atoi(part.c_str());
    const int last = dash == std::string::npos ? first : std::atoi(part.c_str() + dash + 1);
    for (int c = std::max(0, first); c <= last && c < 4096; ++c) {
      if (cpus.size() <= static_cast<size_t>(c)) cpus.resize(static_cast<size_t>(c) + 1);
      cpus[static_cast<size_t>(c)] = true;
    }
    at = comma + 1;
  }
  return cpus;
}

// The root, which is the disk file.
void FillAttr(const DiskFileEntry& e, fuse_attr* a) {
  std::memset(a, 0, sizeof(*a));
  a->ino = FUSE_ROOT_ID;
  a->mode = S_IFREG | (e.read_only ? 0400 : 0600);
  a->nlink = 1;
  a->size = e.size;
  a->blocks = e.size / 512;
  a->blksize = 512;
}

// One request as either way in delivers it.
struct Request {
  uint32_t opcode = 0;
  uint64_t nodeid = 0;
  const uint8_t* arg = nullptr;  // the request's own header (fuse_read_in...)
  size_t arg_len = 0;
  const uint8_t* data = nullptr;  // what follows it: LOOKUP's name, WRITE's data
  size_t data_len = 0;
  uint8_t* writable = nullptr;  // data, when it may be changed until the answer
  bool on_ring = false;
};

// The answer: an error (negative errno), or out_len bytes at out. Called
// once per request, from any thread; none for forgets and interrupts.
using Reply = std::function<void(int error, const void* out, size_t out_len)>;

}  // namespace

int FuseErrnoFromStatus(NtStatus s) {
  switch (s) {
    case STATUS_ACCESS_DENIED:
      return EACCES;
    case STATUS_INVALID_PARAMETER:
      return EINVAL;
    case STATUS_MEDIA_WRITE_PROTECTED:
      return EROFS;
    case STATUS_DISK_FULL:
      return ENOSPC;
    case STATUS_NO_MEMORY:
    case STATUS_INSUFFICIENT_RESOURCES:
      return ENOMEM;
    case STATUS_NOT_SUPPORTED:
      return EOPNOTSUPP;
    default:
      return EIO;
  }
}

int FuseDiscardRange(const DiskFileEntry& e, uint32_t mode, uint64_t offset,
                     uint64_t requested, uint32_t* length) {
  *length = 0;
  const uint32_t kind = mode & ~static_cast<uint32_t>(FALLOC_FL_KEEP_SIZE);
  if (kind != FALLOC_FL_PUNCH_HOLE && kind != FALLOC_FL_ZERO_RANGE) return EOPNOTSUPP;
  if (kind == FALLOC_FL_PUNCH_HOLE && (mode & FALLOC_FL_KEEP_SIZE) == 0) return EOPNOTSUPP;
  if (e.read_only) return EROFS;
  // The disk's size never changes: a range past it is cut at its end
  // (zeroing without keeping the size could only grow it).
  if (offset >= e.size) {
    return (mode & FALLOC_FL_KEEP_SIZE) != 0 || requested == 0 ? 0 : EOPNOTSUPP;
  }
  uint64_t n = std::min<uint64_t>(requested, e.size - offset);
  if (n < requested && (mode & FALLOC_FL_KEEP_SIZE) == 0) return EOPNOTSUPP;
  // Whole sectors only, and no more than one request carries.
  if (offset % 512 != 0 || n % 512 != 0) return EINVAL;
  if (n > 0xFFFFFE00u) return EINVAL;
  *length = static_cast<uint32_t>(n);
  return 0;
}

bool FuseRingAllowed() {
  std::ifstream in(kParameter);
  char c = 0;
  return in.get(c) && (c == 'Y' || c == 'y' || c == '1');
}

// A ring entry: the kernel writes a request into header and payload and
// reads the answer from them.
struct CFuseRingServer::Ent {
  fuse_uring::ReqHeader* header = nullptr;
  uint8_t* header_mem = nullptr;
  uint8_t* payload = nullptr;
  size_t used = 0;  // payload bytes ever written (wiped at the end)
  iovec iov[2] = {};
  uint16_t qid = 0;
  uint64_t commit_id = 0;
};

namespace {

// Serves one request on the calling thread or sends it on; answers through
// reply (at once or later). The root is the disk file; there is nothing
// else.
void Serve(const DiskFileEntry& e, const Request& r, Reply reply,
           const std::function<void(std::function<void()>)>& post_blocking) {
  switch (r.opcode) {
    case FUSE_LOOKUP:
    case FUSE_OPENDIR:
    case FUSE_READDIR:
      reply(-ENOTDIR, nullptr, 0);
      return;
    case FUSE_GETATTR: {
      if (r.nodeid != FUSE_ROOT_ID) {
        reply(-ENOENT, nullptr, 0);
        return;
      }
      fuse_attr_out out;
      std::memset(&out, 0, sizeof(out));
      FillAttr(e, &out.attr);
      reply(0, &out, sizeof(out));
      return;
    }
    case FUSE_OPEN: {
      if (r.nodeid != FUSE_ROOT_ID || r.arg_len < sizeof(fuse_open_in)) {
        reply(-ENOENT, nullptr, 0);
        return;
      }
      const auto* in = reinterpret_cast<const fuse_open_in*>(r.arg);
      if (e.read_only && (in->flags & O_ACCMODE) != O_RDONLY) {
        reply(-EROFS, nullptr, 0);
        return;
      }
      // No page cache for the disk file: the loop device above it and the
      // file system above that cache already.
      fuse_open_out out;
      std::memset(&out, 0, sizeof(out));
      out.open_flags = FOPEN_DIRECT_IO;
      reply(0, &out, sizeof(out));
      return;
    }
    case FUSE_READ:
    case FUSE_WRITE: {
      const bool write = r.opcode == FUSE_WRITE;
      if (r.nodeid != FUSE_ROOT_ID ||
          r.arg_len < (write ? sizeof(fuse_write_in) : sizeof(fuse_read_in))) {
        reply(-EIO, nullptr, 0);
        return;
      }
      auto io = std::make_shared<DiskIo>();
      if (write) {
        const auto* in = reinterpret_cast<const fuse_write_in*>(r.arg);
        if (in->offset > e.size || in->size > e.size - in->offset) {
          reply(-ENOSPC, nullptr, 0);
          return;
        }
        if (r.data_len < in->size) {
          reply(-EIO, nullptr, 0);
          return;
        }
        io->offset = in->offset;
        io->length = in->size;
        io->source = r.data;
        // A ring entry's payload stays until the answer: the disk need
        // not copy it and may encrypt in place.
        if (r.writable != nullptr) {
          io->source = r.writable;
          io->source_kept = true;
        }
      } else {
        const auto* in = reinterpret_cast<const fuse_read_in*>(r.arg);
        if (in->offset >= e.size) {
          reply(0, nullptr, 0);
          return;
        }
        io->offset = in->offset;
        io->length = static_cast<uint32_t>(std::min<uint64_t>(in->size, e.size - in->offset));
      }
      auto replied = std::make_shared<std::atomic<bool>>(false);
      io->complete = [reply, write, replied](DiskIo& done, NtStatus status, uint32_t count) {
        if (replied->exchange(true)) return;
        if (status != STATUS_SUCCESS) {
          reply(-FuseErrnoFromStatus(status), nullptr, 0);
        } else if (write) {
          fuse_write_out out;
          std::memset(&out, 0, sizeof(out));
          out.size = count;
          reply(0, &out, sizeof(out));
        } else {
          reply(0, done.data.data(), count);
        }
      };
      auto dispatch = [device = e.device, io, write, replied, reply] {
        DeviceRequest request;
        request.major = write ? kIrpMjWrite : kIrpMjRead;
        request.io = io;
        CDeviceBase::DispatchRequest(device, request);
        if (request.status != STATUS_PENDING && !replied->exchange(true)) {
          reply(-FuseErrnoFromStatus(request.status), nullptr, 0);
        }
      };
      // A ring thread never waits on a disk that works on the sender's
      // thread: such requests go to the pool.
      if (r.on_ring && !e.starts_on_ring) {
        post_blocking(std::move(dispatch));
      } else {
        dispatch();
      }
      return;
    }
    case FUSE_FLUSH:
    case FUSE_FSYNC: {
      // fsync of the disk file (the loop device turns a file system's
      // cache flush, and the flush that stands in for FUA, into one) and
      // flush at its close: queued to the disk behind every request before
      // it, answered 0 only once everything completed before it is on
      // stable storage. The disk's worker carries it out.
      if (r.nodeid != FUSE_ROOT_ID) {
        reply(-EIO, nullptr, 0);
        return;
      }
      auto replied = std::make_shared<std::atomic<bool>>(false);
      auto io = std::make_shared<DiskIo>();
      io->complete = [reply, replied](DiskIo&, NtStatus status, uint32_t) {
        if (replied->exchange(true)) return;
        reply(status == STATUS_SUCCESS ? 0 : -FuseErrnoFromStatus(status), nullptr, 0);
      };
      DeviceRequest request;
      request.major = kIrpMjFlushBuffers;
      request.io = io;
      CDeviceBase::DispatchRequest(e.device, request);
      if (request.status != STATUS_PENDING && !replied->exchange(true)) {
        reply(-FuseErrnoFromStatus(request.status), nullptr, 0);
      }
      return;
    }
    case FUSE_FALLOCATE: {
      // A discard from the loop device above (fstrim, a mount with discard).
      if (r.nodeid != FUSE_ROOT_ID || r.arg_len < sizeof(fuse_fallocate_in)) {
        reply(-EIO, nullptr, 0);
        return;
      }
      const auto* in = reinterpret_cast<const fuse_fallocate_in*>(r.arg);
      uint32_t length = 0;
      const int error = FuseDiscardRange(e, in->mode, in->offset, in->length, &length);
      if (error != 0 || length == 0) {
        reply(-error, nullptr, 0);
        return;
      }
      auto replied = std::make_shared<std::atomic<bool>>(false);
      auto io = std::make_shared<DiskIo>();
      io->discard = true;
      io->offset = in->offset;
      io->length = length;
      io->complete = [reply, replied](DiskIo&, NtStatus status, uint32_t) {
        if (replied->exchange(true)) return;
        reply(status == STATUS_SUCCESS ? 0 : -FuseErrnoFromStatus(status), nullptr, 0);
      };
      auto dispatch = [device = e.device, io, replied, reply] {
        DeviceRequest request;
        request.major = kIrpMjWrite;
        request.io = io;
        CDeviceBase::DispatchRequest(device, request);
        if (request.status != STATUS_PENDING && !replied->exchange(true)) {
          reply(-FuseErrnoFromStatus(request.status), nullptr, 0);
        }
      };
      // It may wait for the table to be flushed: never on a ring thread.
      if (r.on_ring) {
        post_blocking(std::move(dispatch));
      } else {
        dispatch();
      }
      return;
    }
    case FUSE_STATFS: {
      fuse_statfs_out out;
      std::memset(&out, 0, sizeof(out));
      out.st.bsize = 512;
      out.st.frsize = 512;
      out.st.namelen = 255;
      reply(0, &out, sizeof(out));
      return;
    }
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR:
    case FUSE_FSYNCDIR:
    case FUSE_DESTROY:
      reply(0, nullptr, 0);
      return;
    default:
      reply(-ENOSYS, nullptr, 0);
      return;
  }
}

bool Unanswered(uint32_t opcode) {
  return opcode == FUSE_FORGET || opcode == FUSE_BATCH_FORGET || opcode == FUSE_INTERRUPT;
}

}  // namespace

// ---- one queue: a ring on its own thread ----

class CFuseRingServer::Queue final : public IThreadRing {
 public:
  Queue(CFuseRingServer* server, uint16_t qid, int depth)
      : m_server(server), m_qid(qid), m_depth(depth) {}

  ~Queue() override {
    if (m_ring_ok) io_uring_queue_exit(&m_ring);
    if (m_event >= 0) close(m_event);
    // The payloads held plaintext.
    for (Ent& e : m_ents) {
      if (e.payload != nullptr) {
        SecureWipe(e.payload, e.used);
        std::free(e.payload);
      }
      std::free(e.header_mem);
    }
  }

  // On the queue's own thread: the ring, its entries registered. "" when
  // done, else why not.
  std::string Register() {
    m_thread = std::this_thread::get_id();
    if (m_qid < CPU_SETSIZE) {
      // Requests from a CPU come to its queue: served where they came
      // from (where the CPU is not ours to use, anywhere).
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(m_qid, &set);
      pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    }
    m_ents.resize(static_cast<size_t>(m_depth));
    for (Ent& e : m_ents) {
      e.header_mem = AllocateAligned(kAlign);
      e.payload = AllocateAligned(kFuseMaxTransfer);
      if (e.header_mem == nullptr || e.payload == nullptr) return "out of memory";
      e.header = reinterpret_cast<fuse_uring::ReqHeader*>(e.header_mem);
      e.iov[0] = {e.header, sizeof(fuse_uring::ReqHeader)};
      e.iov[1] = {e.payload, kFuseMaxTransfer};
      e.qid = m_qid;
    }
    m_event = eventfd(0, EFD_CLOEXEC);
    if (m_event < 0) return std::string("eventfd: ") + std::strerror(errno);
    io_uring_params p{};
    p.flags = IORING_SETUP_SQE128 | IORING_SETUP_CQSIZE;
    p.cq_entries = static_cast<unsigned>(m_depth * 8);
    const int r = io_uring_queue_init_params(static_cast<unsigned>(m_depth * 4), &m_ring, &p);
    if (r < 0) return std::string("io_uring_queue_init: ") + std::strerror(-r);
    m_ring_ok = true;
    for (Ent& e : m_ents) {
      if (!PrepCmd(&e, fuse_uring::kRegister)) return "io_uring submission queue full";
    }
    m_wake_armed = ArmWake();
    if (!m_wake_armed) return "io_uring submission queue full";
    const int sub = io_uring_submit(&m_ring);
    if (sub < 0) return std::string("io_uring_submit: ") + std::strerror(-sub);
    // A registration that fails completes at once; one that holds stays
    // pending until a request comes.
    io_uring_cqe* cqe = nullptr;
    if (io_uring_peek_cqe(&m_ring, &cqe) == 0 && (cqe->user_data & kTagMask) == kTagFuse &&
        cqe->res < 0) {
      return std::string("FUSE_IO_URING_CMD_REGISTER: ") + std::strerror(-cqe->res);
    }
    return "";
  }

  void Run() {
    SetCurrentThreadRing(this);
    size_t live = m_ents.size();
    // Transfers on the ring are always seen to their end: the disks that
    // started them wait for them.
    while ((live > 0 && !m_server->m_stopping.load()) || m_transfers > 0) {
      // The read of the wake-up counter is on the ring whenever it waits.
      if (!m_wake_armed) m_wake_armed = ArmWake();
      const int r = io_uring_submit_and_wait(&m_ring, 1);
      if (r < 0 && r != -EINTR && r != -EAGAIN && r != -EBUSY) {
        SARVO_TRACE_MSG(CDriverTrace::kLevelError, kFn, "io_uring_submit_and_wait: %d", r);
        break;
      }
      unsigned head, seen = 0;
      io_uring_cqe* cqe = nullptr;
      // Completions are copied out first: handling one may queue more.
      m_done.clear();
      io_uring_for_each_cqe(&m_ring, head, cqe) {
        ++seen;
        m_done.emplace_back(cqe->user_data, cqe->res);
      }
      io_uring_cq_advance(&m_ring, seen);
      for (const auto& [data, res] : m_done) {
        const uintptr_t tag = data & kTagMask;
        if (tag == kTagFuse) {
          Ent* e = reinterpret_cast<Ent*>(data & ~uint64_t{kTagMask});
          if (res < 0) {
            --live;  // the connection is gone (or the entry refused)
            continue;
          }
          Begin(e);
        } else if (tag == kTagTransfer) {
          auto* t = reinterpret_cast<Transfer*>(data & ~uint64_t{kTagMask});
          --m_transfers;
          Done finish = std::move(t->done);
          delete t;
          finish(res);
        } else {
          m_wake_armed = false;
          DrainPosted();
        }
      }
    }
    SetCurrentThreadRing(nullptr);
  }

  // Ends Run from another thread.
  void Wake() {
    const uint64_t one = 1;
    if (m_event >= 0 && write(m_event, &one, sizeof(one)) < 0) {
      // The counter is full: Run wakes anyway.
    }
  }

  // The answer of e, from any thread: written into the entry here (a read's
  // data is the caller's only until it returns), sent with the next fetch
  // on the queue's thread.
  void Answer(Ent* e, int error, const void* out, size_t out_len) {
    auto* oh = reinterpret_cast<fuse_out_header*>(e->header->in_out);
    if (error != 0 || out_len > kFuseMaxTransfer) {
      if (error == 0) error = -EIO;
      out_len = 0;
    }
    std::memset(oh, 0, sizeof(*oh));
    oh->unique = e->commit_id;
    oh->error = error;
    if (out_len > 0 && out != nullptr && out != e->payload) std::memmove(e->payload, out, out_len);
    e->used = std::max(e->used, out_len);
    oh->len = static_cast<uint32_t>(sizeof(*oh) + out_len);
    e->header->ring_ent_in_out.payload_sz = static_cast<uint32_t>(out_len);
    // On the queue's thread the answer goes out at once, unless the
    // submission queue has no room even after submitting: then it waits
    // for the next round, as answers from other threads do.
    if (std::this_thread::get_id() == m_thread && PrepCmd(e, fuse_uring::kCommitAndFetch)) return;
    {
      std::lock_guard<std::mutex> lock(m_posted_mutex);
      m_posted.push_back(e);
    }
    Wake();
  }

  bool QueueTransfer(int fd, bool write, void* buf, uint32_t len, uint64_t offset,
                     Done done) override {
    if (std::this_thread::get_id() != m_thread) return false;
    io_uring_sqe* sqe = Sqe();
    if (sqe == nullptr) return false;
    if (write) {
      io_uring_prep_write(sqe, fd, buf, len, offset);
    } else {
      io_uring_prep_read(sqe, fd, buf, len, offset);
    }
    // 128-byte entries: the second half must be clean.
    std::memset(reinterpret_cast<uint8_t*>(sqe) + 64, 0, 64);
    auto* t = new Transfer{std::move(done)};
    io_uring_sqe_set_data64(sqe, reinterpret_cast<uintptr_t>(t) | kTagTransfer);
    ++m_transfers;
    return true;
  }

 private:
  struct Transfer {
    Done done;
  };

  io_uring_sqe* Sqe() {
    io_uring_sqe* sqe = io_uring_get_sqe(&m_ring);
    if (sqe == nullptr) {
      io_uring_submit(&m_ring);
      sqe = io_uring_get_sqe(&m_ring);
    }
    return sqe;
  }

  bool PrepCmd(Ent* e, uint32_t cmd) {
    io_uring_sqe* sqe = Sqe();
    if (sqe == nullptr) return false;
    std::memset(sqe, 0, 128);
    sqe->opcode = IORING_OP_URING_CMD;
    sqe->fd = m_server->m_fd;
    sqe->cmd_op = cmd;
    sqe->addr = reinterpret_cast<uintptr_t>(e->iov);
    sqe->len = 2;
    auto* req = reinterpret_cast<fuse_uring::CmdReq*>(sqe->cmd);
    req->qid = e->qid;
    req->commit_id = e->commit_id;
    io_uring_sqe_set_data64(sqe, reinterpret_cast<uintptr_t>(e) | kTagFuse);
    return true;
  }

  bool ArmWake() {
    io_uring_sqe* sqe = Sqe();
    if (sqe == nullptr) return false;
    io_uring_prep_read(sqe, m_event, &m_event_value, sizeof(m_event_value), 0);
    std::memset(reinterpret_cast<uint8_t*>(sqe) + 64, 0, 64);
    io_uring_sqe_set_data64(sqe, kTagWake);
    return true;
  }

  void DrainPosted() {
    std::vector<Ent*> posted;
    {
      std::lock_guard<std::mutex> lock(m_posted_mutex);
      posted.swap(m_posted);
    }
    for (size_t i = 0; i < posted.size(); ++i) {
      if (!PrepCmd(posted[i], fuse_uring::kCommitAndFetch)) {
        // No room: the rest wait for the next round.
        SARVO_TRACE_MSG(CDriverTrace::kLevelError, kFn, "answers wait for room on the ring");
        std::lock_guard<std::mutex> lock(m_posted_mutex);
        m_posted.insert(m_posted.begin(), posted.begin() + static_cast<std::ptrdiff_t>(i),
                        posted.end());
        Wake();
        return;
      }
    }
  }

  void Begin(Ent* e) {
    const auto* in = reinterpret_cast<const fuse_in_header*>(e->header->in_out);
    e->commit_id = e->header->ring_ent_in_out.commit_id;
    Request r;
    r.opcode = in->opcode;
    r.nodeid = in->nodeid;
    r.arg = reinterpret_cast<const uint8_t*>(e->header->op_in);
    r.arg_len = sizeof(e->header->op_in);
    r.data_len = std::min<size_t>(e->header->ring_ent_in_out.payload_sz, kFuseMaxTransfer);
    r.data = e->payload;
    r.writable = e->payload;
    r.on_ring = true;
    e->used = std::max(e->used, r.data_len);
    if (Unanswered(r.opcode)) {
      // Nothing goes back: the entry fetches the next request.
      Answer(e, 0, nullptr, 0);
      return;
    }
    CFuseRingServer* server = m_server;
    Serve(server->m_entry, r,
          [this, e](int error, const void* out, size_t len) { Answer(e, error, out, len); },
          [server](std::function<void()> task) { server->Post(std::move(task)); });
  }

  CFuseRingServer* m_server;
  uint16_t m_qid;
  int m_depth;
  std::thread::id m_thread;
  io_uring m_ring{};
  bool m_ring_ok = false;
  std::vector<Ent> m_ents;
  int m_event = -1;
  uint64_t m_event_value = 0;
  size_t m_transfers = 0;  // on the ring; the queue's thread only
  std::vector<std::pair<uint64_t, int>> m_done;  // one round's completions
  bool m_wake_armed = false;  // the queue's thread only
  std::mutex m_posted_mutex;
  std::vector<Ent*> m_posted;  // guarded by m_posted_mutex
};

// ---- the server ----

CFuseRingServer::CFuseRingServer(DiskFileEntry entry, ConnectionLostFn on_lost)
    : m_entry(std::move(entry)), m_on_lost(std::move(on_lost)) {}

CFuseRingServer::~CFuseRingServer() { Stop(); }

std::string CFuseRingServer::Start(const std::string& path) {
  const std::string& dir = path;
  m_dir = path;
  m_stopping = false;
  m_fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (m_fd < 0) return std::string("/dev/fuse: ") + std::strerror(errno);
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    const std::string why = "not a regular file: " + dir;
    Stop();
    return why;
  }
  const std::string data = "fd=" + std::to_string(m_fd) +
                           ",rootmode=100000,user_id=0,group_id=0";
  if (mount("sarvo", dir.c_str(), "fuse.sarvo", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
    const std::string why = "mount " + dir + ": " + std::strerror(errno);
    Stop();
    return why;
  }
  m_mounted = true;
  // The connection's number, to end it at the stop (from the mount table:
  // the file itself answers only after INIT).
  m_conn_minor = FuseConnectionAt(dir);
  if (!AnswerInit()) {
    Stop();
    return "the kernel does not offer FUSE over io_uring on this connection";
  }
  // Every queue registered before anything is served: until then the
  // kernel sends requests through /dev/fuse.
  const std::vector<bool> possible = CpuList("/sys/devices/system/cpu/possible");
  const std::vector<bool> online = CpuList("/sys/devices/system/cpu/online");
  const int cpus = std::max<int>(1, static_cast<int>(possible.size()));
  std::mutex mu;
  std::condition_variable cv;
  int registered = 0;
  std::string failure;
  for (int q = 0; q < cpus; ++q) {
    const bool used = static_cast<size_t>(q) < online.size() && online[static_cast<size_t>(q)];
    m_queues.push_back(std::make_unique<Queue>(this, static_cast<uint16_t>(q),
                                               used || cpus == 1 ? kRingDepth : kIdleRingDepth));
  }
  for (auto& queue : m_queues) {
    m_queue_threads.emplace_back([&, q = queue.get()] {
      const std::string why = q->Register();
      {
        std::lock_guard<std::mutex> lock(mu);
        if (!why.empty() && failure.empty()) failure = why;
        ++registered;
      }
      cv.notify_all();
      if (why.empty()) q->Run();
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return registered == cpus; });
  }
  m_classic = std::thread([this] { ClassicThread(); });
  for (int i = 0; i < kPoolThreads; ++i) m_pool.emplace_back([this] { PoolThread(); });
  if (!failure.empty()) {
    Stop();
    return failure;
  }
  return "";
}

// Reads INIT and answers it; false when the kernel would not use io_uring.
bool CFuseRingServer::AnswerInit() {
  std::vector<uint8_t> buf(kFuseMaxTransfer + kAlign);
  ssize_t n;
  do {
    n = read(m_fd, buf.data(), buf.size());
  } while (n < 0 && (errno == EINTR || errno == EAGAIN));
  if (n < static_cast<ssize_t>(sizeof(fuse_in_header) + sizeof(fuse_init_in) - 64)) return false;
  const auto* in = reinterpret_cast<const fuse_in_header*>(buf.data());
  const auto* ii = reinterpret_cast<const fuse_init_in*>(buf.data() + sizeof(fuse_in_header));
  if (in->opcode != FUSE_INIT || ii->major != FUSE_KERNEL_VERSION) return false;
  uint64_t offered = ii->flags;
  if (offered & FUSE_INIT_EXT) offered |= static_cast<uint64_t>(ii->flags2) << 32;
  // As the FUSE library asks for the daemon where it matters to transfers.
  const uint64_t want = FUSE_ASYNC_READ | FUSE_BIG_WRITES | FUSE_ASYNC_DIO | FUSE_MAX_PAGES |
                        FUSE_INIT_EXT | fuse_uring::kOverIoUring;
  const uint64_t flags = want & offered;
  const bool ring = (flags & fuse_uring::kOverIoUring) != 0;
  fuse_init_out out;
  std::memset(&out, 0, sizeof(out));
  out.major = FUSE_KERNEL_VERSION;
  out.minor = std::min(ii->minor, kOurMinor);
  out.max_readahead = std::min<uint32_t>(ii->max_readahead, kFuseMaxTransfer);
  out.flags = static_cast<uint32_t>(flags);
  out.flags2 = static_cast<uint32_t>(flags >> 32);
  out.max_background = 64;
  out.congestion_threshold = 48;
  out.max_write = kFuseMaxTransfer;
  out.time_gran = 1;
  out.max_pages = kFuseMaxTransfer / kAlign;
  fuse_out_header oh;
  std::memset(&oh, 0, sizeof(oh));
  oh.unique = in->unique;
  if (!ring) {
    // Refused: the caller unmounts and serves through the library.
    oh.error = -EPROTO;
    oh.len = sizeof(oh);
    if (write(m_fd, &oh, sizeof(oh)) < 0) {
      // Unmounted next anyway.
    }
    return false;
  }
  oh.len = sizeof(oh) + sizeof(out);
  iovec iov[2] = {{&oh, sizeof(oh)}, {&out, sizeof(out)}};
  return writev(m_fd, iov, 2) == static_cast<ssize_t>(oh.len);
}

// What comes through /dev/fuse: forgets and interrupts, and anything sent
// before the queues were ready. A read or write here is served as through
// the FUSE library (the disk copies what it keeps).
void CFuseRingServer::ClassicThread() {
  std::vector<uint8_t> buf(kFuseMaxTransfer + kAlign);
  size_t used = 0;
  for (;;) {
    pollfd p{m_fd, POLLIN, 0};
    const int ready = poll(&p, 1, 200);
    if (m_stopping.load()) break;
    if (ready <= 0) continue;
    const ssize_t n = read(m_fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
      break;  // ENODEV: the connection ended
    }
    if (static_cast<size_t>(n) < sizeof(fuse_in_header)) break;
    used = std::max(used, static_cast<size_t>(n));
    const auto* in = reinterpret_cast<const fuse_in_header*>(buf.data());
    if (Unanswered(in->opcode)) continue;
    Request r;
    r.opcode = in->opcode;
    r.nodeid = in->nodeid;
    r.arg = buf.data() + sizeof(fuse_in_header);
    const size_t body = static_cast<size_t>(n) - sizeof(fuse_in_header);
    size_t arg_len = 0;
    switch (in->opcode) {
      case FUSE_WRITE:
        arg_len = sizeof(fuse_write_in);
        break;
      case FUSE_LOOKUP:
        arg_len = 0;
        break;
      default:
        arg_len = body;
    }
    if (arg_len > body) arg_len = body;
    r.arg_len = arg_len;
    r.data = r.arg + arg_len;
    r.data_len = body - arg_len;
    const int fd = m_fd;
    const uint64_t unique = in->unique;
    Serve(m_entry, r,
          [fd, unique](int error, const void* out, size_t len) {
            fuse_out_header oh;
            std::memset(&oh, 0, sizeof(oh));
            oh.unique = unique;
            oh.error = error;
            if (error != 0) len = 0;
            oh.len = static_cast<uint32_t>(sizeof(oh) + len);
            iovec iov[2] = {{&oh, sizeof(oh)}, {const_cast<void*>(out), len}};
            // ENOENT: the request was interrupted and is gone.
            if (writev(fd, iov, len > 0 ? 2 : 1) < 0 && errno != ENOENT) {
              SARVO_TRACE_MSG(CDriverTrace::kLevelError, kFn, "answer: %d", errno);
            }
          },
          [](std::function<void()> task) { task(); });
  }
  SecureWipe(buf.data(), used);
  // The connection ended under the disk (aborted, or its mount taken
  // away), not by Stop.
  if (!m_stopping.load() && m_on_lost) m_on_lost();
}

void CFuseRingServer::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(m_pool_mutex);
    m_pool_tasks.push_back(std::move(task));
  }
  m_pool_event.notify_one();
}

void CFuseRingServer::PoolThread() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(m_pool_mutex);
      m_pool_event.wait(lock, [this] { return m_pool_stop || !m_pool_tasks.empty(); });
      if (m_pool_tasks.empty()) return;
      task = std::move(m_pool_tasks.front());
      m_pool_tasks.pop_front();
    }
    task();
  }
}

void CFuseRingServer::Stop() {
  m_stopping = true;
  if (m_mounted) {
    umount2(m_dir.c_str(), MNT_DETACH);
    m_mounted = false;
  }
  // Ends whatever still waits on the connection.
  AbortFuseConnection(m_conn_minor);
  m_conn_minor = 0;
  for (auto& q : m_queues) q->Wake();
  for (auto& t : m_queue_threads) {
    if (t.joinable()) t.join();
  }
  m_queue_threads.clear();
  if (m_classic.joinable()) m_classic.join();
  {
    std::lock_guard<std::mutex> lock(m_pool_mutex);
    m_pool_stop = true;
  }
  m_pool_event.notify_all();
  for (auto& t : m_pool) {
    if (t.joinable()) t.join();
  }
  m_pool.clear();
  {
    std::lock_guard<std::mutex> lock(m_pool_mutex);
    m_pool_stop = false;
  }
  m_queues.clear();
  if (m_fd >= 0) {
    close(m_fd);
    m_fd = -1;
  }
}

}  // namespace sarvo
