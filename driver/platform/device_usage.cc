#include "driver/platform/device_usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "driver/platform/block_open.h"

namespace sarvo {
namespace {

// Loop devices over loop devices over ... are followed this deep.
constexpr int kMaxLoopDepth = 8;

std::string ReadText(const std::string& path, bool trim = true) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  while (trim && !text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string Basename(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Dirname(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// "8:1" -> dev_t; false when malformed.
bool ParseDevNumber(const std::string& text, dev_t* dev) {
  unsigned major_number = 0, minor_number = 0;
  char extra = 0;
  if (sscanf(text.c_str(), "%u:%u%c", &major_number, &minor_number, &extra) != 2) return false;
  *dev = makedev(major_number, minor_number);
  return true;
}

std::string DevNumberText(dev_t dev) {
  return std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
}

// The sysfs folder of a block device (resolved), "" when unknown.
std::string SysfsDir(const SystemPaths& paths, dev_t dev) {
  std::string link = paths.sys + "/dev/block/" + DevNumberText(dev);
  char resolved[PATH_MAX];
  if (realpath(link.c_str(), resolved) == nullptr) return {};
  return resolved;
}

// The partitions of the disk whose sysfs folder is disk_dir.
std::vector<std::pair<dev_t, std::string>> Partitions(const std::string& disk_dir) {
  std::vector<std::pair<dev_t, std::string>> partitions;
  for (const std::string& name : ListDir(disk_dir)) {
    std::string dir = disk_dir + "/" + name;
    if (!Exists(dir + "/partition")) continue;
    dev_t dev;
    if (ParseDevNumber(ReadText(dir + "/dev"), &dev)) partitions.emplace_back(dev, name);
  }
  return partitions;
}

// stat that the file system is not asked to refresh (AT_STATX_DONT_SYNC):
// a FUSE or network file system answers from what the kernel has, and
// one that stopped answering is not waited for. For the open files of other
// processes (their /proc/<pid>/fd links) and swap files: only the type and
// device numbers are wanted, which do not change.
bool StatNoSync(const std::string& path, struct stat* st) {
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &sx) != 0) {
    return false;
  }
  *st = {};
  st->st_mode = sx.stx_mode;
  st->st_ino = sx.stx_ino;
  st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  return true;
}

// LOOP_GET_STATUS64 on <dev>/<name>. lo_device and lo_rdevice come in the
// kernel's "huge" encoding of a device number.
class KernelLoopStatus final : public ILoopStatus {
 public:
  explicit KernelLoopStatus(std::string dev) : m_dev(std::move(dev)) {}
  bool BackingId(const std::string& name, LoopBackingId* id) const override {
    const int fd = open((m_dev + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    loop_info64 info {};
    const bool ok = fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) &&
                    ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
    close(fd);
    if (!ok) return false;
    id->dev = Decode(info.lo_device);
    id->ino = static_cast<ino_t>(info.lo_inode);
    id->rdev = Decode(info.lo_rdevice);
    return true;
  }

 private:
  static dev_t Decode(uint64_t value) {
    return makedev(static_cast<unsigned>((value & 0xfff00) >> 8),
                   static_cast<unsigned>((value & 0xff) | ((value >> 12) & 0xfff00)));
  }
  std::string m_dev;
};

bool AskLoop(const SystemPaths& paths, const std::string& name, LoopBackingId* id) {
  if (paths.loops != nullptr) return paths.loops->BackingId(name, id);
  return KernelLoopStatus(paths.dev).BackingId(name, id);
}

// Both paths lie, by their text, on one file system.
bool SameFileSystem(const std::vector<MountInfoEntry>& mounts, const std::string& a,
                    const std::string& b) {
  const MountInfoEntry* ma = MountOfPath(mounts, a);
  const MountInfoEntry* mb = MountOfPath(mounts, b);
  return ma != nullptr && mb != nullptr && ma->major == mb->major && ma->minor == mb->minor;
}

// The block device a mount's source names, for file systems that report an
// anonymous number (btrfs). Only a source under /dev is looked up: any
// other (a FUSE file system's, say) may lie on one that does not answer.
bool SourceDevice(const MountInfoEntry& entry, const SystemPaths& paths, dev_t* dev) {
  const std::string& source = entry.source;
  const bool under_dev = source.compare(0, 5, "/dev/") == 0 ||
                         source.compare(0, paths.dev.size() + 1, paths.dev + "/") == 0;
  if (!under_dev || source.find("/../") != std::string::npos) return false;
  struct stat st;
  if (stat(source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
  *dev = st.st_rdev;
  return true;
}

// A loop device of the machine, its backing file learnt once per scan.
struct Loop {
  std::string name;
  dev_t dev = 0;
  std::string backing;  // sysfs text
  bool asked = false;
  bool answered = false;
  LoopBackingId id;
};

std::vector<Loop> Loops(const SystemPaths& paths) {
  std::vector<Loop> loops;
  for (const std::string& name : ListDir(paths.sys + "/block")) {
    if (name.compare(0, 4, "loop") != 0) continue;
    Loop loop;
    loop.name = name;
    loop.backing = LoopBackingPath(name, paths);
    if (loop.backing.empty() ||
        !ParseDevNumber(ReadText(paths.sys + "/block/" + name + "/dev"), &loop.dev)) {
      continue;
    }
    loops.push_back(std::move(loop));
  }
  return loops;
}

// The loop device's backing file is the block device `dev` (the kernel's
// `name`): by the usual node name, else by the loop device's answer when
// the backing file lies, by its path, on the file system of the device
// nodes (a node anywhere else is not recognised: its file system may be
// one that does not answer).
bool LoopBackedByDevice(Loop& loop, dev_t dev, const std::string& name,
                        const std::vector<MountInfoEntry>& mounts, const SystemPaths& paths) {
  if (loop.backing == "/dev/" + name || loop.backing == paths.dev + "/" + name) return true;
  if (!loop.asked) {
    loop.asked = true;
    loop.answered = SameFileSystem(mounts, loop.backing, paths.dev + "/" + name) &&
                    AskLoop(paths, loop.name, &loop.id);
  }
  return loop.answered && loop.id.rdev != 0 && loop.id.rdev == dev;
}

struct Node {
  dev_t dev;
  std::string name;
  std::string sysfs_dir;
};

// The device, its partitions and every loop device (with its partitions)
// backed by any of them.
std::vector<Node> Closure(dev_t device, const std::vector<MountInfoEntry>& mounts,
                          const SystemPaths& paths) {
  std::vector<Node> nodes;
  auto add = [&](dev_t dev) -> bool {
    for (const Node& node : nodes) {
      if (node.dev == dev) return false;
    }
    std::string dir = SysfsDir(paths, dev);
    nodes.push_back({dev, dir.empty() ? DevNumberText(dev) : Basename(dir), dir});
    return true;
  };
  add(device);
  std::vector<Loop> loops = Loops(paths);
  size_t next = 0;
  for (int depth = 0; depth < kMaxLoopDepth && next < nodes.size(); ++depth) {
    size_t end = nodes.size();
    for (; next < end; ++next) {
      Node node = nodes[next];
      if (!node.sysfs_dir.empty()) {
        for (const auto& partition : Partitions(node.sysfs_dir)) add(partition.first);
      }
      for (Loop& loop : loops) {
        if (LoopBackedByDevice(loop, node.dev, node.name, mounts, paths)) add(loop.dev);
      }
    }
  }
  return nodes;
}

bool IsUnder(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  std::string prefix = folder.back() == '/' ? folder : folder + "/";
  return path == folder || path.compare(0, prefix.size(), prefix) == 0;
}

bool Ignored(const MountInfoEntry& entry, const DeviceUseOptions& options) {
  for (const std::string& point : options.ignore_mount_points) {
    if (entry.mount_point == point) return true;
  }
  for (const std::string& folder : options.ignore_mounts_under) {
    if (IsUnder(entry.mount_point, folder)) return true;
  }
  return false;
}

// Device numbers of the active swap areas that are block devices, and of
// the file systems holding swap files.
std::vector<dev_t> SwapDevices(const SystemPaths& paths, std::vector<dev_t>* file_hosts) {
  std::vector<dev_t> devices;
  std::istringstream in(ReadText(paths.proc + "/swaps"));
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string path;
    fields >> path;
    struct stat st;
    if (path.empty() || !StatNoSync(path, &st)) continue;
    if (S_ISBLK(st.st_mode)) {
      devices.push_back(st.st_rdev);
    } else if (file_hosts != nullptr) {
      file_hosts->push_back(st.st_dev);
    }
  }
  return devices;
}

}  // namespace

std::vector<MountInfoEntry> ParseMountInfo(std::string_view text) {
  auto unescape = [](const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
      if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
          field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
        out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
        i += 3;
      } else {
        out += field[i];
      }
    }
    return out;
  };
  std::vector<MountInfoEntry> entries;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::istringstream fields{std::string(text.substr(start, end - start))};
    start = end + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::string id, parent, numbers, root, mount_point, options, word;
    if (!(fields >> id >> parent >> numbers >> root >> mount_point >> options)) continue;
    bool separator = false;
    while (fields >> word) {
      if (word == "-") {
        separator = true;
        break;
      }
    }
    MountInfoEntry entry;
    if (!separator || !(fields >> entry.fs_type)) continue;
    fields >> entry.source;
    unsigned major_number = 0, minor_number = 0;
    char extra = 0;
    if (sscanf(numbers.c_str(), "%u:%u%c", &major_number, &minor_number, &extra) != 2) continue;
    entry.major = major_number;
    entry.minor = minor_number;
    entry.root = unescape(root);
    entry.mount_point = unescape(mount_point);
    entry.fs_type = unescape(entry.fs_type);
    entry.source = unescape(entry.source);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<MountInfoEntry> ReadMountInfo(const SystemPaths& paths) {
  return ParseMountInfo(ReadText(paths.proc + "/self/mountinfo"));
}

const MountInfoEntry* MountOfPath(const std::vector<MountInfoEntry>& mounts,
                                  const std::string& path) {
  if (path.empty() || path[0] != '/') return nullptr;
  const MountInfoEntry* best = nullptr;
  for (const MountInfoEntry& entry : mounts) {
    if (!IsUnder(path, entry.mount_point)) continue;
    // The longest mount point; of several at one place the last, on top.
    if (best == nullptr || entry.mount_point.size() >= best->mount_point.size()) best = &entry;
  }
  return best;
}

std::string LoopBackingPath(const std::string& name, const SystemPaths& paths) {
  // The kernel writes the path and one newline; a path may end in blanks.
  std::string text = ReadText(paths.sys + "/block/" + name + "/loop/backing_file", false);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool LoopBackedByFile(const std::string& name, const std::string& path, const struct stat& file,
                      const std::vector<MountInfoEntry>& mounts, const SystemPaths& paths) {
  const std::string backing = LoopBackingPath(name, paths);
  if (backing.empty()) return false;
  const bool same_path = backing == path;
  if (!same_path && !SameFileSystem(mounts, backing, path)) return false;
  LoopBackingId id;
  if (AskLoop(paths, name, &id)) return id.dev == file.st_dev && id.ino == file.st_ino;
  return same_path;
}

std::vector<std::string> LoopsBackedByFile(const std::string& path, const struct stat& file,
                                           const SystemPaths& paths) {
  const std::vector<MountInfoEntry> mounts = ReadMountInfo(paths);
  std::vector<std::string> names;
  for (const std::string& name : ListDir(paths.sys + "/block")) {
    if (name.compare(0, 4, "loop") == 0 && LoopBackedByFile(name, path, file, mounts, paths)) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string DeviceUse::Describe() const {
  std::string text;
  auto append = [&text](const std::string& part) {
    if (!text.empty()) text += "; ";
    text += part;
  };
  for (const std::string& mount : mounts) append("mounted: " + mount);
  for (const std::string& holder : holders) append("held by " + holder);
  for (const std::string& opener : openers) append("open in " + opener);
  if (swap) append("active swap");
  if (exclusive_busy) append("opened exclusively");
  return text;
}

DeviceUse QueryDeviceUse(const std::string& device_path, const DeviceUseOptions& options,
                         const SystemPaths& paths) {
  struct stat st;
  if (stat(device_path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
  return QueryDeviceUse(st.st_rdev, options, paths);
}

DeviceUse QueryDeviceUse(dev_t device, const DeviceUseOptions& options, const SystemPaths& paths) {
  DeviceUse use;
  const std::vector<MountInfoEntry> mounts = ReadMountInfo(paths);
  const std::vector<Node> nodes = Closure(device, mounts, paths);
  auto find = [&nodes](dev_t dev) -> const Node* {
    for (const Node& node : nodes) {
      if (node.dev == dev) return &node;
    }
    return nullptr;
  };

  // Devices with a mount of our own: their exclusive probe would only see it.
  std::vector<dev_t> own_mounts;
  for (const MountInfoEntry& entry : mounts) {
    dev_t dev = makedev(entry.major, entry.minor);
    const Node* node = find(dev);
    if (node == nullptr && entry.major == 0 && SourceDevice(entry, paths, &dev)) {
      // btrfs and others report an anonymous number; the source names the device.
      node = find(dev);
    }
    if (node == nullptr) continue;
    if (Ignored(entry, options)) {
      own_mounts.push_back(node->dev);
      continue;
    }
    use.mounts.push_back(node->name + " on " + entry.mount_point);
  }

  for (const Node& node : nodes) {
    if (node.sysfs_dir.empty()) continue;
    for (const std::string& holder : ListDir(node.sysfs_dir + "/holders")) {
      use.holders.push_back(holder + " (over " + node.name + ")");
    }
  }

  for (dev_t dev : SwapDevices(paths, nullptr)) {
    if (find(dev) != nullptr) use.swap = true;
  }

  if (options.exclusive_probe) {
    for (const Node& node : nodes) {
      bool own = false;
      for (dev_t dev : own_mounts) own = own || dev == node.dev;
      if (own) continue;
      std::string path = paths.dev + "/" + node.name;
      // Opened only once checked to be that device (block_open.h).
      const int fd = OpenBlockDevice(path, O_RDONLY | O_EXCL | O_NONBLOCK, node.dev);
      if (fd >= 0) {
        close(fd);
      } else if (fd == -EBUSY) {
        use.exclusive_busy = true;
      }
    }
  }

  if (options.scan_open_files) {
    const std::string self = std::to_string(getpid());
    for (const std::string& pid : ListDir(paths.proc)) {
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (pid == self) continue;
      std::string fd_dir = paths.proc + "/" + pid + "/fd";
      bool holds = false;
      for (const std::string& fd : ListDir(fd_dir)) {
        // Not a plain stat: a file open on a FUSE or network file system
        // that stopped answering would hold this scan for ever.
        struct stat st;
        if (StatNoSync(fd_dir + "/" + fd, &st) && S_ISBLK(st.st_mode) &&
            find(st.st_rdev) != nullptr) {
          holds = true;
          break;
        }
      }
      if (holds) use.openers.push_back("pid " + pid + " (" + ReadText(paths.proc + "/" + pid + "/comm") + ")");
    }
  }
  return use;
}

std::set<std::string> DisksInSystemUse(const DeviceUseOptions& options, const SystemPaths& paths) {
  std::set<std::string> disks;
  std::vector<std::string> pending_dirs;  // sysfs folders still to follow
  auto add_dev = [&](dev_t dev) {
    std::string dir = SysfsDir(paths, dev);
    if (!dir.empty()) pending_dirs.push_back(dir);
  };

  // The device under a mount: its number, or for an anonymous one (btrfs)
  // the device its source names.
  auto add_mount = [&](const MountInfoEntry& entry) {
    dev_t dev;
    if (entry.major != 0) {
      add_dev(makedev(entry.major, entry.minor));
    } else if (SourceDevice(entry, paths, &dev)) {
      add_dev(dev);
    }
  };
  const std::vector<MountInfoEntry> mounts = ReadMountInfo(paths);
  bool btrfs_mounted = false;
  for (const MountInfoEntry& entry : mounts) {
    if (Ignored(entry, options)) continue;
    if (entry.fs_type == "btrfs") btrfs_mounted = true;
    add_mount(entry);
  }
  if (btrfs_mounted) {
    // Every member of a btrfs file system (mounted ones are registered).
    for (const std::string& fsid : ListDir(paths.sys + "/fs/btrfs")) {
      for (const std::string& member : ListDir(paths.sys + "/fs/btrfs/" + fsid + "/devices")) {
        dev_t dev;
        if (ParseDevNumber(ReadText(paths.sys + "/class/block/" + member + "/dev"), &dev)) add_dev(dev);
      }
    }
  }
  std::vector<dev_t> swap_file_hosts;
  for (dev_t dev : SwapDevices(paths, &swap_file_hosts)) add_dev(dev);
  for (dev_t dev : swap_file_hosts) add_dev(dev);

  std::set<std::string> seen;
  while (!pending_dirs.empty()) {
    std::string dir = pending_dirs.back();
    pending_dirs.pop_back();
    if (!seen.insert(dir).second) continue;
    // A partition belongs to the disk folder above it.
    std::string disk_dir = Exists(dir + "/partition") ? Dirname(dir) : dir;
    std::string disk = Basename(disk_dir);
    disks.insert(disk);
    // dm, md and friends sit on their slaves (of the disk and of a partition).
    for (const std::string& folder : {disk_dir, dir}) {
      for (const std::string& slave : ListDir(folder + "/slaves")) {
        dev_t dev;
        if (ParseDevNumber(ReadText(paths.sys + "/class/block/" + slave + "/dev"), &dev)) add_dev(dev);
      }
    }
    // A loop device sits on its backing device or on the file system of its
    // file. The backing file is never stat'ed (its file system may not
    // answer): a device is known by its node's name, or by the loop
    // device's answer for a node among the device nodes; a file by the
    // mount its path lies on.
    const std::string backing = LoopBackingPath(disk, paths);
    if (!backing.empty()) {
      char resolved[PATH_MAX];
      std::string node = paths.sys + "/class/block/" + Basename(backing);
      LoopBackingId id;
      if (backing.compare(0, 5, "/dev/") == 0 && realpath(node.c_str(), resolved) != nullptr) {
        pending_dirs.push_back(resolved);
      } else if (SameFileSystem(mounts, backing, paths.dev + "/" + disk) &&
                 AskLoop(paths, disk, &id) && id.rdev != 0) {
        add_dev(id.rdev);
      } else if (const MountInfoEntry* holder = MountOfPath(mounts, backing)) {
        add_mount(*holder);
      }
    }
  }
  return disks;
}

}  // namespace sarvo
