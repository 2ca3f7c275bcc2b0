// The trusted-path walk: descriptors from "/" down, never a name looked up
// twice.
#include "nwk/secure_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace nwk {
namespace {

// Opens an absolute path one name at a time, checking owner, type and write permission on the way.
// Walk holds a descriptor of the current folder and a stack of names still to visit; it opens each
// name relative to that descriptor and checks what it opened with fstat, so the check and the next
// step concern the same object. The target of a symbolic link goes onto the stack and its names
// are walked like the others. OpenTrustedPath hands out the final descriptor, IsTrustedPath only
// tells whether there was one, and IsTrustedOrCreatableFolder also accepts some paths that do not
// exist yet.
constexpr int kMaxLinks = 40;  // as the kernel's own limit on a lookup

// The names of path in walking order, pushed so that the first is on top.
void PushParts(const std::string& path, std::vector<std::string>* pending) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    // Empty names from doubled or trailing slashes and "." are dropped. ".." is kept, since where
    // it leads depends on the folder reached by then.
    if (j > i && path.compare(i, j - i, ".") != 0) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  // Pushed in reverse: "/a/./b" pushes b, then a, and the walk takes a first. Names already on the
  // stack stay below and are visited afterwards.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending->push_back(*it);
}

std::string Join(const std::string& folder, const std::string& name) {
  // The root needs its own case, or "etc" below it would become "//etc".
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "/run/x" gives "/run", and "/run" gives "/".
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// A folder on the way: root's, and nobody else may change its names (a
// sticky folder of root's lets others add names, never replace root's).
bool FolderOnTheWay(const struct stat& st, const std::string& where, std::string* why) {
  if (!S_ISDIR(st.st_mode)) {
    *why = where + ": not a folder";
    return false;
  }
  if (st.st_uid != 0) {
    *why = where + ": not owned by root";
    return false;
  }
  // A folder with mode 1777 passes because of its sticky bit; 0777 and 0775 do not.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    *why = where + ": writable by group or others";
    return false;
  }
  return true;
}

bool FinalEntry(const struct stat& st, TrustedKind kind, const std::string& where,
                std::string* why) {
  // A temporary folder follows the rule for folders on the way, so mode 1777 is accepted here,
  // while kFolder refuses it below.
  if (kind == TrustedKind::kTempFolder) return FolderOnTheWay(st, where, why);
  const bool type_ok = kind == TrustedKind::kFolder ? S_ISDIR(st.st_mode)
                       : kind == TrustedKind::kFile ? S_ISREG(st.st_mode)
                                                    : S_ISSOCK(st.st_mode);
  if (!type_ok) {
    *why = where + (kind == TrustedKind::kFolder ? ": not a folder"
                    : kind == TrustedKind::kFile ? ": not a regular file"
                                                 : ": not a socket");
    return false;
  }
  if (st.st_uid != 0) {
    *why = where + ": not owned by root";
    return false;
  }
  // Sockets are exempt from the mode test: connecting to one takes write permission on it, so
  // group or others may need that bit.
  if (kind != TrustedKind::kSocket && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *why = where + ": writable by group or others";
    return false;
  }
  return true;
}

struct WalkResult {
  int fd = -1;
  bool missing = false;         // a name was not there, every folder above it trusted
  bool missing_in_sticky = false;
};

