// Records that derive by their own descriptor (Argon2id): the header's minor
// version, the binding of start, size and name, damaged descriptors, the
// upgrade of legacy records, the per-command cache, the choice of
// parameters and the derivation memory gate.
#include "driver/format/record_kdf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "driver/base/byte_order.h"
#include "driver/crypto/aes_xts_cipher.h"
#include "driver/crypto/argon2id.h"
#include "driver/format/crypt_header.h"
#include "driver/format/filler_crc.h"
#include "driver/format/format_constants.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

// Tests partition records that carry their own Argon2id descriptor. Many tests build a header, add
// partitions, take the serialized image and parse it into another CCryptHeader, so what is checked
// has gone through the stored bytes. Parsing judges the form of a descriptor, while opening a
// record with its password runs the derivation and also checks the binding of start, size and
// name. Damaged images come from Edited, which repairs both checksums so that the change itself
// decides the outcome. The last tests cover the shared derivation cache, the choice of costs and
// the memory gate.
const uint8_t kPartKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kOtherKey[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
constexpr uint64_t kStart = 1 << 20;

// Small parameters: the format is what is tested here, not the cost.
KdfDescriptor SmallKdf(uint8_t salt_byte = 7) {
  KdfDescriptor d;
  d.time_cost = 1;
  d.memory_kib = 256;
  d.lanes = 1;
  d.salt.fill(salt_byte);
  return d;
}

// The name is copied up to its terminator, which isn't copied itself. With a size of 8 MiB,
// requests at kStart (1 MiB) and kStart * 64 (64 MiB) don't overlap.
AddPartitionRequest Request(uint64_t start, const char16_t* name) {
  AddPartitionRequest r;
  r.start = start;
  r.size = 8 << 20;
  for (size_t i = 0; name[i] != 0; ++i) r.name[i] = name[i];
  r.key_length = sizeof(kPartKey);
  std::memcpy(r.key, kPartKey, sizeof(kPartKey));
  return r;
}

// The salt comes from a fixed seed, so two headers set up here share it. The legacy checks depend
// on that: with another header salt the legacy derivation would fail for the wrong reason.
void NewHeader(CCryptHeader* h) {
  auto salt = test::PseudoRandomBytes(64, 42);
  h->SetSaltAndTime(salt.data(), 0x01DB123456789ABCULL);
}

std::vector<uint8_t> Image(const CCryptHeader& h) {
  std::vector<uint8_t> img(kCryptHeaderSize);
  EXPECT_EQ(h.GetHeaderBuf(img.data(), nullptr, 0), STATUS_SUCCESS);
  return img;
}

// Opens the sealed area of a no-password header, lets edit change it, and
// seals it again with both CRCs right: what anyone can do to such a header.
std::vector<uint8_t> Edited(std::vector<uint8_t> img,
                            const std::function<void(uint8_t* area)>& edit) {
  // Without a password, the 64 salt bytes at offset 32 serve directly as the XTS key for the 32672
  // bytes from 96 to 32768.
  CAesXtsCipher c;
  EXPECT_TRUE(c.Init(512));
  EXPECT_TRUE(c.SetKey(img.data() + 32, 64, 256));
  uint8_t* p = img.data() + 96;
  EXPECT_TRUE(c.Decrypt(p, p, 32672, kTweakBase));
  // edit gets the start of the whole image, not of the sealed area, so its offsets count from byte
  // 0: the first record's length is at 100, its type at 102, its body at 103.
  edit(img.data());
  // The inner CRC sits in the first 4 bytes of the sealed area and has to be stored before
  // encryption. The outer one at byte 12 covers the encrypted bytes, so it comes last.
  StoreLE32(p, CrcWithFiller(p, 32672, 0));
  EXPECT_TRUE(c.Encrypt(p, p, 32672, kTweakBase));
  StoreLE32(img.data() + 12, CrcWithFiller(img.data(), img.size(), 12));
  return img;
}

TEST(RecordKdf, NewRecordsAreMinorTwoAndOpenWithTheirPassword) {
  CCryptHeader h;
  NewHeader(&h);
  const KdfDescriptor kdf = SmallKdf();
  h.SetNewRecordKdf(&kdf);
  auto a = Request(kStart, u"Vol");
  auto b = Request(kStart * 64, u"Other");
  ASSERT_EQ(h.AddOnePartition(&a), STATUS_SUCCESS);
  ASSERT_EQ(h.AddOnePartition(&b), STATUS_SUCCESS);
  const auto img = Image(h);
  EXPECT_EQ(LoadLE16(img.data() + 6), kCryptHeaderMinorKdf);
  Edited(img, [](uint8_t* i) {
    EXPECT_EQ(LoadLE16(i + 100), kKdfRecordLength);
    EXPECT_EQ(i[102], kRecordTypeKdfPartition);
  });
  CCryptHeader p;
  ASSERT_EQ(p.ParseHeader(img.data(), nullptr, 0), STATUS_SUCCESS);
  const RecordKdf* ra = p.RecordKdfOf(kStart);
  const RecordKdf* rb = p.RecordKdfOf(kStart * 64);
  ASSERT_NE(ra, nullptr);
  ASSERT_NE(rb, nullptr);
  EXPECT_EQ(ra->kdf.memory_kib, 256u);
  EXPECT_EQ(ra->kdf.time_cost, 1u);
  // One derivation tests one record: every record has a salt of its own.
  EXPECT_NE(ra->kdf.salt, rb->kdf.salt);
  PartRecord opened;
  EXPECT_EQ(p.ParseOnePartition(kStart, kOtherKey, 16, nullptr), STATUS_CRYPT_WRONG_PASSWORD);
  ASSERT_EQ(p.ParseOnePartition(kStart, kPartKey, 16, &opened), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(opened.data() + kPartRecordDataKeyOffset,
                        h.decoded().at(kStart).data() + kPartRecordDataKeyOffset, kDataKeySize),
            0);
  // The record is not sealed with the legacy derivation of the header salt.
  CCryptHeader legacy_view;
  NewHeader(&legacy_view);
  // A copy is decoded because DecodePartInfo takes the record through a mutable pointer.
  // legacy_view has the same header salt, so a record sealed the legacy way would open here.
  PartRecord sealed = p.partitions().at(kStart);
  EXPECT_EQ(legacy_view.DecodePartInfo(&sealed, kPartKey, 16), STATUS_CRYPT_WRONG_PASSWORD);
}

TEST(RecordKdf, EditedRecordsAndDescriptorsRefuse) {
  CCryptHeader h;
  NewHeader(&h);
  const KdfDescriptor kdf = SmallKdf();
  h.SetNewRecordKdf(&kdf);
  auto a = Request(kStart, u"Vol");
  ASSERT_EQ(h.AddOnePartition(&a), STATUS_SUCCESS);
  const auto good = Image(h);
  constexpr size_t kRec = 103;                                  // body of the first record
  constexpr size_t kDesc = kRec + kPartRecordSize;              // its descriptor
  struct Case {
    const char* what;
    std::function<void(uint8_t*)> edit;
    NtStatus parse;  // of the header
    NtStatus open;   // of the record with the right password
    // The key to look the record up by after parsing. It follows the start stored in the record
    // body, so the moved record is found at 2 MiB.
    uint64_t start;
  } cases[] = {
      {"unchanged", [](uint8_t*) {}, STATUS_SUCCESS, STATUS_SUCCESS, kStart},
      {"size grown", [](uint8_t* i) { StoreLE64(i + kRec, 16 << 20); }, STATUS_SUCCESS,
       STATUS_CRYPT_RECORD_ALTERED, kStart},
      {"start moved", [](uint8_t* i) { StoreLE64(i + kRec + 8, 2 << 20); }, STATUS_SUCCESS,
       STATUS_CRYPT_RECORD_ALTERED, 2 << 20},
      {"name changed", [](uint8_t* i) { i[kRec + kPartRecordNameOffset] = 'X'; },
       STATUS_SUCCESS, STATUS_CRYPT_RECORD_ALTERED, kStart},
      {"binding changed", [](uint8_t* i) { i[kDesc + kKdfDescriptorSize] ^= 1; },
       STATUS_SUCCESS, STATUS_CRYPT_RECORD_ALTERED, kStart},
      {"salt changed", [](uint8_t* i) { i[kDesc + 16] ^= 1; }, STATUS_SUCCESS,
       STATUS_CRYPT_WRONG_PASSWORD, kStart},
      {"passes changed", [](uint8_t* i) { StoreLE32(i + kDesc + 4, 2); }, STATUS_SUCCESS,
       STATUS_CRYPT_WRONG_PASSWORD, kStart},
      {"unknown algorithm", [](uint8_t* i) { i[kDesc] = 3; }, STATUS_CRYPT_BAD_KDF, 0, 0},
      {"unknown Argon2 version", [](uint8_t* i) { i[kDesc + 1] = 0x10; },
       STATUS_CRYPT_BAD_KDF, 0, 0},
      {"reserved bytes set", [](uint8_t* i) { i[kDesc + 2] = 1; }, STATUS_CRYPT_BAD_KDF, 0, 0},
      {"no memory", [](uint8_t* i) { StoreLE32(i + kDesc + 8, 0); }, STATUS_CRYPT_BAD_KDF, 0, 0},
      {"no lane", [](uint8_t* i) { StoreLE32(i + kDesc + 12, 0); }, STATUS_CRYPT_BAD_KDF, 0, 0},
      {"truncated record", [](uint8_t* i) { StoreLE16(i + 100, kKdfRecordLength - 32); },
       STATUS_CRYPT_BAD_KDF, 0, 0},
      // Whoever hands over a disk chooses its descriptors: what they cost the
      // daemon is bounded before anything is allocated or run.
      {"memory past the format", [](uint8_t* i) { StoreLE32(i + kDesc + 8, 0xFFFFFFFFu); },
       STATUS_CRYPT_BAD_KDF, 0, 0},
      {"memory past the daemon's total",
       [](uint8_t* i) { StoreLE32(i + kDesc + 8, kArgon2MaxMemoryKib); }, STATUS_SUCCESS,
       STATUS_CRYPT_BAD_KDF, kStart},
      {"too many passes for its memory",
       [](uint8_t* i) {
         // 17 passes over 1048576 KiB make 17825792 KiB of work. Both numbers are well formed, so
         // the header parses and the refusal comes at opening.
         StoreLE32(i + kDesc + 4, 17);
         StoreLE32(i + kDesc + 8, 1u << 20);
       },
       STATUS_SUCCESS, STATUS_CRYPT_BAD_KDF, kStart},
      {"the most passes over 64 MiB",
       [](uint8_t* i) {
         StoreLE32(i + kDesc + 4, kArgon2MaxTime);
         StoreLE32(i + kDesc + 8, 64u << 10);
       },
       STATUS_SUCCESS, STATUS_CRYPT_BAD_KDF, kStart},
      {"lanes past the format", [](uint8_t* i) { StoreLE32(i + kDesc + 12, 0x80000000u); },
       STATUS_CRYPT_BAD_KDF, 0, 0},
  };
  // Two stages can refuse. A descriptor of bad form fails the whole header, while a cost over the
  // limits fails when the record is opened. A changed salt or pass count yields another key and
  // reads as a wrong password; a changed size, start, name or binding leaves the key right and is
  // caught by the binding.
  for (const Case& c : cases) {
    const auto img = Edited(good, c.edit);
    CCryptHeader p;
    const NtStatus parsed = p.ParseHeader(img.data(), nullptr, 0);
    EXPECT_EQ(parsed, c.parse) << c.what;
    if (parsed != STATUS_SUCCESS || c.parse != STATUS_SUCCESS) continue;
    EXPECT_EQ(p.ParseOnePartition(c.start, kPartKey, 16, nullptr), c.open) << c.what;
  }
  // Derivations that ran and ones that were refused must both have left the gate empty, or later
  // ones would wait for memory nobody holds.
  EXPECT_EQ(CKdfMemoryGate::Instance().in_use_kib(), 0u);
}

TEST(RecordKdf, MinorOneHeadersSkipTypeTwoRecordsAsBefore) {
  // A header that says minor 1 is read exactly as before: a record of type
  // 2 in it is one of the other kinds, skipped.
  CCryptHeader h;
  NewHeader(&h);
  const KdfDescriptor kdf = SmallKdf();
  h.SetNewRecordKdf(&kdf);
  auto a = Request(kStart, u"Vol");
  ASSERT_EQ(h.AddOnePartition(&a), STATUS_SUCCESS);
  auto img = Image(h);
  // The minor version lies outside the sealed area, so changing it needs only the outer CRC
  // repaired.
  StoreLE16(img.data() + 6, 1);
  StoreLE32(img.data() + 12, CrcWithFiller(img.data(), img.size(), 12));
  CCryptHeader p;
  ASSERT_EQ(p.ParseHeader(img.data(), nullptr, 0), STATUS_SUCCESS);
  EXPECT_TRUE(p.partitions().empty());
}

TEST(RecordKdf, PasswordChangeUpgradesOnlyThatRecordAndKeepsItsData) {
  CCryptHeader h;
  NewHeader(&h);
  auto a = Request(kStart, u"Vol");
  auto b = Request(kStart * 64, u"Other");
  ASSERT_EQ(h.AddOnePartition(&a), STATUS_SUCCESS);
  ASSERT_EQ(h.AddOnePartition(&b), STATUS_SUCCESS);
  const auto legacy = Image(h);
  EXPECT_EQ(LoadLE16(legacy.data() + 6), kCryptHeaderMinor) << "legacy records stay minor 1";

  CCryptHeader p;
  const KdfDescriptor kdf = SmallKdf();
  p.SetNewRecordKdf(&kdf);
  ASSERT_EQ(p.ParseHeader(legacy.data(), nullptr, 0), STATUS_SUCCESS);
  PartRecord before;
  ASSERT_EQ(p.ParseOnePartition(kStart, kPartKey, 16, &before), STATUS_SUCCESS);
  // The record was opened just above with its old password; ModifyPartPassword takes only the new
  // one. Giving the same password again reseals the record under the new descriptor and leaves its
  // contents alone.
  ASSERT_EQ(p.ModifyPartPassword(kStart, kPartKey, 16), STATUS_SUCCESS);  // upgrade only
  const auto upgraded = Image(p);
  EXPECT_EQ(LoadLE16(upgraded.data() + 6), kCryptHeaderMinorKdf);

  CCryptHeader q;
  ASSERT_EQ(q.ParseHeader(upgraded.data(), nullptr, 0), STATUS_SUCCESS);
  ASSERT_NE(q.RecordKdfOf(kStart), nullptr);
  EXPECT_EQ(q.RecordKdfOf(kStart * 64), nullptr) << "the other record stays legacy";
  PartRecord after;
  ASSERT_EQ(q.ParseOnePartition(kStart, kPartKey, 16, &after), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(before.data(), after.data(), kPartRecordSize), 0)
      << "same data key: the data stays readable";
  EXPECT_EQ(q.ParseOnePartition(kStart * 64, kPartKey, 16, nullptr), STATUS_SUCCESS);
  // The upgraded record no longer opens through the legacy derivation.
  CCryptHeader legacy_view;
  ASSERT_EQ(legacy_view.ParseHeader(legacy.data(), nullptr, 0), STATUS_SUCCESS);
  // q descends from the legacy image and has its header salt, so the refusal comes from the
  // derivation and not from a different salt.
  PartRecord sealed = q.partitions().at(kStart);
  EXPECT_EQ(legacy_view.DecodePartInfo(&sealed, kPartKey, 16), STATUS_CRYPT_WRONG_PASSWORD);
}

TEST(RecordKdf, BoundNamesChangeOnlyWithTheRecordOpen) {
  CCryptHeader h;
  NewHeader(&h);
  const KdfDescriptor kdf = SmallKdf();
  h.SetNewRecordKdf(&kdf);
  auto a = Request(kStart, u"Vol");
  ASSERT_EQ(h.AddOnePartition(&a), STATUS_SUCCESS);
  const auto img = Image(h);
  CCryptHeader p;
  ASSERT_EQ(p.ParseHeader(img.data(), nullptr, 0), STATUS_SUCCESS);
  // The name is part of what the binding covers, so renaming has to compute a new binding, and
  // that takes a key from the opened record.
  EXPECT_EQ(p.ModifyVolumeName(kStart, u"New", 34), STATUS_CRYPT_PASSWORD_REQUIRED);
  ASSERT_EQ(p.ParseOnePartition(kStart, kPartKey, 16, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(p.ModifyVolumeName(kStart, u"New", 34), STATUS_SUCCESS);
  const auto renamed = Image(p);
  CCryptHeader q;
  ASSERT_EQ(q.ParseHeader(renamed.data(), nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(q.ParseOnePartition(kStart, kPartKey, 16, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(LoadLE16(q.partitions().at(kStart).data() + kPartRecordNameOffset), u'N');

  // With the binding key kept for a mounted partition: only this record's.
  PartRecord open;
  ASSERT_EQ(q.ParseOnePartition(kStart, kPartKey, 16, &open), STATUS_SUCCESS);
  uint8_t key[kBindingKeySize];
  // The binding key alone is enough to rename, so r never opens the record. The same key with one
  // bit flipped is refused.
  RecordBindingKey(open, key);
  uint8_t other[kBindingKeySize];
  std::memcpy(other, key, sizeof(other));
  other[0] ^= 1;
  CCryptHeader r;
  ASSERT_EQ(r.ParseHeader(renamed.data(), nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(r.ModifyVolumeName(kStart, u"Stale", 34, other), STATUS_CRYPT_PASSWORD_REQUIRED);
  ASSERT_EQ(r.ModifyVolumeName(kStart, u"Label", 34, key), STATUS_SUCCESS);
  const auto relabelled = Image(r);
  CCryptHeader t;
  ASSERT_EQ(t.ParseHeader(relabelled.data(), nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(t.ParseOnePartition(kStart, kPartKey, 16, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(LoadLE16(t.partitions().at(kStart).data() + kPartRecordNameOffset), u'L');
}

TEST(RecordKdf, OneDerivationPerDescriptorAndPassword) {
  CCryptHeader h;
  NewHeader(&h);
  const KdfDescriptor kdf = SmallKdf();
  h.SetNewRecordKdf(&kdf);
  auto a = Request(kStart, u"Vol");
  ASSERT_EQ(h.AddOnePartition(&a), STATUS_SUCCESS);
  const auto img = Image(h);
  // Three versions of the same header, as the kept versions are.
  CKdfCache cache;
  // Three headers try two passwords each, six attempts in all, but they share one descriptor and
  // one cache, so just two derivations run.
  for (int i = 0; i < 3; ++i) {
    CCryptHeader v;
    v.SetKdfCache(&cache);
    ASSERT_EQ(v.ParseHeader(img.data(), nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(v.ParseOnePartition(kStart, kPartKey, 16, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(v.ParseOnePartition(kStart, kOtherKey, 16, nullptr), STATUS_CRYPT_WRONG_PASSWORD);
  }
  EXPECT_EQ(cache.derivations(), 2u) << "one per password tried";
  // Versions resealed in one command with one context get one salt (a new
  // command has a descriptor of its own).
  const KdfDescriptor next = SmallKdf(8);
  CCryptHeader v1, v2;
  v1.SetKdfCache(&cache);
  v1.SetNewRecordKdf(&next);
  ASSERT_EQ(v1.ParseHeader(img.data(), nullptr, 0), STATUS_SUCCESS);
  v2.ShareKdfContext(v1);
  ASSERT_EQ(v2.ParseHeader(img.data(), nullptr, 0), STATUS_SUCCESS);
  // Both opens are answered by the cache. v1 then derives kOtherKey under the new salt, the third
  // derivation, and v2 reuses it because ShareKdfContext gave it the same salt, so the count stays
  // at 3.
  for (CCryptHeader* v : {&v1, &v2}) {
    ASSERT_EQ(v->ParseOnePartition(kStart, kPartKey, 16, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(v->ModifyPartPassword(kStart, kOtherKey, 16), STATUS_SUCCESS);
  }
  EXPECT_EQ(v1.RecordKdfOf(kStart)->kdf.salt, v2.RecordKdfOf(kStart)->kdf.salt);
  EXPECT_NE(v1.RecordKdfOf(kStart)->kdf.salt, next.salt) << "a salt of the record's own";
  EXPECT_EQ(cache.derivations(), 3u);
}

TEST(RecordKdf, ChosenParametersStayInsideTheSettings) {
  KdfSettings s;
  s.time_ms = 20;
  s.min_memory_kib = 1024;
  s.max_memory_kib = 4096;
  KdfDescriptor a, b;
  ASSERT_TRUE(ChooseKdfDescriptor(s, &a));
  ASSERT_TRUE(ChooseKdfDescriptor(s, &b));
  EXPECT_EQ(a.algorithm, kKdfArgon2id);
  EXPECT_GE(a.memory_kib, 1024u);
  EXPECT_LE(a.memory_kib, 4096u);
  EXPECT_GE(a.lanes, 1u);
  // hardware_concurrency may return 0, so the inner max keeps the bound at 1 or more.
  EXPECT_LE(a.lanes, std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
  EXPECT_GE(a.time_cost, 1u);
  EXPECT_NE(a.salt, b.salt);
  uint8_t bytes[kKdfDescriptorSize];
  EncodeKdfDescriptor(a, bytes);
  KdfDescriptor back;
  ASSERT_EQ(DecodeKdfDescriptor(bytes, &back), STATUS_SUCCESS);
  EXPECT_EQ(back.memory_kib, a.memory_kib);
  EXPECT_EQ(back.salt, a.salt);
  // However long a derivation is asked to take, what is made opens again.
  s.time_ms = 10'000'000;
  // Equal limits pin the memory to 65536 KiB, so a wanted time of 10000 seconds can only raise the
  // pass count.
  s.min_memory_kib = s.max_memory_kib = 64 << 10;
  KdfDescriptor slow;
  ASSERT_TRUE(ChooseKdfDescriptor(s, &slow));
  // The cast keeps the product from wrapping in 32 bits.
  EXPECT_LE(uint64_t{slow.time_cost} * slow.memory_kib, kKdfMaxWorkKib);
}

TEST(RecordKdf, MemoryGateHoldsDerivationsUnderTheTotal) {
  // The settings are global to the process, so they're saved here and put back at the end for the
  // tests that follow.
  const KdfSettings saved = GetKdfSettings();
  KdfSettings s = saved;
  s.total_memory_kib = 1000;
  SetKdfSettings(s);
  CKdfMemoryGate& gate = CKdfMemoryGate::Instance();
  ASSERT_TRUE(gate.Acquire(600, 0));
  EXPECT_FALSE(gate.Acquire(600, 20)) << "two would need more than the total";
  EXPECT_TRUE(gate.Acquire(400, 0)) << "what fits runs beside it";
  // A waiter gets in once the memory is given back.
  bool got = false;
  // The waiter needs 600 while 400 stays in use, which fills the total of 1000 exactly. It gets in
  // whether it starts waiting before or after the release, and got is read only after join.
  std::thread waiter([&] { got = gate.Acquire(600, 10000); });
  gate.Release(600);
  waiter.join();
  EXPECT_TRUE(got);
  gate.Release(600);
  gate.Release(400);
  EXPECT_EQ(gate.in_use_kib(), 0u);
  // One larger than the total runs alone.
  EXPECT_TRUE(gate.Acquire(5000, 0));
  EXPECT_FALSE(gate.Acquire(1, 0));
  gate.Release(5000);
  SetKdfSettings(saved);
}

}  // namespace
}  // namespace sarvo
