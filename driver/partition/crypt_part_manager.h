// CCryptPartManager: binds a CCryptHeader to a removable disk. The 32 KiB
// header starts 2 MiB before the end of the disk (the capacity the disk
// reports); sector 0 holds an MBR that lists only plain partitions.
// One manager lives for one command; not thread-safe.
#ifndef SARVO_DRIVER_PARTITION_CRYPT_PART_MANAGER_H_
#define SARVO_DRIVER_PARTITION_CRYPT_PART_MANAGER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "driver/disk/raw_disk.h"
#include "driver/format/crypt_header.h"
#include "driver/partition/header_store.h"

namespace sarvo {

inline constexpr uint64_t kHeaderDistanceFromEnd = 0x200000;  // 2 MiB
// A disk must hold the header area: 2 MiB + 32 KiB at the least.
inline constexpr uint64_t kMinEncryptedDiskSize = kHeaderDistanceFromEnd + kCryptHeaderSize;
// RestoreDisk's new partition: from sector 63 up to the old header area.
inline constexpr uint64_t kRestorePartitionStart = 32256;
inline constexpr uint64_t kRestoreReserve = 2129408;  // 2 MiB + 32 KiB

// The current time in 100-ns units since 1601-01-01 (UTC).
uint64_t SystemTimeAs1601();

// One header kept on the disk: the current one or an earlier one from the
// version ring.
struct StoredHeader {
  uint64_t generation = 0;
  uint64_t time = 0;      // when it was put into the ring (0 for the current)
  bool current = false;
  // The copy of a header whose primary was erased (all zeros) by another
  // writer: offered to be put back, never used on its own.
  bool erased_copy = false;
  std::vector<uint8_t> image;  // 32 KiB, sealed as on the disk
};

// An edit a kept header version must undergo so that it forgets a secret
// (a partition password changed, a partition deleted); true when it
// changed the version.
using VersionEdit = std::function<bool(CCryptHeader& version)>;

class CCryptPartManager {
 public:
  explicit CCryptPartManager(std::shared_ptr<CRawDisk> disk);
  ~CCryptPartManager();
  CCryptPartManager(const CCryptPartManager&) = delete;
  CCryptPartManager& operator=(const CCryptPartManager&) = delete;

  // Reads the capacity and computes the header offset. Disks smaller than
  // 2 MiB + 32 KiB are refused with STATUS_NOT_SUPPORTED.
  NtStatus GetCryptHeaderOffset();
  // Reads the primary header; when its CRC or seal is broken the copy is
  // used and the primary rewritten from it. When both are whole but differ,
  // the higher generation wins (a primary of generation 0 was written by a
  // writer that keeps no copy, and wins).
  NtStatus ReadAndParseHeader(const uint8_t* disk_key, uint32_t disk_key_len);
  // Writes the header: the current one goes into the version ring, then the
  // primary (flushed), then the copy and its trailer (each flushed). A write
  // torn anywhere leaves the old or the new header readable.
  NtStatus FlushCryptHeader(const uint8_t* disk_key, uint32_t disk_key_len);
  // Writes the header after a change that must be forgotten (a password
  // changed, a partition deleted): first every kept version is edited
  // and resealed with new_disk_key, or wiped when old_disk_key does not
  // open it; the header it replaces is not kept; the copy is written
  // before the primary, so a torn primary comes back as the new header.
  // Once it succeeds, nothing on the disk opens with the secret forgotten.
  NtStatus FlushForgetting(const uint8_t* old_disk_key, uint32_t old_disk_key_len,
                           const uint8_t* new_disk_key, uint32_t new_disk_key_len,
                           const VersionEdit& edit);
  // Starts a new header in memory (fresh salt, creation time) and a fresh
  // MBR (random signature, empty table); a header found on the disk is kept
  // in the version ring. The caller flushes the header and then writes the
  // MBR (WriteFreshMbr): a power cut between the two leaves the old table
  // beside a header without partitions, so nothing the old table lists is
  // lost.
  NtStatus CreateCryptHeader();
  NtStatus WriteFreshMbr();
  // Erases the header, its copy, the version ring and the mount marks, then
  // (unless header_only) writes sector 0: zeros, or with new_partition an
  // MBR with one partition up to the old header area. A power cut between
  // the writes leaves the old table and no header.
  NtStatus RestoreDisk(bool new_partition, bool header_only);

