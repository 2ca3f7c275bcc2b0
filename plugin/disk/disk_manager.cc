#include "plugin/disk/disk_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "common/utf.h"
#include "driver/crypto/md5.h"
#include "driver/crypto/secure_wipe.h"
#include "driver/platform/device_usage.h"
#include "driver/platform/run_program.h"
#include "driver/platform/volume_sync.h"
#include "plugin/driver_client.h"
#include "plugin/plugin_trace.h"

namespace sarvo {

namespace {

using nwk::E_FAIL;
using nwk::HRESULT;
using nwk::S_OK;

constexpr size_t kLabelChars = 34;
constexpr auto kUnmountRetryFor = std::chrono::milliseconds(2000);
constexpr auto kUnmountRetryEvery = std::chrono::milliseconds(100);

// A password key that is wiped when it goes out of scope.
struct PasswordKey {
  explicit PasswordKey(const std::u16string& password) { DerivePasswordKey(password, bytes); }
  ~PasswordKey() { SecureWipe(bytes, sizeof(bytes)); }
  uint8_t bytes[kPasswordKeySize];
};

// Two paths name one image: the same device and inode, or, when either
// cannot be looked up (a file gone, or not there yet), the same text.
bool SameImage(const std::u16string& a, const std::u16string& b) {
  struct stat sa {}, sb {};
  if (stat(Utf16ToUtf8(a).c_str(), &sa) == 0 && stat(Utf16ToUtf8(b).c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  return a == b;
}

// Driver codes (0xE0050001 to 0xE00500FE) say the daemon refused before it
// changed anything.
bool IsDriverCode(HRESULT hr) {
  const uint32_t code = static_cast<uint32_t>(hr);
  return code >= 0xE0050001 && code <= 0xE00500FE;
}

std::u16string FileNamePart(const std::u16string& path) {
  size_t slash = path.find_last_of(u'/');
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// Retries op every 100 ms until it succeeds or 2 s have passed since the
// first failure.
HRESULT Retry(const std::function<HRESULT()>& op) {
  HRESULT hr = op();
  const auto first_failure = std::chrono::steady_clock::now();
  while (hr != S_OK && hr != kErrorRefused &&
         std::chrono::steady_clock::now() - first_failure < kUnmountRetryFor) {
    std::this_thread::sleep_for(kUnmountRetryEvery);
    hr = op();
  }
  return hr;
}

}  // namespace

CDiskManager::CDiskManager(const PluginSettings& settings)
    : m_settings(settings), m_space(m_settings) {}

CDiskManager::~CDiskManager() { WaitForFormats(); }

void CDiskManager::SetChangeCallback(ChangeCallback callback) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_changed = std::move(callback);
}

void CDiskManager::SetFormatter(FormatFn format) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_format = std::move(format);
}

void CDiskManager::Changed(int index) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (m_changed) m_changed(index);
}

void CDiskManager::WaitForFormats() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(m_format_mutex);
    threads.swap(m_format_threads);
  }
  for (std::thread& thread : threads) thread.join();
}

HRESULT CDiskManager::Init(bool with_mounted) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  std::vector<DiskRecord> records;
  EnumDisks(m_settings, &records);
  for (const DiskRecord& record : records) {
    auto disk = std::make_unique<CDiskInfoEx>(record, m_space);
    SyncPlainVolumes(disk.get(), false, false);
    disk->RefreshPartInfos(with_mounted);  // listed either way
    m_disks.push_back(std::move(disk));
  }
  return EnumMountedSVF();
}

CDiskInfoEx* CDiskManager::FindDisk(const std::u16string& id) {
  int number = 0;
  if (!ParseDiskId(id, &number)) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  for (auto& disk : m_disks) {
    if (disk->id() == number) return disk.get();
  }
  return nullptr;
}

bool CDiskManager::FindVolume(const std::u16string& id, CDiskInfoEx** disk, size_t* index) {
  int number = 0, volume = 0;
  if (!ParseVolumeId(id, &number, &volume)) return false;
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  for (auto& entry : m_disks) {
    if (entry->id() != number) continue;
    if (static_cast<size_t>(volume) >= entry->parts.volumes.size()) return false;
    *disk = entry.get();
    *index = static_cast<size_t>(volume);
    return true;
  }
  return false;
}

int CDiskManager::IndexOf(const CDiskInfoEx* disk) const {
  for (size_t i = 0; i < m_disks.size(); ++i) {
    if (m_disks[i].get() == disk) return static_cast<int>(i);
  }
  return -1;
}

bool CDiskManager::AnythingMounted() const {
  for (const auto& disk : m_disks) {
    if (!disk->mounted.empty()) return true;
  }
  return false;
}

HRESULT CDiskManager::OpenTarget(CDiskInfoEx* disk, CDriverClient* client) {
  HRESULT hr = client->Open();
  if (hr != S_OK) return hr;
  return client->SetTarget(Utf8ToUtf16(disk->DevicePath()), nullptr, 0);
}

