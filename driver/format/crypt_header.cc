// The encrypted-disk header: parse, seal, and edit partition records.
#include "driver/format/crypt_header.h"

#include <cstring>
#include <memory>
#include <new>

#include "driver/base/byte_order.h"
#include "driver/base/driver_trace.h"
#include "driver/crypto/aes_xts_cipher.h"
#include "driver/crypto/crc32.h"
#include "driver/crypto/hmac_sha512.h"
#include "driver/crypto/pbkdf2.h"
#include "driver/crypto/random_pool.h"
#include "driver/format/filler_crc.h"
#include "driver/format/format_constants.h"

namespace sarvo {
namespace {

// Turns a header image into maps of partition records, edits those, and builds a new image from
// them. Sealing has two layers: the disk key covers the whole record area and a partition key
// covers the tail of a single record, so records stay sealed after ParseHeader until
// ParseOnePartition opens one. m_main holds records as stored, m_decoded opened copies and m_kdf
// the derivation of type 2 records. The three maps share the start offset as key, and edits must
// keep them in step. Changes reach an image only through GetHeaderBuf.
constexpr size_t kHeaderCrcOffset = 12;
constexpr size_t kKeyModeOffset = 16;
constexpr size_t kCreationTimeOffset = 20;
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
  // Works in place and starts from the same tweak for the header and for records, so opening needs
  // the same key and the same area start as sealing. XTS carries no check value: a wrong key still
  // succeeds here and yields meaningless bytes, which is why callers compare a CRC after opening.
  bool ok = encrypt ? cipher->Encrypt(data, data, len, kTweakBase)
                    : cipher->Decrypt(data, data, len, kTweakBase);
  return ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

constexpr char kBindingLabel[] = "Sarvo record binding";

// Equal without an early exit.
bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// The record must be open, since its data key is the HMAC key. sizeof counts the label's NUL, so
// the message is 21 bytes, and changing the label would make stored bindings fail.
void RecordBindingKey(const PartRecord& open, uint8_t out[kBindingKeySize]) {
  HmacSha512(open.data() + kPartRecordDataKeyOffset, kDataKeySize, kBindingLabel,
             sizeof(kBindingLabel), out);
}

// The message is 84 clear record bytes plus the 48-byte descriptor, 132 in all. The sealed bytes
// are left out, so an open and a sealed copy of a record give the same result, which
// ModifyVolumeName relies on.
void ComputeRecordBinding(const uint8_t key[kBindingKeySize], const PartRecord& record,
                          const KdfDescriptor& kdf, uint8_t out[kRecordBindingSize]) {
  uint8_t msg[kPartRecordSealedOffset + kKdfDescriptorSize];
  std::memcpy(msg, record.data(), kPartRecordSealedOffset);
  EncodeKdfDescriptor(kdf, msg + kPartRecordSealedOffset);
  SecretBytes<64> mac;
  HmacSha512(key, kBindingKeySize, msg, sizeof(msg), mac.data());
  std::memcpy(out, mac.data(), kRecordBindingSize);
}

namespace {

void BindOpenRecord(const PartRecord& open, const KdfDescriptor& kdf,
                    uint8_t out[kRecordBindingSize]) {
  SecretBytes<kBindingKeySize> key;
  RecordBindingKey(open, key.data());
  ComputeRecordBinding(key.data(), open, kdf, out);
}

}  // namespace

void CCryptHeader::SetNewRecordKdf(const KdfDescriptor* d) {
  if (d == nullptr) {
    m_new_kdf.reset();
    return;
  }
  m_new_kdf = *d;
  // The descriptor's salt serves as a seed; NextKdf puts a derived salt in its place for each
  // record. A null descriptor leaves an earlier seed untouched.
  std::memcpy(m_salt_seed.data(), d->salt.data(), kKdfSaltSize);
  m_has_salt_seed = true;
}

void CCryptHeader::ShareKdfContext(const CCryptHeader& other) {
  m_new_kdf = other.m_new_kdf;
  m_cache = other.m_cache;
  // The seed is drawn in the other object before copying, so both derive equal salts for equal
  // starts instead of each drawing its own later. If the random source fails, both stay without a
  // seed and NextKdf tries again.
  if (!other.m_has_salt_seed) {
    other.m_has_salt_seed = GetRandomBytes(other.m_salt_seed.data(), kKdfSaltSize);
  }
  m_salt_seed = other.m_salt_seed;
  m_has_salt_seed = other.m_has_salt_seed;
}

const RecordKdf* CCryptHeader::RecordKdfOf(uint64_t start) const {
  auto it = m_kdf.find(start);
  return it == m_kdf.end() ? nullptr : &it->second;
}

// Picks a descriptor by precedence: the one set for new records, else the record's present one,
// else none, which leaves the record legacy. The chosen descriptor keeps its parameters, but its
// salt is replaced.
NtStatus CCryptHeader::NextKdf(uint64_t start, std::optional<KdfDescriptor>* kdf) const {
  kdf->reset();
  if (m_new_kdf) {
    *kdf = m_new_kdf;
  } else if (const RecordKdf* now = RecordKdfOf(start)) {
    *kdf = now->kdf;
  } else {
    return STATUS_SUCCESS;  // legacy stays legacy
  }
  if (!m_has_salt_seed) {
    if (!GetRandomBytes(m_salt_seed.data(), kKdfSaltSize)) return STATUS_UNSUCCESSFUL;
    m_has_salt_seed = true;
  }
  uint8_t where[8];
  StoreLE64(where, start);
  SecretBytes<64> salt;
  // The salt is the leading part of an HMAC over the start offset, keyed with the seed. Resealing
  // the record at 1048576 with one seed repeats its salt, while a record at 2097152 gets another.
  HmacSha512(m_salt_seed.data(), kKdfSaltSize, where, sizeof(where), salt.data());
  std::memcpy((*kdf)->salt.data(), salt.data(), kKdfSaltSize);
  return STATUS_SUCCESS;
}

NtStatus CCryptHeader::SealRecord(const PartRecord& open, const uint8_t* key, uint32_t key_len,
                                  const std::optional<KdfDescriptor>& kdf, PartRecord* sealed,
                                  std::optional<RecordKdf>* record_kdf) const {
  *sealed = open;
  record_kdf->reset();
  NtStatus status = SealPart(sealed, kdf ? &*kdf : nullptr, key, key_len, true);
  if (status != STATUS_SUCCESS) return status;
  if (kdf) {
    RecordKdf rk;
    rk.kdf = *kdf;
    // The binding is taken from the open copy because SealPart has by now encrypted the data key
    // inside *sealed.
    BindOpenRecord(open, *kdf, rk.binding.data());
    *record_kdf = rk;
  }
  return STATUS_SUCCESS;
}

// Size and start lie in the clear part, so both helpers also work on sealed records.
uint64_t PartRecordStart(const PartRecord& r) { return LoadLE64(r.data() + 8); }
uint64_t PartRecordSize(const PartRecord& r) { return LoadLE64(r.data()); }

void CopyVolumeName(const char16_t* name, size_t max_in_chars,
                    uint8_t field[kVolumeNameField]) {
  std::memset(field, 0, kVolumeNameField);
  if (name == nullptr) return;
  // Stops at 33 characters, the caller's limit or a NUL, whichever comes first. A 40-character
  // name with a limit of 34 fills bytes 0..65, and bytes 66..67 stay zero as the terminator.
  for (size_t i = 0; i < kVolumeNameMaxChars && i < max_in_chars; ++i) {
    if (name[i] == 0) break;
    StoreLE16(field + 2 * i, static_cast<uint16_t>(name[i]));
  }
}

void CCryptHeader::SetSaltAndTime(const uint8_t salt[kHeaderSaltSize],
                                  uint64_t time) {
  std::memcpy(m_salt.data(), salt, kHeaderSaltSize);
  m_creation_time = time;
}

NtStatus CCryptHeader::ParseHeader(const uint8_t* image,
                                   const uint8_t* disk_key,
                                   uint32_t disk_key_len) {
  static const char kFn[] = "CCryptHeader::ParseHeader";
  SARVO_TRACE(CDriverTrace::kLevelProgress, kFn);
  if (image == nullptr || disk_key_len > kMaxKeyLength ||
      (disk_key_len != 0 && disk_key == nullptr)) {
    SARVO_TRACE_ERROR(kFn, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  if (LoadLE32(image) != kCryptHeaderSignature) {
    SARVO_TRACE_ERROR(kFn, STATUS_CRYPT_NO_HEADER);
    return STATUS_CRYPT_NO_HEADER;
  }
  if (LoadLE16(image + 4) != kCryptHeaderMajor ||
      LoadLE16(image + 6) > kCryptHeaderMinorKdf ||
      LoadLE32(image + 8) != kCryptHeaderRevision) {
    SARVO_TRACE_ERROR(kFn, STATUS_CRYPT_BAD_VERSION);
    return STATUS_CRYPT_BAD_VERSION;
  }
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[kCryptHeaderSize]);
  if (!copy) return STATUS_NO_MEMORY;
  std::memcpy(copy.get(), image, kCryptHeaderSize);
  uint8_t* buf = copy.get();
  // The outer CRC covers the bytes as sealed and needs no key, so damage is told apart from a
  // wrong password before a key is derived.
  if (CrcWithFiller(buf, kCryptHeaderSize, kHeaderCrcOffset) !=
      LoadLE32(buf + kHeaderCrcOffset)) {
    SARVO_TRACE_ERROR(kFn, STATUS_CRYPT_HEADER_CORRUPT);
    return STATUS_CRYPT_HEADER_CORRUPT;
  }

  SecretBytes<kDerivedKeySize> header_key;
  // Mode 1 has the low bit set, mode 2 does not. Without a disk password the stored 64-byte salt
  // is itself the header key, and a password passed in is ignored.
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
  if (CrcWithFiller(sealed, kSealedSize, 0) != LoadLE32(sealed)) {
    SecureWipe(buf, kCryptHeaderSize);
    SARVO_TRACE_ERROR(kFn, STATUS_CRYPT_WRONG_PASSWORD);
    return STATUS_CRYPT_WRONG_PASSWORD;
  }

  // Failures above leave the object as it was. From here the old state is replaced, and a bad
  // record further on ends the loop with the earlier ones already in the maps.
  std::memcpy(m_salt.data(), buf + kCryptHeaderSaltOffset, kHeaderSaltSize);
  m_creation_time = LoadLE64(buf + kCreationTimeOffset);
  m_main.clear();
  m_decoded.clear();
  m_kdf.clear();
  const bool kdf_records = LoadLE16(buf + 6) >= kCryptHeaderMinorKdf;

  // Records: a record header must lie inside the image, and a partition
  // record's body too; nothing past offset 32767 is read.
  size_t pos = kCryptHeaderRecordsOffset;
  // A record's length counts its 3-byte head too: one of length 231 at 100 puts the next at 331.
  // The walk ends at a type 255 record or once pos reaches the image end. A zero length is refused
  // because pos would stand still.
  while (pos < kCryptHeaderSize) {
    if (pos + 3 > kCryptHeaderSize) {
      status = STATUS_CRYPT_HEADER_CORRUPT;
      break;
    }
    uint16_t length = LoadLE16(buf + pos);
    uint8_t type = buf[pos + 2];
    if (type == kRecordTypeEnd) break;
    if (length == 0) {
      status = STATUS_CRYPT_HEADER_CORRUPT;
      break;
    }
    // Unknown types, type 1 records of another length and type 2 records below minor 2 match
    // neither branch. They are stepped over by length and so are absent from an image written
    // later.
    if (type == kRecordTypePartition && length == kPartRecordLength) {
      if (pos + kPartRecordLength > kCryptHeaderSize) {
        status = STATUS_CRYPT_HEADER_CORRUPT;
        break;
      }
      PartRecord record;
      std::memcpy(record.data(), buf + pos + 3, kPartRecordSize);
      m_main.emplace(PartRecordStart(record), record);  // first one wins
    } else if (type == kRecordTypeKdfPartition && kdf_records) {
      // A record of this kind without its whole descriptor and binding,
      // or with a descriptor not known here, is not guessed at.
      if (length != kKdfRecordLength) {
        status = STATUS_CRYPT_BAD_KDF;
        break;
      }
      if (pos + kKdfRecordLength > kCryptHeaderSize) {
        status = STATUS_CRYPT_HEADER_CORRUPT;
        break;
      }
      const uint8_t* body = buf + pos + 3;
      RecordKdf rk;
      status = DecodeKdfDescriptor(body + kPartRecordSize, &rk.kdf);
      if (status != STATUS_SUCCESS) break;
      std::memcpy(rk.binding.data(), body + kPartRecordSize + kKdfDescriptorSize,
                  kRecordBindingSize);
      PartRecord record;
      std::memcpy(record.data(), body, kPartRecordSize);
      // The derivation is kept only if the record itself was. Otherwise a type 2 record repeating
      // the start of an earlier type 1 record would attach its descriptor to legacy bytes, which
      // would then no longer open.
      if (m_main.emplace(PartRecordStart(record), record).second) {
        m_kdf.emplace(PartRecordStart(record), rk);
      }
    }
    pos += length;
  }
  SecureWipe(buf, kCryptHeaderSize);
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  return STATUS_SUCCESS;
}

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
  StoreLE16(out + 6, minor_version());
  StoreLE32(out + 8, kCryptHeaderRevision);
  StoreLE64(out + kCreationTimeOffset, m_creation_time);

  SecretBytes<kDerivedKeySize> header_key;
  // The mode written must match how the key was made, since ParseHeader picks its branch from it.
  // A disk password is changed by calling this with another key; partition records keep their own
  // sealing.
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
    const RecordKdf* rk = RecordKdfOf(start);
    const size_t length = rk != nullptr ? kKdfRecordLength : kPartRecordLength;
    if (pos + length >= kCryptHeaderSize) {
      SecureWipe(out, kCryptHeaderSize);
      SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
      return STATUS_UNSUCCESSFUL;
    }
    StoreLE16(out + pos, static_cast<uint16_t>(length));
    out[pos + 2] = rk != nullptr ? kRecordTypeKdfPartition : kRecordTypePartition;
    std::memcpy(out + pos + 3, record.data(), kPartRecordSize);
    if (rk != nullptr) {
      EncodeKdfDescriptor(rk->kdf, out + pos + 3 + kPartRecordSize);
      std::memcpy(out + pos + 3 + kPartRecordSize + kKdfDescriptorSize, rk->binding.data(),
                  kRecordBindingSize);
    }
    pos += length;
  }
  StoreLE16(out + pos, 3);
  out[pos + 2] = kRecordTypeEnd;

