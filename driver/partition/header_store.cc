// Trailers, mark sectors and the header's generation field.
#include "driver/partition/header_store.h"

#include <cstring>

#include "driver/base/byte_order.h"
#include "driver/crypto/crc32.h"
#include "driver/format/filler_crc.h"

namespace sarvo {
namespace {

// Converts trailers and mount marks to and from fixed-size, little-endian records, and stamps and
// verifies the generation inside a header image. Each record opens with a magic and ends with a
// CRC over all bytes before it, and the decoders test both before they fill the result. A trailer
// is tied to its image by CRC and generation, so an image has to be stamped before its trailer's
// values are taken from it.
constexpr size_t kGenerationOffset = 28;
constexpr size_t kHeaderCrcOffset = 12;
constexpr uint8_t kTrailerMagic[8] = {'S', 'R', 'V', 'H', 'D', 'R', 'C', '1'};
constexpr uint8_t kMarksMagic[8] = {'S', 'R', 'V', 'M', 'A', 'R', 'K', '1'};
constexpr size_t kCrcAt = kTrailerSize - 4;

}  // namespace

uint32_t ImageGeneration(const uint8_t* image) { return LoadLE32(image + kGenerationOffset); }

// The generation lies inside the range the CRC covers, so it is stored first and the CRC
// recomputed after it; in the other order ImageIntact would reject the image.
void StampGeneration(uint8_t* image, uint32_t generation) {
  StoreLE32(image + kGenerationOffset, generation);
  StoreLE32(image + kHeaderCrcOffset, CrcWithFiller(image, kCryptHeaderSize, kHeaderCrcOffset));
}

bool ImageIntact(const uint8_t* image) {
  // The minor version may be anything up to kCryptHeaderMinorKdf, while signature, major and
  // revision must match exactly.
  if (LoadLE32(image) != kCryptHeaderSignature || LoadLE16(image + 4) != kCryptHeaderMajor ||
      LoadLE16(image + 6) > kCryptHeaderMinorKdf || LoadLE32(image + 8) != kCryptHeaderRevision) {
    return false;
  }
  // CrcWithFiller puts the field back, so the image is only read.
  return CrcWithFiller(const_cast<uint8_t*>(image), kCryptHeaderSize, kHeaderCrcOffset) ==
         LoadLE32(image + kHeaderCrcOffset);
}

void EncodeTrailer(const HeaderTrailer& t, uint8_t out[kTrailerSize]) {
  // Clearing first gives the bytes between the last field and the CRC a fixed value, so equal
  // trailers encode to equal bytes.
  std::memset(out, 0, kTrailerSize);
  std::memcpy(out, kTrailerMagic, 8);
  StoreLE32(out + 8, t.kind);
  StoreLE32(out + 12, t.slot);
  StoreLE64(out + 16, t.generation);
  StoreLE64(out + 24, t.time);
  StoreLE64(out + 32, t.disk_size);
  StoreLE32(out + 40, t.image_crc);
  StoreLE32(out + kCrcAt, Crc32(out, kCrcAt));
}

bool DecodeTrailer(const uint8_t in[kTrailerSize], HeaderTrailer* t) {
  if (std::memcmp(in, kTrailerMagic, 8) != 0 || Crc32(in, kCrcAt) != LoadLE32(in + kCrcAt)) {
    return false;
  }
  t->kind = LoadLE32(in + 8);
  t->slot = LoadLE32(in + 12);
  t->generation = LoadLE64(in + 16);
  t->time = LoadLE64(in + 24);
  t->disk_size = LoadLE64(in + 32);
  t->image_crc = LoadLE32(in + 40);
  return true;
}

bool TrailerMatches(const HeaderTrailer& t, uint32_t kind, uint64_t disk_size,
                    const uint8_t* image) {
  // Slot and time are not compared. image_crc covers the image as stored, its own CRC field
  // included, so restamping an image makes its earlier trailer stop matching.
  return t.kind == kind && t.disk_size == disk_size &&
         t.image_crc == Crc32(image, kCryptHeaderSize) && ImageIntact(image) &&
         t.generation == ImageGeneration(image);
}

void EncodeMarks(const MountMarks& m, uint64_t disk_size, uint8_t out[kTrailerSize]) {
  std::memset(out, 0, kTrailerSize);
  std::memcpy(out, kMarksMagic, 8);
  StoreLE64(out + 8, m.sequence);
  StoreLE64(out + 16, disk_size);
  std::memcpy(out + 24, m.salt_tag, sizeof(m.salt_tag));
  // Starts beyond the first kMaxMarks are not written, which keeps the list within what
  // DecodeMarks accepts.
  const size_t n = m.starts.size() < kMaxMarks ? m.starts.size() : kMaxMarks;
  StoreLE32(out + 40, static_cast<uint32_t>(n));
  // Entries are 8 bytes each from offset 44, so the third one (i = 2) takes bytes 60 to 67.
  for (size_t i = 0; i < n; ++i) StoreLE64(out + 44 + 8 * i, m.starts[i]);
  StoreLE32(out + kCrcAt, Crc32(out, kCrcAt));
}

bool DecodeMarks(const uint8_t in[kTrailerSize], uint64_t disk_size, MountMarks* m) {
  if (std::memcmp(in, kMarksMagic, 8) != 0 || Crc32(in, kCrcAt) != LoadLE32(in + kCrcAt) ||
      LoadLE64(in + 16) != disk_size) {
    return false;
  }
  const uint32_t n = LoadLE32(in + 40);
  // The count bounds the reads below, so it is checked even after a good CRC, and before m is
  // touched: a refused record leaves m as it was.
  if (n > kMaxMarks) return false;
  m->sequence = LoadLE64(in + 8);
  std::memcpy(m->salt_tag, in + 24, sizeof(m->salt_tag));
  m->starts.clear();
  for (uint32_t i = 0; i < n; ++i) m->starts.push_back(LoadLE64(in + 44 + 8 * i));
  return true;
}

}  // namespace sarvo
