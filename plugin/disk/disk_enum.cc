#include "plugin/disk/disk_enum.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "common/utf.h"
#include "driver/platform/loop_device.h"
#include "plugin/disk/sysfs.h"
#include "plugin/plugin_trace.h"

namespace sarvo {

namespace {

namespace fs = std::filesystem;

// Adds the whole disk behind a block device directory of sysfs, following
// partitions to their disk and device-mapper or md devices to their slaves.
void AddDisksOf(const std::string& sys_root, const std::string& device_dir, int depth,
                std::set<std::string>* disks) {
  if (depth > 8) return;
  std::string real = RealPath(device_dir);
  if (real.empty()) return;
  std::error_code ec;
  if (fs::exists(real + "/partition", ec)) real = real.substr(0, real.find_last_of('/'));
  disks->insert(real.substr(real.find_last_of('/') + 1));
  for (const auto& slave : fs::directory_iterator(real + "/slaves", ec)) {
    AddDisksOf(sys_root, slave.path().string(), depth + 1, disks);
  }
}

// The disks behind the root file system.
std::set<std::string> RootDisks(const std::string& sys_root) {
  std::set<std::string> disks;
  struct stat st {};
  if (stat("/", &st) != 0) return disks;
  const std::string dev = sys_root + "/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                          std::to_string(minor(st.st_dev));
  AddDisksOf(sys_root, dev, 0, &disks);
  return disks;
}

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
  const std::string backing =
      ReadAttribute(settings.sys_root + "/block/" + disk_name + "/loop/backing_file");
  if (backing.empty() || RealPath(image) != RealPath(backing)) return false;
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
  const std::set<std::string> root_disks = RootDisks(settings.sys_root);
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(settings.sys_root + "/block", ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (root_disks.count(name) != 0) continue;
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

nwk::HRESULT AttachEmulatedDisk(const PluginSettings& settings, const std::string& image,
                                std::string* disk_name) {
  const std::string real = RealPath(image);
  if (real.empty()) return nwk::MakeHresult(0x80070002);  // file not found
  std::error_code ec;
  fs::create_directories(settings.emulated_dir, ec);
  // The daemon trusts registrations only in a folder no one else may write.
  chmod(settings.emulated_dir.c_str(), 0755);
  LoopAttachOptions options;
  options.partscan = true;
  std::string device;
  NtStatus status = AttachLoopDevice(real, options, &device);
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
  NtStatus status = DetachLoopDevice(settings.dev_root + "/" + disk_name);
  unlink(Registration(settings, disk_name).c_str());
  return status == STATUS_SUCCESS ? nwk::S_OK : nwk::E_FAIL;
}

}  // namespace sarvo
