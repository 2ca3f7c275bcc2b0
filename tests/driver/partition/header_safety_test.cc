// The header's safety copies over memory disks: torn writes of every header
// update, repair from the copy, generations, the version ring, header
// images, unclean-removal marks, and readers of the single header.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <atomic>
#include <future>
#include <thread>
#include <map>
#include <set>

#include "driver/base/byte_order.h"
#include "driver/control/control_client.h"
#include "driver/control/device_control.h"
#include "driver/crypto/aes_xts_cipher.h"
#include "driver/format/crypt_header.h"
#include "driver/format/filler_crc.h"
#include "driver/format/format_constants.h"
#include "driver/format/record_kdf.h"
#include "driver/partition/crypt_part_manager.h"
#include "driver/partition/header_store.h"
#include "tests/driver/partition/legacy_crypt_header.h"
#include "tests/support/memory_disk.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1 << 20;
// Small, so that every torn-write case copies little.
constexpr uint64_t kDiskSize = 3 * kMiB;
constexpr uint64_t kHeaderAt = kDiskSize - 2 * kMiB;
const char kDisk[] = "/dev/sdh";
const uint8_t kPw1[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kPw2[16] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
const uint8_t kPw3[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
const uint8_t kDiskPw[6] = {'s', 'e', 'c', 'r', 'e', 't'};
const uint8_t kDiskPw2[7] = {'s', 'e', 'c', 'r', 'e', 't', '2'};

// A host that attaches letters and remembers whether it mounted them.
class FakeHost : public IVolumeHost {
 public:
  NtStatus Publish(const std::string&, std::shared_ptr<DeviceObject>, uint64_t,
                   bool) override {
    return fail_publish ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
  }
  void Unpublish(const std::string&) override {}
  NtStatus CreateLetter(const std::string&, char16_t letter, bool, const VolumeOwner&) override {
    mounted[letter] = true;
    return STATUS_SUCCESS;
  }
  NtStatus CreateLetterUnmounted(const std::string&, char16_t letter, bool,
                                 const VolumeOwner&) override {
    mounted[letter] = false;
    return STATUS_SUCCESS;
  }
  NtStatus Dismount(char16_t, bool) override { return STATUS_SUCCESS; }
  void RemoveLetter(char16_t letter) override { mounted.erase(letter); }
  std::map<char16_t, bool> mounted;
  bool fail_publish = false;
};

std::string Why(const char* what, uint64_t value) {
  std::string text = what;
  text += std::to_string(value);
  return text;
}

// What a disk must show: its disk password, and per partition start its
// password and name.
struct DiskState {
  std::vector<uint8_t> disk_key;
  std::map<uint64_t, std::pair<const uint8_t*, std::u16string>> parts;
};

class HeaderSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The kept versions' rules with legacy records (renamed freely, read by
    // the single-header reader); records with their own derivation have
    // tests of their own below.
    m_saved_kdf = GetKdfSettings();
    KdfSettings legacy = m_saved_kdf;
    legacy.argon2id = false;
    SetKdfSettings(legacy);
    m_disk = m_resolver.AddDisk(kDisk, kDiskSize, 77);
    m_resolver.KeepLastResolved();
    m_control = std::make_unique<CDeviceControl>(m_resolver, m_resolver, &m_host);
    ASSERT_EQ(m_control->CreateDevice("\\Device\\Sarvo", kDeviceKindControl), STATUS_SUCCESS);
  }

  struct Result {
    NtStatus result;
    std::vector<uint8_t> out;
  };
  Result Run(uint32_t code, const CRecordBuilder& rec, size_t out_len = 64 * kKiB,
             const std::vector<uint8_t>& payload = {}) {
    std::vector<uint8_t> input = rec.bytes();
    input.insert(input.end(), payload.begin(), payload.end());
    std::vector<uint8_t> out(out_len, 0xEE);
    DeviceRequest req;
    req.major = kIrpMjDeviceControl;
    req.control_code = code;
    req.input = input.data();
    req.input_length = input.size();
    req.output = out.data();
    req.output_length = out.size();
    req.file_system = &m_fs;
    CDeviceBase::DispatchRequest(m_control->device(), req);
    EXPECT_EQ(req.status, STATUS_SUCCESS);
    Result r{LoadLE32(out.data()), {}};
    if (req.information >= 4) r.out.assign(out.begin() + 4, out.begin() + req.information);
    return r;
  }
  CRecordBuilder Disk(const std::vector<uint8_t>& key = {}) {
    CRecordBuilder b;
    b.Target(kDisk);
    b.DiskKey(key.empty() ? nullptr : key.data(), static_cast<uint32_t>(key.size()));
    return b;
  }
  NtStatus Add(const std::vector<uint8_t>& disk_key, uint64_t start, const uint8_t* pw,
               const std::u16string& name) {
    return Run(kCodeAddPartition, Disk(disk_key)
                                      .U32(670, 1)
                                      .U64(674, start)
                                      .U64(682, 64 * kKiB)
                                      .Name(690, name)
                                      .Key(758, 762, pw, 16))
        .result;
  }
  std::vector<uint8_t>& Bytes() { return m_disk->bytes; }
  std::vector<uint8_t> Primary() {
    return std::vector<uint8_t>(Bytes().begin() + kHeaderAt,
                                Bytes().begin() + kHeaderAt + kCryptHeaderSize);
  }
  // Makes the disk look written by a writer that keeps only the primary.
  void MakeSingleHeaderDisk() {
    std::fill(Bytes().begin() + kHeaderAt + kCopyImageOffset,
              Bytes().begin() + kHeaderAt + kHeaderStoreEnd, 0);
    StampGeneration(Bytes().data() + kHeaderAt, 0);
  }

  // "" when the disk, opened afresh, shows exactly state; else why not.
  std::string Check(const DiskState& state) {
    std::shared_ptr<CRawDisk> raw;
    if (m_resolver.Resolve(kDisk, &raw) != STATUS_SUCCESS) return "no disk";
    CCryptPartManager mgr(raw);
    NtStatus s = mgr.ReadAndParseHeader(
        state.disk_key.empty() ? nullptr : state.disk_key.data(),
        static_cast<uint32_t>(state.disk_key.size()));
    if (s != STATUS_SUCCESS) return Why("header read ", s);
    std::set<uint64_t> starts;
    for (const auto& [start, record] : mgr.header().partitions()) starts.insert(start);
    std::set<uint64_t> want;
    for (const auto& [start, p] : state.parts) want.insert(start);
    if (starts != want) return "other partitions";
    for (const auto& [start, p] : state.parts) {
      PartRecord record;
      if (mgr.header().ParseOnePartition(start, p.first, 16, &record) != STATUS_SUCCESS) {
        return Why("this partition does not open: ", start);
      }
      std::u16string name;
      for (size_t i = 0; i < 34; ++i) {
        char16_t c = LoadLE16(record.data() + kPartRecordNameOffset + 2 * i);
        if (c == 0) break;
        name += c;
      }
      if (name != p.second) return "other name";
    }
    return "";
  }

  void TearDown() override { SetKdfSettings(m_saved_kdf); }
  void UseArgon2id() {
    KdfSettings s = m_saved_kdf;
    s.argon2id = true;
    SetKdfSettings(s);
  }

  KdfSettings m_saved_kdf;
  test::CMemoryDiskResolver m_resolver;
  std::shared_ptr<MemoryFileData> m_disk;
  CMemoryFileSystem m_fs;
  FakeHost m_host;
  std::unique_ptr<CDeviceControl> m_control;
};

TEST_F(HeaderSafetyTest, EveryTornHeaderUpdateLeavesTheOldOrTheNewHeader) {
  struct Case {
    const char* name;
    bool single_header;  // the disk was written without a copy so far
    std::function<CRecordBuilder()> command;
    uint32_t code;
    DiskState after;
  };
  const std::vector<uint8_t> pw(kDiskPw, kDiskPw + sizeof(kDiskPw));
  const std::vector<uint8_t> pw2(kDiskPw2, kDiskPw2 + sizeof(kDiskPw2));
  const DiskState before{pw, {{64 * kKiB, {kPw1, u"One"}}, {256 * kKiB, {kPw2, u"Two"}}}};
  std::vector<Case> cases;
  for (bool single : {false, true}) {
    cases.push_back({"add", single,
                     [&]() {
                       return Disk(pw).U32(670, 1).U64(674, 512 * kKiB).U64(682, 64 * kKiB)
                           .Name(690, u"Three").Key(758, 762, kPw3, 16);
                     },
                     kCodeAddPartition,
                     {pw,
                      {{64 * kKiB, {kPw1, u"One"}},
                       {256 * kKiB, {kPw2, u"Two"}},
                       {512 * kKiB, {kPw3, u"Three"}}}}});
    cases.push_back({"delete", single,
                     [&]() {
                       return Disk(pw).U32(670, 1).U64(674, 64 * kKiB);
                     },
                     kCodeDeletePartition, {pw, {{256 * kKiB, {kPw2, u"Two"}}}}});
    cases.push_back({"rename", single,
                     [&]() {
                       return Disk(pw).U64(670, 256 * kKiB).Name(678, u"Renamed");
                     },
                     kCodeModifyVolumeName,
                     {pw, {{64 * kKiB, {kPw1, u"One"}}, {256 * kKiB, {kPw2, u"Renamed"}}}}});
    cases.push_back({"partition re-key", single,
                     [&]() {
                       return Disk(pw).U64(670, 64 * kKiB).Key(678, 682, kPw1, 16)
                           .Key(746, 750, kPw3, 16);
                     },
                     kCodeModifyPartPass,
                     {pw, {{64 * kKiB, {kPw3, u"One"}}, {256 * kKiB, {kPw2, u"Two"}}}}});
    cases.push_back({"disk re-key", single,
                     [&]() {
                       return Disk(pw).Key(670, 674, kDiskPw2, sizeof(kDiskPw2));
                     },
                     kCodeModifyDiskPass,
                     {pw2, {{64 * kKiB, {kPw1, u"One"}}, {256 * kKiB, {kPw2, u"Two"}}}}});
  }

  ASSERT_EQ(Run(kCodeInitDisk, Disk(pw)).result, STATUS_SUCCESS);
  ASSERT_EQ(Add(pw, 64 * kKiB, kPw1, u"One"), STATUS_SUCCESS);
  ASSERT_EQ(Add(pw, 256 * kKiB, kPw2, u"Two"), STATUS_SUCCESS);
  const std::vector<uint8_t> with_copy = Bytes();
  MakeSingleHeaderDisk();
  const std::vector<uint8_t> single_header = Bytes();
  ASSERT_EQ(Check(before), "");

  for (const Case& c : cases) {
    std::string label = c.name;
    label += c.single_header ? ", single header" : ", with copy";
    SCOPED_TRACE(label);
    const std::vector<uint8_t>& start = c.single_header ? single_header : with_copy;
    // A whole run tells how many sectors the update writes.
    Bytes() = start;
    ASSERT_EQ(Run(c.code, c.command()).result, STATUS_SUCCESS);
    const uint64_t sectors = m_resolver.last_transport(kDisk)->sectors_written();
    ASSERT_EQ(Check(c.after), "");
    // A change that must be forgotten (delete, re-key) keeps no replaced
    // header: primary and copy only, when there is no ring to clean.
    const bool forgets = c.code != kCodeAddPartition && c.code != kCodeModifyVolumeName;
    ASSERT_GT(sectors, (forgets ? 2 : 3) * kCryptHeaderSize / 512) << "ring, primary and copy";
    int old_seen = 0, new_seen = 0;
    for (uint64_t n = 0; n < sectors; ++n) {
      Bytes() = start;
      m_resolver.TearNextAfterSectors(kDisk, n);
      EXPECT_NE(Run(c.code, c.command()).result, STATUS_SUCCESS) << n;
      const std::string as_before = Check(before);
      const std::string as_after = as_before.empty() ? "-" : Check(c.after);
      ASSERT_TRUE(as_before.empty() || as_after.empty())
          << "torn after " << n << " of " << sectors << " sectors: before: " << as_before
          << ", after: " << as_after;
      (as_before.empty() ? old_seen : new_seen)++;
      // The reader has put a whole primary back.
      ASSERT_TRUE(ImageIntact(Primary().data())) << n;
    }
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0) << "the update is done once the primary is written";
  }
}

