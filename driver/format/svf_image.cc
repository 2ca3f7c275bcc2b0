// SVF images: create, open, re-key, and block I/O with lazy allocation.
#include "driver/format/svf_image.h"

#include <cstring>
#include <mutex>
#include <new>

#include "driver/base/byte_order.h"
#include "driver/base/driver_trace.h"
#include "driver/crypto/crc32.h"
#include "driver/crypto/pbkdf2.h"
#include "driver/crypto/random_pool.h"
#include "driver/crypto/secure_wipe.h"
#include "driver/format/filler_crc.h"
#include "driver/format/format_constants.h"

namespace sarvo {
namespace {

constexpr size_t kHeaderCrcOffset = 12;
constexpr size_t kSaltOffset = 16;
constexpr size_t kSaltSize = 64;
constexpr size_t kSealedOffset = 80;
constexpr size_t kSealedSize = kSvfHeaderSize - kSealedOffset;  // 432
constexpr size_t kCheckOffset = 80;
constexpr size_t kInnerCrcOffset = 84;
constexpr size_t kBlockSizeOffset = 88;
constexpr size_t kTableOffsetOffset = 92;
constexpr size_t kBlockCountOffset = 96;
constexpr size_t kDataOffsetOffset = 100;
constexpr size_t kFlagsOffset = 104;
constexpr size_t kKeyBlockOffset = 112;
constexpr size_t kKeyBlockSize = 128;
constexpr size_t kPaddingOffset = 240;
constexpr size_t kPaddingSize = 272;


// Seals or opens the 432-byte area with the key derived from the password:
// by the descriptor at 16 in minor version 2, else legacy over the salt.
NtStatus SealHeader(uint8_t* header, const uint8_t* key, uint32_t key_len,
                    bool encrypt) {
  SecretBytes<kDerivedKeySize> password_key;
  if (LoadLE32(header + 8) == kSvfMinorKdf) {
    KdfDescriptor d;
    NtStatus status = DecodeKdfDescriptor(header + kSaltOffset, &d);
    // The 16 bytes after the descriptor are zero, as a descriptor's own
    // reserved bytes are.
    for (size_t i = kKdfDescriptorSize; i < kSaltSize; ++i) {
      if (header[kSaltOffset + i] != 0) status = STATUS_CRYPT_BAD_KDF;
    }
    if (status == STATUS_SUCCESS) {
      status = DeriveRecordKey(&d, nullptr, key, key_len, nullptr, password_key.data());
    }
    if (status != STATUS_SUCCESS) return status;
  } else {
    DeriveKey(key, key_len, header + kSaltOffset, password_key.data());
  }
  std::unique_ptr<CAesXtsCipher> cipher(new (std::nothrow) CAesXtsCipher());
  if (!cipher) return STATUS_NO_MEMORY;
  if (!cipher->Init(kXtsDataUnitSize) ||
      !cipher->SetKey(password_key.data(), kXtsKeySize, kAes256)) {
    return STATUS_UNSUCCESSFUL;
  }
  uint8_t* area = header + kSealedOffset;
  bool ok = encrypt ? cipher->Encrypt(area, area, kSealedSize, kTweakBase)
                    : cipher->Decrypt(area, area, kSealedSize, kTweakBase);
  return ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

bool KeyArgsValid(const uint8_t* key, uint32_t key_len) {
  return key_len <= kDerivedKeySize && (key_len == 0 || key != nullptr);
}

// Checks a stored header and opens its sealed area in place with the key.
NtStatus OpenHeaderBytes(uint8_t* header, const uint8_t* key, uint32_t key_len) {
  if (LoadLE32(header) != kSvfSignature) return STATUS_CRYPT_NOT_SVF;
  if (LoadLE32(header + 4) != kSvfMajor ||
      (LoadLE32(header + 8) != kSvfMinor && LoadLE32(header + 8) != kSvfMinorKdf)) {
    return STATUS_CRYPT_BAD_VERSION;
  }
  if (CrcWithFiller(header, kSvfHeaderSize, kHeaderCrcOffset) !=
      LoadLE32(header + kHeaderCrcOffset)) {
    return STATUS_CRYPT_HEADER_CORRUPT;
  }
  NtStatus status = SealHeader(header, key, key_len, false);
  if (status != STATUS_SUCCESS) return status;
  if (LoadLE32(header + kCheckOffset) != kSvfCheckValue ||
      CrcWithFiller(header + kSealedOffset, kSealedSize,
                    kInnerCrcOffset - kSealedOffset) !=
          LoadLE32(header + kInnerCrcOffset)) {
    return STATUS_CRYPT_WRONG_PASSWORD;
  }
  if ((LoadLE32(header + kFlagsOffset) & kSvfFlagRequired) == 0) {
    return STATUS_CRYPT_BAD_VERSION;
  }
  // The layout fields must be the ones this format writes before any size
  // taken from them is used.
  const uint32_t count = LoadLE32(header + kBlockCountOffset);
  if (LoadLE32(header + kBlockSizeOffset) != kSvfBlockSize ||
      LoadLE32(header + kTableOffsetOffset) != kSvfHeaderSize || count == 0 ||
      count == kSvfNoSlot ||
      LoadLE32(header + kDataOffsetOffset) !=
          kSvfHeaderSize + SvfTableBytes(count)) {
    return STATUS_CRYPT_HEADER_CORRUPT;
  }
  return STATUS_SUCCESS;
}

// What a damaged primary header reads as (or a failed read of it): the copy
// may stand in. A wrong password or bad arguments are no damage.
bool PrimaryDamaged(NtStatus status) {
  return status == STATUS_CRYPT_NOT_SVF || status == STATUS_CRYPT_BAD_VERSION ||
         status == STATUS_CRYPT_HEADER_CORRUPT;
}

}  // namespace

uint64_t SvfTableBytes(uint64_t block_count) {
  return (block_count * 4 + kSvfHeaderSize - 1) / kSvfHeaderSize * kSvfHeaderSize;
}

CSVFImage::CSVFImage(IFileSystem& fs) : m_fs(fs) {}

CSVFImage::~CSVFImage() { Release(); }

size_t CSVFImage::table_bytes() const {
  return static_cast<size_t>(SvfTableBytes(m_block_count));
}

uint32_t CSVFImage::table_entry(uint32_t block) const {
  if (!m_table || block >= m_block_count) return kSvfNoSlot;
  std::shared_lock<std::shared_mutex> lock(m_table_lock);
  return LoadLE32(m_table.get() + 4 * static_cast<size_t>(block));
}

void CSVFImage::SetTableEntry(uint32_t block, uint32_t slot) {
  std::unique_lock<std::shared_mutex> lock(m_table_lock);
  uint8_t* entry = m_table.get() + 4 * static_cast<size_t>(block);
  const bool was_absent = LoadLE32(entry) == kSvfNoSlot;
  if (was_absent && slot != kSvfNoSlot) --m_absent;
  if (!was_absent && slot == kSvfNoSlot) ++m_absent;
  StoreLE32(entry, slot);
}

void CSVFImage::Release() {
  if (m_table) SecureWipe(m_table.get(), table_bytes());
  m_table.reset();
  if (m_block) SecureWipe(m_block.get(), m_block_size);
  m_block.reset();
  m_file.reset();
  m_next_slot = 0;
  m_dirty_units.clear();
  m_free_slots.clear();
  m_host_full = false;
  {
    std::lock_guard<std::mutex> lock(m_space_mutex);
    m_space = SpaceInfo();
  }
  std::memset(m_raw, 0, sizeof(m_raw));
  m_keeps_copy = false;
  m_copy_at = 0;
}

NtStatus CSVFImage::GetFileIdentity(FileIdentity* identity) const {
  if (!m_file) return STATUS_UNSUCCESSFUL;
  return m_file->GetIdentity(identity);
}

NtStatus CSVFImage::OpenFile(const std::string& path, FileOpenMode mode) {
  m_file.reset();
  if (path.empty()) return STATUS_INVALID_PARAMETER;
  return m_fs.Open(path, mode, &m_file);
}

NtStatus CSVFImage::Create(const std::string& path, const uint8_t* key,
                           uint32_t key_len, uint64_t virtual_size,
                           const CreateCheck& check) {
  static const char kFn[] = "CSVFImage::Create";
  const uint64_t blocks =
      (virtual_size + kSvfBlockSize - 1) / kSvfBlockSize;
  if (path.empty() || virtual_size < kSvfMinSize || blocks >= kSvfNoSlot ||
      !KeyArgsValid(key, key_len)) {
    SARVO_TRACE_ERROR(kFn, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  Release();
  // Never truncated on opening: an existing file is only replaced once
  // every check passed.
  bool created = true;
  std::unique_ptr<IFile> file;
  NtStatus status = m_fs.Open(path, FileOpenMode::kCreateNew, &file);
  if (status == STATUS_OBJECT_NAME_COLLISION) {
    created = false;
    status = m_fs.Open(path, FileOpenMode::kOpenExisting, &file);
  }
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  FileIdentity identity;
  status = file->GetIdentity(&identity);
  if (status == STATUS_SUCCESS && check) status = check(*file);
  if (status == STATUS_SUCCESS) {
    m_file = std::move(file);
    status = WriteNewImage(key, key_len, blocks, !created);
    if (status == STATUS_SUCCESS) status = m_file->Flush();
    if (status == STATUS_SUCCESS) RefreshSpace();
  }
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    Release();
    file.reset();
    // A file made here goes again; nothing is left behind.
    if (created) m_fs.RemoveIfSame(path, identity);
    return status;
  }
  return STATUS_SUCCESS;
}

NtStatus CSVFImage::WriteNewImage(const uint8_t* key, uint32_t key_len,
                                  uint64_t blocks, bool replace) {
  static const char kFn[] = "CSVFImage::Create";
  SecretBytes<kSvfHeaderSize> header;
  uint8_t* h = header.data();
  StoreLE32(h, kSvfSignature);
  StoreLE32(h + 4, kSvfMajor);
  NtStatus kdf_status = PutHeaderKdf(h, true);
  if (kdf_status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, kdf_status);
    return kdf_status;
  }
  m_block_size = kSvfBlockSize;
  m_block_count = static_cast<uint32_t>(blocks);
  m_table_offset = kSvfHeaderSize;
  m_data_offset = kSvfHeaderSize + SvfTableBytes(blocks);
  m_next_slot = 0;
  StoreLE32(h + kBlockSizeOffset, m_block_size);
  StoreLE32(h + kTableOffsetOffset, static_cast<uint32_t>(m_table_offset));
  StoreLE32(h + kBlockCountOffset, m_block_count);
  StoreLE32(h + kDataOffsetOffset, static_cast<uint32_t>(m_data_offset));
  StoreLE32(h + kFlagsOffset, kSvfFlagRequired | kSvfFlagCopy);
  if (!GetRandomBytes(h + kKeyBlockOffset, kKeyBlockSize) ||
      !GetRandomBytes(h + kPaddingOffset, kPaddingSize)) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  StoreLE32(h + kCheckOffset, kSvfCheckValue);

  if (!Init(kXtsDataUnitSize) ||
      !SetKey(h + kKeyBlockOffset, kXtsKeySize, kAes256)) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  StoreLE32(h + kInnerCrcOffset,
            CrcWithFiller(h + kSealedOffset, kSealedSize,
                          kInnerCrcOffset - kSealedOffset));
  NtStatus status = SealHeader(h, key, key_len, true);
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  StoreLE32(h + kHeaderCrcOffset,
            CrcWithFiller(h, kSvfHeaderSize, kHeaderCrcOffset));

  const size_t t = table_bytes();
  m_table.reset(new (std::nothrow) uint8_t[t]);
  std::unique_ptr<uint8_t[]> sealed(new (std::nothrow) uint8_t[t]);
  m_block.reset(new (std::nothrow) uint8_t[m_block_size]);
  if (!m_table || !sealed || !m_block) {
    SARVO_TRACE_ERROR(kFn, STATUS_NO_MEMORY);
    return STATUS_NO_MEMORY;
  }
  std::memset(m_table.get(), 0xFF, t);
  m_absent = m_block_count;
  if (!Encrypt(m_table.get(), sealed.get(), t, kTweakBase)) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }

