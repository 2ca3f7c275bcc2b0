// Request handling, command selection and the command handlers.
#include "driver/control/device_control.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <vector>

#include "driver/base/byte_order.h"
#include "driver/base/driver_trace.h"
#include "driver/disk/scsi_io.h"
#include "driver/format/format_constants.h"
#include "driver/format/record_kdf.h"
#include "driver/format/svf_image.h"
#include "driver/partition/disk_layout.h"
#include "driver/platform/loop_device.h"
#include "driver/vdisk/device_disk.h"

namespace sarvo {
namespace {

// Whom a volume mounted for the request belongs to: the person behind the
// socket peer (volume_owner.h); root for requests made inside the daemon.
VolumeOwner MountOwner(const RequestCaller* caller) {
  return caller == nullptr ? VolumeOwner{} : OwnerOfPeer(caller->pid, caller->uid, caller->gid);
}

// Offsets of the command-specific fields.
constexpr size_t kMountStart = 670, kMountLetter = 678, kMountKeyLen = 680,
                 kMountReadOnly = 684, kMountKey = 688;
constexpr size_t kUnmountStart = 602, kUnmountFlags = 670;
constexpr size_t kAddEncrypted = 670, kAddStart = 674, kAddSize = 682,
                 kAddName = 690, kAddKeyLen = 758, kAddKey = 762;
constexpr size_t kDelEncrypted = 670, kDelStart = 674;
constexpr size_t kPassStart = 670, kPassOldLen = 678, kPassOld = 682,
                 kPassNewLen = 746, kPassNew = 750;
constexpr size_t kDiskPassNewLen = 670, kDiskPassNew = 674;
constexpr size_t kNameStart = 670, kNameName = 678;
constexpr size_t kRestoreNewPart = 670, kRestoreHeaderOnly = 674;
constexpr size_t kSvfSize = 670;
constexpr size_t kSvfLetter = 670, kSvfReadOnly = 672;
constexpr size_t kSvfNewLen = 670, kSvfNew = 674;
constexpr size_t kRemoveForce = 602;
constexpr size_t kTraceMask = 602;

constexpr char kLinkPrefix[] = "\\??\\Global\\";

#define SARVO_FAIL(fn, status)            \
  do {                                    \
    NtStatus s_ = (status);               \
    SARVO_TRACE_ERROR(fn, s_);            \
    return s_;                            \
  } while (0)

// Reads the disk's capacity and sector 0.
NtStatus ReadLayout(CRawDisk& disk, uint64_t* capacity, uint8_t sector0[kSectorSize]) {
  NtStatus status = CScsiIO::ReadCapacity(disk.transport(), capacity);
  uint64_t done = 0;
  if (status == STATUS_SUCCESS) {
    status = CScsiIO::ReadRaw(disk.transport(), sector0, 0, kSectorSize, &done);
  }
  if (status == STATUS_SUCCESS && done != kSectorSize) status = STATUS_DEVICE_DATA_ERROR;
  return status;
}

// Copies sector 0 to capacity - kMbrBackupFromEnd and flushes it there.
NtStatus SaveMbr(CRawDisk& disk) {
  uint64_t capacity = 0;
  uint8_t sector0[kSectorSize];
  NtStatus status = ReadLayout(disk, &capacity, sector0);
  if (status != STATUS_SUCCESS) return status;
  if (capacity < kMbrBackupFromEnd) return STATUS_UNSUCCESSFUL;
  uint64_t done = 0;
  status = CScsiIO::WriteRaw(disk.transport(), sector0, capacity - kMbrBackupFromEnd,
                             kSectorSize, &done);
  if (status == STATUS_SUCCESS) status = CScsiIO::SynchronizeCache(disk.transport());
  return status;
}

// True when the caller proves a password of a header version (parsed with
// the record's disk key): the disk password of a disk that has one, or
// the password of a partition in it.
bool ProvesPasswordOf(const uint8_t* image, CCryptHeader& version, const uint8_t* part_key,
                      uint32_t part_len) {
  if ((LoadLE32(image + kCryptHeaderKeyModeOffset) & kKeyModeNoPassword) == 0) return true;
  if (part_len == 0) return false;
  for (const auto& [start, record] : version.partitions()) {
    if (version.ParseOnePartition(start, part_key, part_len, nullptr) == STATUS_SUCCESS) {
      return true;
    }
  }
  return false;
}

// What records added or resealed by a command derive with: the daemon's
// settings, or the caller's choice in the optional block after the record
// (command_record.h). Legacy leaves d empty. Parameters are measured here,
// as the settings (or the choice) ask.
NtStatus NewRecordKdf(const uint8_t* payload, size_t payload_length,
                      std::optional<KdfDescriptor>* d) {
  d->reset();
  KdfSettings s = GetKdfSettings();
  KdfChoice choice;
  if (!ParseKdfChoice(payload, payload_length, &choice)) return STATUS_INVALID_PARAMETER;
  if (choice.algorithm == kKdfChoiceLegacy) s.argon2id = false;
  if (choice.algorithm == kKdfChoiceArgon2id) s.argon2id = true;
  if (choice.time_ms != 0) s.time_ms = std::min<uint32_t>(choice.time_ms, kMaxKdfChoiceTimeMs);
  if (choice.memory_kib != 0) {
    // Never above what the daemon lets all derivations take together.
    const uint64_t m = std::min<uint64_t>(choice.memory_kib, s.total_memory_kib);
    s.min_memory_kib = s.max_memory_kib = static_cast<uint32_t>(m);
  }
  if (!s.argon2id) return STATUS_SUCCESS;
  KdfDescriptor chosen;
  if (!ChooseKdfDescriptor(s, &chosen)) return STATUS_INSUFFICIENT_RESOURCES;
  *d = chosen;
  return STATUS_SUCCESS;
}

// Derives a record's key into cache from the header as it reads now,
// without the disk's lock (reads only; a torn or changed header just
// leaves the derivation to be done again under the lock).
void PrederiveRecordKey(CRawDisk& disk, const uint8_t* disk_key, uint32_t disk_len,
                        uint64_t start, const uint8_t* key, uint32_t key_len, CKdfCache* cache) {
  uint64_t capacity = 0;
  if (CScsiIO::ReadCapacity(disk.transport(), &capacity) != STATUS_SUCCESS ||
      capacity < kMinEncryptedDiskSize) {
    return;
  }
  std::vector<uint8_t> image(kCryptHeaderSize);
  uint64_t done = 0;
  if (CScsiIO::ReadRaw(disk.transport(), image.data(), capacity - kHeaderDistanceFromEnd,
                       image.size(), &done) != STATUS_SUCCESS ||
      done != image.size()) {
    return;
  }
  CCryptHeader header;
  header.SetKdfCache(cache);
  if (header.ParseHeader(image.data(), disk_key, disk_len) == STATUS_SUCCESS &&
      header.RecordKdfOf(start) != nullptr) {
    header.ParseOnePartition(start, key, key_len, nullptr);
  }
}

// The same partition in two header versions: same place, same sealed part
// (data key and password; versions are resealed when a password changes).
bool SamePartition(const PartRecord& a, const PartRecord& b) {
  return PartRecordStart(a) == PartRecordStart(b) && PartRecordSize(a) == PartRecordSize(b) &&
         std::memcmp(a.data() + kPartRecordSealedOffset, b.data() + kPartRecordSealedOffset,
                     kPartRecordSealedSize) == 0;
}

// On a disk that shows no header: the partitions of the newest whole header
// kept beside it (the copy of an erased one, else the newest version), as
// far as the disk key opens it. False when none records any, or none is kept.
bool KeptPartitions(CCryptPartManager& manager, const uint8_t* key, uint32_t len,
                    CCryptHeader* kept) {
  std::vector<StoredHeader> headers;
  if (manager.ListStoredHeaders(&headers) != STATUS_SUCCESS || headers.empty() ||
      headers[0].current) {
    return false;
  }
  // A kept header the disk key does not open may still record partitions.
  if (kept->ParseHeader(headers[0].image.data(), key, len) != STATUS_SUCCESS) return true;
  return !kept->partitions().empty();
}

// A header version about to become current, against the disk: its records
// are placed as added partitions are (among themselves too); overlaps with
// the plain partitions of sector 0 and with encrypted partitions of the
// current header that it does not hold itself are refused unless
// confirmed, and written to out.
NtStatus CheckRestoredLayout(CRawDisk& disk, const CCryptHeader& version,
                             const CCryptHeader* current, bool confirmed, uint8_t* out,
                             uint32_t cap, uint32_t* count) {
  uint64_t capacity = 0;
  uint8_t sector0[kSectorSize];
  NtStatus status = ReadLayout(disk, &capacity, sector0);
  if (status != STATUS_SUCCESS) return status;
  const CDiskLayout layout(capacity);
  const std::vector<ByteRange> records = EncryptedPartitionRanges(version);
  for (size_t i = 0; i < records.size(); ++i) {
    std::vector<ByteRange> others = records;
    others.erase(others.begin() + static_cast<std::ptrdiff_t>(i));
    if (layout.CheckNewPartition(records[i], others) != STATUS_SUCCESS) {
      return STATUS_INVALID_PARAMETER;
    }
  }
  std::vector<uint8_t> overlaps;
  auto note = [&](const ByteRange& mine, const ByteRange& other, uint32_t kind) {
    const size_t at = overlaps.size();
    overlaps.resize(at + kOverlapEntrySize);
    StoreLE64(overlaps.data() + at, mine.start);
    StoreLE64(overlaps.data() + at + 8, mine.size);
    StoreLE64(overlaps.data() + at + 16, other.start);
    StoreLE64(overlaps.data() + at + 24, other.size);
    StoreLE32(overlaps.data() + at + 32, kind);
  };
  for (const ByteRange& plain : PlainPartitionRanges(sector0, capacity)) {
    for (const ByteRange& mine : records) {
      if (Overlaps(mine, plain)) note(mine, plain, kOverlapPlain);
    }
  }
  if (current != nullptr) {
    for (const auto& [start, now] : current->partitions()) {
      const ByteRange other{start, PartRecordSize(now)};
      for (const auto& [mine_start, mine] : version.partitions()) {
        const ByteRange range{mine_start, PartRecordSize(mine)};
        if (Overlaps(range, other) && !SamePartition(mine, now)) {
          note(range, other, kOverlapEncrypted);
        }
      }
    }
  }
  if (overlaps.empty() || confirmed) return STATUS_SUCCESS;
  if (overlaps.size() <= cap) {
    std::memcpy(out, overlaps.data(), overlaps.size());
    *count = static_cast<uint32_t>(overlaps.size());
  }
  return STATUS_CRYPT_LAYOUT_CONFLICT;
}

// Codes whose target names a disk or a file. The daemon's working folder
// belongs to no client: a relative path would resolve against it.
bool TargetIsAPath(uint32_t code) {
  switch (code) {
    case kCodeGetAllPartInfos:
    case kCodeMountPartition:
    case kCodeUnmountPartition:
    case kCodeAddPartition:
    case kCodeDeletePartition:
    case kCodeModifyPartPass:
    case kCodeModifyDiskPass:
    case kCodeModifyVolumeName:
    case kCodeInitDisk:
    case kCodeCheckInitDisk:
    case kCodeRestoreDisk:
    case kCodeQueryMountedPart:
    case kCodeCreateSVF:
    case kCodeMountSVF:
    case kCodeChangeSVFPass:
    case kCodeCompactSVF:
    case kCodeRemoveSvf:
    case kCodeQuerySVFInfo:
    case kCodeSetTrace:
    case kCodeRestoreMbr:
    case kCodeRereadPartitions:
    case kCodeMapPlainVolume:
    case kCodeEjectDisk:
    case kCodeReadPartitionTable:
      return true;
    default:
      return false;
  }
}

// The letter named at 670 of the letter commands, 0 when it is none.
char16_t RecordLetter(const CCommandRecord& r) {
  char16_t letter = static_cast<char16_t>(r.U16(kRecVolumeLetter));
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
  return letter >= u'A' && letter <= u'Z' ? letter : 0;
}

// The letter of a virtual disk's link ("\??\Global\F:"), 0 for none.
char16_t LinkLetter(const std::string& link) {
  const size_t prefix = sizeof(kLinkPrefix) - 1;
  if (link.size() <= prefix || link.compare(0, prefix, kLinkPrefix) != 0) return 0;
  return static_cast<char16_t>(static_cast<unsigned char>(link[prefix]));
}

}  // namespace

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    int ca = std::tolower(static_cast<unsigned char>(a[i]));
    int cb = std::tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb;
  }
  return a.size() < b.size();
}

CDeviceControl::CDeviceControl(IDiskResolver& resolver, IDiskGate& gate, IVolumeHost* host)
    : m_attachment(resolver, gate), m_host(host) {}

CDeviceControl::~CDeviceControl() {
  std::lock_guard<std::mutex> lock(m_svf_mutex);
  m_svf_table.clear();
}

