// CCryptHeader: the 32 KiB encrypted-disk header in memory. It parses a
// header image, keeps the partition records, opens and reseals records with
// partition passwords, and produces a sealed image for writing back. It does
// no disk I/O.
//
// Header image (little-endian):
//   0  signature 0x05496355     4  major 0      6  minor 1     8  revision 1
//   12 header CRC               16 key mode     20 creation time (8)
//   28 zero                     32 salt (64)    96 sealed area (32672)
// Sealed area: 96 inner CRC, 100.. records (len u16, type u8, body), zero.
// Partition record (228 bytes): 0 size, 8 start, 16 name (68, UTF-16LE),
//   84 record CRC, 88 zero, 92 one, 96 zero, 98 key length 64,
//   100 data key (64), 164 zero (64). Bytes 84..227 are sealed with the
//   partition key.
// Minor version 2 adds records of type 2 (length 311): the 228-byte record,
// then its key derivation descriptor (48, record_kdf.h), then a 32-byte
// binding: HMAC-SHA-512 keyed with the data key over the record's start,
// size and name and the descriptor, first 32 bytes. Its partition key is
// Argon2id by the descriptor. A header without type-2 records is written
// as minor 1, exactly as before; readers of minor 1 refuse minor 2.
#ifndef SARVO_DRIVER_FORMAT_CRYPT_HEADER_H_
#define SARVO_DRIVER_FORMAT_CRYPT_HEADER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "driver/base/nt_status.h"
#include "driver/crypto/secure_wipe.h"
#include "driver/format/record_kdf.h"

namespace sarvo {

inline constexpr size_t kCryptHeaderSize = 32768;
inline constexpr uint32_t kCryptHeaderSignature = 0x05496355;
inline constexpr uint16_t kCryptHeaderMajor = 0;
inline constexpr uint16_t kCryptHeaderMinor = 1;
// The highest minor version read; written when a record derives by its own
// descriptor.
inline constexpr uint16_t kCryptHeaderMinorKdf = 2;
inline constexpr uint32_t kCryptHeaderRevision = 1;
inline constexpr size_t kCryptHeaderSealedOffset = 96;
inline constexpr size_t kCryptHeaderRecordsOffset = 100;
inline constexpr size_t kCryptHeaderKeyModeOffset = 16;
inline constexpr size_t kCryptHeaderSaltOffset = 32;
inline constexpr size_t kHeaderSaltSize = 64;
inline constexpr uint32_t kKeyModeNoPassword = 1;
inline constexpr uint32_t kKeyModePassword = 2;

inline constexpr uint8_t kRecordTypePartition = 1;
inline constexpr uint8_t kRecordTypeKdfPartition = 2;
inline constexpr uint8_t kRecordTypeEnd = 255;
inline constexpr size_t kRecordBindingSize = 32;
inline constexpr size_t kKdfRecordBodySize =
    228 + kKdfDescriptorSize + kRecordBindingSize;  // 308
inline constexpr size_t kKdfRecordLength = kKdfRecordBodySize + 3;  // 311
inline constexpr size_t kPartRecordSize = 228;
inline constexpr size_t kPartRecordLength = kPartRecordSize + 3;  // 231
inline constexpr size_t kPartRecordSealedOffset = 84;
inline constexpr size_t kPartRecordSealedSize = 144;
inline constexpr size_t kPartRecordNameOffset = 16;
inline constexpr size_t kPartRecordDataKeyOffset = 100;
inline constexpr size_t kDataKeySize = 64;
inline constexpr size_t kMaxPartitions = 100;

inline constexpr size_t kVolumeNameField = 68;      // bytes
inline constexpr size_t kVolumeNameMaxChars = 33;   // without the NUL
inline constexpr size_t kPartBaseInfoSize = 84;     // start, size, name
inline constexpr size_t kMaxKeyLength = 64;         // password material

// A partition record as stored; wiped when dropped (it may hold a data key
// in the clear).
using PartRecord = SecretBytes<kPartRecordSize>;

// How a record of minor version 2 derives its key, and its binding.
struct RecordKdf {
  KdfDescriptor kdf;
  std::array<uint8_t, kRecordBindingSize> binding{};
};

// The 152-byte request of AddOnePartition, in memory. Its key copy is wiped
// whenever it goes away, on every path of its holder.
struct AddPartitionRequest {
  AddPartitionRequest() = default;
  AddPartitionRequest(const AddPartitionRequest&) = default;
  AddPartitionRequest& operator=(const AddPartitionRequest&) = default;
  ~AddPartitionRequest() { SecureWipe(key, sizeof(key)); }

  uint64_t start = 0;
  uint64_t size = 0;
  char16_t name[34] = {};
  uint32_t key_length = 0;
  uint8_t key[kMaxKeyLength] = {};
};
static_assert(sizeof(AddPartitionRequest) == 152);

// Copies a NUL-terminated UTF-16 name into a 68-byte field, truncated to 33
// characters and NUL-terminated, the rest zero.
void CopyVolumeName(const char16_t* name, size_t max_in_chars,
                    uint8_t field[kVolumeNameField]);

class CCryptHeader {
 public:
  CCryptHeader() = default;
  ~CCryptHeader() = default;
  CCryptHeader(const CCryptHeader&) = delete;
  CCryptHeader& operator=(const CCryptHeader&) = delete;

