// FUSE file per virtual disk, loop device, device link, probe and mount.
#define FUSE_USE_VERSION 312
#include "driver/vdisk/linux_volume_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "driver/base/driver_trace.h"
#include "driver/platform/device_usage.h"
#include "driver/platform/loop_device.h"
#include "driver/platform/mount_point.h"
#include "driver/platform/owned_mount.h"
#include "driver/platform/volume_probe.h"
#include "driver/platform/volume_sync.h"
#include "driver/vdisk/device_disk.h"
#include "driver/vdisk/fuse_ring_server.h"

namespace sarvo {
namespace {

constexpr fuse_ino_t kRootIno = 1;
// Threads receiving FUSE requests: at most, and kept while idle (a thread
// started and ended per burst of requests costs more than it saves).
constexpr unsigned kFuseThreads = 40;
static_assert(kFuseThreads > static_cast<unsigned>(kMaxRequestsOnSendersThreads), "a thread stays free to receive");
constexpr unsigned kFuseIdleThreads = kFuseThreads;  // none ends while idle
// How long a dismount waits for programs that only have the letter's device
// open to close it, and how often it looks again.
constexpr std::chrono::milliseconds kTransientUseWait{1000};
constexpr std::chrono::milliseconds kTransientUseStep{25};

CLinuxVolumeHost* Host(fuse_req_t req) {
  return static_cast<CLinuxVolumeHost*>(fuse_req_userdata(req));
}

void FillAttr(fuse_ino_t ino, const CLinuxVolumeHost::Entry* e, struct stat* st) {
  std::memset(st, 0, sizeof(*st));
  st->st_ino = ino;
  if (e == nullptr) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else {
    st->st_mode = S_IFREG | (e->read_only ? 0400 : 0600);
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(e->size);
    st->st_blksize = 512;
    st->st_blocks = static_cast<blkcnt_t>(e->size / 512);
  }
}

void OpInit(void*, fuse_conn_info* conn) {
  conn->max_write = kFuseMaxTransfer;
  conn->max_readahead = kFuseMaxTransfer;
  conn->max_background = 64;
  conn->congestion_threshold = 48;
}

void OpLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  uint64_t ino;
  CLinuxVolumeHost::Entry e;
  if (parent != kRootIno || !Host(req)->FindIno(name, &ino, &e)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  fuse_entry_param param;
  std::memset(&param, 0, sizeof(param));
  param.ino = ino;
  FillAttr(ino, &e, &param.attr);
  fuse_reply_entry(req, &param);
}

void OpGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  struct stat st;
  if (ino == kRootIno) {
    FillAttr(ino, nullptr, &st);
    fuse_reply_attr(req, &st, 0);
    return;
  }
  CLinuxVolumeHost::Entry e;
  if (!Host(req)->FindEntry(ino, &e)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  FillAttr(ino, &e, &st);
  fuse_reply_attr(req, &st, 0);
}

void OpReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  if (ino != kRootIno) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  std::vector<std::pair<uint64_t, std::string>> names = {{kRootIno, "."}, {kRootIno, ".."}};
  for (const auto& [i, e] : Host(req)->Entries()) names.emplace_back(i, e.name);
  std::vector<char> buf(size);
  size_t used = 0;
  for (size_t k = static_cast<size_t>(off); k < names.size(); ++k) {
    struct stat st;
    std::memset(&st, 0, sizeof(st));
    st.st_ino = names[k].first;
    st.st_mode = k < 2 ? S_IFDIR : S_IFREG;
    size_t need = fuse_add_direntry(req, buf.data() + used, size - used,
                                    names[k].second.c_str(), &st, static_cast<off_t>(k + 1));
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void OpOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  CLinuxVolumeHost::Entry e;
  if (!Host(req)->FindEntry(ino, &e)) {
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

// Sends one read or write to the disk's device; the reply comes from the
// disk's worker through the completion, or from here when the device is
// gone.
void SubmitIo(fuse_req_t req, const CLinuxVolumeHost::Entry& e, bool write,
              std::shared_ptr<DiskIo> io) {
  auto replied = std::make_shared<std::atomic<bool>>(false);
  io->complete = [req, write, replied](DiskIo& done, NtStatus status, uint32_t count) {
    if (replied->exchange(true)) return;
    if (status != STATUS_SUCCESS) {
      fuse_reply_err(req, FuseErrnoFromStatus(status));
    } else if (write) {
      fuse_reply_write(req, count);
    } else {
      fuse_reply_buf(req, reinterpret_cast<const char*>(done.data.data()), count);
    }
  };
  DeviceRequest request;
  request.major = write ? kIrpMjWrite : kIrpMjRead;
  request.io = io;
  CDeviceBase::DispatchRequest(e.device, request);
  if (request.status != STATUS_PENDING && !replied->exchange(true)) {
    fuse_reply_err(req, FuseErrnoFromStatus(request.status));
  }
}

void OpRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  CLinuxVolumeHost::Entry e;
  if (!Host(req)->FindEntry(ino, &e)) {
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
  SubmitIo(req, e, false, std::move(io));
}

void OpWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
             fuse_file_info*) {
  CLinuxVolumeHost::Entry e;
  if (!Host(req)->FindEntry(ino, &e)) {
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
  SubmitIo(req, e, true, std::move(io));
}

// fsync of the disk file (the loop device turns a file system's cache
// flush, and the flush that stands in for FUA, into one) and flush at its
// close: queued to the disk behind every request before it; the answer is
// 0 only once everything completed before it is on stable storage.
void SubmitFlush(fuse_req_t req, fuse_ino_t ino) {
  CLinuxVolumeHost::Entry e;
  if (!Host(req)->FindEntry(ino, &e)) {
    fuse_reply_err(req, EIO);
    return;
  }
  auto replied = std::make_shared<std::atomic<bool>>(false);
  auto io = std::make_shared<DiskIo>();
  io->complete = [req, replied](DiskIo&, NtStatus status, uint32_t) {
    if (replied->exchange(true)) return;
    fuse_reply_err(req, status == STATUS_SUCCESS ? 0 : FuseErrnoFromStatus(status));
  };
  DeviceRequest request;
  request.major = kIrpMjFlushBuffers;
  request.io = io;
  CDeviceBase::DispatchRequest(e.device, request);
  if (request.status != STATUS_PENDING && !replied->exchange(true)) {
    fuse_reply_err(req, FuseErrnoFromStatus(request.status));
  }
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
  ops.readdir = OpReaddir;
  ops.open = OpOpen;
  ops.read = OpRead;
  ops.write = OpWrite;
  ops.flush = OpFlush;
  ops.release = OpRelease;
  ops.fsync = OpFsync;
  return ops;
}

const fuse_lowlevel_ops kOps = MakeOps();

bool MakeDir(const std::string& path, mode_t mode) {
  return mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

// True when the file system on loop (by its UUID) is mounted through
// another virtual disk: a loop device over a file in any FUSE mount of this
// daemon's kind. *where gets "<device> on <mount point>".
bool MountedElsewhere(const std::string& loop, std::string* where) {
  const std::string uuid = ProbeUuid(loop);
  if (uuid.empty()) return false;
  struct stat own {};
  if (stat(loop.c_str(), &own) != 0) return false;
  const std::vector<MountInfoEntry> mounts = ReadMountInfo();
  std::vector<std::string> disk_folders;  // FUSE mounts holding virtual disk files
  for (const MountInfoEntry& m : mounts) {
    if (m.fs_type == "fuse.sarvo") disk_folders.push_back(m.mount_point + "/");
  }
  for (const MountInfoEntry& m : mounts) {
    struct stat st {};
    if (m.source.rfind("/dev/loop", 0) != 0 || stat(m.source.c_str(), &st) != 0 ||
        !S_ISBLK(st.st_mode) || st.st_rdev == own.st_rdev) {
      continue;
    }
    const std::string backing = LoopBackingFile(m.source);
    bool virtual_disk = false;
    for (const std::string& folder : disk_folders) {
      virtual_disk = virtual_disk || backing.rfind(folder, 0) == 0;
    }
    if (virtual_disk && ProbeUuid(m.source) == uuid) {
      *where = m.source + " on " + m.mount_point;
      return true;
    }
  }
  return false;
}

}  // namespace


CLinuxVolumeHost::CLinuxVolumeHost(Options options) : m_options(std::move(options)) {}

CLinuxVolumeHost::~CLinuxVolumeHost() { Stop(); }

NtStatus CLinuxVolumeHost::Start() {
  static const char kFn[] = "CLinuxVolumeHost::Start";
  if (!MakeDir(m_options.devices_dir, 0700) || !MakeDir(m_options.letters_dir, 0755) ||
      !MakeDir(m_options.drives_root, 0755)) {
    return StatusFromErrno(errno);
  }
  // One daemon per folder set: a live one keeps its volumes. The lock goes
  // with the process, so a daemon that was killed leaves it free.
  if (m_lock_fd < 0) {
    const std::string lock_path = m_options.devices_dir + ".lock";
    m_lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_lock_fd < 0) return StatusFromErrno(errno);
    if (flock(m_lock_fd, LOCK_EX | LOCK_NB) != 0) {
      const NtStatus status = errno == EWOULDBLOCK ? STATUS_DEVICE_BUSY : StatusFromErrno(errno);
      close(m_lock_fd);
      m_lock_fd = -1;
      SARVO_TRACE_ERROR(kFn, status);
      return status;
    }
  }
  // What a daemon that died left behind is cleared first, its FUSE mount
  // last.
  RecoverLeftovers();
  umount2(m_options.devices_dir.c_str(), MNT_DETACH);
  if (FuseRingAllowed()) {
    auto ring = std::make_unique<CFuseRingServer>(this);
    const std::string why = ring->Start(m_options.devices_dir);
    if (why.empty()) {
      m_ring = std::move(ring);
      std::fprintf(stderr, "sarvod: disk files served over io_uring\n");
      return STATUS_SUCCESS;
    }
    std::fprintf(stderr, "sarvod: disk files served through /dev/fuse (io_uring: %s)\n",
                 why.c_str());
    SARVO_TRACE_MSG(CDriverTrace::kLevelError, kFn, "FUSE over io_uring: %s", why.c_str());
  }
  const char* argv[] = {"sarvod", "-o", "fsname=sarvo,subtype=sarvo"};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  m_session = fuse_session_new(&args, &kOps, sizeof(kOps), this);
  fuse_opt_free_args(&args);  // the session may have copied them
  if (m_session == nullptr) return STATUS_UNSUCCESSFUL;
  if (fuse_session_mount(m_session, m_options.devices_dir.c_str()) != 0) {
    fuse_session_destroy(m_session);
    m_session = nullptr;
    return STATUS_NO_SUCH_DEVICE;
  }
  // Several receivers: a request that depends on nothing in flight is
  // carried out on the thread that received it, so there are enough of
  // them for a full queue of the loop device above (and its neighbours')
  // without starting and ending threads all the time.
  fuse_loop_config* config = fuse_loop_cfg_create();
  if (config == nullptr) {
    fuse_session_unmount(m_session);
    fuse_session_destroy(m_session);
    m_session = nullptr;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  fuse_loop_cfg_set_clone_fd(config, 1);
  fuse_loop_cfg_set_max_threads(config, kFuseThreads);
  fuse_loop_cfg_set_idle_threads(config, kFuseIdleThreads);
  m_loop_thread = std::thread([this, config] {
    fuse_session_loop_mt(m_session, config);
    fuse_loop_cfg_destroy(config);
  });
  return STATUS_SUCCESS;
}

void CLinuxVolumeHost::Stop() {
  if (m_ring != nullptr) {
    m_ring->Stop();
    m_ring.reset();
  }
  if (m_session != nullptr) {
    fuse_session_exit(m_session);
    fuse_session_unmount(m_session);
    if (m_loop_thread.joinable()) m_loop_thread.join();
    fuse_session_destroy(m_session);
    m_session = nullptr;
  }
  if (m_lock_fd >= 0) {
    close(m_lock_fd);
    m_lock_fd = -1;
  }
}

namespace {

// path with symbolic links and "." / ".." resolved in its folder (the
// last part itself is not touched: it may be a dead FUSE mount).
std::string ResolvedPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  char buf[PATH_MAX];
  if (realpath(parent.c_str(), buf) == nullptr) return path;
  std::string resolved = buf;
  if (resolved != "/") resolved += '/';
  return resolved + path.substr(slash == std::string::npos ? 0 : slash + 1);
}

bool IsUnder(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

}  // namespace

std::vector<std::string> CLinuxVolumeHost::RecoverLeftovers() {
  static const char kFn[] = "CLinuxVolumeHost::RecoverLeftovers";
  std::vector<std::string> done;
  auto note = [&](const std::string& line) {
    SARVO_TRACE_MSG(CDriverTrace::kLevelProgress, kFn, "%s", line.c_str());
    std::fprintf(stderr, "sarvod: recovery: %s\n", line.c_str());
    done.push_back(line);
  };
  const std::string devices = ResolvedPath(m_options.devices_dir);
  const std::string drives = ResolvedPath(m_options.drives_root);
  const std::string letters = ResolvedPath(m_options.letters_dir);

  // The old FUSE connection: aborted, so the kernel answers every request
  // on it with an error at once instead of waiting for a server that is
  // gone.
  std::vector<MountInfoEntry> mounts = ReadMountInfo();
  for (const MountInfoEntry& m : mounts) {
    if (m.mount_point != devices || m.fs_type.rfind("fuse", 0) != 0) continue;
    const std::string abort_path =
        "/sys/fs/fuse/connections/" + std::to_string(m.minor) + "/abort";
    int fd = open(abort_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      if (write(fd, "1", 1) == 1) note("aborted the FUSE connection of " + devices);
      close(fd);
    }
  }
  // Mounts under the drives root, deepest first, detached lazily: the
  // disks behind them are gone, so nothing can be written back anyway.
  std::vector<std::string> stale;
  for (const MountInfoEntry& m : mounts) {
    if (IsUnder(m.mount_point, drives)) stale.push_back(m.mount_point);
  }
  std::sort(stale.begin(), stale.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& point : stale) {
    if (umount2(point.c_str(), MNT_DETACH) == 0) {
      note("unmounted " + point);
    } else {
      note("could not unmount " + point + ": " + std::strerror(errno));
    }
  }
  // Loop devices over the old disk files, and those stacked on them.
  std::vector<std::string> loops, stacked;
  std::vector<std::pair<std::string, std::string>> all;  // device, backing file
  for (const std::string& name : FolderEntries("/sys/block")) {
    if (name.rfind("loop", 0) != 0) continue;
    const std::string device = "/dev/" + name;
    const std::string backing = LoopBackingFile(device);
    if (!backing.empty()) all.emplace_back(device, backing);
  }
  for (const auto& [device, backing] : all) {
    if (IsUnder(backing, devices)) loops.push_back(device);
  }
  for (const auto& [device, backing] : all) {
    if (std::find(loops.begin(), loops.end(), backing) != loops.end()) {
      stacked.push_back(device);
    }
  }
  for (const std::vector<std::string>* list : {&stacked, &loops}) {
    for (const std::string& device : *list) {
      const NtStatus s = DetachLoopDevice(device);
      char code[16];
      std::snprintf(code, sizeof(code), "%08X", s);
      note(s == STATUS_SUCCESS ? "detached " + device
                               : "could not detach " + device + ": " + code);
    }
  }
  // Letter links, empty mount points and per-user folders: no letter is
  // this daemon's yet.
  for (const std::string& name : FolderEntries(letters)) {
    const std::string link = letters + "/" + name;
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && unlink(link.c_str()) == 0) {
      note("removed letter link " + link);
    }
  }
  for (const std::string& path : RemoveAllMountPoints(drives)) {
    note("removed mount point " + path);
  }
  return done;
}

NtStatus CLinuxVolumeHost::Publish(const std::string& file_name,
                                   std::shared_ptr<DeviceObject> device, uint64_t size,
                                   bool read_only) {
  return PublishDisk(file_name, std::move(device), size, read_only, false);
}

NtStatus CLinuxVolumeHost::PublishDisk(const std::string& file_name,
                                       std::shared_ptr<DeviceObject> device, uint64_t size,
                                       bool read_only, bool starts_without_blocking) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_by_name.count(file_name) != 0) return STATUS_OBJECT_NAME_COLLISION;
  const uint64_t ino = m_next_ino++;
  m_entries[ino] = Entry{file_name, std::move(device), size, read_only, starts_without_blocking};
  m_by_name[file_name] = ino;
  return STATUS_SUCCESS;
}

void CLinuxVolumeHost::Unpublish(const std::string& file_name) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_by_name.find(file_name);
    if (it == m_by_name.end()) return;
    m_entries.erase(it->second);
    m_by_name.erase(it);
  }
  // Without m_mutex: the kernel takes the folder's lock for this, and a
  // lookup in the folder holds that lock while it waits for our answer,
  // which needs m_mutex.
  if (m_ring != nullptr) m_ring->InvalidateEntry(file_name);
  if (m_session != nullptr) {
    // Forget the kernel's cached entry so the name is gone at once.
    fuse_lowlevel_notify_inval_entry(m_session, kRootIno, file_name.c_str(),
                                     file_name.size());
  }
}