std::mutex& CDeviceControl::DiskLock(uint64_t identity) {
  std::lock_guard<std::mutex> lock(m_locks_mutex);
  auto& slot = m_disk_locks[identity];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

NtStatus CDeviceControl::Dispatch(DeviceRequest& request) {
  switch (request.major) {
    case kIrpMjCreate:
    case kIrpMjClose:
    case kIrpMjCleanup:
      request.Complete(STATUS_SUCCESS, 0);
      return STATUS_SUCCESS;
    case kIrpMjDeviceControl:
      return DispatchIOControl(request);
    case kIrpMjShutdown: {
      Shutdown(kOrderlyStopBudget);
      request.Complete(STATUS_SUCCESS, 0);
      return STATUS_SUCCESS;
    }
    default:
      request.Complete(STATUS_INVALID_DEVICE_REQUEST, 0);
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

NtStatus CDeviceControl::DispatchIOControl(DeviceRequest& request) {
  static const char kFn[] = "CDeviceControl::DispatchIOControl";
  if (request.output == nullptr || request.output_length < 4 ||
      request.input == nullptr || request.input_length < kCommandRecordSize ||
      request.output_length > UINT32_MAX) {
    request.Complete(STATUS_INVALID_PARAMETER, 0);
    return STATUS_INVALID_PARAMETER;
  }
  const uint32_t code = request.control_code;
  const CCommandRecord record(request.input);
  IFileSystem& fs = request.file_system ? *request.file_system : PosixFileSystem();
  // Nothing of the command runs, and nothing is written to the reply, for
  // a caller who may not send it.
  CommandScope scope;
  if (Admit(code, record, request, fs, &scope) != STATUS_SUCCESS) {
    request.Complete(STATUS_ACCESS_DENIED, 0);
    return STATUS_ACCESS_DENIED;
  }
  // Read only for mounts: a root caller's environment is read from /proc.
  if (code == kCodeMountPartition || code == kCodeMountSVF || code == kCodeMapPlainVolume ||
      code == kCodeFormatVolume) {
    scope.mount_owner = MountOwner(request.caller);
  }
  SARVO_TRACE_MSG(CDriverTrace::kLevelProgress, kFn, "Before ExecuteCmd: 0x%08X", code);
  uint32_t count = 0;
  NtStatus result;
  if (record.version() != kCommandVersion) {
    result = STATUS_UNSUCCESSFUL;
  } else {
    result = ExecuteCmd(code, record, request.input + kCommandRecordSize,
                        request.input_length - kCommandRecordSize, request.output + 4,
                        static_cast<uint32_t>(request.output_length - 4), &count, fs, scope);
  }
  SARVO_TRACE_MSG(CDriverTrace::kLevelProgress, kFn,
                  "After ExecuteCmd: 0x%08X Result: 0x%08X", code, result);
  if (result == STATUS_INVALID_DEVICE_REQUEST) {
    request.Complete(STATUS_INVALID_DEVICE_REQUEST, 0);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  StoreLE32(request.output, result);
  request.Complete(STATUS_SUCCESS, 4 + count);
  return STATUS_SUCCESS;
}

NtStatus CDeviceControl::ExecuteCmd(uint32_t code, const CCommandRecord& r,
                                    uint8_t* out, uint32_t cap, uint32_t* count,
                                    IFileSystem& fs) {
  return ExecuteCmd(code, r, nullptr, 0, out, cap, count, fs);
}

NtStatus CDeviceControl::Admit(uint32_t code, const CCommandRecord& r,
                               const DeviceRequest& request, IFileSystem& fs,
                               CommandScope* scope) {
  static const char kFn[] = "CDeviceControl::Admit";
  const RequestCaller* caller = request.caller;
  if (caller == nullptr || caller->uid == 0) return STATUS_SUCCESS;
  scope->uid = caller->uid;
  scope->root = false;
  scope->any_owner = false;
  AuthAction action;
  if (!ActionOfCode(code, &action)) {
    SARVO_TRACE_MSG(CDriverTrace::kLevelError, kFn, "0x%08X: no such command for uid %u",
                    code, caller->uid);
    return STATUS_ACCESS_DENIED;
  }
  // Whose volume a letter command names is looked up before the authority
  // is asked, with nothing held while it answers; the handler checks again.
  uint32_t letter_owner = 0;
  LetterKind letter_kind = LetterKind::kNone;
  if (code == kCodeUnmapPlainVolume || code == kCodeCheckVolume || code == kCodeFormatVolume) {
    letter_kind = LetterHolder(RecordLetter(r), &letter_owner);
  }
  // A new file system on an image the caller mounted: the file is theirs.
  if (code == kCodeFormatVolume && letter_kind == LetterKind::kImage &&
      letter_owner == caller->uid) {
    action = AuthAction::kMount;
  }
  AuthDecision decision = Authorize(m_authority, caller, action);
  // Whose volume an unmount or remove names is looked up without holding
  // anything while the authority answers; the handler checks it again.
  uint32_t owner = 0;
  if (decision == AuthDecision::kAllowed &&
      (((code == kCodeUnmountPartition || code == kCodeRemoveSvf) &&
        MountedBy(code, r, fs, caller->uid, &owner) && owner != caller->uid) ||
       (letter_kind != LetterKind::kNone && letter_owner != caller->uid))) {
    action = AuthAction::kOtherUsers;
    decision = Authorize(m_authority, caller, action);
    scope->any_owner = decision == AuthDecision::kAllowed;
  }
  if (decision != AuthDecision::kAllowed) {
    SARVO_TRACE_MSG(CDriverTrace::kLevelError, kFn, "0x%08X: %s refused to uid %u (%d)", code,
                    ActionInfo(action).polkit_id, caller->uid, static_cast<int>(decision));
    return STATUS_ACCESS_DENIED;
  }
  return STATUS_SUCCESS;
}

bool CDeviceControl::MountedBy(uint32_t code, const CCommandRecord& r, IFileSystem& fs,
                               uint32_t caller_uid, uint32_t* owner) {
  // A relative name is refused later; it is never looked up.
  const std::string target = r.target();
  if (target.empty() || target[0] != '/') return false;
  if (code == kCodeRemoveSvf) {
    FileIdentity identity;
    const bool identified = IdentifyUnlocked(fs, target, &identity);
    std::lock_guard<std::mutex> lock(m_svf_mutex);
    bool ambiguous = false;
    auto it = FindSvf(target, identified ? &identity : nullptr, caller_uid, &ambiguous);
    if (it == m_svf_table.end()) return false;
    *owner = it->second.owner;
    return true;
  }
  std::shared_ptr<CRawDisk> disk;
  if (m_attachment.FindRawDevice(target, DiskAccess::kRead, &disk) != STATUS_SUCCESS) {
    return false;
  }
  std::lock_guard<std::mutex> lock(DiskLock(disk->identity()));
  PartitionMap* map = m_attachment.GetPartitionMap(disk, false);
  const uint64_t start = r.U64(kUnmountStart);
  if (map == nullptr || map->count(start) == 0) return false;
  *owner = PartitionOwner(disk->identity(), start);
  return true;
}

uint32_t CDeviceControl::PartitionOwner(uint64_t disk, uint64_t start) {
  std::lock_guard<std::mutex> lock(m_owners_mutex);
  auto it = m_part_owners.find({disk, start});
  return it == m_part_owners.end() ? 0 : it->second;
}

uint32_t CDeviceControl::VolumesHeldBy(uint32_t uid) {
  uint32_t held = 0;
  {
    std::lock_guard<std::mutex> lock(m_owners_mutex);
    for (const auto& [where, owner] : m_part_owners) held += owner == uid;
  }
  {
    std::lock_guard<std::mutex> lock(m_svf_mutex);
    for (const auto& [identity, entry] : m_svf_table) held += entry.owner == uid;
  }
  std::lock_guard<std::mutex> lock(m_plain_mutex);
  for (const auto& [letter, volume] : m_plain) held += volume.owner == uid;
  return held;
}

NtStatus CDeviceControl::TakeVolumeSlot(uint32_t uid) {
  std::lock_guard<std::mutex> lock(m_slots_mutex);
  uint32_t& making = m_making[uid];
  if (VolumesHeldBy(uid) + making >= m_volumes_per_user) {
    if (making == 0) m_making.erase(uid);
    return STATUS_QUOTA_EXCEEDED;
  }
  ++making;
  return STATUS_SUCCESS;
}

void CDeviceControl::ReleaseVolumeSlot(uint32_t uid) {
  std::lock_guard<std::mutex> lock(m_slots_mutex);
  auto it = m_making.find(uid);
  if (it != m_making.end() && --it->second == 0) m_making.erase(it);
}

NtStatus CDeviceControl::ExecuteCmd(uint32_t code, const CCommandRecord& r,
                                    const uint8_t* payload, size_t payload_length,
                                    uint8_t* out, uint32_t cap, uint32_t* count,
                                    IFileSystem& fs, const CommandScope& scope) {
  *count = 0;
  // A command that makes a volume for a user other than root: within that
  // user's share of the letters, so no one user takes them all.
  const bool makes_volume =
      code == kCodeMountPartition || code == kCodeMountSVF || code == kCodeMapPlainVolume;
  if (!scope.root && makes_volume) {
    if (TakeVolumeSlot(scope.uid) != STATUS_SUCCESS) {
      SARVO_TRACE_MSG(CDriverTrace::kLevelError, "CDeviceControl::ExecuteCmd",
                      "uid %u holds %u volumes already", scope.uid, m_volumes_per_user);
      return STATUS_QUOTA_EXCEEDED;
    }
  }
  struct SlotRelease {
    CDeviceControl* control;
    uint32_t uid;
    bool held;
    ~SlotRelease() {
      if (held) control->ReleaseVolumeSlot(uid);
    }
  } slot{this, scope.uid, !scope.root && makes_volume};
  if (TargetIsAPath(code)) {
    const std::string target = r.target();
    // An empty trace path closes the trace file.
    const bool may_be_empty = code == kCodeSetTrace;
    if (target.empty() ? !may_be_empty : target[0] != '/') {
      SARVO_FAIL("CDeviceControl::ExecuteCmd", STATUS_OBJECT_NAME_INVALID);
    }
  }
  switch (code) {
    case kCodeListHeaderVersions: return ListHeaderVersions(r, out, cap, count);
    case kCodeRestoreHeaderVersion: return RestoreHeaderVersion(r, out, cap, count);
    case kCodeGetHeaderImage: return GetHeaderImage(r, out, cap, count);
    case kCodePutHeaderImage: return PutHeaderImage(r, payload, payload_length, out, cap, count);
    case kCodeGetAllPartInfos: return GetAllPartInfos(r, out, cap, count);
    case kCodeGetPartKdfInfos: return GetPartKdfInfos(r, out, cap, count);
    case kCodeMountPartition: return MountPartition(r, scope);
    case kCodeUnmountPartition: return UnmountPartition(r, scope);
    case kCodeAddPartition: return AddPartition(r, payload, payload_length);
    case kCodeDeletePartition: return DeletePartition(r);
    case kCodeModifyPartPass: return ModifyPartPass(r, payload, payload_length);
    case kCodeModifyDiskPass: return ModifyDiskPass(r);
    case kCodeModifyVolumeName: return ModifyVolumeName(r);
    case kCodeInitDisk: return InitDisk(r, out, cap, count);
    case kCodeCheckInitDisk: return InitDisk(r, out, cap, count, true);
    case kCodeRestoreDisk: return RestoreDisk(r);
    case kCodeQueryMountedPart: return QueryMountedPart(r, out, cap, count);
    case kCodeQueryCanUnload: return QueryCanUnload();
    case kCodeCreateSVF: return CreateSVF(r, payload, payload_length, fs);
    case kCodeMountSVF: return MountSVF(r, fs, scope);
    case kCodeChangeSVFPass: return ChangeSVFPass(r, payload, payload_length, fs);
    case kCodeCompactSVF: return CompactSVF(r, fs, out, cap, count);
    case kCodeRemoveSvf: return RemoveSvf(r, fs, scope);
    case kCodeQuerySVFInfo: return QuerySVFInfo(r, out, cap, count, fs, scope);
    case kCodeGetAllSvfInfos: return GetAllSvfInfos(out, cap, count, scope);
    case kCodeQuerySvfSpace: return QuerySvfSpace(out, cap, count, scope);
    case kCodeNoop: return STATUS_SUCCESS;
    case kCodeSetTrace: return SetTrace(r, fs);
    case kCodeRestoreMbr: return RestoreMbr(r);
    case kCodeRereadPartitions: return RereadPartitions(r);
    case kCodeMapPlainVolume: return MapPlainVolume(r, scope);
    case kCodeUnmapPlainVolume: return UnmapPlainVolume(r, scope);
    case kCodeQueryVolumeBusy: return QueryVolumeBusy(r);
    case kCodeFormatVolume: return FormatVolume(r, scope);
    case kCodeCheckVolume: return CheckVolume(r, scope, out, cap, count);
    case kCodeEjectDisk: return EjectDisk(r);
    case kCodeReadPartitionTable: return ReadPartitionTable(r, out, cap, count);
    case kCodeQueryVolumeLabel: return QueryVolumeLabel(r, scope, out, cap, count);
    default: return STATUS_INVALID_DEVICE_REQUEST;
  }
}

NtStatus CDeviceControl::MakeCryptPartManager(const CCommandRecord& record,
                                              std::shared_ptr<CRawDisk> disk,
                                              std::unique_ptr<CCryptPartManager>* manager,
                                              bool read_header) {
  auto m = std::make_unique<CCryptPartManager>(std::move(disk));
  if (read_header) {
    const uint8_t* key;
    uint32_t len;
    if (!record.DiskKey(&key, &len)) return STATUS_INVALID_PARAMETER;
    NtStatus status = m->ReadAndParseHeader(key, len);
    if (status != STATUS_SUCCESS) return status;
  }
  *manager = std::move(m);
  return STATUS_SUCCESS;
}

NtStatus CDeviceControl::RefuseWhileMounted(const std::shared_ptr<CRawDisk>& disk) {
  PartitionMap* map = m_attachment.GetPartitionMap(disk, false);
  return map != nullptr && !map->empty() ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
}

NtStatus CDeviceControl::RefuseWhileMapped(uint64_t identity) {
  std::lock_guard<std::mutex> lock(m_plain_mutex);
  for (const auto& [letter, volume] : m_plain) {
    if (volume.disk == identity) return STATUS_DEVICE_BUSY;
  }
  return STATUS_SUCCESS;
}

void CDeviceControl::Reread(const CRawDisk& disk) {
  if (m_host != nullptr) m_host->RereadPartitions(disk.path(), disk.identity());
}

// Runs a header command on the named disk (admitted for access) with the
// disk's lock held: the manager is created (reading the header when
// asked), body runs, and with flush set the header is written back with
// the record's disk key.
#define SARVO_DISK_COMMAND(fn, access, read_header, flush, body)              \
  do {                                                                        \
    std::shared_ptr<CRawDisk> disk_;                                          \
    NtStatus st_ = m_attachment.FindRawDevice(r.target(), access, &disk_);    \
    if (st_ != STATUS_SUCCESS) SARVO_FAIL(fn, st_);                           \
    std::lock_guard<std::mutex> lock_(DiskLock(disk_->identity()));           \
    std::unique_ptr<CCryptPartManager> mgr;                                   \
    st_ = MakeCryptPartManager(r, disk_, &mgr, read_header);                  \
    if (st_ != STATUS_SUCCESS) SARVO_FAIL(fn, st_);                           \
    st_ = [&]() -> NtStatus body();                                           \
    if (st_ == STATUS_SUCCESS && (flush)) {                                   \
      const uint8_t* k_;                                                      \
      uint32_t kl_;                                                           \
      r.DiskKey(&k_, &kl_);                                                   \
      st_ = mgr->FlushCryptHeader(k_, kl_);                                   \
    }                                                                         \
    if (st_ != STATUS_SUCCESS) SARVO_FAIL(fn, st_);                           \
    return STATUS_SUCCESS;                                                    \
  } while (0)

NtStatus CDeviceControl::GetAllPartInfos(const CCommandRecord& r, uint8_t* out,
                                         uint32_t cap, uint32_t* count) {
  static const char kFn[] = "CDeviceControl::GetAllPartInfos";
  SARVO_DISK_COMMAND(kFn, DiskAccess::kRead, true, false, {
    uint32_t n = cap / kPartBaseInfoEntrySize;
    NtStatus s = mgr->header().GetAllPartBaseInfos(out, &n);
    if (s == STATUS_SUCCESS) *count = n * kPartBaseInfoEntrySize;
    return s;
  });
}

NtStatus CDeviceControl::GetPartKdfInfos(const CCommandRecord& r, uint8_t* out, uint32_t cap,
                                         uint32_t* count) {
  static const char kFn[] = "CDeviceControl::GetPartKdfInfos";
  SARVO_DISK_COMMAND(kFn, DiskAccess::kRead, true, false, {
    const auto& parts = mgr->header().partitions();
    if (parts.size() * kPartKdfInfoSize > cap) return STATUS_BUFFER_TOO_SMALL;
    uint8_t* p = out;
    for (const auto& [start, record] : parts) {
      std::memset(p, 0, kPartKdfInfoSize);
      StoreLE64(p, start);
      if (const RecordKdf* rk = mgr->header().RecordKdfOf(start)) {
        StoreLE32(p + 8, rk->kdf.algorithm);
        StoreLE32(p + 12, rk->kdf.time_cost);
        StoreLE32(p + 16, rk->kdf.memory_kib);
        StoreLE32(p + 20, rk->kdf.lanes);
      }
      p += kPartKdfInfoSize;
    }
    *count = static_cast<uint32_t>(parts.size() * kPartKdfInfoSize);
    return STATUS_SUCCESS;
  });
}

NtStatus CDeviceControl::MountPartition(const CCommandRecord& r, const CommandScope& scope) {
  static const char kFn[] = "CDeviceControl::MountPartition";
  if (m_host == nullptr) SARVO_FAIL(kFn, STATUS_NOT_SUPPORTED);
  const uint8_t *disk_key, *part_key;
  uint32_t disk_len, part_len;
  if (!r.DiskKey(&disk_key, &disk_len) ||
      !r.Key(kMountKeyLen, kMountKey, &part_key, &part_len)) {
    SARVO_FAIL(kFn, STATUS_INVALID_PARAMETER);
  }
  std::shared_ptr<CRawDisk> disk;
  NtStatus found = m_attachment.FindRawDevice(r.target(), DiskAccess::kWrite, &disk);
  if (found != STATUS_SUCCESS) {
    SARVO_FAIL(kFn, found == STATUS_ACCESS_DENIED || found == STATUS_DEVICE_BUSY
                        ? found
                        : STATUS_NOT_FOUND);
  }
  const uint64_t start = r.U64(kMountStart);
  // The key is derived before the disk is locked (about a second with
  // Argon2id), so the disk's other commands do not wait for it; under the
  // lock the header is read again and the derivation found in the cache.
  CKdfCache cache;
  PrederiveRecordKey(*disk, disk_key, disk_len, start, part_key, part_len, &cache);
  std::lock_guard<std::mutex> lock(DiskLock(disk->identity()));
  PartitionMap* map = m_attachment.GetPartitionMap(disk, true);
  if (map == nullptr) SARVO_FAIL(kFn, STATUS_NOT_FOUND);
  // A partition mounted already keeps its first mount.
  if (map->count(start) != 0) SARVO_FAIL(kFn, STATUS_OBJECT_NAME_COLLISION);

  CCryptPartManager manager(disk);
  manager.header().SetKdfCache(&cache);
  NtStatus status = manager.ReadAndParseHeader(disk_key, disk_len);
  PartRecord record;
  if (status == STATUS_SUCCESS) {
    status = manager.header().ParseOnePartition(start, part_key, part_len, &record);
  }
  if (status == STATUS_SUCCESS) {
    // A record may come from a tampered header: it is mounted only where a
    // partition may lie, and never over another mounted partition.
    std::vector<ByteRange> mounted;
    for (const auto& [other_start, other] : *map) {
      if (auto* part = dynamic_cast<CPartitionDisk*>(other.get())) {
        mounted.push_back({other_start, part->size()});
      }
    }
    const CDiskLayout layout(manager.header_offset() + kHeaderDistanceFromEnd);
    status = layout.CheckRecordedPartition({start, PartRecordSize(record)}, mounted);
    // Nor over a plain partition of sector 0 (a restored or edited header
    // can name a range that one took since).
    uint64_t capacity = 0;
    uint8_t sector0[kSectorSize];
    if (status == STATUS_SUCCESS) status = ReadLayout(*disk, &capacity, sector0);
    if (status == STATUS_SUCCESS) {
      for (const ByteRange& plain : PlainPartitionRanges(sector0, capacity)) {
        if (Overlaps(plain, {start, PartRecordSize(record)})) status = STATUS_CRYPT_LAYOUT_CONFLICT;
      }
    }
  }
  if (status != STATUS_SUCCESS) {
    if (map->empty()) m_attachment.ReleaseDiskManage(*disk);
    SARVO_FAIL(kFn, status);
  }
  SARVO_TRACE(CDriverTrace::kLevelProgress, kFn);
  bool unclean = false;
  const bool marking = r.U32(kMountReadOnly) == 0;
  if (marking) MarkMounted(manager, start, &unclean);

  auto backend = std::make_unique<CCryptIO<CScsiIO>>();
  backend->SetTarget(disk, start, PartRecordSize(record));
  CPartitionDisk* vdisk = nullptr;
  // The cipher is set up before the device exists, so a failure leaves none.
  status = backend->Init(record.data() + kPartRecordDataKeyOffset, kDataKeySize)
               ? CPartitionDisk::Create(*map, start, r.U32(kMountReadOnly) != 0,
                                        std::move(backend), m_host, &vdisk)
               : STATUS_UNSUCCESSFUL;
  if (status == STATUS_SUCCESS) {
    SARVO_TRACE(CDriverTrace::kLevelProgress, kFn);
    status = vdisk->StartWorker();
  }
  if (status != STATUS_SUCCESS) {
    // No device may stay behind whose requests nobody serves.
    auto it = map->find(start);
    if (vdisk != nullptr && it != map->end()) {
      it->second->Remove(true);
      map->erase(it);
    }
    // Never mounted: a mark set just now goes again.
    if (marking && !unclean) ClearMountMark(disk, start);
    if (map->empty()) m_attachment.ReleaseDiskManage(*disk);
    SARVO_FAIL(kFn, status);
  }
  {
    std::lock_guard<std::mutex> owners(m_owners_mutex);
    m_part_owners[{disk->identity(), start}] = scope.uid;
    // A bound name follows the volume's label while it is mounted.
    if (manager.header().RecordKdfOf(start) != nullptr) {
      RecordBindingKey(record, m_binding_keys[{disk->identity(), start}].data());
    } else {
      m_binding_keys.erase({disk->identity(), start});
    }
  }
  // Without its letter the partition stays mounted; the result says why.
  // After an unclean removal the file system is left unmounted, so it can
  // be checked before it is used.
  vdisk->set_unchecked(unclean);
  status = vdisk->CreateLink(static_cast<char16_t>(r.U16(kMountLetter)), !unclean,
                             scope.mount_owner);
  if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, status);
  return unclean ? STATUS_CRYPT_UNCLEAN_REMOVAL : STATUS_SUCCESS;
}

void CDeviceControl::MarkMounted(CCryptPartManager& manager, uint64_t start, bool* unclean) {
  static const char kFn[] = "CDeviceControl::MarkMounted";
  MountMarks marks;
  NtStatus status = manager.ReadMountMarks(&marks);
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return;
  }
  // Marks of an earlier header of the disk (another salt) do not count.
  const uint8_t* salt = manager.header().salt();
  if (std::memcmp(marks.salt_tag, salt, sizeof(marks.salt_tag)) != 0) {
    marks.starts.clear();
    std::memcpy(marks.salt_tag, salt, sizeof(marks.salt_tag));
  }
  *unclean = std::find(marks.starts.begin(), marks.starts.end(), start) != marks.starts.end();
  if (*unclean || marks.starts.size() >= kMaxMarks) return;
  marks.starts.push_back(start);
  status = manager.WriteMountMarks(&marks);
  if (status != STATUS_SUCCESS) SARVO_TRACE_ERROR(kFn, status);
}

void CDeviceControl::ClearMountMark(std::shared_ptr<CRawDisk> disk, uint64_t start) {
  static const char kFn[] = "CDeviceControl::ClearMountMark";
  CCryptPartManager manager(std::move(disk));
  MountMarks marks;
  NtStatus status = manager.ReadMountMarks(&marks);
  auto it = std::find(marks.starts.begin(), marks.starts.end(), start);
  if (status != STATUS_SUCCESS || it == marks.starts.end()) return;
  marks.starts.erase(it);
  status = manager.WriteMountMarks(&marks);
  if (status != STATUS_SUCCESS) SARVO_TRACE_ERROR(kFn, status);
}

void CDeviceControl::CheckPulledLoopDisks() {
  for (uint64_t identity : m_attachment.FilteredDisks()) {
    if (major(identity) != 7) continue;  // loop devices
    if (LoopDetachRequested("/dev/loop" + std::to_string(minor(identity)))) {
      OnDiskRemoved(identity);
    }
  }
}

namespace {

// The file name a virtual disk is published under; "" for other devices.
std::string VirtualDiskFileName(const CDeviceBase* device) {
  if (const auto* partition = dynamic_cast<const CPartitionDisk*>(device)) {
    return partition->file_name();
  }
  if (const auto* image = dynamic_cast<const CSvfDisk*>(device)) return image->file_name();
  return "";
}

bool HoldsDiskFile(const PartitionMap& map, const std::string& file_name) {
  for (const auto& [start, device] : map) {
    if (VirtualDiskFileName(device.get()) == file_name) return true;
  }
  return false;
}

}  // namespace

bool CDeviceControl::OnVirtualDiskLost(const std::string& file_name) {
  static const char kFn[] = "CDeviceControl::OnVirtualDiskLost";
  if (file_name.empty()) return false;
  {
    std::lock_guard<std::mutex> lock(m_svf_mutex);
    for (auto it = m_svf_table.begin(); it != m_svf_table.end(); ++it) {
      if (!HoldsDiskFile(it->second.map, file_name)) continue;
      // Being removed or rekeyed right now: that command has its disk and
      // finds the connection gone.
      if (m_svf_busy.count(it->first) != 0) return true;
      SARVO_TRACE_MSG(CDriverTrace::kLevelError, kFn, "%s: its disk's connection died; unmounted",
                      it->second.path.c_str());
      RemoveAllEntries(it->second.map, true);
      m_svf_table.erase(it);
      return true;
    }
  }
  for (uint64_t identity : m_attachment.FilteredDisks()) {
    std::lock_guard<std::mutex> lock(DiskLock(identity));
    CAttachDevice* filter = m_attachment.FindFilter(identity);
    if (filter == nullptr) continue;
    PartitionMap& map = filter->partition_map();
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (VirtualDiskFileName(it->second.get()) != file_name) continue;
      SARVO_TRACE_MSG(CDriverTrace::kLevelError, kFn,
                      "partition at %" PRIu64 " of disk %u:%u: its disk's connection died; unmounted",
                      it->first, major(identity), minor(identity));
      it->second->Remove(true);
      map.erase(it);
      // Its unclean-removal mark stays, as a pulled stick's does.
      m_attachment.ReleaseDiskManage(*filter->disk());
      return true;
    }
  }
  return false;
}

bool CDeviceControl::OnDiskRemoved(uint64_t identity) {
  // Its plain volumes go too (lazily: the disk is gone).
  std::vector<char16_t> letters;
  {
    std::lock_guard<std::mutex> lock(m_plain_mutex);
    for (const auto& [letter, volume] : m_plain) {
      if (volume.disk == identity) letters.push_back(letter);
    }
  }
  for (char16_t letter : letters) {
    if (m_host != nullptr) m_host->UnmapPlainVolume(letter, true);
    std::lock_guard<std::mutex> lock(m_plain_mutex);
    m_plain.erase(letter);
  }
  std::lock_guard<std::mutex> lock(DiskLock(identity));
  return m_attachment.OnDiskRemoved(identity) || !letters.empty();
}

NtStatus CDeviceControl::UnmountPartition(const CCommandRecord& r, const CommandScope& scope) {
  static const char kFn[] = "CDeviceControl::UnmountPartition";
  std::shared_ptr<CRawDisk> disk;
  NtStatus status = m_attachment.FindRawDevice(r.target(), DiskAccess::kRead, &disk);
  if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, STATUS_NOT_FOUND);
  std::lock_guard<std::mutex> lock(DiskLock(disk->identity()));
  PartitionMap* map = m_attachment.GetPartitionMap(disk, false);
  if (map == nullptr) SARVO_FAIL(kFn, STATUS_NOT_FOUND);
  auto it = map->find(r.U64(kUnmountStart));
  if (it == map->end()) SARVO_FAIL(kFn, STATUS_NOT_FOUND);
  // Another user's mount since the caller was admitted for its own.
  if (!scope.any_owner && PartitionOwner(disk->identity(), it->first) != scope.uid) {
    SARVO_FAIL(kFn, STATUS_ACCESS_DENIED);
  }
  const auto* partition = dynamic_cast<const CPartitionDisk*>(it->second.get());
  // A partition attached unchecked after an unclean removal keeps its mark
  // unless the caller says its file system was checked meanwhile: else an
  // unmount and a mount would use it read-write unchecked.
  const bool checked = (r.U32(kUnmountFlags) & kUnmountFlagChecked) != 0;
  const bool marked = partition != nullptr && !partition->read_only() &&
                      (!partition->unchecked() || checked);
  status = it->second->Remove(false);
  if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, status);
  map->erase(it);
  {
    std::lock_guard<std::mutex> owners(m_owners_mutex);
    m_part_owners.erase({disk->identity(), r.U64(kUnmountStart)});
    m_binding_keys.erase({disk->identity(), r.U64(kUnmountStart)});
  }
  // A clean unmount of a read-write mount: the partition's mark goes.
  if (marked) ClearMountMark(disk, r.U64(kUnmountStart));
  m_attachment.ReleaseDiskManage(*disk);
  return STATUS_SUCCESS;
}

