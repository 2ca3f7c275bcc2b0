// The encrypted partition manager: header placement, read, flush, create
// and restore.
#include "driver/partition/crypt_part_manager.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "driver/base/byte_order.h"
#include "driver/base/driver_trace.h"
#include "driver/crypto/crc32.h"
#include "driver/crypto/random_pool.h"
#include "driver/crypto/secure_wipe.h"
#include "driver/disk/scsi_io.h"
#include "driver/format/format_constants.h"
#include "driver/format/mbr_handler.h"

namespace sarvo {

uint64_t SystemTimeAs1601() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  constexpr uint64_t kEpochDelta = 11644473600ULL;  // 1601 -> 1970, seconds
  return (static_cast<uint64_t>(ts.tv_sec) + kEpochDelta) * 10000000ULL +
         static_cast<uint64_t>(ts.tv_nsec) / 100;
}

CCryptPartManager::CCryptPartManager(std::shared_ptr<CRawDisk> disk)
    : m_disk(std::move(disk)) {}

CCryptPartManager::~CCryptPartManager() = default;

NtStatus CCryptPartManager::GetCryptHeaderOffset() {
  static const char kFn[] = "CCryptPartManager::GetCryptHeaderOffset";
  uint64_t capacity = 0;
  NtStatus status = CScsiIO::ReadCapacity(m_disk->transport(), &capacity);
  if (status == STATUS_SUCCESS && capacity < kMinEncryptedDiskSize) {
    status = STATUS_NOT_SUPPORTED;
  }
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  m_header_offset = capacity - kHeaderDistanceFromEnd;
  return STATUS_SUCCESS;
}

NtStatus CCryptPartManager::Read(uint64_t offset, uint8_t* p, size_t len) {
  uint64_t done = 0;
  NtStatus status = CScsiIO::ReadRaw(m_disk->transport(), p, offset, len, &done);
  if (status == STATUS_SUCCESS && done < len) status = STATUS_DEVICE_DATA_ERROR;
  return status;
}

NtStatus CCryptPartManager::Write(uint64_t offset, const uint8_t* p, size_t len) {
  uint64_t done = 0;
  NtStatus status = CScsiIO::WriteRaw(m_disk->transport(), p, offset, len, &done);
  if (status == STATUS_SUCCESS && done < len) status = STATUS_DEVICE_DATA_ERROR;
  return status;
}

NtStatus CCryptPartManager::Sync() { return CScsiIO::SynchronizeCache(m_disk->transport()); }

bool CCryptPartManager::ReadCopy(std::vector<uint8_t>* image, HeaderTrailer* trailer) {
  // Image and trailer lie next to each other: one read.
  std::vector<uint8_t> both(kCryptHeaderSize + kTrailerSize);
  if (Read(m_header_offset + kCopyImageOffset, both.data(), both.size()) != STATUS_SUCCESS ||
      !DecodeTrailer(both.data() + kCryptHeaderSize, trailer) ||
      !TrailerMatches(*trailer, kTrailerKindCopy, disk_size(), both.data())) {
    return false;
  }
  both.resize(kCryptHeaderSize);
  *image = std::move(both);
  return true;
}

NtStatus CCryptPartManager::WriteSlot(uint64_t image_at, uint64_t trailer_at,
                                      const uint8_t* image, uint32_t kind, uint32_t slot,
                                      uint64_t time) {
  HeaderTrailer t;
  t.kind = kind;
  t.slot = slot;
  t.generation = ImageGeneration(image);
  t.time = time;
  t.disk_size = disk_size();
  t.image_crc = Crc32(image, kCryptHeaderSize);
  uint8_t sector[kTrailerSize];
  EncodeTrailer(t, sector);
  // The trailer goes last: until it is on the medium the slot does not count.
  NtStatus status = Write(image_at, image, kCryptHeaderSize);
  if (status == STATUS_SUCCESS) status = Sync();
  if (status == STATUS_SUCCESS) status = Write(trailer_at, sector, kTrailerSize);
  if (status == STATUS_SUCCESS) status = Sync();
  return status;
}

