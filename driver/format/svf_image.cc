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


// Seals or opens the 432-byte area with the key derived from the password.
NtStatus SealHeader(uint8_t* header, const uint8_t* key, uint32_t key_len,
                    bool encrypt) {
  SecretBytes<kDerivedKeySize> password_key;
  DeriveKey(key, key_len, header + kSaltOffset, password_key.data());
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
  StoreLE32(m_table.get() + 4 * static_cast<size_t>(block), slot);
}

void CSVFImage::Release() {
  if (m_table) SecureWipe(m_table.get(), table_bytes());
  m_table.reset();
  if (m_block) SecureWipe(m_block.get(), m_block_size);
  m_block.reset();
  m_file.reset();
  m_next_slot = 0;
  m_dirty_units.clear();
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
  StoreLE32(h + 8, kSvfMinor);
  if (!GetRandomBytes(h + kSaltOffset, kSaltSize)) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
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
  StoreLE32(h + kFlagsOffset, kSvfFlagRequired);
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
  if (LoadLE32(header) != kSvfSignature) return STATUS_CRYPT_NOT_SVF;
  if (LoadLE32(header + 4) != kSvfMajor || LoadLE32(header + 8) != kSvfMinor) {
    return STATUS_CRYPT_BAD_VERSION;
  }
  if (CrcWithFiller(header, kSvfHeaderSize, kHeaderCrcOffset) !=
      LoadLE32(header + kHeaderCrcOffset)) {
    return STATUS_CRYPT_HEADER_CORRUPT;
  }
  status = SealHeader(header, key, key_len, false);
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

NtStatus CSVFImage::Open(const std::string& path, const uint8_t* key,
                         uint32_t key_len) {
  static const char kFn[] = "CSVFImage::Open";
  Release();
  NtStatus status = OpenFile(path, FileOpenMode::kOpenExisting);
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  SecretBytes<kSvfHeaderSize> header;
  status = ParseSVFHeader(header.data(), key, key_len);
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    Release();
    return status;
  }
  const uint8_t* h = header.data();
  m_table_offset = LoadLE32(h + kTableOffsetOffset);
  m_data_offset = LoadLE32(h + kDataOffsetOffset);
  m_block_size = LoadLE32(h + kBlockSizeOffset);
  m_block_count = LoadLE32(h + kBlockCountOffset);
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
  return STATUS_SUCCESS;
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
  Release();
  NtStatus status = OpenFile(path, FileOpenMode::kOpenExisting);
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  SecretBytes<kSvfHeaderSize> header;
  uint8_t* h = header.data();
  status = ParseSVFHeader(h, old_key, old_len);
  if (status == STATUS_SUCCESS) status = SealHeader(h, new_key, new_len, true);
  if (status == STATUS_SUCCESS) {
    StoreLE32(h + kHeaderCrcOffset,
              CrcWithFiller(h, kSvfHeaderSize, kHeaderCrcOffset));
    size_t done = 0;
    status = m_file->WriteAt(0, h, kSvfHeaderSize, &done);
    if (status == STATUS_SUCCESS && done != kSvfHeaderSize) {
      status = STATUS_UNSUCCESSFUL;
    }
  }
  if (status != STATUS_SUCCESS) SARVO_TRACE_ERROR(kFn, status);
  Release();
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

NtStatus CSVFImage::GetNewBlockOffsetInFile(uint32_t* slot) {
  if (!m_file || slot == nullptr) return STATUS_UNSUCCESSFUL;
  uint64_t size = 0;
  // Without a known size no slot can be computed safely.
  NtStatus status = m_file->GetSize(&size);
  if (status != STATUS_SUCCESS) return status;
  if (size < m_data_offset) return STATUS_UNSUCCESSFUL;
  // The first slot wholly past the end of the file, and past every slot a
  // table entry may name: after a crash an entry can be on the medium while
  // the file never grew to its slot, and that slot must not serve a second
  // block.
  uint64_t n = (size - m_data_offset + m_block_size - 1) / m_block_size;
  if (n < m_next_slot) n = m_next_slot;
  if (n >= kSvfNoSlot) return STATUS_DISK_FULL;
  *slot = static_cast<uint32_t>(n);
  return STATUS_SUCCESS;
}

NtStatus CSVFImage::AllocNewBlock(uint32_t block) {
  static const char kFn[] = "CSVFImage::AllocNewBlock";
  if (!m_table || !m_block || block >= m_block_count) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  NtStatus status;
  // Entries dropped at opening go to the medium before the file grows over
  // their slots, so they can never come back naming a slot of other data.
  while (!m_dirty_units.empty()) {
    status = UpdateBlockTable(m_dirty_units.back() * (kSvfHeaderSize / 4));
    if (status != STATUS_SUCCESS) {
      SARVO_TRACE_ERROR(kFn, status);
      return status;
    }
    m_dirty_units.pop_back();
  }
  std::memset(m_block.get(), 0, m_block_size);
  const uint64_t first_unit =
      static_cast<uint64_t>(block) * m_block_size / kXtsDataUnitSize;
  if (!Encrypt(m_block.get(), m_block.get(), m_block_size, first_unit)) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  uint32_t slot = 0;
  status = GetNewBlockOffsetInFile(&slot);
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  // Handed out for good, even if a write below fails: a failed write may
  // still have reached the medium.
  m_next_slot = static_cast<uint64_t>(slot) + 1;
  // The block first, then the entry naming it: an entry is never written
  // for a slot whose block was not written before it.
  size_t done = 0;
  status = m_file->WriteAt(
      m_data_offset + static_cast<uint64_t>(slot) * m_block_size,
      m_block.get(), m_block_size, &done);
  if (status == STATUS_SUCCESS && done != m_block_size) status = STATUS_DISK_FULL;
  // The block (and the file's new size) is on the medium before the entry
  // is written, so no crash keeps an entry without its block.
  if (status == STATUS_SUCCESS) status = m_file->Flush();
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  // Published to requests served side by side only once its entry is
  // written too: a write that saw the entry and then lost it to a failed
  // table write would be reported done and read back as zeros.
  status = UpdateBlockTable(block, slot);
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  SetTableEntry(block, slot);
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
