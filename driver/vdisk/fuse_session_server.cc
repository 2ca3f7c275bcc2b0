// One disk file through the FUSE library: the root of the file system is
// the disk file.
#define FUSE_USE_VERSION 312
#include "driver/vdisk/fuse_session_server.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "driver/base/driver_trace.h"
#include "driver/vdisk/device_disk.h"
#include "driver/vdisk/fuse_ring_server.h"
#include "driver/vdisk/linux_volume_host.h"

namespace sarvo {
namespace {

// Threads receiving FUSE requests on one connection: at most, and kept
// while idle (a thread started and ended per burst of requests costs more
// than it saves).
constexpr unsigned kFuseThreads = 40;
static_assert(kFuseThreads > static_cast<unsigned>(kMaxRequestsOnSendersThreads),
              "a thread stays free to receive");
constexpr unsigned kFuseIdleThreads = kFuseThreads;  // none ends while idle

const DiskFileEntry& Entry(fuse_req_t req) {
  return static_cast<CFuseSessionServer*>(fuse_req_userdata(req))->entry();
}

void FillAttr(const DiskFileEntry& e, struct stat* st) {
  std::memset(st, 0, sizeof(*st));
  st->st_ino = FUSE_ROOT_ID;
  st->st_mode = S_IFREG | (e.read_only ? 0400 : 0600);
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(e.size);
  st->st_blksize = 512;
  st->st_blocks = static_cast<blkcnt_t>(e.size / 512);
}

void OpInit(void*, fuse_conn_info* conn) {
  conn->max_write = kFuseMaxTransfer;
  conn->max_readahead = kFuseMaxTransfer;
  conn->max_background = 64;
  conn->congestion_threshold = 48;
}

void OpLookup(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, ENOTDIR); }

void OpGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  if (ino != FUSE_ROOT_ID) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct stat st;
  FillAttr(Entry(req), &st);
  fuse_reply_attr(req, &st, 0);
}

void OpOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  const DiskFileEntry& e = Entry(req);
  if (ino != FUSE_ROOT_ID) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  if (e.read_only && (fi->flags & O_ACCMODE) != O_RDONLY) {
    fuse_reply_err(req, EROFS);
    return;
  }
  // No page cache for the disk file: the loop device above it and the file
  // system above that cache already.
  fi->direct_io = 1;
  fi->keep_cache = 0;
  fuse_reply_open(req, fi);
}

// Sends one read, write or flush to the disk's device; the reply comes from
// the disk's worker through the completion, or from here when the device
// is gone.
void Submit(fuse_req_t req, const DiskFileEntry& e, uint8_t major, std::shared_ptr<DiskIo> io) {
  auto replied = std::make_shared<std::atomic<bool>>(false);
  io->complete = [req, major, replied](DiskIo& done, NtStatus status, uint32_t count) {
    if (replied->exchange(true)) return;
    if (status != STATUS_SUCCESS) {
      fuse_reply_err(req, FuseErrnoFromStatus(status));
    } else if (major == kIrpMjWrite && !done.discard) {
      fuse_reply_write(req, count);
    } else if (major == kIrpMjRead) {
      fuse_reply_buf(req, reinterpret_cast<const char*>(done.data.data()), count);
    } else {
      fuse_reply_err(req, 0);
    }
  };
  DeviceRequest request;
  request.major = major;
  request.io = io;
  CDeviceBase::DispatchRequest(e.device, request);
  if (request.status != STATUS_PENDING && !replied->exchange(true)) {
    fuse_reply_err(req, FuseErrnoFromStatus(request.status));
  }
}

void OpRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  const DiskFileEntry& e = Entry(req);
  if (ino != FUSE_ROOT_ID) {
    fuse_reply_err(req, EIO);
    return;
  }
  const uint64_t offset = static_cast<uint64_t>(off);
  if (offset >= e.size) {
    fuse_reply_buf(req, nullptr, 0);
    return;
  }
  auto io = std::make_shared<DiskIo>();
  io->offset = offset;
  io->length = static_cast<uint32_t>(std::min<uint64_t>(size, e.size - offset));
  Submit(req, e, kIrpMjRead, std::move(io));
}

void OpWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
             fuse_file_info*) {
  const DiskFileEntry& e = Entry(req);
  if (ino != FUSE_ROOT_ID) {
    fuse_reply_err(req, EIO);
    return;
  }
  const uint64_t offset = static_cast<uint64_t>(off);
  if (offset > e.size || size > e.size - offset) {
    fuse_reply_err(req, ENOSPC);
    return;
  }
  auto io = std::make_shared<DiskIo>();
  io->offset = offset;
  io->length = static_cast<uint32_t>(size);
  // The session reuses its buffer: the disk copies it if it keeps the
  // request past the dispatch.
  io->source = reinterpret_cast<const uint8_t*>(buf);
  Submit(req, e, kIrpMjWrite, std::move(io));
}