WalkResult Walk(const std::string& path, TrustedKind kind, std::string* why) {
  WalkResult result;
  if (path.empty() || path[0] != '/') {
    *why = path + ": not an absolute path";
    return result;
  }
  int current = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (current < 0 || fstat(current, &st) != 0 || !FolderOnTheWay(st, "/", why)) {
    if (current >= 0) close(current);
    if (why->empty()) *why = "/: cannot be opened";
    return result;
  }
  bool current_sticky = (st.st_mode & S_ISVTX) != 0;
  std::string where = "/";
  std::vector<std::string> pending;
  PushParts(path, &pending);
  // A path such as "/" or "/." leaves no names to walk, so the root folder itself is judged as the
  // final entry.
  if (pending.empty() && !FinalEntry(st, kind, "/", why)) {
    close(current);
    return result;
  }
  int links = 0;
  while (!pending.empty()) {
    const std::string name = pending.back();
    pending.pop_back();
    const bool up = name == "..";
    // O_PATH opens only a handle to the place, so a FIFO or device found here is not itself
    // opened. Together with O_NOFOLLOW it yields the link itself, which fstat can then recognize.
    const int next = openat(current, up ? ".." : name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    // This text serves only the messages; the walk itself goes by descriptors.
    const std::string next_where = up ? Parent(where) : Join(where, name);
    if (next < 0) {
      // errno is saved at once because close may overwrite it.
      const int error = errno;
      close(current);
      result.missing = error == ENOENT;
      // current_sticky still describes the folder in which the name was looked up.
      result.missing_in_sticky = current_sticky;
      *why = next_where + (error == ENOENT ? ": does not exist" : ": cannot be opened");
      return result;
    }
    if (fstat(next, &st) != 0) {
      close(next);
      close(current);
      *why = next_where + ": cannot be read";
      return result;
    }
    if (S_ISLNK(st.st_mode)) {
      // Root's link in a folder only root changes: its target is walked
      // in its place, from "/" or from this folder.
      char target[PATH_MAX];
      // The empty name makes readlinkat read the link behind this descriptor, the same one fstat
      // examined.
      const ssize_t n = st.st_uid == 0 ? readlinkat(next, "", target, sizeof(target) - 1) : -1;
      close(next);
      // The count goes up only for a link that could be read: the 40th is followed, the 41st
      // refused. An empty target is refused too, so link[0] below exists.
      if (st.st_uid != 0 || n <= 0 || ++links > kMaxLinks) {
        close(current);
        *why = next_where + (st.st_uid != 0 ? ": a symbolic link not owned by root"
                                            : ": a symbolic link that cannot be followed");
        return result;
      }
      const std::string link(target, static_cast<size_t>(n));
      // If b in /a/b/c links to "../x", the names to come are now "..", "x" and "c".
      PushParts(link, &pending);
      if (link[0] == '/') {
        close(current);
        current = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (current < 0) {
          *why = "/: cannot be opened";
          return result;
        }
        where.assign(1, '/');
        current_sticky = false;
      }
      // For a relative target, current still is the folder that holds the link, which is where
      // such a target starts.
      continue;
    }
    // Only the last name is judged by the wanted kind; any earlier one must be a folder fit to
    // pass through.
    const bool ok = pending.empty() ? FinalEntry(st, kind, next_where, why)
                                    : FolderOnTheWay(st, next_where, why);
    // next stays valid without its folder's descriptor, so one descriptor at most is carried from
    // step to step.
    close(current);
    if (!ok) {
      close(next);
      return result;
    }
    current = next;
    current_sticky = (st.st_mode & S_ISVTX) != 0;
    where = next_where;
  }
  result.fd = current;
  return result;
}

}  // namespace

// The caller owns the descriptor and must close it. It was opened with O_PATH, so it serves for
// fstat or as a base for openat, not for reading. On failure the result is -1 and *why tells the
// reason.
int OpenTrustedPath(const std::string& path, TrustedKind kind, std::string* why) {
  why->clear();
  return Walk(path, kind, why).fd;
}

bool IsTrustedPath(const std::string& path, TrustedKind kind, std::string* why) {
  const int fd = OpenTrustedPath(path, kind, why);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool IsTrustedOrCreatableFolder(const std::string& path, std::string* why) {
  why->clear();
  const WalkResult walk = Walk(path, TrustedKind::kFolder, why);
  if (walk.fd >= 0) {
    close(walk.fd);
    return true;
  }
  // Several trailing names may be missing: if /var/lib passes and holds no x, then /var/lib/x/y is
  // accepted. The same gap right below a sticky /tmp is refused.
  if (walk.missing && !walk.missing_in_sticky) {
    // Walk has already written "does not exist", which is no complaint in this case.
    why->clear();
    return true;
  }
  if (walk.missing) *why += " (and anyone may make it in the sticky folder above)";
  return false;
}

}  // namespace nwk
