/*
 * Copies, moves, deletes and lists files and folder trees, mostly through descriptors of opened
 * folders and names relative to them. RunTransfer checks the two paths, tries a single rename for
 * a move, and otherwise lists the whole source tree first, so that the total size is known before
 * Engine copies the files. A copy handles folders before their contents, a move after them,
 * because a source folder can be removed only once it is empty. File data and renames go through
 * CFileOps, which a test can replace. The first failure ends a transfer and leaves the items
 * already handled as they are.
 */
#include "shell/plugins/file_transfer.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <set>

namespace sarvo::shell {

using namespace nwk;

// With replace off, the kernel refuses an existing target in one step and sets EEXIST. Only EINVAL
// leads to the fallback below; other errors pass through with errno intact, and RunTransfer
// depends on seeing EXDEV.
int CFileOps::Rename(int from_dir, const char* from, int to_dir, const char* to, bool replace) {
  if (replace) return renameat(from_dir, from, to_dir, to);
  const int r = renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
  if (r == 0 || errno != EINVAL) return r;
  // A file system without RENAME_NOREPLACE: check, then rename.
  struct stat st;
  if (fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return renameat(from_dir, from, to_dir, to);
}

ssize_t CFileOps::Read(int fd, void* buffer, size_t count) { return read(fd, buffer, count); }

ssize_t CFileOps::Write(int fd, const void* data, size_t count) {
  return write(fd, data, count);
}

namespace {

// Sole owner of a descriptor, with -1 for none. It can be moved but not copied, and a moved-from
// object holds -1, so a descriptor is closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      m_fd = o.m_fd;
      o.m_fd = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  bool ok() const { return m_fd >= 0; }
  // Gives up ownership without closing, for a caller that needs the result of close itself.
  int Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  void Reset() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd = -1;
};

// Falls back to EIO when errno is 0, so a failure is not turned into a success code. Call it
// before anything else can change errno.
HRESULT Errno() { return HresultFromErrno(errno != 0 ? errno : EIO); }

// "/a/b" -> "/a", "b"; trailing slashes ignored; "/" has no name.
void SplitPath(std::string path, std::string* folder, std::string* name) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  // A bare name gets "." as its folder, so "f" gives "." and "f", and the folder can be opened
  // like any other.
  if (slash == std::string::npos) {
    folder->assign(1, '.');
    name->swap(path);
    return;
  }
  name->assign(path, slash + 1, std::string::npos);
  if (slash == 0) {
    folder->assign(1, '/');
  } else {
    path.resize(slash);
    folder->swap(path);
  }
}

// Splits rel at its slashes behind root_name, skipping empty pieces: "src" and "a/b" give {src, a,
// b}, "src" and "" give {src}. The result has at least one element, so RunTransfer may call back()
// on it.
std::vector<std::string> Components(const std::string& root_name, const std::string& rel) {
  std::vector<std::string> parts{root_name};
  size_t start = 0;
  while (start < rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    if (end > start) parts.push_back(rel.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The folder holding the last of parts, reached from base through the
// others without following links; missing folders are made when made is
// given, and the number of parts up to each made folder added to it.
Fd OpenParent(int base, const std::vector<std::string>& parts, std::vector<size_t>* made) {
  // A duplicate, so the result can be closed without touching base, even when parts has one
  // element and no step is taken.
  Fd dir(fcntl(base, F_DUPFD_CLOEXEC, 0));
  for (size_t i = 0; dir.ok() && i + 1 < parts.size(); ++i) {
    int next = openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && made != nullptr) {
      // Mode 0700 keeps the folder private until its own item sets the real mode. EEXIST means it
      // appeared since the failed open, and the second open then decides. For {d, b, f} with both
      // folders missing, made receives 1 and 2.
      if (mkdirat(dir.get(), parts[i].c_str(), 0700) == 0) {
        made->push_back(i + 1);
      } else if (errno != EEXIST) {
        return Fd();
      }
      next = openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    // Closes the folder above once the next one is open. A failed open stores -1, which ends the
    // loop with errno still set.
    dir = Fd(next);
  }
  return dir;
}

// mkdir -p of an absolute path given by the caller (its own links are
// followed: the caller named them).
bool MakeFolders(const std::string& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) == 0) return path.empty() || S_ISDIR(st.st_mode);
  std::string folder, name;
  SplitPath(path, &folder, &name);
  // Recursion stops at the first ancestor that exists. The comparison guards against a path that
  // is its own folder, such as "/", which would recurse for ever.
  if (folder != path && !MakeFolders(folder)) return false;
  return mkdir(path.c_str(), 0777) == 0 || errno == EEXIST;
}

enum class Kind { kFile, kFolder, kLink, kOther };

// One entry of the listed tree. rel is relative to the root, so the same value locates the item
// under source and destination; size is nonzero only for regular files.
struct Item {
  std::string rel;  // "" = the root
  Kind kind;
  uint64_t size;
  mode_t mode;
};

Kind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return Kind::kFile;
  if (S_ISDIR(mode)) return Kind::kFolder;
  if (S_ISLNK(mode)) return Kind::kLink;
  return Kind::kOther;
}

// Sorted names of a folder opened from parent (no "." or "..").
int ListFolder(int parent, const std::string& name, Fd* out, std::vector<std::string>* names) {
  Fd fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return errno;
  // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a duplicate
  // and fd stays open for the caller.
  const int copy = fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  DIR* dir = copy >= 0 ? fdopendir(copy) : nullptr;
  if (dir == nullptr) {
    const int e = errno;
    if (copy >= 0) close(copy);
    return e;
  }
  // readdir returns null both at the end and on an error; only an errno cleared before the call
  // tells them apart.
  errno = 0;
  while (dirent* e = readdir(dir)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names->push_back(n);
    errno = 0;
  }
  const int e = errno;
  closedir(dir);
  if (e != 0) return e;
  std::sort(names->begin(), names->end());
  *out = std::move(fd);
  return 0;
}

// The items of the tree at parent/name, folders before (copy) or after
// (move) their contents. 0 or the errno of a failing listing.
int ListTree(int parent, const std::string& name, const std::string& rel, bool folders_first,
             std::vector<Item>* items, uint64_t* total) {
  struct stat st;
  if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  Item item{rel, KindOf(st.st_mode), 0, st.st_mode};
  if (item.kind == Kind::kFile) {
    item.size = static_cast<uint64_t>(st.st_size);
    *total += item.size;
  }
  if (item.kind != Kind::kFolder) {
    items->push_back(item);
    return 0;
  }
  // For a root holding a/f the order is "", "a", "a/f" with folders first, and "a/f", "a", "" with
  // folders last.
  if (folders_first) items->push_back(item);
  Fd fd;
  std::vector<std::string> names;
  if (int e = ListFolder(parent, name, &fd, &names)) return e;
  for (const std::string& n : names) {
    if (int e = ListTree(fd.get(), n, rel.empty() ? n : rel + "/" + n, folders_first, items, total)) {
      return e;
    }
  }
  if (!folders_first) items->push_back(item);
  return 0;
}

// Builds a hidden name such as ".leaf.sarvo-" plus 16 hex digits. Cutting the leaf to 200 bytes
// bounds the result at 1 + 200 + 23 = 224, within the usual limit of 255 bytes for a name.
std::string TempName(const std::string& leaf) {
  uint64_t r = 0;
  if (getrandom(&r, sizeof(r), 0) != sizeof(r)) r = static_cast<uint64_t>(getpid()) << 20 ^ clock();
  char suffix[32];
  snprintf(suffix, sizeof(suffix), ".sarvo-%016llx", static_cast<unsigned long long>(r));
  std::string name(1, '.');
  name.append(leaf, 0, std::min<size_t>(leaf.size(), 200));
  name.append(suffix);
  return name;
}

struct Engine {
  CFileOps& ops;
  ITransferProgress* progress;
  uint64_t total = 0;
  uint64_t done = 0;

