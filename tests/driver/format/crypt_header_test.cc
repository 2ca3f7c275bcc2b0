// CCryptHeader: round trips, the result codes of damaged and foreign
// headers, record walking, and the partition edits.
#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <cstring>
#include <functional>

#include "driver/base/byte_order.h"
#include "driver/crypto/aes_xts_cipher.h"
#include "driver/crypto/crc32.h"
#include "driver/format/crypt_header.h"
#include "driver/format/filler_crc.h"
#include "driver/format/format_constants.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

// Drives CCryptHeader through its public calls and checks the results against raw byte offsets in
// the stored image. Tests typically build a header with NewHeader, add partitions from Request,
// serialize with Image, then parse the bytes in a fresh object, so nothing held in memory can hide
// a storage fault. The damage tests edit the image between those steps and repair checksums with
// FixHeaderCrc or CryptNoPasswordArea, which lets an edit get past the outer CRC and reach the
// check under test. An image has two layers: an outer header up to offset 96, then a sealed area
// holding its own CRC at 96 and length-prefixed records from 100.
const uint8_t kDiskKey[] = "disk password";
const uint8_t kPartKey[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kOtherKey[] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

// Copies key_len bytes without a bound, so callers must pass a length that both the source array
// and r.key can hold. The name stops at 33 characters or at the terminator, whichever comes first.
AddPartitionRequest Request(uint64_t start, uint64_t size, const char16_t* name,
                            const uint8_t* key = kPartKey, uint32_t key_len = 16) {
  AddPartitionRequest r;
  r.start = start;
  r.size = size;
  for (size_t i = 0; i < 33 && name[i] != 0; ++i) r.name[i] = name[i];
  r.key_length = key_len;
  std::memcpy(r.key, key, key_len);
  return r;
}

// The 64 salt bytes are what the image stores at offsets 32 to 95, and CryptNoPasswordArea reads
// them back from there as its key. The time is a constant, so results do not depend on the clock.
void NewHeader(CCryptHeader* h) {
  auto salt = test::PseudoRandomBytes(64, 42);
  h->SetSaltAndTime(salt.data(), 0x01DB123456789ABCULL);
}


// Recomputes the outer header CRC after a test edits stored bytes.
void FixHeaderCrc(std::vector<uint8_t>& img) {
  // The last argument, 12, is the offset of the CRC field itself, matching where the result is
  // stored. Call this after the final edit, because it covers the whole image, sealed bytes
  // included.
  StoreLE32(img.data() + 12, CrcWithFiller(img.data(), img.size(), 12));
}

// Opens or seals the area from 96 of a header in key mode 1 (salt as key).
void CryptNoPasswordArea(std::vector<uint8_t>& img, bool encrypt) {
  // The sealed length is 32672 because the area runs from 96 to the image end at 32768. A failed
  // ASSERT here returns only from this helper, so the calling test carries on, already marked as
  // failed.
  CAesXtsCipher c;
  ASSERT_TRUE(c.Init(512));
  ASSERT_TRUE(c.SetKey(img.data() + 32, 64, 256));
  uint8_t* p = img.data() + 96;
  ASSERT_TRUE(encrypt ? c.Encrypt(p, p, 32672, kTweakBase)
                      : c.Decrypt(p, p, 32672, kTweakBase));
}

// Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. If
// serializing fails, the caller still gets a full-size buffer back.
std::vector<uint8_t> Image(const CCryptHeader& h, const uint8_t* key, uint32_t len) {
  std::vector<uint8_t> img(kCryptHeaderSize);
  EXPECT_EQ(h.GetHeaderBuf(img.data(), key, len), STATUS_SUCCESS);
  return img;
}

TEST(AddPartitionRequest, ItsKeyCopyIsWipedWhenItGoesAway) {
  // Placement new into a local buffer keeps the bytes readable after the destructor has run. The
  // first memcmp proves the key was really there, so finding zeros afterwards means something.
  alignas(AddPartitionRequest) uint8_t storage[sizeof(AddPartitionRequest)];
  auto* request = new (storage) AddPartitionRequest(Request(1 << 20, 1 << 20, u"V"));
  ASSERT_EQ(std::memcmp(request->key, kPartKey, 16), 0);
  request->~AddPartitionRequest();
  const size_t key_at = offsetof(AddPartitionRequest, key);
  for (size_t i = 0; i < kMaxKeyLength; ++i) {
    ASSERT_EQ(storage[key_at + i], 0) << "key byte " << i << " left behind";
  }
}

TEST(CryptHeader, RoundTripWithoutPasswordParsesWithAnyKey) {
  CCryptHeader h;
  NewHeader(&h);
  auto r1 = Request(1 << 20, 100 << 20, u"First");
  auto r2 = Request(200 << 20, 50 << 20, u"Second");
  // Added in descending order of start on purpose. The checks below look records up by start, so
  // insertion order must not matter.
  ASSERT_EQ(h.AddOnePartition(&r2), STATUS_SUCCESS);
  ASSERT_EQ(h.AddOnePartition(&r1), STATUS_SUCCESS);
  auto img = Image(h, nullptr, 0);
  EXPECT_EQ(LoadLE32(img.data() + 16), kKeyModeNoPassword);
  for (auto [key, len] : {std::pair<const uint8_t*, uint32_t>{nullptr, 0},
                          {kDiskKey, sizeof(kDiskKey)}}) {
    CCryptHeader p;
    ASSERT_EQ(p.ParseHeader(img.data(), key, len), STATUS_SUCCESS);
    EXPECT_EQ(p.creation_time(), h.creation_time());
    EXPECT_EQ(0, std::memcmp(p.salt(), h.salt(), 64));
    ASSERT_EQ(p.partitions().size(), 2u);
    for (const auto& [start, rec] : h.partitions()) {
      ASSERT_TRUE(p.partitions().count(start));
      EXPECT_EQ(0, std::memcmp(p.partitions().at(start).data(), rec.data(), 228));
    }
    // Parsing the header loads the partition records but opens none of them; that takes
    // ParseOnePartition and the partition password.
    EXPECT_TRUE(p.decoded().empty());
  }
}

TEST(CryptHeader, PasswordHeaderNeedsTheRightDiskKey) {
  CCryptHeader h;
  NewHeader(&h);
  auto r = Request(1 << 20, 8 << 20, u"Vol");
  ASSERT_EQ(h.AddOnePartition(&r), STATUS_SUCCESS);
  // sizeof counts the string's terminating zero, so the disk key is 14 bytes long. Sealing and
  // parsing both use the same expression and therefore agree.
  auto img = Image(h, kDiskKey, sizeof(kDiskKey));
  EXPECT_EQ(LoadLE32(img.data() + 16), kKeyModePassword);
  CCryptHeader p;
  // A missing key and a wrong key give different codes, so a caller can tell when to ask for a
  // password and when to report a bad one.
  EXPECT_EQ(p.ParseHeader(img.data(), nullptr, 0), STATUS_CRYPT_PASSWORD_REQUIRED);
  EXPECT_EQ(p.ParseHeader(img.data(), kOtherKey, 16), STATUS_CRYPT_WRONG_PASSWORD);
  EXPECT_TRUE(p.partitions().empty()) << "a failed parse changes nothing";
  ASSERT_EQ(p.ParseHeader(img.data(), kDiskKey, sizeof(kDiskKey)), STATUS_SUCCESS);
  // p never opened the partition, yet it can be written out under a new disk key: the record
  // travels still sealed under its own password.
  EXPECT_EQ(p.partitions().size(), 1u);
  // The partition password survives a change of the disk password.
  auto img2 = Image(p, kOtherKey, 16);
  CCryptHeader q;
  ASSERT_EQ(q.ParseHeader(img2.data(), kOtherKey, 16), STATUS_SUCCESS);
  EXPECT_EQ(q.ParseOnePartition(1 << 20, kPartKey, 16, nullptr), STATUS_SUCCESS);
}

TEST(CryptHeader, DamagedAndForeignHeaders) {
  CCryptHeader h;
  NewHeader(&h);
  auto r = Request(1 << 20, 8 << 20, u"Vol");
  ASSERT_EQ(h.AddOnePartition(&r), STATUS_SUCCESS);
  const auto good = Image(h, kDiskKey, sizeof(kDiskKey));
  // Cases without FixHeaderCrc show what the outer checks catch. A bad signature reports no header
  // even though the CRC is wrong too, so the signature takes precedence. Once the CRC is repaired,
  // damage to the salt or sealed bytes surfaces as a wrong password, since it looks the same as a
  // bad key. Minor version 0 still opens, while 3 is refused.
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> mutate;
    NtStatus expect;
  } cases[] = {
      {"other signature", [](auto& i) { i[0] ^= 1; }, STATUS_CRYPT_NO_HEADER},
      {"all zero", [](auto& i) { std::fill(i.begin(), i.end(), 0); }, STATUS_CRYPT_NO_HEADER},
      {"major 1", [](auto& i) { StoreLE16(i.data() + 4, 1); FixHeaderCrc(i); }, STATUS_CRYPT_BAD_VERSION},
      {"minor 3", [](auto& i) { StoreLE16(i.data() + 6, 3); FixHeaderCrc(i); }, STATUS_CRYPT_BAD_VERSION},
      {"revision 2", [](auto& i) { StoreLE32(i.data() + 8, 2); FixHeaderCrc(i); }, STATUS_CRYPT_BAD_VERSION},
      {"minor 0", [](auto& i) { StoreLE16(i.data() + 6, 0); FixHeaderCrc(i); }, STATUS_SUCCESS},
      {"stored byte flipped", [](auto& i) { i[5000] ^= 0x40; }, STATUS_CRYPT_HEADER_CORRUPT},
      {"salt byte flipped", [](auto& i) { i[40] ^= 1; }, STATUS_CRYPT_HEADER_CORRUPT},
      {"sealed byte changed, CRC fixed", [](auto& i) { i[20000] ^= 0x80; FixHeaderCrc(i); }, STATUS_CRYPT_WRONG_PASSWORD},
      {"salt changed, CRC fixed", [](auto& i) { i[40] ^= 1; FixHeaderCrc(i); }, STATUS_CRYPT_WRONG_PASSWORD},
      {"header CRC wrong", [](auto& i) { i[12] ^= 1; }, STATUS_CRYPT_HEADER_CORRUPT},
  };
  for (const Case& c : cases) {
    auto img = good;
    c.mutate(img);
    CCryptHeader p;
    EXPECT_EQ(p.ParseHeader(img.data(), kDiskKey, sizeof(kDiskKey)), c.expect) << c.what;
  }
}

