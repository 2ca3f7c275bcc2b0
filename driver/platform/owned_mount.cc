/*
 * Decides how a volume comes to belong to its owner and mounts it. Types on a fixed list get
 * ownership options at each mount, while ext2/3/4 get it once, through mkfs arguments. Types in
 * neither group get nothing from either path.
 */
#include "driver/platform/owned_mount.h"

#include <sys/mount.h>

#include <cerrno>

namespace sarvo {

namespace {

bool HasNoPosixOwners(const std::string& fs_type) {
  for (const char* type : {"vfat", "msdos", "exfat", "ntfs3", "ntfs"}) {
    if (fs_type == type) return true;
  }
  return false;
}

}  // namespace

// For uid 1000 and gid 100 on vfat this gives "uid=1000,gid=100,fmask=0177,dmask=0077". The masks
// name the permission bits taken away.
std::string OwnerMountOptions(const std::string& fs_type, const VolumeOwner& owner) {
  if (!HasNoPosixOwners(fs_type)) return "";
  // Files rw-------, folders rwx------ (no execute bit on every file).
  return "uid=" + std::to_string(owner.uid) + ",gid=" + std::to_string(owner.gid) +
         ",fmask=0177,dmask=0077";
}

int MountForOwner(const std::string& device, const std::string& mount_point,
                  const std::string& fs_type, bool read_only, const VolumeOwner& owner) {
  const std::string options = OwnerMountOptions(fs_type, owner);
  const unsigned long flags = MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0);
  // The data argument is null when there are no options.
  if (mount(device.c_str(), mount_point.c_str(), fs_type.c_str(), flags,
            options.empty() ? nullptr : options.c_str()) != 0) {
    return errno;
  }
  return 0;
}

std::vector<std::string> OwnerMkfsArguments(const std::string& fs_type,
                                            const VolumeOwner& owner) {
  if (fs_type == "ext2" || fs_type == "ext3" || fs_type == "ext4") {
    return {"-E", "root_owner=" + std::to_string(owner.uid) + ":" + std::to_string(owner.gid)};
  }
  return {};
}

}  // namespace sarvo