void CCryptPartManager::ScanGenerations() {
  std::vector<uint8_t> copy;
  HeaderTrailer t;
  if (ReadCopy(&copy, &t) && t.generation > m_generation_floor) {
    m_generation_floor = static_cast<uint32_t>(t.generation);
  }
  for (uint32_t i = 0; i < kRingSlots; ++i) {
    uint8_t sector[kTrailerSize];
    const uint64_t at = m_header_offset + kRingOffset + i * kRingSlotStride + kRingTrailerInSlot;
    if (Read(at, sector, kTrailerSize) == STATUS_SUCCESS && DecodeTrailer(sector, &t) &&
        t.kind == kTrailerKindRing && t.disk_size == disk_size() &&
        t.generation > m_generation_floor && t.generation <= UINT32_MAX) {
      m_generation_floor = static_cast<uint32_t>(t.generation);
    }
  }
}

NtStatus CCryptPartManager::Commit(std::vector<uint8_t> image, bool keep_current) {
  const uint64_t now = SystemTimeAs1601();
  NtStatus status = STATUS_SUCCESS;
  // Versions kept from before a writer without copies rewrote the primary
  // stay older than the new one.
  ScanGenerations();
  // Such a writer may have changed a password that those versions still
  // open, and it could not reseal them: they go.
  if (!m_current.empty() && m_generation == 0) status = WipeRing();
  if (status != STATUS_SUCCESS) return status;
  if (keep_current && !m_current.empty()) {
    // The copy holds the current header before the primary is touched, so
    // a torn primary always has a whole header to come back from.
    std::vector<uint8_t> copy;
    HeaderTrailer t;
    uint64_t written = now;
    if (ReadCopy(&copy, &t) && copy == m_current) {
      written = t.time;
    } else {
      status = WriteSlot(m_header_offset + kCopyImageOffset,
                         m_header_offset + kCopyTrailerOffset, m_current.data(),
                         kTrailerKindCopy, 0, now);
    }
    const uint32_t slot = m_generation % kRingSlots;
    const uint64_t slot_at = m_header_offset + kRingOffset + slot * kRingSlotStride;
    if (status == STATUS_SUCCESS) {
      status = WriteSlot(slot_at, slot_at + kRingTrailerInSlot, m_current.data(),
                         kTrailerKindRing, slot, written);
    }
    if (status != STATUS_SUCCESS) return status;
  }
  const uint32_t top = m_generation > m_generation_floor ? m_generation : m_generation_floor;
  const uint32_t generation = top + 1;
  StampGeneration(image.data(), generation);
  const uint64_t copy_at = m_header_offset + kCopyImageOffset;
  const uint64_t copy_trailer_at = m_header_offset + kCopyTrailerOffset;
  if (keep_current) {
    status = Write(m_header_offset, image.data(), image.size());
    if (status == STATUS_SUCCESS) status = Sync();
    if (status == STATUS_SUCCESS) {
      status = WriteSlot(copy_at, copy_trailer_at, image.data(), kTrailerKindCopy, 0, now);
    }
  } else {
    // The new header reaches the copy first: the old one is then whole only
    // in the primary, and a reader that finds the newer copy beside it (or
    // a torn primary) puts the new one in its place.
    status = WriteSlot(copy_at, copy_trailer_at, image.data(), kTrailerKindCopy, 0, now);
    if (status == STATUS_SUCCESS) status = Write(m_header_offset, image.data(), image.size());
    if (status == STATUS_SUCCESS) status = Sync();
  }
  if (status != STATUS_SUCCESS) return status;
  m_current = std::move(image);
  m_generation = generation;
  m_generation_floor = generation;
  return STATUS_SUCCESS;
}

