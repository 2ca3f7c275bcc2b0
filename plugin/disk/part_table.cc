/*
 * Reads a disk's MBR partition table, fills the gaps between volume records with free regions,
 * tests whether a new partition fits, and converts disk and volume ids to and from numbers.
 * ReadDevicePartitionTable picks the source of the sectors, the device itself or the daemon, and
 * ReadPartitionTable walks the table through that reader without knowing which it is. The layout
 * functions share UsableEnd as the limit for new space. Offsets and sizes are in bytes, except for
 * the LBAs inside the table walk.
 */
#include "plugin/disk/part_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "common/utf.h"
#include "plugin/driver_client.h"

namespace sarvo {

namespace {

uint32_t Le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool IsExtended(uint8_t type) { return type == 0x05 || type == 0x0F; }

constexpr int kMaxChainLinks = 128;

// Parses a stand-alone decimal number filling the whole text.
bool ParseNumber(const std::u16string& text, int* value) {
  // Nine digits at most: 999999999 still fits an int, so the sum below cannot overflow.
  if (text.empty() || text.size() > 9) return false;
  int n = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    n = n * 10 + (c - u'0');
  }
  *value = n;
  return true;
}

std::u16string Number(int value) {
  std::string text = std::to_string(value);
  return std::u16string(text.begin(), text.end());
}

}  // namespace

nwk::HRESULT ReadPartitionTable(const SectorReader& read, uint64_t disk_size,
                                std::vector<PlainPartition>* partitions) {
  partitions->clear();
  uint8_t sector[512];
  if (!read(0, sector)) return nwk::E_FAIL;
  // A disk without the signature is not an error: it has no partitions.
  if (sector[510] != 0x55 || sector[511] != 0xAA) return nwk::S_OK;
  // A jump and NOP at the start mark a file system's boot sector, so the whole disk is one
  // partition.
  if (sector[0] == 0xEB && sector[2] == 0x90) {
    partitions->push_back({0, disk_size});
    return nwk::S_OK;
  }
  uint64_t base = 0;        // LBA of the first extended entry
  uint64_t lba = 0;         // LBA of the sector being read
  std::set<uint64_t> seen{0};
  // Partition entries count from the sector that holds them, chain links from the first extended
  // entry. With that entry at LBA 2048, a partition entry of 63 in sector 2048 starts at (63 +
  // 2048) * 512 = 1080832, and a link of 4096 leads to LBA 2048 + 4096 = 6144.
  for (int link = 0; link < kMaxChainLinks; ++link) {
    uint64_t next = 0;
    for (int i = 0; i < 4; ++i) {
      const uint8_t* entry = sector + 446 + 16 * i;
      uint32_t entry_lba = Le32(entry + 8);
      uint32_t count = Le32(entry + 12);
      if (count == 0) break;
      if (IsExtended(entry[4])) {
        if (base == 0) {
          base = entry_lba;
          next = entry_lba;
        } else {
          next = base + entry_lba;
        }
        continue;
      }
      partitions->push_back({(entry_lba + lba) * 512, static_cast<uint64_t>(count) * 512});
    }
    // A link back to a sector already read would go round in circles; the walk ends there and
    // keeps what it found.
    if (next == 0 || !seen.insert(next).second) break;
    lba = next;
    if (!read(lba * 512, sector)) return nwk::E_FAIL;
    if (sector[510] != 0x55 || sector[511] != 0xAA) break;
  }
  return nwk::S_OK;
}

nwk::HRESULT ReadDevicePartitionTable(const std::string& device, uint64_t disk_size,
                                      std::vector<PlainPartition>* partitions,
                                      const std::string& control_socket) {
  partitions->clear();
  const int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
  // Without the rights to open the device, the daemon supplies the sectors, keyed by byte offset.
  // One it did not send counts as a failed read.
  if (fd < 0 && (errno == EACCES || errno == EPERM) && !control_socket.empty()) {
    CDriverClient client(control_socket);
    std::map<uint64_t, std::vector<uint8_t>> sectors;
    nwk::HRESULT hr = client.Open();
    if (hr == nwk::S_OK) hr = client.SetTarget(Utf8ToUtf16(device), nullptr, 0);
    if (hr == nwk::S_OK) hr = client.ReadPartitionTable(&sectors);
    if (hr != nwk::S_OK) return hr;
    return ReadPartitionTable(
        [&sectors](uint64_t offset, uint8_t* sector) {
          auto it = sectors.find(offset);
          if (it == sectors.end()) return false;
          std::memcpy(sector, it->second.data(), 512);
          return true;
        },
        disk_size, partitions);
  }
  if (fd < 0) return nwk::HresultFromErrno(errno);
  const nwk::HRESULT hr = ReadPartitionTable(
      [fd](uint64_t offset, uint8_t* sector) {
        return pread(fd, sector, 512, static_cast<off_t>(offset)) == 512;
      },
      disk_size, partitions);
  close(fd);
  return hr;
}