NtStatus CDeviceControl::AddPartition(const CCommandRecord& r, const uint8_t* payload,
                                      size_t payload_length) {
  static const char kFn[] = "CDeviceControl::AddPartition";
  const ByteRange part{r.U64(kAddStart), r.U64(kAddSize)};
  if (r.U32(kAddEncrypted) == 0) {
    // A new plain partition misses every other one, so partitions in use
    // keep their entries and their bytes; the disk's own encrypted
    // partitions must not be mounted (the table changes under them).
    std::shared_ptr<CRawDisk> disk;
    NtStatus status = m_attachment.FindRawDevice(r.target(), DiskAccess::kWrite, &disk);
    if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, status);
    std::lock_guard<std::mutex> lock(DiskLock(disk->identity()));
    status = RefuseWhileMounted(disk);
    if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, status);
    // The new partition must miss the plain ones and, on an encrypted
    // disk, the encrypted ones (the header is read with the disk key).
    uint64_t capacity = 0;
    uint8_t sector0[kSectorSize];
    status = ReadLayout(*disk, &capacity, sector0);
    if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, status);
    std::vector<ByteRange> others = PlainPartitionRanges(sector0, capacity);
    CCryptPartManager crypt(disk);
    const uint8_t* key;
    uint32_t len;
    if (!r.DiskKey(&key, &len)) SARVO_FAIL(kFn, STATUS_INVALID_PARAMETER);
    status = crypt.ReadAndParseHeader(key, len);
    std::vector<ByteRange> kept_ranges;
    if (status == STATUS_SUCCESS) {
      for (const ByteRange& e : EncryptedPartitionRanges(crypt.header())) others.push_back(e);
    } else if (status != STATUS_CRYPT_NO_HEADER) {
      SARVO_FAIL(kFn, status);
    } else {
      // A header kept beside an erased or damaged one: its partitions are
      // not free space (convert, which asks, or header-restore first). One
      // the disk key does not open tells no ranges, and an earlier version
      // (no whole copy of the header that is gone) lacks what was added
      // last: then no place is known to be free.
      CCryptHeader kept;
      if (KeptPartitions(crypt, key, len, &kept)) {
        if (kept.partitions().empty() || !crypt.erased_with_copy()) {
          SARVO_FAIL(kFn, STATUS_CRYPT_KEPT_HEADER);
        }
        kept_ranges = EncryptedPartitionRanges(kept);
      }
    }
    status = CDiskLayout(capacity).CheckNewPartition(part, others);
    if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, status);
    for (const ByteRange& e : kept_ranges) {
      if (Overlaps(e, part)) SARVO_FAIL(kFn, STATUS_CRYPT_KEPT_HEADER);
    }
    CMBRPartManager mbr(disk);
    status = mbr.AddOnePartition(part.start, part.size);
    if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, status);
    Reread(*disk);
    return STATUS_SUCCESS;
  }
  AddPartitionRequest request;
  request.start = r.U64(kAddStart);
  request.size = r.U64(kAddSize);
  r.Name(kAddName, request.name);
  const uint8_t* key;
  uint32_t len;
  if (!r.Key(kAddKeyLen, kAddKey, &key, &len)) SARVO_FAIL(kFn, STATUS_INVALID_PARAMETER);
  request.key_length = len;
  std::memcpy(request.key, key, len);
  // The key copy is wiped on every way out, a refused disk included.
  struct WipeOnExit {
    AddPartitionRequest& request;
    ~WipeOnExit() { SecureWipe(request.key, sizeof(request.key)); }
  } wipe{request};
  // Measured before the disk is locked: its other commands do not wait.
  std::optional<KdfDescriptor> kdf;
  const NtStatus chosen = NewRecordKdf(payload, payload_length, &kdf);
  if (chosen != STATUS_SUCCESS) SARVO_FAIL(kFn, chosen);
  SARVO_DISK_COMMAND(kFn, DiskAccess::kWrite, true, true, {
    uint64_t capacity = 0;
    uint8_t sector0[kSectorSize];
    NtStatus s = ReadLayout(*disk_, &capacity, sector0);
    if (s != STATUS_SUCCESS) return s;
    std::vector<ByteRange> others = PlainPartitionRanges(sector0, capacity);
    for (const ByteRange& e : EncryptedPartitionRanges(mgr->header())) others.push_back(e);
    s = CDiskLayout(capacity).CheckNewPartition(part, others);
    if (s != STATUS_SUCCESS) return s;
    mgr->header().SetNewRecordKdf(kdf ? &*kdf : nullptr);
    return mgr->header().AddOnePartition(&request);
  });
}