TEST_F(HeaderSafetyTest, EachPieceReachesTheMediumBeforeTheNextIsWritten) {
  ASSERT_EQ(Run(kCodeInitDisk, Disk()).result, STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 64 * kKiB, kPw1, u"One"), STATUS_SUCCESS);
  // The writes of one update, named by where they land, and the flushes.
  std::vector<std::string> steps;
  for (const auto& cdb : m_resolver.last_transport(kDisk)->cdbs()) {
    if (cdb[0] == kScsiSynchronizeCache10) {
      steps.push_back("flush");
    } else if (cdb[0] == kScsiWrite10) {
      const uint64_t at = uint64_t{LoadBE32(cdb.data() + 2)} * 512 - kHeaderAt;
      steps.push_back(at == 0                    ? "primary"
                      : at == kCopyImageOffset   ? "copy"
                      : at == kCopyTrailerOffset ? "copy trailer"
                      : at >= kRingOffset && (at - kRingOffset) % kRingSlotStride == 0
                          ? "ring"
                          : at >= kRingOffset && (at - kRingOffset) % kRingSlotStride ==
                                                     kRingTrailerInSlot
                                ? "ring trailer"
                                : "elsewhere");
    }
  }
  const std::vector<std::string> expect = {"ring",  "flush", "ring trailer", "flush",
                                           "primary", "flush", "copy",        "flush",
                                           "copy trailer", "flush"};
  EXPECT_EQ(steps, expect);
}

TEST_F(HeaderSafetyTest, DamagedPrimaryIsRepairedFromTheCopy) {
  ASSERT_EQ(Run(kCodeInitDisk, Disk()).result, STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 64 * kKiB, kPw1, u"One"), STATUS_SUCCESS);
  const std::vector<uint8_t> good = Primary();
  // A sector in the middle of the sealed area, as a torn write leaves it.
  std::fill(Bytes().begin() + kHeaderAt + 4096, Bytes().begin() + kHeaderAt + 4608, 0x5A);
  {
    legacy::CCryptHeader old_reader;
    EXPECT_EQ(old_reader.ParseHeader(Primary().data(), nullptr, 0),
              STATUS_CRYPT_HEADER_CORRUPT);
  }
  EXPECT_EQ(Check({{}, {{64 * kKiB, {kPw1, u"One"}}}}), "");
  EXPECT_EQ(Primary(), good) << "primary rewritten";

  // An erased header (all zeros) is a disk restored to normal: the copy
  // does not bring it back on its own, it is only offered.
  std::fill(Bytes().begin() + kHeaderAt, Bytes().begin() + kHeaderAt + kCryptHeaderSize, 0);
  EXPECT_EQ(Run(kCodeGetAllPartInfos, Disk()).result, STATUS_CRYPT_NO_HEADER);
  EXPECT_EQ(LoadLE32(Bytes().data() + kHeaderAt), 0u) << "nothing written";
  Result list = Run(kCodeListHeaderVersions, Disk());
  ASSERT_EQ(list.result, STATUS_SUCCESS);
  ASSERT_GE(list.out.size(), kHeaderVersionEntryHead + kPartBaseInfoEntrySize);
  EXPECT_EQ(LoadLE32(list.out.data() + 16), kVersionFlagErasedCopy);
  EXPECT_EQ(LoadLE32(list.out.data() + 24), 1u) << "the copy's partition";
  EXPECT_EQ(Run(kCodeRestoreHeaderVersion,
                Disk().U64(kRecVersionGeneration, LoadLE64(list.out.data()))
                    .Key(kRecVersionKeyLength, kRecVersionKey, kPw1, 16))
                .result,
            STATUS_SUCCESS);
  EXPECT_EQ(Check({{}, {{64 * kKiB, {kPw1, u"One"}}}}), "");

  // A wrong password is no damage: the copy opens no more than the primary.
  Bytes().assign(kDiskSize, 0);
  const std::vector<uint8_t> pw(kDiskPw, kDiskPw + sizeof(kDiskPw));
  ASSERT_EQ(Run(kCodeInitDisk, Disk(pw)).result, STATUS_SUCCESS);
  ASSERT_EQ(Add(pw, 64 * kKiB, kPw1, u"One"), STATUS_SUCCESS);
  const std::vector<uint8_t> before = Bytes();
  EXPECT_EQ(Run(kCodeGetAllPartInfos, Disk({1, 2, 3})).result, STATUS_CRYPT_WRONG_PASSWORD);
  EXPECT_EQ(Bytes(), before);
}

TEST_F(HeaderSafetyTest, HigherGenerationWinsWhenBothAreWhole) {
  ASSERT_EQ(Run(kCodeInitDisk, Disk()).result, STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 64 * kKiB, kPw1, u"One"), STATUS_SUCCESS);
  const std::vector<uint8_t> older = Primary();
  ASSERT_EQ(Add({}, 256 * kKiB, kPw2, u"Two"), STATUS_SUCCESS);
  const std::vector<uint8_t> newer = Primary();
  EXPECT_EQ(ImageGeneration(newer.data()), ImageGeneration(older.data()) + 1);
  const DiskState both{{}, {{64 * kKiB, {kPw1, u"One"}}, {256 * kKiB, {kPw2, u"Two"}}}};

  // The primary went back to an older whole header (a lost write): the
  // copy is newer and wins, and the primary is rewritten.
  std::copy(older.begin(), older.end(), Bytes().begin() + kHeaderAt);
  EXPECT_EQ(Check(both), "");
  EXPECT_EQ(Primary(), newer);

  // A writer that keeps no copy (generation 0) changed the primary: it
  // wins over the copy, and the next update keeps it.
  std::vector<uint8_t> foreign = older;
  StampGeneration(foreign.data(), 0);
  std::copy(foreign.begin(), foreign.end(), Bytes().begin() + kHeaderAt);
  EXPECT_EQ(Check({{}, {{64 * kKiB, {kPw1, u"One"}}}}), "");
  ASSERT_EQ(Add({}, 512 * kKiB, kPw3, u"Three"), STATUS_SUCCESS);
  EXPECT_EQ(Check({{}, {{64 * kKiB, {kPw1, u"One"}}, {512 * kKiB, {kPw3, u"Three"}}}}), "");
  EXPECT_GT(ImageGeneration(Primary().data()), ImageGeneration(newer.data()));
}

TEST_F(HeaderSafetyTest, ReaderOfTheSingleHeaderOpensWhatIsWrittenNow) {
  const std::vector<uint8_t> pw(kDiskPw, kDiskPw + sizeof(kDiskPw));
  ASSERT_EQ(Run(kCodeInitDisk, Disk(pw)).result, STATUS_SUCCESS);
  ASSERT_EQ(Add(pw, 64 * kKiB, kPw1, u"One"), STATUS_SUCCESS);
  ASSERT_EQ(Add(pw, 256 * kKiB, kPw2, u"Two"), STATUS_SUCCESS);
  ASSERT_EQ(Run(kCodeModifyVolumeName, Disk(pw).U64(670, 256 * kKiB).Name(678, u"Zwei")).result,
            STATUS_SUCCESS);
  ASSERT_EQ(Run(kCodeDeletePartition, Disk(pw).U32(670, 1).U64(674, 64 * kKiB)).result,
            STATUS_SUCCESS);
  ASSERT_GT(ImageGeneration(Primary().data()), 1u);

  legacy::CCryptHeader old_reader;
  ASSERT_EQ(old_reader.ParseHeader(Primary().data(), pw.data(), static_cast<uint32_t>(pw.size())),
            STATUS_SUCCESS);
  ASSERT_EQ(old_reader.partitions().size(), 1u);
  legacy::PartRecord record;
  ASSERT_EQ(old_reader.ParseOnePartition(256 * kKiB, kPw2, 16, &record), STATUS_SUCCESS);
  EXPECT_EQ(LoadLE16(record.data() + legacy::kPartRecordNameOffset), u'Z');
  EXPECT_EQ(old_reader.ParseOnePartition(256 * kKiB, kPw1, 16, nullptr),
            STATUS_CRYPT_WRONG_PASSWORD);
  // The old writer's image of the same state differs only in the
  // generation field and the header CRC that covers it.
  std::vector<uint8_t> rewritten(kCryptHeaderSize, 0);
  ASSERT_EQ(old_reader.GetHeaderBuf(rewritten.data(), pw.data(),
                                    static_cast<uint32_t>(pw.size())),
            STATUS_SUCCESS);
  legacy::CCryptHeader again;
  ASSERT_EQ(again.ParseHeader(rewritten.data(), pw.data(), static_cast<uint32_t>(pw.size())),
            STATUS_SUCCESS);
  EXPECT_EQ(again.partitions().size(), 1u);
  EXPECT_EQ(std::memcmp(again.salt(), old_reader.salt(), kHeaderSaltSize), 0);
}

