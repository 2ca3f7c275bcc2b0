#include "plugin/disk/volume_space.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/utf.h"
#include "driver/platform/loop_device.h"
#include "driver/platform/mount_point.h"
#include "driver/platform/owned_mount.h"
#include "driver/platform/run_program.h"
#include "driver/platform/volume_probe.h"
#include "driver/platform/volume_sync.h"
#include "plugin/disk/sysfs.h"
#include "plugin/plugin_trace.h"

namespace sarvo {

namespace {

namespace fs = std::filesystem;

nwk::HRESULT FromErrno(int error) {
  if (error == EBUSY) return kErrorVolumeBusy;
  return nwk::HresultFromErrno(error);
}

}  // namespace

void OpenFolder(const std::string& path) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) return;
  pid_t pid = SpawnProgram({"xdg-open", path});
  if (pid < 0) return;
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
}

std::string CVolumeSpace::LetterLink(char16_t letter) const {
  return m_settings.letters_dir() + "/" + static_cast<char>(letter);
}

std::string CVolumeSpace::MountPoint(char16_t letter) const {
  return LetterMountPoint(m_settings.drives_root, letter, m_owner);
}

bool CVolumeSpace::IsLetterFree(char16_t letter) const {
  struct stat st {};
  return lstat(LetterLink(letter).c_str(), &st) != 0 && !IsMountPoint(MountPoint(letter));
}

char16_t CVolumeSpace::HighestFreeLetter() const {
  for (char16_t letter = u'Z'; letter >= u'A'; --letter) {
    if (IsLetterFree(letter)) return letter;
  }
  return 0;
}

std::vector<char16_t> CVolumeSpace::UsableLetters() const {
  std::vector<char16_t> letters;
  for (char16_t letter = u'Z'; letter >= u'C'; --letter) {
    if (IsLetterFree(letter)) letters.push_back(letter);
  }
  return letters;
}

std::string CVolumeSpace::LetterDevice(char16_t letter) const {
  if (letter < u'A' || letter > u'Z') return "";
  return RealPath(LetterLink(letter));
}

bool CVolumeSpace::VolumeOnDisk(const std::string& device, std::string* disk,
                                uint64_t* start, uint64_t* size) const {
  const std::string name = BaseName(device);
  if (name.empty()) return false;
  const std::string sys = m_settings.sys_root + "/class/block/" + name;
  uint64_t value = 0;
  if (ReadNumberAttribute(sys + "/partition", &value)) {
    std::string real = RealPath(sys);
    if (real.empty()) return false;
    *disk = BaseName(real.substr(0, real.find_last_of('/')));
    uint64_t first = 0, count = 0;
    if (!ReadNumberAttribute(sys + "/start", &first) || !ReadNumberAttribute(sys + "/size", &count)) return false;
    *start = first * 512;
    *size = count * 512;
    return true;
  }
  if (name.rfind("loop", 0) != 0) return false;
  const std::string backing = ReadAttribute(m_settings.sys_root + "/block/" + name + "/loop/backing_file");
  const std::string prefix = m_settings.dev_root + "/";
  if (backing.rfind(prefix, 0) != 0) return false;
  *disk = backing.substr(prefix.size());
  uint64_t limit = 0;
  if (!ReadNumberAttribute(m_settings.sys_root + "/block/" + name + "/loop/offset", start)) return false;
  ReadNumberAttribute(m_settings.sys_root + "/block/" + name + "/loop/sizelimit", &limit);
  *size = limit;
  return true;
}