NtStatus CDeviceControl::DeletePartition(const CCommandRecord& r) {
  static const char kFn[] = "CDeviceControl::DeletePartition";
  const uint64_t start = r.U64(kDelStart);
  if (r.U32(kDelEncrypted) == 0) {
    std::shared_ptr<CRawDisk> disk;
    NtStatus status = m_attachment.FindRawDevice(r.target(), DiskAccess::kLayout, &disk);
    if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, status);
    std::lock_guard<std::mutex> lock(DiskLock(disk->identity()));
    status = RefuseWhileMounted(disk);
    if (status == STATUS_SUCCESS) status = RefuseWhileMapped(disk->identity());
    if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, status);
    CMBRPartManager mbr(disk);
    status = mbr.DeleteOnePartition(start);
    if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, status);
    Reread(*disk);
    return STATUS_SUCCESS;
  }
  SARVO_DISK_COMMAND(kFn, DiskAccess::kWrite, true, false, {
    // The space of a mounted partition never becomes free.
    PartitionMap* map = m_attachment.GetPartitionMap(disk_, false);
    if (map != nullptr && map->count(start) != 0) return STATUS_DEVICE_BUSY;
    NtStatus s = mgr->header().DeleteOnePartition(start);
    if (s != STATUS_SUCCESS) return s;
    // No kept version keeps the deleted record (and its data key).
    const uint8_t* dk;
    uint32_t dkl;
    r.DiskKey(&dk, &dkl);
    s = mgr->FlushForgetting(dk, dkl, dk, dkl, [start](CCryptHeader& version) {
      return version.partitions().count(start) != 0 &&
             version.DeleteOnePartition(start) == STATUS_SUCCESS;
    });
    // A partition added later at the same place starts without a mark.
    if (s == STATUS_SUCCESS) ClearMountMark(disk_, start);
    return s;
  });
}

NtStatus CDeviceControl::ModifyPartPass(const CCommandRecord& r, const uint8_t* payload,
                                        size_t payload_length) {
  static const char kFn[] = "CDeviceControl::ModifyPartPass";
  const uint8_t *old_key, *new_key;
  uint32_t old_len, new_len;
  if (!r.Key(kPassOldLen, kPassOld, &old_key, &old_len) ||
      !r.Key(kPassNewLen, kPassNew, &new_key, &new_len)) {
    SARVO_FAIL(kFn, STATUS_INVALID_PARAMETER);
  }
  const uint64_t start = r.U64(kPassStart);
  // The record is resealed with today's derivation: a legacy record is
  // upgraded (with the same password too: sarvoctl upgrade-kdf).
  std::optional<KdfDescriptor> kdf;
  NtStatus chosen = NewRecordKdf(payload, payload_length, &kdf);
  if (chosen != STATUS_SUCCESS) SARVO_FAIL(kFn, chosen);
  CKdfCache cache;
  SARVO_DISK_COMMAND(kFn, DiskAccess::kWrite, true, false, {
    mgr->header().SetKdfCache(&cache);
    mgr->header().SetNewRecordKdf(kdf ? &*kdf : nullptr);
    // Opening the record proves the old partition password.
    NtStatus s = mgr->header().ParseOnePartition(start, old_key, old_len, nullptr);
    if (s == STATUS_SUCCESS) s = mgr->header().ModifyPartPassword(start, new_key, new_len);
    if (s != STATUS_SUCCESS) return s;
    // Every kept version that the old password opens is resealed with the
    // new one (the data key stays), or loses the record. A version of this
    // conversion (same salt) whose record here opens with neither holds the
    // partition under an earlier password (a backup put back since): it
    // loses the record too, so only today's password opens it anywhere.
    const uint8_t* dk;
    uint32_t dkl;
    r.DiskKey(&dk, &dkl);
    const CCryptHeader& now = mgr->header();
    return mgr->FlushForgetting(dk, dkl, dk, dkl, [&](CCryptHeader& version) {
      if (version.partitions().count(start) == 0) return false;
      if (version.ParseOnePartition(start, old_key, old_len, nullptr) != STATUS_SUCCESS) {
        if (std::memcmp(version.salt(), now.salt(), kHeaderSaltSize) != 0 ||
            version.ParseOnePartition(start, new_key, new_len, nullptr) == STATUS_SUCCESS) {
          return false;
        }
        version.DeleteOnePartition(start);
        return true;
      }
      if (version.ModifyPartPassword(start, new_key, new_len) != STATUS_SUCCESS) {
        version.DeleteOnePartition(start);
      }
      return true;
    });
  });
}

NtStatus CDeviceControl::ModifyDiskPass(const CCommandRecord& r) {
  static const char kFn[] = "CDeviceControl::ModifyDiskPass";
  const uint8_t* new_key;
  uint32_t new_len;
  if (!r.Key(kDiskPassNewLen, kDiskPassNew, &new_key, &new_len)) {
    SARVO_FAIL(kFn, STATUS_INVALID_PARAMETER);
  }
  // Kept versions are resealed with the new disk password; those the old
  // one does not open are wiped.
  SARVO_DISK_COMMAND(kFn, DiskAccess::kWrite, true, false, {
    const uint8_t* dk;
    uint32_t dkl;
    r.DiskKey(&dk, &dkl);
    return mgr->FlushForgetting(dk, dkl, new_key, new_len, nullptr);
  });
}