  // Everything is ready: only now is an existing file touched.
  if (replace) {
    status = m_file->SetSize(0);
    if (status != STATUS_SUCCESS) {
      SARVO_TRACE_ERROR(kFn, status);
      return status;
    }
  }
  size_t done = 0;
  status = m_file->WriteAt(0, h, kSvfHeaderSize, &done);
  if (status != STATUS_SUCCESS || done != kSvfHeaderSize) {
    status = STATUS_UNSUCCESSFUL;
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  status = m_file->WriteAt(m_table_offset, sealed.get(), t, &done);
  if (status != STATUS_SUCCESS || done != t) {
    status = STATUS_UNSUCCESSFUL;
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  // The copy takes the start of slot 0, which no block takes while it is
  // there.
  status = m_file->WriteAt(m_data_offset, h, kSvfHeaderSize, &done);
  if (status != STATUS_SUCCESS || done != kSvfHeaderSize) {
    status = STATUS_UNSUCCESSFUL;
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  std::memcpy(m_raw, h, kSvfHeaderSize);
  m_keeps_copy = true;
  m_copy_at = m_data_offset;
  return STATUS_SUCCESS;
}

NtStatus CSVFImage::ParseSVFHeader(uint8_t header[kSvfHeaderSize],
                                   const uint8_t* key, uint32_t key_len) {
  if (!m_file) return STATUS_UNSUCCESSFUL;
  if (!KeyArgsValid(key, key_len)) return STATUS_INVALID_PARAMETER;
  size_t done = 0;
  NtStatus status = m_file->ReadAt(0, header, kSvfHeaderSize, &done);
  if (status != STATUS_SUCCESS) return status;
  if (done < kSvfHeaderSize) return STATUS_CRYPT_NOT_SVF;
  return OpenHeaderBytes(header, key, key_len);
}

NtStatus CSVFImage::LoadHeader(const uint8_t* key, uint32_t key_len,
                               uint8_t header[kSvfHeaderSize]) {
  static const char kFn[] = "CSVFImage::LoadHeader";
  if (!KeyArgsValid(key, key_len)) return STATUS_INVALID_PARAMETER;
  size_t done = 0;
  NtStatus status = m_file->ReadAt(0, m_raw, kSvfHeaderSize, &done);
  const bool unreadable = status != STATUS_SUCCESS;
  if (status == STATUS_SUCCESS && done < kSvfHeaderSize) status = STATUS_CRYPT_NOT_SVF;
  if (status == STATUS_SUCCESS) {
    std::memcpy(header, m_raw, kSvfHeaderSize);
    status = OpenHeaderBytes(header, key, key_len);
  }
  if (!unreadable && !PrimaryDamaged(status)) return status;

  // The copy is the file's last 512 bytes, at the start of a slot.
  uint64_t size = 0;
  if (m_file->GetSize(&size) != STATUS_SUCCESS || size < 3 * kSvfHeaderSize ||
      size % kSvfHeaderSize != 0) {
    return status;
  }
  const uint64_t at = size - kSvfHeaderSize;
  uint8_t stored[kSvfHeaderSize];
  if (m_file->ReadAt(at, stored, kSvfHeaderSize, &done) != STATUS_SUCCESS ||
      done != kSvfHeaderSize) {
    return status;
  }
  SecretBytes<kSvfHeaderSize> copy;
  std::memcpy(copy.data(), stored, kSvfHeaderSize);
  const NtStatus copy_status = OpenHeaderBytes(copy.data(), key, key_len);
  // A whole copy the key does not open: the password is wrong.
  if (copy_status == STATUS_CRYPT_WRONG_PASSWORD) return copy_status;
  const uint8_t* c = copy.data();
  const uint64_t data_offset = LoadLE32(c + kDataOffsetOffset);
  if (copy_status != STATUS_SUCCESS || (LoadLE32(c + kFlagsOffset) & kSvfFlagCopy) == 0 ||
      at < data_offset || (at - data_offset) % LoadLE32(c + kBlockSizeOffset) != 0) {
    return status;
  }
  SARVO_TRACE_ERROR(kFn, status);  // the primary's damage, taken over by the copy
  std::memcpy(header, copy.data(), kSvfHeaderSize);
  std::memcpy(m_raw, stored, kSvfHeaderSize);
  m_copy_at = at;
  // The primary is written anew; the image opens from the copy even when
  // that fails.
  const NtStatus repair = WriteHeaderAt(0, m_raw);
  if (repair != STATUS_SUCCESS) SARVO_TRACE_ERROR(kFn, repair);
  return STATUS_SUCCESS;
}

NtStatus CSVFImage::WriteHeaderAt(uint64_t offset, const uint8_t header[kSvfHeaderSize]) {
  size_t done = 0;
  NtStatus status = m_file->WriteAt(offset, header, kSvfHeaderSize, &done);
  if (status == STATUS_SUCCESS && done != kSvfHeaderSize) status = STATUS_UNSUCCESSFUL;
  if (status == STATUS_SUCCESS) status = m_file->Flush();
  return status;
}

NtStatus CSVFImage::Open(const std::string& path, const uint8_t* key,
                         uint32_t key_len) {
  SecretBytes<kSvfHeaderSize> header;
  return OpenImage(path, key, key_len, header.data());
}

NtStatus CSVFImage::OpenImage(const std::string& path, const uint8_t* key,
                              uint32_t key_len, uint8_t header[kSvfHeaderSize]) {
  static const char kFn[] = "CSVFImage::Open";
  Release();
  NtStatus status = OpenFile(path, FileOpenMode::kOpenExisting);
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  status = LoadHeader(key, key_len, header);
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    Release();
    return status;
  }
  const uint8_t* h = header;
  m_table_offset = LoadLE32(h + kTableOffsetOffset);
  m_data_offset = LoadLE32(h + kDataOffsetOffset);
  m_block_size = LoadLE32(h + kBlockSizeOffset);
  m_block_count = LoadLE32(h + kBlockCountOffset);
  m_keeps_copy = (LoadLE32(h + kFlagsOffset) & kSvfFlagCopy) != 0;
  if (!Init(kXtsDataUnitSize) ||
      !SetKey(h + kKeyBlockOffset, kXtsKeySize, kAes256)) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    Release();
    return STATUS_UNSUCCESSFUL;
  }
  m_block.reset(new (std::nothrow) uint8_t[m_block_size]);
  if (!m_block) {
    SARVO_TRACE_ERROR(kFn, STATUS_NO_MEMORY);
    Release();
    return STATUS_NO_MEMORY;
  }
  status = ReadBlockTable();
  if (status == STATUS_SUCCESS) status = ScanBlockTable();
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    Release();
    return status;
  }
  CheckCopy();
  RefreshSpace();
  return STATUS_SUCCESS;
}

void CSVFImage::CheckCopy() {
  static const char kFn[] = "CSVFImage::CheckCopy";
  if (!m_keeps_copy) {
    m_copy_at = 0;
    return;
  }
  if (m_copy_at != 0) return;  // opened from it
  uint64_t size = 0;
  if (m_file->GetSize(&size) != STATUS_SUCCESS) return;
  uint64_t stale = 0;
  if (size >= m_data_offset + kSvfHeaderSize &&
      (size - kSvfHeaderSize - m_data_offset) % m_block_size == 0) {
    uint8_t tail[kSvfHeaderSize];
    size_t done = 0;
    if (m_file->ReadAt(size - kSvfHeaderSize, tail, kSvfHeaderSize, &done) == STATUS_SUCCESS &&
        done == kSvfHeaderSize) {
      if (std::memcmp(tail, m_raw, kSvfHeaderSize) == 0) {
        m_copy_at = size - kSvfHeaderSize;
        return;
      }
      // A copy unlike the primary (a password change cut short, or a torn
      // copy): the primary holds, and its copy goes in that place.
      if (LoadLE32(tail) == kSvfSignature) {
        stale = size - kSvfHeaderSize;
        m_copy_at = stale;
      }
    }
  }
  // Missing (a crash while the image grew) or stale: written anew.
  uint64_t slot = 0;
  NtStatus status = FirstFreeSlot(&slot);
  const uint64_t at = m_data_offset + slot * m_block_size;
  if (status == STATUS_SUCCESS) status = WriteHeaderAt(at, m_raw);
  if (status == STATUS_SUCCESS && stale != 0 && stale != at) {
    // No other header than the primary's stays behind.
    const uint8_t zeros[kSvfHeaderSize] = {};
    status = WriteHeaderAt(stale, zeros);
  }
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    m_copy_at = 0;
    return;
  }
  m_copy_at = at;
}

