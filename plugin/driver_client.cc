// Command records of the disk plug-in and the reply handling.
#include "plugin/driver_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/utf.h"
#include "driver/base/byte_order.h"
#include "driver/crypto/secure_wipe.h"
#include "plugin/disk/disk_enum.h"

namespace sarvo {
namespace {

using nwk::E_FAIL;
using nwk::E_INVALIDARG;
using nwk::E_OUTOFMEMORY;
using nwk::HRESULT;
using nwk::MakeHresult;
using nwk::S_OK;

// Length of the partition, image and version keys. The disk key has a length of its own, up to 64
// bytes.
constexpr uint32_t kKeyLength = 16;
// The largest output a listing asks for: the daemon's reply capacity
// limit (kMaxReplyCapacity) less the result field.
constexpr uint32_t kMaxListingBytes = (1u << 20) - 4;

// A name field holds at most 259 UTF-16 units and its terminator. A longer
// name, or one with a NUL inside, would name another file once cut: such a
// command is never sent.
bool NameFits(const std::u16string& name) {
  return name.size() < 260 && name.find(u'\0') == std::u16string::npos;
}

// What a failed DeviceIoControl reports: the Win32 error of the completion
// status as an HRESULT.
HRESULT FromCompletion(NtStatus status) {
  uint32_t win32;
  switch (status) {
    case STATUS_INVALID_DEVICE_REQUEST: win32 = 1; break;   // ERROR_INVALID_FUNCTION
    case STATUS_ACCESS_DENIED: win32 = 5; break;            // ERROR_ACCESS_DENIED
    case STATUS_INVALID_PARAMETER: win32 = 87; break;       // ERROR_INVALID_PARAMETER
    case STATUS_BUFFER_TOO_SMALL: win32 = 122; break;       // ERROR_INSUFFICIENT_BUFFER
    case STATUS_TOO_MANY_SESSIONS: win32 = 69; break;       // ERROR_TOO_MANY_SESS
    case STATUS_IO_TIMEOUT: win32 = 1460; break;            // ERROR_TIMEOUT
    default: win32 = 31; break;                             // ERROR_GEN_FAILURE
  }
  // 0x80070000 marks a failure of the Win32 facility and the low 16 bits hold the code, so a
  // timeout (1460, or 0x5B4) becomes 0x800705B4.
  return MakeHresult(0x80070000u | win32);
}

// The image at path opened by this process: a new file made here when
// create and nothing is there (*made), else the regular file the name
// itself is (a link there is never followed; it is looked at as a bare
// node before anything opens it). -1 when there is no such file.
int OpenImage(const std::string& path, bool create, bool* made) {
  *made = false;
  // Folder links on the way are followed only when root's or this user's:
  // another user's would lead a root process to a file of their choosing.
  std::string refused;
  if (create) {
    std::string name;
    const int folder = OpenNewFileFolder(path, &name, &refused);
    if (folder < 0) return -1;
    // O_EXCL makes the creation itself the test for an existing file, so *made is true only for a
    // file this very call created. CreateSVF relies on that when it cleans up.
    const int fd = openat(folder, name.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    // Saved before close, which may change errno.
    const int error = errno;
    close(folder);
    if (fd >= 0) {
      *made = true;
      return fd;
    }
    // Only an existing file goes on to the open below; any other failure to create ends here.
    if (error != EEXIST) return -1;
  }
  const int node = OpenImageNode(path, &refused);
  if (node < 0) return -1;
  struct stat st {};
  const bool regular = fstat(node, &st) == 0 && S_ISREG(st.st_mode);
  // Reopening through /proc/self/fd opens the very node that fstat has just checked, even if the
  // name has been given to something else meanwhile. Opening by path again would lose that tie.
  const int fd = regular ? open(("/proc/self/fd/" + std::to_string(node)).c_str(),
                                O_RDWR | O_CLOEXEC | O_NOCTTY)
                         : -1;
  close(node);
  return fd;
}

// Removes the file made for a create that failed, while path still names it.
void RemoveMade(const std::string& path, int fd) {
  struct stat made {}, now {};
  // Device and inode together identify a file, so another file that has taken over the path is
  // left in place. The descriptor must still be open here.
  if (fstat(fd, &made) == 0 && lstat(path.c_str(), &now) == 0 && now.st_dev == made.st_dev &&
      now.st_ino == made.st_ino) {
    unlink(path.c_str());
  }
}

}  // namespace

// Translates the result field of a reply. Statuses from 0xE0050001 to 0xE00500FE keep their own
// value so that callers can tell them apart, and the unclean removal is tested before that range
// to keep its own success code. What is not listed becomes E_FAIL, which is why Send can also hand
// out the raw status.
HRESULT MapDriverStatus(NtStatus status) {
  if (status == 0) return S_OK;
  if (status == STATUS_CRYPT_UNCLEAN_REMOVAL) return kSuccessUncleanRemoval;
  if (status >= 0xE0050001 && status <= 0xE00500FE) return MakeHresult(status);
  if (status == STATUS_INVALID_PARAMETER) return E_INVALIDARG;
  if (status == STATUS_NO_MEMORY) return E_OUTOFMEMORY;
  // This user holds as many volumes as one may: ERROR_NOT_ENOUGH_QUOTA.
  if (status == STATUS_QUOTA_EXCEEDED) return kErrorVolumeQuota;
  return E_FAIL;
}

CDriverClient::CDriverClient(std::string socket_path) : m_socket_path(std::move(socket_path)) {}

// Wipes the whole buffer, not just the m_disk_key_len bytes in use.
CDriverClient::~CDriverClient() { SecureWipe(m_disk_key, sizeof(m_disk_key)); }

HRESULT CDriverClient::Open() {
  // Whatever the reason, a failed connect is reported as the driver not being ready. Send refuses
  // to work until this has succeeded once.
  if (m_client.Connect(m_socket_path) != STATUS_SUCCESS) return kErrorDriverNotReady;
  m_open = true;
  return S_OK;
}

HRESULT CDriverClient::SetTarget(const std::u16string& name, const uint8_t* key,
                                 uint32_t key_len) {
  // Checked before anything changes, so a refused call leaves the earlier target and key in place.
  // key may be null only when key_len is 0.
  if (!NameFits(name) || key_len > 64) return E_FAIL;
  m_target = name;
  // Without this wipe, a 16-byte key set after a 64-byte one would leave the last 48 bytes of the
  // old key in memory.
  SecureWipe(m_disk_key, sizeof(m_disk_key));
  if (key_len != 0) std::memcpy(m_disk_key, key, key_len);
  m_disk_key_len = key_len;
  return S_OK;
}

// Starts a command as a zeroed record with the version and the little-endian UTF-16 name. The
// zeroes matter: fields a method does not set, such as flags and optional key lengths, read as 0,
// and the name gets its terminator because at most 259 units are written.
std::vector<uint8_t> CDriverClient::Record(const std::u16string& name) const {
  std::vector<uint8_t> r(kCommandRecordSize, 0);
  StoreLE16(r.data(), kCommandVersion);
  for (size_t i = 0; i < name.size() && i < 259; ++i) {
    StoreLE16(r.data() + kRecTargetName + 2 * i, name[i]);
  }
  return r;
}

// The length is written even when it is 0, which is what goes out after SetTarget was given no
// key.
void CDriverClient::PutDiskKey(std::vector<uint8_t>* r) const {
  StoreLE32(r->data() + kRecDiskKeyLength, m_disk_key_len);
  if (m_disk_key_len != 0) std::memcpy(r->data() + kRecDiskKey, m_disk_key, m_disk_key_len);
}

// Makes one round trip and sorts failures into two levels. The completion says whether the command
// was carried out at all and goes through FromCompletion; the first 4 bytes of the reply data are
// the command's own result and go through MapDriverStatus. For a listing, the bytes after that
// result are the output.
HRESULT CDriverClient::Send(uint32_t code, const std::vector<uint8_t>& record,
                            uint32_t output_size, bool listing, std::vector<uint8_t>* output,
                            NtStatus* status, int pass_fd) {
  // Set before the first return, so a caller never reads an old status when no result has arrived.
  if (status != nullptr) *status = STATUS_UNSUCCESSFUL;
  if (!m_open) return kErrorDriverNotReady;
  ControlReply reply;
  // A listing's result comes on top of its output: asking for 8 bytes reserves 12. Other commands
  // pass 4, which is the result itself.
  const uint32_t capacity = output_size + (listing ? 4 : 0);
  const NtStatus sent = m_client.Call(code, record, capacity, &reply, pass_fd);
  // After a timeout, later calls return kErrorDriverNotReady until Open succeeds again, so a late
  // answer cannot be taken for the reply to another command. Other transport failures leave m_open
  // set and are reported as a general failure.
  if (sent != STATUS_SUCCESS) {
    // No answer within the bound: said as such, the connection is gone.
    if (sent == STATUS_IO_TIMEOUT) m_open = false;
    return FromCompletion(sent == STATUS_IO_TIMEOUT ? sent : STATUS_UNSUCCESSFUL);
  }
  if (reply.completion != STATUS_SUCCESS) return FromCompletion(reply.completion);
  // A listing may consist of the result alone, for an empty list or a refusal. A plain command
  // must answer with exactly the 4 result bytes.
  if (listing ? reply.data.size() < 4 : reply.data.size() != 4) return E_FAIL;
  if (status != nullptr) *status = LoadLE32(reply.data.data());
  HRESULT hr = MapDriverStatus(LoadLE32(reply.data.data()));
  // A restore refused for overlaps names them in its output, a convert
  // refused for a kept header its partitions.
  const NtStatus result = LoadLE32(reply.data.data());
  // For other results *output keeps what it held before, so callers look at the HRESULT or the
  // status first.
  if ((hr == S_OK || result == STATUS_CRYPT_LAYOUT_CONFLICT || result == STATUS_CRYPT_KEPT_HEADER) &&
      output != nullptr) {
    output->assign(reply.data.begin() + 4, reply.data.end());
  }
  return hr;
}

// Repeats a listing with more room while the result is too_small. Commands differ in the status
// they use for this, so the caller names it; with the wrong one, the first short answer would be
// returned as a failure. entry_size must not be 0.
HRESULT CDriverClient::SendGrowing(uint32_t code, const std::vector<uint8_t>& record,
                                   uint32_t output_size, uint32_t entry_size,
                                   NtStatus too_small, std::vector<uint8_t>* output) {
  // The daemon answers a listing that does not fit with a status and no
  // partial list: ask again with room for twice as many entries, up to the
  // largest reply it sends.
  uint32_t capacity = output_size;
  for (;;) {
    NtStatus status = 0;
    HRESULT hr = Send(code, record, capacity, true, output, &status);
    if (hr == S_OK || status != too_small) return hr;
    // Rounded down to whole entries: for 10-byte entries the limit is 1048570 of the 1048572 bytes
    // allowed.
    const uint32_t limit = (kMaxListingBytes / entry_size) * entry_size;
    // The largest request has already been made, so the too-small failure goes to the caller
    // instead of looping for ever.
    if (capacity >= limit) return hr;
    // For 10-byte entries 1000 bytes become 2000, then 4000, until the limit cuts the last step.
    // Counting at least one entry keeps a capacity smaller than an entry growing too.
    capacity = std::min(limit, std::max(capacity / entry_size, 1u) * entry_size * 2);
  }
}

// The choice is appended behind the fixed record rather than stored at an offset in it, so the
// command gets longer only when a choice was set.
void CDriverClient::PutKdfChoice(std::vector<uint8_t>* record) const {
  if (!m_has_kdf_choice) return;
  uint8_t block[kKdfChoiceSize];
  EncodeKdfChoice(m_kdf_choice, block);
  record->insert(record->end(), block, block + kKdfChoiceSize);
}

HRESULT CDriverClient::GetPartKdfInfos(std::vector<uint8_t>* entries) {
  auto r = Record(m_target);
  PutDiskKey(&r);
  return Send(kCodeGetPartKdfInfos, r, 100 * kPartKdfInfoSize, true, entries);
}

HRESULT CDriverClient::GetAllPartInfos(std::vector<uint8_t>* entries) {
  auto r = Record(m_target);
  PutDiskKey(&r);
  // Room for 100 partitions of 84 bytes each, the same figures ListHeaderVersions counts with.
  return Send(kCodeGetAllPartInfos, r, 8400, true, entries);
}

HRESULT CDriverClient::MountPartition(uint64_t start, char16_t letter, bool read_only,
                                      const uint8_t key[16]) {
  auto r = Record(m_target);
  PutDiskKey(&r);
  // The fields of a disk command start at 670, right after the disk key: its length at 602 and 64
  // bytes for the key from 606. They are packed without padding (8 bytes of start, then the letter
  // at 678 and the key length at 680), so changing one width moves all that follow.
  StoreLE64(r.data() + 670, start);
  StoreLE16(r.data() + 678, letter);
  StoreLE32(r.data() + 680, kKeyLength);
  StoreLE32(r.data() + 684, read_only ? 1 : 0);
  std::memcpy(r.data() + 688, key, kKeyLength);
  HRESULT hr = Send(kCodeMountPartition, r, 4, false, nullptr);
  // The record holds copies of the keys, so it is wiped after Send whether or not the command
  // worked, before the vector gives its memory back.
  SecureWipe(r.data(), r.size());
  return hr;
}

namespace {

// The password that proves the caller may see or put back a version, and
// the confirmation of overlaps.
void PutVersionProof(std::vector<uint8_t>* r, const uint8_t* part_key, bool confirmed) {
  // Without a key the length stays 0 from the zeroed record, which tells the daemon that no proof
  // was given.
  if (part_key != nullptr) {
    StoreLE32(r->data() + kRecVersionKeyLength, kKeyLength);
    std::memcpy(r->data() + kRecVersionKey, part_key, kKeyLength);
  }
  if (confirmed) StoreLE32(r->data() + kRecVersionFlags, kRestoreOverlapsConfirmed);
}

// Room for the overlaps of 100 records with 100 partitions each, at most.
constexpr uint32_t kOverlapsRoom = 100 * 4 * kOverlapEntrySize;

}  // namespace

// One version takes 28 bytes and 100 entries of 84, together 8428, so the room for 17 versions is
// 143276 bytes. That is within the largest listing, and one Send is enough. Nothing is written to
// the disk, so no confirmation is sent.
HRESULT CDriverClient::ListHeaderVersions(const uint8_t* part_key,
                                          std::vector<uint8_t>* entries) {
  auto r = Record(m_target);
  PutDiskKey(&r);
  PutVersionProof(&r, part_key, false);
  // At most the current header (or an erased one's copy) and 16 earlier
  // ones of 100 partitions each.
  HRESULT hr = Send(kCodeListHeaderVersions, r, 17 * (28 + 100 * 84), true, entries);
  SecureWipe(r.data(), r.size());
  return hr;
}

// Common end of RestoreHeaderVersion and PutHeaderImage: sends the record, wipes it and sorts out
// the overlaps.
HRESULT CDriverClient::SendRestore(uint32_t code, std::vector<uint8_t>* r,
                                   std::vector<uint8_t>* overlaps) {
  NtStatus status = 0;
  std::vector<uint8_t> out;
  HRESULT hr = Send(code, *r, kOverlapsRoom, true, &out, &status);
  // The keys lie in the fixed record, so the wipe covers that part and not the image
  // PutHeaderImage appends.
  SecureWipe(r->data(), kCommandRecordSize);
  if (overlaps != nullptr) {
    // Cleared first, so the list is filled only when the restore was refused for a layout
    // conflict. The caller can show it and repeat the call with confirmed set.
    overlaps->clear();
    if (status == STATUS_CRYPT_LAYOUT_CONFLICT) *overlaps = std::move(out);
  }
  return hr;
}

HRESULT CDriverClient::RestoreHeaderVersion(uint64_t generation, const uint8_t* part_key,
                                            bool confirmed, std::vector<uint8_t>* overlaps) {
  auto r = Record(m_target);
  PutDiskKey(&r);
  StoreLE64(r.data() + kRecVersionGeneration, generation);
  PutVersionProof(&r, part_key, confirmed);
  return SendRestore(kCodeRestoreHeaderVersion, &r, overlaps);
}

HRESULT CDriverClient::GetHeaderImage(std::vector<uint8_t>* image) {
  auto r = Record(m_target);
  PutDiskKey(&r);
  HRESULT hr = Send(kCodeGetHeaderImage, r, 32768, true, image);
  SecureWipe(r.data(), r.size());
  // PutHeaderImage takes exactly 32768 bytes, so an image of another size is reported now rather
  // than when someone tries to put it back.
  if (hr == S_OK && image->size() != 32768) hr = E_FAIL;
  return hr;
}

HRESULT CDriverClient::PutHeaderImage(const std::vector<uint8_t>& image, const uint8_t* part_key,
                                      bool confirmed, std::vector<uint8_t>* overlaps) {
  // Refused before a record is built, so no key has been copied yet.
  if (image.size() != 32768) return E_INVALIDARG;
  auto r = Record(m_target);
  PutDiskKey(&r);
  PutVersionProof(&r, part_key, confirmed);
  // The image follows the record.
  r.insert(r.end(), image.begin(), image.end());
  return SendRestore(kCodePutHeaderImage, &r, overlaps);
}

HRESULT CDriverClient::UnmountPartition(uint64_t start, bool checked) {
  // This command carries no disk key: start fills bytes 602 to 609, where PutDiskKey would write,
  // so the two must not be combined.
  auto r = Record(m_target);
  StoreLE64(r.data() + 602, start);  // over the key length and key
  StoreLE32(r.data() + 670, checked ? kUnmountFlagChecked : 0);
  return Send(kCodeUnmountPartition, r, 4, false, nullptr);
}

// The daemon is told the kind by a flag, but the key field is filled for a plain partition too, so
// key must point to 16 readable bytes in both cases.
HRESULT CDriverClient::AddPartition(bool encrypted, uint64_t start, uint64_t size,
                                    const uint8_t key[16]) {
  auto r = Record(m_target);
  PutDiskKey(&r);
  StoreLE32(r.data() + 670, encrypted ? 1 : 0);
  StoreLE64(r.data() + 674, start);
  StoreLE64(r.data() + 682, size);
  // The volume name (690, 68 bytes) stays zero.
  StoreLE32(r.data() + 758, kKeyLength);
  std::memcpy(r.data() + 762, key, kKeyLength);
  // A plain partition goes out without the choice even when one has been set.
  if (encrypted) PutKdfChoice(&r);
  HRESULT hr = Send(kCodeAddPartition, r, 4, false, nullptr);
  SecureWipe(r.data(), r.size());
  return hr;
}

// The partition is named by its kind and start alone, at the same offsets AddPartition uses for
// them.
HRESULT CDriverClient::DeletePartition(bool encrypted, uint64_t start) {
  auto r = Record(m_target);
  PutDiskKey(&r);
  StoreLE32(r.data() + 670, encrypted ? 1 : 0);
  StoreLE64(r.data() + 674, start);
  return Send(kCodeDeletePartition, r, 4, false, nullptr);
}

// Each key has a field of 64 bytes although 16 are used: the old one runs from 682 to 745, so the
// new key's length follows at 746. Both keys must be 16 bytes long.
HRESULT CDriverClient::ModifyPartPass(uint64_t start, const uint8_t old_key[16],
                                      const uint8_t new_key[16]) {
  auto r = Record(m_target);
  PutDiskKey(&r);
  StoreLE64(r.data() + 670, start);
  StoreLE32(r.data() + 678, kKeyLength);
  std::memcpy(r.data() + 682, old_key, kKeyLength);
  StoreLE32(r.data() + 746, kKeyLength);
  std::memcpy(r.data() + 750, new_key, kKeyLength);
  PutKdfChoice(&r);
  HRESULT hr = Send(kCodeModifyPartPass, r, 4, false, nullptr);
  SecureWipe(r.data(), r.size());
  return hr;
}

HRESULT CDriverClient::ModifyVolumeName(uint64_t start, const std::u16string& name) {
  auto r = Record(m_target);
  PutDiskKey(&r);
  StoreLE64(r.data() + 670, start);
  // A longer name is cut to 33 units without an error. The name field is 68 bytes, or 34 units, so
  // the last one stays zero and ends the name.
  for (size_t i = 0; i < name.size() && i < 33; ++i) StoreLE16(r.data() + 678 + 2 * i, name[i]);
  return Send(kCodeModifyVolumeName, r, 4, false, nullptr);
}

// Sends no confirmation and asks for no output, so a refusal over a kept header arrives as an
// error code without the partitions concerned.
HRESULT CDriverClient::InitDisk() {
  auto r = Record(m_target);
  PutDiskKey(&r);
  return Send(kCodeInitDisk, r, 4, false, nullptr);
}

HRESULT CDriverClient::InitDisk(bool confirmed, std::vector<uint8_t>* kept) {
  auto r = Record(m_target);
  PutDiskKey(&r);
  if (confirmed) StoreLE32(r.data() + kRecInitFlags, kInitKeptHeaderConfirmed);
  NtStatus status = 0;
  std::vector<uint8_t> out;
  HRESULT hr = Send(kCodeInitDisk, r, 100 * kPartBaseInfoEntrySize, true, &out, &status);
  SecureWipe(r.data(), r.size());
  // Anything but a kept-header refusal empties the list, so nothing from an earlier call remains.
  // After a refusal, the caller can show the partitions and call again with confirmed set.
  if (kept != nullptr) *kept = status == STATUS_CRYPT_KEPT_HEADER ? out : std::vector<uint8_t>{};
  return hr;
}

// Asks before InitDisk is run whether a kept header stands in the way. A lost connection or any
// other error also gives S_OK here, so S_OK does not promise that InitDisk will succeed.
HRESULT CDriverClient::CheckInitDisk(std::vector<uint8_t>* kept) {
  auto r = Record(m_target);
  PutDiskKey(&r);
  NtStatus status = 0;
  std::vector<uint8_t> out;
  HRESULT hr = Send(kCodeCheckInitDisk, r, 100 * kPartBaseInfoEntrySize, true, &out, &status);
  SecureWipe(r.data(), r.size());
  if (kept != nullptr) *kept = status == STATUS_CRYPT_KEPT_HEADER ? out : std::vector<uint8_t>{};
  // Only a refusal counts: anything else is InitDisk's to say.
  return status == STATUS_CRYPT_KEPT_HEADER ? hr : S_OK;
}

HRESULT CDriverClient::RestoreDisk(bool fresh_mbr, bool header_only) {
  auto r = Record(m_target);
  PutDiskKey(&r);
  StoreLE32(r.data() + 670, fresh_mbr ? 1 : 0);
  StoreLE32(r.data() + 674, header_only ? 1 : 0);
  return Send(kCodeRestoreDisk, r, 4, false, nullptr);
}

HRESULT CDriverClient::QueryMountedPart(std::vector<MountedPartEntry>* parts) {
  auto r = Record(m_target);
  PutDiskKey(&r);
  std::vector<uint8_t> out;
  // An entry is 10 bytes, the start in 8 and the letter in 2, so the first try has room for 100.
  // This listing reports a lack of room as STATUS_BUFFER_OVERFLOW, while the image listings use
  // STATUS_BUFFER_TOO_SMALL.
  HRESULT hr = SendGrowing(kCodeQueryMountedPart, r, 1000, 10, STATUS_BUFFER_OVERFLOW, &out);
  if (hr != S_OK) return hr;
  // Cleared only after success, so a failed query leaves the caller's list as it was.
  parts->clear();
  for (size_t i = 0; i + 10 <= out.size(); i += 10) {
    parts->push_back({LoadLE64(out.data() + i), static_cast<char16_t>(LoadLE16(out.data() + i + 8))});
  }
  return S_OK;
}

HRESULT CDriverClient::RestoreMbr(NtStatus* status) {
  auto r = Record(m_target);
  PutDiskKey(&r);
  HRESULT hr = Send(kCodeRestoreMbr, r, 4, false, nullptr, status);
  SecureWipe(r.data(), r.size());
  return hr;
}

// Needs the disk's name but not its key, as do EjectDisk and ReadPartitionTable.
HRESULT CDriverClient::RereadPartitions() {
  return Send(kCodeRereadPartitions, Record(m_target), 4, false, nullptr);
}

HRESULT CDriverClient::MapPlainVolume(uint64_t start, uint64_t size, char16_t letter,
                                      NtStatus* status) {
  auto r = Record(m_target);
  PutDiskKey(&r);
  StoreLE64(r.data() + kRecPlainStart, start);
  StoreLE64(r.data() + kRecPlainSize, size);
  StoreLE16(r.data() + kRecPlainLetter, letter);
  HRESULT hr = Send(kCodeMapPlainVolume, r, 4, false, nullptr, status);
  SecureWipe(r.data(), r.size());
  return hr;
}

// The letter alone names the volume, so the target name stays empty and SetTarget is not needed
// first. The other commands that take only a letter work the same way.
HRESULT CDriverClient::UnmapPlainVolume(char16_t letter, bool force, NtStatus* status) {
  auto r = Record(u"");
  StoreLE16(r.data() + kRecVolumeLetter, letter);
  StoreLE32(r.data() + kRecUnmapFlags, force ? kUnmapForce : 0);
  return Send(kCodeUnmapPlainVolume, r, 4, false, nullptr, status);
}

HRESULT CDriverClient::QueryVolumeBusy(char16_t letter, NtStatus* status) {
  auto r = Record(u"");
  StoreLE16(r.data() + kRecVolumeLetter, letter);
  return Send(kCodeQueryVolumeBusy, r, 4, false, nullptr, status);
}

HRESULT CDriverClient::FormatVolume(char16_t letter, const std::string& fs_type,
                                    const std::u16string& label, NtStatus* status) {
  // The type must be shorter than its field, so that a zero byte of the record ends it. This
  // return comes before Send, so *status keeps the value the caller gave it.
  if (fs_type.empty() || fs_type.size() >= kRecFormatTypeBytes) return E_INVALIDARG;
  auto r = Record(u"");
  StoreLE16(r.data() + kRecVolumeLetter, letter);
  std::memcpy(r.data() + kRecFormatType, fs_type.data(), fs_type.size());
  for (size_t i = 0; i < label.size() && i < 33; ++i) {
    StoreLE16(r.data() + kRecFormatLabel + 2 * i, label[i]);
  }
  return Send(kCodeFormatVolume, r, 4, false, nullptr, status);
}

HRESULT CDriverClient::CheckVolume(char16_t letter, int* exit_status) {
  auto r = Record(u"");
  StoreLE16(r.data() + kRecVolumeLetter, letter);
  std::vector<uint8_t> out;
  // Sent as a listing because the exit status follows the result field: the reply is 8 bytes, 4
  // for each. *exit_status is written only when both arrived and the result is a success.
  HRESULT hr = Send(kCodeCheckVolume, r, 4, true, &out);
  if (hr == S_OK && out.size() != 4) hr = E_FAIL;
  if (hr == S_OK) *exit_status = static_cast<int>(LoadLE32(out.data()));
  return hr;
}

HRESULT CDriverClient::EjectDisk(NtStatus* status) {
  return Send(kCodeEjectDisk, Record(m_target), 4, false, nullptr, status);
}

HRESULT CDriverClient::QueryVolumeLabel(char16_t letter, std::u16string* label) {
  auto r = Record(u"");
  StoreLE16(r.data() + kRecVolumeLetter, letter);
  std::vector<uint8_t> out;
  HRESULT hr = Send(kCodeQueryVolumeLabel, r, 2 * 259, true, &out);
  if (hr != S_OK) return hr;
  label->clear();
  // The length of the output sets the length of the label, with no search for a terminator. An
  // empty output is a success with an empty label, and an odd last byte is ignored.
  for (size_t i = 0; i + 2 <= out.size(); i += 2) label->push_back(LoadLE16(out.data() + i));
  return S_OK;
}

HRESULT CDriverClient::ReadPartitionTable(std::map<uint64_t, std::vector<uint8_t>>* sectors) {
  std::vector<uint8_t> out;
  HRESULT hr = Send(kCodeReadPartitionTable, Record(m_target),
                    static_cast<uint32_t>(kMaxTableSectors * kTableSectorEntrySize), true, &out);
  if (hr != S_OK) return hr;
  sectors->clear();
  // The first 8 bytes of an entry become the map key and the rest is the sector's content. A
  // position sent twice keeps the later content, and an incomplete last entry is skipped.
  for (size_t at = 0; at + kTableSectorEntrySize <= out.size(); at += kTableSectorEntrySize) {
    (*sectors)[LoadLE64(out.data() + at)].assign(out.begin() + at + 8,
                                                 out.begin() + at + kTableSectorEntrySize);
  }
  return S_OK;
}

// A daemon that cannot be reached or does not answer also gives false, so false alone does not
// show that something is still in use.
bool CDriverClient::QueryCanUnload() {
  return Send(kCodeQueryCanUnload, Record(u""), 4, false, nullptr) == S_OK;
}

HRESULT CDriverClient::Noop() {
  return Send(kCodeNoop, Record(u""), 4, false, nullptr);
}

HRESULT CDriverClient::CreateSVF(const std::u16string& path, const uint8_t key[16],
                                 uint64_t size) {
  if (!NameFits(path)) return E_FAIL;
  auto r = Record(path);
  // An image command has its password key where a disk command has the disk key, with the next
  // field again at 670, so PutDiskKey is not called for images.
  StoreLE32(r.data() + 602, kKeyLength);
  std::memcpy(r.data() + 606, key, kKeyLength);
  StoreLE64(r.data() + 670, size);
  PutKdfChoice(&r);
  const std::string name = Utf16ToUtf8(path);
  bool made = false;
  // The file is opened here, with this process's rights, and its descriptor goes along with the
  // command. When the open fails, -1 is passed and the command is still sent, so the daemon's
  // answer becomes the result.
  const int fd = OpenImage(name, true, &made);
  HRESULT hr = Send(kCodeCreateSVF, r, 4, false, nullptr, nullptr, fd);
  SecureWipe(r.data(), r.size());
  if (fd >= 0) {
    // Only a file made by this call is removed after a failure; one that was there before stays.
    // This has to come before close, because RemoveMade compares the path with the open
    // descriptor.
    if (made && hr != S_OK) RemoveMade(name, fd);
    close(fd);
  }
  return hr;
}

HRESULT CDriverClient::MountSVF(const std::u16string& path, const uint8_t key[16],
                                char16_t letter, bool read_only) {
  if (!NameFits(path)) return E_FAIL;
  auto r = Record(path);
  StoreLE32(r.data() + 602, kKeyLength);
  std::memcpy(r.data() + 606, key, kKeyLength);
  StoreLE16(r.data() + 670, letter);
  StoreLE32(r.data() + 672, read_only ? 1 : 0);
  // OpenImage needs somewhere to report a new file, but with create false it never makes one, so
  // there is nothing to remove on failure.
  bool made = false;
  const int fd = OpenImage(Utf16ToUtf8(path), false, &made);
  HRESULT hr = Send(kCodeMountSVF, r, 4, false, nullptr, nullptr, fd);
  SecureWipe(r.data(), r.size());
  if (fd >= 0) close(fd);
  return hr;
}

HRESULT CDriverClient::ChangeSVFPass(const std::u16string& path, const uint8_t old_key[16],
                                     const uint8_t new_key[16]) {
  if (!NameFits(path)) return E_FAIL;
  auto r = Record(path);
  StoreLE32(r.data() + 602, kKeyLength);
  std::memcpy(r.data() + 606, old_key, kKeyLength);
  // The old key's field ends at 606 + 64 = 670, so the new key's length goes there and the key
  // itself to 674.
  StoreLE32(r.data() + 670, kKeyLength);
  std::memcpy(r.data() + 674, new_key, kKeyLength);
  PutKdfChoice(&r);
  bool made = false;
  const int fd = OpenImage(Utf16ToUtf8(path), false, &made);
  HRESULT hr = Send(kCodeChangeSVFPass, r, 4, false, nullptr, nullptr, fd);
  SecureWipe(r.data(), r.size());
  if (fd >= 0) close(fd);
  return hr;
}

HRESULT CDriverClient::CompactSVF(const std::u16string& path, const uint8_t key[16],
                                  uint32_t limit, uint32_t* moved, uint32_t* left) {
  if (!NameFits(path)) return E_FAIL;
  auto r = Record(path);
  StoreLE32(r.data() + 602, kKeyLength);
  std::memcpy(r.data() + 606, key, kKeyLength);
  StoreLE32(r.data() + kRecCompactLimit, limit);
  bool made = false;
  const int fd = OpenImage(Utf16ToUtf8(path), false, &made);
  std::vector<uint8_t> out;
  HRESULT hr = Send(kCodeCompactSVF, r, 8, true, &out, nullptr, fd);
  SecureWipe(r.data(), r.size());
  if (fd >= 0) close(fd);
  if (hr != S_OK) return hr;
  // The reply must hold exactly two 32-bit counts; on any failure neither *moved nor *left is
  // touched.
  if (out.size() != 8) return E_FAIL;
  *moved = LoadLE32(out.data());
  *left = LoadLE32(out.data() + 4);
  return S_OK;
}

HRESULT CDriverClient::RemoveSvf(const std::u16string& path, bool force) {
  if (!NameFits(path)) return E_FAIL;
  auto r = Record(path);
  // No password is needed to remove an image, so the flag takes the place where the other image
  // commands put the key length.
  StoreLE32(r.data() + 602, force ? 1 : 0);
  // The file names the image when it can be opened; else (gone, or not
  // writable any more) the path it was mounted under does.
  bool made = false;
  const int fd = OpenImage(Utf16ToUtf8(path), false, &made);
  // The collision status would reach the caller as a plain E_FAIL, so the raw status is kept to
  // report an ambiguous path under its own code.
  NtStatus status = STATUS_SUCCESS;
  HRESULT hr = Send(kCodeRemoveSvf, r, 4, false, nullptr, &status, fd);
  if (fd >= 0) close(fd);
  // Images of several users mounted under that path, none the caller's.
  if (hr != S_OK && status == STATUS_OBJECT_NAME_COLLISION) return kErrorImagePathAmbiguous;
  return hr;
}

HRESULT CDriverClient::QuerySVFInfo(const std::u16string& path, const uint8_t key[16],
                                    uint64_t* size) {
  if (!NameFits(path)) return E_FAIL;
  auto r = Record(path);
  StoreLE32(r.data() + 602, kKeyLength);
  std::memcpy(r.data() + 606, key, kKeyLength);
  std::vector<uint8_t> out;
  bool made = false;
  const int fd = OpenImage(Utf16ToUtf8(path), false, &made);
  HRESULT hr = Send(kCodeQuerySVFInfo, r, 8, true, &out, nullptr, fd);
  if (fd >= 0) close(fd);
  // Done before the result is looked at, so the key copy is wiped on the failure paths too.
  SecureWipe(r.data(), r.size());
  if (hr != S_OK) return hr;
  if (out.size() < 8) return E_FAIL;
  *size = LoadLE64(out.data());
  return S_OK;
}

HRESULT CDriverClient::GetAllSvfInfos(std::vector<SvfInfoEntry>* images) {
  std::vector<uint8_t> out;
  HRESULT hr = SendGrowing(kCodeGetAllSvfInfos, Record(u""), 4200,
                           static_cast<uint32_t>(kSvfInfoEntrySize),
                           STATUS_BUFFER_TOO_SMALL, &out);
  if (hr != S_OK) return hr;
  images->clear();
  for (size_t i = 0; i + kSvfInfoEntrySize <= out.size(); i += kSvfInfoEntrySize) {
    SvfInfoEntry e;
    // The path field is 520 bytes, or 260 units. Reading stops at the first NUL or after 259
    // units, so a path without a terminator cannot run into the letter at 520.
    for (size_t k = 0; k < 259; ++k) {
      char16_t c = static_cast<char16_t>(LoadLE16(out.data() + i + 2 * k));
      if (c == 0) break;
      e.path += c;
    }
    e.letter = static_cast<char16_t>(LoadLE16(out.data() + i + 520));
    e.size = LoadLE64(out.data() + i + 522);
    images->push_back(std::move(e));
  }
  return S_OK;
}

HRESULT CDriverClient::QuerySvfSpace(std::vector<SvfSpaceEntry>* images) {
  std::vector<uint8_t> out;
  // The first try has room for 26 images, one for each drive letter; SendGrowing asks again if
  // there are more.
  HRESULT hr = SendGrowing(kCodeQuerySvfSpace, Record(u""),
                           static_cast<uint32_t>(26 * kSvfSpaceEntrySize),
                           static_cast<uint32_t>(kSvfSpaceEntrySize), STATUS_BUFFER_TOO_SMALL,
                           &out);
  if (hr != S_OK) return hr;
  images->clear();
  for (size_t i = 0; i + kSvfSpaceEntrySize <= out.size(); i += kSvfSpaceEntrySize) {
    const uint8_t* p = out.data() + i;
    SvfSpaceEntry e;
    e.letter = static_cast<char16_t>(LoadLE16(p));
    const uint32_t flags = LoadLE32(p + 4);
    // The sizes below are copied even when the flag says they are unknown, so callers must look at
    // measured before they use them.
    e.measured = (flags & kSvfSpaceUnknown) == 0;
    e.host_full = (flags & kSvfSpaceHostFull) != 0;
    e.file_size = LoadLE64(p + 8);
    e.allocated = LoadLE64(p + 16);
    e.may_grow = LoadLE64(p + 24);
    e.host_free = LoadLE64(p + 32);
    images->push_back(e);
  }
  return S_OK;
}

HRESULT CDriverClient::SetTrace(const std::u16string& path, uint32_t mask) {
  // The trace path travels in the record's name field, so the same length limit applies. The
  // target set by SetTarget is neither used nor changed.
  if (!NameFits(path)) return E_FAIL;
  auto r = Record(path);
  StoreLE32(r.data() + 602, mask);
  return Send(kCodeSetTrace, r, 4, false, nullptr);
}

}  // namespace sarvo
