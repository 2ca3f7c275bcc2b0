#include "plugin/disk/disk_enum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "common/utf.h"
#include "driver/platform/loop_device.h"
#include "plugin/disk/sysfs.h"
#include "plugin/disk/volume_space.h"
#include "plugin/driver_client.h"
#include "plugin/plugin_trace.h"

namespace sarvo {

namespace {

namespace fs = std::filesystem;

std::string Registration(const PluginSettings& settings, const std::string& disk_name) {
  return settings.emulated_dir + "/" + disk_name;
}

}  // namespace

std::string DiskDevicePath(const PluginSettings& settings, const std::u16string& disk_name) {
  if (disk_name.empty()) return "";
  return settings.dev_root + "/" + Utf16ToUtf8(disk_name);
}

std::string EmulatedDiskImage(const PluginSettings& settings, const std::string& disk_name) {
  if (disk_name.rfind("loop", 0) != 0) return "";
  std::error_code ec;
  fs::path target = fs::read_symlink(Registration(settings, disk_name), ec);
  if (ec) return "";
  return target.string();
}

bool IsEmulatedDisk(const PluginSettings& settings, const std::string& disk_name) {
  const std::string image = EmulatedDiskImage(settings, disk_name);
  if (image.empty()) return false;
  // The registered image is looked up, never the loop device's backing
  // file: a loop device whose registration is stale may be anyone's, over a
  // file on a file system that does not answer. The loop device itself
  // tells whether it is backed by the image (device_usage.h).
  const std::string real = RealPath(image);
  struct stat file {};
  if (real.empty() || stat(real.c_str(), &file) != 0) return false;
  const SystemPaths paths = settings.system_paths();
  if (!LoopBackedByFile(disk_name, real, file, ReadMountInfo(paths), paths)) return false;
  // A stick whose detach was asked for while it is still open is gone.
  if (settings.dev_root == "/dev" && LoopDetachRequested("/dev/" + disk_name)) return false;
  return true;
}

bool DiskPresent(const PluginSettings& settings, const std::u16string& disk_name) {
  const std::string name = Utf16ToUtf8(disk_name);
  if (name.empty()) return false;
  std::error_code ec;
  if (!fs::exists(settings.sys_root + "/block/" + name, ec)) return false;
  if (name.rfind("loop", 0) == 0) return IsEmulatedDisk(settings, name);
  return true;
}

void EnumDisks(const PluginSettings& settings, std::vector<DiskRecord>* disks) {
  // Every disk under a mounted file system or swap is the system's (the
  // root's device number alone names no disk on btrfs, overlayfs or ZFS).
  DeviceUseOptions ours;
  ours.ignore_mounts_under = {settings.drives_root};
  const std::set<std::string> system_disks = DisksInSystemUse(ours, settings.system_paths());
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(settings.sys_root + "/block", ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (system_disks.count(name) != 0) continue;
    const std::string sys = settings.sys_root + "/block/" + name;
    DiskRecord record;
    if (name.rfind("loop", 0) == 0) {
      if (!IsEmulatedDisk(settings, name)) continue;
      record.isFixed = 0;  // an emulated stick is a removable disk
    } else {
      const bool removable = ReadAttribute(sys + "/removable") == "1";
      const bool usb = RealPath(sys).find("/usb") != std::string::npos;
      if (removable) {
        record.isFixed = 0;
      } else if (usb) {
        record.isFixed = 1;
        record.isLocal = 0;
      } else {
        continue;
      }
    }
    const std::string sectors = ReadAttribute(sys + "/size");
    char* end = nullptr;
    record.size = std::strtoull(sectors.c_str(), &end, 10) * 512;
    if (sectors.empty() || *end != '\0' || record.size == 0) continue;  // no medium
    record.diskName = Utf8ToUtf16(name);
    std::string display = ReadAttribute(sys + "/device/vendor");
    const std::string model = ReadAttribute(sys + "/device/model");
    if (!model.empty()) display += (display.empty() ? "" : " ") + model;
    if (display.empty()) {
      std::string digits;
      for (char c : name) {
        if (c >= '0' && c <= '9') digits += c;
      }
      display = "Disk" + digits;
    }
    record.displayName = Utf8ToUtf16(display);
    disks->push_back(record);
  }
}

namespace {

// OpenImageNode's walk; follow_last: a link as the last name is followed
// too (by the same rule), for a folder.
int WalkTrusted(const std::string& path, bool follow_last, std::string* refused) {
  refused->clear();
  if (path.empty() || path[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  // The names still to walk, the next on top.
  std::vector<std::string> pending;
  auto push = [&pending](const std::string& text) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= text.size()) {
      size_t j = text.find('/', i);
      if (j == std::string::npos) j = text.size();
      if (j > i && text.compare(i, j - i, ".") != 0) parts.push_back(text.substr(i, j - i));
      i = j + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push(path);
  int current = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string where;
  int links = 0;
  while (current >= 0 && !pending.empty()) {
    const std::string name = pending.back();
    pending.pop_back();
    const int next = openat(current, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (next < 0 || fstat(next, &st) != 0) {
      const int error = next < 0 ? errno : EIO;
      if (next >= 0) close(next);
      close(current);
      errno = error;
      return -1;
    }
    where += "/" + name;
    // The last name is the image itself: the caller sees it is no file.
    if (!S_ISLNK(st.st_mode) || (pending.empty() && !follow_last)) {
      close(current);
      current = next;
      continue;
    }
    char target[PATH_MAX];
    const ssize_t n = (st.st_uid == 0 || st.st_uid == geteuid())
                          ? readlinkat(next, "", target, sizeof(target) - 1)
                          : -1;
    close(next);
    if (n <= 0 || ++links > 40) {
      if (n <= 0) *refused = where;
      close(current);
      errno = ELOOP;
      return -1;
    }
    const std::string link(target, static_cast<size_t>(n));
    push(link);
    if (link[0] == '/') {
      close(current);
      current = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
  }
  return current;
}

}  // namespace

int OpenImageNode(const std::string& path, std::string* refused) {
  return WalkTrusted(path, false, refused);
}

int OpenNewFileFolder(const std::string& path, std::string* name, std::string* refused) {
  refused->clear();
  const size_t slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash == std::string::npos || slash + 1 == path.size()) {
    errno = EINVAL;
    return -1;
  }
  *name = path.substr(slash + 1);
  if (*name == "." || *name == "..") {
    errno = EINVAL;
    return -1;
  }
  const int folder = WalkTrusted(slash == 0 ? "/" : path.substr(0, slash), true, refused);
  if (folder < 0) return -1;
  struct stat st {};
  if (fstat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
    close(folder);
    errno = ENOTDIR;
    return -1;
  }
  return folder;
}

nwk::HRESULT AttachEmulatedDisk(const PluginSettings& settings, const std::string& image,
                                std::string* disk_name) {
  // The image is the regular file named, never what a link there points
  // to (root attaching a user's "image" must not make a stick of a file
  // of root's), and the loop device gets the very file checked: it is
  // looked at as a bare node, then opened through that descriptor.
  std::string refused;
  const int node = OpenImageNode(image, &refused);
  if (node < 0) return refused.empty() ? nwk::HresultFromErrno(errno) : nwk::E_INVALIDARG;
  struct stat st {};
  const bool regular = fstat(node, &st) == 0 && S_ISREG(st.st_mode);
  const int file = regular ? open(("/proc/self/fd/" + std::to_string(node)).c_str(),
                                  O_RDWR | O_CLOEXEC | O_NOCTTY)
                           : -1;
  const int open_error = errno;
  close(node);
  if (!regular) return nwk::E_INVALIDARG;
  if (file < 0) return nwk::HresultFromErrno(open_error);
  // Its name as the system has it now (links of the folders resolved),
  // for the registration.
  char buf[PATH_MAX];
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(file)).c_str(), buf,
                             sizeof(buf) - 1);
  const std::string real = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  if (real.empty() || real[0] != '/') {
    close(file);
    return nwk::E_FAIL;
  }
  std::error_code ec;
  fs::create_directories(settings.emulated_dir, ec);
  // The daemon trusts registrations only in a folder no one else may write.
  chmod(settings.emulated_dir.c_str(), 0755);
  LoopAttachOptions options;
  options.partscan = true;
  std::string device;
  NtStatus status = AttachLoopDeviceFd(file, real, options, &device);
  close(file);
  if (status != STATUS_SUCCESS) {
    PTRACE(kTraceError, "AttachEmulatedDisk", "Error: %08X", static_cast<unsigned>(status));
    return nwk::E_FAIL;
  }
  *disk_name = device.substr(device.find_last_of('/') + 1);
  const std::string link = Registration(settings, *disk_name);
  unlink(link.c_str());  // a registration left by a stick pulled earlier
  if (symlink(real.c_str(), link.c_str()) != 0) {
    DetachLoopDevice(device);
    return nwk::E_FAIL;
  }
  return nwk::S_OK;
}

nwk::HRESULT DetachEmulatedDisk(const PluginSettings& settings, const std::string& disk_name) {
  if (EmulatedDiskImage(settings, disk_name).empty()) return nwk::E_INVALIDARG;
  // The stick's plain volumes under a letter go first: a loop device over
  // the stick at a volume's offset would keep the stick attached and
  // outlive it. One still in use keeps the stick where it is.
  CVolumeSpace space(settings);
  for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
    const std::string device = space.LetterDevice(letter);
    std::string disk;
    uint64_t start = 0, size = 0;
    if (device.empty() || !space.VolumeOnDisk(device, &disk, &start, &size) ||
        disk != disk_name) {
      continue;
    }
    // Asked of the daemon, which maps them; one that is not running has
    // none mapped.
    const nwk::HRESULT hr = space.UnmapPlainVolume(letter, false);
    if (hr != nwk::S_OK && hr != kErrorDriverNotReady) {
      PTRACE_ERROR("DetachEmulatedDisk", hr);
      return hr;
    }
  }
  NtStatus status = DetachLoopDevice(settings.dev_root + "/" + disk_name);
  unlink(Registration(settings, disk_name).c_str());
  return status == STATUS_SUCCESS ? nwk::S_OK : nwk::E_FAIL;
}

}  // namespace sarvo