TEST_F(HeaderSafetyTest, GarbageInTheReservedAreaNeverCounts) {
  ASSERT_EQ(Run(kCodeInitDisk, Disk()).result, STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 64 * kKiB, kPw1, u"One"), STATUS_SUCCESS);
  MakeSingleHeaderDisk();
  auto noise = test::PseudoRandomBytes(kDiskSize - kHeaderAt - kCopyImageOffset, 9);
  std::copy(noise.begin(), noise.end(), Bytes().begin() + kHeaderAt + kCopyImageOffset);
  // A copy image that is whole but has no trailer of its own.
  std::vector<uint8_t> other = Primary();
  StampGeneration(other.data(), 99);
  std::copy(other.begin(), other.end(), Bytes().begin() + kHeaderAt + kCopyImageOffset);
  EXPECT_EQ(Check({{}, {{64 * kKiB, {kPw1, u"One"}}}}), "");
  Result list = Run(kCodeListHeaderVersions, Disk());
  ASSERT_EQ(list.result, STATUS_SUCCESS);
  ASSERT_EQ(list.out.size(), kHeaderVersionEntryHead + kPartBaseInfoEntrySize)
      << "the current header only";
  EXPECT_EQ(LoadLE32(list.out.data() + 16), 1u);
  // Torn primary and no whole copy: the damage is reported, nothing written.
  std::fill(Bytes().begin() + kHeaderAt + 8192, Bytes().begin() + kHeaderAt + 8704, 0);
  const auto before = Bytes();
  EXPECT_EQ(Run(kCodeGetAllPartInfos, Disk()).result, STATUS_CRYPT_HEADER_CORRUPT);
  EXPECT_EQ(Bytes(), before);
}

TEST_F(HeaderSafetyTest, VersionRingKeepsEarlierHeadersAndPutsOneBack) {
  ASSERT_EQ(Run(kCodeInitDisk, Disk()).result, STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 64 * kKiB, kPw1, u"One"), STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 256 * kKiB, kPw2, u"Two"), STATUS_SUCCESS);
  ASSERT_EQ(Run(kCodeModifyVolumeName, Disk().U64(670, 64 * kKiB).Name(678, u"Uno")).result,
            STATUS_SUCCESS);
  struct Entry {
    uint64_t generation, time;
    uint32_t flags, opened, count;
    std::vector<uint64_t> starts;
  };
  auto parse = [](const std::vector<uint8_t>& out) {
    std::vector<Entry> entries;
    size_t at = 0;
    while (at + kHeaderVersionEntryHead <= out.size()) {
      Entry e{LoadLE64(out.data() + at), LoadLE64(out.data() + at + 8),
              LoadLE32(out.data() + at + 16), LoadLE32(out.data() + at + 20),
              LoadLE32(out.data() + at + 24), {}};
      for (uint32_t i = 0; i < e.count; ++i) {
        e.starts.push_back(LoadLE64(out.data() + at + kHeaderVersionEntryHead + i * 84));
      }
      at += kHeaderVersionEntryHead + e.count * kPartBaseInfoEntrySize;
      entries.push_back(e);
    }
    EXPECT_EQ(at, out.size());
    return entries;
  };
  auto with = [&](const uint8_t* pw) {
    return Disk().Key(kRecVersionKeyLength, kRecVersionKey, pw, 16);
  };
  // Without a password of a partition in them, the kept versions stay
  // hidden; each password shows the versions that hold its partition.
  std::vector<Entry> bare = parse(Run(kCodeListHeaderVersions, Disk()).out);
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].flags, kVersionFlagCurrent);
  EXPECT_EQ(parse(Run(kCodeListHeaderVersions, with(kPw3)).out).size(), 1u);
  EXPECT_EQ(parse(Run(kCodeListHeaderVersions, with(kPw2)).out).size(), 2u);
  Result list = Run(kCodeListHeaderVersions, with(kPw1));
  ASSERT_EQ(list.result, STATUS_SUCCESS);
  std::vector<Entry> v = parse(list.out);
  // Current (renamed), then before the rename (two), one (one); the new
  // disk (none) holds no partition to prove.
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].flags, 1u);
  EXPECT_EQ(v[0].starts, (std::vector<uint64_t>{64 * kKiB, 256 * kKiB}));
  EXPECT_EQ(v[1].starts, (std::vector<uint64_t>{64 * kKiB, 256 * kKiB}));
  EXPECT_EQ(v[2].starts, std::vector<uint64_t>{64 * kKiB});
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(v[i].opened, STATUS_SUCCESS);
    EXPECT_NE(v[i].time, 0u);
    if (i > 0) {
      EXPECT_EQ(v[i].flags, 0u);
      EXPECT_LT(v[i].generation, v[i - 1].generation);
    }
  }
  // Putting one back needs the same proof.
  EXPECT_EQ(Run(kCodeRestoreHeaderVersion, Disk().U64(670, v[1].generation)).result,
            STATUS_CRYPT_PASSWORD_REQUIRED);
  EXPECT_EQ(Run(kCodeRestoreHeaderVersion, with(kPw3).U64(670, v[1].generation)).result,
            STATUS_CRYPT_WRONG_PASSWORD);

  // Refused while a partition of the disk is mounted.
  ASSERT_EQ(Run(kCodeMountPartition,
                Disk().U64(670, 256 * kKiB).U16(678, 'K').Key(680, 688, kPw2, 16))
                .result,
            STATUS_SUCCESS);
  const auto before = Bytes();
  EXPECT_EQ(Run(kCodeRestoreHeaderVersion, with(kPw1).U64(670, v[1].generation)).result,
            STATUS_DEVICE_BUSY);
  EXPECT_EQ(Run(kCodePutHeaderImage, with(kPw1), 4, Primary()).result, STATUS_DEVICE_BUSY);
  ASSERT_EQ(Run(kCodeUnmountPartition, Disk().U64(602, 256 * kKiB)).result, STATUS_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(Bytes().begin(), Bytes().begin() + kHeaderAt + kCopyImageOffset),
            std::vector<uint8_t>(before.begin(), before.begin() + kHeaderAt + kCopyImageOffset));

  EXPECT_EQ(Run(kCodeRestoreHeaderVersion, with(kPw1).U64(670, 12345)).result, STATUS_NOT_FOUND);
  ASSERT_EQ(Run(kCodeRestoreHeaderVersion, with(kPw2).U64(670, v[1].generation)).result,
            STATUS_SUCCESS);
  EXPECT_EQ(Check({{}, {{64 * kKiB, {kPw1, u"One"}}, {256 * kKiB, {kPw2, u"Two"}}}}), "");
  // The header it replaced is kept in turn.
  std::vector<Entry> w = parse(Run(kCodeListHeaderVersions, with(kPw1)).out);
  ASSERT_EQ(w.size(), 4u);
  EXPECT_GT(w[0].generation, v[0].generation);
  EXPECT_EQ(w[1].generation, v[0].generation);
  EXPECT_EQ(w[1].starts, (std::vector<uint64_t>{64 * kKiB, 256 * kKiB}));

  // The ring keeps the last 16 versions.
  std::u16string name = u"n";
  for (int i = 0; i < 20; ++i) {
    name.push_back(static_cast<char16_t>(u'a' + i));
    ASSERT_EQ(Run(kCodeModifyVolumeName, Disk().U64(670, 64 * kKiB).Name(678, name)).result,
              STATUS_SUCCESS);
  }
  std::vector<Entry> x = parse(Run(kCodeListHeaderVersions, with(kPw1)).out);
  ASSERT_EQ(x.size(), 1u + kRingSlots);
  EXPECT_EQ(x[1].generation + 1, x[0].generation);
  EXPECT_EQ(x.back().generation + kRingSlots, x[0].generation);

  // RestoreDisk erases the copy, the ring and the marks as well.
  ASSERT_EQ(Run(kCodeRestoreDisk, Disk()).result, STATUS_SUCCESS);
  for (uint64_t i = kHeaderAt; i < kHeaderAt + kHeaderStoreEnd; ++i) {
    ASSERT_EQ(Bytes()[i], 0) << i - kHeaderAt;
  }
  EXPECT_EQ(Run(kCodeListHeaderVersions, Disk()).result, STATUS_CRYPT_NO_HEADER);
}

