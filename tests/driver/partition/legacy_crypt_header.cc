// The single-header format code as it was (see legacy_crypt_header.h).
#include "tests/driver/partition/legacy_crypt_header.h"

#include <cstring>
#include <memory>
#include <new>

#include "driver/base/byte_order.h"
#include "driver/base/driver_trace.h"
#include "driver/crypto/aes_xts_cipher.h"
#include "driver/crypto/crc32.h"
#include "driver/crypto/pbkdf2.h"
#include "driver/crypto/random_pool.h"
#include "driver/format/filler_crc.h"
#include "driver/format/format_constants.h"

namespace sarvo::legacy {
namespace {

// Little-endian fields that follow the signature at 0, the major version at 4, the minor version
// at 6 and the revision at 8. The CRC takes bytes 12 to 15, the key mode 16 to 19 and the creation
// time 20 to 27.
constexpr size_t kHeaderCrcOffset = 12;
constexpr size_t kKeyModeOffset = 16;
constexpr size_t kCreationTimeOffset = 20;
// The sealed area runs to the very end of the header, so the records and the zero tail behind them
// are encrypted together. Its first four bytes are its own CRC.
constexpr size_t kSealedSize = kCryptHeaderSize - kCryptHeaderSealedOffset;


// XTS over a sealed area with a 64-byte key, units from the tweak base.
NtStatus SealArea(const uint8_t key[kDerivedKeySize], uint8_t* data,
                  size_t len, bool encrypt) {
  std::unique_ptr<CAesXtsCipher> cipher(new (std::nothrow) CAesXtsCipher());
  if (!cipher) return STATUS_NO_MEMORY;
  if (!cipher->Init(kXtsDataUnitSize) ||
      !cipher->SetKey(key, kXtsKeySize, kAes256)) {
    return STATUS_UNSUCCESSFUL;
  }
  // Works in place. Every area starts at the same tweak base, so it has to be decrypted whole and
  // from its first byte, just as it was encrypted.
  bool ok = encrypt ? cipher->Encrypt(data, data, len, kTweakBase)
                    : cipher->Decrypt(data, data, len, kTweakBase);
  return ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

}  // namespace

uint64_t PartRecordStart(const PartRecord& r) { return LoadLE64(r.data() + 8); }
uint64_t PartRecordSize(const PartRecord& r) { return LoadLE64(r.data()); }

// The field is zeroed first, so a shorter name leaves nothing of the old one, and a null name
// simply clears it. Copying stops at the first zero character or at the smaller of the two limits:
// with max_in_chars 3, "Data" is stored as "Dat".
void CopyVolumeName(const char16_t* name, size_t max_in_chars,
                    uint8_t field[kVolumeNameField]) {
  std::memset(field, 0, kVolumeNameField);
  if (name == nullptr) return;
  for (size_t i = 0; i < kVolumeNameMaxChars && i < max_in_chars; ++i) {
    if (name[i] == 0) break;
    StoreLE16(field + 2 * i, static_cast<uint16_t>(name[i]));
  }
}

// The salt feeds the header key and every partition key. Records already in m_main were sealed
// with the salt of that time, so they can't be decoded after a different one is set here.
void CCryptHeader::SetSaltAndTime(const uint8_t salt[kHeaderSaltSize],
                                  uint64_t time) {
  std::memcpy(m_salt.data(), salt, kHeaderSaltSize);
  m_creation_time = time;
}

// Checks run from the outside in: signature, version, outer CRC, key, inner CRC, records. The
// image must hold kCryptHeaderSize bytes. Partition records come out still sealed with their own
// passwords; ParseOnePartition opens them.
NtStatus CCryptHeader::ParseHeader(const uint8_t* image,
                                   const uint8_t* disk_key,
                                   uint32_t disk_key_len) {
  static const char kFn[] = "CCryptHeader::ParseHeader";
  SARVO_TRACE(CDriverTrace::kLevelProgress, kFn);
  // Length 0 means no password, and only then may the key pointer be null.
  if (image == nullptr || disk_key_len > kMaxKeyLength ||
      (disk_key_len != 0 && disk_key == nullptr)) {
    SARVO_TRACE_ERROR(kFn, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  if (LoadLE32(image) != kCryptHeaderSignature) {
    SARVO_TRACE_ERROR(kFn, STATUS_CRYPT_NO_HEADER);
    return STATUS_CRYPT_NO_HEADER;
  }
  // Major version and revision must match exactly, while a lower minor version is still accepted.
  if (LoadLE16(image + 4) != kCryptHeaderMajor ||
      LoadLE16(image + 6) > kCryptHeaderMinor ||
      LoadLE32(image + 8) != kCryptHeaderRevision) {
    SARVO_TRACE_ERROR(kFn, STATUS_CRYPT_BAD_VERSION);
    return STATUS_CRYPT_BAD_VERSION;
  }
  // Decryption works in place, so it is done on a private copy and the caller's image stays as it
  // was.
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[kCryptHeaderSize]);
  if (!copy) return STATUS_NO_MEMORY;
  std::memcpy(copy.get(), image, kCryptHeaderSize);
  uint8_t* buf = copy.get();
  // This CRC covers the still encrypted image, so damage is told apart from a wrong password
  // before any key is derived. GetHeaderBuf computes it while the field is still zero, so a match
  // relies on the field's own content not counting.
  if (CrcWithFiller(buf, kCryptHeaderSize, kHeaderCrcOffset) !=
      LoadLE32(buf + kHeaderCrcOffset)) {
    SARVO_TRACE_ERROR(kFn, STATUS_CRYPT_HEADER_CORRUPT);
    return STATUS_CRYPT_HEADER_CORRUPT;
  }

  SecretBytes<kDerivedKeySize> header_key;
  // Bit 0 alone decides: when it is set, the stored salt itself is the header key and a password
  // passed in is ignored.
  if (LoadLE32(buf + kKeyModeOffset) & 1) {
    std::memcpy(header_key.data(), buf + kCryptHeaderSaltOffset, kHeaderSaltSize);
  } else if (disk_key_len != 0) {
    DeriveKey(disk_key, disk_key_len, buf + kCryptHeaderSaltOffset,
              header_key.data());
  } else {
    SARVO_TRACE_ERROR(kFn, STATUS_CRYPT_PASSWORD_REQUIRED);
    return STATUS_CRYPT_PASSWORD_REQUIRED;
  }

  NtStatus status = SealArea(header_key.data(), buf + kCryptHeaderSealedOffset,
                             kSealedSize, false);
  if (status != STATUS_SUCCESS) {
    SecureWipe(buf, kCryptHeaderSize);
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  uint8_t* sealed = buf + kCryptHeaderSealedOffset;
  // XTS decrypts with any key without complaint, so only this inner CRC shows whether the key was
  // right. The outer CRC has already matched, hence a mismatch is reported as a wrong password.
  if (CrcWithFiller(sealed, kSealedSize, 0) != LoadLE32(sealed)) {
    SecureWipe(buf, kCryptHeaderSize);
    SARVO_TRACE_ERROR(kFn, STATUS_CRYPT_WRONG_PASSWORD);
    return STATUS_CRYPT_WRONG_PASSWORD;
  }

  // Up to here a failure leaves the object unchanged. From here the old state is replaced, and a
  // corrupt record found below leaves the records read before it in m_main. Decoded records go
  // too, since they belong to the previous header.
  std::memcpy(m_salt.data(), buf + kCryptHeaderSaltOffset, kHeaderSaltSize);
  m_creation_time = LoadLE64(buf + kCreationTimeOffset);
  m_main.clear();
  m_decoded.clear();

  // Records: a record header must lie inside the image, and a partition
  // record's body too; nothing past offset 32767 is read.
  size_t pos = kCryptHeaderRecordsOffset;
  while (pos < kCryptHeaderSize) {
    // Three bytes are the record's prefix: a 16-bit length and a type byte. With a 32768-byte
    // header, position 32765 still fits, while 32766 would need byte 32768 and counts as corrupt.
    if (pos + 3 > kCryptHeaderSize) {
      status = STATUS_CRYPT_HEADER_CORRUPT;
      break;
    }
    uint16_t length = LoadLE16(buf + pos);
    uint8_t type = buf[pos + 2];
    if (type == kRecordTypeEnd) break;
    // The length counts the whole record with its prefix and is the step to the next one, so zero
    // would keep the loop in place forever.
    if (length == 0) {
      status = STATUS_CRYPT_HEADER_CORRUPT;
      break;
    }
    // Records of another type or length are stepped over by their length, not refused.
    if (type == kRecordTypePartition && length == kPartRecordLength) {
      if (pos + kPartRecordLength > kCryptHeaderSize) {
        status = STATUS_CRYPT_HEADER_CORRUPT;
        break;
      }
      PartRecord record;
      std::memcpy(record.data(), buf + pos + 3, kPartRecordSize);
      m_main.emplace(PartRecordStart(record), record);  // first one wins
    }
    pos += length;
  }
  // The copy now holds decrypted records, so it is wiped on success and on failure alike.
  SecureWipe(buf, kCryptHeaderSize);
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  return STATUS_SUCCESS;
}

// Builds the image ParseHeader reads: clear fields, records, inner CRC, encryption, outer CRC. The
// buffer must hold kCryptHeaderSize bytes; it is untouched when the arguments are refused and
// wiped on a later failure.
NtStatus CCryptHeader::GetHeaderBuf(uint8_t* out, const uint8_t* disk_key,
                                    uint32_t disk_key_len) const {
  static const char kFn[] = "CCryptHeader::GetHeaderBuf";
  if (out == nullptr || disk_key_len > kMaxKeyLength ||
      (disk_key_len != 0 && disk_key == nullptr)) {
    SARVO_TRACE_ERROR(kFn, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  std::memset(out, 0, kCryptHeaderSize);
  StoreLE32(out, kCryptHeaderSignature);
  StoreLE16(out + 4, kCryptHeaderMajor);
  StoreLE16(out + 6, kCryptHeaderMinor);
  StoreLE32(out + 8, kCryptHeaderRevision);
  StoreLE64(out + kCreationTimeOffset, m_creation_time);

  SecretBytes<kDerivedKeySize> header_key;
  // Mirrors the key choice in ParseHeader. The mode is stored in the clear because it must be
  // known before anything can be decrypted.
  if (disk_key_len != 0) {
    DeriveKey(disk_key, disk_key_len, m_salt.data(), header_key.data());
    StoreLE32(out + kKeyModeOffset, kKeyModePassword);
  } else {
    std::memcpy(header_key.data(), m_salt.data(), kHeaderSaltSize);
    StoreLE32(out + kKeyModeOffset, kKeyModeNoPassword);
  }
  std::memcpy(out + kCryptHeaderSaltOffset, m_salt.data(), kHeaderSaltSize);

  size_t pos = kCryptHeaderRecordsOffset;
  for (const auto& [start, record] : m_main) {
    if (pos + kPartRecordLength >= kCryptHeaderSize) {
      SecureWipe(out, kCryptHeaderSize);
      SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
      return STATUS_UNSUCCESSFUL;
    }
    StoreLE16(out + pos, static_cast<uint16_t>(kPartRecordLength));
    out[pos + 2] = kRecordTypePartition;
    std::memcpy(out + pos + 3, record.data(), kPartRecordSize);
    pos += kPartRecordLength;
  }
  // The end record is nothing but its prefix, hence length 3.
  StoreLE16(out + pos, 3);
  out[pos + 2] = kRecordTypeEnd;

  uint8_t* sealed = out + kCryptHeaderSealedOffset;
  // The inner CRC is taken over plain text and so must come before the encryption; the outer one
  // covers the encrypted bytes and must come last. Any other order would fail the checks in
  // ParseHeader.
  StoreLE32(sealed, CrcWithFiller(sealed, kSealedSize, 0));
  NtStatus status = SealArea(header_key.data(), sealed, kSealedSize, true);
  if (status != STATUS_SUCCESS) {
    SecureWipe(out, kCryptHeaderSize);
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  StoreLE32(out + kHeaderCrcOffset,
            CrcWithFiller(out, kCryptHeaderSize, kHeaderCrcOffset));
  return STATUS_SUCCESS;
}

// Meant for two calls: with a null buffer it only returns the number of partitions, otherwise
// *count is the room in entries on entry and the number written on return. If the room is too
// small, neither the buffer nor *count changes.
NtStatus CCryptHeader::GetAllPartBaseInfos(uint8_t* out,
                                           uint32_t* count) const {
  static const char kFn[] = "CCryptHeader::GetAllPartBaseInfos";
  // The count must be nonzero even when only the number is asked for.
  if (count == nullptr || *count == 0) {
    SARVO_TRACE_ERROR(kFn, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  const uint32_t n = static_cast<uint32_t>(m_main.size());
  if (out == nullptr) {
    *count = n;
    return STATUS_SUCCESS;
  }
  if (*count < n) {
    SARVO_TRACE_ERROR(kFn, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  uint8_t* p = out;
  for (const auto& [start, record] : m_main) {
    // The order is swapped here: a record stores the size at 0 and the start at 8, an entry the
    // start first.
    std::memcpy(p, record.data() + 8, 8);  // start
    std::memcpy(p + 8, record.data(), 8);  // size
    // The stored name is copied with truncation to 33 characters.
    std::memset(p + 16, 0, kVolumeNameField);
    for (size_t i = 0; i < kVolumeNameMaxChars; ++i) {
      uint16_t c = LoadLE16(record.data() + kPartRecordNameOffset + 2 * i);
      if (c == 0) break;
      StoreLE16(p + 16 + 2 * i, c);
    }
    p += kPartBaseInfoSize;
  }
  *count = n;
  return STATUS_SUCCESS;
}

NtStatus CCryptHeader::AddOnePartition(const AddPartitionRequest* request) {
  static const char kFn[] = "CCryptHeader::AddOnePartition";
  // The start is the key of both maps, so it must be new. A null key with a nonzero length is
  // caught later by SealPart, before either map is touched.
  if (request == nullptr || request->key_length > kMaxKeyLength ||
      m_main.count(request->start) != 0) {
    SARVO_TRACE_ERROR(kFn, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  if (m_main.size() >= kMaxPartitions) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  PartRecord record;
  uint8_t* r = record.data();
  StoreLE64(r, request->size);
  StoreLE64(r + 8, request->start);
  CopyVolumeName(request->name, 34, r + kPartRecordNameOffset);
  StoreLE32(r + 92, 1);
  StoreLE16(r + 98, static_cast<uint16_t>(kDataKeySize));
  // The data key is drawn once, here. A later password change carries the same key over into the
  // newly sealed record.
  if (!GetRandomBytes(r + kPartRecordDataKeyOffset, kDataKeySize)) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  // Taken after the fields are filled in and before sealing, since DecodePartInfo compares it with
  // the decrypted bytes.
  StoreLE32(r + kPartRecordSealedOffset,
            CrcWithFiller(r + kPartRecordSealedOffset, kPartRecordSealedSize, 0));
  // Two versions are kept: the plain record goes to m_decoded, the sealed one to m_main, and both
  // only once sealing has succeeded.
  PartRecord sealed = record;
  NtStatus status = EncodePartInfo(&sealed, request->key, request->key_length);
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  m_decoded[request->start] = record;
  m_main.emplace(request->start, sealed);
  return STATUS_SUCCESS;
}

NtStatus CCryptHeader::DeleteOnePartition(uint64_t start) {
  static const char kFn[] = "CCryptHeader::DeleteOnePartition";
  auto it = m_main.find(start);
  if (it == m_main.end()) {
    SARVO_TRACE_ERROR(kFn, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  m_main.erase(it);
  // A decoded record left behind would survive the emplace in ParseOnePartition if a partition
  // with the same start were read later.
  m_decoded.erase(start);
  return STATUS_SUCCESS;
}

NtStatus CCryptHeader::SealPart(PartRecord* record, const uint8_t* key,
                                uint32_t key_len, bool encrypt) const {
  if (record == nullptr || key_len > kMaxKeyLength ||
      (key_len != 0 && key == nullptr)) {
    return STATUS_INVALID_PARAMETER;
  }
  SecretBytes<kDerivedKeySize> part_key;
  // Partitions share the header's salt, so equal passwords give equal partition keys. An empty
  // password goes through the derivation as well, unlike in the header, where it selects the salt
  // as key.
  DeriveKey(key, key_len, m_salt.data(), part_key.data());
  return SealArea(part_key.data(), record->data() + kPartRecordSealedOffset,
                  kPartRecordSealedSize, encrypt);
}

NtStatus CCryptHeader::EncodePartInfo(PartRecord* record, const uint8_t* key,
                                      uint32_t key_len) const {
  NtStatus status = SealPart(record, key, key_len, true);
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR("CCryptHeader::EncodePartInfo", status);
  }
  return status;
}

// Decrypts in place before checking, so a wrong password leaves garbage in the record. Callers
// should pass a copy, as ParseOnePartition does.
NtStatus CCryptHeader::DecodePartInfo(PartRecord* record, const uint8_t* key,
                                      uint32_t key_len) const {
  static const char kFn[] = "CCryptHeader::DecodePartInfo";
  NtStatus status = SealPart(record, key, key_len, false);
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  uint8_t* sealed = record->data() + kPartRecordSealedOffset;
  if (CrcWithFiller(sealed, kPartRecordSealedSize, 0) != LoadLE32(sealed)) {
    SARVO_TRACE_ERROR(kFn, STATUS_CRYPT_WRONG_PASSWORD);
    return STATUS_CRYPT_WRONG_PASSWORD;
  }
  return STATUS_SUCCESS;
}

NtStatus CCryptHeader::ParseOnePartition(uint64_t start, const uint8_t* key,
                                         uint32_t key_len, PartRecord* out) {
  static const char kFn[] = "CCryptHeader::ParseOnePartition";
  auto it = m_main.find(start);
  if (it == m_main.end()) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  PartRecord copy = it->second;
  NtStatus status = DecodePartInfo(&copy, key, key_len);
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  m_decoded.emplace(start, copy);  // an existing entry stays
  if (out != nullptr) *out = copy;
  return STATUS_SUCCESS;
}

// Needs the plain record in m_decoded, so AddOnePartition or a successful ParseOnePartition must
// come first. The old password isn't asked for here.
NtStatus CCryptHeader::ModifyPartPassword(uint64_t start, const uint8_t* key,
                                          uint32_t key_len) {
  static const char kFn[] = "CCryptHeader::ModifyPartPassword";
  auto it = m_decoded.find(start);
  if (it == m_decoded.end()) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  // Sealing overwrites the record, so it works on a copy and the decoded entry stays plain for the
  // next change.
  PartRecord copy = it->second;
  NtStatus status = EncodePartInfo(&copy, key, key_len);
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  auto main_it = m_main.find(start);
  if (main_it == m_main.end()) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  main_it->second = copy;
  return STATUS_SUCCESS;
}

NtStatus CCryptHeader::ModifyVolumeName(uint64_t start, const char16_t* name,
                                        size_t max_chars) {
  static const char kFn[] = "CCryptHeader::ModifyVolumeName";
  auto it = m_main.find(start);
  if (it == m_main.end()) {
    SARVO_TRACE_ERROR(kFn, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  // The name is changed in the sealed record without decrypting it or renewing its CRC, which
  // works only because the name field lies outside the sealed part.
  CopyVolumeName(name, max_chars, it->second.data() + kPartRecordNameOffset);
  // The decoded copy needs the new name too, or the next ModifyPartPassword would put the old one
  // back into m_main.
  auto dec = m_decoded.find(start);
  if (dec != m_decoded.end()) {
    CopyVolumeName(name, max_chars, dec->second.data() + kPartRecordNameOffset);
  }
  return STATUS_SUCCESS;
}

}  // namespace sarvo
