// Device objects, the ownership test and the single dispatch routine.
#include "driver/device/device_base.h"

#include "driver/base/driver_trace.h"
#include "driver/format/format_constants.h"

namespace sarvo {

// Creates and deletes device objects and routes requests to their owners. CreateDevice fills the
// extension that the ownership test reads, and DispatchRequest runs the test and the owner's
// Dispatch under one shared lock. DeleteDevice takes that lock exclusively, so it waits for
// running requests, and later ones fail the test. Others may hold the device object longer than
// its owner lives.
bool PassesOwnershipTest(const DeviceObject* device) {
  if (device == nullptr) return false;
  const DeviceExtension& ext = device->extension;
  return ext.signature == kDeviceSignature && ext.kind != 0 &&
         (ext.flags.load(std::memory_order_acquire) & kDeviceFlagDeleting) == 0 &&
         ext.owner != nullptr;
}

CDeviceBase::~CDeviceBase() {
  if (m_device) DeleteDevice();
}

NtStatus CDeviceBase::Remove(bool) { return DeleteDevice(); }

NtStatus CDeviceBase::Dispatch(DeviceRequest&) { return STATUS_INVALID_DEVICE_REQUEST; }

NtStatus CDeviceBase::DispatchRequest(const std::shared_ptr<DeviceObject>& device,
                                      DeviceRequest& request) {
  if (device) {
    // A Dispatch must not delete its own device on this thread, which already holds the lock
    // shared.
    std::shared_lock<std::shared_mutex> lock(device->dispatch_lock);
    if (PassesOwnershipTest(device.get())) {
      return device->extension.owner->Dispatch(request);
    }
  }
  SARVO_TRACE_MSG(CDriverTrace::kLevelDevice, "CDeviceBase::Dispatch",
                  "pDeviceBase is null");
  // Close and cleanup succeed so that a holder can still let go of a deleted device.
  NtStatus status = (request.major == kIrpMjClose || request.major == kIrpMjCleanup)
                        ? STATUS_SUCCESS
                        : STATUS_INVALID_DEVICE_REQUEST;
  request.Complete(status, 0);
  return status;
}

NtStatus CDeviceBase::CreateDevice(const std::string& name, DeviceKind kind) {
  // An empty name, as disk filters pass, leaves m_name unchanged.
  if (!name.empty()) m_name = name;
  auto device = std::make_shared<DeviceObject>();
  device->name = name;
  device->extension.signature = kDeviceSignature;
  device->extension.kind = kind;
  device->extension.flags.store(0);
  device->extension.owner = this;
  m_device = std::move(device);
  return STATUS_SUCCESS;
}

NtStatus CDeviceBase::DeleteDevice() {
  if (m_device) {
    // The lock must end with this block: the reset below may free the device object and the mutex
    // in it.
    std::unique_lock<std::shared_mutex> lock(m_device->dispatch_lock);
    if (PassesOwnershipTest(m_device.get())) {
      m_device->extension.flags.fetch_or(kDeviceFlagDeleting, std::memory_order_release);
    }
    m_device->extension.owner = nullptr;
  }
  m_link_name.clear();
  // Holders of the device object see the deleting flag; the owner is gone.
  m_device.reset();
  return STATUS_SUCCESS;
}

}  // namespace sarvo