bool CDiskManager::PartitionsOccupied(CDiskInfoEx* disk) {
  static const char kFn[] = "CDiskManager::PartitionsOccupied";
  if (disk->record.isSvf) return false;
  // Our own mounts of its plain volumes: a busy one holds the disk.
  for (const VolumeRecord& volume : disk->parts.volumes) {
    if (volume.kind == kVolumeNormal && volume.letter != 0 &&
        m_space.VolumeBusy(volume.letter) != S_OK) {
      PTRACE(kTraceError, kFn, "%c: busy", static_cast<char>(volume.letter));
      return true;
    }
  }
  // Anything else, anywhere on the machine: a mount of the disk, of a
  // partition or of a loop device over them (a desktop automount, a second
  // mount of our own mapping), a holder, swap, an exclusive open, a program
  // holding one of them open. The daemon, which serves the disk for us,
  // keeps it open and does not count.
  DeviceUseOptions options;
  options.ignore_mounts_under = {m_settings.drives_root};
  DeviceUse use = QueryDeviceUse(disk->DevicePath(), options, m_settings.system_paths());
  CDriverClient client(m_settings.control_socket);
  if (client.Open() == S_OK) {
    const std::string daemon = "pid " + std::to_string(client.ServerPid()) + " ";
    std::erase_if(use.openers,
                  [&](const std::string& opener) { return opener.rfind(daemon, 0) == 0; });
  }
  if (use.InUse()) {
    PTRACE(kTraceError, kFn, "%s: %s", Utf16ToUtf8(disk->record.diskName).c_str(),
           use.Describe().c_str());
    return true;
  }
  return false;
}

HRESULT CDiskManager::ReloadMounted(CDiskInfoEx* disk) {
  if (disk->record.isSvf) return S_OK;
  CDriverClient client(m_settings.control_socket);
  std::vector<MountedPartEntry> entries;
  HRESULT hr = OpenTarget(disk, &client);
  if (hr == S_OK) hr = client.QueryMountedPart(&entries);
  if (hr != S_OK) {
    PTRACE_ERROR("CDiskManager::ReloadMounted", hr);
    return hr;
  }
  disk->mounted.clear();
  for (const MountedPartEntry& entry : entries) disk->mounted[entry.start] = entry.letter;
  return S_OK;
}

HRESULT CDiskManager::CheckLayoutFree(CDiskInfoEx* disk) {
  HRESULT hr = ReloadMounted(disk);
  if (hr != S_OK) return hr;
  if (!disk->mounted.empty() || PartitionsOccupied(disk)) {
    PTRACE(kTraceError, "CDiskManager::CheckLayoutFree", "%s: partitions in use",
           Utf16ToUtf8(disk->record.diskName).c_str());
    return kErrorPartitionsOccupied;
  }
  return S_OK;
}

HRESULT CDiskManager::QueryHeader(CDiskInfoEx* disk, bool* present) {
  CDriverClient client(m_settings.control_socket);
  std::vector<uint8_t> entries;
  HRESULT hr = OpenTarget(disk, &client);
  if (hr == S_OK) hr = client.GetAllPartInfos(&entries);
  switch (static_cast<uint32_t>(hr)) {
    case 0:
    case 0xE0050002:  // another version
    case 0xE0050005:  // behind a disk password
    case 0xE0050006:
      *present = true;
      return S_OK;
    case 0xE0050001:  // none
    case 0xE0050003:  // damaged
      *present = false;
      return S_OK;
    default:
      return hr;
  }
}

char16_t CDiskManager::MapPlainPartition(CDiskInfoEx* disk, uint64_t start) {
  std::vector<PlainPartition> partitions;
  if (ReadDevicePartitionTable(disk->DevicePath(), disk->record.size, &partitions,
                               m_settings.control_socket) != S_OK) {
    return 0;
  }
  CPartInfoQuerier querier(m_space);
  querier.Init(disk->record.diskName);
  if (querier.LetterOf(start) != 0) return querier.LetterOf(start);
  for (const PlainPartition& partition : partitions) {
    if (partition.start != start || partition.start + partition.size > disk->record.size) continue;
    const char16_t letter = m_space.HighestFreeLetter();
    if (letter == 0) return 0;
    HRESULT hr = m_space.MapPlainVolume(Utf16ToUtf8(disk->record.diskName), partition.start,
                                        partition.size, letter);
    if (hr != S_OK) {
      PTRACE_ERROR("CDiskManager::MapPlainPartition", hr);
      return 0;
    }
    return letter;
  }
  return 0;
}