NtStatus CCryptPartManager::WipeRing() {
  const std::vector<uint8_t> zeros(kRingSlotStride, 0);
  std::vector<uint8_t> ring(kRingSlots * kRingSlotStride);
  const bool readable =
      Read(m_header_offset + kRingOffset, ring.data(), ring.size()) == STATUS_SUCCESS;
  bool wrote = false;
  for (uint32_t i = 0; i < kRingSlots; ++i) {
    const uint8_t* slot = ring.data() + i * kRingSlotStride;
    if (readable && std::all_of(slot, slot + kRingSlotStride, [](uint8_t b) { return b == 0; })) {
      continue;
    }
    NtStatus status =
        Write(m_header_offset + kRingOffset + i * kRingSlotStride, zeros.data(), zeros.size());
    if (status != STATUS_SUCCESS) return status;
    wrote = true;
  }
  return wrote ? Sync() : STATUS_SUCCESS;
}

NtStatus CCryptPartManager::ScrubRing(const uint8_t* old_disk_key, uint32_t old_disk_key_len,
                                      const uint8_t* new_disk_key, uint32_t new_disk_key_len,
                                      const VersionEdit& edit) {
  const bool same_key = old_disk_key_len == new_disk_key_len &&
                        (old_disk_key_len == 0 ||
                         std::memcmp(old_disk_key, new_disk_key, old_disk_key_len) == 0);
  const std::vector<uint8_t> zeros(kRingSlotStride, 0);
  std::vector<uint8_t> ring(kRingSlots * kRingSlotStride);
  if (Read(m_header_offset + kRingOffset, ring.data(), ring.size()) != STATUS_SUCCESS) {
    return WipeRing();  // what cannot be read cannot be checked: the whole ring goes
  }
  for (uint32_t i = 0; i < kRingSlots; ++i) {
    const uint8_t* slot = ring.data() + i * kRingSlotStride;
    const uint64_t at = m_header_offset + kRingOffset + i * kRingSlotStride;
    HeaderTrailer t;
    const bool counts = DecodeTrailer(slot + kRingTrailerInSlot, &t) && t.slot == i &&
                        TrailerMatches(t, kTrailerKindRing, disk_size(), slot);
    if (counts) {
      // Edited the way the current header was: same derivation for resealed
      // records, derivations done once.
      CCryptHeader version;
      version.ShareKdfContext(m_header);
      if (version.ParseHeader(slot, old_disk_key, old_disk_key_len) == STATUS_SUCCESS) {
        const bool edited = edit && edit(version);
        if (!edited && same_key) continue;
        std::vector<uint8_t> resealed(kCryptHeaderSize, 0);
        NtStatus status = version.GetHeaderBuf(resealed.data(), new_disk_key, new_disk_key_len);
        if (status != STATUS_SUCCESS) return status;
        StampGeneration(resealed.data(), ImageGeneration(slot));
        status = WriteSlot(at, at + kRingTrailerInSlot, resealed.data(), kTrailerKindRing, i,
                           t.time);
        if (status != STATUS_SUCCESS) return status;
        continue;
      }
    } else if (std::all_of(slot, slot + kRingSlotStride, [](uint8_t b) { return b == 0; })) {
      continue;
    }
    // A version the old disk key does not open (an earlier disk password,
    // another writer's), or the remains of a torn one: nothing of it stays.
    NtStatus status = Write(at, zeros.data(), zeros.size());
    if (status == STATUS_SUCCESS) status = Sync();
    if (status != STATUS_SUCCESS) return status;
  }
  return STATUS_SUCCESS;
}

