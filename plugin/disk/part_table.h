// The volume list of one disk as the plug-in shows it: plain MBR partitions,
// encrypted partitions, free regions, and the rules that place them.
#ifndef SARVO_PLUGIN_DISK_PART_TABLE_H_
#define SARVO_PLUGIN_DISK_PART_TABLE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/control/command_record.h"
#include "nwk/com.h"

namespace sarvo {

enum VolumeKind : uint32_t {
  kVolumeNormal = 1,
  kVolumeCrypted = 2,
  kVolumeFree = 3,
  kVolumeUnreadable = 4,
};

struct VolumeRecord {
  uint32_t kind = kVolumeFree;
  char16_t letter = 0;
  uint64_t start = 0;
  uint64_t size = 0;
  std::u16string label;
};

struct PlainPartition {
  uint64_t start;
  uint64_t size;
};

inline constexpr uint64_t kReservedHead = 0x100000;     // first MiB
inline constexpr uint64_t kReservedTail = 0x200000;     // last 2 MiB
inline constexpr uint64_t kMinFreeRegion = 0xA00000;    // 10 MiB
// kMbrBackupFromEnd (command_record.h): the MBR copy, then the header.

// The end of the space partitions may use: the MBR backup at size - 0x200200
// and the encrypted-disk header after it are never offered. 0 for a disk
// too small to hold them.
uint64_t UsableEnd(uint64_t disk_size);

// Whether a new partition [start, start + size) may be recorded on a disk
// whose volume list is records: sector aligned, not empty, from the first
// MiB on, ending by UsableEnd, overlapping no partition and no unreadable
// region (a list that could not be read allows nothing).
bool PartitionFits(const std::vector<VolumeRecord>& records, uint64_t disk_size, uint64_t start,
                   uint64_t size);

// The size the wizard gives its last partition, of size bytes from start.
// The wizard counts whole MiB up to the last 2 MiB (the header) and forgets
// the MBR copy in the sector just before them: a partition that would end
// on that sector ends before it. Any other size is returned as it is (and
// PartitionFits judges it).
uint64_t WizardLastSize(uint64_t disk_size, uint64_t start, uint64_t size);

// Reads 512 bytes at a byte offset of the disk; false on a read error.
using SectorReader = std::function<bool(uint64_t offset, uint8_t* sector)>;

// The plain partitions of sector 0: none without 0x55 0xAA; one over the
// whole disk when sector 0 is a boot sector; else the entries up to the
// first empty one, extended chains followed. E_FAIL when a sector cannot be
// read; a chain that loops or runs past 128 links ends there.
nwk::HRESULT ReadPartitionTable(const SectorReader& read, uint64_t disk_size,
                                std::vector<PlainPartition>* partitions);

// The same, read from a block device (or image) by path; an error HRESULT
// when it cannot be opened. A disk this process may not open (it does not
// run as root) is read by the daemon at control_socket (its table sectors
// only) when one is given.
nwk::HRESULT ReadDevicePartitionTable(const std::string& device, uint64_t disk_size,
                                      std::vector<PlainPartition>* partitions,
                                      const std::string& control_socket = "");

// Adds the gap [a, b) as a record of kind when it is large enough (a = 0
// counts from 1 MiB; start rounded up to 4096; at least 10 MiB).
void AddFreeRegion(std::vector<VolumeRecord>* records, uint64_t a, uint64_t b,
                   uint32_t kind);

// Sorts the records and adds the free regions between and after them (up
// to UsableEnd). E_FAIL when records overlap or one ends beyond the disk.
nwk::HRESULT FillFreeRegions(std::vector<VolumeRecord>* records, uint64_t disk_size);

// "Disk%d" / "Disk%d_Vol%d"; false when the id does not have that form.
bool ParseDiskId(const std::u16string& id, int* disk);
bool ParseVolumeId(const std::u16string& id, int* disk, int* volume);
std::u16string DiskId(int disk);
std::u16string VolumeId(int disk, int volume);

}  // namespace sarvo

#endif  // SARVO_PLUGIN_DISK_PART_TABLE_H_
