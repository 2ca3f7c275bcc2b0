#include "plugin/disk/device_monitor.h"

#include "driver/daemon/uevent_monitor.h"
#include "plugin/disk/disk_manager.h"
#include "plugin/plugin_trace.h"

namespace sarvo {

CDeviceMonitor::CDeviceMonitor(CDiskManager* manager) : m_manager(manager) {}

CDeviceMonitor::~CDeviceMonitor() { Stop(); }

nwk::HRESULT CDeviceMonitor::Start() {
  if (m_uevents) return nwk::S_OK;
  // A detached loop device that is still open sends no event until its
  // last close, and an emulated stick's event can come before its
  // registration: the tick looks for both once a second.
  auto uevents = std::make_unique<CUeventMonitor>(nullptr, [this] {
    m_manager->RemovalScan();
    m_manager->NotifyDeviceAddImp();
  });
  uevents->SetDiskEventHandler(
      [this](const std::string& action, const std::string& device) {
        OnDeviceChange(action, device);
      });
  NtStatus status = uevents->Start();
  if (status != STATUS_SUCCESS) {
    PTRACE(kTraceError, "CDeviceMonitor::Start", "Error: %08X", static_cast<unsigned>(status));
    return nwk::E_FAIL;
  }
  m_uevents = std::move(uevents);
  return nwk::S_OK;
}

void CDeviceMonitor::Stop() {
  if (m_uevents) m_uevents->Stop();
  m_uevents.reset();
}

void CDeviceMonitor::OnDeviceChange(const std::string& action, const std::string& device) {
  PTRACE(kTraceInfo, "CDeviceMonitor::OnDeviceChange", "%s %s", action.c_str(), device.c_str());
  m_manager->RemovalScan();
  if (action == "add" || action == "change") m_manager->NotifyDeviceAddImp();
  // A volume's loop device detached (the daemon dropped a volume whose
  // disk's connection died, or another program unmounted one).
  if (device.rfind("loop", 0) == 0 && (action == "change" || action == "remove")) {
    m_manager->DroppedVolumeScan();
  }
}

}  // namespace sarvo