bool CLinuxVolumeHost::FindEntry(uint64_t ino, Entry* entry) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_entries.find(ino);
  if (it == m_entries.end()) return false;
  *entry = it->second;
  return true;
}

bool CLinuxVolumeHost::FindIno(const std::string& name, uint64_t* ino, Entry* entry) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_by_name.find(name);
  if (it == m_by_name.end()) return false;
  *ino = it->second;
  *entry = m_entries[it->second];
  return true;
}

std::map<uint64_t, CLinuxVolumeHost::Entry> CLinuxVolumeHost::Entries() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_entries;
}

std::string CLinuxVolumeHost::MountPoint(char16_t letter) const {
  return FindMountPoint(m_options.drives_root, letter);
}

std::string CLinuxVolumeHost::LetterLink(char16_t letter) const {
  return m_options.letters_dir + "/" + static_cast<char>(letter);
}

NtStatus CLinuxVolumeHost::CreateLetter(const std::string& file_name, char16_t letter,
                                        bool read_only, const VolumeOwner& owner) {
  return AttachLetter(file_name, letter, read_only, true, owner);
}

NtStatus CLinuxVolumeHost::CreateLetterUnmounted(const std::string& file_name,
                                                 char16_t letter, bool read_only,
                                                 const VolumeOwner& owner) {
  return AttachLetter(file_name, letter, read_only, false, owner);
}