TEST_F(HeaderSafetyTest, HeaderImageOutAndBackIn) {
  ASSERT_EQ(Run(kCodeInitDisk, Disk()).result, STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 64 * kKiB, kPw1, u"One"), STATUS_SUCCESS);
  EXPECT_EQ(Run(kCodeGetHeaderImage, Disk(), 4 + 1000).result, STATUS_BUFFER_TOO_SMALL);
  Result image = Run(kCodeGetHeaderImage, Disk());
  ASSERT_EQ(image.result, STATUS_SUCCESS);
  ASSERT_EQ(image.out, Primary());
  ASSERT_EQ(Run(kCodeDeletePartition, Disk().U32(670, 1).U64(674, 64 * kKiB)).result,
            STATUS_SUCCESS);
  // Wrong sizes, damaged images, and partitions past the header area are
  // refused without a write.
  const auto before = Bytes();
  const CRecordBuilder proven = Disk().Key(kRecVersionKeyLength, kRecVersionKey, kPw1, 16);
  EXPECT_EQ(Run(kCodePutHeaderImage, proven, 4,
                std::vector<uint8_t>(image.out.begin(), image.out.end() - 512))
                .result,
            STATUS_INVALID_PARAMETER);
  std::vector<uint8_t> damaged = image.out;
  damaged[5000] ^= 1;
  EXPECT_EQ(Run(kCodePutHeaderImage, proven, 4, damaged).result, STATUS_CRYPT_HEADER_CORRUPT);
  EXPECT_EQ(Run(kCodePutHeaderImage, Disk(), 4, image.out).result,
            STATUS_CRYPT_PASSWORD_REQUIRED);
  EXPECT_EQ(Run(kCodePutHeaderImage, Disk().Key(kRecVersionKeyLength, kRecVersionKey, kPw2, 16),
                4, image.out)
                .result,
            STATUS_CRYPT_WRONG_PASSWORD);
  {
    CCryptHeader h;
    ASSERT_EQ(h.ParseHeader(image.out.data(), nullptr, 0), STATUS_SUCCESS);
    AddPartitionRequest far;
    far.start = kHeaderAt - 64 * kKiB;
    far.size = 64 * kKiB;  // reaches the MBR backup's sector
    far.key_length = 16;
    std::memcpy(far.key, kPw2, 16);
    ASSERT_EQ(h.AddOnePartition(&far), STATUS_SUCCESS);
    std::vector<uint8_t> too_far(kCryptHeaderSize, 0);
    ASSERT_EQ(h.GetHeaderBuf(too_far.data(), nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(Run(kCodePutHeaderImage, proven, 4, too_far).result, STATUS_INVALID_PARAMETER);
  }
  EXPECT_EQ(Bytes(), before);
  ASSERT_EQ(Run(kCodePutHeaderImage, proven, 4, image.out).result, STATUS_SUCCESS);
  EXPECT_EQ(Check({{}, {{64 * kKiB, {kPw1, u"One"}}}}), "");
}

TEST_F(HeaderSafetyTest, UncleanRemovalIsReportedAtTheNextMount) {
  ASSERT_EQ(Run(kCodeInitDisk, Disk()).result, STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 64 * kKiB, kPw1, u"One"), STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 256 * kKiB, kPw2, u"Two"), STATUS_SUCCESS);
  auto mount = [&](uint64_t start, const uint8_t* pw, char16_t letter, bool ro = false) {
    return Run(kCodeMountPartition, Disk()
                                        .U64(670, start)
                                        .U16(678, letter)
                                        .Key(680, 688, pw, 16)
                                        .U32(684, ro ? 1 : 0))
        .result;
  };
  auto unmount = [&](uint64_t start, uint32_t flags = 0) {
    return Run(kCodeUnmountPartition, Disk().U64(602, start).U32(670, flags)).result;
  };
  // A mount that fails leaves no mark behind.
  m_host.fail_publish = true;
  EXPECT_EQ(mount(64 * kKiB, kPw1, 'K'), STATUS_INSUFFICIENT_RESOURCES);
  m_host.fail_publish = false;
  // A clean unmount clears the mark.
  ASSERT_EQ(mount(64 * kKiB, kPw1, 'K'), STATUS_SUCCESS);
  EXPECT_TRUE(m_host.mounted['K']);
  ASSERT_EQ(unmount(64 * kKiB), STATUS_SUCCESS);
  ASSERT_EQ(mount(64 * kKiB, kPw1, 'K'), STATUS_SUCCESS);
  // The stick is pulled while both are mounted.
  ASSERT_EQ(mount(256 * kKiB, kPw2, 'L'), STATUS_SUCCESS);
  ASSERT_TRUE(m_control->OnDiskRemoved(77));
  // A read-only mount neither reports nor changes the mark.
  ASSERT_EQ(mount(64 * kKiB, kPw1, 'M', true), STATUS_SUCCESS);
  EXPECT_TRUE(m_host.mounted['M']);
  ASSERT_EQ(unmount(64 * kKiB), STATUS_SUCCESS);
  // Each partition reports it, with its file system left unmounted, until
  // an unmount says it was checked: a plain unmount keeps the mark.
  EXPECT_EQ(mount(64 * kKiB, kPw1, 'K'), STATUS_CRYPT_UNCLEAN_REMOVAL);
  EXPECT_FALSE(m_host.mounted['K']);
  EXPECT_EQ(mount(256 * kKiB, kPw2, 'L'), STATUS_CRYPT_UNCLEAN_REMOVAL);
  ASSERT_EQ(unmount(64 * kKiB), STATUS_SUCCESS);
  EXPECT_EQ(mount(64 * kKiB, kPw1, 'K'), STATUS_CRYPT_UNCLEAN_REMOVAL);
  EXPECT_FALSE(m_host.mounted['K']);
  ASSERT_EQ(unmount(64 * kKiB, kUnmountFlagChecked), STATUS_SUCCESS);
  ASSERT_EQ(unmount(256 * kKiB, kUnmountFlagChecked), STATUS_SUCCESS);
  EXPECT_EQ(mount(64 * kKiB, kPw1, 'K'), STATUS_SUCCESS);
  EXPECT_TRUE(m_host.mounted['K']);
  ASSERT_EQ(unmount(64 * kKiB), STATUS_SUCCESS);
  // The flag changes nothing for a partition mounted with its file system:
  // a clean unmount clears the mark either way.
  EXPECT_EQ(mount(256 * kKiB, kPw2, 'L'), STATUS_SUCCESS);
  ASSERT_EQ(unmount(256 * kKiB), STATUS_SUCCESS);
  // A partition deleted while marked takes its mark along.
  ASSERT_EQ(mount(256 * kKiB, kPw2, 'L'), STATUS_SUCCESS);
  ASSERT_TRUE(m_control->OnDiskRemoved(77));
  ASSERT_EQ(Run(kCodeDeletePartition, Disk().U32(670, 1).U64(674, 256 * kKiB)).result,
            STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 256 * kKiB, kPw3, u"New"), STATUS_SUCCESS);
  EXPECT_EQ(mount(256 * kKiB, kPw3, 'L'), STATUS_SUCCESS);
  ASSERT_EQ(unmount(256 * kKiB), STATUS_SUCCESS);
  // The marks belong to the header they were set under: a disk converted
  // again starts clean.
  ASSERT_EQ(mount(64 * kKiB, kPw1, 'K'), STATUS_SUCCESS);
  ASSERT_TRUE(m_control->OnDiskRemoved(77));
  ASSERT_EQ(Run(kCodeInitDisk, Disk()).result, STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 64 * kKiB, kPw1, u"One"), STATUS_SUCCESS);
  EXPECT_EQ(mount(64 * kKiB, kPw1, 'K'), STATUS_SUCCESS);
  ASSERT_EQ(unmount(64 * kKiB), STATUS_SUCCESS);
}

}  // namespace
// Every header image the raw disk holds (primary, copy, each ring slot),
// as an attacker who reads the disk finds them.
std::vector<std::vector<uint8_t>> RawImages(const std::vector<uint8_t>& disk) {
  std::vector<std::vector<uint8_t>> images;
  auto at = [&](uint64_t offset) {
    auto from = disk.begin() + static_cast<std::ptrdiff_t>(kHeaderAt + offset);
    images.emplace_back(from, from + kCryptHeaderSize);
  };
  at(0);
  at(kCopyImageOffset);
  for (uint32_t i = 0; i < kRingSlots; ++i) at(kRingOffset + i * kRingSlotStride);
  return images;
}

// How many of them open with the disk key and hold a record at start (any
// start when start is 0) that opens with pw (any record when pw is null).
int OpeningImages(const std::vector<uint8_t>& disk, const std::vector<uint8_t>& disk_key,
                  uint64_t start, const uint8_t* pw) {
  int n = 0;
  for (const auto& image : RawImages(disk)) {
    CCryptHeader h;
    if (h.ParseHeader(image.data(), disk_key.empty() ? nullptr : disk_key.data(),
                      static_cast<uint32_t>(disk_key.size())) != STATUS_SUCCESS) {
      continue;
    }
    for (const auto& [s, record] : h.partitions()) {
      if ((start == 0 || s == start) &&
          (pw == nullptr || h.ParseOnePartition(s, pw, 16, nullptr) == STATUS_SUCCESS)) {
        ++n;
        break;
      }
    }
  }
  return n;
}

TEST_F(HeaderSafetyTest, NoKeptHeaderOpensWithAForgottenSecret) {
  struct Case {
    const char* name;
    bool disk_password;
    std::function<CRecordBuilder(const std::vector<uint8_t>&)> command;
    uint32_t code;
    DiskState after;
    // What must be forgotten: {disk key, partition start, password}.
    std::vector<uint8_t> old_disk_key;
    uint64_t old_start;
    const uint8_t* old_pw;
    // What must still open in the kept versions (history kept, resealed).
    std::vector<uint8_t> new_disk_key;
    const uint8_t* new_pw;
  };
  const std::vector<uint8_t> dpw(kDiskPw, kDiskPw + sizeof(kDiskPw));
  const std::vector<uint8_t> dpw2(kDiskPw2, kDiskPw2 + sizeof(kDiskPw2));
  std::vector<Case> cases;
  for (bool with_pw : {true, false}) {
    const std::vector<uint8_t> k = with_pw ? dpw : std::vector<uint8_t>{};
    cases.push_back({"partition password", with_pw,
                     [](const std::vector<uint8_t>& key) {
                       CRecordBuilder b;
                       b.Target(kDisk);
                       b.DiskKey(key.empty() ? nullptr : key.data(),
                                 static_cast<uint32_t>(key.size()));
                       return b.U64(670, 64 * kKiB).Key(678, 682, kPw1, 16).Key(746, 750, kPw3, 16);
                     },
                     kCodeModifyPartPass,
                     {k, {{64 * kKiB, {kPw3, u"Uno"}}, {256 * kKiB, {kPw2, u"Two"}}}},
                     k, 64 * kKiB, kPw1, k, kPw3});
    cases.push_back({"delete", with_pw,
                     [](const std::vector<uint8_t>& key) {
                       CRecordBuilder b;
                       b.Target(kDisk);
                       b.DiskKey(key.empty() ? nullptr : key.data(),
                                 static_cast<uint32_t>(key.size()));
                       return b.U32(670, 1).U64(674, 64 * kKiB);
                     },
                     kCodeDeletePartition, {k, {{256 * kKiB, {kPw2, u"Two"}}}},
                     k, 64 * kKiB, nullptr, k, kPw2});
  }
  cases.push_back({"disk password", true,
                   [&](const std::vector<uint8_t>& key) {
                     CRecordBuilder b;
                     b.Target(kDisk);
                     b.DiskKey(key.data(), static_cast<uint32_t>(key.size()));
                     return b.Key(670, 674, kDiskPw2, sizeof(kDiskPw2));
                   },
                   kCodeModifyDiskPass,
                   {dpw2, {{64 * kKiB, {kPw1, u"Uno"}}, {256 * kKiB, {kPw2, u"Two"}}}},
                   dpw, 0, nullptr, dpw2, kPw1});

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.disk_password ? ", disk password" : ""));
    const std::vector<uint8_t> k = c.disk_password ? dpw : std::vector<uint8_t>{};
    Bytes().assign(kDiskSize, 0);
    ASSERT_EQ(Run(kCodeInitDisk, Disk(k)).result, STATUS_SUCCESS);
    ASSERT_EQ(Add(k, 64 * kKiB, kPw1, u"One"), STATUS_SUCCESS);
    ASSERT_EQ(Add(k, 256 * kKiB, kPw2, u"Two"), STATUS_SUCCESS);
    ASSERT_EQ(Run(kCodeModifyVolumeName, Disk(k).U64(670, 64 * kKiB).Name(678, u"Uno")).result,
              STATUS_SUCCESS);
    const DiskState before{k, {{64 * kKiB, {kPw1, u"Uno"}}, {256 * kKiB, {kPw2, u"Two"}}}};
    ASSERT_EQ(Check(before), "");
    // The ring holds what is to be forgotten before the change.
    ASSERT_GE(OpeningImages(Bytes(), c.old_disk_key, c.old_start, c.old_pw), 3);
    const std::vector<uint8_t> start = Bytes();

    ASSERT_EQ(Run(c.code, c.command(k)).result, STATUS_SUCCESS);
    const uint64_t sectors = m_resolver.last_transport(kDisk)->sectors_written();
    // Cuts at, just before and just after each write's first sector, and
    // in its middle.
    std::set<uint64_t> cuts;
    uint64_t written = 0;
    for (const auto& cdb : m_resolver.last_transport(kDisk)->cdbs()) {
      if (cdb[0] != kScsiWrite10) continue;
      const uint64_t blocks = (uint64_t{cdb[7]} << 8) | cdb[8];
      for (uint64_t n : {written, written + 1, written + blocks / 2, written + blocks - 1}) {
        if (n < sectors) cuts.insert(n);
      }
      written += blocks;
    }
    ASSERT_EQ(Check(c.after), "");
    EXPECT_EQ(OpeningImages(Bytes(), c.old_disk_key, c.old_start, c.old_pw), 0);
    // Earlier versions stay, resealed: primary, copy and at least one kept.
    EXPECT_GE(OpeningImages(Bytes(), c.new_disk_key, 0, c.new_pw), 3);

    int done = 0;
    for (uint64_t n : cuts) {
      Bytes() = start;
      m_resolver.TearNextAfterSectors(kDisk, n);
      EXPECT_NE(Run(c.code, c.command(k)).result, STATUS_SUCCESS) << n;
      if (Check(before).empty()) continue;  // not done: the old header is current
      ASSERT_EQ(Check(c.after), "") << "torn after " << n << " of " << sectors;
      ++done;
      ASSERT_EQ(OpeningImages(Bytes(), c.old_disk_key, c.old_start, c.old_pw), 0)
          << "torn after " << n << " of " << sectors;
    }
    EXPECT_GT(done, 0);
  }
}

