// CSVFImage: the SVF image format, an encrypted virtual disk in an ordinary
// file that grows on demand in 512 KiB blocks.
//
// File: 0 header (512), 512 block table (T bytes, encrypted, one u32 slot
// number per virtual block, 0xFFFFFFFF = no slot), 512 + T data slots.
// Header: 0 signature 0x05665775, 4 major 1, 8 minor 1, 12 header CRC,
//   16 salt (64), 80 sealed area (432 bytes, one XTS unit):
//   80 check value, 84 inner CRC, 88 block size 0x80000, 92 table offset 512,
//   96 block count, 100 data offset, 104 flags (bit 0), 108 zero,
//   112 random (128; the first 64 are the data key), 240 random (272).
// Flag bit 1 says the image keeps a byte-for-byte copy of its header as the
// last 512 bytes of the file, at the start of the first slot past every slot
// in use (a place readers without the copy never use: they hand out slots
// wholly past the end of the file only). Growth moves the copy on past the
// new block. Images without the flag have no copy and open as they always
// did.
//
// Slots are given back: a block that is discarded whole loses its table
// entry (on the medium first) and its slot's space on the host; the slot
// is then free, a hole that no entry names, and a later allocation takes
// the lowest free slot before the file grows. A free slot reads to every
// reader as a slot of no block, so the format is unchanged. Compaction
// moves the blocks of the last slots into free ones and cuts the file.
#ifndef SARVO_DRIVER_FORMAT_SVF_IMAGE_H_
#define SARVO_DRIVER_FORMAT_SVF_IMAGE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "driver/base/nt_status.h"
#include "driver/crypto/aes_xts_cipher.h"
#include "driver/format/record_kdf.h"
#include "driver/platform/file.h"

namespace sarvo {

inline constexpr uint32_t kSvfSignature = 0x05665775;
inline constexpr uint32_t kSvfMajor = 1;
inline constexpr uint32_t kSvfMinor = 1;
// Minor version 2: the 64 bytes at 16 hold the password's key derivation
// descriptor (48 bytes, record_kdf.h, with a salt of its own) and 16 zero
// bytes; the password key is Argon2id by it. Readers of minor 1 refuse it.
inline constexpr uint32_t kSvfMinorKdf = 2;
inline constexpr size_t kSvfHeaderSize = 512;
inline constexpr uint32_t kSvfBlockSize = 0x80000;  // 512 KiB
inline constexpr uint32_t kSvfNoSlot = 0xFFFFFFFF;
inline constexpr uint32_t kSvfFlagRequired = 1;
inline constexpr uint32_t kSvfFlagCopy = 2;  // a header copy at the file's end
inline constexpr uint64_t kSvfMinSize = kSvfBlockSize;

// A mounted image serves requests side by side: ReadOrWrite, EncryptFor and
// WriteEncrypted may run on several threads at once for requests that do
// not overlap (or only read). Blocks are allocated one at a time, and a
// block's table entry is seen by other requests only once its block is in
// the file. Everything else (create, open, re-key, release) is used by one
// thread at a time with no request in flight.
class CSVFImage : public CAesXtsCipher {
 public:
  explicit CSVFImage(IFileSystem& fs);
  ~CSVFImage() override;

  // Runs once the file is open and before anything is written to it; a
  // failure refuses the creation.
  using CreateCheck = std::function<NtStatus(IFile& file)>;

  // Creates an image of at least virtual_size bytes. A new file is created
  // (and removed again on any failure); an existing regular file is opened
  // without truncation and replaced only after check passed. A failure
  // before check (or from it) leaves an existing file untouched.
  NtStatus Create(const std::string& path, const uint8_t* key,
                  uint32_t key_len, uint64_t virtual_size,
                  const CreateCheck& check = nullptr);
  // Images created and headers resealed from now on derive the password key
  // by this descriptor (a fresh salt each time); without one, new images
  // are legacy and resealed ones keep their kind.
  void SetNewImageKdf(const KdfDescriptor* d);
  // Opens an existing image with its password and loads the block table.
  NtStatus Open(const std::string& path, const uint8_t* key, uint32_t key_len);
  // Reseals the header with a new password; data, table and key stay. The
  // new header goes to the copy (flushed), then to the primary (flushed): a
  // cut at any point leaves an image that opens with the old or the new
  // password, and success leaves no header with the old one. An image
  // without a copy gets one.
  NtStatus ChangePassword(const std::string& path, const uint8_t* old_key,
                          uint32_t old_len, const uint8_t* new_key,
                          uint32_t new_len);
  // ChangePassword on this open (possibly mounted) image, serialized with
  // block allocation, which moves the copy.
  NtStatus Rekey(const uint8_t* old_key, uint32_t old_len, const uint8_t* new_key,
                 uint32_t new_len);
  // Reads or writes len bytes at virtual offset v (both multiples of 512,
  // inside the virtual size). *done gets the bytes transferred.
  NtStatus ReadOrWrite(bool read, uint8_t* buffer, uint64_t v, uint64_t len,
                       uint64_t* done);
  // Encrypts len bytes written at virtual offset v from in into out (which
  // may be in), as ReadOrWrite would before writing them; false when the
  // range is not one ReadOrWrite accepts or the cipher fails.
  bool EncryptFor(uint64_t v, uint64_t len, const uint8_t* in, uint8_t* out);
  // Writes len bytes already encrypted by EncryptFor at virtual offset v,
  // allocating blocks as ReadOrWrite does. *done gets the bytes written.
  NtStatus WriteEncrypted(const uint8_t* data, uint64_t v, uint64_t len, uint64_t* done);

