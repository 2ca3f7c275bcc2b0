// FUSE file per virtual disk, loop device, device link, probe and mount.
#include "driver/vdisk/linux_volume_host.h"

#include <dirent.h>
#include <fcntl.h>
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
#include "driver/vdisk/fuse_session_server.h"

namespace sarvo {
namespace {

// How long a dismount waits for programs that only have the letter's device
// open to close it, and how often it looks again.
constexpr std::chrono::milliseconds kTransientUseWait{1000};
constexpr std::chrono::milliseconds kTransientUseStep{25};

bool MakeDir(const std::string& path, mode_t mode) {
  return mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

// True when the file system on loop (by its UUID) is mounted through
// another virtual disk: a loop device over a disk file of this daemon's
// kind (a FUSE mount of it, or a file in one: a folder of disk files).
// *where gets "<device> on <mount point>".
bool MountedElsewhere(const std::string& loop, std::string* where) {
  const std::string uuid = ProbeUuid(loop);
  if (uuid.empty()) return false;
  struct stat own {};
  if (stat(loop.c_str(), &own) != 0) return false;
  const std::vector<MountInfoEntry> mounts = ReadMountInfo();
  std::vector<std::string> disk_folders;  // FUSE mounts holding virtual disk files
  for (const MountInfoEntry& m : mounts) {
    if (m.fs_type == "fuse.sarvo") disk_folders.push_back(m.mount_point);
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
      virtual_disk = virtual_disk || backing == folder || backing.rfind(folder + "/", 0) == 0;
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
  // What a daemon that died left behind is cleared first.
  RecoverLeftovers();
  // Without FUSE no disk file can be served: said now, not at each mount.
  const int fuse_fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse_fd < 0) {
    const NtStatus status = STATUS_NO_SUCH_DEVICE;
    SARVO_TRACE_MSG(CDriverTrace::kLevelError, kFn, "/dev/fuse: %s", std::strerror(errno));
    return status;
  }
  close(fuse_fd);
  m_ring = FuseRingAllowed();
  std::fprintf(stderr, "sarvod: disk files served %s, a FUSE connection each\n",
               m_ring ? "over io_uring" : "through /dev/fuse");
  {
    std::lock_guard<std::mutex> lock(m_lost_mutex);
    m_lost_stop = false;
  }
  if (!m_lost_thread.joinable()) m_lost_thread = std::thread([this] { LostThread(); });
  return STATUS_SUCCESS;
}

void CLinuxVolumeHost::Stop() {
  SetConnectionLostHandler(nullptr);
  {
    std::lock_guard<std::mutex> lock(m_lost_mutex);
    m_lost_stop = true;
  }
  m_lost_event.notify_all();
  if (m_lost_thread.joinable()) m_lost_thread.join();
  // Disks still published (a removal that failed): their servers end.
  std::map<std::string, Disk> left;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    left.swap(m_disks);
  }
  for (auto& [name, disk] : left) {
    if (disk.server != nullptr) disk.server->Stop();
    unlink(DiskFilePath(name).c_str());
  }
  if (m_lock_fd >= 0) {
    close(m_lock_fd);
    m_lock_fd = -1;
  }
}

void CLinuxVolumeHost::SetConnectionLostHandler(
    std::function<void(const std::string& file_name)> handler) {
  std::lock_guard<std::mutex> lock(m_handler_mutex);
  m_on_lost = std::move(handler);
}

void CLinuxVolumeHost::ConnectionLost(const std::string& file_name) {
  static const char kFn[] = "CLinuxVolumeHost::ConnectionLost";
  SARVO_TRACE_MSG(CDriverTrace::kLevelError, kFn, "the FUSE connection of %s ended",
                  file_name.c_str());
  std::fprintf(stderr, "sarvod: the FUSE connection of %s ended; its volume is dropped\n",
               file_name.c_str());
  {
    std::lock_guard<std::mutex> lock(m_lost_mutex);
    m_lost.push_back(file_name);
  }
  m_lost_event.notify_all();
}

// The handler drops the volume, which stops the disk's server: never on the
// server's own threads.
void CLinuxVolumeHost::LostThread() {
  for (;;) {
    std::string name;
    {
      std::unique_lock<std::mutex> lock(m_lost_mutex);
      m_lost_event.wait(lock, [this] { return m_lost_stop || !m_lost.empty(); });
      if (m_lost_stop) return;
      name = std::move(m_lost.front());
      m_lost.pop_front();
    }
    std::lock_guard<std::mutex> lock(m_handler_mutex);
    if (m_on_lost) m_on_lost(name);
  }
}

std::string CLinuxVolumeHost::DiskFilePath(const std::string& file_name) const {
  return m_options.devices_dir + "/" + file_name;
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
  std::vector<std::string> disk_mounts;  // the devices folder or a disk file in it
  for (const MountInfoEntry& m : mounts) {
    if ((m.mount_point != devices && !IsUnder(m.mount_point, devices)) ||
        m.fs_type.rfind("fuse", 0) != 0) {
      continue;
    }
    disk_mounts.push_back(m.mount_point);
    const std::string abort_path =
        "/sys/fs/fuse/connections/" + std::to_string(m.minor) + "/abort";
    int fd = open(abort_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      if (write(fd, "1", 1) == 1) note("aborted the FUSE connection of " + m.mount_point);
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
  // The old disk files: their mounts (deepest first), then the files.
  std::sort(disk_mounts.begin(), disk_mounts.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& point : disk_mounts) {
    if (umount2(point.c_str(), MNT_DETACH) == 0) note("unmounted " + point);
  }
  for (const std::string& name : FolderEntries(devices)) {
    const std::string file = devices + "/" + name;
    struct stat st {};
    if (lstat(file.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && unlink(file.c_str()) == 0) {
      note("removed disk file " + file);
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
  static const char kFn[] = "CLinuxVolumeHost::PublishDisk";
  if (file_name.empty() || file_name.find('/') != std::string::npos || file_name[0] == '.') {
    return STATUS_OBJECT_NAME_INVALID;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_disks.count(file_name) != 0) return STATUS_OBJECT_NAME_COLLISION;
    m_disks[file_name] = Disk{};  // reserved while it is set up
  }
  // The mount point: a regular file of the devices folder, the root of the
  // disk's own FUSE file system once mounted.
  const std::string path = DiskFilePath(file_name);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  NtStatus status = fd >= 0 ? STATUS_SUCCESS : StatusFromErrno(errno);
  if (fd >= 0) close(fd);
  DiskFileEntry entry{file_name, std::move(device), size, read_only, starts_without_blocking};
  ConnectionLostFn lost = [this, file_name] { ConnectionLost(file_name); };
  std::unique_ptr<IDiskFileServer> server;
  std::string why;
  if (status == STATUS_SUCCESS && m_ring) {
    server = std::make_unique<CFuseRingServer>(entry, lost);
    why = server->Start(path);
    if (!why.empty()) {
      SARVO_TRACE_MSG(CDriverTrace::kLevelError, kFn, "FUSE over io_uring for %s: %s",
                      file_name.c_str(), why.c_str());
      server.reset();
    }
  }
  if (status == STATUS_SUCCESS && server == nullptr) {
    server = std::make_unique<CFuseSessionServer>(entry, lost);
    why = server->Start(path);
    if (!why.empty()) {
      SARVO_TRACE_MSG(CDriverTrace::kLevelError, kFn, "FUSE for %s: %s", file_name.c_str(),
                      why.c_str());
      server.reset();
      status = STATUS_NO_SUCH_DEVICE;
    }
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  if (status != STATUS_SUCCESS) {
    m_disks.erase(file_name);
    unlink(path.c_str());
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  m_disks[file_name].server = std::move(server);
  return STATUS_SUCCESS;
}

void CLinuxVolumeHost::Unpublish(const std::string& file_name) {
  std::unique_ptr<IDiskFileServer> server;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_disks.find(file_name);
    if (it == m_disks.end() || it->second.server == nullptr) return;
    server = std::move(it->second.server);
    m_disks.erase(it);
  }
  // Without m_mutex: the server's threads end here, and what they still
  // answer may need the host.
  server->Stop();
  unlink(DiskFilePath(file_name).c_str());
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