// Builds a no-password header whose sealed area holds the given records.
std::vector<uint8_t> HeaderWithRecords(const std::vector<uint8_t>& records) {
  CCryptHeader h;
  NewHeader(&h);
  auto img = Image(h, nullptr, 0);
  // The order matters. The area is opened with the salt, the records replaced, and the inner CRC
  // at 96 computed over plaintext before sealing again. The outer CRC covers sealed bytes, so it
  // comes last. Records beyond 32668 bytes are cut off by the min.
  CryptNoPasswordArea(img, false);
  std::memset(img.data() + 100, 0, kCryptHeaderSize - 100);
  std::memcpy(img.data() + 100, records.data(), std::min(records.size(), kCryptHeaderSize - 100));
  StoreLE32(img.data() + 96, CrcWithFiller(img.data() + 96, 32672, 0));
  CryptNoPasswordArea(img, true);
  FixHeaderCrc(img);
  return img;
}

std::vector<uint8_t> PartRecordBytes(uint64_t start, uint64_t size) {
  // 231 is a 3-byte prefix (2 bytes of length, 1 of type) plus the 228-byte partition record, and
  // the stored length counts the prefix. Size sits at record offset 0 and start at 8. The rest
  // stays zero, which is enough for walking because these records are never opened.
  std::vector<uint8_t> rec(231, 0);
  StoreLE16(rec.data(), 231);
  rec[2] = 1;
  StoreLE64(rec.data() + 3, size);
  StoreLE64(rec.data() + 3 + 8, start);
  return rec;
}

