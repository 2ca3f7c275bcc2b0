// The ceiling of a disk served through FUSE and a loop device: a server that
// speaks the kernel's FUSE protocol itself (no libfuse) and does nothing but
// positioned reads and writes on a backing block device, optionally with our
// XTS cipher on the way. It serves one regular file "disk" of a given size,
// opened with direct I/O as the daemon's disk file is, in one of two ways:
//   classic  N threads, each on its own clone of the /dev/fuse connection,
//            reading requests and answering with writev (the daemon's way,
//            without its queue);
//   uring    FUSE over io_uring: one ring per possible CPU, its entries
//            registered with the kernel; a request arrives as a completion,
//            its transfer on the backing device is queued on the same ring
//            and its answer goes back with the next fetch (no thread
//            hand-off at all). A classic reader stays for what the kernel
//            still sends there (forgets, interrupts).
//
// usage:
//   fuse_ceiling serve --backing DEV --mount DIR --size BYTES
//                [--mode classic|uring] [--threads N] [--ring-depth N] [--xts]
//                [--parallel-writes] [--defer-taskrun] [--no-pin] [--ready-fd FD]
//     serves until SIGTERM or SIGINT, then unmounts; writes "ready\n" (or
//     "error: ...\n") to FD once the file can be used.
//   fuse_ceiling check [--mode classic|uring] [--xts] [server options]
//     root only: a stick in a temporary folder, the server on it, a loop
//     device over its file; writes a pattern through it from several
//     threads in pieces of many sizes, reads it back the same way and from
//     the stick itself, and exits 1 on the first difference (77: cannot run
//     here, and why).
#include <fcntl.h>
#include <linux/fuse.h>
#include <liburing.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/ceiling_disk.h"
#include "driver/crypto/aes_xts_cipher.h"
#include "driver/vdisk/fuse_uring_abi.h"


namespace {

using namespace sarvo;

constexpr uint32_t kOurMinor = 42;
constexpr uint32_t kMaxWrite = 1 << 20;  // as the daemon: 1 MiB per request
constexpr uint32_t kMaxPages = kMaxWrite / 4096;
constexpr size_t kAlign = 4096;
constexpr uint64_t kFileIno = 2;
constexpr char kFileName[] = "disk";
// Fixed key for --xts: the cipher's cost is measured, not its secrecy.
constexpr uint8_t kBenchKey[kXtsKeySize] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9};

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "fuse_ceiling: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