HRESULT CDiskManager::SyncPlainVolumes(CDiskInfoEx* disk, bool remove_all, bool force) {
  static const char kFn[] = "CDiskManager::SyncPlainVolumes";
  if (disk->record.isSvf) return S_OK;
  std::vector<PlainPartition> partitions;
  if (!remove_all) {
    HRESULT hr = ReadDevicePartitionTable(disk->DevicePath(), disk->record.size, &partitions,
                               m_settings.control_socket);
    if (hr != S_OK) return hr;
  }
  CPartInfoQuerier querier(m_space);
  querier.Init(disk->record.diskName);
  HRESULT result = S_OK;
  // Letters of partitions that are gone or changed.
  for (const auto& [start, volume] : querier.volumes()) {
    bool kept = false;
    for (const PlainPartition& partition : partitions) {
      if (partition.start == start && (volume.size == 0 || volume.size == partition.size)) {
        kept = true;
      }
    }
    if (kept) continue;
    HRESULT hr = m_space.UnmapPlainVolume(volume.letter, force);
    if (hr != S_OK && result == S_OK) result = hr;
  }
  querier.Init(disk->record.diskName);
  if (!m_map_plain) return result;  // only an explicit command maps
  for (const PlainPartition& partition : partitions) {
    if (querier.LetterOf(partition.start) != 0) continue;
    if (partition.start + partition.size > disk->record.size) continue;
    char16_t letter = m_space.HighestFreeLetter();
    if (letter == 0) break;
    HRESULT hr = m_space.MapPlainVolume(Utf16ToUtf8(disk->record.diskName), partition.start,
                                        partition.size, letter);
    if (hr != S_OK) {
      PTRACE_ERROR(kFn, hr);
      if (result == S_OK) result = hr;
    }
  }
  return result;
}

HRESULT CDiskManager::UpdateDiskProperties(CDiskInfoEx* disk) {
  // The daemon has the kernel read the table again (it does so itself
  // after its own writes); busy or unsupported disks keep their old view.
  CDriverClient client(m_settings.control_socket);
  HRESULT hr = OpenTarget(disk, &client);
  if (hr == S_OK) client.RereadPartitions();
  if (hr == kErrorDriverNotReady) return hr;
  return SyncPlainVolumes(disk, false, false);
}

HRESULT CDiskManager::FormatLetter(char16_t letter) {
  FormatFn format;
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    format = m_format;
  }
  if (format) return format(letter);
  const std::string type = NewVolumeFileSystem(m_settings);
  std::lock_guard<std::mutex> guard(m_format_mutex);
  try {
    m_format_threads.emplace_back([this, letter, type] {
      HRESULT hr = m_space.FormatVolume(letter, type, "");
      if (hr != S_OK) PTRACE_ERROR("FormatLetter", hr);
      Changed(-1);
    });
  } catch (const std::system_error& error) {
    return nwk::HresultFromErrno(error.code().value());
  }
  return S_OK;
}

HRESULT CDiskManager::InitCryptDisk(CDiskInfoEx* disk, bool kept_confirmed,
                                    std::vector<HeaderVersionPart>* kept) {
  static const char kFn[] = "CDiskManager::InitCryptDisk";
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (disk->record.size >= kMaxDiskSize) return kErrorDiskTooLarge;
  HRESULT hr = CheckLayoutFree(disk);
  if (hr != S_OK) return hr;
  // Converting again would replace the saved MBR with the header's own
  // empty table, and restore-mbr could never bring the original back.
  bool has_header = false;
  hr = QueryHeader(disk, &has_header);
  if (hr != S_OK || has_header) {
    PTRACE(kTraceError, kFn, "the disk holds a header already (or cannot say): %08X",
           static_cast<unsigned>(hr));
    return hr != S_OK ? hr : kErrorInitCryptDisk;
  }
  // The daemon rewrites no layout while a partition of the disk is mounted,
  // ours included.
  if (SyncPlainVolumes(disk, true, false) != S_OK) {
    UpdateDiskProperties(disk);
    return kErrorPartitionsOccupied;
  }
  CDriverClient client(m_settings.control_socket);
  hr = OpenTarget(disk, &client);
  std::vector<uint8_t> infos;
  // The daemon checks, saves sector 0 (without its copy the old partition
  // table would be lost for good), then writes the header, in that order:
  // a conversion it refuses (a header kept on the disk) changes nothing.
  if (hr == S_OK) hr = client.InitDisk(kept_confirmed, &infos);
  if (kept != nullptr) *kept = DecodeBaseInfos(infos.data(), infos.size() / kPartBaseInfoEntrySize);
  UpdateDiskProperties(disk);
  if (hr != S_OK) PTRACE_ERROR("CDiskManager::InitCryptDisk", hr);
  return hr;
}