TEST(CryptHeader, EmptyHeaderIsAnEndRecordAtOffset100) {
  CCryptHeader h;
  NewHeader(&h);
  auto img = Image(h, nullptr, 0);
  CryptNoPasswordArea(img, false);
  // The end record is just a prefix: length 3, type 255. It occupies offsets 100 to 102, and the
  // remainder of the area must be zero.
  EXPECT_EQ(LoadLE16(img.data() + 100), 3);
  EXPECT_EQ(img[102], 255);
  for (size_t i = 103; i < kCryptHeaderSize; ++i) ASSERT_EQ(img[i], 0) << i;
}

TEST(CryptHeader, RecordWalk) {
  auto a = PartRecordBytes(1 << 20, 4096);
  auto b = PartRecordBytes(9 << 20, 8192);
  auto dup = PartRecordBytes(1 << 20, 1);  // same start: the first one stays
  std::vector<uint8_t> other = {10, 0, 7, 1, 2, 3, 4, 5, 6, 7};
  std::vector<uint8_t> end = {3, 0, 255};
  // A length of zero would never move the walk forward, so it has to be rejected rather than
  // skipped.
  std::vector<uint8_t> zero_len = {0, 0, 1};
  // Type 1 marks a partition, but only with length 231. This one claims 10 bytes and is stepped
  // over like an unknown type.
  std::vector<uint8_t> short_type1 = {10, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> records;
    NtStatus expect;
    std::vector<uint64_t> starts;
  } cases[] = {
      {"type 7 between two partitions", cat({a, other, b, end}), STATUS_SUCCESS, {1 << 20, 9 << 20}},
      {"type 1 of another length skipped", cat({short_type1, b, end}), STATUS_SUCCESS, {9 << 20}},
      {"duplicate start keeps the first", cat({a, dup, end}), STATUS_SUCCESS, {1 << 20}},
      {"zero length", cat({a, zero_len, b, end}), STATUS_CRYPT_HEADER_CORRUPT, {}},
      {"records after the end ignored", cat({a, end, b}), STATUS_SUCCESS, {1 << 20}},
  };
  for (const Case& c : cases) {
    auto img = HeaderWithRecords(c.records);
    CCryptHeader p;
    ASSERT_EQ(p.ParseHeader(img.data(), nullptr, 0), c.expect) << c.what;
    // Failing cases have no partition list to compare.
    if (c.expect != STATUS_SUCCESS) continue;
    std::vector<uint64_t> starts;
    for (const auto& [s, rec] : p.partitions()) starts.push_back(s);
    EXPECT_EQ(starts, c.starts) << c.what;
    // Picks out the duplicate case by its bytes. A size of 4096 shows the first record won; the
    // later one would have given 1.
    if (c.records == cat({a, dup, end})) {
      EXPECT_EQ(PartRecordSize(p.partitions().at(1 << 20)), 4096u);
    }
  }
}