TEST_F(HeaderSafetyTest, ADamagedPrimaryIsNotAnAbsentOne) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    bool unreadable;
  };
  const std::vector<Case> cases = {
      {"first sector 0xFF",
       [](std::vector<uint8_t>& d) { std::fill(d.begin() + kHeaderAt, d.begin() + kHeaderAt + 512, 0xFF); },
       false},
      {"first sector zeros",
       [](std::vector<uint8_t>& d) { std::fill(d.begin() + kHeaderAt, d.begin() + kHeaderAt + 512, 0); },
       false},
      {"random 4 KiB",
       [](std::vector<uint8_t>& d) {
         auto noise = test::PseudoRandomBytes(4096, 5);
         std::copy(noise.begin(), noise.end(), d.begin() + kHeaderAt);
       },
       false},
      {"unreadable first sector", [](std::vector<uint8_t>&) {}, true},
  };
  const std::vector<uint8_t> pw(kDiskPw, kDiskPw + sizeof(kDiskPw));
  for (bool disk_password : {false, true}) {
    const std::vector<uint8_t> k = disk_password ? pw : std::vector<uint8_t>{};
    Bytes().assign(kDiskSize, 0);
    ASSERT_EQ(Run(kCodeInitDisk, Disk(k)).result, STATUS_SUCCESS);
    ASSERT_EQ(Add(k, 64 * kKiB, kPw1, u"One"), STATUS_SUCCESS);
    ASSERT_EQ(Add(k, 256 * kKiB, kPw2, u"Two"), STATUS_SUCCESS);
    const std::vector<uint8_t> good = Bytes();
    const DiskState both{k, {{64 * kKiB, {kPw1, u"One"}}, {256 * kKiB, {kPw2, u"Two"}}}};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (disk_password ? ", disk password" : ""));
      // With its copy whole: the copy is the header, the primary rewritten,
      // and partitions open and mount.
      Bytes() = good;
      c.damage(Bytes());
      if (c.unreadable) m_resolver.MakeUnreadable(kDisk, kHeaderAt, 512);
      EXPECT_EQ(Check(both), "");
      EXPECT_EQ(std::vector<uint8_t>(Bytes().begin() + kHeaderAt,
                                     Bytes().begin() + kHeaderAt + kCryptHeaderSize),
                std::vector<uint8_t>(good.begin() + kHeaderAt,
                                     good.begin() + kHeaderAt + kCryptHeaderSize));
      ASSERT_EQ(Run(kCodeMountPartition,
                    Disk(k).U64(670, 256 * kKiB).U16(678, 'K').Key(680, 688, kPw2, 16))
                    .result,
                STATUS_SUCCESS);
      ASSERT_EQ(Run(kCodeUnmountPartition, Disk().U64(602, 256 * kKiB)).result, STATUS_SUCCESS);
      // A plain partition over the encrypted ones is refused as before.
      EXPECT_EQ(Run(kCodeAddPartition, Disk(k).U32(670, 0).U64(674, 64 * kKiB).U64(682, 64 * kKiB))
                    .result,
                STATUS_INVALID_PARAMETER);
    }
  }
}

TEST_F(HeaderSafetyTest, RestoreChecksTheLayoutLikeAdd) {
  ASSERT_EQ(Run(kCodeInitDisk, Disk()).result, STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 64 * kKiB, kPw1, u"One"), STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 256 * kKiB, kPw2, u"Two"), STATUS_SUCCESS);
  Result image = Run(kCodeGetHeaderImage, Disk());
  ASSERT_EQ(image.result, STATUS_SUCCESS);
  const CRecordBuilder proven = Disk().Key(kRecVersionKeyLength, kRecVersionKey, kPw2, 16);
  auto overlaps = [](const Result& r) {
    std::vector<std::pair<uint64_t, uint32_t>> o;  // {restored start, kind}
    for (size_t at = 0; at + kOverlapEntrySize <= r.out.size(); at += kOverlapEntrySize) {
      o.push_back({LoadLE64(r.out.data() + at), LoadLE32(r.out.data() + at + 32)});
    }
    return o;
  };
  // The partition at 64 KiB is deleted; a plain partition takes its place,
  // and a new encrypted one the place of the one at 256 KiB.
  ASSERT_EQ(Run(kCodeDeletePartition, Disk().U32(670, 1).U64(674, 64 * kKiB)).result,
            STATUS_SUCCESS);
  ASSERT_EQ(Run(kCodeDeletePartition, Disk().U32(670, 1).U64(674, 256 * kKiB)).result,
            STATUS_SUCCESS);
  ASSERT_EQ(Run(kCodeAddPartition, Disk().U32(670, 0).U64(674, 64 * kKiB).U64(682, 64 * kKiB))
                .result,
            STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 256 * kKiB, kPw3, u"Three"), STATUS_SUCCESS);
  const auto before = Bytes();
  Result refused = Run(kCodePutHeaderImage, proven, 4 + 1024, image.out);
  EXPECT_EQ(refused.result, STATUS_CRYPT_LAYOUT_CONFLICT);
  EXPECT_EQ(overlaps(refused), (std::vector<std::pair<uint64_t, uint32_t>>{
                                   {64 * kKiB, kOverlapPlain}, {256 * kKiB, kOverlapEncrypted}}));
  EXPECT_EQ(Bytes(), before) << "nothing written";

  // The same partitions in the version and now are no overlap.
  Bytes().assign(kDiskSize, 0);
  ASSERT_EQ(Run(kCodeInitDisk, Disk()).result, STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 64 * kKiB, kPw1, u"One"), STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 256 * kKiB, kPw2, u"Two"), STATUS_SUCCESS);
  ASSERT_EQ(Run(kCodeModifyPartPass, Disk().U64(670, 64 * kKiB).Key(678, 682, kPw1, 16)
                                         .Key(746, 750, kPw3, 16))
                .result,
            STATUS_SUCCESS);
  const Result again = Run(kCodeGetHeaderImage, Disk());
  ASSERT_EQ(Run(kCodeModifyVolumeName, Disk().U64(670, 64 * kKiB).Name(678, u"Uno")).result,
            STATUS_SUCCESS);
  EXPECT_EQ(Run(kCodePutHeaderImage, proven, 4 + 1024, again.out).result, STATUS_SUCCESS);

  // Records out of place or overlapping each other are refused even when
  // confirmed; a confirmed overlap with a partition made since is taken,
  // but never mounted over a plain partition.
  {
    CCryptHeader h;
    ASSERT_EQ(h.ParseHeader(image.out.data(), nullptr, 0), STATUS_SUCCESS);
    AddPartitionRequest inside;
    inside.start = 96 * kKiB;  // inside the one at 64 KiB
    inside.size = 64 * kKiB;
    inside.key_length = 16;
    std::memcpy(inside.key, kPw2, 16);
    ASSERT_EQ(h.AddOnePartition(&inside), STATUS_SUCCESS);
    std::vector<uint8_t> crossed(kCryptHeaderSize, 0);
    ASSERT_EQ(h.GetHeaderBuf(crossed.data(), nullptr, 0), STATUS_SUCCESS);
    CRecordBuilder confirmed = proven;
    confirmed.U32(kRecVersionFlags, kRestoreOverlapsConfirmed);
    EXPECT_EQ(Run(kCodePutHeaderImage, confirmed, 4, crossed).result, STATUS_INVALID_PARAMETER);
  }
  Bytes() = before;
  CRecordBuilder confirmed = proven;
  confirmed.U32(kRecVersionFlags, kRestoreOverlapsConfirmed);
  ASSERT_EQ(Run(kCodePutHeaderImage, confirmed, 4, image.out).result, STATUS_SUCCESS);
  EXPECT_EQ(Run(kCodeMountPartition,
                Disk().U64(670, 64 * kKiB).U16(678, 'K').Key(680, 688, kPw1, 16))
                .result,
            STATUS_CRYPT_LAYOUT_CONFLICT);
  EXPECT_TRUE(m_host.mounted.empty());
  // The one that lies clear of the plain partition mounts.
  EXPECT_EQ(Run(kCodeMountPartition,
                Disk().U64(670, 256 * kKiB).U16(678, 'L').Key(680, 688, kPw2, 16))
                .result,
            STATUS_SUCCESS);
}