NtStatus CDeviceControl::ModifyVolumeName(const CCommandRecord& r) {
  static const char kFn[] = "CDeviceControl::ModifyVolumeName";
  char16_t name[34];
  r.Name(kNameName, name);
  const uint64_t start = r.U64(kNameStart);
  SARVO_DISK_COMMAND(kFn, DiskAccess::kWrite, true, true, {
    // The binding key of a mounted partition whose name is bound (checked
    // against the record before it is used).
    SecretBytes<kBindingKeySize> key;
    bool mounted = false;
    {
      std::lock_guard<std::mutex> owners(m_owners_mutex);
      auto it = m_binding_keys.find({disk_->identity(), start});
      if (it != m_binding_keys.end()) {
        key = it->second;
        mounted = true;
      }
    }
    return mgr->header().ModifyVolumeName(start, name, 34, mounted ? key.data() : nullptr);
  });
}

NtStatus CDeviceControl::InitDisk(const CCommandRecord& r, uint8_t* out, uint32_t cap,
                                  uint32_t* count, bool check_only) {
  static const char kFn[] = "CDeviceControl::InitDisk";
  const uint8_t* key;
  uint32_t len;
  if (!r.DiskKey(&key, &len)) SARVO_FAIL(kFn, STATUS_INVALID_PARAMETER);
  // The new header is written before the new sector 0 (see
  // CCryptPartManager::CreateCryptHeader).
  const bool confirmed = (r.U32(kRecInitFlags) & kInitKeptHeaderConfirmed) != 0;
  SARVO_DISK_COMMAND(kFn, DiskAccess::kLayout, false, false, {
    NtStatus s = RefuseWhileMounted(disk_);
    if (s == STATUS_SUCCESS) s = RefuseWhileMapped(disk_->identity());
    if (s == STATUS_SUCCESS && !confirmed) {
      // A header with its signature that does not parse, and no whole copy
      // beside it (a bit flipped, a sector lost), or one of another
      // version, is damaged or foreign, not absent: its partitions are
      // unknown, so converting asks first.
      CCryptPartManager probe(disk_);
      const NtStatus found = probe.ReadAndParseHeader(key, len);
      if (found == STATUS_CRYPT_HEADER_CORRUPT || found == STATUS_CRYPT_BAD_VERSION) {
        return STATUS_CRYPT_KEPT_HEADER;
      }
    }
    CCryptHeader kept;
    if (s == STATUS_SUCCESS && !confirmed && KeptPartitions(*mgr, key, len, &kept)) {
      // Erased or damaged is not absent: the partitions it names first.
      uint32_t n = cap / kPartBaseInfoEntrySize;
      if (!kept.partitions().empty() &&
          kept.GetAllPartBaseInfos(out, &n) == STATUS_SUCCESS) {
        *count = n * kPartBaseInfoEntrySize;
      }
      return STATUS_CRYPT_KEPT_HEADER;
    }
    if (check_only || s != STATUS_SUCCESS) return s;
    // Without its copy the old partition table would be lost for good: it
    // reaches the medium before anything else is written. A disk that holds
    // a header already shows the header's own table in sector 0, and the
    // copy saved when it was converted stays.
    CCryptPartManager present(disk_);
    if (present.ReadAndParseHeader(key, len) == STATUS_CRYPT_NO_HEADER) s = SaveMbr(*disk_);
    if (s == STATUS_SUCCESS) s = mgr->CreateCryptHeader();
    if (s == STATUS_SUCCESS) s = mgr->FlushCryptHeader(key, len);
    if (s == STATUS_SUCCESS) s = mgr->WriteFreshMbr();
    Reread(*disk_);
    return s;
  });
}

NtStatus CDeviceControl::RestoreDisk(const CCommandRecord& r) {
  static const char kFn[] = "CDeviceControl::RestoreDisk";
  // Erasing only the header touches no partition's bytes; a new sector 0
  // changes the layout under whatever uses the disk.
  const bool header_only = r.U32(kRestoreHeaderOnly) != 0;
  const uint8_t* key;
  uint32_t len;
  if (!r.DiskKey(&key, &len)) SARVO_FAIL(kFn, STATUS_INVALID_PARAMETER);
  SARVO_DISK_COMMAND(kFn, header_only ? DiskAccess::kWrite : DiskAccess::kLayout, false, false, {
    NtStatus s = RefuseWhileMounted(disk_);
    if (s == STATUS_SUCCESS && !header_only) s = RefuseWhileMapped(disk_->identity());
    if (s != STATUS_SUCCESS) return s;
    // The header opens with the disk key first (a disk password guards its
    // erasure). Erasing only the header (restore-mbr) also clears what an
    // erased or broken one left behind, its copy and kept versions, which
    // would otherwise keep the old table's space from being used.
    s = mgr->ReadAndParseHeader(key, len);
    if (s != STATUS_SUCCESS) {
      const bool unusable = s == STATUS_CRYPT_NO_HEADER || s == STATUS_CRYPT_HEADER_CORRUPT ||
                            s == STATUS_CRYPT_BAD_VERSION;
      std::vector<StoredHeader> kept;
      if (!header_only || !unusable || mgr->ListStoredHeaders(&kept) != STATUS_SUCCESS ||
          kept.empty()) {
        return s;
      }
    }
    s = mgr->RestoreDisk(r.U32(kRestoreNewPart) != 0, header_only);
    if (!header_only) Reread(*disk_);
    return s;
  });
}

NtStatus CDeviceControl::ListHeaderVersions(const CCommandRecord& r, uint8_t* out,
                                            uint32_t cap, uint32_t* count) {
  static const char kFn[] = "CDeviceControl::ListHeaderVersions";
  const uint8_t *key, *part_key;
  uint32_t len, part_len;
  if (!r.DiskKey(&key, &len) ||
      !r.Key(kRecVersionKeyLength, kRecVersionKey, &part_key, &part_len)) {
    SARVO_FAIL(kFn, STATUS_INVALID_PARAMETER);
  }
  SARVO_DISK_COMMAND(kFn, DiskAccess::kRead, false, false, {
    std::vector<StoredHeader> headers;
    NtStatus s = mgr->ListStoredHeaders(&headers);
    if (s != STATUS_SUCCESS) return s;
    if (headers.empty()) return STATUS_CRYPT_NO_HEADER;
    std::vector<uint8_t> bytes;
    // Versions that share a record's derivation are tested with one run.
    CKdfCache cache;
    for (const StoredHeader& h : headers) {
      CCryptHeader header;
      header.SetKdfCache(&cache);
      const NtStatus opened = header.ParseHeader(h.image.data(), key, len);
      // Earlier versions only for a caller who proves a password of them.
      if (!h.current && !h.erased_copy &&
          (opened != STATUS_SUCCESS ||
           !ProvesPasswordOf(h.image.data(), header, part_key, part_len))) {
        continue;
      }
      uint32_t n = 0;
      if (opened == STATUS_SUCCESS) n = static_cast<uint32_t>(header.partitions().size());
      const size_t at = bytes.size();
      bytes.resize(at + kHeaderVersionEntryHead + n * kPartBaseInfoEntrySize, 0);
      StoreLE64(bytes.data() + at, h.generation);
      StoreLE64(bytes.data() + at + 8, h.time);
      StoreLE32(bytes.data() + at + 16, (h.current ? kVersionFlagCurrent : 0) |
                                            (h.erased_copy ? kVersionFlagErasedCopy : 0));
      StoreLE32(bytes.data() + at + 20, opened);
      StoreLE32(bytes.data() + at + 24, n);
      if (n != 0) {
        uint32_t entries = n;
        header.GetAllPartBaseInfos(bytes.data() + at + kHeaderVersionEntryHead, &entries);
      }
    }
    if (bytes.size() > cap) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(out, bytes.data(), bytes.size());
    *count = static_cast<uint32_t>(bytes.size());
    return STATUS_SUCCESS;
  });
}

NtStatus CDeviceControl::RestoreCheckedImage(const CCommandRecord& r, CRawDisk& disk,
                                             CCryptPartManager& manager,
                                             const uint8_t* image, const uint8_t* current,
                                             uint8_t* out, uint32_t cap, uint32_t* count) {
  const uint8_t *key, *part_key;
  uint32_t len, part_len;
  if (!r.DiskKey(&key, &len) ||
      !r.Key(kRecVersionKeyLength, kRecVersionKey, &part_key, &part_len)) {
    return STATUS_INVALID_PARAMETER;
  }
  if (!ImageIntact(image)) return STATUS_CRYPT_HEADER_CORRUPT;
  CCryptHeader version;
  NtStatus status = version.ParseHeader(image, key, len);
  if (status != STATUS_SUCCESS) return status;
  if (!ProvesPasswordOf(image, version, part_key, part_len)) {
    return part_len == 0 ? STATUS_CRYPT_PASSWORD_REQUIRED : STATUS_CRYPT_WRONG_PASSWORD;
  }
  CCryptHeader now;
  const NtStatus now_status =
      current != nullptr ? now.ParseHeader(current, key, len) : STATUS_CRYPT_NO_HEADER;
  const bool have_now = now_status == STATUS_SUCCESS;
  const bool confirmed = (r.U32(kRecVersionFlags) & kRestoreOverlapsConfirmed) != 0;
  // A current header the disk key does not open (behind another disk
  // password) names no partitions to check against: it is replaced only
  // when confirmed, else the reason it does not open is the answer.
  if (current != nullptr && !have_now && !confirmed) return now_status;
  status = CheckRestoredLayout(disk, version, have_now ? &now : nullptr, confirmed, out, cap,
                               count);
  if (status != STATUS_SUCCESS) return status;
  return manager.RestoreHeaderImage(image, key, len);
}

NtStatus CDeviceControl::RestoreHeaderVersion(const CCommandRecord& r, uint8_t* out,
                                              uint32_t cap, uint32_t* count) {
  static const char kFn[] = "CDeviceControl::RestoreHeaderVersion";
  const uint64_t generation = r.U64(kRecVersionGeneration);
  SARVO_DISK_COMMAND(kFn, DiskAccess::kLayout, false, false, {
    // Mounted partitions would go on with the keys of the header replaced.
    PartitionMap* map = m_attachment.GetPartitionMap(disk_, false);
    if (map != nullptr && !map->empty()) return STATUS_DEVICE_BUSY;
    std::vector<StoredHeader> headers;
    NtStatus s = mgr->ListStoredHeaders(&headers);
    if (s != STATUS_SUCCESS) return s;
    const uint8_t* current = nullptr;
    const uint8_t* chosen = nullptr;
    for (const StoredHeader& h : headers) {
      if (h.current) current = h.image.data();
      if (chosen == nullptr && h.generation == generation) chosen = h.image.data();
    }
    if (chosen == nullptr) return STATUS_NOT_FOUND;
    return RestoreCheckedImage(r, *disk_, *mgr, chosen, current, out, cap, count);
  });
}

NtStatus CDeviceControl::GetHeaderImage(const CCommandRecord& r, uint8_t* out, uint32_t cap,
                                        uint32_t* count) {
  static const char kFn[] = "CDeviceControl::GetHeaderImage";
  if (cap < kCryptHeaderSize) SARVO_FAIL(kFn, STATUS_BUFFER_TOO_SMALL);
  SARVO_DISK_COMMAND(kFn, DiskAccess::kRead, true, false, {
    std::memcpy(out, mgr->current_image().data(), kCryptHeaderSize);
    *count = kCryptHeaderSize;
    return STATUS_SUCCESS;
  });
}

NtStatus CDeviceControl::PutHeaderImage(const CCommandRecord& r, const uint8_t* payload,
                                        size_t length, uint8_t* out, uint32_t cap,
                                        uint32_t* count) {
  static const char kFn[] = "CDeviceControl::PutHeaderImage";
  if (payload == nullptr || length != kCryptHeaderSize) {
    SARVO_FAIL(kFn, STATUS_INVALID_PARAMETER);
  }
  SARVO_DISK_COMMAND(kFn, DiskAccess::kLayout, false, false, {
    PartitionMap* map = m_attachment.GetPartitionMap(disk_, false);
    if (map != nullptr && !map->empty()) return STATUS_DEVICE_BUSY;
    std::vector<StoredHeader> headers;
    NtStatus s = mgr->ListStoredHeaders(&headers);
    if (s != STATUS_SUCCESS) return s;
    const uint8_t* current = nullptr;
    for (const StoredHeader& h : headers) {
      if (h.current) current = h.image.data();
    }
    return RestoreCheckedImage(r, *disk_, *mgr, payload, current, out, cap, count);
  });
}

NtStatus CDeviceControl::QueryMountedPart(const CCommandRecord& r, uint8_t* out,
                                          uint32_t cap, uint32_t* count) {
  static const char kFn[] = "CDeviceControl::QueryMountedPart";
  std::shared_ptr<CRawDisk> disk;
  NtStatus status = m_attachment.FindRawDevice(r.target(), DiskAccess::kRead, &disk);
  if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, STATUS_NOT_FOUND);
  std::lock_guard<std::mutex> lock(DiskLock(disk->identity()));
  PartitionMap* map = m_attachment.GetPartitionMap(disk, true);
  if (map == nullptr) SARVO_FAIL(kFn, STATUS_NOT_FOUND);
  const uint32_t entries = cap / kMountedPartEntrySize;
  if (entries < map->size()) SARVO_FAIL(kFn, STATUS_BUFFER_OVERFLOW);
  uint32_t written = 0;
  for (const auto& [start, vdisk] : *map) {
    const std::string& link = vdisk->link_name();
    const size_t prefix = sizeof(kLinkPrefix) - 1;
    if (link.size() <= prefix || link.compare(0, prefix, kLinkPrefix) != 0) continue;
    uint8_t* p = out + written * kMountedPartEntrySize;
    StoreLE64(p, start);
    StoreLE16(p + 8, static_cast<uint16_t>(static_cast<unsigned char>(link[prefix])));
    ++written;
  }
  *count = written * kMountedPartEntrySize;
  return STATUS_SUCCESS;
}