TEST(CryptHeader, RecordsNearTheEndAreNotReadPastTheImage) {
  // Skippable records up to offset 32668, then a last record that would
  // cross offset 32768. A partition record there is corrupt; any other type
  // just ends the walk. Nothing is read past the image either way.
  auto records_ending_with = [](uint8_t type, uint16_t length) {
    std::vector<uint8_t> records;
    size_t pos = 100;
    // The fillers cover 32568 bytes: 32 records of 1000 and one of 568, ending at 32668. If these
    // numbers change, the final filler must still have at least 3 bytes for its prefix.
    while (pos < kCryptHeaderSize - 100) {
      size_t len = std::min<size_t>(1000, kCryptHeaderSize - 100 - pos);
      std::vector<uint8_t> filler(len, 0);
      StoreLE16(filler.data(), static_cast<uint16_t>(len));
      filler[2] = 9;
      records.insert(records.end(), filler.begin(), filler.end());
      pos += len;
    }
    EXPECT_EQ(pos, kCryptHeaderSize - 100);
    // Only 100 bytes remain, but the prefix claims more: 231 would end at 32899 and 1000 at 33668,
    // both past 32768. The whole list is exactly 32668 bytes, so HeaderWithRecords does not
    // truncate it.
    std::vector<uint8_t> last(100, 0);
    StoreLE16(last.data(), length);
    last[2] = type;
    records.insert(records.end(), last.begin(), last.end());
    return records;
  };
  CCryptHeader p;
  auto img = HeaderWithRecords(records_ending_with(1, 231));
  EXPECT_EQ(p.ParseHeader(img.data(), nullptr, 0), STATUS_CRYPT_HEADER_CORRUPT);
  img = HeaderWithRecords(records_ending_with(9, 1000));
  EXPECT_EQ(p.ParseHeader(img.data(), nullptr, 0), STATUS_SUCCESS);
  EXPECT_TRUE(p.partitions().empty());
}