struct AlignedFree {
  void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, AlignedFree>;
Buffer Allocate(size_t bytes) {
  void* p = nullptr;
  if (posix_memalign(&p, kAlign, bytes) != 0) Fatal("out of memory");
  std::memset(p, 0, bytes);
  return Buffer(static_cast<uint8_t*>(p));
}

struct Settings {
  std::string backing, mount, mode = "classic";
  uint64_t size = 0;
  int threads = 16;
  int ring_depth = 32;
  bool xts = false;
  bool parallel_writes = false;
  bool defer_taskrun = false;  // rings: IORING_SETUP_SINGLE_ISSUER | DEFER_TASKRUN
  bool pin = true;             // rings: each queue's thread on its CPU
  int ready_fd = -1;
};

// What the handlers share; read-only once serving starts.
struct Server {
  Settings s;
  int backing = -1;
  int fuse = -1;
  std::unique_ptr<CAesXtsCipher> cipher;
  std::atomic<int> running{0};  // threads still serving
  // Requests answered through /dev/fuse and through the rings.
  std::atomic<uint64_t> classic_requests{0}, ring_requests{0};
};

// An answer: an error, or an argument of out_len bytes at out.
struct Answer {
  int error = 0;  // negative errno
  const void* out = nullptr;
  size_t out_len = 0;
  bool none = false;  // FORGET: nothing goes back
};

void FillAttr(const Server& sv, uint64_t ino, fuse_attr* a) {
  std::memset(a, 0, sizeof(*a));
  a->ino = ino;
  if (ino == FUSE_ROOT_ID) {
    a->mode = S_IFDIR | 0755;
    a->nlink = 2;
  } else {
    a->mode = S_IFREG | 0600;
    a->nlink = 1;
    a->size = sv.s.size;
    a->blocks = sv.s.size / 512;
    a->blksize = 512;
  }
}

// Everything but the transfers, the same for both ways in. arg is the
// request's own header, name what follows it (LOOKUP's name). scratch
// holds the answer's argument.
Answer HandleOther(const Server& sv, const fuse_in_header& in, const void* arg, const char* name,
                   size_t name_len, uint8_t* scratch) {
  Answer a;
  switch (in.opcode) {
    case FUSE_LOOKUP: {
      if (in.nodeid != FUSE_ROOT_ID || name_len < sizeof(kFileName) ||
          std::memcmp(name, kFileName, sizeof(kFileName)) != 0) {
        a.error = -ENOENT;
        break;
      }
      auto* e = reinterpret_cast<fuse_entry_out*>(scratch);
      std::memset(e, 0, sizeof(*e));
      e->nodeid = kFileIno;
      e->entry_valid = 1;
      e->attr_valid = 1;
      FillAttr(sv, kFileIno, &e->attr);
      a.out = e;
      a.out_len = sizeof(*e);
      break;
    }
    case FUSE_GETATTR: {
      auto* o = reinterpret_cast<fuse_attr_out*>(scratch);
      std::memset(o, 0, sizeof(*o));
      o->attr_valid = 1;
      FillAttr(sv, in.nodeid, &o->attr);
      a.out = o;
      a.out_len = sizeof(*o);
      break;
    }
    case FUSE_OPEN:
    case FUSE_OPENDIR: {
      auto* o = reinterpret_cast<fuse_open_out*>(scratch);
      std::memset(o, 0, sizeof(*o));
      if (in.opcode == FUSE_OPEN) {
        // No page cache for the disk file, as the daemon opens it.
        o->open_flags = FOPEN_DIRECT_IO | (sv.s.parallel_writes ? FOPEN_PARALLEL_DIRECT_WRITES : 0);
      }
      a.out = o;
      a.out_len = sizeof(*o);
      break;
    }
    case FUSE_READDIR: {
      // Only "disk" (ls of the mount, for the curious).
      const auto* r = static_cast<const fuse_read_in*>(arg);
      if (r->offset > 0) break;
      auto* d = reinterpret_cast<fuse_dirent*>(scratch);
      d->ino = kFileIno;
      d->off = 1;
      d->namelen = sizeof(kFileName) - 1;
      d->type = S_IFREG >> 12;
      std::memcpy(d->name, kFileName, d->namelen);
      const size_t len = FUSE_DIRENT_SIZE(d);
      if (len <= r->size) {
        a.out = d;
        a.out_len = len;
      }
      break;
    }
    case FUSE_STATFS: {
      auto* o = reinterpret_cast<fuse_statfs_out*>(scratch);
      std::memset(o, 0, sizeof(*o));
      o->st.blocks = sv.s.size / 512;
      o->st.bsize = 512;
      o->st.frsize = 512;
      o->st.namelen = 255;
      a.out = o;
      a.out_len = sizeof(*o);
      break;
    }
    case FUSE_FLUSH:
    case FUSE_FSYNC:
      // As the daemon: the disk file's flush and fsync reach the stick.
      if (fdatasync(sv.backing) != 0) a.error = -errno;
      break;
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR:
    case FUSE_FSYNCDIR:
      break;
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
      a.none = true;
      break;
    case FUSE_INTERRUPT:
      a.none = true;  // transfers are short; the answer comes anyway
      break;
    case FUSE_DESTROY:
      break;
    default:
      a.error = -ENOSYS;
  }
  return a;
}

// The bytes of a transfer at offset that lie in the file; -EINVAL when it
// is not in 512-byte units.
int64_t Clamp(const Server& sv, uint64_t offset, uint32_t size) {
  if (offset % 512 != 0 || size % 512 != 0) return -EINVAL;
  if (offset >= sv.s.size) return 0;
  return static_cast<int64_t>(std::min<uint64_t>(size, sv.s.size - offset));
}

// Whole positioned transfers (EINTR and short transfers retried).
int64_t Transfer(int fd, bool write, uint8_t* buf, size_t len, uint64_t offset) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = write ? pwrite(fd, buf + done, len - done, static_cast<off_t>(offset + done))
                            : pread(fd, buf + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) return write ? -EIO : static_cast<int64_t>(done);
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

bool Crypt(const Server& sv, bool encrypt, uint8_t* buf, size_t len, uint64_t offset) {
  if (!sv.cipher || len == 0) return true;
  return encrypt ? sv.cipher->Encrypt(buf, buf, len, offset / 512)
                 : sv.cipher->Decrypt(buf, buf, len, offset / 512);
}

// ---- classic: threads on /dev/fuse ----

// The request's fixed part read into the first piece: a WRITE's data then
// starts the second piece, aligned for direct I/O.
constexpr size_t kHeadBytes = sizeof(fuse_in_header) + sizeof(fuse_write_in);

bool Send(int fd, uint64_t unique, const Answer& a, const void* data = nullptr, size_t data_len = 0) {
  if (a.none) return true;
  fuse_out_header out{};
  out.unique = unique;
  out.error = a.error;
  iovec iov[2] = {{&out, sizeof(out)}, {const_cast<void*>(a.out), a.out_len}};
  int count = a.out_len > 0 ? 2 : 1;
  if (data != nullptr) {
    iov[1] = {const_cast<void*>(data), data_len};
    count = 2;
  }
  if (a.error != 0) count = 1;
  out.len = static_cast<uint32_t>(sizeof(out) + (count == 2 ? iov[1].iov_len : 0));
  const ssize_t n = writev(fd, iov, count);
  // ENOENT: the request was interrupted and is gone.
  return n >= 0 || errno == ENOENT;
}

void ClassicThread(Server* sv, int fd) {
  uint8_t head[kHeadBytes];
  Buffer data = Allocate(kMaxWrite + kAlign);
  Buffer scratch = Allocate(kAlign * 2);
  std::vector<uint8_t> linear(kHeadBytes + kAlign);
  for (;;) {
    iovec iov[2] = {{head, sizeof(head)}, {data.get(), kMaxWrite + kAlign}};
    const ssize_t n = readv(fd, iov, 2);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
      break;  // ENODEV: unmounted
    }
    if (static_cast<size_t>(n) < sizeof(fuse_in_header)) break;
    const auto* in = reinterpret_cast<const fuse_in_header*>(head);
    sv->classic_requests++;
    if (in->opcode == FUSE_WRITE) {
      const auto* w = reinterpret_cast<const fuse_write_in*>(head + sizeof(fuse_in_header));
      Answer a;
      fuse_write_out wo{};
      int64_t len = Clamp(*sv, w->offset, w->size);
      if (len >= 0 && w->size > 0 && len == 0) len = -ENOSPC;
      if (len > 0 && static_cast<size_t>(n) < kHeadBytes + static_cast<size_t>(len)) len = -EIO;
      if (len > 0 && !Crypt(*sv, true, data.get(), static_cast<size_t>(len), w->offset)) len = -EIO;
      if (len > 0) len = Transfer(sv->backing, true, data.get(), static_cast<size_t>(len), w->offset);
      if (len < 0) {
        a.error = static_cast<int>(len);
      } else {
        wo.size = static_cast<uint32_t>(len);
        a.out = &wo;
        a.out_len = sizeof(wo);
      }
      if (!Send(fd, in->unique, a)) break;
      continue;
    }
    if (in->opcode == FUSE_READ) {
      const auto* r = reinterpret_cast<const fuse_read_in*>(head + sizeof(fuse_in_header));
      Answer a;
      int64_t len = Clamp(*sv, r->offset, r->size);
      if (len > 0) len = Transfer(sv->backing, false, data.get(), static_cast<size_t>(len), r->offset);
      if (len > 0 && !Crypt(*sv, false, data.get(), static_cast<size_t>(len), r->offset)) len = -EIO;
      if (len < 0) a.error = static_cast<int>(len);
      if (!Send(fd, in->unique, a, data.get(), len > 0 ? static_cast<size_t>(len) : 0)) break;
      continue;
    }
    // Anything else: the whole request in one piece.
    const size_t total = static_cast<size_t>(n);
    if (total > linear.size()) {
      Send(fd, in->unique, Answer{-EINVAL});
      continue;
    }
    std::memcpy(linear.data(), head, std::min(total, kHeadBytes));
    if (total > kHeadBytes) std::memcpy(linear.data() + kHeadBytes, data.get(), total - kHeadBytes);
    const auto* lin = reinterpret_cast<const fuse_in_header*>(linear.data());
    const uint8_t* body = linear.data() + sizeof(fuse_in_header);
    const size_t body_len = total - sizeof(fuse_in_header);
    // Only LOOKUP has a name after the header among what we answer.
    const Answer a = HandleOther(*sv, *lin, body, reinterpret_cast<const char*>(body), body_len,
                                 scratch.get());
    if (!Send(fd, lin->unique, a)) break;
  }
  sv->running--;
}