HRESULT CDiskManager::InitWizard(CDiskInfoEx* disk, const std::vector<WizardEntry>& entries) {
  static const char kFn[] = "CDiskManager::InitWizard";
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  HRESULT hr = CheckLayoutFree(disk);
  if (hr != S_OK) return hr;
  bool has_header = false;
  hr = QueryHeader(disk, &has_header);
  if (hr != S_OK || has_header) {
    PTRACE(kTraceError, kFn, "the disk holds a header already (or cannot say): %08X",
           static_cast<unsigned>(hr));
    return hr != S_OK ? hr : kErrorInitCryptDisk;
  }
  // Every partition must fit, back to back from 1 MiB, before anything is
  // written: a disk converted with half its partitions is no use. The last
  // one may be offered up to the header and then stops before the MBR copy.
  std::vector<VolumeRecord> placed;
  uint64_t next = kReservedHead;
  size_t plain = 0;
  for (const WizardEntry& entry : entries) {
    const uint64_t size = &entry == &entries.back()
                              ? WizardLastSize(disk->record.size, next, entry.size)
                              : entry.size;
    if (!PartitionFits(placed, disk->record.size, next, size)) {
      PTRACE(kTraceError, kFn, "partition %zu does not fit", placed.size() + 1);
      return kErrorPartitionSize;
    }
    VolumeRecord record;
    record.kind = entry.encrypted ? kVolumeCrypted : kVolumeNormal;
    record.start = next;
    record.size = size;
    placed.push_back(record);
    next += size;
    if (!entry.encrypted) ++plain;
  }
  if (plain > (disk->record.isFixed ? 4u : 1u)) return E_FAIL;  // as AddPartiton's limit
  if (SyncPlainVolumes(disk, true, false) != S_OK) {
    UpdateDiskProperties(disk);
    return kErrorPartitionsOccupied;
  }
  CDriverClient client(m_settings.control_socket);
  hr = OpenTarget(disk, &client);
  // The daemon saves sector 0 before it writes the header. Refused for a
  // header kept on the disk: nothing written, not even the copy of sector
  // 0 (it holds the table saved by the conversion before).
  if (hr == S_OK) hr = client.InitDisk();
  if (hr == nwk::MakeHresult(0xE0050008)) {
    UpdateDiskProperties(disk);
    PTRACE_ERROR(kFn, hr);
    return hr;
  }
  if (hr != S_OK) {
    UpdateDiskProperties(disk);
    PTRACE_ERROR(kFn, hr);
    return kErrorInitCryptDisk;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    PasswordKey key(entries[i].password);
    if (client.AddPartition(entries[i].encrypted, placed[i].start, placed[i].size, key.bytes) !=
        S_OK) {
      break;
    }
  }
  UpdateDiskProperties(disk);
  disk->RefreshPartInfos(false);
  return S_OK;
}

HRESULT CDiskManager::AddPartiton(CDiskInfoEx* disk, uint64_t start, bool encrypted,
                                  uint64_t size, const std::u16string& password,
                                  bool mount_and_format) {
  static const char kFn[] = "CDiskManager::AddPartiton";
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // The partition must lie in free space of the disk as it is now: not over
  // another partition, the first MiB, the MBR backup, the header or the end.
  HRESULT hr = disk->RefreshPartInfos(false);
  if (hr != S_OK) return hr;
  if (!PartitionFits(disk->parts.volumes, disk->record.size, start, size)) {
    PTRACE(kTraceError, kFn, "%llu bytes at %llu do not fit", static_cast<unsigned long long>(size),
           static_cast<unsigned long long>(start));
    return kErrorPartitionSize;
  }
  if (!encrypted) {
    hr = ReloadMounted(disk);
    if (hr != S_OK) return hr;
    if (!disk->mounted.empty()) return kErrorPartitionsMounted;
    size_t normal = 0;
    for (const VolumeRecord& volume : disk->parts.volumes) {
      if (volume.kind == kVolumeNormal) ++normal;
    }
    if (normal >= (disk->record.isFixed ? 4u : 1u)) return E_FAIL;
  }
  CDriverClient client(m_settings.control_socket);
  hr = OpenTarget(disk, &client);
  if (m_has_kdf_choice) client.SetKdfChoice(m_kdf_choice);
  if (hr == S_OK) {
    PasswordKey key(password);
    hr = client.AddPartition(encrypted, start, size, key.bytes);
  }
  if (hr != S_OK) {
    PTRACE_ERROR(kFn, hr);
    return hr;
  }
  if (!encrypted) {
    if (UpdateDiskProperties(disk) != S_OK) return E_FAIL;
    if (mount_and_format) {
      // The partitions are mapped at once here, so fixed and removable
      // disks alike format the new volume now.
      // (Mapped here even when listing maps nothing: the user asked.)
      char16_t letter = MapPlainPartition(disk, start);
      if (letter != 0) FormatLetter(letter);
    }
    return S_OK;
  }
  if (mount_and_format) {
    char16_t letter = m_space.HighestFreeLetter();
    if (letter == 0) return E_FAIL;
    hr = MountPartition(disk, password, start, letter, false);
    if (hr != S_OK) return hr;
    FormatLetter(letter);
  }
  return S_OK;
}

HRESULT CDiskManager::DeletePartiton(CDiskInfoEx* disk, const VolumeRecord& volume) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // The layout changes: nothing of the disk may be mounted (a new
  // partition in the freed space would take over a live mount).
  HRESULT hr = CheckLayoutFree(disk);
  if (hr != S_OK) return hr;
  // The daemon deletes no partition in use: our own mapping goes first.
  if (volume.kind == kVolumeNormal && volume.letter != 0 &&
      m_space.UnmapPlainVolume(volume.letter, false) != S_OK) {
    UpdateDiskProperties(disk);
    return kErrorPartitionsOccupied;
  }
  CDriverClient client(m_settings.control_socket);
  hr = OpenTarget(disk, &client);
  if (hr == S_OK) hr = client.DeletePartition(volume.kind == kVolumeCrypted, volume.start);
  if (hr != S_OK) {
    if (volume.kind == kVolumeNormal) UpdateDiskProperties(disk);
    PTRACE_ERROR("CDiskManager::DeletePartiton", hr);
    return hr;
  }
  if (volume.kind == kVolumeCrypted) {
    disk->mounted.erase(volume.start);
  } else {
    UpdateDiskProperties(disk);
  }
  return S_OK;
}