TEST(CryptHeader, HundredPartitionLimit) {
  CCryptHeader h;
  NewHeader(&h);
  for (uint64_t i = 0; i < 100; ++i) {
    auto r = Request((i + 1) << 20, 1 << 20, u"p");
    ASSERT_EQ(h.AddOnePartition(&r), STATUS_SUCCESS) << i;
  }
  // Taken before the refused add and compared after it, so a rejected partition must leave no
  // trace in the output. One hundred records and the end record need 23103 bytes, so the limit is
  // reached well before the area is full.
  auto before = Image(h, nullptr, 0);
  auto r = Request(500 << 20, 1 << 20, u"one too many");
  EXPECT_EQ(h.AddOnePartition(&r), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Image(h, nullptr, 0), before);
  CCryptHeader p;
  ASSERT_EQ(p.ParseHeader(before.data(), nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(p.partitions().size(), 100u);
}

TEST(CryptHeader, AddRules) {
  CCryptHeader h;
  NewHeader(&h);
  EXPECT_EQ(h.AddOnePartition(nullptr), STATUS_INVALID_PARAMETER);
  auto r = Request(1 << 20, 1 << 20, u"a");
  ASSERT_EQ(h.AddOnePartition(&r), STATUS_SUCCESS);
  EXPECT_EQ(h.AddOnePartition(&r), STATUS_INVALID_PARAMETER) << "same start";
  auto bad = Request(2 << 20, 1 << 20, u"b");
  // Set after Request returns, because passing 65 to it would copy past the end of the 16-byte
  // key. The start is unused, so the length is the only reason to refuse.
  bad.key_length = 65;
  EXPECT_EQ(h.AddOnePartition(&bad), STATUS_INVALID_PARAMETER);
  // The record is laid out as specified.
  PartRecord rec;
  ASSERT_EQ(h.ParseOnePartition(1 << 20, kPartKey, 16, &rec), STATUS_SUCCESS);
  // These offsets fix the stored layout, so changing them breaks existing headers. The data key
  // takes 100 to 163, and 164 to the record end at 228 stays zero.
  EXPECT_EQ(LoadLE32(rec.data() + 88), 0u);
  EXPECT_EQ(LoadLE32(rec.data() + 92), 1u);
  EXPECT_EQ(LoadLE16(rec.data() + 96), 0u);
  EXPECT_EQ(LoadLE16(rec.data() + 98), 64u);
  for (size_t i = 164; i < 228; ++i) EXPECT_EQ(rec[i], 0) << i;
  // The data key is random and equals the one kept open since the add.
  EXPECT_EQ(0, std::memcmp(rec.data() + 100, h.decoded().at(1 << 20).data() + 100, 64));
  // Stored sealed: the key does not appear in the main map.
  EXPECT_NE(0, std::memcmp(rec.data() + 100, h.partitions().at(1 << 20).data() + 100, 64));
}

TEST(CryptHeader, NamesAreTruncatedTo33Characters) {
  CCryptHeader h;
  NewHeader(&h);
  auto r = Request(1 << 20, 1 << 20, u"");
  // Written straight into the field because Request would stop at 33 characters. This checks that
  // the missing terminator does not let the name run on.
  for (int i = 0; i < 34; ++i) r.name[i] = u'A' + (i % 26);  // no terminator
  ASSERT_EQ(h.AddOnePartition(&r), STATUS_SUCCESS);
  uint32_t count = 1;
  // An entry is 84 bytes: start (8), size (8), then 34 UTF-16 units of name. The 33rd character is
  // therefore at 16 + 64 and its terminator at 16 + 66.
  uint8_t info[84];
  ASSERT_EQ(h.GetAllPartBaseInfos(info, &count), STATUS_SUCCESS);
  for (int i = 0; i < 33; ++i) EXPECT_EQ(LoadLE16(info + 16 + 2 * i), u'A' + (i % 26));
  EXPECT_EQ(LoadLE16(info + 16 + 66), 0);
  char16_t forty[41];
  for (int i = 0; i < 40; ++i) forty[i] = u'x';
  forty[40] = 0;
  ASSERT_EQ(h.ModifyVolumeName(1 << 20, forty, 41), STATUS_SUCCESS);
  ASSERT_EQ(h.GetAllPartBaseInfos(info, &count), STATUS_SUCCESS);
  EXPECT_EQ(LoadLE16(info + 16 + 64), u'x');
  EXPECT_EQ(LoadLE16(info + 16 + 66), 0);
  EXPECT_EQ(h.ModifyVolumeName(7 << 20, forty, 41), STATUS_INVALID_PARAMETER);
}

TEST(CryptHeader, BaseInfoListing) {
  CCryptHeader h;
  NewHeader(&h);
  // The count is both input and output. A null buffer with a nonzero count is a query that returns
  // the number of partitions, while zero is refused. With a buffer, the count is its capacity in
  // entries, and 2 is too few for 3 partitions.
  uint32_t count = 0;
  EXPECT_EQ(h.GetAllPartBaseInfos(nullptr, &count), STATUS_INVALID_PARAMETER);
  // Added out of order to show that the listing is sorted by start. Sizes of half the start keep
  // the ranges apart: 10 to 15, 20 to 30 and 30 to 45 MiB.
  for (uint64_t start : {30u << 20, 10u << 20, 20u << 20}) {
    auto r = Request(start, start / 2, u"v");
    ASSERT_EQ(h.AddOnePartition(&r), STATUS_SUCCESS);
  }
  count = 5;
  ASSERT_EQ(h.GetAllPartBaseInfos(nullptr, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 3u);
  std::vector<uint8_t> out(3 * 84);
  count = 2;
  EXPECT_EQ(h.GetAllPartBaseInfos(out.data(), &count), STATUS_INVALID_PARAMETER);
  count = 3;
  ASSERT_EQ(h.GetAllPartBaseInfos(out.data(), &count), STATUS_SUCCESS);
  uint64_t prev = 0;
  for (int i = 0; i < 3; ++i) {
    uint64_t start = LoadLE64(out.data() + 84 * i);
    EXPECT_GT(start, prev);
    EXPECT_EQ(LoadLE64(out.data() + 84 * i + 8), start / 2);
    prev = start;
  }
}

TEST(CryptHeader, PartitionPasswords) {
  CCryptHeader h;
  NewHeader(&h);
  auto r = Request(1 << 20, 1 << 20, u"a");
  ASSERT_EQ(h.AddOnePartition(&r), STATUS_SUCCESS);
  auto img = Image(h, nullptr, 0);

  CCryptHeader p;
  ASSERT_EQ(p.ParseHeader(img.data(), nullptr, 0), STATUS_SUCCESS);
  // Changing a password takes no old password, so the partition must first have been opened on
  // this same object. The partition was open in h, but that state is not carried by the image.
  EXPECT_EQ(p.ModifyPartPassword(1 << 20, kOtherKey, 16), STATUS_UNSUCCESSFUL)
      << "not opened on this object";
  EXPECT_EQ(p.ParseOnePartition(1 << 20, kOtherKey, 16, nullptr), STATUS_CRYPT_WRONG_PASSWORD);
  // An unknown start gives STATUS_UNSUCCESSFUL here, whereas ModifyVolumeName and
  // DeleteOnePartition answer STATUS_INVALID_PARAMETER.
  EXPECT_EQ(p.ParseOnePartition(2 << 20, kPartKey, 16, nullptr), STATUS_UNSUCCESSFUL);
  PartRecord opened;
  ASSERT_EQ(p.ParseOnePartition(1 << 20, kPartKey, 16, &opened), STATUS_SUCCESS);
  ASSERT_EQ(p.ModifyPartPassword(1 << 20, kOtherKey, 16), STATUS_SUCCESS);
  auto img2 = Image(p, nullptr, 0);

  CCryptHeader q;
  ASSERT_EQ(q.ParseHeader(img2.data(), nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(q.ParseOnePartition(1 << 20, kPartKey, 16, nullptr), STATUS_CRYPT_WRONG_PASSWORD);
  PartRecord reopened;
  ASSERT_EQ(q.ParseOnePartition(1 << 20, kOtherKey, 16, &reopened), STATUS_SUCCESS);
  // Only the sealing changes with the password. The decoded record must stay identical, or data
  // already encrypted under its key would become unreadable.
  EXPECT_EQ(0, std::memcmp(opened.data(), reopened.data(), 228)) << "same data key";
  // An empty partition password is a password like any other.
  ASSERT_EQ(q.ModifyPartPassword(1 << 20, nullptr, 0), STATUS_SUCCESS);
  auto img3 = Image(q, nullptr, 0);
  CCryptHeader s;
  ASSERT_EQ(s.ParseHeader(img3.data(), nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(s.ParseOnePartition(1 << 20, nullptr, 0, nullptr), STATUS_SUCCESS);
}

TEST(CryptHeader, DeleteRules) {
  CCryptHeader h;
  NewHeader(&h);
  auto r = Request(1 << 20, 1 << 20, u"a");
  ASSERT_EQ(h.AddOnePartition(&r), STATUS_SUCCESS);
  EXPECT_EQ(h.DeleteOnePartition(2 << 20), STATUS_INVALID_PARAMETER);
  // An added partition is held in both maps, sealed and decoded, so deleting must clear both or an
  // opened key would outlive its partition.
  ASSERT_EQ(h.DeleteOnePartition(1 << 20), STATUS_SUCCESS);
  EXPECT_TRUE(h.partitions().empty());
  EXPECT_TRUE(h.decoded().empty());
}

}  // namespace
}  // namespace sarvo