NtStatus CLinuxVolumeHost::AttachLetter(const std::string& file_name, char16_t letter,
                                        bool read_only, bool mount_file_system,
                                        const VolumeOwner& owner) {
  static const char kFn[] = "CLinuxVolumeHost::CreateLetter";
  if (letter < u'A' || letter > u'Z') return STATUS_OBJECT_NAME_INVALID;
  const std::string link = LetterLink(letter);
  std::string mount_point = MountPoint(letter);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    struct stat st {};
    if (m_letters.count(letter) != 0 || lstat(link.c_str(), &st) == 0 ||
        (!mount_point.empty() && IsMountPoint(mount_point))) {
      return STATUS_OBJECT_NAME_COLLISION;
    }
    m_letters[letter] = Letter{};  // reserved while it is set up
  }
  LoopAttachOptions options;
  options.read_only = read_only;
  options.direct_io = true;
  std::string loop;
  NtStatus status =
      AttachLoopDevice(m_options.devices_dir + "/" + file_name, options, &loop);
  if (status == STATUS_SUCCESS && symlink(loop.c_str(), link.c_str()) != 0) {
    status = StatusFromErrno(errno);
    DetachLoopDevice(loop);
  }
  // An unmounted folder of the letter left in another user's folder goes
  // first, so the letter has one mount point only.
  if (status == STATUS_SUCCESS) RemoveMountPoints(m_options.drives_root, letter);
  if (status == STATUS_SUCCESS) {
    if (const int error = MakeMountPoint(m_options.drives_root, owner, letter, &mount_point);
        error != 0) {
      status = StatusFromErrno(error);
      unlink(link.c_str());
      DetachLoopDevice(loop);
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (status != STATUS_SUCCESS) {
      m_letters.erase(letter);
    } else {
      m_letters[letter].loop = loop;
    }
  }
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  // The probe and the mount read the disk through the FUSE file, whose
  // requests need m_mutex: it is not held here.
  const std::string type = ProbeFileSystem(loop);
  std::string elsewhere;
  if (KernelHasFileSystem(type) && MountedElsewhere(loop, &elsewhere)) {
    // The same volume mounted through another virtual disk (another
    // daemon's, or one left by a daemon that died): a second mount of one
    // file system would corrupt it. The letter is taken back.
    SARVO_TRACE_MSG(CDriverTrace::kLevelError, kFn, "%s is mounted already: %s", loop.c_str(),
                    elsewhere.c_str());
    RemoveLetter(letter);
    return STATUS_DEVICE_BUSY;
  }
  if (!mount_file_system) return STATUS_SUCCESS;
  // A volume with a file system the kernel knows is mounted, as a volume
  // that appears is mounted by the system; anything else stays unmounted.
  if (KernelHasFileSystem(type)) {
    if (const int error = MountForOwner(loop, mount_point, type, read_only, owner); error != 0) {
      SARVO_TRACE_ERROR(kFn, StatusFromErrno(error));
    }
  }
  return STATUS_SUCCESS;
}

