/*
 * Builds the volume list of a disk and keeps its labels and drive letters up to date. A refresh
 * reads the plain partitions from the partition table, matches them to the lettered volumes found
 * on the disk, appends the encrypted partitions the daemon lists, then fills in the free regions.
 * Start offsets are the key that joins partitions, letters and mounted volumes. The volume space
 * is held by reference, so it must outlive the disk and querier objects.
 */
#include "plugin/disk/disk_info.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "common/utf.h"
#include "driver/base/byte_order.h"
#include "plugin/driver_client.h"
#include "plugin/plugin_trace.h"

namespace sarvo {

namespace {

constexpr uint32_t kStatusNoHeader = 0xE0050001;
constexpr uint32_t kStatusUnsupportedVersion = 0xE0050002;
constexpr uint32_t kStatusInvalidHeader = 0xE0050003;
constexpr uint32_t kStatusPasswordError = 0xE0050005;
constexpr uint32_t kStatusPasswordRequired = 0xE0050006;
// Start and size take 8 bytes each and the name 68, or 34 UTF-16 units: 8 + 8 + 68 = 84.
constexpr size_t kPartEntrySize = 84;
constexpr size_t kMaxEntries = 100;
constexpr size_t kLabelChars = 34;

std::atomic<int> g_next_disk_id{0};

// Ids are positive. When the counter wraps past INT_MAX to a negative value, numbering starts
// again at 1, so an id can come back after that.
int NextDiskId() {
  int id = ++g_next_disk_id;
  if (id <= 0) {
    g_next_disk_id = 1;
    id = 1;
  }
  return id;
}

// The name ends at the first zero unit or after 34 units, so a field filled to the end needs no
// terminator.
std::u16string EntryName(const uint8_t* p) {
  std::u16string name;
  for (size_t i = 0; i + 1 < 68; i += 2) {
    char16_t c = static_cast<char16_t>(LoadLE16(p + i));
    if (c == 0) break;
    name += c;
  }
  return name;
}

}  // namespace

nwk::HRESULT CPartInfoQuerier::Init(const std::u16string& disk_name) {
  m_volumes.clear();
  const std::string disk = Utf16ToUtf8(disk_name);
  for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
    const std::string device = m_space.LetterDevice(letter);
    std::string on_disk;
    uint64_t start = 0, size = 0;
    if (!device.empty() && m_space.VolumeOnDisk(device, &on_disk, &start, &size) &&
        on_disk == disk) {
      // If two letters lie at the same start, the later letter replaces the earlier one.
      m_volumes[start] = {letter, size, device};
    }
  }
  return nwk::S_OK;
}

char16_t CPartInfoQuerier::LetterOf(uint64_t start) const {
  auto it = m_volumes.find(start);
  return it == m_volumes.end() ? 0 : it->second.letter;
}

bool CPartInfoQuerier::QueryDeviceLinkNameFromLetter(char16_t letter,
                                                     std::u16string* disk_name,
                                                     uint64_t* start) const {
  PTRACE(kTraceInfo, "CPartInfoQuerier::QueryDeviceLinkNameFromLetter", "Letter: %c",
         static_cast<char>(letter));
  std::string disk;
  uint64_t size = 0;
  const std::string device = m_space.LetterDevice(letter);
  if (device.empty() || !m_space.VolumeOnDisk(device, &disk, start, &size)) return false;
  *disk_name = Utf8ToUtf16(disk);
  return true;
}

nwk::HRESULT CPartManager::RefreshPartInfos(const std::string& nt_path,
                                            const std::u16string& disk_name,
                                            const CVolumeSpace& space) {
  static const char kFn[] = "CPartManager::RefreshPartInfos";
  PTRACE(kTraceInfo, kFn, "Disk: %s", nt_path.c_str());
  volumes.clear();
  nwk::HRESULT hr = nwk::S_OK;
  auto fail = [&](nwk::HRESULT error) {
    volumes.clear();
    PTRACE(kTraceError, kFn, "Error: 0x%08X", static_cast<unsigned>(error));
    AddFreeRegion(&volumes, 0, disk_size, kVolumeUnreadable);
    return error;
  };

  std::vector<PlainPartition> partitions;
  hr = ReadDevicePartitionTable(nt_path, disk_size, &partitions,
                                space.settings().control_socket);
  if (hr != nwk::S_OK) return fail(hr);

  if (!partitions.empty()) {
    CPartInfoQuerier querier(space);
    querier.Init(disk_name);
    for (const PlainPartition& partition : partitions) {
      VolumeRecord record;
      record.kind = kVolumeNormal;
      record.start = partition.start;
      record.size = partition.size;
      record.letter = querier.LetterOf(partition.start);
      if (record.letter != 0) querier.QueryVolumeLabel(record.letter, kLabelChars, &record.label);
      volumes.push_back(record);
    }
  }

  CDriverClient client(space.settings().control_socket);
  hr = client.Open();
  if (hr == nwk::S_OK) hr = client.SetTarget(Utf8ToUtf16(nt_path), nullptr, 0);
  std::vector<uint8_t> entries;
  if (hr == nwk::S_OK) hr = client.GetAllPartInfos(&entries);
  const uint32_t code = static_cast<uint32_t>(hr);
  if (code == kStatusPasswordRequired || code == kStatusPasswordError ||
      code == kStatusInvalidHeader || code == kStatusUnsupportedVersion) {
    return fail(hr);
  }
  // A disk without a header is no error: its plain partitions stay listed.
  if (code == kStatusNoHeader) {
    isCrypted = false;
  } else if (hr == nwk::S_OK) {
    // Takes whole entries only: 200 bytes hold two, as a third would need 252. A zero size ends
    // the list early.
    for (size_t i = 0; i < kMaxEntries && (i + 1) * kPartEntrySize <= entries.size(); ++i) {
      const uint8_t* entry = entries.data() + i * kPartEntrySize;
      VolumeRecord record;
      record.kind = kVolumeCrypted;
      record.start = LoadLE64(entry);
      record.size = LoadLE64(entry + 8);
      if (record.size == 0) break;
      record.label = EntryName(entry + 16);
      volumes.push_back(record);
    }
    isCrypted = true;
  } else {
    return fail(hr);
  }
  // Needs plain and encrypted volumes both in the list, or space taken by the missing kind would
  // count as free.
  hr = FillFreeRegions(&volumes, disk_size);
  if (hr != nwk::S_OK) return fail(hr);
  return nwk::S_OK;
}