TEST_F(HeaderSafetyTest, AKeptHeaderIsNotFreeSpace) {
  ASSERT_EQ(Run(kCodeInitDisk, Disk()).result, STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 64 * kKiB, kPw1, u"One"), STATUS_SUCCESS);
  // Another program erases the header; its copy stays.
  std::fill(Bytes().begin() + kHeaderAt, Bytes().begin() + kHeaderAt + kCryptHeaderSize, 0);
  const auto before = Bytes();
  // Converting asks first: refused with the partition the copy records.
  Result refused = Run(kCodeInitDisk, Disk());
  EXPECT_EQ(refused.result, STATUS_CRYPT_KEPT_HEADER);
  ASSERT_EQ(refused.out.size(), kPartBaseInfoEntrySize);
  EXPECT_EQ(LoadLE64(refused.out.data()), 64 * kKiB);
  EXPECT_EQ(LoadLE16(refused.out.data() + 16), u'O');
  // A plain partition over it is refused, one beside it is made.
  EXPECT_EQ(Run(kCodeAddPartition, Disk().U32(670, 0).U64(674, 96 * kKiB).U64(682, 64 * kKiB))
                .result,
            STATUS_CRYPT_KEPT_HEADER);
  EXPECT_EQ(Bytes(), before) << "nothing written";
  EXPECT_EQ(Run(kCodeAddPartition, Disk().U32(670, 0).U64(674, 512 * kKiB).U64(682, 64 * kKiB))
                .result,
            STATUS_SUCCESS);
  // Erasing only the header (restore-mbr) clears the copy and the versions
  // an erased header left, without a header to open.
  {
    const auto kept = Bytes();
    ASSERT_EQ(Run(kCodeRestoreDisk, Disk().U32(674, 1)).result, STATUS_SUCCESS);
    for (uint64_t i = kHeaderAt; i < kHeaderAt + kHeaderStoreEnd; ++i) {
      ASSERT_EQ(Bytes()[i], 0) << i - kHeaderAt;
    }
    EXPECT_EQ(Run(kCodeListHeaderVersions, Disk()).result, STATUS_CRYPT_NO_HEADER);
    EXPECT_EQ(Run(kCodeRestoreDisk, Disk().U32(674, 1)).result, STATUS_CRYPT_NO_HEADER)
        << "nothing left to erase";
    Bytes() = kept;
  }
  // Confirmed, the disk is converted, and the copy's header stays kept.
  ASSERT_EQ(Run(kCodeInitDisk, Disk().U32(kRecInitFlags, kInitKeptHeaderConfirmed)).result,
            STATUS_SUCCESS);
  EXPECT_EQ(Check({{}, {}}), "");
  Result list =
      Run(kCodeListHeaderVersions, Disk().Key(kRecVersionKeyLength, kRecVersionKey, kPw1, 16));
  ASSERT_EQ(list.result, STATUS_SUCCESS);
  EXPECT_EQ(list.out.size(), 2 * kHeaderVersionEntryHead + kPartBaseInfoEntrySize)
      << "the new header and the one erased";
}


// A password change forgets every earlier password of the partition, also
// one that a kept version holds because a backup was put back after it:
// only today's password opens the partition anywhere on the disk.
TEST_F(HeaderSafetyTest, APasswordChangeForgetsThePasswordsOfEarlierRestores) {
  ASSERT_EQ(Run(kCodeInitDisk, Disk()).result, STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 64 * kKiB, kPw1, u"One"), STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 256 * kKiB, kPw2, u"Two"), STATUS_SUCCESS);
  const Result backup = Run(kCodeGetHeaderImage, Disk());
  ASSERT_EQ(backup.result, STATUS_SUCCESS);
  // The password changes, and nothing kept opens with the old one.
  ASSERT_EQ(Run(kCodeModifyPartPass, Disk().U64(670, 64 * kKiB).Key(678, 682, kPw1, 16)
                                         .Key(746, 750, kPw3, 16))
                .result,
            STATUS_SUCCESS);
  ASSERT_EQ(OpeningImages(Bytes(), {}, 64 * kKiB, kPw1), 0);
  // The backup (with kPw1) is put back; the header with kPw3 is kept.
  CRecordBuilder put = Disk().Key(kRecVersionKeyLength, kRecVersionKey, kPw1, 16);
  put.U32(kRecVersionFlags, kRestoreOverlapsConfirmed);
  ASSERT_EQ(Run(kCodePutHeaderImage, put, 4 + 1024, backup.out).result, STATUS_SUCCESS);
  ASSERT_GE(OpeningImages(Bytes(), {}, 64 * kKiB, kPw3), 1);
  // A new password: neither kPw1 nor kPw3 (the one before the restore)
  // opens the partition anywhere, nor puts back a version that holds it.
  ASSERT_EQ(Run(kCodeModifyPartPass, Disk().U64(670, 64 * kKiB).Key(678, 682, kPw1, 16)
                                         .Key(746, 750, kPw2, 16))
                .result,
            STATUS_SUCCESS);
  EXPECT_EQ(Check({{}, {{64 * kKiB, {kPw2, u"One"}}, {256 * kKiB, {kPw2, u"Two"}}}}), "");
  EXPECT_EQ(OpeningImages(Bytes(), {}, 64 * kKiB, kPw1), 0);
  EXPECT_EQ(OpeningImages(Bytes(), {}, 64 * kKiB, kPw3), 0);
  const Result list =
      Run(kCodeListHeaderVersions, Disk().Key(kRecVersionKeyLength, kRecVersionKey, kPw3, 16));
  ASSERT_EQ(list.result, STATUS_SUCCESS);
  EXPECT_EQ(list.out.size(), kHeaderVersionEntryHead + 2 * kPartBaseInfoEntrySize)
      << "the current header only";
}

// A header that still has its signature but does not parse (a flipped bit,
// a bad sector's garbage) on a disk that keeps no copy of it is a damaged
// header, not an empty disk: converting asks first.
TEST_F(HeaderSafetyTest, ConvertingOverADamagedHeaderWithoutACopyAsks) {
  ASSERT_EQ(Run(kCodeInitDisk, Disk()).result, STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 64 * kKiB, kPw1, u"One"), STATUS_SUCCESS);
  MakeSingleHeaderDisk();
  Bytes()[kHeaderAt + 5000] ^= 1;
  ASSERT_EQ(Run(kCodeGetAllPartInfos, Disk()).result, STATUS_CRYPT_HEADER_CORRUPT);
  const auto before = Bytes();
  EXPECT_EQ(Run(kCodeInitDisk, Disk()).result, STATUS_CRYPT_KEPT_HEADER);
  EXPECT_EQ(Bytes(), before) << "nothing written";
  ASSERT_EQ(Run(kCodeInitDisk, Disk().U32(kRecInitFlags, kInitKeptHeaderConfirmed)).result,
            STATUS_SUCCESS);
  EXPECT_EQ(Check({{}, {}}), "");
}

// An erased header whose copy is sealed with a disk password the caller
// does not give: its partitions are unknown, so no plain partition is
// made anywhere until it is put back or the disk converted.
TEST_F(HeaderSafetyTest, AKeptHeaderBehindADiskPasswordIsNotFreeSpace) {
  const std::vector<uint8_t> dpw(kDiskPw, kDiskPw + sizeof(kDiskPw));
  ASSERT_EQ(Run(kCodeInitDisk, Disk(dpw)).result, STATUS_SUCCESS);
  ASSERT_EQ(Add(dpw, 64 * kKiB, kPw1, u"One"), STATUS_SUCCESS);
  std::fill(Bytes().begin() + kHeaderAt, Bytes().begin() + kHeaderAt + kCryptHeaderSize, 0);
  const auto before = Bytes();
  EXPECT_EQ(Run(kCodeAddPartition, Disk().U32(670, 0).U64(674, 64 * kKiB).U64(682, 64 * kKiB))
                .result,
            STATUS_CRYPT_KEPT_HEADER);
  EXPECT_EQ(Bytes(), before) << "nothing written";
  // With the disk password the partitions are known, and a plain partition
  // beside them is made.
  EXPECT_EQ(Run(kCodeAddPartition, Disk(dpw).U32(670, 0).U64(674, 64 * kKiB).U64(682, 64 * kKiB))
                .result,
            STATUS_CRYPT_KEPT_HEADER);
  EXPECT_EQ(Run(kCodeAddPartition,
                Disk(dpw).U32(670, 0).U64(674, 512 * kKiB).U64(682, 64 * kKiB))
                .result,
            STATUS_SUCCESS);
}


// A header put back over a current header that the caller's disk key does
// not open (one behind a disk password): the partitions it would replace
// are unknown, so it is refused unless confirmed, as overlaps are.
TEST_F(HeaderSafetyTest, RestoringOverAHeaderTheKeyDoesNotOpenAsks) {
  ASSERT_EQ(Run(kCodeInitDisk, Disk()).result, STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 64 * kKiB, kPw1, u"One"), STATUS_SUCCESS);
  const Result backup = Run(kCodeGetHeaderImage, Disk());
  ASSERT_EQ(backup.result, STATUS_SUCCESS);
  // The disk is converted again, with a disk password, and a partition
  // made where the backup's one lies.
  const std::vector<uint8_t> dpw(kDiskPw, kDiskPw + sizeof(kDiskPw));
  ASSERT_EQ(Run(kCodeInitDisk, Disk(dpw)).result, STATUS_SUCCESS);
  ASSERT_EQ(Add(dpw, 64 * kKiB, kPw2, u"New"), STATUS_SUCCESS);
  const auto before = Bytes();
  const CRecordBuilder proven = Disk().Key(kRecVersionKeyLength, kRecVersionKey, kPw1, 16);
  EXPECT_NE(Run(kCodePutHeaderImage, proven, 4 + 1024, backup.out).result, STATUS_SUCCESS);
  EXPECT_EQ(Bytes(), before) << "nothing written";
  CRecordBuilder confirmed = proven;
  confirmed.U32(kRecVersionFlags, kRestoreOverlapsConfirmed);
  ASSERT_EQ(Run(kCodePutHeaderImage, confirmed, 4 + 1024, backup.out).result, STATUS_SUCCESS);
  EXPECT_EQ(Check({{}, {{64 * kKiB, {kPw1, u"One"}}}}), "");
}


