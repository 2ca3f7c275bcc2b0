#include "driver/platform/mount_point.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "driver/base/byte_order.h"
#include "driver/platform/volume_probe.h"

namespace sarvo {

namespace {

bool IsLetter(char16_t letter) { return letter >= u'A' && letter <= u'Z'; }

// A per-user folder's name: a uid in decimal, as OwnerFolder writes it.
bool IsOwnerFolderName(const std::string& name) {
  if (name.empty() || name.size() > 10 || (name.size() > 1 && name[0] == '0')) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Names of the folders (not links) in folder.
std::vector<std::string> SubFolders(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (lstat((folder + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        names.push_back(name);
      }
    }
    closedir(dir);
  }
  return names;
}

// The access list of a per-user folder in the kernel's xattr form
// (system.posix_acl_access): the owner (root) rwx, the user r-x, nobody
// else anything.
std::string OwnerFolderAcl(uint32_t uid) {
  constexpr uint32_t kVersion = 2, kUndefinedId = 0xFFFFFFFFu;
  constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10,
                     kOther = 0x20;
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  const Entry entries[] = {{kUserObj, 7, kUndefinedId}, {kUser, 5, uid},
                           {kGroupObj, 0, kUndefinedId}, {kMask, 5, kUndefinedId},
                           {kOther, 0, kUndefinedId}};
  std::string acl(4 + sizeof(entries) / sizeof(entries[0]) * 8, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(acl.data());
  StoreLE32(p, kVersion);
  p += 4;
  for (const Entry& e : entries) {
    StoreLE16(p, e.tag);
    StoreLE16(p + 2, e.perm);
    StoreLE32(p + 4, e.id);
    p += 8;
  }
  return acl;
}

// A folder of root's at path (made when missing, mode 0700); 0 or errno.
int RootFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0) return EEXIST;
  return 0;
}

// Only root and the owner may enter the owner's folder.
int RestrictOwnerFolder(const std::string& folder, const VolumeOwner& owner) {
  if (owner.uid == 0) {
    if (chown(folder.c_str(), 0, 0) != 0 || chmod(folder.c_str(), 0700) != 0) return errno;
    return 0;
  }
  if (chown(folder.c_str(), 0, 0) != 0) return errno;
  const std::string acl = OwnerFolderAcl(owner.uid);
  if (setxattr(folder.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0) {
    return 0;  // the mode follows the list: 0750, its group bits the mask
  }
  if (errno != EOPNOTSUPP && errno != ENOTSUP) return errno;
  // No access lists here: the account's primary group stands in (not the
  // group the request came with, which may be one many users share).
  uint32_t gid = owner.gid;
  AccountPrimaryGroup(owner.uid, &gid);
  if (chown(folder.c_str(), 0, gid) != 0 || chmod(folder.c_str(), 0750) != 0) {
    return errno;
  }
  return 0;
}

}  // namespace

std::string OwnerFolder(const std::string& drives_root, uint32_t uid) {
  return drives_root + "/" + std::to_string(uid);
}

std::string OwnedMountPoint(const std::string& drives_root, uint32_t uid, char16_t letter) {
  return OwnerFolder(drives_root, uid) + "/" + static_cast<char>(letter);
}

std::string FindMountPoint(const std::string& drives_root, char16_t letter) {
  if (!IsLetter(letter)) return "";
  std::string first;
  for (const std::string& name : SubFolders(drives_root)) {
    if (!IsOwnerFolderName(name)) continue;
    const std::string point = drives_root + "/" + name + "/" + static_cast<char>(letter);
    struct stat st {};
    if (lstat(point.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (IsMountPoint(point)) return point;
    if (first.empty()) first = point;
  }
  return first;
}

std::string LetterMountPoint(const std::string& drives_root, char16_t letter,
                             const VolumeOwner& owner) {
  std::string found = FindMountPoint(drives_root, letter);
  return found.empty() ? OwnedMountPoint(drives_root, owner.uid, letter) : found;
}

int MakeMountPoint(const std::string& drives_root, const VolumeOwner& owner, char16_t letter,
                   std::string* path) {
  if (!IsLetter(letter)) return EINVAL;
  const std::string folder = OwnerFolder(drives_root, owner.uid);
  *path = OwnedMountPoint(drives_root, owner.uid, letter);
  // Twice: another program may remove the owner's folder, empty, between
  // its making and the letter's folder's.
  int error = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    error = RootFolder(folder);
    if (error == 0) error = RestrictOwnerFolder(folder, owner);
    if (error == 0) error = RootFolder(*path);
    if (error != ENOENT) break;
  }
  return error;
}

std::vector<std::string> RemoveMountPoints(const std::string& drives_root, char16_t letter) {
  std::vector<std::string> removed;
  if (!IsLetter(letter)) return removed;
  for (const std::string& name : SubFolders(drives_root)) {
    if (!IsOwnerFolderName(name)) continue;
    const std::string folder = drives_root + "/" + name;
    const std::string point = folder + "/" + static_cast<char>(letter);
    struct stat st {};
    if (lstat(point.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !IsMountPoint(point) &&
        rmdir(point.c_str()) == 0) {
      removed.push_back(point);
    }
    // Fails while the folder holds another letter.
    if (rmdir(folder.c_str()) == 0) removed.push_back(folder);
  }
  return removed;
}

std::vector<std::string> RemoveAllMountPoints(const std::string& drives_root) {
  std::vector<std::string> removed;
  for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
    for (std::string& path : RemoveMountPoints(drives_root, letter)) {
      removed.push_back(std::move(path));
    }
    const std::string old_point = drives_root + "/" + static_cast<char>(letter);
    struct stat st {};
    if (lstat(old_point.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !IsMountPoint(old_point) &&
        rmdir(old_point.c_str()) == 0) {
      removed.push_back(old_point);
    }
  }
  return removed;
}

}  // namespace sarvo
