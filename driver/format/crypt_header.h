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
#ifndef SARVO_DRIVER_FORMAT_CRYPT_HEADER_H_
#define SARVO_DRIVER_FORMAT_CRYPT_HEADER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>

#include "driver/base/nt_status.h"
#include "driver/crypto/secure_wipe.h"

namespace sarvo {

inline constexpr size_t kCryptHeaderSize = 32768;
inline constexpr uint32_t kCryptHeaderSignature = 0x05496355;
inline constexpr uint16_t kCryptHeaderMajor = 0;
inline constexpr uint16_t kCryptHeaderMinor = 1;
inline constexpr uint32_t kCryptHeaderRevision = 1;
inline constexpr size_t kCryptHeaderSealedOffset = 96;
inline constexpr size_t kCryptHeaderRecordsOffset = 100;
inline constexpr size_t kCryptHeaderKeyModeOffset = 16;
inline constexpr size_t kCryptHeaderSaltOffset = 32;
inline constexpr size_t kHeaderSaltSize = 64;
inline constexpr uint32_t kKeyModeNoPassword = 1;
inline constexpr uint32_t kKeyModePassword = 2;

inline constexpr uint8_t kRecordTypePartition = 1;
inline constexpr uint8_t kRecordTypeEnd = 255;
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
  NtStatus ModifyVolumeName(uint64_t start, const char16_t* name,
                            size_t max_chars);
  // Seals or opens bytes 84..227 of a record in place.
  NtStatus EncodePartInfo(PartRecord* record, const uint8_t* key,
                          uint32_t key_len) const;
  NtStatus DecodePartInfo(PartRecord* record, const uint8_t* key,
                          uint32_t key_len) const;

  // For a new disk (the encrypted partition manager sets them).
  void SetSaltAndTime(const uint8_t salt[kHeaderSaltSize], uint64_t time);

  const std::map<uint64_t, PartRecord>& partitions() const { return m_main; }
  const std::map<uint64_t, PartRecord>& decoded() const { return m_decoded; }
  const uint8_t* salt() const { return m_salt.data(); }
  uint64_t creation_time() const { return m_creation_time; }

 private:
  NtStatus SealPart(PartRecord* record, const uint8_t* key, uint32_t key_len,
                    bool encrypt) const;

  std::map<uint64_t, PartRecord> m_main;
  std::map<uint64_t, PartRecord> m_decoded;
  SecretBytes<kHeaderSaltSize> m_salt;
  uint64_t m_creation_time = 0;
};

// Helpers for the fields of a record.
uint64_t PartRecordStart(const PartRecord& r);
uint64_t PartRecordSize(const PartRecord& r);

}  // namespace sarvo

#endif  // SARVO_DRIVER_FORMAT_CRYPT_HEADER_H_