// ---- FUSE over io_uring ----

struct Ent {
  fuse_uring::ReqHeader* header = nullptr;
  Buffer header_mem, payload;
  iovec iov[2];
  uint16_t qid = 0;
  // The request being served.
  uint64_t commit_id = 0;
  uint32_t opcode = 0;
  uint64_t offset = 0;
  size_t want = 0, done = 0;
};

enum Tag : uintptr_t { kTagFuse = 0, kTagIo = 1 };

class CQueue {
 public:
  CQueue(Server* sv, uint16_t qid, int depth, bool pin) : m_sv(sv), m_qid(qid), m_pin(pin) {
    m_ents.resize(static_cast<size_t>(depth));
    for (Ent& e : m_ents) {
      e.header_mem = Allocate(kAlign);
      e.header = reinterpret_cast<fuse_uring::ReqHeader*>(e.header_mem.get());
      e.payload = Allocate(kMaxWrite);
      e.iov[0] = {e.header, sizeof(fuse_uring::ReqHeader)};
      e.iov[1] = {e.payload.get(), kMaxWrite};
      e.qid = qid;
    }
  }
  ~CQueue() {
    if (m_ring_ok) io_uring_queue_exit(&m_ring);
  }

  // On the queue's own thread: makes the ring and registers every entry.
  // "" when done, else why not.
  std::string Register() {
    if (m_pin) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(m_qid, &set);
      pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    }
    io_uring_params p{};
    p.flags = IORING_SETUP_SQE128 | IORING_SETUP_CQSIZE;
    if (m_sv->s.defer_taskrun) p.flags |= IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    p.cq_entries = static_cast<unsigned>(m_ents.size() * 4);
    const int r = io_uring_queue_init_params(static_cast<unsigned>(m_ents.size() * 2), &m_ring, &p);
    if (r < 0) return std::string("io_uring_queue_init: ") + std::strerror(-r);
    m_ring_ok = true;
    for (Ent& e : m_ents) PrepCmd(&e, fuse_uring::kRegister);
    const int sub = io_uring_submit(&m_ring);
    if (sub < 0) return std::string("io_uring_submit: ") + std::strerror(-sub);
    // A registration that fails completes at once; one that holds stays
    // pending until a request comes.
    io_uring_cqe* cqe = nullptr;
    if (io_uring_peek_cqe(&m_ring, &cqe) == 0 && cqe->res < 0) {
      return std::string("FUSE_IO_URING_CMD_REGISTER: ") + std::strerror(-cqe->res);
    }
    return "";
  }

  void Run() {
    size_t live = m_ents.size();
    while (live > 0) {
      io_uring_cqe* cqe = nullptr;
      int r = io_uring_submit_and_wait(&m_ring, 1);
      if (r < 0 && r != -EINTR && r != -EAGAIN && r != -EBUSY) break;
      unsigned head, seen = 0;
      io_uring_for_each_cqe(&m_ring, head, cqe) {
        ++seen;
        const auto tag = static_cast<Tag>(cqe->user_data & 1);
        Ent* e = reinterpret_cast<Ent*>(cqe->user_data & ~uintptr_t{1});
        if (tag == kTagFuse) {
          if (cqe->res < 0) {
            --live;  // the connection is gone (or the entry refused)
            continue;
          }
          Begin(e);
        } else {
          IoDone(e, cqe->res);
        }
      }
      io_uring_cq_advance(&m_ring, seen);
    }
    m_sv->running--;
  }

 private:
  io_uring_sqe* Sqe() {
    io_uring_sqe* sqe = io_uring_get_sqe(&m_ring);
    if (sqe == nullptr) {
      io_uring_submit(&m_ring);
      sqe = io_uring_get_sqe(&m_ring);
    }
    // The ring holds twice the entries, and each has at most one command
    // or transfer queued at a time.
    if (sqe == nullptr) Fatal("io_uring submission queue full");
    return sqe;
  }

  void PrepCmd(Ent* e, uint32_t cmd) {
    io_uring_sqe* sqe = Sqe();
    std::memset(sqe, 0, 128);
    sqe->opcode = IORING_OP_URING_CMD;
    sqe->fd = m_sv->fuse;
    sqe->cmd_op = cmd;
    sqe->addr = reinterpret_cast<uintptr_t>(e->iov);
    sqe->len = 2;
    auto* req = reinterpret_cast<fuse_uring::CmdReq*>(sqe->cmd);
    req->qid = e->qid;
    req->commit_id = e->commit_id;
    io_uring_sqe_set_data64(sqe, reinterpret_cast<uintptr_t>(e) | kTagFuse);
  }

  // The answer goes into the entry's buffers; it and the next fetch are one
  // command.
  void Commit(Ent* e, int error, const void* out, size_t out_len) {
    auto* oh = reinterpret_cast<fuse_out_header*>(e->header->in_out);
    std::memset(oh, 0, sizeof(*oh));
    oh->unique = e->commit_id;
    oh->error = error;
    if (error != 0) out_len = 0;
    if (out != nullptr && out != e->payload.get() && out_len > 0) {
      std::memmove(e->payload.get(), out, out_len);
    }
    oh->len = static_cast<uint32_t>(sizeof(*oh) + out_len);
    e->header->ring_ent_in_out.payload_sz = static_cast<uint32_t>(out_len);
    PrepCmd(e, fuse_uring::kCommitAndFetch);
  }

  void Begin(Ent* e) {
    const auto* in = reinterpret_cast<const fuse_in_header*>(e->header->in_out);
    e->commit_id = e->header->ring_ent_in_out.commit_id;
    e->opcode = in->opcode;
    m_sv->ring_requests++;
    if (in->opcode == FUSE_READ || in->opcode == FUSE_WRITE) {
      const bool write = in->opcode == FUSE_WRITE;
      uint64_t offset;
      uint32_t size;
      if (write) {
        const auto* w = reinterpret_cast<const fuse_write_in*>(e->header->op_in);
        offset = w->offset;
        size = w->size;
      } else {
        const auto* r = reinterpret_cast<const fuse_read_in*>(e->header->op_in);
        offset = r->offset;
        size = r->size;
      }
      int64_t len = Clamp(*m_sv, offset, size);
      if (write && len == 0 && size > 0) len = -ENOSPC;
      if (write && len > 0 && e->header->ring_ent_in_out.payload_sz < len) len = -EIO;
      if (write && len > 0 && !Crypt(*m_sv, true, e->payload.get(), static_cast<size_t>(len), offset)) {
        len = -EIO;
      }
      if (len <= 0) {
        Commit(e, static_cast<int>(len), nullptr, 0);
        return;
      }
      e->offset = offset;
      e->want = static_cast<size_t>(len);
      e->done = 0;
      PrepIo(e);
      return;
    }
    // Everything else at once on this thread. LOOKUP's name is the payload.
    const Answer a = HandleOther(*m_sv, *in, e->header->op_in,
                                 reinterpret_cast<const char*>(e->payload.get()),
                                 e->header->ring_ent_in_out.payload_sz, m_scratch);
    if (a.none) {
      // Nothing to answer: fetch the next request. (Forgets come through
      // /dev/fuse, not here.)
      Commit(e, 0, nullptr, 0);
      return;
    }
    Commit(e, a.error, a.out, a.out_len);
  }

  void PrepIo(Ent* e) {
    io_uring_sqe* sqe = Sqe();
    uint8_t* p = e->payload.get() + e->done;
    const unsigned len = static_cast<unsigned>(e->want - e->done);
    const uint64_t at = e->offset + e->done;
    if (e->opcode == FUSE_WRITE) {
      io_uring_prep_write(sqe, m_sv->backing, p, len, at);
    } else {
      io_uring_prep_read(sqe, m_sv->backing, p, len, at);
    }
    // SQE128 ring: the second half of the entry must be clean.
    std::memset(reinterpret_cast<uint8_t*>(sqe) + 64, 0, 64);
    io_uring_sqe_set_data64(sqe, reinterpret_cast<uintptr_t>(e) | kTagIo);
  }

  void IoDone(Ent* e, int res) {
    if (res == -EINTR || res == -EAGAIN) {
      PrepIo(e);
      return;
    }
    if (res < 0 || (res == 0 && e->opcode == FUSE_WRITE)) {
      Commit(e, res < 0 ? res : -EIO, nullptr, 0);
      return;
    }
    e->done += static_cast<size_t>(res);
    if (res > 0 && e->done < e->want) {
      PrepIo(e);  // short transfer: the rest
      return;
    }
    if (e->opcode == FUSE_WRITE) {
      fuse_write_out wo{};
      wo.size = static_cast<uint32_t>(e->done);
      Commit(e, 0, &wo, sizeof(wo));
      return;
    }
    if (!Crypt(*m_sv, false, e->payload.get(), e->done, e->offset)) {
      Commit(e, -EIO, nullptr, 0);
      return;
    }
    Commit(e, 0, e->payload.get(), e->done);
  }

  Server* m_sv;
  uint16_t m_qid;
  bool m_pin;
  io_uring m_ring{};
  bool m_ring_ok = false;
  std::vector<Ent> m_ents;
  alignas(8) uint8_t m_scratch[2 * kAlign] = {};
};

