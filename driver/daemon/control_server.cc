// The control socket: framing, peer checks and one thread per connection.
#include "driver/daemon/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "driver/base/byte_order.h"
#include "driver/base/driver_trace.h"
#include "driver/crypto/key_memory.h"
#include "driver/crypto/secure_wipe.h"
#include "driver/daemon/client_identity.h"
#include "driver/daemon/passed_file_system.h"

namespace sarvo {
namespace {

using Clock = std::chrono::steady_clock;
// No deadline (root waiting between its requests).
constexpr Clock::time_point kNever = Clock::time_point::max();

// Waits until fd is ready for events or the deadline passes; true when it
// is ready (or has hung up or failed, which the next call then reports).
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline != kNever) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - Clock::now());
      if (left.count() <= 0) return false;
      timeout = static_cast<int>(std::min<int64_t>(left.count(), 60000));
    }
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, timeout);
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) return true;
  }
}

// Reads len bytes by the deadline; false when the peer ends, fails or is
// too slow.
bool ReadAll(int fd, void* buf, size_t len, Clock::time_point deadline) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = recv(fd, p + done, len - done, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitReady(fd, POLLIN, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads a request's head by the deadline, and the descriptor a client may
// pass with it (SCM_RIGHTS: the image file it opened itself) into *passed
// (-1 when none; any more are closed).
bool ReadHead(int fd, uint8_t* head, size_t len, Clock::time_point deadline, int* passed) {
  *passed = -1;
  size_t done = 0;
  while (done < len) {
    iovec iov{head + done, len - done};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitReady(fd, POLLIN, deadline)) return false;
      continue;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int got;
        std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        if (*passed < 0) {
          *passed = got;
        } else {
          close(got);
        }
      }
    }
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* buf, size_t len, Clock::time_point deadline) {
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = send(fd, p + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitReady(fd, POLLOUT, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Ends a connection after a final reply without losing that reply: input
// the client still sends is read and dropped for a moment (one second in
// all, however slowly it comes), since closing a socket with unread input
// resets it and the reply can be lost.
void CloseGracefully(int fd) {
  shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  char sink[4096];
  size_t drained = 0;
  while (drained < (1u << 20)) {
    ssize_t n = recv(fd, sink, sizeof(sink), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitReady(fd, POLLIN, deadline)) break;
      continue;
    }
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

bool Reply(int fd, NtStatus status, const uint8_t* data, uint32_t count,
           Clock::time_point deadline) {
  uint8_t head[8];
  StoreLE32(head, status);
  StoreLE32(head + 4, count);
  return WriteAll(fd, head, sizeof(head), deadline) &&
         (count == 0 || WriteAll(fd, data, count, deadline));
}

// The only reply of a connection refused for its user's count, written
// without waiting (a new socket's buffer always takes it) before the
// accept loop closes it.
void RefuseConnection(int fd) {
  uint8_t head[8];
  StoreLE32(head, STATUS_TOO_MANY_SESSIONS);
  StoreLE32(head + 4, 0);
  if (send(fd, head, sizeof(head), MSG_NOSIGNAL | MSG_DONTWAIT) != sizeof(head)) {
  }
  close(fd);
}

}  // namespace

CControlServer::CControlServer(std::shared_ptr<DeviceObject> device,
                               ControlServerOptions options)
    : m_device(std::move(device)), m_options(std::move(options)) {}

CControlServer::~CControlServer() { Stop(); }

NtStatus CControlServer::Start() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (m_options.socket_path.empty() ||
      m_options.socket_path.size() >= sizeof(addr.sun_path)) {
    return STATUS_OBJECT_NAME_INVALID;
  }
  std::memcpy(addr.sun_path, m_options.socket_path.c_str(), m_options.socket_path.size());
  if (pipe2(m_wake, O_CLOEXEC) != 0) return StatusFromErrno(errno);
  if (m_options.inherited_fd >= 0) {
    m_listen_fd = m_options.inherited_fd;
    m_accept_thread = std::thread([this] { AcceptLoop(); });
    return STATUS_SUCCESS;
  }
  m_listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listen_fd < 0) return StatusFromErrno(errno);
  // A socket left by a daemon that died is replaced; a live one is not.
  struct stat st {};
  if (lstat(m_options.socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return STATUS_OBJECT_NAME_COLLISION;
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(probe);
    if (live) return STATUS_OBJECT_NAME_COLLISION;
    unlink(m_options.socket_path.c_str());
  }
  mode_t old_mask = umask(0177);
  int rc = bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  umask(old_mask);
  if (rc != 0) return StatusFromErrno(errno);
  m_bound = true;
  gid_t group = m_options.allowed_gid >= 0 ? static_cast<gid_t>(m_options.allowed_gid) : 0;
  if (chown(m_options.socket_path.c_str(), geteuid(), group) != 0 && geteuid() == 0) {
    return StatusFromErrno(errno);
  }
  chmod(m_options.socket_path.c_str(), m_options.allowed_gid >= 0 ? 0660 : 0600);
  if (listen(m_listen_fd, 128) != 0) return StatusFromErrno(errno);
  m_accept_thread = std::thread([this] { AcceptLoop(); });
  return STATUS_SUCCESS;
}

void CControlServer::Stop() {
  if (m_stopping.exchange(true)) return;
  // The accept loop is woken through the pipe: a shutdown of the listening
  // socket would also end the service manager's copy of a handed-over one.
  if (m_wake[1] >= 0 && write(m_wake[1], "x", 1) != 1) {
  }
  if (m_accept_thread.joinable()) m_accept_thread.join();
  for (int& fd : m_wake) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (m_listen_fd >= 0) {
    close(m_listen_fd);
    m_listen_fd = -1;
    // Only our own socket is removed, never one a live daemon serves.
    if (m_bound) unlink(m_options.socket_path.c_str());
  }
  std::unique_lock<std::mutex> lock(m_mutex);
  for (int fd : m_connections) shutdown(fd, SHUT_RDWR);
  m_idle.wait(lock, [this] { return m_connections.empty(); });
}

void CControlServer::AcceptLoop() {
  while (!m_stopping.load()) {
    pollfd watch[2] = {{m_listen_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (poll(watch, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watch[1].revents != 0 || m_stopping.load()) break;
    if ((watch[0].revents & POLLIN) == 0) {
      if (watch[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
      continue;
    }
    // Non-blocking: nothing on this thread ever waits for a peer.
    int fd = accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      if (m_stopping.load()) break;
      if (errno == EMFILE || errno == ENFILE) {
        poll(nullptr, 0, 100);
        continue;
      }
      break;
    }
    ClientIdentity identity;
    if (!ReadPeerIdentity(fd, &identity)) {
      close(fd);
      continue;
    }
    Admit(fd, identity);
  }
}

void CControlServer::Admit(int fd, const ClientIdentity& identity) {
  const bool root = identity.uid == 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping.load()) {
      close(fd);
      return;
    }
    if (!root) {
      int& mine = m_per_user[identity.uid];
      if (mine >= m_options.limits.per_user || m_non_root >= m_options.limits.all_users) {
        if (mine == 0) m_per_user.erase(identity.uid);
        RefuseConnection(fd);
        return;
      }
      ++mine;
      ++m_non_root;
    }
    m_connections.insert(fd);
  }
  // A thread that can not be made (the system's limit) refuses the peer
  // as a cap would; the daemon goes on.
  try {
    std::thread([this, fd, identity] { Serve(fd, identity); }).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connections.erase(fd);
    if (!root) Release(identity.uid);
    RefuseConnection(fd);
    m_idle.notify_all();
  }
}

void CControlServer::Release(uid_t uid) {
  auto it = m_per_user.find(uid);
  if (it != m_per_user.end() && --it->second <= 0) m_per_user.erase(it);
  --m_non_root;
}

void CControlServer::Serve(int fd, const ClientIdentity& identity) {
  const bool root = identity.uid == 0;
  const bool allowed = IsAllowedClient(identity, m_options.allowed_gid);
  const auto request_time = std::chrono::seconds(m_options.limits.request_seconds);
  const auto idle_time = std::chrono::seconds(m_options.limits.idle_seconds);
  CClientFileSystem client_fs(identity);
  CNoPathFileSystem no_path_fs;
  RequestCaller caller;
  caller.pid = identity.pid;
  caller.uid = identity.uid;
  caller.gid = identity.gid;
  caller.groups.assign(identity.groups.begin(), identity.groups.end());
  // Only while the connecting process still runs as the uid it connected
  // with: otherwise polkit is never asked (a reused pid, a set-user-ID
  // program executed since).
  caller.start_time = allowed ? ReadPeerStartTime(identity.pid, identity.uid) : 0;

  DeviceRequest open_request;
  open_request.major = kIrpMjCreate;
  if (allowed) CDeviceBase::DispatchRequest(m_device, open_request);

  // Records carry passwords: they are read into key memory, and wiped after
  // each request and on every way out (short, partly read, refused).
  CKeyBuffer input(kMaxRequestInput);
  std::vector<uint8_t> output;
  for (;;) {
    // Between requests a non-root peer may wait only so long; root's own
    // connections (the administrator's tools) wait as long as they like.
    if (!WaitReady(fd, POLLIN, root ? kNever : Clock::now() + idle_time)) break;
    // From its first byte on, a request must arrive whole by its deadline:
    // a peer dripping it byte by byte is cut off.
    const auto deadline = Clock::now() + request_time;
    uint8_t head[12];
    int passed_fd = -1;
    const bool head_read = ReadHead(fd, head, sizeof(head), deadline, &passed_fd);
    // An image file passed with the request stands in for its path; it is
    // this request's only, and closed with it on every way out.
    std::unique_ptr<CPassedFileSystem> passed;
    if (passed_fd >= 0) passed = std::make_unique<CPassedFileSystem>(passed_fd, client_fs);
    if (!head_read) break;
    const uint32_t code = LoadLE32(head);
    const uint32_t in_len = LoadLE32(head + 4);
    const uint32_t out_cap = LoadLE32(head + 8);
    if (!allowed) {
      // Nothing runs for a peer that is neither root nor in the group.
      Reply(fd, STATUS_ACCESS_DENIED, nullptr, 0, deadline);
      CloseGracefully(fd);
      break;
    }
    if (in_len > kMaxRequestInput || out_cap > kMaxReplyCapacity) {
      // Framing can not be trusted past an absurd length: refuse and close.
      Reply(fd, STATUS_INVALID_PARAMETER, nullptr, 0, deadline);
      CloseGracefully(fd);
      break;
    }
    if (!input) {
      Reply(fd, STATUS_INSUFFICIENT_RESOURCES, nullptr, 0, deadline);
      CloseGracefully(fd);
      break;
    }
    const bool complete = in_len == 0 || ReadAll(fd, input.data(), in_len, deadline);
    if (!complete || in_len < 826) {
      SecureWipe(input.data(), in_len);
      if (!complete) break;
      // A short record is refused; nothing past what was sent is read.
      if (!Reply(fd, STATUS_INVALID_PARAMETER, nullptr, 0, deadline)) break;
      continue;
    }
    output.assign(out_cap, 0);
    DeviceRequest request;
    request.major = kIrpMjDeviceControl;
    request.control_code = code;
    request.input = input.data();
    request.input_length = in_len;
    request.output = out_cap ? output.data() : nullptr;
    request.output_length = out_cap;
    // Without one, only root's requests name files by path: the daemon
    // opens no path on another user's behalf.
    request.file_system = passed ? static_cast<IFileSystem*>(passed.get())
                          : root ? static_cast<IFileSystem*>(&client_fs)
                                 : &no_path_fs;
    request.caller = &caller;
    CDeviceBase::DispatchRequest(m_device, request);
    const uint32_t count = static_cast<uint32_t>(
        request.information <= out_cap ? request.information : 0);
    // Keys in the record are wiped once the command is done.
    SecureWipe(input.data(), in_len);
    // The reply must be taken within its own deadline: a peer that does
    // not read is cut off as one that does not write.
    if (!Reply(fd, request.status, output.data(), count, Clock::now() + request_time)) break;
  }
  if (allowed) {
    DeviceRequest close_request;
    close_request.major = kIrpMjClose;
    CDeviceBase::DispatchRequest(m_device, close_request);
  }
  // Closed under the lock, so accept can not hand out the same number first.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_connections.erase(fd);
  if (!root) Release(identity.uid);
  close(fd);
  m_idle.notify_all();
}

}  // namespace sarvo