  // The current header (when one is whole) and every whole ring version,
  // newest first; when the primary is erased beside a whole copy, that
  // copy first (erased_copy). Reads the header offset.
  NtStatus ListStoredHeaders(std::vector<StoredHeader>* headers);
  // True when the primary header is all zeros beside a whole copy (after
  // ReadAndParseHeader returned STATUS_CRYPT_NO_HEADER, or after
  // ListStoredHeaders).
  bool erased_with_copy() const { return m_erased_with_copy; }
  // Makes a sealed 32 KiB image the current header (from the ring or a
  // backup file): it must open with the disk key, and its partitions must
  // end before the MBR backup. The header it replaces goes into the ring.
  // Layout checks against the disk's other partitions are the caller's.
  NtStatus RestoreHeaderImage(const uint8_t* image, const uint8_t* disk_key,
                              uint32_t disk_key_len);
  // The image of the header read last (after ReadAndParseHeader).
  const std::vector<uint8_t>& current_image() const { return m_current; }

  // Unclean-removal marks (partitions mounted read-write).
  NtStatus ReadMountMarks(MountMarks* marks);
  NtStatus WriteMountMarks(MountMarks* marks);

  CCryptHeader& header() { return m_header; }
  uint64_t header_offset() const { return m_header_offset; }
  CRawDisk* disk() { return m_disk.get(); }

 private:
  NtStatus Read(uint64_t offset, uint8_t* p, size_t len);
  NtStatus Write(uint64_t offset, const uint8_t* p, size_t len);
  NtStatus Sync();
  // The copy (image and trailer) when it is whole; false otherwise.
  bool ReadCopy(std::vector<uint8_t>* image, HeaderTrailer* trailer);
  // Writes image then (after a flush) its trailer, at a slot's place.
  NtStatus WriteSlot(uint64_t image_at, uint64_t trailer_at, const uint8_t* image,
                     uint32_t kind, uint32_t slot, uint64_t time);
  // Writes image as the new current header with the next generation. With
  // keep_current the header it replaces goes into the ring first and the
  // primary is written before the copy; without, nothing of the replaced
  // header is kept and the copy goes first.
  NtStatus Commit(std::vector<uint8_t> image, bool keep_current = true);
  // Wipes every ring slot that is not all zeros already.
  NtStatus WipeRing();
  // Edits, reseals or wipes every kept ring version (see FlushForgetting).
  NtStatus ScrubRing(const uint8_t* old_disk_key, uint32_t old_disk_key_len,
                     const uint8_t* new_disk_key, uint32_t new_disk_key_len,
                     const VersionEdit& edit);
  // Notes the highest generation kept anywhere (copy, ring).
  void ScanGenerations();
  // The current header as stored, without a key: the primary when whole,
  // else the copy when the primary still has its signature.
  void LoadCurrentImage();
  uint64_t disk_size() const { return m_header_offset + kHeaderDistanceFromEnd; }

  CCryptHeader m_header;
  std::shared_ptr<CRawDisk> m_disk;
  uint64_t m_header_offset = 0;
  uint8_t m_fresh_mbr[512] = {};
  bool m_has_fresh_mbr = false;
  // The current header as stored, when there is one, and its generation.
  std::vector<uint8_t> m_current;
  uint32_t m_generation = 0;
  // No generation kept on the disk is above this.
  uint32_t m_generation_floor = 0;
  bool m_erased_with_copy = false;
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_PARTITION_CRYPT_PART_MANAGER_H_