// fsync of the disk file (the loop device turns a file system's cache
// flush, and the flush that stands in for FUA, into one) and flush at its
// close: queued to the disk behind every request before it; the answer is
// 0 only once everything completed before it is on stable storage.
void SubmitFlush(fuse_req_t req, fuse_ino_t ino) {
  if (ino != FUSE_ROOT_ID) {
    fuse_reply_err(req, EIO);
    return;
  }
  Submit(req, Entry(req), kIrpMjFlushBuffers, std::make_shared<DiskIo>());
}

// A discard from the loop device above (fstrim, a mount with discard).
void OpFallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length,
                 fuse_file_info*) {
  const DiskFileEntry& e = Entry(req);
  if (ino != FUSE_ROOT_ID || offset < 0 || length < 0) {
    fuse_reply_err(req, EIO);
    return;
  }
  uint32_t n = 0;
  const int error = FuseDiscardRange(e, static_cast<uint32_t>(mode),
                                     static_cast<uint64_t>(offset),
                                     static_cast<uint64_t>(length), &n);
  if (error != 0 || n == 0) {
    fuse_reply_err(req, error);
    return;
  }
  auto io = std::make_shared<DiskIo>();
  io->discard = true;
  io->offset = static_cast<uint64_t>(offset);
  io->length = n;
  Submit(req, e, kIrpMjWrite, std::move(io));
}

void OpFlush(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) { SubmitFlush(req, ino); }
void OpRelease(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
void OpFsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) { SubmitFlush(req, ino); }

fuse_lowlevel_ops MakeOps() {
  fuse_lowlevel_ops ops;
  std::memset(&ops, 0, sizeof(ops));
  ops.init = OpInit;
  ops.lookup = OpLookup;
  ops.getattr = OpGetattr;
  ops.open = OpOpen;
  ops.read = OpRead;
  ops.write = OpWrite;
  ops.flush = OpFlush;
  ops.release = OpRelease;
  ops.fsync = OpFsync;
  ops.fallocate = OpFallocate;
  return ops;
}

const fuse_lowlevel_ops kOps = MakeOps();

}  // namespace

CFuseSessionServer::CFuseSessionServer(DiskFileEntry entry, ConnectionLostFn on_lost)
    : m_entry(std::move(entry)), m_on_lost(std::move(on_lost)) {}

CFuseSessionServer::~CFuseSessionServer() { Stop(); }

std::string CFuseSessionServer::Start(const std::string& path) {
  m_stopping = false;
  // The library mounts with the root's type taken from the mount point: a
  // regular file here.
  const char* argv[] = {"sarvod", "-o", "fsname=sarvo,subtype=sarvo"};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  m_session = fuse_session_new(&args, &kOps, sizeof(kOps), this);
  fuse_opt_free_args(&args);  // the session may have copied them
  if (m_session == nullptr) return "fuse_session_new failed";
  if (fuse_session_mount(m_session, path.c_str()) != 0) {
    fuse_session_destroy(m_session);
    m_session = nullptr;
    return "cannot mount " + path;
  }
  m_path = path;
  m_connection = FuseConnectionAt(path);
  // Several receivers: a request that depends on nothing in flight is
  // carried out on the thread that received it, so there are enough of
  // them for a full queue of the loop device above without starting and
  // ending threads all the time.
  fuse_loop_config* config = fuse_loop_cfg_create();
  if (config == nullptr) {
    fuse_session_unmount(m_session);
    AbortFuseConnection(m_connection);
    fuse_session_destroy(m_session);
    m_session = nullptr;
    return "out of memory";
  }
  fuse_loop_cfg_set_clone_fd(config, 1);
  fuse_loop_cfg_set_max_threads(config, kFuseThreads);
  fuse_loop_cfg_set_idle_threads(config, kFuseIdleThreads);
  m_loop_thread = std::thread([this, config] {
    fuse_session_loop_mt(m_session, config);
    fuse_loop_cfg_destroy(config);
    // The loop ends with the connection: by Stop, or because the
    // connection died under the disk.
    if (!m_stopping.load() && m_on_lost) m_on_lost();
  });
  return "";
}

void CFuseSessionServer::Stop() {
  if (m_session == nullptr) return;
  m_stopping = true;
  fuse_session_exit(m_session);
  fuse_session_unmount(m_session);
  // The library leaves the mount of a connection that died in place.
  umount2(m_path.c_str(), MNT_DETACH);
  // A lazy unmount leaves the connection up while anything still holds the
  // file (a loop device whose detach waits for its last user): ended here,
  // so the receivers return and what still waits fails.
  AbortFuseConnection(m_connection);
  m_connection = 0;
  if (m_loop_thread.joinable()) m_loop_thread.join();
  fuse_session_destroy(m_session);
  m_session = nullptr;
}

}  // namespace sarvo