NtStatus CCryptPartManager::ReadAndParseHeader(const uint8_t* disk_key,
                                               uint32_t disk_key_len) {
  static const char kFn[] = "CCryptPartManager::ReadAndParseHeader";
  SARVO_TRACE(CDriverTrace::kLevelProgress, kFn);
  if (!m_disk) {
    SARVO_TRACE_ERROR(kFn, STATUS_NO_MEMORY);
    return STATUS_NO_MEMORY;
  }
  NtStatus status = GetCryptHeaderOffset();
  if (status != STATUS_SUCCESS) return status;
  m_current.clear();
  m_generation = 0;
  m_erased_with_copy = false;
  std::vector<uint8_t> image(kCryptHeaderSize);
  uint64_t done = 0;
  status = CScsiIO::ReadRaw(m_disk->transport(), image.data(), m_header_offset,
                            image.size(), &done);
  const bool readable = status == STATUS_SUCCESS && done == kCryptHeaderSize;
  if (status == STATUS_SUCCESS && !readable) status = STATUS_CRYPT_NO_HEADER;
  if (readable) status = m_header.ParseHeader(image.data(), disk_key, disk_key_len);
  std::vector<uint8_t> copy;
  HeaderTrailer trailer;
  if (status == STATUS_SUCCESS) {
    m_current = image;
    m_generation = ImageGeneration(image.data());
    // Both whole and different: the higher generation is the newer one. A
    // primary of generation 0 comes from a writer that keeps no copy.
    const bool newer_copy = m_generation != 0 && ReadCopy(&copy, &trailer) &&
                            copy != image && trailer.generation > m_generation;
    if (!newer_copy) return STATUS_SUCCESS;
    const NtStatus copy_status = m_header.ParseHeader(copy.data(), disk_key, disk_key_len);
    if (copy_status == STATUS_CRYPT_WRONG_PASSWORD ||
        copy_status == STATUS_CRYPT_PASSWORD_REQUIRED) {
      // The disk password changed and the primary was not rewritten yet:
      // the old one no longer opens the disk.
      m_current.clear();
      m_generation = 0;
      SARVO_TRACE_ERROR(kFn, copy_status);
      return copy_status;
    }
    if (copy_status != STATUS_SUCCESS) {
      return m_header.ParseHeader(image.data(), disk_key, disk_key_len);
    }
  } else {
    // Damage is a primary that cannot be read, does not parse or is torn,
    // beside a whole copy for this disk. Only a primary of zeros is an
    // erased header (a disk restored to normal): it stays erased, and a
    // copy beside it is only offered. Another version or a missing
    // password is no damage either.
    const bool erased = readable && status == STATUS_CRYPT_NO_HEADER &&
                        std::all_of(image.begin(), image.end(), [](uint8_t b) { return b == 0; });
    const bool damaged = !readable || status == STATUS_CRYPT_HEADER_CORRUPT ||
                         status == STATUS_CRYPT_WRONG_PASSWORD ||
                         (status == STATUS_CRYPT_NO_HEADER && !erased);
    const bool copy_whole = ReadCopy(&copy, &trailer);
    m_erased_with_copy = erased && copy_whole;
    // A whole primary that another key seals is damage only as the torn
    // end of a password change, whose copy is newer: never one written
    // without copies (generation 0), which wins over a copy as ever.
    const uint32_t primary_generation = ImageGeneration(image.data());
    if (!damaged || !copy_whole || copy == image ||
        (status == STATUS_CRYPT_WRONG_PASSWORD &&
         (primary_generation == 0 || trailer.generation < primary_generation))) {
      SARVO_TRACE_ERROR(kFn, status);
      return status;
    }
    const NtStatus copy_status = m_header.ParseHeader(copy.data(), disk_key, disk_key_len);
    if (copy_status != STATUS_SUCCESS) {
      // The whole copy tells why the disk does not open (a password it
      // needs), unless the primary's own answer was already that.
      if (status != STATUS_CRYPT_WRONG_PASSWORD) status = copy_status;
      SARVO_TRACE_ERROR(kFn, status);
      return status;
    }
  }
  // The copy is the header: the primary is rewritten from it.
  SARVO_TRACE_MSG(CDriverTrace::kLevelProgress, kFn, "Primary header repaired from its copy");
  m_current = copy;
  m_generation = static_cast<uint32_t>(trailer.generation);
  NtStatus repair = Write(m_header_offset, copy.data(), copy.size());
  if (repair == STATUS_SUCCESS) repair = Sync();
  // A disk that takes no writes still reads.
  if (repair != STATUS_SUCCESS) SARVO_TRACE_ERROR(kFn, repair);
  return STATUS_SUCCESS;
}

