// Peer credentials and opening files as the peer.
#include "driver/daemon/client_identity.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace sarvo {
namespace {

// The raw system calls change the calling thread's credentials only (the
// C library's wrappers would change every thread of the daemon).
class ThreadFsIdentity {
 public:
  explicit ThreadFsIdentity(const ClientIdentity& id) {
    m_saved_groups.resize(256);
    long n = syscall(SYS_getgroups, static_cast<int>(m_saved_groups.size()),
                     m_saved_groups.data());
    m_saved_groups.resize(n < 0 ? 0 : static_cast<size_t>(n));
    m_saved_uid = static_cast<uid_t>(syscall(SYS_setfsuid, -1));
    m_saved_gid = static_cast<gid_t>(syscall(SYS_setfsgid, -1));
    m_ok = syscall(SYS_setgroups, id.groups.size(), id.groups.data()) == 0;
    syscall(SYS_setfsgid, id.gid);
    syscall(SYS_setfsuid, id.uid);
    m_ok = m_ok && static_cast<uid_t>(syscall(SYS_setfsuid, -1)) == id.uid &&
           static_cast<gid_t>(syscall(SYS_setfsgid, -1)) == id.gid;
  }
  ~ThreadFsIdentity() {
    syscall(SYS_setfsuid, m_saved_uid);
    syscall(SYS_setfsgid, m_saved_gid);
    syscall(SYS_setgroups, m_saved_groups.size(), m_saved_groups.data());
  }
  bool ok() const { return m_ok; }

 private:
  uid_t m_saved_uid;
  gid_t m_saved_gid;
  std::vector<gid_t> m_saved_groups;
  bool m_ok = false;
};

}  // namespace

bool ReadPeerIdentity(int fd, ClientIdentity* identity) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  identity->pid = cred.pid;
  identity->uid = cred.uid;
  identity->gid = cred.gid;
  identity->groups.clear();
  std::vector<gid_t> groups(64);
  for (int tries = 0; tries < 4; ++tries) {
    socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      groups.resize(glen / sizeof(gid_t));
      identity->groups = groups;
      return true;
    }
    if (errno != ERANGE) return true;  // no supplementary groups known
    groups.resize(glen / sizeof(gid_t) + 1);
  }
  return true;
}

namespace {

// Field 22 of a process's stat file opened as fd (closed here); 0 when it
// can not be read.
uint64_t StartTimeFromStat(int fd) {
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // The command name (field 2) may hold spaces and parentheses: fields are
  // counted from the last ')', which is followed by field 3.
  const char* p = nullptr;
  for (ssize_t i = n - 1; i >= 0; --i) {
    if (buf[i] == ')') {
      p = buf + i + 1;
      break;
    }
  }
  if (p == nullptr) return 0;
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != '\0') ++p;
    if (*p == '\0') return 0;
  }
  char* end = nullptr;
  const unsigned long long value = std::strtoull(p, &end, 10);
  return end != p ? static_cast<uint64_t>(value) : 0;
}

// True when the status file opened as fd (closed here) shows real and
// effective uid both uid.
bool StatusRunsAs(int fd, uid_t uid) {
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* line = std::strstr(buf, "\nUid:");
  if (line == nullptr) return false;
  char* end = nullptr;
  const unsigned long real = std::strtoul(line + 5, &end, 10);
  if (end == line + 5) return false;
  const char* next = end;
  const unsigned long effective = std::strtoul(next, &end, 10);
  if (end == next) return false;
  return real == uid && effective == uid;
}

}  // namespace

uint64_t ReadProcessStartTime(pid_t pid) {
  if (pid <= 0) return 0;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  return StartTimeFromStat(open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

uint64_t ReadPeerStartTime(pid_t pid, uid_t uid) {
  if (pid <= 0) return 0;
  const std::string path = "/proc/" + std::to_string(pid);
  const int dir = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  // Names under this descriptor stay those of the process it was opened
  // for; once that one is gone they fail, whoever has the pid by then.
  uint64_t start = 0;
  if (StatusRunsAs(openat(dir, "status", O_RDONLY | O_CLOEXEC), uid)) {
    start = StartTimeFromStat(openat(dir, "stat", O_RDONLY | O_CLOEXEC));
  }
  close(dir);
  return start;
}

bool IsAllowedClient(const ClientIdentity& identity, long allowed_gid) {
  if (identity.uid == 0) return true;
  if (allowed_gid < 0) return false;
  const gid_t g = static_cast<gid_t>(allowed_gid);
  return identity.gid == g ||
         std::find(identity.groups.begin(), identity.groups.end(), g) !=
             identity.groups.end();
}

CClientFileSystem::CClientFileSystem(ClientIdentity identity)
    : m_identity(std::move(identity)) {}

template <class Fn>
NtStatus CClientFileSystem::AsClient(Fn&& fn) {
  if (geteuid() != 0) {
    // A daemon without root can not take on another user's rights; it
    // serves only its own user's paths.
    if (m_identity.uid != geteuid()) return STATUS_ACCESS_DENIED;
    return fn();
  }
  ThreadFsIdentity as_client(m_identity);
  if (!as_client.ok()) return STATUS_ACCESS_DENIED;
  return fn();
}

NtStatus CClientFileSystem::Open(const std::string& path, FileOpenMode mode,
                                 std::unique_ptr<IFile>* file) {
  return AsClient([&] { return PosixFileSystem().Open(path, mode, file); });
}

NtStatus CClientFileSystem::Identify(const std::string& path,
                                     FileIdentity* identity) {
  return AsClient([&] { return PosixFileSystem().Identify(path, identity); });
}

NtStatus CClientFileSystem::RemoveIfSame(const std::string& path,
                                         const FileIdentity& identity) {
  return AsClient([&] { return PosixFileSystem().RemoveIfSame(path, identity); });
}

}  // namespace sarvo