NtStatus CDeviceControl::QueryCanUnload() {
  return m_unload_safe.load() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NtStatus CDeviceControl::CreateSVF(const CCommandRecord& r, const uint8_t* payload,
                                   size_t payload_length, IFileSystem& fs) {
  static const char kFn[] = "CDeviceControl::CreateSVF";
  const uint8_t* key;
  uint32_t len;
  if (!r.DiskKey(&key, &len)) SARVO_FAIL(kFn, STATUS_INVALID_PARAMETER);
  // New images derive their password key as the caller or the daemon says.
  std::optional<KdfDescriptor> kdf;
  const NtStatus chosen = NewRecordKdf(payload, payload_length, &kdf);
  if (chosen != STATUS_SUCCESS) SARVO_FAIL(kFn, chosen);
  // The file is written without m_svf_mutex (it is the caller's, on a file
  // system that may stall), marked busy so it can not be mounted meanwhile.
  CSVFImage image(fs);
  image.SetNewImageKdf(kdf ? &*kdf : nullptr);
  bool marked = false;
  FileIdentity busy;
  // A mounted image is never written over, under any spelling of its path.
  NtStatus status = image.Create(r.target(), key, len, r.U64(kSvfSize), [&](IFile& file) {
    NtStatus s = file.GetIdentity(&busy);
    if (s != STATUS_SUCCESS) return s;
    std::lock_guard<std::mutex> lock(m_svf_mutex);
    if (m_svf_table.count(busy) != 0 || m_svf_busy.count(busy) != 0) {
      return STATUS_SHARING_VIOLATION;
    }
    m_svf_busy.insert(busy);
    marked = true;
    return STATUS_SUCCESS;
  });
  if (marked) {
    std::lock_guard<std::mutex> lock(m_svf_mutex);
    m_svf_busy.erase(busy);
  }
  if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, status);
  return STATUS_SUCCESS;
}

NtStatus CDeviceControl::MountSVF(const CCommandRecord& r, IFileSystem& fs,
                                  const CommandScope& scope) {
  static const char kFn[] = "CDeviceControl::MountSVF";
  if (m_host == nullptr) SARVO_FAIL(kFn, STATUS_NOT_SUPPORTED);
  const uint8_t* key;
  uint32_t len;
  if (!r.DiskKey(&key, &len)) SARVO_FAIL(kFn, STATUS_INVALID_PARAMETER);
  const std::string path = r.target();
  // An image mounted already keeps its first mount, whatever the spelling.
  // The caller's file is looked at and opened without m_svf_mutex: its file
  // system may never answer, and no other command may wait for it.
  FileIdentity identity;
  if (IdentifyUnlocked(fs, path, &identity)) {
    std::lock_guard<std::mutex> lock(m_svf_mutex);
    if (m_svf_table.count(identity) != 0) SARVO_FAIL(kFn, STATUS_OBJECT_NAME_COLLISION);
  }

  SvfEntry entry;
  entry.path = path;
  entry.letter = static_cast<char16_t>(r.U16(kSvfLetter));
  entry.owner = scope.uid;
  CSvfDisk* vdisk = nullptr;
  NtStatus status = CSvfDisk::Create(entry.map, 0, r.U32(kSvfReadOnly) != 0,
                                     std::make_unique<CSVFImage>(fs), m_host, &vdisk);
  if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, status);
  // The image is opened with the client's rights; once open it uses only
  // its file, never the client's file system again.
  status = vdisk->backend().Open(path, key, len);
  // The file that was opened decides (the name may have changed since).
  if (status == STATUS_SUCCESS) status = vdisk->backend().GetFileIdentity(&entry.identity);
  // Marked busy while its disk starts and its file system is mounted, both
  // of which read the caller's file, with m_svf_mutex released.
  bool marked = false;
  if (status == STATUS_SUCCESS) {
    std::lock_guard<std::mutex> lock(m_svf_mutex);
    if (m_svf_table.count(entry.identity) != 0) {
      status = STATUS_OBJECT_NAME_COLLISION;
    } else if (m_svf_busy.count(entry.identity) != 0) {
      // Being made, mounted or having its password changed right now.
      status = STATUS_SHARING_VIOLATION;
    } else {
      m_svf_busy.insert(entry.identity);
      marked = true;
    }
  }
  if (status == STATUS_SUCCESS) status = vdisk->StartWorker();
  if (status == STATUS_SUCCESS) status = vdisk->CreateLink(entry.letter, true, scope.mount_owner);
  if (status != STATUS_SUCCESS) {
    RemoveAllEntries(entry.map, false);
    RemoveAllEntries(entry.map, true);
  }
  std::lock_guard<std::mutex> lock(m_svf_mutex);
  if (marked) m_svf_busy.erase(entry.identity);
  if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, status);
  entry.size = vdisk->size();
  const FileIdentity key_id = entry.identity;
  m_svf_table.emplace(key_id, std::move(entry));
  return STATUS_SUCCESS;
}

NtStatus CDeviceControl::ChangeSVFPass(const CCommandRecord& r, const uint8_t* payload,
                                       size_t payload_length, IFileSystem& fs) {
  static const char kFn[] = "CDeviceControl::ChangeSVFPass";
  const uint8_t *old_key, *new_key;
  uint32_t old_len, new_len;
  if (!r.DiskKey(&old_key, &old_len) || !r.Key(kSvfNewLen, kSvfNew, &new_key, &new_len)) {
    SARVO_FAIL(kFn, STATUS_INVALID_PARAMETER);
  }
  // The image is resealed with today's derivation (a legacy one upgraded).
  std::optional<KdfDescriptor> kdf;
  const NtStatus chosen = NewRecordKdf(payload, payload_length, &kdf);
  if (chosen != STATUS_SUCCESS) SARVO_FAIL(kFn, chosen);
  const std::string path = r.target();
  FileIdentity identity;
  const bool identified = IdentifyUnlocked(fs, path, &identity);
  // The caller must be able to write the file; opened before m_svf_mutex
  // is taken, as the file system may stall.
  std::unique_ptr<IFile> file;
  const NtStatus opened_status =
      identified ? fs.Open(path, FileOpenMode::kOpenExisting, &file) : STATUS_UNSUCCESSFUL;
  std::unique_lock<std::mutex> lock(m_svf_mutex);
  auto it = identified ? m_svf_table.find(identity) : m_svf_table.end();
  if (it != m_svf_table.end()) {
    // Held throughout, so the image is not removed meanwhile.
    // A mounted image changes through its mount: its growth moves the
    // header's copy, so no second writer may place one.
    NtStatus status = opened_status;
    FileIdentity opened;
    if (status == STATUS_SUCCESS) status = file->GetIdentity(&opened);
    if (status == STATUS_SUCCESS && !(opened == identity)) status = STATUS_SHARING_VIOLATION;
    if (status == STATUS_SUCCESS && m_svf_busy.count(identity) != 0) {
      status = STATUS_SHARING_VIOLATION;
    }
    auto disk = it->second.map.find(0);
    auto* vdisk = disk == it->second.map.end() ? nullptr
                                               : dynamic_cast<CSvfDisk*>(disk->second.get());
    if (status == STATUS_SUCCESS && vdisk == nullptr) status = STATUS_UNSUCCESSFUL;
    if (status == STATUS_SUCCESS) {
      // The header is written with m_svf_mutex released, the image marked
      // busy so it is neither removed nor rekeyed twice meanwhile.
      m_svf_busy.insert(identity);
      lock.unlock();
      vdisk->backend().SetNewImageKdf(kdf ? &*kdf : nullptr);
      status = vdisk->backend().Rekey(old_key, old_len, new_key, new_len);
      lock.lock();
      m_svf_busy.erase(identity);
    }
    if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, status);
    return STATUS_SUCCESS;
  }
  // An image not mounted is rewritten without m_svf_mutex (the caller's
  // file system may stall), marked busy so it is not mounted meanwhile.
  if (identified && m_svf_busy.count(identity) != 0) SARVO_FAIL(kFn, STATUS_SHARING_VIOLATION);
  if (identified) m_svf_busy.insert(identity);
  lock.unlock();
  file.reset();
  CSVFImage image(fs);
  image.SetNewImageKdf(kdf ? &*kdf : nullptr);
  NtStatus status = image.ChangePassword(path, old_key, old_len, new_key, new_len);
  lock.lock();
  if (identified) m_svf_busy.erase(identity);
  if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, status);
  return STATUS_SUCCESS;
}

NtStatus CDeviceControl::QuerySvfSpace(uint8_t* out, size_t cap, uint32_t* count,
                                       const CommandScope& scope) {
  static const char kFn[] = "CDeviceControl::QuerySvfSpace";
  // The images' own last measurements: nothing here touches a file, so a
  // stalled host holds no one under m_svf_mutex.
  std::lock_guard<std::mutex> lock(m_svf_mutex);
  uint32_t n = 0;
  for (auto& [identity, entry] : m_svf_table) {
    if (!scope.root && entry.owner != scope.uid) continue;
    if (cap < (n + 1) * kSvfSpaceEntrySize) SARVO_FAIL(kFn, STATUS_BUFFER_TOO_SMALL);
    uint8_t* p = out + n * kSvfSpaceEntrySize;
    std::memset(p, 0, kSvfSpaceEntrySize);
    StoreLE16(p, entry.letter);
    auto disk = entry.map.find(0);
    auto* vdisk = disk == entry.map.end() ? nullptr
                                          : dynamic_cast<CSvfDisk*>(disk->second.get());
    CSVFImage::SpaceInfo info;
    const bool measured = vdisk != nullptr && vdisk->backend().GetSpace(&info) == STATUS_SUCCESS;
    StoreLE32(p + 4, !measured ? kSvfSpaceUnknown : info.host_full ? kSvfSpaceHostFull : 0);
    StoreLE64(p + 8, info.file_size);
    StoreLE64(p + 16, info.allocated);
    StoreLE64(p + 24, info.may_grow);
    StoreLE64(p + 32, info.host_free);
    ++n;
  }
  *count = n * static_cast<uint32_t>(kSvfSpaceEntrySize);
  return STATUS_SUCCESS;
}

NtStatus CDeviceControl::CompactSVF(const CCommandRecord& r, IFileSystem& fs, uint8_t* out,
                                    size_t cap, uint32_t* count) {
  static const char kFn[] = "CDeviceControl::CompactSVF";
  const uint8_t* key;
  uint32_t key_len;
  if (!r.DiskKey(&key, &key_len)) SARVO_FAIL(kFn, STATUS_INVALID_PARAMETER);
  if (cap < 8) SARVO_FAIL(kFn, STATUS_BUFFER_TOO_SMALL);
  const uint32_t limit = r.U32(kRecCompactLimit);
  const std::string path = r.target();
  FileIdentity identity;
  // Looked at with no lock held (IdentifyUnlocked); a caller whose paths the
  // daemon does not look up is refused.
  const NtStatus identified = fs.Identify(path, &identity);
  if (identified != STATUS_SUCCESS) {
    SARVO_FAIL(kFn, identified == STATUS_ACCESS_DENIED ? STATUS_ACCESS_DENIED
                                                       : STATUS_OBJECT_NAME_NOT_FOUND);
  }
  {
    // A mounted image is written by its disk alone; one being changed by
    // another command is left to it. Marked busy, it is not mounted
    // meanwhile.
    std::lock_guard<std::mutex> lock(m_svf_mutex);
    if (m_svf_table.count(identity) != 0 || m_svf_busy.count(identity) != 0) {
      SARVO_FAIL(kFn, STATUS_SHARING_VIOLATION);
    }
    m_svf_busy.insert(identity);
  }
  CSVFImage image(fs);
  NtStatus status = image.Open(path, key, key_len);
  FileIdentity opened;
  if (status == STATUS_SUCCESS) status = image.GetFileIdentity(&opened);
  if (status == STATUS_SUCCESS && !(opened == identity)) status = STATUS_SHARING_VIOLATION;
  uint32_t moved = 0, total = 0;
  if (status == STATUS_SUCCESS) {
    status = image.Compact([&](uint32_t done, uint32_t all) {
      moved = done;
      total = all;
      return limit == 0 || done < limit;
    });
  }
  image.Release();
  {
    std::lock_guard<std::mutex> lock(m_svf_mutex);
    m_svf_busy.erase(identity);
  }
  if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, status);
  StoreLE32(out, moved);
  StoreLE32(out + 4, total - moved);
  *count = 8;
  return STATUS_SUCCESS;
}

bool CDeviceControl::IdentifyUnlocked(IFileSystem& fs, const std::string& path,
                                      FileIdentity* identity) {
  return fs.Identify(path, identity) == STATUS_SUCCESS;
}