NtStatus CSVFImage::ScanBlockTable() {
  uint64_t size = 0;
  NtStatus status = m_file->GetSize(&size);
  if (status != STATUS_SUCCESS) return status;
  m_next_slot = 0;
  m_dirty_units.clear();
  for (uint32_t b = 0; b < m_block_count; ++b) {
    const uint32_t slot = table_entry(b);
    if (slot == kSvfNoSlot) continue;
    if (static_cast<uint64_t>(slot) + 1 > m_next_slot) m_next_slot = slot + 1ULL;
    // A crash can keep a table entry whose block never reached the file:
    // the block holds nothing yet and reads as zeros. Its slot is still
    // never handed out again (the entry stays on the medium until its
    // table unit is written).
    const uint64_t end = m_data_offset + (static_cast<uint64_t>(slot) + 1) * m_block_size;
    if (end > size) {
      StoreLE32(m_table.get() + 4 * static_cast<size_t>(b), kSvfNoSlot);
      const uint32_t unit = b / (kSvfHeaderSize / 4);
      if (m_dirty_units.empty() || m_dirty_units.back() != unit) {
        m_dirty_units.push_back(unit);
      }
    }
  }
  // Free: the slots wholly inside the file (the copy past them not
  // counted) that no entry names.
  m_free_slots.clear();
  const uint64_t in_file = size < m_data_offset ? 0 : (size - m_data_offset) / m_block_size;
  std::vector<bool> named(static_cast<size_t>(std::min<uint64_t>(in_file, m_next_slot)), false);
  for (uint32_t b = 0; b < m_block_count; ++b) {
    const uint32_t slot = table_entry(b);
    if (slot != kSvfNoSlot && slot < named.size()) named[slot] = true;
  }
  for (uint64_t n = 0; n < in_file && n < kSvfNoSlot; ++n) {
    if (n >= named.size() || !named[static_cast<size_t>(n)]) {
      m_free_slots.insert(static_cast<uint32_t>(n));
    }
  }
  uint64_t absent = 0;
  for (uint32_t b = 0; b < m_block_count; ++b) absent += table_entry(b) == kSvfNoSlot ? 1 : 0;
  m_absent = absent;
  return STATUS_SUCCESS;
}

