// The control protocol's wire format: control codes, the 826-byte command
// record with its fields, and the output entries.
//
// Record: 0 version (u16, must be 3), 2 target name (600 bytes, UTF-16LE,
// NUL-terminated), 602 disk key length (u32, 0..64), 606 disk key (64),
// 670 command-specific area (156). Little-endian, unaligned.
#ifndef SARVO_DRIVER_CONTROL_COMMAND_RECORD_H_
#define SARVO_DRIVER_CONTROL_COMMAND_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/utf.h"
#include "driver/base/nt_status.h"

namespace sarvo {

constexpr uint32_t ControlCode(uint32_t function) {
  return 0x99872000u | (function << 2) | 3u;  // METHOD_NEITHER, FILE_ANY_ACCESS
}

inline constexpr uint32_t kCodeGetAllPartInfos = ControlCode(0x801);
inline constexpr uint32_t kCodeMountPartition = ControlCode(0x802);
inline constexpr uint32_t kCodeUnmountPartition = ControlCode(0x803);
inline constexpr uint32_t kCodeAddPartition = ControlCode(0x804);
inline constexpr uint32_t kCodeDeletePartition = ControlCode(0x805);
inline constexpr uint32_t kCodeModifyPartPass = ControlCode(0x806);
inline constexpr uint32_t kCodeModifyDiskPass = ControlCode(0x807);
inline constexpr uint32_t kCodeModifyVolumeName = ControlCode(0x808);
inline constexpr uint32_t kCodeInitDisk = ControlCode(0x809);
inline constexpr uint32_t kCodeRestoreDisk = ControlCode(0x80A);
inline constexpr uint32_t kCodeQueryMountedPart = ControlCode(0x80B);
// Function 0x80C is no command.
inline constexpr uint32_t kCodeQueryCanUnload = ControlCode(0x80D);
inline constexpr uint32_t kCodeCreateSVF = ControlCode(0x80E);
inline constexpr uint32_t kCodeMountSVF = ControlCode(0x80F);
inline constexpr uint32_t kCodeChangeSVFPass = ControlCode(0x810);
inline constexpr uint32_t kCodeRemoveSvf = ControlCode(0x811);
inline constexpr uint32_t kCodeQuerySVFInfo = ControlCode(0x812);
inline constexpr uint32_t kCodeGetAllSvfInfos = ControlCode(0x813);
inline constexpr uint32_t kCodeNoop = ControlCode(0x814);
inline constexpr uint32_t kCodeSetTrace = ControlCode(0x815);
// UnmountPartition flags (u32 at 670): the file system of a partition
// attached unchecked after an unclean removal has been checked since, so
// its removal mark may go.
inline constexpr uint32_t kUnmountFlagChecked = 1;
// Header safety commands (functions from 0x830 on). A kept version is
// listed and put back only for a caller who proves a password of it: the
// password of a partition in it (key length at 678, key at 682), or the
// disk password of a disk that has one (the record's disk key).
// The current header, the copy of an erased one and the earlier versions
// kept: per header {generation u64, time u64, flags u32 (kVersionFlag...),
// result u32 of opening it with the disk key, partitions u32, partition
// base infos}.
inline constexpr uint32_t kCodeListHeaderVersions = ControlCode(0x830);
// Makes the kept version whose generation is at 670 (u64) current.
inline constexpr uint32_t kCodeRestoreHeaderVersion = ControlCode(0x831);
// The current sealed header image (32768 bytes of output).
inline constexpr uint32_t kCodeGetHeaderImage = ControlCode(0x832);
// Makes the sealed header image that follows the record (32768 bytes of
// input after the 826) current.
inline constexpr uint32_t kCodePutHeaderImage = ControlCode(0x833);
// How each encrypted partition of the current header derives its key:
// {start u64, algorithm u32 (0 legacy, 2 Argon2id), passes u32, memory in
// KiB u32, lanes u32} per partition in ascending start.
inline constexpr uint32_t kCodeGetPartKdfInfos = ControlCode(0x840);
inline constexpr size_t kPartKdfInfoSize = 24;
inline constexpr size_t kHeaderVersionEntryHead = 28;
inline constexpr uint32_t kVersionFlagCurrent = 1;
inline constexpr uint32_t kVersionFlagErasedCopy = 2;
inline constexpr size_t kRecVersionGeneration = 670;
inline constexpr size_t kRecVersionKeyLength = 678;
inline constexpr size_t kRecVersionKey = 682;
// Flags of RestoreHeaderVersion and PutHeaderImage.
inline constexpr size_t kRecVersionFlags = 746;
// The caller was shown the overlaps and confirmed them.
inline constexpr uint32_t kRestoreOverlapsConfirmed = 1;
// A restore refused with STATUS_CRYPT_LAYOUT_CONFLICT returns its overlaps:
// {restored start u64, restored size u64, other start u64, other size u64,
// other kind u32 (kOverlapPlain or kOverlapEncrypted)} each.
inline constexpr size_t kOverlapEntrySize = 36;
inline constexpr uint32_t kOverlapPlain = 1;
inline constexpr uint32_t kOverlapEncrypted = 2;

// InitDisk: flags at 670. A disk without a header whose kept header
// records partitions is refused (STATUS_CRYPT_KEPT_HEADER, their base infos
// as output) unless the caller confirmed they may be overwritten.
inline constexpr size_t kRecInitFlags = 670;
inline constexpr uint32_t kInitKeptHeaderConfirmed = 1;
// Answers as InitDisk would (the same record) without writing anything:
// STATUS_SUCCESS, or its refusal with the same output. A client asks it
// before it saves sector 0 for restore-mbr, so a refused conversion changes
// nothing; a daemon without it answers STATUS_INVALID_DEVICE_REQUEST.
inline constexpr uint32_t kCodeCheckInitDisk = ControlCode(0x834);

// Disk writes the client used to make itself (functions from 0x835 on; the
// daemon is the one writer of every disk). A daemon without them answers
// STATUS_INVALID_DEVICE_REQUEST.
//
// Puts the MBR saved by InitDisk (at capacity - kMbrBackupFromEnd, checked
// for 55AA) back into sector 0, flushes it, then erases the header with its
// copy and kept versions (as RestoreDisk with header_only): a power cut in
// between leaves both, and the command can simply run again. The record's
// disk key opens the header. A backup sector without the MBR signature (or
// a disk too small to hold one) is STATUS_FILE_CORRUPT_ERROR and nothing is
// written. A disk that had no header left succeeds.
inline constexpr uint32_t kCodeRestoreMbr = ControlCode(0x835);
// Has the kernel read the disk's partition table again (BLKRRPART; a busy
// or unsupported disk keeps its old view and it still succeeds). The
// daemon does it itself after each of its own writes of sector 0.
inline constexpr uint32_t kCodeRereadPartitions = ControlCode(0x836);
// Gives a plain partition of the disk (an entry of its sector 0, exactly:
// start u64 at 670, size u64 at 678) the letter at 686 (u16): its kernel
// partition device, else a loop device over that range, the device link
// and mount point, and the file system mounted for the caller when the
// kernel knows it. The caller owns it as one owns a mounted partition.
inline constexpr uint32_t kCodeMapPlainVolume = ControlCode(0x837);
inline constexpr size_t kRecPlainStart = 670;
inline constexpr size_t kRecPlainSize = 678;
inline constexpr size_t kRecPlainLetter = 686;
// Takes a plain volume's letter away (letter u16 at 670, flags u32 at 672):
// unmounts it (busy: STATUS_DEVICE_BUSY unless kUnmapForce, which detaches
// it lazily), removes link, loop device and mount point. The record's
// target is not used.
inline constexpr uint32_t kCodeUnmapPlainVolume = ControlCode(0x838);
inline constexpr size_t kRecVolumeLetter = 670;
inline constexpr size_t kRecUnmapFlags = 672;
inline constexpr uint32_t kUnmapForce = 1;
// Whether the file system under the letter (u16 at 670) is in use: an idle
// or unmounted one STATUS_SUCCESS, one with files open STATUS_DEVICE_BUSY
// (MNT_EXPIRE, which leaves it mounted).
inline constexpr uint32_t kCodeQueryVolumeBusy = ControlCode(0x839);
// Makes a new file system on the volume under the letter (u16 at 670),
// of the type at 672 (ASCII, NUL-terminated, 16 bytes: ext2, ext3, ext4,
// vfat, exfat, ntfs, btrfs, xfs or f2fs) with the label at 688 (68 bytes,
// UTF-16LE name field; empty: none), the caller's (the root of a new ext
// file system is theirs), and mounts it for them.
inline constexpr uint32_t kCodeFormatVolume = ControlCode(0x83A);
inline constexpr size_t kRecFormatType = 672;
inline constexpr size_t kRecFormatTypeBytes = 16;
inline constexpr size_t kRecFormatLabel = 688;
// Checks and repairs the file system under the letter (u16 at 670) with
// fsck -y while it is not mounted (a mounted one: STATUS_DEVICE_BUSY).
// Output: fsck's exit status (u32).
inline constexpr uint32_t kCodeCheckVolume = ControlCode(0x83B);
// Takes the disk away as the system's eject does, once nothing of it is
// mounted or mapped (else STATUS_DEVICE_BUSY): its devices flushed, then
// a SCSI disk deleted (sysfs device/delete), an emulated stick detached and
// its registration removed.
inline constexpr uint32_t kCodeEjectDisk = ControlCode(0x83C);
// The sectors of the disk's partition table as they are: sector 0 and the
// extended boot records its chain leads to (at most 128), each {offset
// u64, 512 bytes}. Nothing else of the disk is read out: a caller who may
// not open the disk lists its plain partitions with it.
inline constexpr uint32_t kCodeReadPartitionTable = ControlCode(0x83D);
inline constexpr size_t kTableSectorEntrySize = 8 + 512;
inline constexpr size_t kMaxTableSectors = 129;
// The label of the file system under the letter (u16 at 670): UTF-16LE
// units, no NUL (at most 259); STATUS_NOT_FOUND when it holds none the
// system knows. Another user's image is STATUS_ACCESS_DENIED.
inline constexpr uint32_t kCodeQueryVolumeLabel = ControlCode(0x83E);
// Compacts an image that is not mounted (target: its path, opened with the
// caller's rights or passed as a descriptor; the record's disk key is its
// password key): moves at most the count at 670 (u32; 0: no limit) of the
// blocks in its last slots into freed slots, then cuts the file after its
// last slot in use. Output: blocks moved u32, blocks still to move u32. A
// mounted image is STATUS_SHARING_VIOLATION.
inline constexpr uint32_t kCodeCompactSVF = ControlCode(0x83F);
inline constexpr size_t kRecCompactLimit = 670;
// The host space of the mounted images the caller is shown (as
// GetAllSvfInfos), one entry per image: {letter u16, zero u16, flags
// u32 (kSvfSpaceHostFull: its last new block found no space on the host;
// kSvfSpaceUnknown: not measured now), file size u64, bytes allocated on
// the host u64, bytes it may still grow by u64, bytes free on the host
// u64}.
inline constexpr uint32_t kCodeQuerySvfSpace = ControlCode(0x841);
inline constexpr size_t kSvfSpaceEntrySize = 40;
inline constexpr uint32_t kSvfSpaceHostFull = 1;
inline constexpr uint32_t kSvfSpaceUnknown = 2;

// Where InitDisk keeps the copy of sector 0: this many bytes before the end
// of the disk, just before the header.
inline constexpr uint64_t kMbrBackupFromEnd = 0x200200;

inline constexpr size_t kCommandRecordSize = 826;
inline constexpr uint16_t kCommandVersion = 3;
inline constexpr size_t kRecTargetName = 2;
inline constexpr size_t kRecTargetNameBytes = 600;
inline constexpr size_t kRecDiskKeyLength = 602;
inline constexpr size_t kRecDiskKey = 606;
inline constexpr size_t kRecSpecific = 670;

// Output entries.
inline constexpr size_t kPartBaseInfoEntrySize = 84;
inline constexpr size_t kMountedPartEntrySize = 10;
inline constexpr size_t kSvfInfoEntrySize = 530;
inline constexpr size_t kSvfInfoPathUnits = 260;

// Read-only view of a captured record (at least 826 bytes).
// An optional block after the record of AddPartition, ModifyPartPass,
// CreateSVF and ChangeSVFPass: the key derivation the caller chooses for
// the record or image it seals.
// {magic u32 kKdfChoiceMagic, algorithm u32 (kKdfChoice...), time in ms
// u32 (0: the daemon's setting), memory in KiB u32 (0: the daemon's
// setting)}. A caller that sends none gets the daemon's settings.
inline constexpr size_t kKdfChoiceSize = 16;
inline constexpr uint32_t kKdfChoiceMagic = 0x3146444B;  // "KDF1"
inline constexpr uint32_t kKdfChoiceDefault = 0;
inline constexpr uint32_t kKdfChoiceLegacy = 1;
inline constexpr uint32_t kKdfChoiceArgon2id = 2;
inline constexpr uint32_t kMaxKdfChoiceTimeMs = 60000;
struct KdfChoice {
  uint32_t algorithm = kKdfChoiceDefault;
  uint32_t time_ms = 0;
  uint32_t memory_kib = 0;
};
// True for no block (length 0) or a whole one with a known algorithm.
bool ParseKdfChoice(const uint8_t* p, size_t length, KdfChoice* c);
void EncodeKdfChoice(const KdfChoice& c, uint8_t out[kKdfChoiceSize]);

class CCommandRecord {
 public:
  explicit CCommandRecord(const uint8_t* bytes) : m_bytes(bytes) {}

  uint16_t version() const;
  // The target name as UTF-8, up to the first NUL inside the field.
  std::string target() const;
  uint32_t U32(size_t offset) const;
  uint64_t U64(size_t offset) const;
  uint16_t U16(size_t offset) const;
  const uint8_t* at(size_t offset) const { return m_bytes + offset; }

  // A key (length field then key bytes); false when the length exceeds 64.
  bool Key(size_t length_offset, size_t key_offset, const uint8_t** key,
           uint32_t* length) const;
  bool DiskKey(const uint8_t** key, uint32_t* length) const {
    return Key(kRecDiskKeyLength, kRecDiskKey, key, length);
  }
  // A UTF-16LE name field of 68 bytes as code units (34, NUL-terminated).
  void Name(size_t offset, char16_t out[34]) const;

 private:
  const uint8_t* m_bytes;
};


}  // namespace sarvo

#endif  // SARVO_DRIVER_CONTROL_COMMAND_RECORD_H_