std::map<FileIdentity, SvfEntry>::iterator CDeviceControl::FindSvf(
    const std::string& path, const FileIdentity* identity, uint32_t uid, bool* ambiguous) {
  *ambiguous = false;
  if (identity != nullptr) {
    auto it = m_svf_table.find(*identity);
    if (it != m_svf_table.end()) return it;
  }
  // The file may be gone or out of the caller's reach: the path as given,
  // exactly, else ignoring letter case. Anyone may mount an image under any
  // path text, so the caller's own images come first; several that are not
  // told apart so are none (the caller must name the file itself).
  std::vector<std::map<FileIdentity, SvfEntry>::iterator> exact, folded;
  for (auto it = m_svf_table.begin(); it != m_svf_table.end(); ++it) {
    CaseInsensitiveLess less;
    if (it->second.path == path) {
      exact.push_back(it);
    } else if (!less(it->second.path, path) && !less(path, it->second.path)) {
      folded.push_back(it);
    }
  }
  const auto& named = exact.empty() ? folded : exact;
  std::vector<std::map<FileIdentity, SvfEntry>::iterator> own;
  for (auto it : named) {
    if (it->second.owner == uid) own.push_back(it);
  }
  const auto& chosen = own.empty() ? named : own;
  if (chosen.size() == 1) return chosen.front();
  *ambiguous = chosen.size() > 1;
  return m_svf_table.end();
}

NtStatus CDeviceControl::RemoveSvf(const CCommandRecord& r, IFileSystem& fs,
                                   const CommandScope& scope) {
  static const char kFn[] = "CSVFManager::RemoveSvf";
  const bool force = r.U32(kRemoveForce) != 0;
  FileIdentity identity;
  const bool identified = IdentifyUnlocked(fs, r.target(), &identity);
  std::unique_lock<std::mutex> lock(m_svf_mutex);
  bool ambiguous = false;
  auto it = FindSvf(r.target(), identified ? &identity : nullptr, scope.uid, &ambiguous);
  // Several images mounted under that path, none of them the caller's own
  // alone: none is picked.
  if (ambiguous) SARVO_FAIL(kFn, STATUS_OBJECT_NAME_COLLISION);
  if (it == m_svf_table.end()) SARVO_FAIL(kFn, STATUS_UNSUCCESSFUL);
  // Another user's image since the caller was admitted for its own.
  if (!scope.any_owner && it->second.owner != scope.uid) SARVO_FAIL(kFn, STATUS_ACCESS_DENIED);
  const FileIdentity key = it->first;
  if (m_svf_busy.count(key) != 0) SARVO_FAIL(kFn, STATUS_SHARING_VIOLATION);
  auto entry = it->second.map.find(0);
  if (entry != it->second.map.end()) {
    // Dismounting flushes to the image file: done with m_svf_mutex
    // released (the file may stall), the image marked busy meanwhile.
    m_svf_busy.insert(key);
    lock.unlock();
    NtStatus status = entry->second->Remove(force);
    lock.lock();
    m_svf_busy.erase(key);
    if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, status);
    it->second.map.erase(entry);
  }
  RemoveAllEntries(it->second.map, true);
  m_svf_table.erase(it);
  return STATUS_SUCCESS;
}

NtStatus CDeviceControl::QuerySVFInfo(const CCommandRecord& r, uint8_t* out,
                                      uint32_t cap, uint32_t* count, IFileSystem& fs,
                                      const CommandScope& scope) {
  static const char kFn[] = "CDeviceControl::ExecuteCmd";
  const uint8_t* key;
  uint32_t len;
  if (!r.DiskKey(&key, &len)) SARVO_FAIL(kFn, STATUS_INVALID_PARAMETER);
  if (cap < 8) SARVO_FAIL(kFn, STATUS_BUFFER_TOO_SMALL);
  if (!scope.root) {
    // An image another user mounted is not shown to this one.
    FileIdentity identity;
    if (IdentifyUnlocked(fs, r.target(), &identity)) {
      std::lock_guard<std::mutex> lock(m_svf_mutex);
      auto it = m_svf_table.find(identity);
      if (it != m_svf_table.end() && it->second.owner != scope.uid) {
        SARVO_FAIL(kFn, STATUS_ACCESS_DENIED);
      }
    }
  }
  CSVFImage image(fs);
  NtStatus status = image.Open(r.target(), key, len);
  if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, status);
  StoreLE64(out, image.virtual_size());
  *count = 8;
  return STATUS_SUCCESS;
}

NtStatus CDeviceControl::GetAllSvfInfos(uint8_t* out, uint32_t cap, uint32_t* count,
                                        const CommandScope& scope) {
  static const char kFn[] = "CSVFManager::GetAllSvfInfos";
  const uint32_t entries = cap / kSvfInfoEntrySize;
  std::lock_guard<std::mutex> lock(m_svf_mutex);
  // Listed by path, ascending and ignoring letter case; a user other than
  // root sees only the images it mounted.
  std::vector<const SvfEntry*> sorted;
  for (const auto& [identity, entry] : m_svf_table) {
    if (scope.root || entry.owner == scope.uid) sorted.push_back(&entry);
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const SvfEntry* a, const SvfEntry* b) {
    return CaseInsensitiveLess()(a->path, b->path);
  });
  uint32_t i = 0;
  for (const SvfEntry* e : sorted) {
    const SvfEntry& entry = *e;
    if (i >= entries) SARVO_FAIL(kFn, STATUS_BUFFER_TOO_SMALL);
    uint8_t* p = out + i * kSvfInfoEntrySize;
    std::memset(p, 0, kSvfInfoEntrySize);
    std::u16string wide = Utf8ToUtf16(entry.path);
    for (size_t k = 0; k < wide.size() && k < kSvfInfoPathUnits - 1; ++k) {
      StoreLE16(p + 2 * k, wide[k]);
    }
    StoreLE16(p + 520, entry.letter);
    StoreLE64(p + 522, entry.size);
    ++i;
  }
  *count = i * kSvfInfoEntrySize;
  return STATUS_SUCCESS;
}

NtStatus CDeviceControl::SetTrace(const CCommandRecord& r, IFileSystem& fs) {
  CDriverTrace& trace = CDriverTrace::Global();
  trace.SetMask(r.U32(kTraceMask));
  return trace.OpenFile(fs, r.target());
}

NtStatus CDeviceControl::Shutdown(std::chrono::steady_clock::duration budget) {
  static const char kFn[] = "CDeviceControl::Shutdown";
  // Each volume is synced and unmounted as an unmount would; one still busy
  // (files open on it), or reached after the budget is spent, is taken away
  // lazily and keeps its unclean-removal mark.
  const auto deadline = std::chrono::steady_clock::now() + budget;
  auto orderly = [&deadline] { return std::chrono::steady_clock::now() < deadline; };
  // Images first: one may lie on a plain volume or a partition.
  {
    std::lock_guard<std::mutex> lock(m_svf_mutex);
    for (auto& [identity, entry] : m_svf_table) {
      NtStatus s = orderly() ? RemoveAllEntries(entry.map, false) : STATUS_IO_TIMEOUT;
      if (s != STATUS_SUCCESS) {
        SARVO_TRACE_MSG(CDriverTrace::kLevelError, kFn, "%s: not unmounted (0x%08X); detached",
                        entry.path.c_str(), s);
        RemoveAllEntries(entry.map, true);
      }
    }
    m_svf_table.clear();
  }
  // Then plain volumes: unmounted, their loop devices detached.
  std::vector<char16_t> letters;
  {
    std::lock_guard<std::mutex> lock(m_plain_mutex);
    for (const auto& [letter, volume] : m_plain) letters.push_back(letter);
  }
  for (char16_t letter : letters) {
    if (m_host != nullptr) {
      NtStatus s = orderly() ? m_host->UnmapPlainVolume(letter, false) : STATUS_IO_TIMEOUT;
      if (s != STATUS_SUCCESS) {
        SARVO_TRACE_MSG(CDriverTrace::kLevelError, kFn,
                        "plain volume %c: not unmounted (0x%08X); detached",
                        static_cast<char>(letter), s);
        m_host->UnmapPlainVolume(letter, true);
      }
    }
    std::lock_guard<std::mutex> lock(m_plain_mutex);
    m_plain.erase(letter);
  }
  // Then every disk's partitions; a clean unmount of a read-write one
  // clears its mark, as UnmountPartition does.
  for (uint64_t identity : m_attachment.FilteredDisks()) {
    std::lock_guard<std::mutex> lock(DiskLock(identity));
    CAttachDevice* filter = m_attachment.FindFilter(identity);
    if (filter == nullptr) continue;
    PartitionMap& map = filter->partition_map();
    while (!map.empty()) {
      auto it = map.begin();
      const uint64_t start = it->first;
      const auto* partition = dynamic_cast<const CPartitionDisk*>(it->second.get());
      const bool marked =
          partition != nullptr && !partition->read_only() && !partition->unchecked();
      NtStatus s = orderly() ? it->second->Remove(false) : STATUS_IO_TIMEOUT;
      if (s == STATUS_SUCCESS) {
        if (marked) ClearMountMark(filter->disk(), start);
      } else {
        SARVO_TRACE_MSG(CDriverTrace::kLevelError, kFn,
                        "partition at %" PRIu64 " of disk %u:%u: not unmounted (0x%08X); "
                        "detached, its mark stays",
                        start, major(identity), minor(identity), s);
        it->second->Remove(true);
      }
      map.erase(it);
      std::lock_guard<std::mutex> owners(m_owners_mutex);
      m_part_owners.erase({identity, start});
      m_binding_keys.erase({identity, start});
    }
    m_attachment.ReleaseDiskManage(*filter->disk());
  }
  return STATUS_SUCCESS;
}

NtStatus CDeviceControl::RestoreMbr(const CCommandRecord& r) {
  static const char kFn[] = "CDeviceControl::RestoreMbr";
  const uint8_t* key;
  uint32_t len;
  if (!r.DiskKey(&key, &len)) SARVO_FAIL(kFn, STATUS_INVALID_PARAMETER);
  SARVO_DISK_COMMAND(kFn, DiskAccess::kLayout, false, false, {
    // Sector 0 and the header change under whatever is mounted from them.
    NtStatus s = RefuseWhileMounted(disk_);
    if (s == STATUS_SUCCESS) s = RefuseWhileMapped(disk_->identity());
    if (s != STATUS_SUCCESS) return s;
    uint64_t capacity = 0;
    s = CScsiIO::ReadCapacity(disk_->transport(), &capacity);
    if (s != STATUS_SUCCESS) return s;
    if (capacity < kMbrBackupFromEnd) return STATUS_FILE_CORRUPT_ERROR;
    uint8_t sector[kSectorSize];
    uint64_t done = 0;
    s = CScsiIO::ReadRaw(disk_->transport(), sector, capacity - kMbrBackupFromEnd, kSectorSize,
                         &done);
    if (s == STATUS_SUCCESS && done != kSectorSize) s = STATUS_DEVICE_DATA_ERROR;
    if (s != STATUS_SUCCESS) return s;
    if (sector[510] != 0x55 || sector[511] != 0xAA) return STATUS_FILE_CORRUPT_ERROR;
    // The old table reaches the medium before the header goes: a power cut
    // in between leaves both (restore-mbr can simply run again), never a
    // disk with neither.
    s = CScsiIO::WriteRaw(disk_->transport(), sector, 0, kSectorSize, &done);
    if (s == STATUS_SUCCESS) s = CScsiIO::SynchronizeCache(disk_->transport());
    if (s != STATUS_SUCCESS) return s;
    // Then the header, with its copy and kept versions, so nothing brings
    // it back over the old table (RestoreDisk with header_only).
    s = mgr->ReadAndParseHeader(key, len);
    if (s != STATUS_SUCCESS) {
      const bool unusable = s == STATUS_CRYPT_NO_HEADER || s == STATUS_CRYPT_HEADER_CORRUPT ||
                            s == STATUS_CRYPT_BAD_VERSION;
      std::vector<StoredHeader> kept;
      if (!unusable || mgr->ListStoredHeaders(&kept) != STATUS_SUCCESS || kept.empty()) {
        Reread(*disk_);
        // A disk that had no header any more has nothing to erase.
        return s == STATUS_CRYPT_NO_HEADER ? STATUS_SUCCESS : s;
      }
    }
    s = mgr->RestoreDisk(false, true);
    Reread(*disk_);
    return s;
  });
}

NtStatus CDeviceControl::RereadPartitions(const CCommandRecord& r) {
  static const char kFn[] = "CDeviceControl::RereadPartitions";
  if (m_host == nullptr) SARVO_FAIL(kFn, STATUS_NOT_SUPPORTED);
  std::shared_ptr<CRawDisk> disk;
  NtStatus status = m_attachment.FindRawDevice(r.target(), DiskAccess::kRead, &disk);
  if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, status);
  std::lock_guard<std::mutex> lock(DiskLock(disk->identity()));
  status = m_host->RereadPartitions(disk->path(), disk->identity());
  if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, status);
  return STATUS_SUCCESS;
}

