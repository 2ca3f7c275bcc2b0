/*
 * Decides whether a socket inherited from the service manager can serve as the control socket: the
 * environment is read, then cleared, and the descriptor must pass the checks of type, listening
 * state and bound path before it is returned.
 */
#include "driver/daemon/socket_activation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace sarvo {

namespace {

bool ParseCount(const char* text, long* value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  *value = std::strtol(text, &end, 10);
  return *end == '\0' && *value > 0;
}

}  // namespace

int TakeActivatedSocket(const std::string& path, int first_fd) {
  long pid = 0, count = 0;
  // A LISTEN_PID naming another process means the variables were merely inherited, so they are
  // ignored.
  const bool ours = ParseCount(std::getenv("LISTEN_PID"), &pid) && pid == getpid() &&
                    ParseCount(std::getenv("LISTEN_FDS"), &count);
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (!ours) return kNoActivatedSocket;
  const int fd = first_fd;
  int type = 0, listening = 0;
  socklen_t len = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) {
    return kWrongActivatedSocket;
  }
  len = sizeof(listening);
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0) {
    return kWrongActivatedSocket;
  }
  sockaddr_un addr{};
  len = sizeof(addr);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      addr.sun_family != AF_UNIX || len <= offsetof(sockaddr_un, sun_path)) {
    return kWrongActivatedSocket;
  }
  // The path may lack a terminator, so the length is bounded by len. An abstract name starts with
  // a zero byte and measures 0.
  const size_t name_len = strnlen(addr.sun_path, len - offsetof(sockaddr_un, sun_path));
  if (std::string(addr.sun_path, name_len) != path) return kWrongActivatedSocket;
  // Keeps programs the daemon executes from inheriting the listening socket.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

}  // namespace sarvo
