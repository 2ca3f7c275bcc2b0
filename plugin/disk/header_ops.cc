// Header safety operations of the disk manager: the versions kept on the
// disk, putting one back, and off-disk backups of the sealed header.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/utf.h"
#include "driver/base/byte_order.h"
#include "driver/control/command_record.h"
#include "driver/crypto/md5.h"
#include "driver/crypto/random_pool.h"
#include "driver/crypto/secure_wipe.h"
#include "plugin/disk/disk_enum.h"
#include "plugin/disk/disk_manager.h"
#include "plugin/driver_client.h"
#include "plugin/plugin_trace.h"

namespace sarvo {

using nwk::HRESULT;
using nwk::E_FAIL;
using nwk::E_INVALIDARG;
using nwk::S_OK;

namespace {

constexpr size_t kHeaderImageSize = 32768;
// The fixed part of a version entry: 8 bytes each for generation and time, 4 each for flags, open
// result and partition count.
constexpr size_t kEntryHead = 28;
// Start and size take 8 bytes each and the name 34 UTF-16 units: 16 + 68 = 84.
constexpr size_t kBaseInfoSize = 84;

// The overlaps a refused restore names.
void DecodeOverlaps(const std::vector<uint8_t>& out, std::vector<HeaderOverlap>* overlaps) {
  if (overlaps == nullptr) return;
  overlaps->clear();
  // An empty reply leaves the list empty; a tail shorter than a full entry is ignored.
  for (size_t at = 0; at + kOverlapEntrySize <= out.size(); at += kOverlapEntrySize) {
    HeaderOverlap o;
    o.start = LoadLE64(out.data() + at);
    o.size = LoadLE64(out.data() + at + 8);
    o.other_start = LoadLE64(out.data() + at + 16);
    o.other_size = LoadLE64(out.data() + at + 24);
    o.other_plain = LoadLE32(out.data() + at + 32) == kOverlapPlain;
    overlaps->push_back(o);
  }
}

// Goes on after short writes and interrupted calls. A result of 0 counts as failure, since
// retrying it could loop forever.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n != 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// The caller must make sure that count * 84 bytes are readable at infos, as ListHeaderVersions
// does before its call.
std::vector<HeaderVersionPart> DecodeBaseInfos(const uint8_t* infos, size_t count) {
  std::vector<HeaderVersionPart> parts;
  for (size_t i = 0; i < count; ++i, infos += kBaseInfoSize) {
    HeaderVersionPart part;
    part.start = LoadLE64(infos);
    part.size = LoadLE64(infos + 8);
    // The name ends at the first zero unit or after 34 units, so one that fills its field needs no
    // terminator.
    for (size_t k = 0; k < 34; ++k) {
      const char16_t c = LoadLE16(infos + 16 + 2 * k);
      if (c == 0) break;
      part.name.push_back(c);
    }
    parts.push_back(std::move(part));
  }
  return parts;
}

// Decodes a flat list of fixed-size records into a map keyed by the partition start in the first 8
// bytes of each. The map is cleared first, so it stays empty when the request fails.
HRESULT CDiskManager::GetPartKdfInfos(CDiskInfoEx* disk, std::map<uint64_t, PartKdfInfo>* infos) {
  static const char kFn[] = "CDiskManager::GetPartKdfInfos";
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  infos->clear();
  if (disk->record.isSvf) return E_INVALIDARG;
  CDriverClient client(m_settings.control_socket);
  HRESULT hr = OpenTarget(disk, &client);
  std::vector<uint8_t> out;
  if (hr == S_OK) hr = client.GetPartKdfInfos(&out);
  if (hr != S_OK) {
    PTRACE_ERROR(kFn, hr);
    return hr;
  }
  for (size_t at = 0; at + kPartKdfInfoSize <= out.size(); at += kPartKdfInfoSize) {
    PartKdfInfo info;
    info.algorithm = LoadLE32(out.data() + at + 8);
    info.passes = LoadLE32(out.data() + at + 12);
    info.memory_kib = LoadLE32(out.data() + at + 16);
    info.lanes = LoadLE32(out.data() + at + 20);
    (*infos)[LoadLE64(out.data() + at)] = info;
  }
  return S_OK;
}

// The reply is a run of variable-length entries, each a head followed by as many base infos as its
// count says: one with two partitions takes 28 + 2 * 84 = 196 bytes. A malformed reply gives
// E_FAIL, but entries decoded before the bad spot stay in versions, so use the list only on S_OK.
HRESULT CDiskManager::ListHeaderVersions(CDiskInfoEx* disk, const std::u16string& password,
                                         std::vector<HeaderVersion>* versions) {
  static const char kFn[] = "CDiskManager::ListHeaderVersions";
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  versions->clear();
  if (disk->record.isSvf) return E_INVALIDARG;
  CDriverClient client(m_settings.control_socket);
  HRESULT hr = OpenTarget(disk, &client);
  std::vector<uint8_t> out;
  SecretBytes<kPasswordKeySize> key;
  if (!password.empty()) DerivePasswordKey(password, key.data());
  // An empty password is sent as a null key, not as a key derived from no characters.
  if (hr == S_OK) hr = client.ListHeaderVersions(password.empty() ? nullptr : key.data(), &out);
  if (hr != S_OK) {
    PTRACE_ERROR(kFn, hr);
    return hr;
  }
  size_t at = 0;
  while (at + kEntryHead <= out.size()) {
    HeaderVersion v;
    v.generation = LoadLE64(out.data() + at);
    v.time = LoadLE64(out.data() + at + 8);
    v.current = (LoadLE32(out.data() + at + 16) & kVersionFlagCurrent) != 0;
    v.erased_copy = (LoadLE32(out.data() + at + 16) & kVersionFlagErasedCopy) != 0;
    v.opened = LoadLE32(out.data() + at + 20);
    const uint32_t count = LoadLE32(out.data() + at + 24);
    at += kEntryHead;
    // Dividing the bytes left, instead of multiplying count, cannot overflow. Without this check a
    // bad count would make DecodeBaseInfos read past the reply.
    if (count > (out.size() - at) / kBaseInfoSize) return E_FAIL;
    v.parts = DecodeBaseInfos(out.data() + at, count);
    at += count * kBaseInfoSize;
    versions->push_back(std::move(v));
  }
  // Leftover bytes, too few for a head, mean the reply is malformed.
  return at == out.size() ? S_OK : E_FAIL;
}

HRESULT CDiskManager::RestoreHeaderVersion(CDiskInfoEx* disk, uint64_t generation,
                                           const std::u16string& password, bool confirmed,
                                           std::vector<HeaderOverlap>* overlaps) {
  static const char kFn[] = "CDiskManager::RestoreHeaderVersion";
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (overlaps != nullptr) overlaps->clear();
  if (disk->record.isSvf) return E_INVALIDARG;
  // The mounted partitions would go on under keys of the header replaced.
  if (!disk->mounted.empty()) return kErrorPartitionsOccupied;
  CDriverClient client(m_settings.control_socket);
  HRESULT hr = OpenTarget(disk, &client);
  SecretBytes<kPasswordKeySize> key;
  if (!password.empty()) DerivePasswordKey(password, key.data());
  std::vector<uint8_t> out;
  if (hr == S_OK) {
    hr = client.RestoreHeaderVersion(generation, password.empty() ? nullptr : key.data(),
                                     confirmed, &out);
  }
  // Decoded before hr is looked at, because the overlaps come with a refusal; returning early on
  // failure would lose them.
  DecodeOverlaps(out, overlaps);
  if (hr != S_OK) PTRACE_ERROR(kFn, hr);
  return hr;
}

HRESULT CDiskManager::ReadHeaderImage(CDiskInfoEx* disk, std::vector<uint8_t>* image) {
  static const char kFn[] = "CDiskManager::ReadHeaderImage";
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (disk->record.isSvf) return E_INVALIDARG;
  CDriverClient client(m_settings.control_socket);
  HRESULT hr = OpenTarget(disk, &client);
  if (hr == S_OK) hr = client.GetHeaderImage(image);
  if (hr != S_OK) PTRACE_ERROR(kFn, hr);
  return hr;
}

// Writes the header to a temporary file in the target's folder and gives it the target name only
// once it is complete, so a failed write leaves an old backup as it was. It takes m_lock only
// through ReadHeaderImage, not for the file work.
HRESULT CDiskManager::BackupHeader(CDiskInfoEx* disk, const std::string& path,
                                   bool overwrite) {
  static const char kFn[] = "CDiskManager::BackupHeader";
  // Everything happens in the target's folder, reached only through links
  // of root's or this user's own: another user's folder link would lead a
  // root process to make the file wherever that user chose.
  std::string name, refused;
  const int folder = OpenNewFileFolder(path, &name, &refused);
  if (folder < 0) {
    HRESULT hr = nwk::HresultFromErrno(errno);
    PTRACE_ERROR(kFn, hr);
    return hr;
  }
  struct FolderCloser {
    int fd;
    ~FolderCloser() { close(fd); }
  } closer{folder};
  struct stat st {};
  // Examines the name itself, not what a link points to. Links and non-files are refused even with
  // overwrite. The answer can go stale before the new file is put in place; the last step allows
  // for that.
  if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return nwk::HresultFromErrno(ELOOP);
    if (!S_ISREG(st.st_mode)) return nwk::HresultFromErrno(EINVAL);
    if (!overwrite) return nwk::HresultFromErrno(EEXIST);
  } else if (errno != ENOENT) {
    return nwk::HresultFromErrno(errno);
  }
  std::vector<uint8_t> image;
  HRESULT hr = ReadHeaderImage(disk, &image);
  if (hr != S_OK) return hr;
  // A new file beside the target (created, never opened through a link),
  // then put in place: linked when nothing may be replaced, renamed over
  // the old file when it may.
  std::string temp;
  int fd = -1;
  // Only a name already in use is worth another try. errno has to survive from here to the check
  // after the loop, which turns it into the result.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    uint8_t random[6];
    if (!GetRandomBytes(random, sizeof(random))) {
      errno = EIO;
      break;
    }
    char suffix[16];
    std::snprintf(suffix, sizeof(suffix), ".%02x%02x%02x%02x%02x%02x", random[0], random[1],
                  random[2], random[3], random[4], random[5]);
    temp = name + suffix;
    fd = openat(folder, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    hr = nwk::HresultFromErrno(errno);
    PTRACE_ERROR(kFn, hr);
    return hr;
  }
  int error = 0;
  // The flush comes before the target name is given, so that name is not put on data still waiting
  // to be written. A write that returns 0 sets no errno, hence the EIO fallback.
  if (fchmod(fd, 0600) != 0 || !WriteAll(fd, image.data(), image.size()) || fsync(fd) != 0) {
    error = errno ? errno : EIO;
  }
  close(fd);
  if (error == 0) {
    // renameat replaces the name in one step, and would replace a link that appeared there since
    // the check rather than follow it. linkat fails with EEXIST if the name has appeared
    // meanwhile, so nothing is overwritten without permission.
    if (overwrite) {
      if (renameat(folder, temp.c_str(), folder, name.c_str()) != 0) error = errno;
    } else if (linkat(folder, temp.c_str(), folder, name.c_str(), 0) != 0) {
      error = errno;
    }
  }
  // After linkat the file has two names and the temporary one must go; after a successful rename
  // it is already gone.
  if (error != 0 || !overwrite) unlinkat(folder, temp.c_str(), 0);
  if (error != 0) {
    hr = nwk::HresultFromErrno(error);
    PTRACE_ERROR(kFn, hr);
    return hr;
  }
  return S_OK;
}

// The file is read and closed before the daemon is contacted. Only its type and size are checked
// here; judging the contents is left to the daemon's result.
HRESULT CDiskManager::RestoreHeaderFromFile(CDiskInfoEx* disk, const std::string& path,
                                            const std::u16string& password, bool confirmed,
                                            std::vector<HeaderOverlap>* overlaps) {
  static const char kFn[] = "CDiskManager::RestoreHeaderFromFile";
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (overlaps != nullptr) overlaps->clear();
  if (disk->record.isSvf) return E_INVALIDARG;
  if (!disk->mounted.empty()) return kErrorPartitionsOccupied;
  // Without O_NONBLOCK a FIFO named here would wait for a writer forever;
  // anything but a regular file is refused below.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nwk::HresultFromErrno(errno);
  struct stat st {};
  std::vector<uint8_t> image(kHeaderImageSize);
  HRESULT hr = S_OK;
  // Checks the open descriptor, not the path, so the file examined is the file read. Any failure
  // here, a read error included, comes back as EINVAL.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != static_cast<off_t>(kHeaderImageSize) ||
      pread(fd, image.data(), image.size(), 0) != static_cast<ssize_t>(image.size())) {
    hr = nwk::HresultFromErrno(EINVAL);
  }
  close(fd);
  if (hr != S_OK) return hr;
  CDriverClient client(m_settings.control_socket);
  hr = OpenTarget(disk, &client);
  SecretBytes<kPasswordKeySize> key;
  if (!password.empty()) DerivePasswordKey(password, key.data());
  std::vector<uint8_t> out;
  if (hr == S_OK) {
    hr = client.PutHeaderImage(image, password.empty() ? nullptr : key.data(), confirmed, &out);
  }
  DecodeOverlaps(out, overlaps);
  if (hr != S_OK) PTRACE_ERROR(kFn, hr);
  return hr;
}

}  // namespace sarvo
