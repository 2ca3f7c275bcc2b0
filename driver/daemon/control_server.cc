// The control socket: framing, peer checks and one thread per connection.
#include "driver/daemon/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "driver/base/byte_order.h"
#include "driver/base/driver_trace.h"
#include "driver/crypto/key_memory.h"
#include "driver/crypto/secure_wipe.h"
#include "driver/daemon/client_identity.h"

namespace sarvo {
namespace {

bool ReadAll(int fd, void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = recv(fd, p + done, len - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* buf, size_t len) {
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = send(fd, p + done, len - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Ends a connection after a final reply without losing that reply: input
// the client still sends is read and dropped for a moment, since closing a
// socket with unread input resets it and the reply can be lost.
void CloseGracefully(int fd) {
  shutdown(fd, SHUT_WR);
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char sink[4096];
  size_t drained = 0;
  while (drained < (1u << 20)) {
    ssize_t n = recv(fd, sink, sizeof(sink), 0);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

bool Reply(int fd, NtStatus status, const uint8_t* data, uint32_t count) {
  uint8_t head[8];
  StoreLE32(head, status);
  StoreLE32(head + 4, count);
  return WriteAll(fd, head, sizeof(head)) && (count == 0 || WriteAll(fd, data, count));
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
  if (listen(m_listen_fd, 16) != 0) return StatusFromErrno(errno);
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
    int fd = accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (m_stopping.load()) break;
      if (errno == EMFILE || errno == ENFILE) {
        poll(nullptr, 0, 100);
        continue;
      }
      break;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping.load()) {
      close(fd);
      break;
    }
    m_connections.insert(fd);
    std::thread([this, fd] { Serve(fd); }).detach();
  }
}

void CControlServer::Serve(int fd) {
  timeval tv{kClientTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

  ClientIdentity identity;
  const bool allowed =
      ReadPeerIdentity(fd, &identity) && IsAllowedClient(identity, m_options.allowed_gid);
  CClientFileSystem client_fs(identity);
  RequestCaller caller;
  caller.pid = identity.pid;
  caller.uid = identity.uid;
  caller.gid = identity.gid;
  caller.groups.assign(identity.groups.begin(), identity.groups.end());
  caller.start_time = allowed ? ReadProcessStartTime(identity.pid) : 0;

  DeviceRequest open_request;
  open_request.major = kIrpMjCreate;
  if (allowed) CDeviceBase::DispatchRequest(m_device, open_request);

  // Records carry passwords: they are read into key memory, and wiped after
  // each request and on every way out (short, partly read, refused).
  CKeyBuffer input(kMaxRequestInput);
  std::vector<uint8_t> output;
  for (;;) {
    uint8_t head[12];
    if (!ReadAll(fd, head, sizeof(head))) break;
    const uint32_t code = LoadLE32(head);
    const uint32_t in_len = LoadLE32(head + 4);
    const uint32_t out_cap = LoadLE32(head + 8);
    if (!allowed) {
      // Nothing runs for a peer that is neither root nor in the group.
      Reply(fd, STATUS_ACCESS_DENIED, nullptr, 0);
      CloseGracefully(fd);
      break;
    }
    if (in_len > kMaxRequestInput || out_cap > kMaxReplyCapacity) {
      // Framing can not be trusted past an absurd length: refuse and close.
      Reply(fd, STATUS_INVALID_PARAMETER, nullptr, 0);
      CloseGracefully(fd);
      break;
    }
    if (!input) {
      Reply(fd, STATUS_INSUFFICIENT_RESOURCES, nullptr, 0);
      CloseGracefully(fd);
      break;
    }
    const bool complete = in_len == 0 || ReadAll(fd, input.data(), in_len);
    if (!complete || in_len < 826) {
      SecureWipe(input.data(), in_len);
      if (!complete) break;
      // A short record is refused; nothing past what was sent is read.
      if (!Reply(fd, STATUS_INVALID_PARAMETER, nullptr, 0)) break;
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
    request.file_system = &client_fs;
    request.caller = &caller;
    CDeviceBase::DispatchRequest(m_device, request);
    const uint32_t count = static_cast<uint32_t>(
        request.information <= out_cap ? request.information : 0);
    // Keys in the record are wiped once the command is done.
    SecureWipe(input.data(), in_len);
    if (!Reply(fd, request.status, output.data(), count)) break;
  }
  if (allowed) {
    DeviceRequest close_request;
    close_request.major = kIrpMjClose;
    CDeviceBase::DispatchRequest(m_device, close_request);
  }
  // Closed under the lock, so accept can not hand out the same number first.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_connections.erase(fd);
  close(fd);
  m_idle.notify_all();
}

}  // namespace sarvo
