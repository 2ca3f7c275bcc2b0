// CControlServer: the control device's link, a Unix stream socket. Each
// request is `u32 code, u32 input length, u32 output capacity` and the
// input; each reply is `u32 completion status, u32 byte count` and that many
// output bytes. A request about an image may come with the image file the
// client opened itself (one descriptor, SCM_RIGHTS, with the head's bytes):
// the daemon then uses that file and never opens the path, which stays as
// written, for display. Connections are served on threads of their own; every peer
// is checked with SO_PEERCRED (root or the allowed group). No peer can hold
// the daemon: connections of non-root users are capped per user and in
// all (one over the cap gets STATUS_TOO_MANY_SESSIONS and is closed by the
// accept loop, which never waits on a peer), a request must arrive whole
// within a deadline, and a non-root connection idle between requests for
// too long is closed. Root is never capped nor waits behind others.
#ifndef SARVO_DRIVER_DAEMON_CONTROL_SERVER_H_
#define SARVO_DRIVER_DAEMON_CONTROL_SERVER_H_

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/daemon/client_identity.h"
#include "driver/device/device_base.h"

namespace sarvo {

// Bounds of one request; anything else is refused unread.
// A record (826 bytes) and at most a 32 KiB header image after it.
inline constexpr uint32_t kMaxRequestInput = 40960;
inline constexpr uint32_t kMaxReplyCapacity = 1 << 20;

// What one peer may hold of the daemon.
struct ConnectionLimits {
  int per_user = 16;          // open connections of one non-root user
  int all_users = 64;         // of all non-root users together
  int request_seconds = 30;   // a request's first byte to its last, and its reply
  int idle_seconds = 120;     // a non-root connection between requests
};

struct ControlServerOptions {
  std::string socket_path;
  long allowed_gid = -1;  // -1: root only
  // A listening socket at socket_path handed over by the service manager:
  // used as it is (its owner, group and mode are the manager's), and on
  // stop left listening and in place for the manager's next activation.
  int inherited_fd = -1;
  ConnectionLimits limits;
};

class CControlServer {
 public:
  // Requests go to the device through the single dispatch routine.
  CControlServer(std::shared_ptr<DeviceObject> device, ControlServerOptions options);
  ~CControlServer();
  CControlServer(const CControlServer&) = delete;
  CControlServer& operator=(const CControlServer&) = delete;

  // Binds and listens (mode 0660, group = the allowed group) and starts
  // accepting. Returns 0 or the failure.
  NtStatus Start();
  // Stops accepting, ends open connections and waits for their threads.
  void Stop();

 private:
  void AcceptLoop();
  // Takes the accepted connection fd (non-blocking) of the peer identity,
  // or refuses it at once when the peer is over its cap.
  void Admit(int fd, const ClientIdentity& identity);
  void Serve(int fd, const ClientIdentity& identity);
  // Forgets a connection of uid (under m_mutex).
  void Release(uid_t uid);

  std::shared_ptr<DeviceObject> m_device;
  ControlServerOptions m_options;
  int m_listen_fd = -1;
  bool m_bound = false;
  int m_wake[2] = {-1, -1};  // wakes the accept loop on stop
  std::atomic<bool> m_stopping{false};
  std::thread m_accept_thread;
  std::mutex m_mutex;
  std::condition_variable m_idle;
  std::set<int> m_connections;  // guarded by m_mutex; one detached thread each
  std::map<uid_t, int> m_per_user;  // guarded by m_mutex; non-root peers only
  int m_non_root = 0;               // guarded by m_mutex
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_DAEMON_CONTROL_SERVER_H_
