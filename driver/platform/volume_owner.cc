#include "driver/platform/volume_owner.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

extern char** environ;

namespace sarvo {

namespace {

// The first NAME=value of name; false when there is none.
bool FindVariable(const std::vector<std::string>& env, const std::string& name,
                  std::string* value) {
  const std::string prefix = name + "=";
  for (const std::string& entry : env) {
    if (entry.compare(0, prefix.size(), prefix) == 0) {
      *value = entry.substr(prefix.size());
      return true;
    }
  }
  return false;
}

// A uid written in decimal: digits only, no sign or blanks, below the
// invalid uid (uint32_t)-1.
bool ParseUid(const std::string& text, uint32_t* uid) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value >= UINT32_MAX) return false;
  *uid = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

VolumeOwner OwnerOfRequest(uint32_t peer_uid, uint32_t peer_gid,
                           const std::vector<std::string>& env,
                           const PrimaryGroupFn& primary_group) {
  if (peer_uid != 0) return {peer_uid, peer_gid};
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    std::string text;
    uint32_t uid = 0;
    if (!FindVariable(env, name, &text) || !ParseUid(text, &uid)) continue;
    if (uid == 0) return {};
    uint32_t gid = 0;
    if (!primary_group || !primary_group(uid, &gid)) return {};  // no such person
    return {uid, gid};
  }
  return {};
}

bool AccountPrimaryGroup(uint32_t uid, uint32_t* gid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry {};
  passwd* found = nullptr;
  while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return false;
  *gid = found->pw_gid;
  return true;
}

namespace {

// Everything in the file at dir/name (bounded); false when it cannot be read.
bool ReadAt(int dir, const char* name, std::string* text) {
  text->clear();
  const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n;
  // An environment is at most a few MiB.
  while ((n = read(fd, buf, sizeof(buf))) > 0 && text->size() < (8u << 20)) {
    text->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return n == 0;
}

// True when the status text says every uid of the process (real,
// effective, saved, file system) is 0. The owner of /proc/<pid> is not
// enough: a process that is not dumpable shows as root's there.
bool StatusSaysRoot(const std::string& status) {
  const size_t at = status.find("\nUid:");
  if (at == std::string::npos) return false;
  const size_t end = status.find('\n', at + 1);
  const std::string line = status.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
  int fields = 0;
  for (size_t i = 0; i < line.size();) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (line.compare(i, j - i, "0") != 0) return false;
    ++fields;
    i = j;
  }
  return fields == 4;
}

}  // namespace

bool ReadRootProcessEnvironment(pid_t pid, std::vector<std::string>* env) {
  env->clear();
  if (pid <= 0) return false;
  // Everything is read through this folder: once its process has ended,
  // nothing under it opens, even when a new process got the same number.
  const std::string folder = "/proc/" + std::to_string(pid);
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  std::string status, text;
  bool ok = ReadAt(dir, "status", &status) && StatusSaysRoot(status) &&
            ReadAt(dir, "environ", &text) &&
            // Still root's after the read.
            ReadAt(dir, "status", &status) && StatusSaysRoot(status);
  close(dir);
  if (!ok) return false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) env->push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

VolumeOwner OwnerOfPeer(pid_t pid, uint32_t uid, uint32_t gid) {
  std::vector<std::string> env;
  if (uid == 0 && !ReadRootProcessEnvironment(pid, &env)) return {};
  return OwnerOfRequest(uid, gid, env, AccountPrimaryGroup);
}

VolumeOwner OwnerOfThisProcess() {
  std::vector<std::string> env;
  if (getuid() == 0) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  return OwnerOfRequest(getuid(), getgid(), env, AccountPrimaryGroup);
}

}  // namespace sarvo