  // The range [v, v + len) (multiples of 512, inside the virtual size)
  // reads as zeros afterwards: every whole block in it is freed (its entry
  // cleared and flushed, then its slot's space given back), the parts of
  // blocks at its ends are written with zeros (nothing is allocated for a
  // block without a slot). *done gets the bytes done.
  NtStatus Discard(uint64_t v, uint64_t len, uint64_t* done);
  // Called while compacting with the blocks moved so far and the blocks to
  // move in all; false stops the moves there (the file is cut all the
  // same).
  using CompactProgress = std::function<bool(uint32_t moved, uint32_t total)>;
  // Moves the blocks of the last slots into free slots below them, one at
  // a time (the copy written and flushed before its entry moves, the entry
  // flushed before the old slot is given back), then cuts the file after
  // the last slot in use. A cut at any point leaves an image that opens
  // with every block's data. Not for a mounted image.
  NtStatus Compact(const CompactProgress& progress);
  // What the image takes on its host, what it may still grow by (blocks
  // without a slot that no free slot can take) and what the host has free,
  // as last measured (at opening and after each change of its slots): no
  // file access, so a host that stalls never holds the caller.
  struct SpaceInfo {
    uint64_t file_size = 0;
    uint64_t allocated = 0;
    uint64_t may_grow = 0;
    uint64_t host_free = 0;
    uint32_t free_slots = 0;
    bool host_full = false;  // the last allocation found no space on the host
  };
  NtStatus GetSpace(SpaceInfo* info);
  // True once an allocation failed for want of space on the host, until
  // one succeeds again.
  bool host_full() const { return m_host_full.load(); }

  // Reads the 512-byte header into header and opens its sealed area; the
  // buffer then holds the decrypted header (the caller wipes it).
  NtStatus ParseSVFHeader(uint8_t header[kSvfHeaderSize], const uint8_t* key,
                          uint32_t key_len);
  // Where the header copy is (0: the image has none at present).
  uint64_t copy_offset() const { return m_copy_at; }
  NtStatus ReadBlockTable();
  // Writes the table unit holding block's entry as it is in memory, or, with
  // slot, as it will be once that entry names slot (memory unchanged).
  NtStatus UpdateBlockTable(uint32_t block);
  NtStatus UpdateBlockTable(uint32_t block, uint32_t slot);
  NtStatus AllocNewBlock(uint32_t block);
  NtStatus GetNewBlockOffsetInFile(uint32_t* slot);
  NtStatus ReadInOneBlock(uint8_t* buffer, uint32_t block, uint32_t offset,
                          uint32_t len);
  // Writes len bytes at offset inside block, allocating it first if need
  // be: buffer as it is when encrypted, else encrypted on the way.
  NtStatus WriteInOneBlock(const uint8_t* buffer, uint32_t block, uint32_t offset,
                           uint32_t len, bool encrypted);
  // Allocates the block unless it has its slot already (serialized).
  NtStatus EnsureBlock(uint32_t block);
  // Frees table and block buffer and closes the file.
  void Release();
  // Every completed write of the image (data blocks and table) on stable
  // storage.
  NtStatus Flush() { return m_file ? m_file->Flush() : STATUS_INVALID_DEVICE_REQUEST; }

  // The device and inode of the open file.
  NtStatus GetFileIdentity(FileIdentity* identity) const;

  uint64_t virtual_size() const {
    return static_cast<uint64_t>(m_block_size) * m_block_count;
  }
  uint32_t block_size() const { return m_block_size; }
  uint32_t block_count() const { return m_block_count; }
  uint64_t data_offset() const { return m_data_offset; }
  uint64_t table_offset() const { return m_table_offset; }
  uint32_t table_entry(uint32_t block) const;