NtStatus CCryptPartManager::FlushCryptHeader(const uint8_t* disk_key,
                                             uint32_t disk_key_len) {
  static const char kFn[] = "CCryptPartManager::FlushCryptHeader";
  if (!m_disk) {
    SARVO_TRACE_ERROR(kFn, STATUS_NO_MEMORY);
    return STATUS_NO_MEMORY;
  }
  if (m_header_offset == 0) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  std::vector<uint8_t> image(kCryptHeaderSize, 0);
  NtStatus status = m_header.GetHeaderBuf(image.data(), disk_key, disk_key_len);
  if (status == STATUS_SUCCESS) status = Commit(std::move(image));
  if (status != STATUS_SUCCESS) SARVO_TRACE_ERROR(kFn, status);
  return status;
}

NtStatus CCryptPartManager::FlushForgetting(const uint8_t* old_disk_key,
                                            uint32_t old_disk_key_len,
                                            const uint8_t* new_disk_key,
                                            uint32_t new_disk_key_len, const VersionEdit& edit) {
  static const char kFn[] = "CCryptPartManager::FlushForgetting";
  if (!m_disk || m_header_offset == 0) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  std::vector<uint8_t> image(kCryptHeaderSize, 0);
  NtStatus status = m_header.GetHeaderBuf(image.data(), new_disk_key, new_disk_key_len);
  // The kept versions forget first: until the new header is written, the
  // old one stays current and whole.
  if (status == STATUS_SUCCESS) {
    status = ScrubRing(old_disk_key, old_disk_key_len, new_disk_key, new_disk_key_len, edit);
  }
  if (status == STATUS_SUCCESS) status = Commit(std::move(image), false);
  if (status != STATUS_SUCCESS) SARVO_TRACE_ERROR(kFn, status);
  return status;
}

NtStatus CCryptPartManager::CreateCryptHeader() {
  static const char kFn[] = "CCryptPartManager::CreateCryptHeader";
  if (!m_disk) {
    SARVO_TRACE_ERROR(kFn, STATUS_NO_MEMORY);
    return STATUS_NO_MEMORY;
  }
  // The disk must hold a header before sector 0 is rewritten.
  NtStatus status = GetCryptHeaderOffset();
  if (status != STATUS_SUCCESS) return status;
  // A header already here goes into the version ring when the new one is
  // written; the new one continues the generations kept.
  LoadCurrentImage();
  if (m_erased_with_copy) {
    // The copy of an erased header is kept too: it may still be wanted.
    HeaderTrailer t;
    if (ReadCopy(&m_current, &t)) m_generation = ImageGeneration(m_current.data());
  }
  ScanGenerations();
  status = CMBRHandler::GenMBR(m_fresh_mbr, 0, 0, kMbrPartitionType);
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  m_has_fresh_mbr = true;
  SecretBytes<kHeaderSaltSize> salt;
  if (!GetRandomBytes(salt.data(), salt.size())) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  m_header.SetSaltAndTime(salt.data(), SystemTimeAs1601());
  return STATUS_SUCCESS;
}

NtStatus CCryptPartManager::WriteFreshMbr() {
  static const char kFn[] = "CCryptPartManager::WriteFreshMbr";
  if (!m_disk || !m_has_fresh_mbr) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  uint64_t done = 0;
  NtStatus status = CScsiIO::WriteRaw(m_disk->transport(), m_fresh_mbr, 0, kSectorSize, &done);
  if (status != STATUS_SUCCESS) SARVO_TRACE_ERROR(kFn, status);
  return status;
}