NtStatus CLinuxVolumeHost::Dismount(char16_t letter, bool force) {
  static const char kFn[] = "CLinuxVolumeHost::Dismount";
  const std::string mount_point = MountPoint(letter);
  std::string loop;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_letters.find(letter);
    if (it != m_letters.end()) loop = it->second.loop;
  }
  if (!force && !loop.empty()) {
    // The letter's block device used anywhere but at its own mount point
    // (mounted elsewhere, held by another device, opened by a program):
    // removing the disk under that user would lose its data.
    DeviceUseOptions options;
    options.ignore_mount_points = {mount_point};
    DeviceUse use = QueryDeviceUse(loop, options);
    // A program that merely has the device open (udev and blkid probing it
    // after a write, a disk listing, a daemon checking its own mounts) is
    // given a moment to close it; the volume goes only once nothing holds
    // it. A mount, a holder or swap is a lasting use and is refused at once.
    for (auto waited = std::chrono::milliseconds(0);
         use.InUse() && use.mounts.empty() && use.holders.empty() && !use.swap &&
         waited < kTransientUseWait;
         waited += kTransientUseStep) {
      std::this_thread::sleep_for(kTransientUseStep);
      use = QueryDeviceUse(loop, options);
    }
    if (use.InUse()) {
      SARVO_TRACE_MSG(CDriverTrace::kLevelError, kFn, "%s in use: %s", loop.c_str(),
                      use.Describe().c_str());
      return STATUS_UNSUCCESSFUL;
    }
  }
  if (mount_point.empty() || !IsMountPoint(mount_point)) return STATUS_SUCCESS;
  // The volume's own file system to its disk first, the more so before a
  // lazy unmount, which leaves a busy one behind: syncfs of this mount, not
  // sync(), which would wait for every device on the machine (one that
  // stopped answering held Unmount for minutes).
  if (const int error = SyncMountedFileSystem(mount_point); error != 0) {
    SARVO_TRACE_MSG(CDriverTrace::kLevelError, kFn, "syncfs %s: %s", mount_point.c_str(),
                    std::strerror(error));
  }
  if (umount2(mount_point.c_str(), force ? MNT_DETACH : 0) == 0) return STATUS_SUCCESS;
  if (errno == EINVAL) return STATUS_SUCCESS;  // not mounted after all
  // Files open on the volume: it can not be locked.
  return errno == EBUSY ? STATUS_ACCESS_DENIED : StatusFromErrno(errno);
}

void CLinuxVolumeHost::RemoveLetter(char16_t letter) {
  std::string loop;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_letters.find(letter);
    if (it == m_letters.end()) return;
    loop = it->second.loop;
    m_letters.erase(it);
  }
  unlink(LetterLink(letter).c_str());
  if (!loop.empty()) DetachLoopDevice(loop);
  RemoveMountPoints(m_options.drives_root, letter);
}

}  // namespace sarvo