void AddFreeRegion(std::vector<VolumeRecord>* records, uint64_t a, uint64_t b,
                   uint32_t kind) {
  if (a == 0) a = kReservedHead;
  if (a + kMinFreeRegion > b) return;
  // Rounds up to 4096, so 5000 becomes 8192. The minimum was tested before rounding, so the region
  // can be up to 4095 bytes shorter than kMinFreeRegion.
  uint64_t start = (a + 4095) & ~uint64_t{4095};
  VolumeRecord record;
  record.kind = kind;
  record.start = start;
  record.size = b - start;
  records->push_back(record);
}

nwk::HRESULT FillFreeRegions(std::vector<VolumeRecord>* records, uint64_t disk_size) {
  auto by_start = [](const VolumeRecord& x, const VolumeRecord& y) { return x.start < y.start; };
  std::stable_sort(records->begin(), records->end(), by_start);
  // Collected apart, since adding to records inside the loop would invalidate its iterators.
  std::vector<VolumeRecord> gaps;
  uint64_t end = 0;
  for (const VolumeRecord& record : *records) {
    if (record.start < end) return nwk::E_FAIL;
    // A record reaching past the disk (its end may even wrap) is refused.
    if (record.start > disk_size || record.size > disk_size - record.start) return nwk::E_FAIL;
    AddFreeRegion(&gaps, end, record.start, kVolumeFree);
    end = record.start + record.size;
  }
  if (UsableEnd(disk_size) > end) AddFreeRegion(&gaps, end, UsableEnd(disk_size), kVolumeFree);
  records->insert(records->end(), gaps.begin(), gaps.end());
  std::stable_sort(records->begin(), records->end(), by_start);
  return nwk::S_OK;
}

uint64_t UsableEnd(uint64_t disk_size) {
  return disk_size >= kMbrBackupFromEnd ? disk_size - kMbrBackupFromEnd : 0;
}

uint64_t WizardLastSize(uint64_t disk_size, uint64_t start, uint64_t size) {
  const uint64_t limit = UsableEnd(disk_size);
  // Keeps the sum below from wrapping.
  if (limit == 0 || start >= limit || size > disk_size) return size;
  // Trims one sector when the partition would end exactly one past the limit: with limit 10240,
  // start 4096 and size 6656 it ends at 10752, so the size becomes 6144.
  return start + size == limit + 512 ? size - 512 : size;
}

bool PartitionFits(const std::vector<VolumeRecord>& records, uint64_t disk_size, uint64_t start,
                   uint64_t size) {
  if (size == 0 || start % 512 != 0 || size % 512 != 0 || start < kReservedHead) return false;
  const uint64_t limit = UsableEnd(disk_size);
  if (start > limit || size > limit - start) return false;  // no sum that can wrap
  const uint64_t end = start + size;
  for (const VolumeRecord& record : records) {
    if (record.kind == kVolumeUnreadable) return false;
    if (record.kind == kVolumeFree) continue;
    // [record.start, record.start + record.size) meets [start, end)?
    if (record.start < end && (record.start >= start || start - record.start < record.size)) {
      return false;
    }
  }
  return true;
}

bool ParseDiskId(const std::u16string& id, int* disk) {
  if (id.compare(0, 4, u"Disk") != 0) return false;
  return ParseNumber(id.substr(4), disk);
}

bool ParseVolumeId(const std::u16string& id, int* disk, int* volume) {
  size_t vol = id.find(u"_Vol");
  if (vol == std::u16string::npos || id.compare(0, 4, u"Disk") != 0) return false;
  // For "Disk12_Vol3" vol is 6, giving "12" and "3". If only the volume number is bad, disk has
  // already been written.
  return ParseNumber(id.substr(4, vol - 4), disk) && ParseNumber(id.substr(vol + 4), volume);
}

std::u16string DiskId(int disk) { return u"Disk" + Number(disk); }

std::u16string VolumeId(int disk, int volume) {
  return DiskId(disk) + u"_Vol" + Number(volume);
}

}  // namespace sarvo