nwk::HRESULT CVolumeSpace::LockAndDismount(char16_t letter, bool dismount) const {
  static const char kFn[] = "LockAndDismountVolume";
  const std::string mount_point = MountPoint(letter);
  if (!IsMountPoint(mount_point)) return nwk::S_OK;
  // The volume's file system on its disk before the lock (as a lock
  // flushes the volume) or the unmount: this mount only, never sync(),
  // which waits for every device on the machine.
  if (const int error = SyncMountedFileSystem(mount_point); error != 0) {
    PTRACE_ERROR(kFn, nwk::HresultFromErrno(error));
  }
  if (dismount) {
    if (umount2(mount_point.c_str(), 0) == 0 || errno == EINVAL) return nwk::S_OK;
  } else {
    // MNT_EXPIRE refuses a busy mount (EBUSY) and only marks an idle one
    // (EAGAIN): a test of the lock that leaves the volume mounted. Any
    // access clears the mark; one is made before (so an old mark cannot
    // turn this call into an unmount) and one after.
    struct stat st {};
    const std::string inside = mount_point + "/.";
    stat(inside.c_str(), &st);
    int rc = umount2(mount_point.c_str(), MNT_EXPIRE);
    int error = errno;
    stat(inside.c_str(), &st);
    if (rc == 0 || error == EAGAIN || error == EINVAL) return nwk::S_OK;
    errno = error;
  }
  nwk::HRESULT hr = FromErrno(errno);
  PTRACE_ERROR(kFn, hr);
  return hr;
}

bool CVolumeSpace::QueryVolumeLabel(char16_t letter, size_t capacity,
                                    std::u16string* label) const {
  const std::string device = LetterDevice(letter);
  std::string text;
  if (device.empty() || !ProbeLabel(device, &text)) return false;
  *label = Utf8ToUtf16(text);
  if (capacity > 0 && label->size() > capacity - 1) label->resize(capacity - 1);
  return true;
}

nwk::HRESULT CVolumeSpace::MountIfKnown(const std::string& device, char16_t letter,
                                        bool read_only) {
  const std::string type = ProbeFileSystem(device);
  if (!KernelHasFileSystem(type)) return nwk::S_OK;
  std::string mount_point = FindMountPoint(m_settings.drives_root, letter);
  if (!mount_point.empty() && IsMountPoint(mount_point)) return nwk::S_OK;
  // In this process's person's folder (an empty one of someone else's goes).
  RemoveMountPoints(m_settings.drives_root, letter);
  int error = MakeMountPoint(m_settings.drives_root, m_owner, letter, &mount_point);
  if (error == 0) error = MountForOwner(device, mount_point, type, read_only, m_owner);
  if (error != 0) {
    nwk::HRESULT hr = FromErrno(error);
    PTRACE_ERROR("CVolumeSpace::MountIfKnown", hr);
    return hr;
  }
  return nwk::S_OK;
}

nwk::HRESULT CVolumeSpace::MapPlainVolume(const std::string& disk, uint64_t start,
                                          uint64_t size, char16_t letter) {
  static const char kFn[] = "CVolumeSpace::MapPlainVolume";
  if (!IsLetterFree(letter)) return nwk::E_FAIL;
  std::error_code ec;
  fs::create_directories(m_settings.letters_dir(), ec);
  fs::create_directories(m_settings.drives_root, ec);
  // The kernel's own partition device, when it made one.
  std::string device;
  const std::string sys_disk = m_settings.sys_root + "/block/" + disk;
  for (const auto& entry : fs::directory_iterator(sys_disk, ec)) {
    const std::string part = entry.path().filename().string();
    uint64_t first = 0, count = 0;
    if (part.rfind(disk, 0) == 0 && ReadNumberAttribute(entry.path().string() + "/start", &first) &&
        ReadNumberAttribute(entry.path().string() + "/size", &count) && first * 512 == start &&
        count * 512 == size) {
      device = m_settings.dev_root + "/" + part;
      break;
    }
  }
  bool own_loop = false;
  if (device.empty()) {
    LoopAttachOptions options;
    options.offset = start;
    options.size_limit = size;
    NtStatus status = AttachLoopDevice(m_settings.dev_root + "/" + disk, options, &device);
    if (status != STATUS_SUCCESS) {
      PTRACE(kTraceError, kFn, "Error: %08X", static_cast<unsigned>(status));
      return nwk::E_FAIL;
    }
    own_loop = true;
  }
  const std::string link = LetterLink(letter);
  std::string mount_point;
  int error = symlink(device.c_str(), link.c_str()) != 0 ? errno : 0;
  if (error == 0) error = MakeMountPoint(m_settings.drives_root, m_owner, letter, &mount_point);
  if (error != 0) {
    nwk::HRESULT hr = FromErrno(error);
    unlink(link.c_str());
    if (own_loop) DetachLoopDevice(device);
    PTRACE_ERROR(kFn, hr);
    return hr;
  }
  MountIfKnown(device, letter, false);
  return nwk::S_OK;
}