HRESULT CDiskManager::MountPartImp(CDiskInfoEx* disk, uint64_t start, const uint8_t key[16],
                                   bool read_only, char16_t letter) {
  static const char kFn[] = "CDiskManager::MountPartImp";
  PTRACE(kTraceInfo, kFn, "start %llu letter %c read-only %d",
         static_cast<unsigned long long>(start), letter ? static_cast<char>(letter) : '-',
         read_only ? 1 : 0);
  CDriverClient client(m_settings.control_socket);
  HRESULT hr;
  if (disk->record.isSvf) {
    hr = client.Open();
    if (hr == S_OK) hr = client.MountSVF(disk->record.imagePath, key, letter, read_only);
  } else {
    hr = OpenTarget(disk, &client);
    if (hr == S_OK) hr = client.MountPartition(start, letter, read_only, key);
  }
  if (hr != S_OK && hr != kSuccessUncleanRemoval) PTRACE_ERROR(kFn, hr);
  return hr;
}

HRESULT CDiskManager::MountPartition(CDiskInfoEx* disk, const std::u16string& password,
                                     uint64_t start, char16_t letter, bool read_only) {
  static const char kFn[] = "CDiskManager::MountPartition";
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // A volume without a letter could not be reached here, and the daemon
  // would keep it mounted unrecorded: a free letter is checked first.
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
  if (letter == 0) return kErrorNoLetter;
  if (letter < u'A' || letter > u'Z') return nwk::E_INVALIDARG;
  if (!m_space.IsLetterFree(letter)) return kErrorLetterTaken;
  if (!disk->record.isSvf) {
    HRESULT hr = ReloadMounted(disk);
    if (hr != S_OK) return hr;
    if (disk->mounted.count(start) != 0) return kErrorAlreadyMounted;
  }
  PasswordKey key(password);
  HRESULT hr = MountPartImp(disk, start, key.bytes, read_only, letter);
  // Mounted after an unclean removal is mounted too; the caller is told.
  if (hr != S_OK && hr != kSuccessUncleanRemoval) {
    if (!disk->record.isSvf && !IsDriverCode(hr) && hr != kErrorVolumeQuota) {
      // The daemon may have mounted it and then failed to link the letter:
      // it was not mounted before this call, so take that mount away.
      CDriverClient client(m_settings.control_socket);
      if (OpenTarget(disk, &client) == S_OK && client.UnmountPartition(start) == S_OK) {
        PTRACE(kTraceError, kFn, "mounted without its letter: unmounted again");
      }
    }
    return hr;
  }
  disk->mounted[start] = letter;
  if (hr == kSuccessUncleanRemoval && !disk->record.isSvf) m_unchecked.insert(letter);
  return hr;
}

HRESULT CDiskManager::UnmountPartition(CDiskInfoEx* disk, uint64_t start, bool checked) {
  static const char kFn[] = "CDiskManager::UnmountPartition";
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  PTRACE(kTraceInfo, kFn, "start %llu", static_cast<unsigned long long>(start));
  CDriverClient client(m_settings.control_socket);
  HRESULT hr = OpenTarget(disk, &client);
  if (hr != S_OK) return hr;
  auto it = disk->mounted.find(start);
  const char16_t letter = it == disk->mounted.end() ? 0 : it->second;
  // Keep a label changed on the mounted volume in the header.
  if (letter != 0) {
    for (VolumeRecord& volume : disk->parts.volumes) {
      std::u16string label;
      if (volume.start == start && m_space.QueryVolumeLabel(letter, kLabelChars, &label) &&
          label != volume.label && client.ModifyVolumeName(start, label) == S_OK) {
        volume.label = label;
      }
    }
  }
  // Left attached unchecked after an unclean removal: checked now, through
  // its device, so that mounting it again mounts a checked file system
  // (the daemon keeps the removal's mark otherwise).
  if (!checked && letter != 0 && m_unchecked.count(letter) != 0) {
    int rc = -1;
    if (client.CheckVolume(letter, &rc) != S_OK) rc = -1;
    // fsck's exit status: 0 clean, 1 errors corrected, 4 and above errors left.
    checked = rc >= 0 && rc < 4;
    PTRACE(kTraceInfo, kFn, "fsck of the unchecked partition: exit status %d", rc);
  }
  hr = Retry([&] { return client.UnmountPartition(start, checked); });
  if (hr != S_OK) {
    PTRACE_ERROR(kFn, hr);
    // Refused (another user's volume) is not busy.
    return hr == kErrorRefused ? hr : kErrorUnmountFailed;
  }
  if (it != disk->mounted.end()) disk->mounted.erase(it);
  if (letter != 0) m_unchecked.erase(letter);
  return S_OK;
}