int PossibleCpus() {
  std::ifstream in("/sys/devices/system/cpu/possible");
  std::string text;
  std::getline(in, text);
  const size_t dash = text.rfind('-');
  const int last = std::atoi(text.c_str() + (dash == std::string::npos ? 0 : dash + 1));
  return last + 1;
}

// ---- mount, INIT, serve ----

void Ready(int fd, const std::string& line) {
  if (fd < 0) return;
  const std::string text = line + "\n";
  if (write(fd, text.data(), text.size()) < 0) {
    // The starter is gone; the server still stops on its signal.
  }
  close(fd);
}

[[noreturn]] void StartFailed(const Settings& s, const std::string& why) {
  std::fprintf(stderr, "fuse_ceiling: %s\n", why.c_str());
  Ready(s.ready_fd, "error: " + why);
  umount2(s.mount.c_str(), MNT_DETACH);
  std::exit(3);
}

// Reads INIT from the connection and answers it; the flags taken.
uint64_t Init(Server* sv) {
  std::vector<uint8_t> buf(kMaxWrite + kAlign);
  for (;;) {
    const ssize_t n = read(sv->fuse, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < static_cast<ssize_t>(sizeof(fuse_in_header) + 16)) StartFailed(sv->s, "no INIT");
    break;
  }
  const auto* in = reinterpret_cast<const fuse_in_header*>(buf.data());
  const auto* ii = reinterpret_cast<const fuse_init_in*>(buf.data() + sizeof(fuse_in_header));
  if (in->opcode != FUSE_INIT || ii->major != FUSE_KERNEL_VERSION) StartFailed(sv->s, "bad INIT");
  uint64_t offered = ii->flags;
  if (offered & FUSE_INIT_EXT) offered |= static_cast<uint64_t>(ii->flags2) << 32;
  // What libfuse asks for the daemon where it matters to transfers.
  uint64_t want = FUSE_ASYNC_READ | FUSE_BIG_WRITES | FUSE_ASYNC_DIO | FUSE_MAX_PAGES | FUSE_INIT_EXT;
  if (sv->s.mode == "uring") want |= fuse_uring::kOverIoUring;
  const uint64_t flags = want & offered;
  if (sv->s.mode == "uring" && !(flags & fuse_uring::kOverIoUring)) {
    StartFailed(sv->s, "the kernel does not offer FUSE over io_uring on this connection "
                       "(enable_uring was off at mount?)");
  }
  fuse_init_out out{};
  out.major = FUSE_KERNEL_VERSION;
  out.minor = std::min(ii->minor, kOurMinor);
  out.max_readahead = ii->max_readahead;
  out.flags = static_cast<uint32_t>(flags);
  out.flags2 = static_cast<uint32_t>(flags >> 32);
  out.max_background = 64;  // as the daemon
  out.congestion_threshold = 48;
  out.max_write = kMaxWrite;
  out.time_gran = 1;
  out.max_pages = kMaxPages;
  fuse_out_header oh{};
  oh.len = sizeof(oh) + sizeof(out);
  oh.unique = in->unique;
  iovec iov[2] = {{&oh, sizeof(oh)}, {&out, sizeof(out)}};
  if (writev(sv->fuse, iov, 2) < 0) StartFailed(sv->s, std::string("INIT answer: ") + std::strerror(errno));
  return flags;
}

