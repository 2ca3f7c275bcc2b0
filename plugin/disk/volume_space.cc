/*
 * Answers questions about drive letters from what the file system shows (letter links, mount
 * points, sysfs) and turns changes into requests to the daemon. Each request makes its own
 * CDriverClient, so no connection outlives a call. Open comes first, and the next step runs only
 * while hr is S_OK. The raw NtStatus travels beside the HRESULT, because the HRESULT alone does
 * not tell a busy volume from other failures.
 */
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
#include "plugin/driver_client.h"
#include "plugin/plugin_trace.h"

namespace sarvo {

void OpenFolder(const std::string& path) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) return;
  pid_t pid = SpawnProgram({"xdg-open", path});
  if (pid < 0) return;
  // The detached thread reaps the child, which would otherwise stay a zombie until this process
  // ends. The pid is captured by value because OpenFolder may return first.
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
  // lstat looks at the link itself, so a link whose device has gone still keeps its letter taken.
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
  // The range check keeps other characters out of the path that LetterLink builds.
  if (letter < u'A' || letter > u'Z') return "";
  return RealPath(LetterLink(letter));
}

bool CVolumeSpace::VolumeOnDisk(const std::string& device, std::string* disk,
                                uint64_t* start, uint64_t* size) const {
  const std::string name = BaseName(device);
  if (name.empty()) return false;
  const std::string sys = m_settings.sys_root + "/class/block/" + name;
  uint64_t value = 0;
  // Only a kernel partition has this attribute. Its resolved directory lies inside that of its
  // disk, so the parent's name is the disk: .../block/sda/sda1 gives sda.
  if (ReadNumberAttribute(sys + "/partition", &value)) {
    std::string real = RealPath(sys);
    if (real.empty()) return false;
    *disk = BaseName(real.substr(0, real.find_last_of('/')));
    // The block layer counts both in 512-byte sectors whatever the disk's own sector size is: a
    // start of 2048 becomes byte 1048576.
    uint64_t first = 0, count = 0;
    if (!ReadNumberAttribute(sys + "/start", &first) || !ReadNumberAttribute(sys + "/size", &count)) return false;
    *start = first * 512;
    *size = count * 512;
    return true;
  }
  if (name.rfind("loop", 0) != 0) return false;
  const std::string backing = ReadAttribute(m_settings.sys_root + "/block/" + name + "/loop/backing_file");
  // The backing file must lie under dev_root, so a loop device over an image file elsewhere is not
  // taken for a disk. With /dev as the root, /dev/sda gives sda.
  const std::string prefix = m_settings.dev_root + "/";
  if (backing.rfind(prefix, 0) != 0) return false;
  *disk = backing.substr(prefix.size());
  uint64_t limit = 0;
  // The loop attributes are in bytes already, so they are not multiplied by 512 as the partition's
  // are.
  if (!ReadNumberAttribute(m_settings.sys_root + "/block/" + name + "/loop/offset", start)) return false;
  ReadNumberAttribute(m_settings.sys_root + "/block/" + name + "/loop/sizelimit", &limit);
  *size = limit;
  return true;
}

nwk::HRESULT CVolumeSpace::VolumeBusy(char16_t letter) const {
  CDriverClient client(m_settings.control_socket);
  // Starts as a failure, so that a failed Open, which never fills it, cannot pass for
  // STATUS_NOT_FOUND below.
  NtStatus status = STATUS_UNSUCCESSFUL;
  nwk::HRESULT hr = client.Open();
  if (hr == nwk::S_OK) hr = client.QueryVolumeBusy(letter, &status);
  if (hr == nwk::S_OK || status == STATUS_NOT_FOUND) return nwk::S_OK;
  if (status == STATUS_DEVICE_BUSY) hr = kErrorVolumeBusy;
  PTRACE_ERROR("LockAndDismountVolume", hr);
  return hr;
}

bool CVolumeSpace::QueryVolumeLabel(char16_t letter, size_t capacity,
                                    std::u16string* label) const {
  const std::string device = LetterDevice(letter);
  if (device.empty()) return false;
  std::string text;
  if (access(device.c_str(), R_OK) != 0) {
    // A device this process may not read (it does not run as root): the
    // daemon probes it.
    CDriverClient client(m_settings.control_socket);
    if (client.Open() != nwk::S_OK || client.QueryVolumeLabel(letter, label) != nwk::S_OK) {
      return false;
    }
  } else {
    if (!ProbeLabel(device, &text)) return false;
    *label = Utf8ToUtf16(text);
  }
  // One unit is held back for a terminator: a capacity of 33 keeps at most 32 units. A capacity of
  // 0 means no limit.
  if (capacity > 0 && label->size() > capacity - 1) label->resize(capacity - 1);
  return true;
}

nwk::HRESULT CVolumeSpace::MapPlainVolume(const std::string& disk, uint64_t start,
                                          uint64_t size, char16_t letter) {
  static const char kFn[] = "CVolumeSpace::MapPlainVolume";
  if (!IsLetterFree(letter)) return nwk::E_FAIL;
  CDriverClient client(m_settings.control_socket);
  NtStatus status = STATUS_UNSUCCESSFUL;
  nwk::HRESULT hr = client.Open();
  // SetTarget only stores the disk's path for the next command. With no key given, the record goes
  // out with a disk key length of 0.
  if (hr == nwk::S_OK) hr = client.SetTarget(Utf8ToUtf16(m_settings.dev_root + "/" + disk), nullptr, 0);
  if (hr == nwk::S_OK) hr = client.MapPlainVolume(start, size, letter, &status);
  if (hr != nwk::S_OK) {
    // MapDriverStatus folds STATUS_DEVICE_BUSY into E_FAIL, so the raw status decides whether the
    // caller hears that the volume is busy.
    if (status == STATUS_DEVICE_BUSY) hr = kErrorVolumeBusy;
    PTRACE_ERROR(kFn, hr);
  }
  return hr;
}

nwk::HRESULT CVolumeSpace::UnmapPlainVolume(char16_t letter, bool force) {
  static const char kFn[] = "CVolumeSpace::UnmapPlainVolume";
  CDriverClient client(m_settings.control_socket);
  NtStatus status = STATUS_UNSUCCESSFUL;
  nwk::HRESULT hr = client.Open();
  if (hr == nwk::S_OK) hr = client.UnmapPlainVolume(letter, force, &status);
  if (hr == nwk::S_OK || status == STATUS_NOT_FOUND) return nwk::S_OK;
  if (status == STATUS_DEVICE_BUSY) hr = kErrorVolumeBusy;
  PTRACE_ERROR(kFn, hr);
  return hr;
}

nwk::HRESULT CVolumeSpace::FormatVolume(char16_t letter, const std::string& fs_type,
                                        const std::string& label) {
  static const char kFn[] = "CVolumeSpace::FormatVolume";
  CDriverClient client(m_settings.control_socket);
  NtStatus status = STATUS_UNSUCCESSFUL;
  nwk::HRESULT hr = client.Open();
  // The client refuses an empty or overlong fs_type before sending, which leaves status as set
  // above, and it keeps at most 33 UTF-16 units of the label.
  if (hr == nwk::S_OK) hr = client.FormatVolume(letter, fs_type, Utf8ToUtf16(label), &status);
  if (hr != nwk::S_OK) {
    if (status == STATUS_DEVICE_BUSY) hr = kErrorVolumeBusy;
    PTRACE_ERROR(kFn, hr);
  }
  return hr;
}

}  // namespace sarvo
