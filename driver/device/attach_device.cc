// Disk filters and their partition maps.
#include "driver/device/attach_device.h"

#include "driver/base/driver_trace.h"

namespace sarvo {

// Keeps one filter per raw disk, keyed by the disk's identity, and in it the map of the disk's
// mounted partitions. FindRawDevice leads from a name past the gate to a disk; GetPartitionMap
// then finds or attaches that disk's filter and returns its map. Teardown goes the other way:
// OnDiskRemoved forces the entries out, then ReleaseDiskManage drops the filter if its map is
// empty. The mutex here covers the filter table, not the maps' contents.
NtStatus RemoveAllEntries(PartitionMap& map, bool force) {
  while (!map.empty()) {
    auto it = map.begin();
    NtStatus status = it->second->Remove(force);
    if (status != STATUS_SUCCESS) return status;
    // Erased only after Remove succeeded, since erasing destroys the virtual disk object.
    map.erase(it);
  }
  return STATUS_SUCCESS;
}

CAttachDevice::CAttachDevice(std::shared_ptr<CRawDisk> disk) : m_disk(std::move(disk)) {}

CAttachDevice::~CAttachDevice() {
  RemoveAllEntries(m_partitions, true);
  // Entries left behind by a failed Remove are destroyed here.
  m_partitions.clear();
}

NtStatus CAttachDevice::Remove(bool) { return DeleteDevice(); }

NtStatus CAttachDevice::Dispatch(DeviceRequest& request) {
  // The disk's own traffic does not pass through the daemon; a request that
  // reaches the filter object has nothing beneath it to go to.
  request.Complete(STATUS_INVALID_DEVICE_REQUEST, 0);
  return STATUS_INVALID_DEVICE_REQUEST;
}

CDiskAttachment::CDiskAttachment(IDiskResolver& resolver, IDiskGate& gate)
    : m_resolver(resolver), m_gate(gate) {}

CDiskAttachment::~CDiskAttachment() = default;

NtStatus CDiskAttachment::FindRawDevice(const std::string& name, DiskAccess access,
                                        std::shared_ptr<CRawDisk>* disk) {
  static const char kFn[] = "CDiskAttachment::FindRawDevice";
  uint64_t identity = 0;
  NtStatus status = m_gate.Admit(name, access, &identity);
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  std::shared_ptr<CRawDisk> found;
  status = m_resolver.Resolve(name, &found);
  if (status != STATUS_SUCCESS) return status;
  // The gate and the resolver each look the name up themselves. If 2064 was admitted and the name
  // now leads to 2080, the disk is refused.
  if (found->identity() != identity) {
    SARVO_TRACE_ERROR(kFn, STATUS_ACCESS_DENIED);
    return STATUS_ACCESS_DENIED;
  }
  *disk = std::move(found);
  return STATUS_SUCCESS;
}

CAttachDevice* CDiskAttachment::FindFilter(uint64_t identity) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_filters.find(identity);
  if (it == m_filters.end()) return nullptr;
  const auto& device = it->second->device();
  // A filter whose device object is already deleted counts as absent.
  if (!PassesOwnershipTest(device.get()) ||
      device->extension.kind != kDeviceKindFilter) {
    return nullptr;
  }
  return device->extension.owner->AsAttachDevice();
}

PartitionMap* CDiskAttachment::GetPartitionMap(const std::shared_ptr<CRawDisk>& disk,
                                               bool attach) {
  if (!disk) return nullptr;
  CAttachDevice* filter = FindFilter(disk->identity());
  if (filter == nullptr && attach && AttachDiskFilter(disk) == STATUS_SUCCESS) {
    // Looked up again because another thread may have attached its filter first, and that one is
    // then in the table.
    filter = FindFilter(disk->identity());
  }
  return filter ? &filter->partition_map() : nullptr;
}

NtStatus CDiskAttachment::AttachDiskFilter(const std::shared_ptr<CRawDisk>& disk) {
  auto filter = std::make_unique<CAttachDevice>(disk);
  NtStatus status = filter->CreateDevice("", kDeviceKindFilter);
  if (status != STATUS_SUCCESS) return status;
  std::lock_guard<std::mutex> lock(m_mutex);
  // When the identity is already present, the new filter is destroyed and the call still succeeds.
  m_filters.emplace(disk->identity(), std::move(filter));  // first one stays
  return STATUS_SUCCESS;
}

void CDiskAttachment::ReleaseDiskManage(const CRawDisk& disk) {
  // Declared outside the locked block so that the filter is destroyed after the mutex is released.
  // The disk argument may be kept alive by this very filter, so it is not used after that.
  std::unique_ptr<CAttachDevice> dropped;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_filters.find(disk.identity());
    if (it == m_filters.end() || !it->second->partition_map().empty()) return;
    it->second->Remove(false);
    dropped = std::move(it->second);
    m_filters.erase(it);
  }
}

bool CDiskAttachment::OnDiskRemoved(uint64_t identity) {
  CAttachDevice* filter = FindFilter(identity);
  if (filter == nullptr) return false;
  // If an entry fails even a forced Remove, the map is not empty and the filter stays.
  RemoveAllEntries(filter->partition_map(), true);
  ReleaseDiskManage(*filter->disk());
  return true;
}

std::vector<uint64_t> CDiskAttachment::FilteredDisks() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<uint64_t> out;
  for (const auto& [id, filter] : m_filters) out.push_back(id);
  return out;
}

}  // namespace sarvo