  uint8_t* sealed = out + kCryptHeaderSealedOffset;
  // The order is fixed: the inner CRC goes in before sealing because it is checked after opening,
  // and the outer CRC comes after sealing because it covers the sealed bytes.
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

NtStatus CCryptHeader::GetAllPartBaseInfos(uint8_t* out,
                                           uint32_t* count) const {
  static const char kFn[] = "CCryptHeader::GetAllPartBaseInfos";
  // A count of 0 is refused even when only the number is wanted, so a caller passing a null out
  // must still set *count to a nonzero value.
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
    // A record holds size then start, an entry start then size. With the 68-byte name an entry
    // takes 8 + 8 + 68 = 84 bytes.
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
  if (request == nullptr || request->key_length > kMaxKeyLength ||
      m_main.count(request->start) != 0) {
    SARVO_TRACE_ERROR(kFn, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  // A hundred type 2 records end at 100 + 100 * 311 = 31200, inside the 32768-byte image. A parsed
  // image may already hold more than 100 legacy records; it then accepts no additions.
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
  if (!GetRandomBytes(r + kPartRecordDataKeyOffset, kDataKeySize)) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  // Stored before sealing, since DecodePartInfo recognizes the right password by checking this CRC
  // on the opened bytes.
  StoreLE32(r + kPartRecordSealedOffset,
            CrcWithFiller(r + kPartRecordSealedOffset, kPartRecordSealedSize, 0));
  std::optional<KdfDescriptor> kdf;
  NtStatus status = m_new_kdf ? NextKdf(request->start, &kdf) : STATUS_SUCCESS;
  PartRecord sealed;
  std::optional<RecordKdf> rk;
  if (status == STATUS_SUCCESS) {
    status = SealRecord(record, request->key, request->key_length, kdf, &sealed, &rk);
  }
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  // The maps change only once sealing has succeeded, so a failed call adds nothing. Keeping the
  // open copy lets ModifyPartPassword follow without ParseOnePartition.
  m_decoded[request->start] = record;
  m_main.emplace(request->start, sealed);
  if (rk) m_kdf[request->start] = *rk;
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
  m_decoded.erase(start);
  // A leftover derivation would keep the header at minor 2 and would be applied to a legacy record
  // added later at the same start.
  m_kdf.erase(start);
  return STATUS_SUCCESS;
}

// Sealing and opening share this path so that both derive the key alike. A null kdf means the
// legacy derivation, and a key length of 0 is accepted.
NtStatus CCryptHeader::SealPart(PartRecord* record, const KdfDescriptor* kdf,
                                const uint8_t* key, uint32_t key_len, bool encrypt) const {
  if (record == nullptr || key_len > kMaxKeyLength ||
      (key_len != 0 && key == nullptr)) {
    return STATUS_INVALID_PARAMETER;
  }
  SecretBytes<kDerivedKeySize> part_key;
  NtStatus status = DeriveRecordKey(kdf, m_salt.data(), key, key_len, m_cache, part_key.data());
  if (status != STATUS_SUCCESS) return status;
  return SealArea(part_key.data(), record->data() + kPartRecordSealedOffset,
                  kPartRecordSealedSize, encrypt);
}

NtStatus CCryptHeader::EncodePartInfo(PartRecord* record, const uint8_t* key,
                                      uint32_t key_len) const {
  if (record == nullptr) return STATUS_INVALID_PARAMETER;
  // The lookup goes by the start field, which is readable whether or not the record is sealed. The
  // record's CRC and binding are used as they stand, not recomputed.
  const RecordKdf* rk = RecordKdfOf(PartRecordStart(*record));
  NtStatus status = SealPart(record, rk != nullptr ? &rk->kdf : nullptr, key, key_len, true);
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR("CCryptHeader::EncodePartInfo", status);
  }
  return status;
}

// Works in place, so a wrong password leaves meaningless bytes in the sealed part of *record. Pass
// a copy where the stored form must survive, as ParseOnePartition does.
NtStatus CCryptHeader::DecodePartInfo(PartRecord* record, const uint8_t* key,
                                      uint32_t key_len) const {
  static const char kFn[] = "CCryptHeader::DecodePartInfo";
  if (record == nullptr) return STATUS_INVALID_PARAMETER;
  const RecordKdf* rk = RecordKdfOf(PartRecordStart(*record));
  NtStatus status = SealPart(record, rk != nullptr ? &rk->kdf : nullptr, key, key_len, false);
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  uint8_t* sealed = record->data() + kPartRecordSealedOffset;
  if (CrcWithFiller(sealed, kPartRecordSealedSize, 0) != LoadLE32(sealed)) {
    SARVO_TRACE_ERROR(kFn, STATUS_CRYPT_WRONG_PASSWORD);
    return STATUS_CRYPT_WRONG_PASSWORD;
  }
  if (rk != nullptr) {
    // The password opened it: its start, size, name and descriptor must be
    // the ones it was sealed with.
    uint8_t binding[kRecordBindingSize];
    // The CRC covers only bytes 84..227, so a changed size at byte 0 would pass it. The binding
    // covers bytes 0..83 and is keyed with the data key just opened, so it no longer matches such
    // a record.
    BindOpenRecord(*record, rk->kdf, binding);
    if (!SameBytes(binding, rk->binding.data(), kRecordBindingSize)) {
      SecureWipe(record->data() + kPartRecordSealedOffset, kPartRecordSealedSize);
      SARVO_TRACE_ERROR(kFn, STATUS_CRYPT_RECORD_ALTERED);
      return STATUS_CRYPT_RECORD_ALTERED;
    }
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

NtStatus CCryptHeader::ModifyPartPassword(uint64_t start, const uint8_t* key,
                                          uint32_t key_len) {
  static const char kFn[] = "CCryptHeader::ModifyPartPassword";
  // The new password needs an open copy, left by ParseOnePartition or AddOnePartition on this
  // object. Its data key is resealed unchanged, so the partition's data need not be encrypted
  // again.
  auto it = m_decoded.find(start);
  if (it == m_decoded.end()) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  auto main_it = m_main.find(start);
  if (main_it == m_main.end()) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  // The record gets the derivation of records resealed now (an upgrade of
  // a legacy record when a descriptor is set) and a salt of its own.
  std::optional<KdfDescriptor> kdf;
  NtStatus status = NextKdf(start, &kdf);
  PartRecord sealed;
  std::optional<RecordKdf> rk;
  if (status == STATUS_SUCCESS) status = SealRecord(it->second, key, key_len, kdf, &sealed, &rk);
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  // Replaced only after sealing succeeded, so on failure the old password still opens the record.
  main_it->second = sealed;
  if (rk) {
    m_kdf[start] = *rk;
  } else {
    m_kdf.erase(start);
  }
  return STATUS_SUCCESS;
}

NtStatus CCryptHeader::ModifyVolumeName(uint64_t start, const char16_t* name,
                                        size_t max_chars, const uint8_t* binding_key) {
  static const char kFn[] = "CCryptHeader::ModifyVolumeName";
  auto it = m_main.find(start);
  if (it == m_main.end()) {
    SARVO_TRACE_ERROR(kFn, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  // The name fills bytes 16..83, just short of the sealed part, so a legacy record is renamed
  // without a password. A type 2 record also needs its binding renewed, and that takes the binding
  // key.
  auto dec = m_decoded.find(start);
  auto rk = m_kdf.find(start);
  // A name bound under the password is renamed only with the record open
  // or with the binding key of this very record.
  SecretBytes<kBindingKeySize> key;
  if (rk != m_kdf.end()) {
    if (dec != m_decoded.end()) {
      RecordBindingKey(dec->second, key.data());
    } else if (binding_key != nullptr) {
      uint8_t now[kRecordBindingSize];
      // Checked before the name is touched, because the stored binding fits only the old name.
      ComputeRecordBinding(binding_key, it->second, rk->second.kdf, now);
      // A key kept for another record (or an edited one) proves nothing.
      if (!SameBytes(now, rk->second.binding.data(), kRecordBindingSize)) {
        SARVO_TRACE_ERROR(kFn, STATUS_CRYPT_PASSWORD_REQUIRED);
        return STATUS_CRYPT_PASSWORD_REQUIRED;
      }
      std::memcpy(key.data(), binding_key, kBindingKeySize);
    } else {
      SARVO_TRACE_ERROR(kFn, STATUS_CRYPT_PASSWORD_REQUIRED);
      return STATUS_CRYPT_PASSWORD_REQUIRED;
    }
  }
  CopyVolumeName(name, max_chars, it->second.data() + kPartRecordNameOffset);
  if (dec != m_decoded.end()) {
    // ModifyPartPassword seals from the open copy, so without this a later password change would
    // bring the old name back.
    CopyVolumeName(name, max_chars, dec->second.data() + kPartRecordNameOffset);
  }
  if (rk != m_kdf.end()) {
    // Must follow the copy of the new name into it->second; with the old binding the next
    // DecodePartInfo would return STATUS_CRYPT_RECORD_ALTERED.
    ComputeRecordBinding(key.data(), it->second, rk->second.kdf, rk->second.binding.data());
  }
  return STATUS_SUCCESS;
}

}  // namespace sarvo