int Serve(const Settings& s) {
  Server sv;
  sv.s = s;
  // Signals end the server; every thread leaves them to the main one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // The stick as the daemon opens it: direct I/O where it is taken.
  sv.backing = open(s.backing.c_str(), O_RDWR | O_CLOEXEC | O_DIRECT);
  if (sv.backing < 0 && errno == EINVAL) sv.backing = open(s.backing.c_str(), O_RDWR | O_CLOEXEC);
  if (sv.backing < 0) StartFailed(s, "cannot open " + s.backing + ": " + std::strerror(errno));
  if (s.xts) {
    sv.cipher = std::make_unique<CAesXtsCipher>();
    if (!sv.cipher->Init(kXtsDataUnitSize) || !sv.cipher->SetKey(kBenchKey, kXtsKeySize, kAes256)) {
      StartFailed(s, "cipher set-up failed");
    }
  }
  sv.fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (sv.fuse < 0) StartFailed(s, std::string("/dev/fuse: ") + std::strerror(errno));
  const std::string data = "fd=" + std::to_string(sv.fuse) +
                           ",rootmode=40000,user_id=0,group_id=0,allow_other,max_read=" +
                           std::to_string(kMaxWrite);
  if (mount("fuse_ceiling", s.mount.c_str(), "fuse.fuse_ceiling", MS_NOSUID | MS_NODEV,
            data.c_str()) != 0) {
    StartFailed(s, "mount " + s.mount + ": " + std::strerror(errno));
  }
  Init(&sv);

  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<CQueue>> queues;
  std::vector<int> clones;
  if (s.mode == "uring") {
    const int cpus = PossibleCpus();
    std::mutex mu;
    std::condition_variable cv;
    int registered = 0;
    std::string failure;
    for (int q = 0; q < cpus; ++q) {
      queues.push_back(std::make_unique<CQueue>(&sv, static_cast<uint16_t>(q), s.ring_depth,
                                                s.pin && q < static_cast<int>(std::thread::hardware_concurrency())));
    }
    for (auto& queue : queues) {
      sv.running++;
      threads.emplace_back([&, q = queue.get()] {
        const std::string why = q->Register();
        {
          std::lock_guard<std::mutex> lock(mu);
          if (!why.empty() && failure.empty()) failure = why;
          ++registered;
        }
        cv.notify_all();
        if (why.empty()) q->Run();
        else sv.running--;
      });
    }
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return registered == cpus; });
    if (!failure.empty()) StartFailed(s, failure);
  }
  // Classic receivers: all of them in classic mode; in io_uring mode one,
  // for what the kernel still sends through /dev/fuse.
  const int receivers = s.mode == "uring" ? 1 : std::max(1, s.threads);
  for (int i = 0; i < receivers; ++i) {
    int fd = sv.fuse;
    if (i > 0) {
      fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
      uint32_t master = static_cast<uint32_t>(sv.fuse);
      if (fd < 0 || ioctl(fd, FUSE_DEV_IOC_CLONE, &master) != 0) {
        StartFailed(s, std::string("FUSE_DEV_IOC_CLONE: ") + std::strerror(errno));
      }
      clones.push_back(fd);
    }
    sv.running++;
    threads.emplace_back(ClassicThread, &sv, fd);
  }
  // The file answers before anyone is told.
  struct stat st {};
  if (stat((s.mount + "/" + kFileName).c_str(), &st) != 0 ||
      static_cast<uint64_t>(st.st_size) != s.size) {
    StartFailed(s, "the served file does not answer");
  }
  struct stat root {};
  stat(s.mount.c_str(), &root);
  Ready(s.ready_fd, "ready");

  int sig = 0;
  sigwait(&stop, &sig);
  // A normal unmount ends the connection; one still in use (a loop device
  // left attached) is detached and the connection aborted.
  if (umount2(s.mount.c_str(), 0) != 0) {
    umount2(s.mount.c_str(), MNT_DETACH);
    if (major(root.st_dev) == 0) {
      std::ofstream abort("/sys/fs/fuse/connections/" + std::to_string(minor(root.st_dev)) + "/abort");
      abort << "1";
    }
  }
  for (int i = 0; i < 100 && sv.running.load() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (sv.running.load() > 0) {
    std::fprintf(stderr, "fuse_ceiling: %d threads still serving at exit\n", sv.running.load());
    std::_Exit(0);
  }
  for (auto& t : threads) t.join();
  std::fprintf(stderr, "fuse_ceiling: %llu requests through /dev/fuse, %llu through io_uring\n",
               static_cast<unsigned long long>(sv.classic_requests.load()),
               static_cast<unsigned long long>(sv.ring_requests.load()));
  for (int fd : clones) close(fd);
  close(sv.fuse);
  close(sv.backing);
  return 0;
}