CDiskInfo::CDiskInfo(const DiskRecord& disk_record, const CVolumeSpace& space)
    : record(disk_record), m_space(space) {
  parts.disk_size = record.size;
  parts.name = record.diskName;
}

CDiskInfo::~CDiskInfo() = default;

std::string CDiskInfo::DevicePath() const {
  return DiskDevicePath(m_space.settings(), record.diskName);
}

nwk::HRESULT CDiskInfo::RefreshPartInfos(bool with_mounted) {
  static const char kFn[] = "CDiskInfo::RefreshPartInfos";
  // An image's volume is looked up at start 0, and there is no device to read: only the label is
  // brought up to date.
  if (record.isSvf) {
    auto it = mounted.find(0);
    if (it != mounted.end() && it->second != 0 && parts.volumes.size() == 1) {
      m_space.QueryVolumeLabel(it->second, 260, &parts.volumes[0].label);
    }
    return nwk::S_OK;
  }
  PTRACE(kTraceInfo, kFn, "%s", Utf16ToUtf8(record.diskName).c_str());
  const std::string nt_path = DevicePath();
  if (nt_path.empty()) return nwk::E_FAIL;
  parts.disk_size = record.size;
  nwk::HRESULT hr = parts.RefreshPartInfos(nt_path, record.diskName, m_space);
  if (hr != nwk::S_OK) return hr;
  SyncLabels();
  if (with_mounted) {
    CDriverClient client(m_space.settings().control_socket);
    std::vector<MountedPartEntry> entries;
    hr = client.Open();
    if (hr == nwk::S_OK) hr = client.SetTarget(Utf8ToUtf16(nt_path), nullptr, 0);
    if (hr == nwk::S_OK) hr = client.QueryMountedPart(&entries);
    if (hr == nwk::S_OK) {
      // Replaced only after the daemon has answered. On failure the old letters stay, and the call
      // still succeeds because the volume list itself is good.
      mounted.clear();
      for (const MountedPartEntry& entry : entries) mounted[entry.start] = entry.letter;
    } else {
      PTRACE_ERROR(kFn, hr);
    }
  }
  return nwk::S_OK;
}

// Passes the label found under a mounted volume's letter to the daemon when it differs from the
// listed one. The client is opened on the first difference, so a disk with nothing to change makes
// no connection here; if opening fails, the remaining volumes are skipped.
void CDiskInfo::SyncLabels() {
  std::unique_ptr<CDriverClient> client;
  for (VolumeRecord& volume : parts.volumes) {
    auto it = mounted.find(volume.start);
    if (it == mounted.end() || it->second == 0) continue;
    std::u16string label;
    if (!m_space.QueryVolumeLabel(it->second, kLabelChars, &label) || label == volume.label) {
      continue;
    }
    if (!client) {
      client = std::make_unique<CDriverClient>(m_space.settings().control_socket);
      if (client->Open() != nwk::S_OK ||
          client->SetTarget(Utf8ToUtf16(DevicePath()), nullptr, 0) != nwk::S_OK) {
        return;
      }
    }
    // The record takes the new label only once the daemon has accepted it, so the list shows no
    // name that was refused.
    if (client->ModifyVolumeName(volume.start, label) == nwk::S_OK) volume.label = label;
  }
}

CDiskInfoEx::CDiskInfoEx(const DiskRecord& disk_record, const CVolumeSpace& space)
    : CDiskInfo(disk_record, space), m_id(NextDiskId()) {}

// The qualifier picks the namespace's function; a bare DiskId would find this method itself.
std::u16string CDiskInfoEx::DiskId() const { return sarvo::DiskId(m_id); }

}  // namespace sarvo
