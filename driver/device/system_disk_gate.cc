// The daemon's disk gate over sysfs, procfs and the emulated-sticks folder.
#include "driver/device/system_disk_gate.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

#include "driver/base/driver_trace.h"

namespace sarvo {
namespace {

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}

std::string Resolved(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

}  // namespace

CSystemDiskGate::CSystemDiskGate(SystemDiskGateOptions options)
    : m_options(std::move(options)) {}

NtStatus CSystemDiskGate::Admit(const std::string& path, DiskAccess access,
                                uint64_t* identity) {
  // stat, never open: opening some devices has effects of its own.
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
    return STATUS_NOT_FOUND;
  }
  NtStatus status = AdmitDevice(st.st_rdev, access);
  if (status == STATUS_SUCCESS) *identity = static_cast<uint64_t>(st.st_rdev);
  return status;
}

bool CSystemDiskGate::IsRegisteredStick(const std::string& name) const {
  // Only root may have written the folder and the link.
  struct stat dir {};
  if (m_options.emulated_dir.empty() || lstat(m_options.emulated_dir.c_str(), &dir) != 0 ||
      !S_ISDIR(dir.st_mode) || dir.st_uid != m_options.trusted_uid ||
      (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return false;
  }
  const std::string link = m_options.emulated_dir + "/" + name;
  struct stat reg {};
  if (lstat(link.c_str(), &reg) != 0 || !S_ISLNK(reg.st_mode) ||
      reg.st_uid != m_options.trusted_uid) {
    return false;
  }
  // The registered image is ours to look up; the loop device's backing file
  // is not (it may lie on a file system that does not answer): the loop
  // device tells whether it is that image (device_usage.h).
  const std::string image = Resolved(link);
  struct stat file {};
  if (image.empty() || stat(image.c_str(), &file) != 0) return false;
  return LoopBackedByFile(name, image, file, ReadMountInfo(m_options.paths), m_options.paths);
}

NtStatus CSystemDiskGate::AdmitDevice(dev_t device, DiskAccess access) const {
  static const char kFn[] = "CSystemDiskGate::AdmitDevice";
  const std::string sysfs_dir = Resolved(m_options.paths.sys + "/dev/block/" +
                                         std::to_string(major(device)) + ":" +
                                         std::to_string(minor(device)));
  if (sysfs_dir.empty()) return STATUS_NOT_FOUND;
  const std::string name = sysfs_dir.substr(sysfs_dir.find_last_of('/') + 1);
  struct stat st {};
  // Whole disks only: a partition's sector 0 is not the disk's.
  if (stat((sysfs_dir + "/partition").c_str(), &st) == 0) {
    SARVO_TRACE_MSG(CDriverTrace::kLevelError, kFn, "%s: a partition, not a disk", name.c_str());
    return STATUS_ACCESS_DENIED;
  }
  bool eligible;
  if (name.compare(0, 4, "loop") == 0) {
    eligible = IsRegisteredStick(name);
  } else {
    eligible = FirstLine(sysfs_dir + "/removable") == "1" ||
               sysfs_dir.find("/usb") != std::string::npos;
  }
  if (!eligible) {
    SARVO_TRACE_MSG(CDriverTrace::kLevelError, kFn,
                    "%s: not a removable, USB or emulated disk", name.c_str());
    return STATUS_ACCESS_DENIED;
  }
  if (access == DiskAccess::kRead) return STATUS_SUCCESS;

  DeviceUseOptions system;
  system.ignore_mounts_under = m_options.own_mounts_under;
  system.exclusive_probe = false;
  system.scan_open_files = false;
  if (DisksInSystemUse(system, m_options.paths).count(name) != 0) {
    SARVO_TRACE_MSG(CDriverTrace::kLevelError, kFn,
                    "%s: holds a file system or swap of the system", name.c_str());
    return STATUS_DEVICE_BUSY;
  }
  if (access == DiskAccess::kLayout) {
    const DeviceUse use = QueryDeviceUse(device, DeviceUseOptions{}, m_options.paths);
    if (use.InUse()) {
      SARVO_TRACE_MSG(CDriverTrace::kLevelError, kFn, "%s: in use: %s", name.c_str(),
                      use.Describe().c_str());
      return STATUS_DEVICE_BUSY;
    }
  }
  return STATUS_SUCCESS;
}

}  // namespace sarvo