// ---- check ----

uint64_t PatternWord(uint64_t index, uint64_t seed) {
  uint64_t x = index * 0x9E3779B97F4A7C15ULL ^ seed;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ULL;
  return x ^ (x >> 29);
}

void FillPattern(uint8_t* p, size_t len, uint64_t offset, uint64_t seed) {
  for (size_t i = 0; i < len; i += 8) {
    const uint64_t w = PatternWord((offset + i) / 8, seed);
    std::memcpy(p + i, &w, 8);
  }
}

// Pieces of many sizes (512 B to 1 MiB, in 512-byte units) covering
// [0, bytes), in a shuffled order.
struct Piece {
  uint64_t offset;
  size_t len;
};
std::vector<Piece> Pieces(uint64_t bytes, std::mt19937_64* rng) {
  const size_t kSizes[] = {512, 4096, 4096, 8192, 65536, 131072, 1 << 20, 3584};
  std::vector<Piece> pieces;
  for (uint64_t at = 0; at < bytes;) {
    size_t len = kSizes[(*rng)() % (sizeof(kSizes) / sizeof(kSizes[0]))];
    len = static_cast<size_t>(std::min<uint64_t>(len, bytes - at));
    pieces.push_back({at, len});
    at += len;
  }
  std::shuffle(pieces.begin(), pieces.end(), *rng);
  return pieces;
}

