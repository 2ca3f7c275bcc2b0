// FUSE file per virtual disk, loop device, device link, probe and mount.
#include "driver/vdisk/linux_volume_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
#include "driver/platform/block_open.h"
#include "driver/platform/device_usage.h"
#include "driver/platform/loop_device.h"
#include "driver/platform/mount_point.h"
#include "driver/platform/owned_mount.h"
#include "driver/platform/run_program.h"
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
    if (lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    // A plain volume's loop device over a disk (its backing file a device
    // node) goes with its letter.
    char target[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    const std::string device = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
    if (device.rfind("/dev/loop", 0) == 0 && LoopBackingFile(device).rfind("/dev/", 0) == 0) {
      const NtStatus s = DetachLoopDevice(device);
      if (s == STATUS_SUCCESS) note("detached " + device);
    }
    if (unlink(link.c_str()) == 0) note("removed letter link " + link);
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

namespace {

// The first line of a sysfs attribute, without its line end.
std::string Attribute(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

bool NumberAttribute(const std::string& path, uint64_t* value) {
  const std::string text = Attribute(path);
  if (text.empty()) return false;
  char* end = nullptr;
  *value = std::strtoull(text.c_str(), &end, 10);
  return *end == '\0';
}

// The kernel's name of a block device ("sdb", "loop3") by its number.
std::string BlockName(const std::string& sys_root, uint64_t identity) {
  const std::string link = sys_root + "/dev/block/" + std::to_string(major(identity)) + ":" +
                           std::to_string(minor(identity));
  char buf[PATH_MAX];
  if (realpath(link.c_str(), buf) == nullptr) return "";
  const std::string real = buf;
  return real.substr(real.find_last_of('/') + 1);
}

NtStatus BusyFromErrno(int error) {
  return error == EBUSY ? STATUS_DEVICE_BUSY : StatusFromErrno(error);
}

}  // namespace

bool FormatTypeAllowed(const std::string& fs_type) {
  static const char* const kTypes[] = {"ext2", "ext3", "ext4", "vfat", "exfat",
                                       "ntfs", "btrfs", "xfs", "f2fs"};
  for (const char* type : kTypes) {
    if (fs_type == type) return true;
  }
  return false;
}

std::vector<std::string> FormatArguments(const std::string& fs_type, const std::string& label,
                                         const VolumeOwner& owner, const std::string& device) {
  std::vector<std::string> argv;
  if (fs_type == "ext4" || fs_type == "ext3" || fs_type == "ext2") {
    argv = {"mkfs." + fs_type, "-q", "-F"};
    if (!label.empty()) argv.insert(argv.end(), {"-L", label});
    for (std::string& arg : OwnerMkfsArguments(fs_type, owner)) argv.push_back(std::move(arg));
  } else if (fs_type == "vfat") {
    argv = {"mkfs.vfat"};
    if (!label.empty()) argv.insert(argv.end(), {"-n", label});
  } else {
    argv = {"mkfs." + fs_type};
  }
  argv.push_back(device);
  return argv;
}

std::string CLinuxVolumeHost::LetterDevice(char16_t letter) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_letters.find(letter);
  if (it == m_letters.end()) return "";
  return it->second.plain ? it->second.device : it->second.loop;
}

int CLinuxVolumeHost::MountKnown(const std::string& device, char16_t letter, bool read_only,
                                 const VolumeOwner& owner) {
  const std::string type = ProbeFileSystem(device);
  if (!KernelHasFileSystem(type)) return 0;
  std::string mount_point = MountPoint(letter);
  if (!mount_point.empty() && IsMountPoint(mount_point)) return 0;
  // In the owner's folder (an empty one of someone else's goes).
  RemoveMountPoints(m_options.drives_root, letter);
  int error = MakeMountPoint(m_options.drives_root, owner, letter, &mount_point);
  if (error == 0) error = MountForOwner(device, mount_point, type, read_only, owner);
  return error;
}

NtStatus CLinuxVolumeHost::MapPlainVolume(const std::string& disk_path, uint64_t identity,
                                          uint64_t start, uint64_t size, char16_t letter,
                                          const VolumeOwner& owner) {
  static const char kFn[] = "CLinuxVolumeHost::MapPlainVolume";
  if (letter < u'A' || letter > u'Z' || size == 0) return STATUS_INVALID_PARAMETER;
  const std::string link = LetterLink(letter);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    struct stat st {};
    const std::string mount_point = MountPoint(letter);
    if (m_letters.count(letter) != 0 || lstat(link.c_str(), &st) == 0 ||
        (!mount_point.empty() && IsMountPoint(mount_point))) {
      return STATUS_OBJECT_NAME_COLLISION;
    }
    Letter reserved;
    reserved.plain = true;
    m_letters[letter] = reserved;  // reserved while it is set up
  }
  // The kernel's own partition device of exactly that range, when it made
  // one; else a loop device over the range, configured from the disk
  // opened as the device checked (no link followed).
  std::string device, own_loop;
  const std::string name = BlockName(m_options.sys_root, identity);
  const std::string sys_disk = m_options.sys_root + "/block/" + name;
  for (const std::string& part : name.empty() ? std::vector<std::string>{}
                                              : FolderEntries(sys_disk)) {
    uint64_t first = 0, count = 0;
    if (part.rfind(name, 0) == 0 && NumberAttribute(sys_disk + "/" + part + "/start", &first) &&
        NumberAttribute(sys_disk + "/" + part + "/size", &count) && first * 512 == start &&
        count * 512 == size) {
      device = m_options.dev_root + "/" + part;
      break;
    }
  }
  NtStatus status = STATUS_SUCCESS;
  if (device.empty()) {
    const std::string real = ResolveDeviceName(disk_path);
    const int fd = real.empty() ? -ENOENT
                                : OpenBlockDevice(real, O_RDWR, static_cast<dev_t>(identity));
    if (fd < 0) {
      status = StatusFromErrno(-fd);
    } else {
      LoopAttachOptions options;
      options.offset = start;
      options.size_limit = size;
      status = AttachLoopDeviceFd(fd, real, options, &device);
      close(fd);
      if (status == STATUS_SUCCESS) own_loop = device;
    }
  }
  if (status == STATUS_SUCCESS && symlink(device.c_str(), link.c_str()) != 0) {
    status = StatusFromErrno(errno);
  }
  std::string mount_point;
  if (status == STATUS_SUCCESS) {
    if (const int error = MakeMountPoint(m_options.drives_root, owner, letter, &mount_point);
        error != 0) {
      status = StatusFromErrno(error);
      unlink(link.c_str());
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (status != STATUS_SUCCESS) {
      m_letters.erase(letter);
    } else {
      m_letters[letter].loop = own_loop;
      m_letters[letter].device = device;
    }
  }
  if (status != STATUS_SUCCESS) {
    if (!own_loop.empty()) DetachLoopDevice(own_loop);
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  // A file system the kernel knows is mounted for the owner; anything else
  // (none yet, one of another system) keeps the letter unmounted.
  if (const int error = MountKnown(device, letter, false, owner); error != 0) {
    SARVO_TRACE_ERROR(kFn, StatusFromErrno(error));
  }
  return STATUS_SUCCESS;
}

NtStatus CLinuxVolumeHost::UnmapPlainVolume(char16_t letter, bool force) {
  static const char kFn[] = "CLinuxVolumeHost::UnmapPlainVolume";
  std::string device, loop;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_letters.find(letter);
    if (it == m_letters.end() || !it->second.plain) return STATUS_NOT_FOUND;
    device = it->second.device;
    loop = it->second.loop;
  }
  const std::string mount_point = MountPoint(letter);
  if (!mount_point.empty() && IsMountPoint(mount_point)) {
    // This volume's file system to its disk (the more so before a lazy
    // unmount that leaves a busy one behind), never sync() of the machine.
    if (const int error = SyncMountedFileSystem(mount_point); error != 0) {
      SARVO_TRACE_MSG(CDriverTrace::kLevelError, kFn, "syncfs %s: %s", mount_point.c_str(),
                      std::strerror(error));
    }
    if (umount2(mount_point.c_str(), force ? MNT_DETACH : 0) != 0 && errno != EINVAL) {
      const NtStatus status = BusyFromErrno(errno);
      SARVO_TRACE_ERROR(kFn, status);
      return status;
    }
  }
  // What the unmount wrote sits in the buffers of the volume's device (a
  // kernel partition, or the loop device over the disk, which writes into
  // the disk's buffers in turn): flushed to the medium before it goes.
  if (!device.empty()) {
    if (const int error = SyncBlockDevice(device); error != 0 && error != ENOENT) {
      SARVO_TRACE_MSG(CDriverTrace::kLevelError, kFn, "flush %s: %s", device.c_str(),
                      std::strerror(error));
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_letters.erase(letter);
  }
  unlink(LetterLink(letter).c_str());
  if (!loop.empty()) DetachLoopDevice(loop);
  RemoveMountPoints(m_options.drives_root, letter);
  return STATUS_SUCCESS;
}

NtStatus CLinuxVolumeHost::VolumeBusy(char16_t letter) {
  const std::string mount_point = MountPoint(letter);
  if (mount_point.empty() || !IsMountPoint(mount_point)) return STATUS_SUCCESS;
  // The file system on its disk first (as a lock flushes the volume),
  // this mount only.
  SyncMountedFileSystem(mount_point);
  // MNT_EXPIRE refuses a busy mount (EBUSY) and only marks an idle one
  // (EAGAIN): a test that leaves the volume mounted. Any access clears the
  // mark; one is made before (so an old mark cannot turn this call into an
  // unmount) and one after.
  struct stat st {};
  const std::string inside = mount_point + "/.";
  stat(inside.c_str(), &st);
  const int rc = umount2(mount_point.c_str(), MNT_EXPIRE);
  const int error = errno;
  stat(inside.c_str(), &st);
  if (rc == 0 || error == EAGAIN || error == EINVAL) return STATUS_SUCCESS;
  return BusyFromErrno(error);
}

NtStatus CLinuxVolumeHost::FormatVolume(char16_t letter, const std::string& fs_type,
                                        const std::string& label, const VolumeOwner& owner) {
  static const char kFn[] = "CLinuxVolumeHost::FormatVolume";
  if (!FormatTypeAllowed(fs_type)) return STATUS_INVALID_PARAMETER;
  const std::string device = LetterDevice(letter);
  if (device.empty()) return STATUS_NOT_FOUND;
  const std::string mount_point = MountPoint(letter);
  if (!mount_point.empty() && IsMountPoint(mount_point) &&
      umount2(mount_point.c_str(), 0) != 0) {
    const NtStatus status = BusyFromErrno(errno);
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  // Nothing held while mkfs runs: a virtual disk's writes come back to
  // this daemon through its FUSE file.
  const int rc = RunProgram(FormatArguments(fs_type, label, owner, device));
  if (rc != 0) {
    SARVO_TRACE_MSG(CDriverTrace::kLevelError, kFn, "mkfs.%s %s: exit %d", fs_type.c_str(),
                    device.c_str(), rc);
    return STATUS_UNSUCCESSFUL;
  }
  if (const int error = MountKnown(device, letter, false, owner); error != 0) {
    const NtStatus status = StatusFromErrno(error);
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  return STATUS_SUCCESS;
}

NtStatus CLinuxVolumeHost::CheckVolume(char16_t letter, int* exit_status) {
  static const char kFn[] = "CLinuxVolumeHost::CheckVolume";
  const std::string device = LetterDevice(letter);
  if (device.empty()) return STATUS_NOT_FOUND;
  // Never a mounted file system: fsck would repair it under the kernel.
  const std::string mount_point = MountPoint(letter);
  if (!mount_point.empty() && IsMountPoint(mount_point)) return STATUS_DEVICE_BUSY;
  *exit_status = RunProgram({"fsck", "-y", device});
  SARVO_TRACE_MSG(CDriverTrace::kLevelProgress, kFn, "fsck -y %s: exit status %d",
                  device.c_str(), *exit_status);
  return *exit_status < 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

NtStatus CLinuxVolumeHost::VolumeLabel(char16_t letter, std::string* label) {
  const std::string device = LetterDevice(letter);
  if (device.empty()) return STATUS_NOT_FOUND;
  return ProbeLabel(device, label) ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

NtStatus CLinuxVolumeHost::RereadPartitions(const std::string& disk_path, uint64_t identity) {
  static const char kFn[] = "CLinuxVolumeHost::RereadPartitions";
  const std::string real = ResolveDeviceName(disk_path);
  const int fd = real.empty() ? -ENOENT
                              : OpenBlockDevice(real, O_RDONLY | O_NONBLOCK,
                                                static_cast<dev_t>(identity));
  if (fd < 0) {
    const NtStatus status = StatusFromErrno(-fd);
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  // Busy or unsupported disks keep their old view.
  if (ioctl(fd, BLKRRPART) != 0) {
    SARVO_TRACE_MSG(CDriverTrace::kLevelProgress, kFn, "%s: %s", real.c_str(),
                    std::strerror(errno));
  }
  close(fd);
  return STATUS_SUCCESS;
}

NtStatus CLinuxVolumeHost::EjectDisk(const std::string& disk_path, uint64_t identity) {
  static const char kFn[] = "CLinuxVolumeHost::EjectDisk";
  (void)disk_path;
  const std::string name = BlockName(m_options.sys_root, identity);
  if (name.empty()) return STATUS_NOT_FOUND;
  // What the buffers of its partitions and of the disk hold reaches the
  // medium, the disk's write cache included (an emulated stick's image is
  // fsynced by the kernel too): this disk only, never sync().
  std::vector<std::string> devices;
  const std::string sys_disk = m_options.sys_root + "/block/" + name;
  for (const std::string& part : FolderEntries(sys_disk)) {
    struct stat st {};
    if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 &&
        stat((sys_disk + "/" + part + "/partition").c_str(), &st) == 0) {
      devices.push_back(m_options.dev_root + "/" + part);
    }
  }
  devices.push_back(m_options.dev_root + "/" + name);  // last: its flush covers them all
  for (const std::string& device : devices) {
    if (const int error = SyncBlockDevice(device); error != 0 && error != ENOENT) {
      SARVO_TRACE_MSG(CDriverTrace::kLevelError, kFn, "%s: %s", device.c_str(),
                      std::strerror(error));
    }
  }
  if (name.rfind("loop", 0) == 0) {
    // An emulated stick (the gate admits no other loop device): pulled out.
    const NtStatus status = DetachLoopDevice(m_options.dev_root + "/" + name);
    if (status != STATUS_SUCCESS) {
      SARVO_TRACE_ERROR(kFn, status);
      return status;
    }
    if (!m_options.emulated_dir.empty()) unlink((m_options.emulated_dir + "/" + name).c_str());
    return STATUS_SUCCESS;
  }
  std::ofstream remove(sys_disk + "/device/delete");
  if (!remove || !(remove << "1\n").flush()) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

}  // namespace sarvo