void CSVFImage::SetNewImageKdf(const KdfDescriptor* d) {
  if (d == nullptr) {
    m_new_kdf.reset();
  } else {
    m_new_kdf = *d;
  }
}

NtStatus CSVFImage::PutHeaderKdf(uint8_t header[kSvfHeaderSize], bool fresh_image) {
  std::optional<KdfDescriptor> kdf = m_new_kdf;
  if (!kdf && !fresh_image && LoadLE32(header + 8) == kSvfMinorKdf) {
    KdfDescriptor now;
    if (DecodeKdfDescriptor(header + kSaltOffset, &now) == STATUS_SUCCESS) kdf = now;
  }
  if (!kdf) {
    // Legacy: a fresh salt only for a new image (a password change keeps
    // it, as ever).
    StoreLE32(header + 8, kSvfMinor);
    if (fresh_image && !GetRandomBytes(header + kSaltOffset, kSaltSize)) {
      return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
  }
  if (!GetRandomBytes(kdf->salt.data(), kdf->salt.size())) return STATUS_UNSUCCESSFUL;
  StoreLE32(header + 8, kSvfMinorKdf);
  std::memset(header + kSaltOffset, 0, kSaltSize);
  EncodeKdfDescriptor(*kdf, header + kSaltOffset);
  return STATUS_SUCCESS;
}

NtStatus CSVFImage::ResealHeader(uint8_t header[kSvfHeaderSize], const uint8_t* key,
                                 uint32_t key_len) {
  NtStatus kdf_status = PutHeaderKdf(header, false);
  if (kdf_status != STATUS_SUCCESS) return kdf_status;
  StoreLE32(header + kFlagsOffset, LoadLE32(header + kFlagsOffset) | kSvfFlagCopy);
  StoreLE32(header + kInnerCrcOffset,
            CrcWithFiller(header + kSealedOffset, kSealedSize,
                          kInnerCrcOffset - kSealedOffset));
  NtStatus status = SealHeader(header, key, key_len, true);
  if (status != STATUS_SUCCESS) return status;
  StoreLE32(header + kHeaderCrcOffset,
            CrcWithFiller(header, kSvfHeaderSize, kHeaderCrcOffset));
  return STATUS_SUCCESS;
}

NtStatus CSVFImage::WriteBothHeaders(const uint8_t header[kSvfHeaderSize]) {
  uint64_t size = 0;
  NtStatus status = m_file->GetSize(&size);
  if (status != STATUS_SUCCESS) return status;
  uint64_t at = m_copy_at;
  if (at == 0 || size != at + kSvfHeaderSize) {
    uint64_t slot = 0;
    status = FirstFreeSlot(&slot);
    if (status != STATUS_SUCCESS) return status;
    at = m_data_offset + slot * m_block_size;
  }
  // The copy first: a cut before the primary is whole leaves the old
  // primary (old password) or a torn one beside the new copy (new
  // password).
  status = WriteHeaderAt(at, header);
  if (status != STATUS_SUCCESS) return status;
  m_copy_at = at;
  status = WriteHeaderAt(0, header);
  if (status != STATUS_SUCCESS) return status;
  std::memcpy(m_raw, header, kSvfHeaderSize);
  m_keeps_copy = true;
  return STATUS_SUCCESS;
}

NtStatus CSVFImage::ChangePassword(const std::string& path,
                                   const uint8_t* old_key, uint32_t old_len,
                                   const uint8_t* new_key, uint32_t new_len) {
  static const char kFn[] = "CSVFImage::ChangePassword";
  if (!KeyArgsValid(new_key, new_len)) {
    SARVO_TRACE_ERROR(kFn, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  SecretBytes<kSvfHeaderSize> header;
  NtStatus status = OpenImage(path, old_key, old_len, header.data());
  if (status == STATUS_SUCCESS) status = ResealHeader(header.data(), new_key, new_len);
  if (status == STATUS_SUCCESS) {
    std::lock_guard<std::mutex> lock(m_alloc_mutex);
    status = WriteBothHeaders(header.data());
  }
  if (status != STATUS_SUCCESS) SARVO_TRACE_ERROR(kFn, status);
  Release();
  return status;
}

NtStatus CSVFImage::Rekey(const uint8_t* old_key, uint32_t old_len, const uint8_t* new_key,
                          uint32_t new_len) {
  static const char kFn[] = "CSVFImage::Rekey";
  if (!m_file || !m_table) {
    SARVO_TRACE_ERROR(kFn, STATUS_INVALID_DEVICE_REQUEST);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (!KeyArgsValid(old_key, old_len) || !KeyArgsValid(new_key, new_len)) {
    SARVO_TRACE_ERROR(kFn, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  // No block is allocated meanwhile: an allocation moves the copy.
  std::lock_guard<std::mutex> lock(m_alloc_mutex);
  SecretBytes<kSvfHeaderSize> header;
  std::memcpy(header.data(), m_raw, kSvfHeaderSize);
  NtStatus status = OpenHeaderBytes(header.data(), old_key, old_len);
  if (status == STATUS_SUCCESS) status = ResealHeader(header.data(), new_key, new_len);
  if (status == STATUS_SUCCESS) status = WriteBothHeaders(header.data());
  if (status != STATUS_SUCCESS) SARVO_TRACE_ERROR(kFn, status);
  return status;
}

NtStatus CSVFImage::ReadBlockTable() {
  static const char kFn[] = "CSVFImage::ReadBlockTable";
  if (m_table_offset == 0 || !m_file) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  const size_t t = table_bytes();
  // The table must be in the file before a buffer of its size is made.
  uint64_t file_size = 0;
  NtStatus status = m_file->GetSize(&file_size);
  if (status != STATUS_SUCCESS) return status;
  if (file_size < m_table_offset + t) {
    SARVO_TRACE_ERROR(kFn, STATUS_FILE_CORRUPT_ERROR);
    return STATUS_FILE_CORRUPT_ERROR;
  }
  if (m_table) SecureWipe(m_table.get(), t);
  m_table.reset(new (std::nothrow) uint8_t[t]);
  if (!m_table) {
    SARVO_TRACE_ERROR(kFn, STATUS_NO_MEMORY);
    return STATUS_NO_MEMORY;
  }
  size_t done = 0;
  status = m_file->ReadAt(m_table_offset, m_table.get(), t, &done);
  if (status == STATUS_SUCCESS && done != t) status = STATUS_FILE_CORRUPT_ERROR;
  if (status == STATUS_SUCCESS &&
      !Decrypt(m_table.get(), m_table.get(), t, kTweakBase)) {
    status = STATUS_UNSUCCESSFUL;
  }
  if (status != STATUS_SUCCESS) {
    m_table.reset();
    SARVO_TRACE_ERROR(kFn, status);
  }
  return status;
}

NtStatus CSVFImage::UpdateBlockTable(uint32_t block) {
  if (!m_table || block >= m_block_count) return STATUS_UNSUCCESSFUL;
  return UpdateBlockTable(block, LoadLE32(m_table.get() + 4 * static_cast<size_t>(block)));
}

NtStatus CSVFImage::UpdateBlockTable(uint32_t block, uint32_t slot) {
  if (!m_table || !m_file || block >= m_block_count) return STATUS_UNSUCCESSFUL;
  const size_t unit_start = (static_cast<size_t>(block) * 4) / 512 * 512;
  uint8_t unit[512];
  std::memcpy(unit, m_table.get() + unit_start, sizeof(unit));
  StoreLE32(unit + (static_cast<size_t>(block) * 4 - unit_start), slot);
  if (!Encrypt(unit, unit, sizeof(unit), kTweakBase + block / 128)) {
    return STATUS_UNSUCCESSFUL;
  }
  size_t done = 0;
  NtStatus status =
      m_file->WriteAt(m_table_offset + unit_start, unit, sizeof(unit), &done);
  if (status == STATUS_SUCCESS && done != sizeof(unit)) status = STATUS_UNSUCCESSFUL;
  return status;
}

NtStatus CSVFImage::FirstFreeSlot(uint64_t* slot) {
  uint64_t size = 0;
  // Without a known size no slot can be computed safely.
  NtStatus status = m_file->GetSize(&size);
  if (status != STATUS_SUCCESS) return status;
  // The copy at the end holds no block.
  if (m_copy_at != 0 && size == m_copy_at + kSvfHeaderSize) size = m_copy_at;
  if (size < m_data_offset) return STATUS_UNSUCCESSFUL;
  // The first slot wholly past the end of the file, and past every slot a
  // table entry may name: after a crash an entry can be on the medium while
  // the file never grew to its slot, and that slot must not serve a second
  // block.
  uint64_t n = (size - m_data_offset + m_block_size - 1) / m_block_size;
  if (n < m_next_slot) n = m_next_slot;
  *slot = n;
  return STATUS_SUCCESS;
}

NtStatus CSVFImage::GetNewBlockOffsetInFile(uint32_t* slot) {
  if (!m_file || slot == nullptr) return STATUS_UNSUCCESSFUL;
  uint64_t n = 0;
  NtStatus status = FirstFreeSlot(&n);
  if (status != STATUS_SUCCESS) return status;
  if (n >= kSvfNoSlot) return STATUS_DISK_FULL;
  *slot = static_cast<uint32_t>(n);
  return STATUS_SUCCESS;
}

NtStatus CSVFImage::WriteDroppedEntries() {
  while (!m_dirty_units.empty()) {
    NtStatus status = UpdateBlockTable(m_dirty_units.back() * (kSvfHeaderSize / 4));
    if (status != STATUS_SUCCESS) return status;
    m_dirty_units.pop_back();
  }
  return STATUS_SUCCESS;
}

NtStatus CSVFImage::AllocNewBlock(uint32_t block) {
  static const char kFn[] = "CSVFImage::AllocNewBlock";
  if (!m_table || !m_block || block >= m_block_count) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  // Entries dropped at opening go to the medium before the file grows over
  // their slots, so they can never come back naming a slot of other data.
  NtStatus status = WriteDroppedEntries();
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  std::memset(m_block.get(), 0, m_block_size);
  const uint64_t first_unit =
      static_cast<uint64_t>(block) * m_block_size / kXtsDataUnitSize;
  if (!Encrypt(m_block.get(), m_block.get(), m_block_size, first_unit)) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  // A free slot first: no entry names it on the medium, and the file does
  // not grow.
  const bool reuse = !m_free_slots.empty();
  uint32_t slot = 0;
  if (reuse) {
    slot = *m_free_slots.begin();
  } else {
    status = GetNewBlockOffsetInFile(&slot);
    if (status != STATUS_SUCCESS) {
      SARVO_TRACE_ERROR(kFn, status);
      return status;
    }
  }
  const uint64_t block_at = m_data_offset + static_cast<uint64_t>(slot) * m_block_size;
  // The space first (the copy's too when the file grows): a host that has
  // not got it fails this write alone, before anything is written.
  status = m_file->Reserve(block_at, m_block_size + (reuse ? 0 : kSvfHeaderSize));
  if (status == STATUS_DISK_FULL) {
    m_host_full = true;
    SARVO_TRACE_MSG(CDriverTrace::kLevelError, kFn,
                    "no space on the host for block %u (slot %u)", block, slot);
    RefreshSpace();
    return status;
  }
  // A host that cannot reserve (no fallocate there) is written without:
  // the writes below report what fails.
  size_t done = 0;
  const uint64_t old_copy = m_copy_at;
  if (!reuse) {
    // Handed out for good, even if a write below fails: a failed write may
    // still have reached the medium.
    m_next_slot = static_cast<uint64_t>(slot) + 1;
    m_copy_at = 0;  // known again once the copy is past the new block
  }
  // The block first, then the entry naming it: an entry is never written
  // for a slot whose block was not written before it.
  status = m_file->WriteAt(block_at, m_block.get(), m_block_size, &done);
  if (status == STATUS_SUCCESS && done != m_block_size) status = STATUS_DISK_FULL;
  // The header copy moves on past the block (which took its place, unless
  // a slot between was named before), under the same flush. A crash that
  // loses it leaves the primary, which writes it again at the next open.
  // A free slot lies below the copy, which stays.
  if (status == STATUS_SUCCESS && m_keeps_copy && !reuse) {
    const uint64_t copy_at = block_at + m_block_size;
    status = m_file->WriteAt(copy_at, m_raw, kSvfHeaderSize, &done);
    if (status == STATUS_SUCCESS && done != kSvfHeaderSize) status = STATUS_DISK_FULL;
    if (status == STATUS_SUCCESS && old_copy != 0 && old_copy != block_at) {
      // Left in a slot no block takes: no second header stays behind.
      const uint8_t zeros[kSvfHeaderSize] = {};
      status = m_file->WriteAt(old_copy, zeros, kSvfHeaderSize, &done);
      if (status == STATUS_SUCCESS && done != kSvfHeaderSize) status = STATUS_DISK_FULL;
    }
    if (status == STATUS_SUCCESS) m_copy_at = copy_at;
  }
  // The block (and the file's new size) is on the medium before the entry
  // is written, so no crash keeps an entry without its block.
  if (status == STATUS_SUCCESS) status = m_file->Flush();
  if (status != STATUS_SUCCESS) {
    if (status == STATUS_DISK_FULL) m_host_full = true;
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  // Published to requests served side by side only once its entry is
  // written too: a write that saw the entry and then lost it to a failed
  // table write would be reported done and read back as zeros.
  status = UpdateBlockTable(block, slot);
  // Taken either way: a failed table write may still have reached the
  // medium, and then the slot is named (it is free again at the next open
  // if not).
  if (reuse) m_free_slots.erase(slot);
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  SetTableEntry(block, slot);
  m_host_full = false;
  RefreshSpace();
  return STATUS_SUCCESS;
}

NtStatus CSVFImage::EnsureBlock(uint32_t block) {
  if (table_entry(block) != kSvfNoSlot) return STATUS_SUCCESS;
  // One allocation at a time; a request that waited for another one of the
  // same block finds it done.
  std::lock_guard<std::mutex> lock(m_alloc_mutex);
  if (table_entry(block) != kSvfNoSlot) return STATUS_SUCCESS;
  return AllocNewBlock(block);
}

NtStatus CSVFImage::ReadInOneBlock(uint8_t* buffer, uint32_t block,
                                   uint32_t offset, uint32_t len) {
  if (!m_table || block >= m_block_count ||
      static_cast<uint64_t>(offset) + len > m_block_size) {
    return STATUS_UNSUCCESSFUL;
  }
  const uint32_t slot = table_entry(block);
  if (slot == kSvfNoSlot) {
    std::memset(buffer, 0, len);
    return STATUS_SUCCESS;
  }
  size_t done = 0;
  NtStatus status = m_file->ReadAt(
      m_data_offset + static_cast<uint64_t>(slot) * m_block_size + offset,
      buffer, len, &done);
  if (status != STATUS_SUCCESS) return status;
  if (done != len) return STATUS_FILE_CORRUPT_ERROR;  // slot past the end
  const uint64_t first_unit =
      (static_cast<uint64_t>(block) * m_block_size + offset) / kXtsDataUnitSize;
  if (!Decrypt(buffer, buffer, len, first_unit)) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

NtStatus CSVFImage::WriteInOneBlock(const uint8_t* buffer, uint32_t block,
                                    uint32_t offset, uint32_t len, bool encrypted) {
  if (!m_table || !m_block || block >= m_block_count ||
      static_cast<uint64_t>(offset) + len > m_block_size) {
    return STATUS_UNSUCCESSFUL;
  }
  NtStatus status = EnsureBlock(block);
  if (status != STATUS_SUCCESS) return status;
  const uint32_t slot = table_entry(block);
  const uint64_t at = m_data_offset + static_cast<uint64_t>(slot) * m_block_size + offset;
  m_file->WillWrite(at, len);
  size_t done = 0;
  if (encrypted) {
    status = m_file->WriteAt(at, buffer, len, &done);
  } else {
    const uint64_t first_unit =
        (static_cast<uint64_t>(block) * m_block_size + offset) / kXtsDataUnitSize;
    // The block buffer is shared with allocations.
    std::lock_guard<std::mutex> lock(m_alloc_mutex);
    if (!Encrypt(buffer, m_block.get(), len, first_unit)) return STATUS_UNSUCCESSFUL;
    status = m_file->WriteAt(at, m_block.get(), len, &done);
  }
  if (status == STATUS_SUCCESS && done != len) status = STATUS_DISK_FULL;
  return status;
}

NtStatus CSVFImage::ForEachBlock(uint64_t v, uint64_t len, uint64_t* done,
                                 const std::function<NtStatus(uint32_t block, uint32_t offset,
                                                              uint32_t chunk)>& serve) {
  static const char kFn[] = "CSVFImage::ReadOrWrite";
  if (done != nullptr) *done = 0;
  if (len == 0) return STATUS_SUCCESS;
  if (done == nullptr || v % kSectorSize != 0 || len % kSectorSize != 0) {
    SARVO_TRACE_ERROR(kFn, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  // Requests beyond the virtual size never reach the block table.
  const uint64_t size = virtual_size();
  if (v > size || len > size - v) {
    SARVO_TRACE_ERROR(kFn, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  uint32_t block = static_cast<uint32_t>(v / m_block_size);
  uint32_t offset = static_cast<uint32_t>(v % m_block_size);
  while (*done < len) {
    uint64_t chunk = len - *done;
    if (chunk > m_block_size - offset) chunk = m_block_size - offset;
    if (chunk == 0) {
      SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
      return STATUS_UNSUCCESSFUL;
    }
    NtStatus status = serve(block, offset, static_cast<uint32_t>(chunk));
    if (status != STATUS_SUCCESS) {
      SARVO_TRACE_ERROR(kFn, status);
      return status;
    }
    *done += chunk;
    offset = 0;
    ++block;
  }
  return STATUS_SUCCESS;
}

NtStatus CSVFImage::ReadOrWrite(bool read, uint8_t* buffer, uint64_t v,
                                uint64_t len, uint64_t* done) {
  if (buffer == nullptr && len != 0) {
    if (done != nullptr) *done = 0;
    SARVO_TRACE_ERROR("CSVFImage::ReadOrWrite", STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  return ForEachBlock(v, len, done, [&](uint32_t block, uint32_t offset, uint32_t chunk) {
    uint8_t* at = buffer + *done;
    return read ? ReadInOneBlock(at, block, offset, chunk)
                : WriteInOneBlock(at, block, offset, chunk, false);
  });
}

NtStatus CSVFImage::FreeBlocks(const std::vector<uint32_t>& blocks) {
  static const char kFn[] = "CSVFImage::FreeBlocks";
  std::vector<std::pair<uint32_t, uint32_t>> freed;  // block, slot
  for (uint32_t block : blocks) {
    const uint32_t slot = table_entry(block);
    if (slot != kSvfNoSlot) freed.push_back({block, slot});
  }
  if (freed.empty()) return STATUS_SUCCESS;
  // The entries leave the medium (each table unit written once, then one
  // flush) before any slot may be taken again: no crash keeps an entry
  // naming a slot that holds another block. Nothing reads these blocks
  // meanwhile (a discard is ordered with the requests it overlaps).
  for (const auto& f : freed) SetTableEntry(f.first, kSvfNoSlot);
  NtStatus status = STATUS_SUCCESS;
  uint32_t last_unit = kSvfNoSlot;
  for (const auto& f : freed) {
    const uint32_t unit = f.first / (kSvfHeaderSize / 4);
    if (unit == last_unit) continue;
    last_unit = unit;
    status = UpdateBlockTable(f.first);
    if (status != STATUS_SUCCESS) break;
  }
  if (status == STATUS_SUCCESS) status = m_file->Flush();
  if (status != STATUS_SUCCESS) {
    // The blocks read as zeros; their slots stay taken until the next
    // opening finds whether their entries left the medium.
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  for (const auto& f : freed) {
    // The space goes back to the host; a host that cannot punch holes
    // keeps it, and the slot is free all the same.
    const NtStatus punch = m_file->PunchHole(
        m_data_offset + static_cast<uint64_t>(f.second) * m_block_size, m_block_size);
    if (punch != STATUS_SUCCESS && punch != STATUS_NOT_SUPPORTED) SARVO_TRACE_ERROR(kFn, punch);
    m_free_slots.insert(f.second);
  }
  RefreshSpace();
  return STATUS_SUCCESS;
}

NtStatus CSVFImage::Discard(uint64_t v, uint64_t len, uint64_t* done) {
  if (!m_table || !m_block || !m_file) {
    if (done != nullptr) *done = 0;
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  std::unique_ptr<uint8_t[]> zeros;
  std::vector<uint32_t> whole;
  NtStatus status = ForEachBlock(v, len, done, [&](uint32_t block, uint32_t offset,
                                                   uint32_t chunk) {
    if (offset == 0 && chunk == m_block_size) {
      whole.push_back(block);  // freed together below
      return STATUS_SUCCESS;
    }
    // Part of a block: zeros written where it has a slot, nothing where it
    // has none (it reads as zeros already).
    if (table_entry(block) == kSvfNoSlot) return STATUS_SUCCESS;
    if (!zeros) {
      zeros.reset(new (std::nothrow) uint8_t[m_block_size]());
      if (!zeros) return STATUS_NO_MEMORY;
    }
    return WriteInOneBlock(zeros.get(), block, offset, chunk, false);
  });
  if (status != STATUS_SUCCESS) return status;
  std::lock_guard<std::mutex> lock(m_alloc_mutex);
  status = FreeBlocks(whole);
  if (status != STATUS_SUCCESS) *done = 0;
  return status;
}

NtStatus CSVFImage::Compact(const CompactProgress& progress) {
  static const char kFn[] = "CSVFImage::Compact";
  if (!m_table || !m_block || !m_file) return STATUS_INVALID_DEVICE_REQUEST;
  std::lock_guard<std::mutex> lock(m_alloc_mutex);
  NtStatus status = WriteDroppedEntries();
  if (status == STATUS_SUCCESS) status = m_file->Flush();
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  // Which block each slot in use holds.
  std::vector<uint32_t> owner;
  for (uint32_t b = 0; b < m_block_count; ++b) {
    const uint32_t slot = table_entry(b);
    if (slot == kSvfNoSlot) continue;
    if (slot >= owner.size()) owner.resize(static_cast<size_t>(slot) + 1, kSvfNoSlot);
    owner[slot] = b;
  }
  uint32_t used = 0;
  for (uint32_t b : owner) used += b != kSvfNoSlot ? 1 : 0;
  // Blocks in slots at or past used move into free slots below used.
  uint32_t total = 0;
  for (size_t n = used; n < owner.size(); ++n) total += owner[n] != kSvfNoSlot ? 1 : 0;
  uint32_t moved = 0;
  bool go_on = !progress || progress(moved, total);
  size_t done = 0;
  for (size_t from = owner.size(); go_on && from-- > used;) {
    const uint32_t block = owner[from];
    if (block == kSvfNoSlot) continue;
    auto free_it = m_free_slots.begin();
    // Slots below used that no block holds: as many as blocks past it.
    while (free_it != m_free_slots.end() && *free_it < owner.size() &&
           owner[*free_it] != kSvfNoSlot) {
      ++free_it;
    }
    // None left below (a slot lost to a failed table write is free only
    // after the next opening): the file ends after the last slot in use.
    if (free_it == m_free_slots.end() || *free_it >= from) break;
    const uint32_t to = *free_it;
    const uint64_t from_at = m_data_offset + static_cast<uint64_t>(from) * m_block_size;
    const uint64_t to_at = m_data_offset + static_cast<uint64_t>(to) * m_block_size;
    // The data moves as it is stored: a block is encrypted by its virtual
    // position, not by its slot.
    status = m_file->ReadAt(from_at, m_block.get(), m_block_size, &done);
    if (status == STATUS_SUCCESS && done != m_block_size) status = STATUS_FILE_CORRUPT_ERROR;
    if (status == STATUS_SUCCESS) {
      status = m_file->Reserve(to_at, m_block_size);
      if (status != STATUS_DISK_FULL) status = STATUS_SUCCESS;  // as for a new block
    }
    if (status == STATUS_SUCCESS) status = m_file->WriteAt(to_at, m_block.get(), m_block_size, &done);
    if (status == STATUS_SUCCESS && done != m_block_size) status = STATUS_DISK_FULL;
    // The copy is on the medium before the entry names it, and the entry
    // before the old slot is free.
    if (status == STATUS_SUCCESS) status = m_file->Flush();
    if (status == STATUS_SUCCESS) status = UpdateBlockTable(block, to);
    if (status == STATUS_SUCCESS) status = m_file->Flush();
    if (status != STATUS_SUCCESS) break;
    SetTableEntry(block, to);
    m_free_slots.erase(to);
    owner[to] = block;
    owner[from] = kSvfNoSlot;
    m_free_slots.insert(static_cast<uint32_t>(from));
    ++moved;
    if (progress) go_on = progress(moved, total);
  }
  SecureWipe(m_block.get(), m_block_size);
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  // No entry names a slot from used on (on the medium too): the file ends
  // there, then the copy goes at that end. A cut between leaves no copy,
  // which the next opening writes again.
  size_t last = owner.size();
  while (last > 0 && owner[last - 1] == kSvfNoSlot) --last;
  used = static_cast<uint32_t>(last);
  const uint64_t end = m_data_offset + static_cast<uint64_t>(used) * m_block_size;
  status = m_file->SetSize(end);
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  m_copy_at = 0;
  m_next_slot = used;
  m_free_slots.erase(m_free_slots.lower_bound(used), m_free_slots.end());
  if (m_keeps_copy) {
    status = WriteHeaderAt(end, m_raw);
    if (status != STATUS_SUCCESS) {
      SARVO_TRACE_ERROR(kFn, status);
      return status;
    }
    m_copy_at = end;
  } else {
    status = m_file->Flush();
  }
  RefreshSpace();
  return status;
}

void CSVFImage::RefreshSpace() {
  SpaceInfo info;
  if (m_file->GetSize(&info.file_size) != STATUS_SUCCESS) return;
  if (m_file->GetSpace(&info.allocated, &info.host_free) != STATUS_SUCCESS) {
    info.allocated = info.file_size;
  }
  const uint64_t absent = m_absent.load();
  info.free_slots = static_cast<uint32_t>(m_free_slots.size());
  info.may_grow = (absent > info.free_slots ? absent - info.free_slots : 0) * m_block_size;
  std::lock_guard<std::mutex> lock(m_space_mutex);
  m_space = info;
}

NtStatus CSVFImage::GetSpace(SpaceInfo* info) {
  if (info == nullptr) return STATUS_INVALID_PARAMETER;
  {
    std::lock_guard<std::mutex> lock(m_space_mutex);
    *info = m_space;
  }
  if (info->file_size == 0) return STATUS_INVALID_DEVICE_REQUEST;  // never measured
  info->host_full = m_host_full.load();
  return STATUS_SUCCESS;
}

bool CSVFImage::EncryptFor(uint64_t v, uint64_t len, const uint8_t* in, uint8_t* out) {
  const uint64_t size = virtual_size();
  if (in == nullptr || out == nullptr || v % kSectorSize != 0 || len % kSectorSize != 0 ||
      v > size || len > size - v) {
    return false;
  }
  return len == 0 || Encrypt(in, out, static_cast<size_t>(len), v / kXtsDataUnitSize);
}

NtStatus CSVFImage::WriteEncrypted(const uint8_t* data, uint64_t v, uint64_t len,
                                   uint64_t* done) {
  if (data == nullptr && len != 0) {
    if (done != nullptr) *done = 0;
    SARVO_TRACE_ERROR("CSVFImage::ReadOrWrite", STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  return ForEachBlock(v, len, done, [&](uint32_t block, uint32_t offset, uint32_t chunk) {
    return WriteInOneBlock(data + *done, block, offset, chunk, true);
  });
}

}  // namespace sarvo