nwk::HRESULT CVolumeSpace::UnmapPlainVolume(char16_t letter, bool force) {
  static const char kFn[] = "CVolumeSpace::UnmapPlainVolume";
  const std::string mount_point = MountPoint(letter);
  const std::string device = LetterDevice(letter);
  if (IsMountPoint(mount_point)) {
    // This volume's file system to its disk (the more so before a lazy
    // unmount that leaves a busy one behind), not sync(): that waits for
    // every device on the machine, and one that stopped answering held the
    // window for minutes.
    if (const int error = SyncMountedFileSystem(mount_point); error != 0) {
      PTRACE_ERROR(kFn, nwk::HresultFromErrno(error));
    }
    if (umount2(mount_point.c_str(), force ? MNT_DETACH : 0) != 0 && errno != EINVAL) {
      nwk::HRESULT hr = FromErrno(errno);
      PTRACE_ERROR(kFn, hr);
      return hr;
    }
  }
  // What the unmount wrote sits in the buffers of the volume's device (a
  // kernel partition, or our loop device over the disk, which writes into
  // the disk's buffers in turn): flushed to the medium, the disk's write
  // cache included, before the loop device goes.
  if (!device.empty()) {
    if (const int error = SyncBlockDevice(device); error != 0 && error != ENOENT) {
      PTRACE_ERROR(kFn, nwk::HresultFromErrno(error));
    }
  }
  unlink(LetterLink(letter).c_str());
  std::string disk;
  uint64_t start = 0, size = 0;
  if (BaseName(device).rfind("loop", 0) == 0 && VolumeOnDisk(device, &disk, &start, &size)) {
    DetachLoopDevice(device);
  }
  RemoveMountPoints(m_settings.drives_root, letter);
  return nwk::S_OK;
}

nwk::HRESULT CVolumeSpace::FormatVolume(char16_t letter, const std::string& fs_type,
                                        const std::string& label) {
  static const char kFn[] = "CVolumeSpace::FormatVolume";
  const std::string device = LetterDevice(letter);
  if (device.empty()) return nwk::E_FAIL;
  const std::string mount_point = MountPoint(letter);
  if (IsMountPoint(mount_point) && umount2(mount_point.c_str(), 0) != 0) {
    nwk::HRESULT hr = FromErrno(errno);
    PTRACE_ERROR(kFn, hr);
    return hr;
  }
  std::vector<std::string> argv;
  if (fs_type == "ext4" || fs_type == "ext3" || fs_type == "ext2") {
    argv = {"mkfs." + fs_type, "-q", "-F"};
    if (!label.empty()) argv.insert(argv.end(), {"-L", label});
    for (std::string& arg : OwnerMkfsArguments(fs_type, m_owner)) argv.push_back(std::move(arg));
  } else if (fs_type == "vfat") {
    argv = {"mkfs.vfat"};
    if (!label.empty()) argv.insert(argv.end(), {"-n", label});
  } else {
    argv = {"mkfs." + fs_type};
  }
  argv.push_back(device);
  int rc = RunProgram(argv);
  if (rc != 0) {
    PTRACE(kTraceError, kFn, "mkfs.%s exit %d", fs_type.c_str(), rc);
    return nwk::E_FAIL;
  }
  return MountIfKnown(device, letter, false);
}

}  // namespace sarvo