// A damaged primary (its first sector overwritten) whose copy is gone too:
// the kept versions show a header lived here, and the partition added last
// is recorded only in the damaged primary. No plain partition is made over
// it.
TEST_F(HeaderSafetyTest, ADamagedPrimaryWithoutItsCopyIsNotFreeSpace) {
  ASSERT_EQ(Run(kCodeInitDisk, Disk()).result, STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 64 * kKiB, kPw1, u"One"), STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 256 * kKiB, kPw2, u"Two"), STATUS_SUCCESS);
  std::fill(Bytes().begin() + kHeaderAt + kCopyImageOffset,
            Bytes().begin() + kHeaderAt + kCopyTrailerOffset + kTrailerSize, 0);
  std::fill(Bytes().begin() + kHeaderAt, Bytes().begin() + kHeaderAt + 512, 0xFF);
  const auto before = Bytes();
  EXPECT_NE(Run(kCodeAddPartition, Disk().U32(670, 0).U64(674, 256 * kKiB).U64(682, 64 * kKiB))
                .result,
            STATUS_SUCCESS);
  EXPECT_NE(Run(kCodeInitDisk, Disk()).result, STATUS_SUCCESS);
  EXPECT_EQ(Bytes(), before) << "nothing written";
}


// A writer that keeps no copy (generation 0) changed the disk password: the
// old password does not open the disk, and the copy left from before (old
// password) never takes the new primary's place.
TEST_F(HeaderSafetyTest, TheOldDiskPasswordNeverRollsBackAWriterWithoutCopies) {
  const std::vector<uint8_t> pw(kDiskPw, kDiskPw + sizeof(kDiskPw));
  const std::vector<uint8_t> pw2(kDiskPw2, kDiskPw2 + sizeof(kDiskPw2));
  ASSERT_EQ(Run(kCodeInitDisk, Disk(pw)).result, STATUS_SUCCESS);
  ASSERT_EQ(Add(pw, 64 * kKiB, kPw1, u"One"), STATUS_SUCCESS);
  // The other writer: a new disk password and a partition more, in the
  // primary only.
  legacy::CCryptHeader other;
  ASSERT_EQ(other.ParseHeader(Primary().data(), pw.data(), static_cast<uint32_t>(pw.size())),
            STATUS_SUCCESS);
  legacy::AddPartitionRequest add;
  add.start = 256 * kKiB;
  add.size = 64 * kKiB;
  add.key_length = 16;
  std::memcpy(add.key, kPw2, 16);
  ASSERT_EQ(other.AddOnePartition(&add), STATUS_SUCCESS);
  std::vector<uint8_t> written(kCryptHeaderSize, 0);
  ASSERT_EQ(other.GetHeaderBuf(written.data(), pw2.data(), static_cast<uint32_t>(pw2.size())),
            STATUS_SUCCESS);
  ASSERT_EQ(ImageGeneration(written.data()), 0u);
  std::copy(written.begin(), written.end(), Bytes().begin() + kHeaderAt);
  const auto before = Bytes();
  EXPECT_EQ(Run(kCodeGetAllPartInfos, Disk(pw)).result, STATUS_CRYPT_WRONG_PASSWORD);
  EXPECT_EQ(Bytes(), before) << "the other writer's header stays";
  EXPECT_EQ(Check({pw2, {{64 * kKiB, {kPw1, u"One"}}, {256 * kKiB, {kPw2, u""}}}}), "");
}


// InitDisk's answer without its writes: what a client asks before it saves
// sector 0 for restore-mbr.
TEST_F(HeaderSafetyTest, ConversionIsCheckedWithoutAWrite) {
  const auto blank = Bytes();
  EXPECT_EQ(Run(kCodeCheckInitDisk, Disk()).result, STATUS_SUCCESS);
  EXPECT_EQ(Bytes(), blank);
  ASSERT_EQ(Run(kCodeInitDisk, Disk()).result, STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 64 * kKiB, kPw1, u"One"), STATUS_SUCCESS);
  std::fill(Bytes().begin() + kHeaderAt, Bytes().begin() + kHeaderAt + kCryptHeaderSize, 0);
  const auto before = Bytes();
  const Result refused = Run(kCodeCheckInitDisk, Disk());
  EXPECT_EQ(refused.result, STATUS_CRYPT_KEPT_HEADER);
  ASSERT_EQ(refused.out.size(), kPartBaseInfoEntrySize);
  EXPECT_EQ(LoadLE64(refused.out.data()), 64 * kKiB);
  EXPECT_EQ(Run(kCodeCheckInitDisk, Disk().U32(kRecInitFlags, kInitKeptHeaderConfirmed)).result,
            STATUS_SUCCESS);
  EXPECT_EQ(Bytes(), before) << "nothing written";
}


// Chains of changes, each checked on the raw disk as an attacker reads it:
// A -> B -> C, a delete after a password change, and a password change
// beside a version put back under an earlier disk password.
TEST_F(HeaderSafetyTest, ChainsOfChangesForgetEverySecretOnTheWay) {
  auto passwd = [&](const std::vector<uint8_t>& k, uint64_t start, const uint8_t* from,
                    const uint8_t* to) {
    CRecordBuilder b = Disk(k);
    return Run(kCodeModifyPartPass, b.U64(670, start).Key(678, 682, from, 16).Key(746, 750, to, 16))
        .result;
  };
  const uint8_t kPw4[16] = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
  ASSERT_EQ(Run(kCodeInitDisk, Disk()).result, STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 64 * kKiB, kPw1, u"One"), STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 256 * kKiB, kPw2, u"Two"), STATUS_SUCCESS);
  ASSERT_EQ(passwd({}, 64 * kKiB, kPw1, kPw3), STATUS_SUCCESS);
  ASSERT_EQ(passwd({}, 64 * kKiB, kPw3, kPw4), STATUS_SUCCESS);
  EXPECT_EQ(OpeningImages(Bytes(), {}, 64 * kKiB, kPw1), 0);
  EXPECT_EQ(OpeningImages(Bytes(), {}, 64 * kKiB, kPw3), 0);
  EXPECT_GE(OpeningImages(Bytes(), {}, 64 * kKiB, kPw4), 3);
  // Deleted after its password changed: no record of it anywhere.
  ASSERT_EQ(Run(kCodeDeletePartition, Disk().U32(670, 1).U64(674, 64 * kKiB)).result,
            STATUS_SUCCESS);
  EXPECT_EQ(OpeningImages(Bytes(), {}, 64 * kKiB, nullptr), 0);
  EXPECT_EQ(OpeningImages(Bytes(), {}, 256 * kKiB, kPw2), 2) << "primary and copy";

  // Disk passwords: a backup under the first, the disk moved to a second,
  // the backup put back with the first (confirmed), then a partition
  // password changed: nothing opens with the old partition password under
  // either disk password.
  const std::vector<uint8_t> dpw(kDiskPw, kDiskPw + sizeof(kDiskPw));
  const std::vector<uint8_t> dpw2(kDiskPw2, kDiskPw2 + sizeof(kDiskPw2));
  Bytes().assign(kDiskSize, 0);
  ASSERT_EQ(Run(kCodeInitDisk, Disk(dpw)).result, STATUS_SUCCESS);
  ASSERT_EQ(Add(dpw, 64 * kKiB, kPw1, u"One"), STATUS_SUCCESS);
  const Result backup = Run(kCodeGetHeaderImage, Disk(dpw));
  ASSERT_EQ(backup.result, STATUS_SUCCESS);
  ASSERT_EQ(Run(kCodeModifyDiskPass, Disk(dpw).Key(670, 674, kDiskPw2, sizeof(kDiskPw2))).result,
            STATUS_SUCCESS);
  EXPECT_EQ(OpeningImages(Bytes(), dpw, 0, nullptr), 0);
  CRecordBuilder put = Disk(dpw).Key(kRecVersionKeyLength, kRecVersionKey, kPw1, 16);
  put.U32(kRecVersionFlags, kRestoreOverlapsConfirmed);
  ASSERT_EQ(Run(kCodePutHeaderImage, put, 4 + 1024, backup.out).result, STATUS_SUCCESS);
  ASSERT_GE(OpeningImages(Bytes(), dpw2, 64 * kKiB, kPw1), 1) << "kept under the second";
  ASSERT_EQ(passwd(dpw, 64 * kKiB, kPw1, kPw3), STATUS_SUCCESS);
  EXPECT_EQ(OpeningImages(Bytes(), dpw, 64 * kKiB, kPw1), 0);
  EXPECT_EQ(OpeningImages(Bytes(), dpw2, 64 * kKiB, kPw1), 0);
  EXPECT_EQ(Check({dpw, {{64 * kKiB, {kPw3, u"One"}}}}), "");
}


// A writer that keeps no copy (generation 0, e.g. an older release)
// changes a partition's password in the primary only: the copy and the
// versions kept from before still open with the old password. The next
// header this daemon writes drops them, as it cannot tell which secret
// changed.
TEST_F(HeaderSafetyTest, APasswordChangedByAWriterWithoutCopiesIsForgottenHereToo) {
  ASSERT_EQ(Run(kCodeInitDisk, Disk()).result, STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 64 * kKiB, kPw1, u"One"), STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 256 * kKiB, kPw2, u"Two"), STATUS_SUCCESS);
  legacy::CCryptHeader other;
  ASSERT_EQ(other.ParseHeader(Primary().data(), nullptr, 0), STATUS_SUCCESS);
  ASSERT_EQ(other.ParseOnePartition(64 * kKiB, kPw1, 16, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(other.ModifyPartPassword(64 * kKiB, kPw3, 16), STATUS_SUCCESS);
  std::vector<uint8_t> written(kCryptHeaderSize, 0);
  ASSERT_EQ(other.GetHeaderBuf(written.data(), nullptr, 0), STATUS_SUCCESS);
  std::copy(written.begin(), written.end(), Bytes().begin() + kHeaderAt);
  // This daemon writes the header next (a rename).
  ASSERT_EQ(Run(kCodeModifyVolumeName, Disk().U64(670, 256 * kKiB).Name(678, u"Zwei")).result,
            STATUS_SUCCESS);
  EXPECT_EQ(Check({{}, {{64 * kKiB, {kPw3, u"One"}}, {256 * kKiB, {kPw2, u"Zwei"}}}}), "");
  EXPECT_EQ(OpeningImages(Bytes(), {}, 64 * kKiB, kPw1), 0);
}

}  // namespace sarvo

