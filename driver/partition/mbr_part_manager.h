// CMBRPartManager: applies CMBRHandler edits to sector 0 of a disk and
// clears the first sector of a new plain partition. One per command.
#ifndef SARVO_DRIVER_PARTITION_MBR_PART_MANAGER_H_
#define SARVO_DRIVER_PARTITION_MBR_PART_MANAGER_H_

#include <memory>

#include "driver/disk/raw_disk.h"

namespace sarvo {

class CMBRPartManager {
 public:
  explicit CMBRPartManager(std::shared_ptr<CRawDisk> disk);

  // Adds a plain partition. Refused without writing anything when it does
  // not lie inside the disk or the table refuses it (full, same first
  // sector, beyond 2 TiB, no boot signature).
  NtStatus AddOnePartition(uint64_t start, uint64_t size);
  // Deletes the plain partition starting at start; its data stays.
  NtStatus DeleteOnePartition(uint64_t start);

 private:
  std::shared_ptr<CRawDisk> m_disk;
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_PARTITION_MBR_PART_MANAGER_H_