 private:
  // Puts the derivation of a header about to be sealed (version and the
  // 64 bytes at 16): the new descriptor, the header's own with a fresh
  // salt, or a fresh legacy salt.
  NtStatus PutHeaderKdf(uint8_t header[kSvfHeaderSize], bool fresh_image);
  std::optional<KdfDescriptor> m_new_kdf;
  NtStatus OpenFile(const std::string& path, FileOpenMode mode);
  // Open with the decrypted header left in header for the caller.
  NtStatus OpenImage(const std::string& path, const uint8_t* key, uint32_t key_len,
                     uint8_t header[kSvfHeaderSize]);
  // Reads the primary header and, when it is damaged (unreadable, torn or
  // not a header) while a whole copy opens with the key, takes the copy and
  // writes it over the primary. header gets the decrypted header, m_raw the
  // header as stored.
  NtStatus LoadHeader(const uint8_t* key, uint32_t key_len,
                      uint8_t header[kSvfHeaderSize]);
  // Once the layout is known: finds the copy of a flagged image, and writes
  // it anew when it is missing or differs from the primary.
  void CheckCopy();
  // The first slot a new block may take: past the file's end (its copy not
  // counted) and past every slot a table entry may name.
  NtStatus FirstFreeSlot(uint64_t* slot);
  // Writes header (as stored) to the copy place, then the primary, each
  // flushed; m_raw and m_copy_at follow on success.
  NtStatus WriteBothHeaders(const uint8_t header[kSvfHeaderSize]);
  NtStatus WriteHeaderAt(uint64_t offset, const uint8_t header[kSvfHeaderSize]);
  // Turns the decrypted header into the stored one under a new password,
  // with the copy flag set.
  NtStatus ResealHeader(uint8_t header[kSvfHeaderSize], const uint8_t* key,
                               uint32_t key_len);
  // Builds and writes header and empty table into m_file (cut to nothing
  // first when replace is set).
  NtStatus WriteNewImage(const uint8_t* key, uint32_t key_len, uint64_t blocks,
                         bool replace);
  // Measures the file again for GetSpace; the alloc mutex is held.
  void RefreshSpace();
  // Clears the blocks' entries (flushed) and gives their slots back; the
  // alloc mutex is held.
  NtStatus FreeBlocks(const std::vector<uint32_t>& blocks);
  // Writes the table units with entries dropped at opening.
  NtStatus WriteDroppedEntries();
  // After the table is read: the first slot no entry can hold, the free
  // slots (wholly inside the file, named by no entry), and entries
  // whose slot the file does not hold (their data never reached the file
  // before a crash) taken as never written.
  NtStatus ScanBlockTable();
  size_t table_bytes() const;
  void SetTableEntry(uint32_t block, uint32_t slot);
  // Calls serve for each block's part of [v, v + len) in order, after the
  // checks ReadOrWrite makes; *done counts the parts served.
  NtStatus ForEachBlock(uint64_t v, uint64_t len, uint64_t* done,
                        const std::function<NtStatus(uint32_t block, uint32_t offset,
                                                     uint32_t chunk)>& serve);

  IFileSystem& m_fs;
  uint32_t m_block_size = 0;
  uint32_t m_block_count = 0;
  uint64_t m_data_offset = 0;
  uint64_t m_table_offset = 0;
  std::unique_ptr<uint8_t[]> m_table;   // decrypted, table_bytes() long
  // Guards the entries of m_table while requests are served: taken shared to
  // look one up, exclusively to change one.
  mutable std::shared_mutex m_table_lock;
  // One allocation at a time: m_block, m_next_slot, m_dirty_units and
  // writing the table.
  std::mutex m_alloc_mutex;
  std::unique_ptr<uint8_t[]> m_block;   // block-size scratch buffer
  std::unique_ptr<IFile> m_file;
  // Slots below this may be named by a table entry on the medium and are
  // never handed out again.
  uint64_t m_next_slot = 0;
  // Slots inside the file that no entry names, on the medium and in
  // memory: taken by allocations, lowest first.
  std::set<uint32_t> m_free_slots;
  std::atomic<bool> m_host_full{false};
  // Blocks without a slot (kept by SetTableEntry from opening on).
  std::atomic<uint64_t> m_absent{0};
  // The last measurement for GetSpace.
  mutable std::mutex m_space_mutex;
  SpaceInfo m_space;  // guarded by m_space_mutex
  // Table units changed in memory only (dropped entries); written before the
  // file next grows.
  std::vector<uint32_t> m_dirty_units;
  // The header as stored (sealed), written again wherever the copy moves.
  uint8_t m_raw[kSvfHeaderSize] = {};
  bool m_keeps_copy = false;  // the header has kSvfFlagCopy
  // The copy's offset while it is the file's last 512 bytes; 0 otherwise.
  uint64_t m_copy_at = 0;
};

// Size in bytes of the block table for a block count: 4 bytes an entry,
// rounded up to 512.
uint64_t SvfTableBytes(uint64_t block_count);

}  // namespace sarvo

#endif  // SARVO_DRIVER_FORMAT_SVF_IMAGE_H_