// Runs fn on every piece from four threads at once; false when any fails.
template <typename Fn>
bool OnPieces(const std::vector<Piece>& pieces, Fn fn) {
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      Buffer buf = Allocate(1 << 20);
      for (size_t i = next++; i < pieces.size() && ok; i = next++) {
        if (!fn(pieces[i], buf.get())) ok = false;
      }
    });
  }
  for (auto& w : workers) w.join();
  return ok;
}

int Check(const std::string& self, const Settings& s) {
  const std::string& mode = s.mode;
  const bool xts = s.xts;
  if (geteuid() != 0) {
    std::printf("fuse_ceiling check skipped: needs root\n");
    return 77;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0 || !LoopDevicesAvailable()) {
    std::printf("fuse_ceiling check skipped: needs /dev/fuse and loop devices\n");
    return 77;
  }
  if (mode == "uring" && access(kUringParameter, F_OK) != 0) {
    std::printf("fuse_ceiling check skipped: this kernel has no FUSE over io_uring\n");
    return 77;
  }
  char tmpl[] = "/tmp/fuse-ceiling-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) Fatal("mkdtemp");
  const std::string dir = tmpl;
  constexpr uint64_t kBytes = 48ull << 20;
  int status = 0;
  {
    CCeilingDisk disk;
    CeilingOptions options;
    options.mode = mode;
    options.xts = xts;
    options.threads = 8;
    if (s.parallel_writes) options.extra.push_back("--parallel-writes");
    if (s.defer_taskrun) options.extra.push_back("--defer-taskrun");
    if (!s.pin) options.extra.push_back("--no-pin");
    if (!disk.Start(self, dir + "/disk", kBytes, options)) {
      std::printf("fuse_ceiling check (%s): cannot start: %s\n", mode.c_str(), disk.error().c_str());
      status = 1;
    } else {
      std::mt19937_64 rng(std::random_device{}());
      const uint64_t seed = rng();
      const int fd = open(disk.device().c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
      const int stick = open(disk.stick().c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
      CAesXtsCipher cipher;
      cipher.Init(kXtsDataUnitSize);
      cipher.SetKey(kBenchKey, kXtsKeySize, kAes256);
      std::string failure;
      std::mutex mu;
      auto fail = [&](const char* what, const Piece& p) {
        std::lock_guard<std::mutex> lock(mu);
        if (failure.empty()) {
          failure = std::string(what) + " at " + std::to_string(p.offset) + " (+" +
                    std::to_string(p.len) + ")";
        }
        return false;
      };
      if (fd < 0 || stick < 0) {
        failure = "cannot open the loop devices";
      } else if (!OnPieces(Pieces(kBytes, &rng), [&](const Piece& p, uint8_t* buf) {
                   FillPattern(buf, p.len, p.offset, seed);
                   return Transfer(fd, true, buf, p.len, p.offset) == static_cast<int64_t>(p.len) ||
                          fail("write failed", p);
                 })) {
      } else if (fsync(fd) != 0) {
        failure = std::string("fsync: ") + std::strerror(errno);
      } else if (!OnPieces(Pieces(kBytes, &rng), [&](const Piece& p, uint8_t* buf) {
                   std::vector<uint8_t> want(p.len);
                   FillPattern(want.data(), p.len, p.offset, seed);
                   if (Transfer(fd, false, buf, p.len, p.offset) != static_cast<int64_t>(p.len)) {
                     return fail("read failed", p);
                   }
                   return std::memcmp(buf, want.data(), p.len) == 0 ||
                          fail("read back differs", p);
                 })) {
      } else if (!OnPieces(Pieces(kBytes, &rng), [&](const Piece& p, uint8_t* buf) {
                   // What reached the stick, at the same place (encrypted
                   // with the disk's unit numbers under --xts).
                   std::vector<uint8_t> want(p.len);
                   FillPattern(want.data(), p.len, p.offset, seed);
                   if (Transfer(stick, false, buf, p.len, p.offset) != static_cast<int64_t>(p.len)) {
                     return fail("stick read failed", p);
                   }
                   if (xts) {
                     if (std::memcmp(buf, want.data(), p.len) == 0) return fail("stick holds plain text", p);
                     std::lock_guard<std::mutex> lock(mu);  // one cipher object here
                     cipher.Decrypt(buf, buf, p.len, p.offset / 512);
                   }
                   return std::memcmp(buf, want.data(), p.len) == 0 ||
                          fail("the stick differs", p);
                 })) {
      }
      // Past the end: nothing read, a write refused.
      if (failure.empty() && fd >= 0) {
        Buffer buf = Allocate(4096);
        if (pread(fd, buf.get(), 4096, static_cast<off_t>(kBytes)) != 0) failure = "read past the end";
        if (pwrite(fd, buf.get(), 4096, static_cast<off_t>(kBytes)) >= 0) failure = "write past the end";
      }
      if (fd >= 0) close(fd);
      if (stick >= 0) close(stick);
      if (failure.empty()) {
        std::printf("fuse_ceiling check (%s%s): %llu MiB written and read back through FUSE "
                    "and the loop device, the stick holds them\n",
                    mode.c_str(), xts ? ", xts" : "", static_cast<unsigned long long>(kBytes >> 20));
      } else {
        std::printf("fuse_ceiling check (%s%s) FAILED: %s\n", mode.c_str(), xts ? ", xts" : "",
                    failure.c_str());
        status = 1;
      }
    }
    disk.Stop();
  }
  rmdir(dir.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  Settings s;
  for (int i = 2; i < argc; ++i) {
    const std::string opt = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "fuse_ceiling: %s needs a value\n", opt.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (opt == "--backing") s.backing = value();
    else if (opt == "--mount") s.mount = value();
    else if (opt == "--size") s.size = std::strtoull(value().c_str(), nullptr, 10);
    else if (opt == "--mode") s.mode = value();
    else if (opt == "--threads") s.threads = std::atoi(value().c_str());
    else if (opt == "--ring-depth") s.ring_depth = std::max(1, std::atoi(value().c_str()));
    else if (opt == "--ready-fd") s.ready_fd = std::atoi(value().c_str());
    else if (opt == "--xts") s.xts = true;
    else if (opt == "--parallel-writes") s.parallel_writes = true;
    else if (opt == "--defer-taskrun") s.defer_taskrun = true;
    else if (opt == "--no-pin") s.pin = false;
    else {
      std::fprintf(stderr, "fuse_ceiling: unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  if (s.mode != "classic" && s.mode != "uring") {
    std::fprintf(stderr, "fuse_ceiling: --mode is classic or uring\n");
    return 2;
  }
  if (verb == "serve" && !s.backing.empty() && !s.mount.empty() && s.size > 0 && s.size % 512 == 0) {
    return Serve(s);
  }
  if (verb == "check") {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) Fatal("/proc/self/exe");
    self[n] = 0;
    return Check(self, s);
  }
  std::fprintf(stderr,
               "usage: fuse_ceiling serve --backing DEV --mount DIR --size BYTES "
               "[--mode classic|uring] [--threads N] [--ring-depth N] [--xts] "
               "[--parallel-writes] [--defer-taskrun] [--no-pin] [--ready-fd FD]\n"
               "       fuse_ceiling check [--mode classic|uring] [--xts] [server options]\n");
  return 2;
}