namespace sarvo {
namespace {

// Versions listed for a caller proving pw (count of entries).
size_t VersionsListed(const std::vector<uint8_t>& out) {
  size_t at = 0, n = 0;
  while (at + kHeaderVersionEntryHead <= out.size()) {
    at += kHeaderVersionEntryHead + LoadLE32(out.data() + at + 24) * kPartBaseInfoEntrySize;
    ++n;
  }
  return n;
}

TEST_F(HeaderSafetyTest, OwnDerivationRecordsForgetOldPasswordsInKeptVersions) {
  UseArgon2id();
  ASSERT_EQ(Run(kCodeInitDisk, Disk()).result, STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 64 * kKiB, kPw1, u"One"), STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 256 * kKiB, kPw2, u"Two"), STATUS_SUCCESS);
  auto with = [&](const uint8_t* pw) {
    return Disk().Key(kRecVersionKeyLength, kRecVersionKey, pw, 16);
  };
  // Current, and the version before the second partition.
  EXPECT_EQ(VersionsListed(Run(kCodeListHeaderVersions, with(kPw1)).out), 2u);
  {
    CCryptHeader now;
    ASSERT_EQ(now.ParseHeader(Primary().data(), nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(LoadLE16(Primary().data() + 6), kCryptHeaderMinorKdf);
    ASSERT_NE(now.RecordKdfOf(64 * kKiB), nullptr);
    ASSERT_NE(now.RecordKdfOf(256 * kKiB), nullptr);
    EXPECT_NE(now.RecordKdfOf(64 * kKiB)->kdf.salt, now.RecordKdfOf(256 * kKiB)->kdf.salt);
    // The single-header reader refuses the newer minor version cleanly.
    legacy::CCryptHeader old_reader;
    EXPECT_EQ(old_reader.ParseHeader(Primary().data(), nullptr, 0), STATUS_CRYPT_BAD_VERSION);
  }
  ASSERT_EQ(Run(kCodeModifyPartPass,
                Disk().U64(670, 64 * kKiB).Key(678, 682, kPw1, 16).Key(746, 750, kPw3, 16))
                .result,
            STATUS_SUCCESS);
  // No kept version opens with the forgotten password; the one kept from
  // before (the replaced header is not kept) holds the new one.
  EXPECT_EQ(VersionsListed(Run(kCodeListHeaderVersions, with(kPw1)).out), 1u);
  EXPECT_EQ(VersionsListed(Run(kCodeListHeaderVersions, with(kPw3)).out), 2u);
  EXPECT_EQ(Check({{}, {{64 * kKiB, {kPw3, u"One"}}, {256 * kKiB, {kPw2, u"Two"}}}}), "");
  // A bound name does not change without the password (not mounted here).
  EXPECT_EQ(Run(kCodeModifyVolumeName, Disk().U64(670, 64 * kKiB).Name(678, u"Uno")).result,
            STATUS_CRYPT_PASSWORD_REQUIRED);
}

TEST_F(HeaderSafetyTest, AnEditedRangeOrNameRefusesToMount) {
  UseArgon2id();
  ASSERT_EQ(Run(kCodeInitDisk, Disk()).result, STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 64 * kKiB, kPw1, u"One"), STATUS_SUCCESS);
  auto mount = [&](const uint8_t* pw) {
    return Run(kCodeMountPartition, Disk().U64(670, 64 * kKiB).U16(678, u'F').Key(680, 688, pw, 16))
        .result;
  };
  auto unmount = [&] { return Run(kCodeUnmountPartition, Disk().U64(602, 64 * kKiB)).result; };
  // Mounted, its name follows the volume (the daemon holds the binding key).
  ASSERT_EQ(mount(kPw1), STATUS_SUCCESS);
  ASSERT_EQ(Run(kCodeModifyVolumeName, Disk().U64(670, 64 * kKiB).Name(678, u"Uno")).result,
            STATUS_SUCCESS);
  ASSERT_EQ(unmount(), STATUS_SUCCESS);
  EXPECT_EQ(Check({{}, {{64 * kKiB, {kPw1, u"Uno"}}}}), "");
  EXPECT_EQ(Run(kCodeModifyVolumeName, Disk().U64(670, 64 * kKiB).Name(678, u"Eins")).result,
            STATUS_CRYPT_PASSWORD_REQUIRED);
  const std::vector<uint8_t> good = Primary();
  // The header of a disk without a password opens with its salt: anyone
  // can edit it and make every CRC right again.
  auto edited = [&](const std::function<void(uint8_t* record)>& edit) {
    std::vector<uint8_t> img = good;
    CAesXtsCipher c;
    EXPECT_TRUE(c.Init(512));
    EXPECT_TRUE(c.SetKey(img.data() + 32, 64, 256));
    uint8_t* area = img.data() + 96;
    EXPECT_TRUE(c.Decrypt(area, area, 32672, kTweakBase));
    edit(img.data() + 103);  // the first record's body
    StoreLE32(area, CrcWithFiller(area, 32672, 0));
    EXPECT_TRUE(c.Encrypt(area, area, 32672, kTweakBase));
    StoreLE32(img.data() + 12, CrcWithFiller(img.data(), img.size(), 12));
    return img;
  };
  struct Case {
    const char* what;
    std::function<void(uint8_t*)> edit;
    NtStatus expect;
  } cases[] = {
      {"as written", [](uint8_t*) {}, STATUS_SUCCESS},
      {"size grown", [](uint8_t* r) { StoreLE64(r, LoadLE64(r) + 1024 * 1024); },
       STATUS_CRYPT_RECORD_ALTERED},
      {"size shrunk", [](uint8_t* r) { StoreLE64(r, LoadLE64(r) - 512); },
       STATUS_CRYPT_RECORD_ALTERED},
      {"name changed", [](uint8_t* r) { r[kPartRecordNameOffset] = 'X'; },
       STATUS_CRYPT_RECORD_ALTERED},
      {"descriptor passes changed", [](uint8_t* r) { StoreLE32(r + kPartRecordSize + 4, 2); },
       STATUS_CRYPT_WRONG_PASSWORD},
      {"descriptor unknown", [](uint8_t* r) { r[kPartRecordSize] = 7; }, STATUS_CRYPT_BAD_KDF},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> img = edited(c.edit);
    std::copy(img.begin(), img.end(), Bytes().begin() + kHeaderAt);
    const NtStatus result = mount(kPw1);
    EXPECT_EQ(result, c.expect) << c.what;
    if (result == STATUS_SUCCESS) {
      EXPECT_EQ(unmount(), STATUS_SUCCESS);
    }
  }
}

TEST_F(HeaderSafetyTest, AMountWaitingForItsDerivationLocksNothing) {
  UseArgon2id();
  ASSERT_EQ(Run(kCodeInitDisk, Disk()).result, STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 64 * kKiB, kPw1, u"One"), STATUS_SUCCESS);
  // All derivation memory taken: the mount's derivation waits for it.
  CKdfMemoryGate& gate = CKdfMemoryGate::Instance();
  const uint64_t total = GetKdfSettings().total_memory_kib;
  ASSERT_TRUE(gate.Acquire(total, 0));
  std::atomic<NtStatus> mounted{STATUS_PENDING};
  std::thread mount([&] {
    mounted = Run(kCodeMountPartition,
                  Disk().U64(670, 64 * kKiB).U16(678, u'F').Key(680, 688, kPw1, 16))
                  .result;
  });
  for (int i = 0; i < 1000 && gate.waiting() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(gate.waiting(), 1u) << "the mount derives";
  // Meanwhile the same disk answers other commands (they would wait for
  // the disk's lock behind a derivation made under it).
  auto listing = std::async(std::launch::async, [&] { return Run(kCodeGetAllPartInfos, Disk()); });
  const bool answered = listing.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(answered);
  EXPECT_EQ(mounted.load(), STATUS_PENDING) << "still deriving";
  gate.Release(total);
  mount.join();
  if (answered) {
    EXPECT_EQ(listing.get().result, STATUS_SUCCESS);
  }
  EXPECT_EQ(mounted.load(), STATUS_SUCCESS);
  EXPECT_EQ(Run(kCodeUnmountPartition, Disk().U64(602, 64 * kKiB)).result, STATUS_SUCCESS);
}

TEST_F(HeaderSafetyTest, UpgradeOfALegacyRecordKeepsItsDataKey) {
  ASSERT_EQ(Run(kCodeInitDisk, Disk()).result, STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 64 * kKiB, kPw1, u"One"), STATUS_SUCCESS);
  ASSERT_EQ(Add({}, 256 * kKiB, kPw2, u"Two"), STATUS_SUCCESS);
  EXPECT_EQ(LoadLE16(Primary().data() + 6), kCryptHeaderMinor);
  PartRecord before;
  {
    CCryptHeader h;
    ASSERT_EQ(h.ParseHeader(Primary().data(), nullptr, 0), STATUS_SUCCESS);
    ASSERT_EQ(h.ParseOnePartition(64 * kKiB, kPw1, 16, &before), STATUS_SUCCESS);
  }
  // The same password, with the derivation chosen in the command.
  KdfChoice choice;
  choice.algorithm = kKdfChoiceArgon2id;
  choice.time_ms = 1;
  choice.memory_kib = 1024;
  std::vector<uint8_t> block(kKdfChoiceSize);
  EncodeKdfChoice(choice, block.data());
  ASSERT_EQ(Run(kCodeModifyPartPass,
                Disk().U64(670, 64 * kKiB).Key(678, 682, kPw1, 16).Key(746, 750, kPw1, 16),
                64 * kKiB, block)
                .result,
            STATUS_SUCCESS);
  CCryptHeader h;
  ASSERT_EQ(h.ParseHeader(Primary().data(), nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(LoadLE16(Primary().data() + 6), kCryptHeaderMinorKdf);
  ASSERT_NE(h.RecordKdfOf(64 * kKiB), nullptr);
  EXPECT_EQ(h.RecordKdfOf(64 * kKiB)->kdf.memory_kib, 1024u);
  EXPECT_EQ(h.RecordKdfOf(256 * kKiB), nullptr) << "the other record is left as it was";
  PartRecord after;
  ASSERT_EQ(h.ParseOnePartition(64 * kKiB, kPw1, 16, &after), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(before.data() + kPartRecordDataKeyOffset,
                        after.data() + kPartRecordDataKeyOffset, kDataKeySize),
            0);
  // A malformed choice is refused before anything is written.
  std::vector<uint8_t> bad = block;
  bad[4] = 9;
  EXPECT_EQ(Run(kCodeModifyPartPass,
                Disk().U64(670, 256 * kKiB).Key(678, 682, kPw2, 16).Key(746, 750, kPw2, 16),
                64 * kKiB, bad)
                .result,
            STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace sarvo