CDeviceControl::LetterKind CDeviceControl::LetterHolder(char16_t letter, uint32_t* owner) {
  if (letter == 0) return LetterKind::kNone;
  {
    std::lock_guard<std::mutex> lock(m_plain_mutex);
    auto it = m_plain.find(letter);
    if (it != m_plain.end()) {
      *owner = it->second.owner;
      return LetterKind::kPlain;
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_svf_mutex);
    for (const auto& [identity, entry] : m_svf_table) {
      if (entry.letter == letter) {
        *owner = entry.owner;
        return LetterKind::kImage;
      }
    }
  }
  for (uint64_t identity : m_attachment.FilteredDisks()) {
    uint64_t start = 0;
    bool found = false;
    {
      std::lock_guard<std::mutex> lock(DiskLock(identity));
      CAttachDevice* filter = m_attachment.FindFilter(identity);
      if (filter == nullptr) continue;
      for (const auto& [at, device] : filter->partition_map()) {
        if (LinkLetter(device->link_name()) == letter) {
          start = at;
          found = true;
          break;
        }
      }
    }
    if (found) {
      *owner = PartitionOwner(identity, start);
      return LetterKind::kPartition;
    }
  }
  return LetterKind::kNone;
}

NtStatus CDeviceControl::MapPlainVolume(const CCommandRecord& r, const CommandScope& scope) {
  static const char kFn[] = "CDeviceControl::MapPlainVolume";
  if (m_host == nullptr) SARVO_FAIL(kFn, STATUS_NOT_SUPPORTED);
  const char16_t letter = static_cast<char16_t>(r.U16(kRecPlainLetter));
  if (letter < u'A' || letter > u'Z') SARVO_FAIL(kFn, STATUS_OBJECT_NAME_INVALID);
  const ByteRange part{r.U64(kRecPlainStart), r.U64(kRecPlainSize)};
  const uint8_t* key;
  uint32_t len;
  if (!r.DiskKey(&key, &len)) SARVO_FAIL(kFn, STATUS_INVALID_PARAMETER);
  std::shared_ptr<CRawDisk> disk;
  NtStatus status = m_attachment.FindRawDevice(r.target(), DiskAccess::kWrite, &disk);
  if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, status);
  std::lock_guard<std::mutex> lock(DiskLock(disk->identity()));
  // Only bytes the disk's sector 0 gives to a plain partition, and none an
  // encrypted partition holds: never the header, the saved MBR or another
  // user's encrypted data raw.
  uint64_t capacity = 0;
  uint8_t sector0[kSectorSize];
  status = ReadLayout(*disk, &capacity, sector0);
  if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, status);
  bool inside = false;
  for (const ByteRange& plain : PlainPartitionRanges(sector0, capacity)) {
    inside = inside || (part.size != 0 && part.size % kSectorSize == 0 &&
                        part.start % kSectorSize == 0 && part.start >= plain.start &&
                        part.end() <= plain.end() && part.end() <= capacity &&
                        part.end() > part.start);
  }
  if (!inside) SARVO_FAIL(kFn, STATUS_INVALID_PARAMETER);
  CCryptPartManager crypt(disk);
  if (crypt.ReadAndParseHeader(key, len) == STATUS_SUCCESS) {
    for (const ByteRange& encrypted : EncryptedPartitionRanges(crypt.header())) {
      if (Overlaps(encrypted, part)) SARVO_FAIL(kFn, STATUS_CRYPT_LAYOUT_CONFLICT);
    }
  }
  {
    std::lock_guard<std::mutex> plain(m_plain_mutex);
    for (const auto& [other, volume] : m_plain) {
      if (volume.disk == disk->identity() && Overlaps({volume.start, volume.size}, part)) {
        SARVO_FAIL(kFn, STATUS_OBJECT_NAME_COLLISION);
      }
    }
    if (m_plain.count(letter) != 0) SARVO_FAIL(kFn, STATUS_OBJECT_NAME_COLLISION);
  }
  status = m_host->MapPlainVolume(disk->path(), disk->identity(), part.start, part.size, letter,
                                  scope.mount_owner);
  if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, status);
  std::lock_guard<std::mutex> plain(m_plain_mutex);
  m_plain[letter] = {disk->identity(), part.start, part.size, scope.uid};
  return STATUS_SUCCESS;
}

NtStatus CDeviceControl::UnmapPlainVolume(const CCommandRecord& r, const CommandScope& scope) {
  static const char kFn[] = "CDeviceControl::UnmapPlainVolume";
  if (m_host == nullptr) SARVO_FAIL(kFn, STATUS_NOT_SUPPORTED);
  const char16_t letter = RecordLetter(r);
  {
    std::lock_guard<std::mutex> lock(m_plain_mutex);
    auto it = m_plain.find(letter);
    if (it == m_plain.end()) SARVO_FAIL(kFn, STATUS_NOT_FOUND);
    // Another user's since the caller was admitted for its own.
    if (!scope.any_owner && it->second.owner != scope.uid) SARVO_FAIL(kFn, STATUS_ACCESS_DENIED);
  }
  const NtStatus status =
      m_host->UnmapPlainVolume(letter, (r.U32(kRecUnmapFlags) & kUnmapForce) != 0);
  if (status != STATUS_SUCCESS && status != STATUS_NOT_FOUND) SARVO_FAIL(kFn, status);
  std::lock_guard<std::mutex> lock(m_plain_mutex);
  m_plain.erase(letter);
  return STATUS_SUCCESS;
}

NtStatus CDeviceControl::QueryVolumeBusy(const CCommandRecord& r) {
  static const char kFn[] = "CDeviceControl::QueryVolumeBusy";
  if (m_host == nullptr) SARVO_FAIL(kFn, STATUS_NOT_SUPPORTED);
  const char16_t letter = RecordLetter(r);
  uint32_t owner = 0;
  if (LetterHolder(letter, &owner) == LetterKind::kNone) SARVO_FAIL(kFn, STATUS_NOT_FOUND);
  return m_host->VolumeBusy(letter);
}

NtStatus CDeviceControl::FormatVolume(const CCommandRecord& r, const CommandScope& scope) {
  static const char kFn[] = "CDeviceControl::FormatVolume";
  if (m_host == nullptr) SARVO_FAIL(kFn, STATUS_NOT_SUPPORTED);
  const char16_t letter = RecordLetter(r);
  uint32_t owner = 0;
  if (LetterHolder(letter, &owner) == LetterKind::kNone) SARVO_FAIL(kFn, STATUS_NOT_FOUND);
  if (!scope.any_owner && owner != scope.uid) SARVO_FAIL(kFn, STATUS_ACCESS_DENIED);
  std::string type;
  for (size_t i = 0; i < kRecFormatTypeBytes && *r.at(kRecFormatType + i) != 0; ++i) {
    type.push_back(static_cast<char>(*r.at(kRecFormatType + i)));
  }
  if (!FormatTypeAllowed(type)) SARVO_FAIL(kFn, STATUS_INVALID_PARAMETER);
  char16_t name[34];
  r.Name(kRecFormatLabel, name);
  std::u16string label16;
  for (size_t i = 0; i < 34 && name[i] != 0; ++i) label16.push_back(name[i]);
  const std::string label = Utf16ToUtf8(label16);
  // Nothing held while mkfs runs (a virtual disk's writes come back here).
  const NtStatus status = m_host->FormatVolume(letter, type, label, scope.mount_owner);
  if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, status);
  return STATUS_SUCCESS;
}

NtStatus CDeviceControl::CheckVolume(const CCommandRecord& r, const CommandScope& scope,
                                     uint8_t* out, uint32_t cap, uint32_t* count) {
  static const char kFn[] = "CDeviceControl::CheckVolume";
  if (m_host == nullptr) SARVO_FAIL(kFn, STATUS_NOT_SUPPORTED);
  if (cap < 4) SARVO_FAIL(kFn, STATUS_BUFFER_TOO_SMALL);
  const char16_t letter = RecordLetter(r);
  uint32_t owner = 0;
  if (LetterHolder(letter, &owner) == LetterKind::kNone) SARVO_FAIL(kFn, STATUS_NOT_FOUND);
  if (!scope.any_owner && owner != scope.uid) SARVO_FAIL(kFn, STATUS_ACCESS_DENIED);
  int exit_status = -1;
  const NtStatus status = m_host->CheckVolume(letter, &exit_status);
  if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, status);
  StoreLE32(out, static_cast<uint32_t>(exit_status));
  *count = 4;
  return STATUS_SUCCESS;
}

NtStatus CDeviceControl::EjectDisk(const CCommandRecord& r) {
  static const char kFn[] = "CDeviceControl::EjectDisk";
  if (m_host == nullptr) SARVO_FAIL(kFn, STATUS_NOT_SUPPORTED);
  // Nothing of the disk may be in use anywhere, ours included: every
  // volume is unmounted first, each by its own request.
  std::shared_ptr<CRawDisk> disk;
  NtStatus status = m_attachment.FindRawDevice(r.target(), DiskAccess::kLayout, &disk);
  if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, status);
  const uint64_t identity = disk->identity();
  const std::string path = disk->path();
  std::lock_guard<std::mutex> lock(DiskLock(identity));
  status = RefuseWhileMounted(disk);
  if (status == STATUS_SUCCESS) status = RefuseWhileMapped(identity);
  if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, status);
  // The daemon's own descriptor goes first, so a stick detaches at once.
  disk.reset();
  status = m_host->EjectDisk(path, identity);
  if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, status);
  return STATUS_SUCCESS;
}

NtStatus CDeviceControl::ReadPartitionTable(const CCommandRecord& r, uint8_t* out,
                                            uint32_t cap, uint32_t* count) {
  static const char kFn[] = "CDeviceControl::ReadPartitionTable";
  std::shared_ptr<CRawDisk> disk;
  NtStatus status = m_attachment.FindRawDevice(r.target(), DiskAccess::kRead, &disk);
  if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, status);
  std::lock_guard<std::mutex> lock(DiskLock(disk->identity()));
  uint64_t capacity = 0;
  status = CScsiIO::ReadCapacity(disk->transport(), &capacity);
  if (status != STATUS_SUCCESS) SARVO_FAIL(kFn, status);
  std::vector<uint8_t> bytes;
  auto read = [&](uint64_t offset, uint8_t sector[kSectorSize]) {
    uint64_t done = 0;
    if (offset > capacity - kSectorSize ||
        CScsiIO::ReadRaw(disk->transport(), sector, offset, kSectorSize, &done) !=
            STATUS_SUCCESS ||
        done != kSectorSize) {
      return false;
    }
    const size_t at = bytes.size();
    bytes.resize(at + kTableSectorEntrySize);
    StoreLE64(bytes.data() + at, offset);
    std::memcpy(bytes.data() + at + 8, sector, kSectorSize);
    return true;
  };
  // The chain as a listing follows it: the first extended entry of sector
  // 0 leads to the first extended boot record, whose extended entry is
  // relative to that first one; a record seen before ends it.
  uint8_t sector[kSectorSize];
  if (capacity < kSectorSize || !read(0, sector)) SARVO_FAIL(kFn, STATUS_DEVICE_DATA_ERROR);
  const bool table = sector[510] == 0x55 && sector[511] == 0xAA &&
                     !(sector[0] == 0xEB && sector[2] == 0x90);
  uint64_t base = 0;
  std::vector<uint64_t> seen{0};
  for (size_t link = 1; table && link < kMaxTableSectors; ++link) {
    uint64_t next = 0;
    for (int i = 0; i < 4; ++i) {
      const uint8_t* entry = sector + 446 + 16 * i;
      const uint32_t lba = LoadLE32(entry + 8);
      if (LoadLE32(entry + 12) == 0) break;
      if (entry[4] != 0x05 && entry[4] != 0x0F) continue;
      if (base == 0) {
        base = lba;
        next = lba;
      } else {
        next = base + lba;
      }
    }
    if (next == 0 || std::find(seen.begin(), seen.end(), next) != seen.end()) break;
    seen.push_back(next);
    if (!read(next * kSectorSize, sector) || sector[510] != 0x55 || sector[511] != 0xAA) break;
  }
  if (bytes.size() > cap) SARVO_FAIL(kFn, STATUS_BUFFER_TOO_SMALL);
  std::memcpy(out, bytes.data(), bytes.size());
  *count = static_cast<uint32_t>(bytes.size());
  return STATUS_SUCCESS;
}

NtStatus CDeviceControl::QueryVolumeLabel(const CCommandRecord& r, const CommandScope& scope,
                                          uint8_t* out, uint32_t cap, uint32_t* count) {
  static const char kFn[] = "CDeviceControl::QueryVolumeLabel";
  if (m_host == nullptr) SARVO_FAIL(kFn, STATUS_NOT_SUPPORTED);
  const char16_t letter = RecordLetter(r);
  uint32_t owner = 0;
  const LetterKind kind = LetterHolder(letter, &owner);
  if (kind == LetterKind::kNone) return STATUS_NOT_FOUND;
  // Images are shown to the user who mounted them only.
  if (kind == LetterKind::kImage && !scope.root && owner != scope.uid) {
    SARVO_FAIL(kFn, STATUS_ACCESS_DENIED);
  }
  std::string label;
  const NtStatus status = m_host->VolumeLabel(letter, &label);
  if (status != STATUS_SUCCESS) return status;
  std::u16string units = Utf8ToUtf16(label);
  if (units.size() > 259) units.resize(259);
  if (units.size() * 2 > cap) SARVO_FAIL(kFn, STATUS_BUFFER_TOO_SMALL);
  for (size_t i = 0; i < units.size(); ++i) StoreLE16(out + 2 * i, units[i]);
  *count = static_cast<uint32_t>(units.size() * 2);
  return STATUS_SUCCESS;
}

}  // namespace sarvo