NtStatus CCryptPartManager::RestoreDisk(bool new_partition, bool header_only) {
  static const char kFn[] = "CCryptPartManager::RestoreDisk";
  if (!m_disk) {
    SARVO_TRACE_ERROR(kFn, STATUS_NO_MEMORY);
    return STATUS_NO_MEMORY;
  }
  NtStatus status = GetCryptHeaderOffset();
  if (status != STATUS_SUCCESS) return status;
  uint8_t sector[kSectorSize] = {};
  if (!header_only && new_partition) {
    const uint64_t capacity = m_header_offset + kHeaderDistanceFromEnd;
    const uint64_t size = (capacity - kRestoreReserve) / (1 << 20) * (1 << 20);
    status = CMBRHandler::GenMBR(sector, size, kRestorePartitionStart, kMbrPartitionType);
    if (status != STATUS_SUCCESS) {
      SARVO_TRACE_ERROR(kFn, status);
      return status;
    }
  }
  // The header goes first: a power cut between the two writes leaves the
  // old table without a header, never a new partition over the space that
  // a still readable header gives to encrypted partitions.
  std::vector<uint8_t> zeros(kCryptHeaderSize, 0);
  uint64_t done = 0;
  status = CScsiIO::WriteRaw(m_disk->transport(), zeros.data(), m_header_offset,
                             zeros.size(), &done);
  // Without its signature the header is gone for every reader; then the
  // copy, the earlier versions and the marks go as well, all before sector 0.
  if (status == STATUS_SUCCESS) {
    zeros.assign(kHeaderStoreEnd - kCopyImageOffset, 0);
    status = Write(m_header_offset + kCopyImageOffset, zeros.data(), zeros.size());
  }
  if (status == STATUS_SUCCESS) status = Sync();
  if (status == STATUS_SUCCESS && !header_only) {
    status = CScsiIO::WriteRaw(m_disk->transport(), sector, 0, kSectorSize, &done);
  }
  if (status != STATUS_SUCCESS) SARVO_TRACE_ERROR(kFn, status);
  return status;
}

void CCryptPartManager::LoadCurrentImage() {
  m_current.clear();
  m_generation = 0;
  m_erased_with_copy = false;
  std::vector<uint8_t> image(kCryptHeaderSize);
  std::vector<uint8_t> copy;
  HeaderTrailer t;
  const bool readable = Read(m_header_offset, image.data(), image.size()) == STATUS_SUCCESS;
  const bool copy_whole = ReadCopy(&copy, &t);
  if (readable && ImageIntact(image.data())) {
    // A newer whole copy beside it: the primary's write did not happen.
    const uint32_t g = ImageGeneration(image.data());
    m_current = copy_whole && g != 0 && t.generation > g ? std::move(copy) : std::move(image);
  } else if (copy_whole &&
             (!readable || !std::all_of(image.begin(), image.end(),
                                        [](uint8_t b) { return b == 0; }))) {
    m_current = std::move(copy);  // a damaged primary: the copy is current
  } else {
    m_erased_with_copy = copy_whole;
  }
  if (!m_current.empty()) m_generation = ImageGeneration(m_current.data());
}

NtStatus CCryptPartManager::ListStoredHeaders(std::vector<StoredHeader>* headers) {
  static const char kFn[] = "CCryptPartManager::ListStoredHeaders";
  headers->clear();
  if (!m_disk) return STATUS_NO_MEMORY;
  NtStatus status = GetCryptHeaderOffset();
  if (status != STATUS_SUCCESS) return status;
  LoadCurrentImage();
  ScanGenerations();
  if (m_erased_with_copy) {
    StoredHeader h;
    HeaderTrailer t;
    if (ReadCopy(&h.image, &t)) {
      h.generation = t.generation;
      h.time = t.time;
      h.erased_copy = true;
      headers->push_back(std::move(h));
    }
  }
  if (!m_current.empty()) {
    StoredHeader h;
    h.generation = m_generation;
    h.current = true;
    std::vector<uint8_t> copy;
    HeaderTrailer t;
    if (ReadCopy(&copy, &t) && copy == m_current) h.time = t.time;
    h.image = m_current;
    headers->push_back(std::move(h));
  }
  std::vector<uint8_t> ring(kRingSlots * kRingSlotStride);
  status = Read(m_header_offset + kRingOffset, ring.data(), ring.size());
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  std::vector<StoredHeader> earlier;
  for (uint32_t i = 0; i < kRingSlots; ++i) {
    const uint8_t* slot = ring.data() + i * kRingSlotStride;
    HeaderTrailer t;
    if (!DecodeTrailer(slot + kRingTrailerInSlot, &t) || t.slot != i ||
        !TrailerMatches(t, kTrailerKindRing, disk_size(), slot)) {
      continue;
    }
    std::vector<uint8_t> image(slot, slot + kCryptHeaderSize);
    if (image == m_current) continue;  // an update that did not happen
    StoredHeader h;
    h.generation = t.generation;
    h.time = t.time;
    h.image = std::move(image);
    earlier.push_back(std::move(h));
  }
  std::sort(earlier.begin(), earlier.end(), [](const StoredHeader& a, const StoredHeader& b) {
    return a.generation > b.generation;
  });
  for (StoredHeader& h : earlier) headers->push_back(std::move(h));
  return STATUS_SUCCESS;
}