HRESULT CDiskManager::UnmountAllOfDisk(CDiskInfoEx* disk, bool keep_going) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  std::vector<uint64_t> starts;
  for (const auto& [start, letter] : disk->mounted) starts.push_back(start);
  HRESULT first = S_OK;
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    HRESULT hr = disk->record.isSvf ? UnmountSvf(disk, false) : UnmountPartition(disk, *it);
    if (hr != S_OK) {
      if (first == S_OK) first = hr;
      if (!keep_going) break;
    }
  }
  return first;
}

HRESULT CDiskManager::ChangePartPassword(CDiskInfoEx* disk, uint64_t start,
                                         const std::u16string& old_password,
                                         const std::u16string& new_password) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  PasswordKey new_key(new_password);
  PasswordKey old_key(old_password);
  CDriverClient client(m_settings.control_socket);
  if (m_has_kdf_choice) client.SetKdfChoice(m_kdf_choice);
  HRESULT hr;
  if (disk->record.isSvf) {
    hr = client.Open();
    if (hr == S_OK) hr = client.ChangeSVFPass(disk->record.imagePath, old_key.bytes, new_key.bytes);
  } else {
    hr = OpenTarget(disk, &client);
    if (hr == S_OK) hr = client.ModifyPartPass(start, old_key.bytes, new_key.bytes);
  }
  if (hr != S_OK) PTRACE_ERROR("CDiskManager::ChangePartPassword", hr);
  return hr;
}

HRESULT CDiskManager::RestoreDisk(CDiskInfoEx* disk, bool keep_normal) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (PartitionsOccupied(disk)) return kErrorPartitionsOccupied;
  CDriverClient client(m_settings.control_socket);
  HRESULT hr = OpenTarget(disk, &client);
  if (hr != S_OK) return hr;
  // Partitions other programs mounted are unmounted too.
  hr = ReloadMounted(disk);
  if (hr != S_OK) return hr;
  if (UnmountAllOfDisk(disk, false) != S_OK) return kErrorUnmountFailed;
  // A new sector 0 is written only while no partition of the disk is
  // mounted, ours included.
  if (!keep_normal && SyncPlainVolumes(disk, true, false) != S_OK) {
    UpdateDiskProperties(disk);
    return kErrorPartitionsOccupied;
  }
  hr = client.RestoreDisk(disk->record.isFixed != 0, keep_normal);
  UpdateDiskProperties(disk);
  if (hr != S_OK) PTRACE_ERROR("CDiskManager::RestoreDisk", hr);
  return hr;
}

HRESULT CDiskManager::EjectDisk(CDiskInfoEx* disk) {
  static const char kFn[] = "EjectDisk";
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // Plain volumes in use veto the eject, as the system's eject would; asked
  // first, so that a vetoed eject has unmounted nothing.
  if (PartitionsOccupied(disk)) return kErrorEjectFailed;
  if (ReloadMounted(disk) != S_OK) return kErrorEjectFailed;
  if (!disk->mounted.empty()) {
    const HRESULT unmounted = UnmountAllOfDisk(disk, true);
    if (unmounted == kErrorRefused) return unmounted;
    if (unmounted != S_OK) return kErrorUnmountFailed;
  }
  if (SyncPlainVolumes(disk, true, false) != S_OK) return kErrorEjectFailed;
  // The daemon flushes the disk's devices, then deletes the disk or
  // detaches the emulated stick, once nothing of it is in use.
  CDriverClient client(m_settings.control_socket);
  HRESULT hr = OpenTarget(disk, &client);
  if (hr == S_OK) hr = client.EjectDisk();
  if (hr != S_OK) {
    PTRACE_ERROR(kFn, hr);
    return hr == kErrorRefused ? hr : kErrorEjectFailed;
  }
  RemovalScan();
  return S_OK;
}

HRESULT CDiskManager::RestoreMbr(CDiskInfoEx* disk) {
  static const char kFn[] = "RestoreMbr";
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (disk->record.isSvf || disk->record.size < kMbrBackupFromEnd) return kErrorNoMbrBackup;
  // Sector 0 and the header change under whatever is mounted from them;
  // our own idle plain mappings go first (the new table's come back after).
  HRESULT busy = CheckLayoutFree(disk);
  if (busy != S_OK) return busy;
  if (SyncPlainVolumes(disk, true, false) != S_OK) {
    UpdateDiskProperties(disk);
    return kErrorPartitionsOccupied;
  }
  // One daemon command: the saved table (checked for 55AA) to sector 0
  // and onto the medium, then the header erased with its copy and kept
  // versions, so nothing brings it back over the old table. A power cut in
  // between leaves both (restore-mbr can simply run again), never a disk
  // with neither; a disk that had no header any more has nothing to erase.
  CDriverClient client(m_settings.control_socket);
  NtStatus status = STATUS_UNSUCCESSFUL;
  HRESULT hr = OpenTarget(disk, &client);
  if (hr == S_OK) hr = client.RestoreMbr(&status);
  if (hr != S_OK && status == STATUS_FILE_CORRUPT_ERROR) hr = kErrorNoMbrBackup;
  // In use where this process could not see it (another user's program).
  if (hr != S_OK && status == STATUS_DEVICE_BUSY) hr = kErrorPartitionsOccupied;
  if (hr != S_OK && status == STATUS_DEVICE_DATA_ERROR) hr = nwk::HresultFromErrno(EIO);
  UpdateDiskProperties(disk);  // the plain volumes of the table now there
  if (hr != S_OK) PTRACE_ERROR(kFn, hr);
  return hr;
}