  // Replaces the whole state with the parsed image. Not thread-safe (one
  // command owns a header object).
  NtStatus ParseHeader(const uint8_t* image, const uint8_t* disk_key,
                       uint32_t disk_key_len);
  // Produces the sealed image; out must hold kCryptHeaderSize bytes and is
  // zero-filled here.
  NtStatus GetHeaderBuf(uint8_t* out, const uint8_t* disk_key,
                        uint32_t disk_key_len) const;
  // Writes 84-byte base infos in ascending start; see the count rules.
  NtStatus GetAllPartBaseInfos(uint8_t* out, uint32_t* count) const;
  NtStatus AddOnePartition(const AddPartitionRequest* request);
  NtStatus DeleteOnePartition(uint64_t start);
  // Opens a record; keeps it in the decoded map and copies it to out
  // (228 bytes) when out is given.
  NtStatus ParseOnePartition(uint64_t start, const uint8_t* key,
                             uint32_t key_len, PartRecord* out);
  NtStatus ModifyPartPassword(uint64_t start, const uint8_t* key,
                              uint32_t key_len);
  // A bound name (a record of minor version 2) changes only with the
  // record open or with its binding key (which must hold for the record
  // as stored); else STATUS_CRYPT_PASSWORD_REQUIRED.
  NtStatus ModifyVolumeName(uint64_t start, const char16_t* name,
                            size_t max_chars, const uint8_t* binding_key = nullptr);
  // Seals or opens bytes 84..227 of a record in place.
  NtStatus EncodePartInfo(PartRecord* record, const uint8_t* key,
                          uint32_t key_len) const;
  NtStatus DecodePartInfo(PartRecord* record, const uint8_t* key,
                          uint32_t key_len) const;

  // Records added or resealed from now on derive by this descriptor
  // (Argon2id); with none, added records are legacy and resealed ones keep
  // their kind (an Argon2id record with a fresh salt). Kept across
  // ParseHeader.
  void SetNewRecordKdf(const KdfDescriptor* d);
  // Derived keys are looked up and kept there (one command's cache; it
  // must outlive its use here). Kept across ParseHeader.
  void SetKdfCache(CKdfCache* cache) { m_cache = cache; }
  // The same new-record descriptor and cache as another header object.
  void ShareKdfContext(const CCryptHeader& other);
  // How a record derives its key: null for a legacy record.
  const RecordKdf* RecordKdfOf(uint64_t start) const;
  // The minor version GetHeaderBuf writes.
  uint16_t minor_version() const {
    return m_kdf.empty() ? kCryptHeaderMinor : kCryptHeaderMinorKdf;
  }

  // For a new disk (the encrypted partition manager sets them).
  void SetSaltAndTime(const uint8_t salt[kHeaderSaltSize], uint64_t time);

  const std::map<uint64_t, PartRecord>& partitions() const { return m_main; }
  const std::map<uint64_t, PartRecord>& decoded() const { return m_decoded; }
  const uint8_t* salt() const { return m_salt.data(); }
  uint64_t creation_time() const { return m_creation_time; }

 private:
  NtStatus SealPart(PartRecord* record, const KdfDescriptor* kdf, const uint8_t* key,
                    uint32_t key_len, bool encrypt) const;
  // Seals an open record for a (new) password; kdf the record's new
  // derivation (binding recomputed) or null for legacy.
  NtStatus SealRecord(const PartRecord& open, const uint8_t* key, uint32_t key_len,
                      const std::optional<KdfDescriptor>& kdf, PartRecord* sealed,
                      std::optional<RecordKdf>* record_kdf) const;
  // The descriptor a record resealed now gets (fresh salt where needed).
  NtStatus NextKdf(uint64_t start, std::optional<KdfDescriptor>* kdf) const;

  std::map<uint64_t, PartRecord> m_main;
  std::map<uint64_t, PartRecord> m_decoded;
  SecretBytes<kHeaderSaltSize> m_salt;
  uint64_t m_creation_time = 0;
  // Records of type 2, by start offset.
  std::map<uint64_t, RecordKdf> m_kdf;
  std::optional<KdfDescriptor> m_new_kdf;
  CKdfCache* m_cache = nullptr;
  // Salts of records resealed by this object (and those sharing its
  // context) come from it with the record's start: every version of one
  // record gets the same salt in one command, two records never do.
  mutable SecretBytes<kKdfSaltSize> m_salt_seed;
  mutable bool m_has_salt_seed = false;
};

// The key of a record's binding, from its data key: HMAC-SHA-512 of the
// data key over a fixed label. It opens no data; the daemon keeps it for a
// mounted partition so that its name can follow its volume label.
inline constexpr size_t kBindingKeySize = 64;
void RecordBindingKey(const PartRecord& open, uint8_t out[kBindingKeySize]);
// The binding of a record's start, size and name (bytes 0..83) and its
// descriptor under the binding key.
void ComputeRecordBinding(const uint8_t key[kBindingKeySize], const PartRecord& record,
                          const KdfDescriptor& kdf, uint8_t out[kRecordBindingSize]);

// Helpers for the fields of a record.
uint64_t PartRecordStart(const PartRecord& r);
uint64_t PartRecordSize(const PartRecord& r);

}  // namespace sarvo

#endif  // SARVO_DRIVER_FORMAT_CRYPT_HEADER_H_
