/*
 * Answers questions about volumes by asking the system afresh on each call, with nothing cached in
 * between. Type, label and UUID come from libblkid probes limited to the superblock fields needed,
 * mount points from stat results, and mountable types from the kernel's own list. Failures come
 * back as false or an empty string, without a reason.
 */
#include "driver/platform/volume_probe.h"

#include <blkid/blkid.h>
#include <sys/stat.h>

#include <fstream>

namespace sarvo {

namespace {

// Probes the superblock; fills type and label when found.
bool Probe(const std::string& device, std::string* type, std::string* label) {
  blkid_probe probe = blkid_new_probe_from_filename(device.c_str());
  if (probe == nullptr) return false;
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL);
  bool found = false;
  const char* value = nullptr;
  // Safe probing returns 0 only for an unambiguous result, so a device with conflicting signatures
  // counts as having no file system.
  if (blkid_do_safeprobe(probe) == 0 &&
      blkid_probe_lookup_value(probe, "TYPE", &value, nullptr) == 0 && value != nullptr) {
    found = true;
    *type = value;
    value = nullptr;
    if (blkid_probe_lookup_value(probe, "LABEL", &value, nullptr) == 0 && value != nullptr) {
      *label = value;
    }
  }
  // Freed only now, since value points into the probe's memory until it is copied.
  blkid_free_probe(probe);
  return found;
}

}  // namespace

bool IsMountPoint(const std::string& path) {
  struct stat self {}, parent {};
  if (stat(path.c_str(), &self) != 0) return false;
  if (stat((path + "/..").c_str(), &parent) != 0) return false;
  // The root directory is its own parent, so there the devices match and the equal inode numbers
  // decide.
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

std::string ProbeFileSystem(const std::string& device) {
  std::string type, label;
  Probe(device, &type, &label);
  return type;
}

bool ProbeLabel(const std::string& device, std::string* label) {
  std::string type;
  label->clear();
  return Probe(device, &type, label);
}

std::string ProbeUuid(const std::string& device) {
  std::string uuid;
  blkid_probe probe = blkid_new_probe_from_filename(device.c_str());
  if (probe == nullptr) return uuid;
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID);
  const char* value = nullptr;
  if (blkid_do_safeprobe(probe) == 0 &&
      blkid_probe_lookup_value(probe, "UUID", &value, nullptr) == 0 && value != nullptr) {
    uuid = value;
  }
  blkid_free_probe(probe);
  return uuid;
}

bool KernelHasFileSystem(const std::string& type) {
  if (type.empty()) return false;
  std::ifstream in("/proc/filesystems");
  std::string line;
  while (std::getline(in, line)) {
    // Types marked nodev need no block device, as with proc; other lines hold a tab and then the
    // name.
    if (line.rfind("nodev", 0) == 0) continue;
    size_t tab = line.find_last_of(" \t");
    if (line.substr(tab == std::string::npos ? 0 : tab + 1) == type) return true;
  }
  return false;
}

}  // namespace sarvo