std::unique_ptr<CDiskInfoEx> CDiskManager::NewSvfDisk(const std::u16string& path,
                                                      uint64_t size) {
  DiskRecord record;
  record.isFixed = 1;
  record.isLocal = 0;
  record.isSvf = 1;
  record.size = size;
  record.displayName = FileNamePart(path);
  record.imagePath = path;
  auto disk = std::make_unique<CDiskInfoEx>(record, m_space);
  VolumeRecord volume;
  volume.kind = kVolumeCrypted;
  volume.start = 0;
  volume.size = size;
  disk->parts.volumes.push_back(volume);
  disk->parts.isCrypted = true;
  return disk;
}

CDiskInfoEx* CDiskManager::FindSvf(const std::u16string& path) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  for (auto& disk : m_disks) {
    if (disk->record.isSvf && SameImage(disk->record.imagePath, path)) return disk.get();
  }
  return nullptr;
}

bool CDiskManager::SvfMountedInDaemon(const std::u16string& path) {
  CDriverClient client(m_settings.control_socket);
  std::vector<SvfInfoEntry> images;
  if (client.Open() != S_OK || client.GetAllSvfInfos(&images) != S_OK) return false;
  for (const SvfInfoEntry& image : images) {
    if (image.size != 0 && SameImage(image.path, path)) return true;
  }
  return false;
}

HRESULT CDiskManager::CreateSVF(const std::u16string& path, const std::u16string& password,
                                uint64_t size, bool mount_and_format) {
  static const char kFn[] = "CDiskManager::CreateSVF";
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // Creating truncates the file: never one that is mounted, under any name.
  if (FindSvf(path) != nullptr || SvfMountedInDaemon(path)) return kErrorSvfMounted;
  PasswordKey key(password);
  CDriverClient client(m_settings.control_socket);
  if (m_has_kdf_choice) client.SetKdfChoice(m_kdf_choice);
  HRESULT hr = client.Open();
  if (hr == S_OK) hr = client.CreateSVF(path, key.bytes, size);
  if (hr != S_OK) {
    PTRACE_ERROR(kFn, hr);
    return hr;
  }
  if (!mount_and_format) return S_OK;
  auto disk = NewSvfDisk(path, size);
  char16_t letter = m_space.HighestFreeLetter();
  if (letter == 0) return E_FAIL;
  hr = MountPartImp(disk.get(), 0, key.bytes, false, letter);
  if (hr != S_OK) return hr;
  disk->mounted[0] = letter;
  m_disks.push_back(std::move(disk));
  FormatLetter(letter);
  return S_OK;
}

HRESULT CDiskManager::MountSVF(const std::u16string& path, const std::u16string& password,
                               char16_t letter, bool read_only) {
  static const char kFn[] = "CDiskManager::MountSVF";
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  PasswordKey key(password);
  CDriverClient client(m_settings.control_socket);
  uint64_t size = 0;
  HRESULT hr = client.Open();
  if (hr == S_OK) hr = client.QuerySVFInfo(path, key.bytes, &size);
  if (hr != S_OK) {
    PTRACE_ERROR(kFn, hr);
    return hr;
  }
  auto disk = NewSvfDisk(path, size);
  hr = MountPartImp(disk.get(), 0, key.bytes, read_only, letter);
  if (hr != S_OK) return hr;
  disk->mounted[0] = letter;
  if (letter != 0) m_space.QueryVolumeLabel(letter, 260, &disk->parts.volumes[0].label);
  m_disks.push_back(std::move(disk));
  return S_OK;
}

HRESULT CDiskManager::CompactSVF(
    const std::u16string& path, const std::u16string& password,
    const std::function<void(uint32_t moved, uint32_t total)>& progress) {
  static const char kFn[] = "CDiskManager::CompactSVF";
  // A few blocks a command, so progress shows between them.
  constexpr uint32_t kBlocksPerStep = 16;
  PasswordKey key(password);
  CDriverClient client(m_settings.control_socket);
  HRESULT hr = client.Open();
  uint32_t done = 0;
  for (;;) {
    uint32_t moved = 0, left = 0;
    if (hr == S_OK) hr = client.CompactSVF(path, key.bytes, kBlocksPerStep, &moved, &left);
    if (hr != S_OK) {
      PTRACE_ERROR(kFn, hr);
      return hr;
    }
    done += moved;
    if (progress) progress(done, done + left);
    if (left == 0 || moved == 0) return S_OK;
  }
}

