// FUSE file per virtual disk, loop device, device link, probe and mount.
#define FUSE_USE_VERSION 35
#include "driver/vdisk/linux_volume_host.h"

#include <fuse_lowlevel.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "driver/base/driver_trace.h"
#include "driver/platform/loop_device.h"
#include "driver/platform/volume_probe.h"

namespace sarvo {
namespace {

constexpr fuse_ino_t kRootIno = 1;

int ErrnoFromStatus(NtStatus s) {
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
    default:
      return EIO;
  }
}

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
      fuse_reply_err(req, ErrnoFromStatus(status));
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
    fuse_reply_err(req, ErrnoFromStatus(request.status));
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
  io->data.assign(buf, buf + size);  // the session reuses its buffer
  SubmitIo(req, e, true, std::move(io));
}

void OpFlush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
void OpRelease(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
void OpFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }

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

}  // namespace


CLinuxVolumeHost::CLinuxVolumeHost(Options options) : m_options(std::move(options)) {}

CLinuxVolumeHost::~CLinuxVolumeHost() { Stop(); }

NtStatus CLinuxVolumeHost::Start() {
  if (!MakeDir(m_options.devices_dir, 0700) || !MakeDir(m_options.letters_dir, 0755) ||
      !MakeDir(m_options.drives_root, 0755)) {
    return StatusFromErrno(errno);
  }
  // A FUSE mount left by a daemon that died is cleared first.
  umount2(m_options.devices_dir.c_str(), MNT_DETACH);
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
  // Several receivers: copying write data out of the session's buffers is
  // not serialised behind one thread; every disk still has one worker.
  m_loop_thread = std::thread([this] {
    fuse_loop_config config{};
    config.clone_fd = 1;
    config.max_idle_threads = 8;
    fuse_session_loop_mt(m_session, &config);
  });
  return STATUS_SUCCESS;
}

void CLinuxVolumeHost::Stop() {
  if (m_session == nullptr) return;
  fuse_session_exit(m_session);
  fuse_session_unmount(m_session);
  if (m_loop_thread.joinable()) m_loop_thread.join();
  fuse_session_destroy(m_session);
  m_session = nullptr;
}

NtStatus CLinuxVolumeHost::Publish(const std::string& file_name,
                                   std::shared_ptr<DeviceObject> device, uint64_t size,
                                   bool read_only) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_by_name.count(file_name) != 0) return STATUS_OBJECT_NAME_COLLISION;
  const uint64_t ino = m_next_ino++;
  m_entries[ino] = Entry{file_name, std::move(device), size, read_only};
  m_by_name[file_name] = ino;
  return STATUS_SUCCESS;
}

void CLinuxVolumeHost::Unpublish(const std::string& file_name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_by_name.find(file_name);
  if (it == m_by_name.end()) return;
  m_entries.erase(it->second);
  m_by_name.erase(it);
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
  return m_options.drives_root + "/" + static_cast<char>(letter);
}

std::string CLinuxVolumeHost::LetterLink(char16_t letter) const {
  return m_options.letters_dir + "/" + static_cast<char>(letter);
}

NtStatus CLinuxVolumeHost::CreateLetter(const std::string& file_name, char16_t letter,
                                        bool read_only) {
  return AttachLetter(file_name, letter, read_only, true);
}

NtStatus CLinuxVolumeHost::CreateLetterUnmounted(const std::string& file_name,
                                                 char16_t letter, bool read_only) {
  return AttachLetter(file_name, letter, read_only, false);
}

NtStatus CLinuxVolumeHost::AttachLetter(const std::string& file_name, char16_t letter,
                                        bool read_only, bool mount_file_system) {
  static const char kFn[] = "CLinuxVolumeHost::CreateLetter";
  if (letter < u'A' || letter > u'Z') return STATUS_OBJECT_NAME_INVALID;
  const std::string link = LetterLink(letter);
  const std::string mount_point = MountPoint(letter);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    struct stat st {};
    if (m_letters.count(letter) != 0 || lstat(link.c_str(), &st) == 0 ||
        IsMountPoint(mount_point)) {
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
  if (status == STATUS_SUCCESS && !MakeDir(mount_point, 0755)) {
    status = StatusFromErrno(errno);
    unlink(link.c_str());
    DetachLoopDevice(loop);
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
  if (!mount_file_system) return STATUS_SUCCESS;
  // The probe and the mount read the disk through the FUSE file, whose
  // requests need m_mutex: it is not held here.
  // A volume with a file system the kernel knows is mounted, as a volume
  // that appears is mounted by the system; anything else stays unmounted.
  const std::string type = ProbeFileSystem(loop);
  if (KernelHasFileSystem(type)) {
    unsigned long flags = MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0);
    if (mount(loop.c_str(), mount_point.c_str(), type.c_str(), flags, nullptr) != 0) {
      SARVO_TRACE_ERROR(kFn, StatusFromErrno(errno));
    }
  }
  return STATUS_SUCCESS;
}

NtStatus CLinuxVolumeHost::Dismount(char16_t letter, bool force) {
  const std::string mount_point = MountPoint(letter);
  if (!IsMountPoint(mount_point)) return STATUS_SUCCESS;
  sync();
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
  rmdir(MountPoint(letter).c_str());
}

}  // namespace sarvo