NtStatus CCryptPartManager::RestoreHeaderImage(const uint8_t* image, const uint8_t* disk_key,
                                               uint32_t disk_key_len) {
  static const char kFn[] = "CCryptPartManager::RestoreHeaderImage";
  if (!m_disk) return STATUS_NO_MEMORY;
  NtStatus status = GetCryptHeaderOffset();
  if (status != STATUS_SUCCESS) return status;
  if (!ImageIntact(image)) {
    SARVO_TRACE_ERROR(kFn, STATUS_CRYPT_HEADER_CORRUPT);
    return STATUS_CRYPT_HEADER_CORRUPT;
  }
  status = m_header.ParseHeader(image, disk_key, disk_key_len);
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  // Every partition must end before the MBR backup below the header area.
  const uint64_t limit = m_header_offset - kSectorSize;
  for (const auto& [start, record] : m_header.partitions()) {
    const uint64_t size = PartRecordSize(record);
    if (size == 0 || start > limit || size > limit - start) {
      SARVO_TRACE_ERROR(kFn, STATUS_INVALID_PARAMETER);
      return STATUS_INVALID_PARAMETER;
    }
  }
  LoadCurrentImage();
  ScanGenerations();
  status = Commit(std::vector<uint8_t>(image, image + kCryptHeaderSize));
  if (status != STATUS_SUCCESS) SARVO_TRACE_ERROR(kFn, status);
  return status;
}

NtStatus CCryptPartManager::ReadMountMarks(MountMarks* marks) {
  *marks = MountMarks{};
  if (!m_disk) return STATUS_NO_MEMORY;
  NtStatus status = GetCryptHeaderOffset();
  if (status != STATUS_SUCCESS) return status;
  uint8_t sectors[2 * kTrailerSize];
  static_assert(kMarkSlotOffset[1] == kMarkSlotOffset[0] + kTrailerSize);
  status = Read(m_header_offset + kMarkSlotOffset[0], sectors, sizeof(sectors));
  if (status != STATUS_SUCCESS) return status;
  bool found = false;
  for (int i = 0; i < 2; ++i) {
    MountMarks m;
    if (DecodeMarks(sectors + i * kTrailerSize, disk_size(), &m) &&
        (!found || m.sequence > marks->sequence)) {
      *marks = std::move(m);
      found = true;
    }
  }
  return STATUS_SUCCESS;
}

NtStatus CCryptPartManager::WriteMountMarks(MountMarks* marks) {
  if (!m_disk) return STATUS_NO_MEMORY;
  NtStatus status = GetCryptHeaderOffset();
  if (status != STATUS_SUCCESS) return status;
  // The two slots take turns: a torn write leaves the other one whole.
  ++marks->sequence;
  uint8_t sector[kTrailerSize];
  EncodeMarks(*marks, disk_size(), sector);
  status = Write(m_header_offset + kMarkSlotOffset[marks->sequence & 1], sector, kTrailerSize);
  if (status == STATUS_SUCCESS) status = Sync();
  return status;
}

}  // namespace sarvo