HRESULT CDiskManager::UnmountSvf(CDiskInfoEx* disk, bool force) {
  static const char kFn[] = "CDiskManager::UnmountSvf";
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  CDriverClient client(m_settings.control_socket);
  HRESULT hr = client.Open();
  if (hr != S_OK) return hr;
  hr = Retry([&] { return client.RemoveSvf(disk->record.imagePath, false); });
  if (hr != S_OK && hr != kErrorRefused && force) {
    hr = client.RemoveSvf(disk->record.imagePath, true);
  }
  if (hr != S_OK) {
    PTRACE_ERROR(kFn, hr);
    return hr;
  }
  disk->mounted.clear();
  return S_OK;
}

HRESULT CDiskManager::EjectSVF(CDiskInfoEx* disk) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  HRESULT hr = UnmountSvf(disk, true);
  if (hr != S_OK) {
    PTRACE_ERROR("CDiskManager::EjectSVF", hr);
    return hr;
  }
  for (auto it = m_disks.begin(); it != m_disks.end(); ++it) {
    if (it->get() == disk) {
      m_disks.erase(it);
      break;
    }
  }
  return S_OK;
}

HRESULT CDiskManager::EnumMountedSVF() {
  static const char kFn[] = "CDiskManager::EnumMountedSVF";
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  CDriverClient client(m_settings.control_socket);
  HRESULT hr = client.Open();
  if (hr != S_OK) {
    PTRACE_ERROR(kFn, hr);
    return hr;
  }
  std::vector<SvfInfoEntry> images;
  hr = client.GetAllSvfInfos(&images);
  if (hr != S_OK) {
    PTRACE_ERROR(kFn, hr);
    return hr;
  }
  for (size_t i = 0; i < images.size() && i < 50; ++i) {
    if (images[i].size == 0) break;
    auto disk = NewSvfDisk(images[i].path, images[i].size);
    disk->mounted[0] = images[i].letter;
    if (images[i].letter != 0) {
      m_space.QueryVolumeLabel(images[i].letter, 260, &disk->parts.volumes[0].label);
    }
    m_disks.push_back(std::move(disk));
  }
  return S_OK;
}

void CDiskManager::NotifyDeviceAddImp() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  std::vector<DiskRecord> records;
  EnumDisks(m_settings, &records);
  for (const DiskRecord& record : records) {
    bool listed = false;
    for (const auto& disk : m_disks) {
      if (!disk->record.isSvf && disk->record.diskName == record.diskName) listed = true;
    }
    if (listed) continue;
    PTRACE(kTraceInfo, "CDeviceMonitor::NotifyDeviceAddImp", "%s",
           Utf16ToUtf8(record.diskName).c_str());
    auto disk = std::make_unique<CDiskInfoEx>(record, m_space);
    SyncPlainVolumes(disk.get(), false, false);
    disk->RefreshPartInfos(false);
    m_disks.push_back(std::move(disk));
    Changed(-1);
    return;  // one disk per notification
  }
}

void CDiskManager::RemovalScan() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  bool removed = false;
  for (auto it = m_disks.begin(); it != m_disks.end();) {
    CDiskInfoEx* disk = it->get();
    if (disk->record.isSvf || DiskPresent(m_settings, disk->record.diskName)) {
      ++it;
      continue;
    }
    PTRACE(kTraceInfo, "CDeviceMonitor::RemovalScan", "%s",
           Utf16ToUtf8(disk->record.diskName).c_str());
    // The daemon unmounts the encrypted partitions of a disk that left;
    // the plain volumes mapped here go too.
    SyncPlainVolumes(disk, true, true);
    it = m_disks.erase(it);
    removed = true;
  }
  if (removed) Changed(-1);
}

void CDiskManager::DroppedVolumeScan() {
  static const char kFn[] = "CDeviceMonitor::DroppedVolumeScan";
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  bool images_mounted = false;
  bool changed = false;
  for (const auto& disk : m_disks) {
    if (disk->MountedCount() == 0) continue;
    if (disk->record.isSvf) {
      images_mounted = true;
      continue;
    }
    const std::map<uint64_t, char16_t> before = disk->mounted;
    if (ReloadMounted(disk.get()) == S_OK && disk->mounted != before) {
      PTRACE(kTraceInfo, kFn, "%s: volumes unmounted by the daemon",
             Utf16ToUtf8(disk->record.diskName).c_str());
      changed = true;
    }
  }
  if (images_mounted) {
    CDriverClient client(m_settings.control_socket);
    std::vector<SvfInfoEntry> images;
    if (client.Open() == S_OK && client.GetAllSvfInfos(&images) == S_OK) {
      for (auto it = m_disks.begin(); it != m_disks.end();) {
        CDiskInfoEx* disk = it->get();
        bool listed = !disk->record.isSvf || disk->MountedCount() == 0;
        for (const SvfInfoEntry& image : images) {
          listed = listed || (image.size != 0 && SameImage(disk->record.imagePath, image.path));
        }
        if (listed) {
          ++it;
          continue;
        }
        PTRACE(kTraceInfo, kFn, "%s: unmounted by the daemon",
               Utf16ToUtf8(disk->record.imagePath).c_str());
        it = m_disks.erase(it);
        changed = true;
      }
    }
  }
  if (changed) Changed(-1);
}

}  // namespace sarvo