  // done counts finished files and current the bytes of the file in hand. The sum is capped
  // because a file may have grown since it was listed: with total 100, done 60 and current 50,
  // script sees 100. False means cancel.
  bool Report(uint64_t current) {
    if (progress == nullptr) return true;
    return progress->OnProgress(std::min(done + current, total), total);
  }

  // Copies one regular file; the partly written file goes on any failure.
  HRESULT CopyFile(int src_dir, const std::string& leaf, int dst_dir, const std::string& dleaf,
                   bool replace, bool sync) {
    // O_NONBLOCK keeps the open from waiting for a writer if the name has become a FIFO since the
    // listing; the S_ISREG check then rejects it.
    Fd in(openat(src_dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.ok()) return Errno();
    struct stat st;
    if (fstat(in.get(), &st) != 0) return Errno();
    if (!S_ISREG(st.st_mode)) return HresultFromErrno(EOPNOTSUPP);  // swapped meanwhile
    struct stat existing;
    if (replace && fstatat(dst_dir, dleaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(existing.st_mode)) {
      return HresultFromErrno(EISDIR);
    }
    // With replace, data goes to a temporary name in the same folder and is renamed over the
    // target at the end, so the old file stays until the new one is complete. Without it, the
    // final name is created directly and O_EXCL makes an existing one fail.
    const std::string name = replace ? TempName(dleaf) : dleaf;
    Fd out(openat(dst_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  st.st_mode & 0777));
    if (!out.ok()) return Errno();
    // The argument is evaluated before the body runs, so discard(Errno()) keeps the error of the
    // failing call even if close or unlinkat changes errno.
    auto discard = [&](HRESULT code) {
      out.Reset();
      unlinkat(dst_dir, name.c_str(), 0);
      return code;
    };
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kCopyChunk]);
    if (!buffer) return discard(E_OUTOFMEMORY);
    uint64_t copied = 0;
    // Reported before the first byte, so even an empty file gives the callback a chance to cancel.
    if (!Report(0)) return discard(E_ABORT);
    for (;;) {
      const ssize_t n = ops.Read(in.get(), buffer.get(), kCopyChunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return discard(Errno());
      if (n == 0) break;
      // A write may take less than it was offered: of 100 bytes read, 60 may go first and the next
      // call then offers the other 40.
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ops.Write(out.get(), buffer.get() + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return discard(w == 0 ? HresultFromErrno(EIO) : Errno());
        off += w;
      }
      copied += static_cast<uint64_t>(n);
      if (!Report(copied)) return discard(E_ABORT);
    }
    // Set for moves: the data must be on disk before RunTransfer removes the source.
    if (sync && fsync(out.get()) != 0) return discard(Errno());
    // close can still report a delayed write error, so its result is checked. Release comes first,
    // or out would close the same number again.
    if (close(out.Release()) != 0) {
      const HRESULT hr = Errno();
      unlinkat(dst_dir, name.c_str(), 0);
      return hr;
    }
    if (replace && ops.Rename(dst_dir, name.c_str(), dst_dir, dleaf.c_str(), true) != 0) {
      const HRESULT hr = Errno();
      unlinkat(dst_dir, name.c_str(), 0);
      return hr;
    }
    // Added only once the file is in place; Report adds the bytes of the current file on its own.
    done += copied;
    return S_OK;
  }

  HRESULT CopyLink(int src_dir, const std::string& leaf, int dst_dir, const std::string& dleaf,
                   bool replace) {
    std::vector<char> target(4096);
    const ssize_t n = readlinkat(src_dir, leaf.c_str(), target.data(), target.size() - 1);
    if (n < 0) return Errno();
    // readlinkat does not terminate the text; one byte of the buffer was held back for this.
    target[n] = 0;
    struct stat st;
    if (fstatat(dst_dir, dleaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!replace) return HresultFromErrno(EEXIST);
      if (S_ISDIR(st.st_mode)) return HresultFromErrno(EISDIR);
      // symlinkat does not overwrite, so an existing entry has to go first.
      if (unlinkat(dst_dir, dleaf.c_str(), 0) != 0) return Errno();
    }
    return symlinkat(target.data(), dst_dir, dleaf.c_str()) == 0 ? S_OK : Errno();
  }
};

// The slash test keeps siblings apart: "/a/bc" begins with "/a/b" but is not below it, while
// "/a/b/c" is.
bool IsSameOrBelow(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

std::string Clean(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

HRESULT RunTransfer(const TransferRequest& request, CFileOps& ops, ITransferProgress* progress) {
  const std::string source = Clean(request.source);
  std::string destination = Clean(request.destination);
  struct stat st;
  if (source.empty() || lstat(source.c_str(), &st) != 0) return HresultFromErrno(ENOENT);
  if (destination.empty()) return HresultFromErrno(ENOENT);
  std::string src_folder, src_name, dst_folder, dst_name;
  SplitPath(source, &src_folder, &src_name);
  struct stat dst_st;
  // An existing folder as destination receives the source under its own name: /x/f to /y becomes
  // /y/f. stat is used here, so a link to a folder counts as that folder.
  if (request.into_folder && stat(destination.c_str(), &dst_st) == 0 && S_ISDIR(dst_st.st_mode)) {
    destination += "/" + src_name;
  }
  SplitPath(destination, &dst_folder, &dst_name);
  if (src_name.empty() || dst_name.empty()) return HresultFromErrno(EINVAL);
  // Into itself: a copy would never end, a move cannot be done.
  if (IsSameOrBelow(destination, source)) {
    if (destination == source && request.move) return S_OK;
    return HresultFromErrno(EINVAL);
  }
  if ((request.move || request.into_folder) && !MakeFolders(dst_folder)) return Errno();
  if (request.move) {
    // One file system: a rename, without progress.
    if (ops.Rename(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), request.replace) == 0) {
      return S_OK;
    }
    // Only a move between file systems goes on to copy and remove; any other rename error is
    // final.
    if (errno != EXDEV) return Errno();
  }
  Fd src_dir(open(src_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!src_dir.ok()) return Errno();
  Fd dst_dir(open(dst_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dst_dir.ok()) return Errno();

  Engine engine{ops, progress};
  // Destination folders this run made ahead of their own item (a move
  // handles contents first): they get the source folder's mode later.
  std::set<std::vector<std::string>> made_here;
  std::vector<Item> items;
  if (int e = ListTree(src_dir.get(), src_name, "", !request.move, &items, &engine.total)) {
    return HresultFromErrno(e);
  }
  for (const Item& item : items) {
    const std::vector<std::string> src_parts = Components(src_name, item.rel);
    const std::vector<std::string> dst_parts = Components(dst_name, item.rel);
    Fd from = OpenParent(src_dir.get(), src_parts, nullptr);
    if (!from.ok()) return Errno();
    std::vector<size_t> made;
    Fd to = OpenParent(dst_dir.get(), dst_parts, request.move ? &made : nullptr);
    if (!to.ok()) return Errno();
    // Moving a tree with b/f to d handles b/f first, so OpenParent makes d and d/b, and {d} and
    // {d, b} are noted. When the items for b and the root come up, their folders are found here
    // and get the source modes.
    for (size_t n : made) made_here.emplace(dst_parts.begin(), dst_parts.begin() + n);
    const std::string& leaf = src_parts.back();
    const std::string& dleaf = dst_parts.back();
    HRESULT hr = S_OK;
    switch (item.kind) {
      case Kind::kFolder: {
        struct stat d;
        if (fstatat(to.get(), dleaf.c_str(), &d, AT_SYMLINK_NOFOLLOW) == 0) {
          if (!S_ISDIR(d.st_mode)) return E_FAIL;
          // A folder that was there before this run is merged into and keeps its mode.
          if (made_here.count(dst_parts) != 0 &&
              fchmodat(to.get(), dleaf.c_str(), item.mode & 0777, 0) != 0) {
            return Errno();
          }
        } else if (mkdirat(to.get(), dleaf.c_str(), item.mode & 0777) != 0) {
          return Errno();
        }
        // Works only on an empty folder, which is why a move lists contents first. Something added
        // to the source since the listing makes this fail, and it is not deleted.
        if (request.move && unlinkat(from.get(), leaf.c_str(), AT_REMOVEDIR) != 0) return Errno();
        break;
      }
      case Kind::kFile:
        hr = engine.CopyFile(from.get(), leaf, to.get(), dleaf, request.replace, request.move);
        if (FAILED(hr)) return hr;
        // The source goes only after its copy has succeeded, so a failed move does not lose the
        // file.
        if (request.move && unlinkat(from.get(), leaf.c_str(), 0) != 0) return Errno();
        break;
      case Kind::kLink:
        hr = engine.CopyLink(from.get(), leaf, to.get(), dleaf, request.replace);
        if (FAILED(hr)) return hr;
        if (request.move && unlinkat(from.get(), leaf.c_str(), 0) != 0) return Errno();
        break;
      case Kind::kOther:
        return HresultFromErrno(EOPNOTSUPP);  // FIFOs, sockets, devices
    }
  }
  return S_OK;
}

namespace {

void DeleteContents(int dir) {
  DIR* d = nullptr;
  const int copy = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0 || (d = fdopendir(copy)) == nullptr) {
    if (copy >= 0) close(copy);
    return;
  }
  // Names are collected before anything is deleted, so the folder does not change while it is
  // being read.
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  for (const std::string& n : names) {
    struct stat st;
    if (fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Fd sub(openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.ok()) DeleteContents(sub.get());
      unlinkat(dir, n.c_str(), AT_REMOVEDIR);  // failures inside the walk are ignored
    } else {
      unlinkat(dir, n.c_str(), 0);
    }
  }
}

}  // namespace

bool DeleteTree(const std::string& path_in) {
  const std::string path = Clean(path_in);
  struct stat st;
  // A path that is already gone counts as deleted.
  if (path.empty() || lstat(path.c_str(), &st) != 0) return errno == ENOENT || path.empty();
  if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0;
  std::string folder, name;
  SplitPath(path, &folder, &name);
  Fd parent(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.ok()) return false;
  Fd dir(openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.ok()) DeleteContents(dir.get());
  // Anything left behind by DeleteContents makes this removal fail, so the failures ignored there
  // still show as false. It is tried even when the folder could not be opened, as an empty one may
  // still be removable.
  return unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0;
}

std::vector<std::string> EnumerateNames(const std::string& pattern) {
  std::vector<std::string> names;
  std::string folder, name;
  SplitPath(pattern, &folder, &name);
  if (name.empty()) return names;
  // Without a wildcard the result is the name itself if it exists. Wildcards count in the last
  // part of the path only; the folder is taken literally.
  if (name.find_first_of("*?[") == std::string::npos) {
    struct stat st;
    if (lstat(pattern.c_str(), &st) == 0) names.push_back(name);
    return names;
  }
  // To fnmatch "*.*" demands a dot, so "README" would be missed; as "*" it matches every name,
  // including those that begin with a dot.
  const std::string glob = name == "*.*" ? "*" : name;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (fnmatch(glob.c_str(), n.c_str(), 0) == 0) names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace sarvo::shell
