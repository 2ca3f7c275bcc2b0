// CAttachDevice: the driver's per-disk object (the filter on the disk). It
// keeps the disk's partition map, start offset -> mounted virtual disk, and
// takes those virtual disks down when the disk goes away.
// CDiskAttachment finds raw disks by name (once the disk gate admitted
// them) and keeps the filters.
#ifndef SARVO_DRIVER_DEVICE_ATTACH_DEVICE_H_
#define SARVO_DRIVER_DEVICE_ATTACH_DEVICE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/device/device_base.h"
#include "driver/device/disk_gate.h"
#include "driver/disk/raw_disk.h"

namespace sarvo {

// Start offset (or 0 for an image) -> the virtual disk that serves it.
using PartitionMap = std::map<uint64_t, std::unique_ptr<CDeviceBase>>;

// Removes every entry, first to last, with Remove(force). A failure stops
// the loop and is returned; the failing entry and later ones stay.
NtStatus RemoveAllEntries(PartitionMap& map, bool force);

class CAttachDevice : public CDeviceBase {
 public:
  explicit CAttachDevice(std::shared_ptr<CRawDisk> disk);
  ~CAttachDevice() override;

  // Deletes the device object; the owner (CDiskAttachment) then drops the
  // object.
  NtStatus Remove(bool force) override;
  // Everything passes through to the disk beneath; nothing is served here.
  NtStatus Dispatch(DeviceRequest& request) override;
  CAttachDevice* AsAttachDevice() override { return this; }

  PartitionMap& partition_map() { return m_partitions; }
  const std::shared_ptr<CRawDisk>& disk() const { return m_disk; }

 private:
  std::shared_ptr<CRawDisk> m_disk;
  PartitionMap m_partitions;
};

// Disk lookup and the filters of all disks. The partition maps are changed
// only under the owning disk's lock (see CDeviceControl); the filter table
// itself has its own mutex. Thread-safe.
class CDiskAttachment {
 public:
  CDiskAttachment(IDiskResolver& resolver, IDiskGate& gate);
  ~CDiskAttachment();

  // The raw disk of a name, for the given access: the gate's refusal, or
  // STATUS_NOT_FOUND when the name does not resolve; STATUS_ACCESS_DENIED
  // when what was opened is not the device the gate admitted (the name
  // changed in between).
  NtStatus FindRawDevice(const std::string& name, DiskAccess access,
                         std::shared_ptr<CRawDisk>* disk);
  // The filter's partition map, attaching a filter first when asked; null
  // when the disk has none (and none was to be attached).
  PartitionMap* GetPartitionMap(const std::shared_ptr<CRawDisk>& disk, bool attach);
  NtStatus AttachDiskFilter(const std::shared_ptr<CRawDisk>& disk);
  // Removes the disk's filter once its partition map is empty.
  void ReleaseDiskManage(const CRawDisk& disk);
  // The disk went away: force-unmount its partitions and drop its filter.
  // Returns false when the disk had no filter.
  bool OnDiskRemoved(uint64_t identity);

  // Identities of the disks that have a filter.
  std::vector<uint64_t> FilteredDisks();
  CAttachDevice* FindFilter(uint64_t identity);

 private:
  IDiskResolver& m_resolver;
  IDiskGate& m_gate;
  std::mutex m_mutex;
  std::map<uint64_t, std::unique_ptr<CAttachDevice>> m_filters;  // guarded
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_DEVICE_ATTACH_DEVICE_H_
