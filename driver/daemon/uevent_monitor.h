// CUeventMonitor: reads the kernel's uevents (NETLINK_KOBJECT_UEVENT) on a
// thread of its own and reports disks that went away: a block device's
// "remove", or a loop device's "change" after which it has no backing file
// (an emulated stick pulled out).
#ifndef SARVO_DRIVER_DAEMON_UEVENT_MONITOR_H_
#define SARVO_DRIVER_DAEMON_UEVENT_MONITOR_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "driver/base/nt_status.h"

namespace sarvo {

struct Uevent {
  std::string action;
  std::map<std::string, std::string> values;  // SUBSYSTEM, DEVNAME, MAJOR, ...
};

// Parses one uevent datagram ("action@path\0KEY=VALUE\0..."); false when it
// is not one.
bool ParseUevent(const char* data, size_t len, Uevent* event);

class CUeventMonitor {
 public:
  // Called on the monitor's thread with the device number of the disk.
  using RemovedFn = std::function<void(uint64_t device_number)>;
  // on_tick runs about once a second on the monitor's thread: a loop
  // device detached while it is open sends no event until its last close.
  explicit CUeventMonitor(RemovedFn on_removed, std::function<void()> on_tick = nullptr);
  ~CUeventMonitor();
  CUeventMonitor(const CUeventMonitor&) = delete;
  CUeventMonitor& operator=(const CUeventMonitor&) = delete;

  // Also called (on the monitor's thread) for every event of a whole
  // block device: action and device name. Set before Start.
  void SetDiskEventHandler(std::function<void(const std::string&, const std::string&)> handler) {
    m_on_disk_event = std::move(handler);
  }

  NtStatus Start();
  void Stop();
  // Decides what an event means; public for tests.
  void Handle(const Uevent& event);

 private:
  void Run();
  RemovedFn m_on_removed;
  std::function<void()> m_on_tick;
  std::function<void(const std::string&, const std::string&)> m_on_disk_event;
  int m_socket = -1;
  int m_wake = -1;
  std::thread m_thread;
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_DAEMON_UEVENT_MONITOR_H_
