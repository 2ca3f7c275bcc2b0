// CDeviceMonitor: follows disks arriving and leaving through the kernel's
// uevents on a thread of its own. Arrivals add a disk to the list, removals
// drop it (an emulated stick counts as removed once its loop device is
// detached or its detach is pending); both report through the disk
// manager's change callback.
#ifndef SARVO_PLUGIN_DISK_DEVICE_MONITOR_H_
#define SARVO_PLUGIN_DISK_DEVICE_MONITOR_H_

#include <memory>
#include <string>

#include "nwk/com.h"

namespace sarvo {

class CDiskManager;
class CUeventMonitor;

class CDeviceMonitor {
 public:
  explicit CDeviceMonitor(CDiskManager* manager);
  ~CDeviceMonitor();
  CDeviceMonitor(const CDeviceMonitor&) = delete;
  CDeviceMonitor& operator=(const CDeviceMonitor&) = delete;

  nwk::HRESULT Start();
  void Stop();

  // One block-device event: "add", "change" or "remove" of a disk.
  void OnDeviceChange(const std::string& action, const std::string& device);

 private:
  CDiskManager* m_manager;
  std::unique_ptr<CUeventMonitor> m_uevents;
};

}  // namespace sarvo

#endif  // SARVO_PLUGIN_DISK_DEVICE_MONITOR_H_
