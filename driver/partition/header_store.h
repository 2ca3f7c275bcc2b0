// Where the encrypted-disk header keeps its safety copies: the unused rest
// of the last 2 MiB, after the 32 KiB primary header.
//
// Offsets from the primary header (2 MiB before the end of the disk):
//   0x00000  primary header (32 KiB), read by every reader
//   0x08000  copy of the primary (32 KiB)
//   0x10000  copy trailer (one sector)
//   0x10200  mount marks, slot 0 (one sector)
//   0x10400  mount marks, slot 1 (one sector)
//   0x20000  version ring: 16 slots of 36 KiB, each the 32 KiB image of an
//            earlier header followed by its trailer sector; ends at 0xB0000
// The rest up to the end of the disk stays unused. Nothing here lies before
// the primary header, so the MBR backup (2 MiB + 512 bytes before the end)
// and the offered regions (which end there) never meet it.
//
// The header's generation is kept in its field at offset 28, which readers
// of the single header ignore; a header written without one holds 0 there.
// A trailer counts only with its own magic, CRC, the disk size and the CRC
// of the image it describes, so zeros or leftovers never count.
#ifndef SARVO_DRIVER_PARTITION_HEADER_STORE_H_
#define SARVO_DRIVER_PARTITION_HEADER_STORE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "driver/format/crypt_header.h"

namespace sarvo {

inline constexpr uint64_t kCopyImageOffset = 0x8000;
inline constexpr uint64_t kCopyTrailerOffset = 0x10000;
inline constexpr uint64_t kMarkSlotOffset[2] = {0x10200, 0x10400};
inline constexpr uint64_t kRingOffset = 0x20000;
inline constexpr uint64_t kRingSlotStride = 0x9000;
inline constexpr uint32_t kRingSlots = 16;
inline constexpr uint64_t kRingTrailerInSlot = kCryptHeaderSize;
// The end of everything kept here, from the primary header.
inline constexpr uint64_t kHeaderStoreEnd = kRingOffset + kRingSlots * kRingSlotStride;
static_assert(kHeaderStoreEnd <= 0x200000, "inside the last 2 MiB");
inline constexpr size_t kTrailerSize = 512;

inline constexpr uint32_t kTrailerKindCopy = 1;
inline constexpr uint32_t kTrailerKindRing = 2;
// Mounted partitions one mark sector holds (a disk mounts at most one per
// drive letter).
inline constexpr size_t kMaxMarks = 58;

// The generation kept at offset 28 of a header image.
uint32_t ImageGeneration(const uint8_t* image);
// Sets the generation and recomputes the header CRC (offset 12); the
// sealed area is untouched, so no key is needed.
void StampGeneration(uint8_t* image, uint32_t generation);
// Signature, versions and header CRC hold (the seal is not checked).
bool ImageIntact(const uint8_t* image);

struct HeaderTrailer {
  uint32_t kind = 0;
  uint32_t slot = 0;
  uint64_t generation = 0;
  uint64_t time = 0;        // 100-ns units since 1601 when it was written
  uint64_t disk_size = 0;   // the capacity it was written for
  uint32_t image_crc = 0;   // CRC-32 of the 32 KiB image as stored
};

void EncodeTrailer(const HeaderTrailer& t, uint8_t out[kTrailerSize]);
// False for anything that is not a whole trailer (magic, CRC).
bool DecodeTrailer(const uint8_t in[kTrailerSize], HeaderTrailer* t);
// The trailer describes this image on a disk of this size.
bool TrailerMatches(const HeaderTrailer& t, uint32_t kind, uint64_t disk_size,
                    const uint8_t* image);

// Partitions mounted read-write and not yet unmounted cleanly, for one
// header (named by its salt's first 16 bytes).
struct MountMarks {
  uint64_t sequence = 0;
  uint8_t salt_tag[16] = {};
  std::vector<uint64_t> starts;
};

void EncodeMarks(const MountMarks& m, uint64_t disk_size, uint8_t out[kTrailerSize]);
bool DecodeMarks(const uint8_t in[kTrailerSize], uint64_t disk_size, MountMarks* m);

}  // namespace sarvo

#endif  // SARVO_DRIVER_PARTITION_HEADER_STORE_H_
