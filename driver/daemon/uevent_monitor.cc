// Kernel uevents for disk removal.
#include "driver/daemon/uevent_monitor.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <vector>

#include "driver/base/driver_trace.h"
#include "driver/platform/loop_device.h"

namespace sarvo {

// Turns kernel uevent datagrams into calls on the handlers given to the monitor. Start binds the
// netlink socket and starts a thread in Run, which polls, parses each datagram with ParseUevent
// and passes the accepted ones to Handle. A second without any event runs the tick instead. Stop
// wakes the thread through the eventfd and joins it before closing the descriptors, because Run
// polls them until it returns.
bool ParseUevent(const char* data, size_t len, Uevent* event) {
  event->action.clear();
  event->values.clear();
  size_t pos = 0;
  bool first = true;
  while (pos < len) {
    // The search for the NUL ends with the datagram, so an unterminated last field is still taken.
    // For add@/x and ACTION=add, each with its NUL, pos goes 0, 7, 18.
    size_t n = strnlen(data + pos, len - pos);
    std::string field(data + pos, n);
    pos += n + 1;
    if (first) {
      first = false;
      if (field.find('@') == std::string::npos) return false;  // not a kernel event
      continue;
    }
    size_t eq = field.find('=');
    if (eq == std::string::npos) continue;
    // Only the first equals sign splits, so a value may contain others; a repeated key keeps its
    // last value.
    event->values[field.substr(0, eq)] = field.substr(eq + 1);
  }
  auto it = event->values.find("ACTION");
  if (it == event->values.end()) return false;
  event->action = it->second;
  return true;
}

CUeventMonitor::CUeventMonitor(RemovedFn on_removed, std::function<void()> on_tick)
    : m_on_removed(std::move(on_removed)), m_on_tick(std::move(on_tick)) {}

CUeventMonitor::~CUeventMonitor() { Stop(); }

NtStatus CUeventMonitor::Start() {
  m_socket = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (m_socket < 0) return StatusFromErrno(errno);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = 1;  // kernel events
  if (bind(m_socket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    NtStatus s = StatusFromErrno(errno);
    close(m_socket);
    m_socket = -1;
    return s;
  }
  m_wake = eventfd(0, EFD_CLOEXEC);
  m_thread = std::thread([this] { Run(); });
  return STATUS_SUCCESS;
}

void CUeventMonitor::Stop() {
  if (m_wake >= 0) {
    uint64_t one = 1;
    if (write(m_wake, &one, sizeof(one)) != sizeof(one)) {
    }
  }
  // The callbacks run on this thread, so none of them may call Stop: the thread would join itself.
  if (m_thread.joinable()) m_thread.join();
  if (m_socket >= 0) close(m_socket);
  if (m_wake >= 0) close(m_wake);
  m_socket = m_wake = -1;
}

void CUeventMonitor::Handle(const Uevent& event) {
  auto get = [&](const char* key) {
    auto it = event.values.find(key);
    return it == event.values.end() ? std::string() : it->second;
  };
  if (get("SUBSYSTEM") != "block" || get("DEVTYPE") == "partition") return;
  if (m_on_disk_event) m_on_disk_event(event.action, get("DEVNAME"));
  const std::string major = get("MAJOR"), minor = get("MINOR");
  if (major.empty() || minor.empty()) return;
  // The same form as st_rdev, which the disk gate hands out as identity: 8:16 gives 2064.
  const uint64_t number = makedev(std::strtoul(major.c_str(), nullptr, 10),
                                  std::strtoul(minor.c_str(), nullptr, 10));
  SARVO_TRACE_MSG(CDriverTrace::kLevelProgress, "CUeventMonitor::Handle", "%s %s %s:%s",
                  event.action.c_str(), get("DEVNAME").c_str(), major.c_str(), minor.c_str());
  if (!m_on_removed) return;
  if (event.action == "remove") {
    m_on_removed(number);
  } else if (event.action == "change" && get("DEVNAME").rfind("loop", 0) == 0 &&
             LoopDetachRequested("/dev/" + get("DEVNAME"))) {
    m_on_removed(number);  // the emulated stick was pulled out
  }
}

void CUeventMonitor::Run() {
  std::vector<char> buf(16384);
  for (;;) {
    pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_wake, POLLIN, 0}};
    int ready = poll(fds, 2, 1000);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the socket, so queued events do not hold up a stop.
    if (fds[1].revents != 0) return;
    if (ready == 0) {
      if (m_on_tick) m_on_tick();
      continue;
    }
    // Without MSG_DONTWAIT, a wakeup with nothing to read would block here, where the eventfd
    // cannot reach the thread.
    ssize_t n = recv(m_socket, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) continue;
    Uevent event;
    if (ParseUevent(buf.data(), static_cast<size_t>(n), &event)) Handle(event);
  }
}

}  // namespace sarvo
