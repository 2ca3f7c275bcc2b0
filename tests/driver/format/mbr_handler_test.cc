// CMBRHandler: fresh MBRs, table parsing and the add/delete edits.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/base/byte_order.h"
#include "driver/format/mbr_handler.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

// Checks the functions that build and edit a master boot record in a 512-byte buffer, with no disk
// involved. Tests of the edits start from a record made by GenMBR or from raw bytes, change it in
// place, and read first sector and sector count straight from the table bytes. Where an edit is
// refused, a copy taken beforehand shows that the sector stayed as it was. Offsets and sizes go in
// as bytes and are stored as 512-byte sectors.
constexpr uint64_t kMiB = 1 << 20;

// A size of 0 asks GenMBR for an empty table. EXPECT is used because ASSERT needs a function that
// returns void.
std::vector<uint8_t> EmptyMbr() {
  std::vector<uint8_t> s(512);
  EXPECT_EQ(CMBRHandler::GenMBR(s.data(), 0, 0, 6), STATUS_SUCCESS);
  return s;
}

// The table starts at byte 446 with 16 bytes an entry, so slot 1 begins at 462 and its first
// sector, at entry offset 8, is read from 470.
uint32_t EntryLba(const std::vector<uint8_t>& s, int slot) {
  return LoadLE32(s.data() + 446 + 16 * slot + 8);
}
uint32_t EntryCount(const std::vector<uint8_t>& s, int slot) {
  return LoadLE32(s.data() + 446 + 16 * slot + 12);
}

TEST(MbrHandler, GenMbrWithoutPartition) {
  auto s = EmptyMbr();
  EXPECT_EQ(s[510], 0x55);
  EXPECT_EQ(s[511], 0xAA);
  for (size_t i = 0; i < 512; ++i) {
    // Bytes 440 to 443 hold the random disk signature and 510 to 511 the boot signature; bytes 444
    // and 445 still have to be zero.
    if ((i >= 440 && i < 444) || i >= 510) continue;
    ASSERT_EQ(s[i], 0) << i;
  }
  auto t = EmptyMbr();
  EXPECT_NE(0, std::memcmp(s.data() + 440, t.data() + 440, 4)) << "random signature";
  EXPECT_EQ(CMBRHandler::GenMBR(nullptr, 0, 0, 6), STATUS_INVALID_PARAMETER);
}

TEST(MbrHandler, GenMbrWithOnePartition) {
  // The 0xCC fill proves that the zeros checked below are written by GenMBR.
  std::vector<uint8_t> s(512, 0xCC);
  // 8 GiB less 3 MiB is 16777216 - 6144 = 16771072 sectors, and the start of 32256 bytes is sector
  // 63.
  const uint64_t size = (8ULL << 30) - 3 * kMiB;
  ASSERT_EQ(CMBRHandler::GenMBR(s.data(), size, 32256, 6), STATUS_SUCCESS);
  const uint8_t expect[8] = {0x00, 0xFE, 0xFF, 0xFF, 0x06, 0xFE, 0xFF, 0xFF};
  EXPECT_EQ(0, std::memcmp(s.data() + 446, expect, 8));
  EXPECT_EQ(EntryLba(s, 0), 63u);
  EXPECT_EQ(EntryCount(s, 0), size / 512);
  EXPECT_EQ(EntryCount(s, 1), 0u);
  EXPECT_EQ(s[0], 0) << "boot code zeroed";
  EXPECT_EQ(CMBRHandler::GenMBR(s.data(), 3ULL << 40, 1 << 20, 6), STATUS_INVALID_PARAMETER)
      << "beyond 2 TiB";
}

TEST(MbrHandler, AddToEmptyTable) {
  auto s = EmptyMbr();
  ASSERT_EQ(CMBRHandler::AddOnePartition(s.data(), kMiB, 100 * kMiB), STATUS_SUCCESS);
  const uint8_t expect[8] = {0x00, 0xFE, 0xFF, 0xFF, 0x06, 0xFE, 0xFF, 0xFF};
  EXPECT_EQ(0, std::memcmp(s.data() + 446, expect, 8));
  EXPECT_EQ(EntryLba(s, 0), 2048u);
  EXPECT_EQ(EntryCount(s, 0), 100 * kMiB / 512);
}

TEST(MbrHandler, AddBelowReordersAndKeepsBootCode) {
  auto s = EmptyMbr();
  s[10] = 0xAB;  // boot code is left as found
  ASSERT_EQ(CMBRHandler::AddOnePartition(s.data(), 200 * kMiB, 10 * kMiB), STATUS_SUCCESS);
  // The later add lies lower on the disk, so it takes slot 0 and pushes the entry at sector 409600
  // to slot 1.
  ASSERT_EQ(CMBRHandler::AddOnePartition(s.data(), 100 * kMiB, 10 * kMiB), STATUS_SUCCESS);
  EXPECT_EQ(EntryLba(s, 0), 100 * kMiB / 512);
  EXPECT_EQ(EntryLba(s, 1), 200 * kMiB / 512);
  EXPECT_EQ(s[10], 0xAB);
}

TEST(MbrHandler, AddRefusals) {
  auto s = EmptyMbr();
  struct Case {
    const char* what;
    uint64_t start, size;
    NtStatus expect;
  } cases[] = {
      {"start 0", 0, kMiB, STATUS_INVALID_PARAMETER},
      {"size 0", kMiB, 0, STATUS_INVALID_PARAMETER},
      {"start not sector aligned", kMiB + 1, kMiB, STATUS_INVALID_PARAMETER},
      {"size not sector aligned", kMiB, kMiB + 100, STATUS_INVALID_PARAMETER},
      {"ends beyond 2 TiB", (2ULL << 40) - kMiB, 2 * kMiB, STATUS_INVALID_PARAMETER},
      {"ends exactly at 2 TiB", (2ULL << 40) - kMiB, kMiB, STATUS_SUCCESS},
  };
  // Each case edits its own copy. The last two differ only in size: from 2 TiB - 1 MiB, 2048
  // sectors end exactly at sector 2^32 and pass, 4096 run past it.
  for (const Case& c : cases) {
    auto t = s;
    EXPECT_EQ(CMBRHandler::AddOnePartition(t.data(), c.start, c.size), c.expect) << c.what;
    if (c.expect != STATUS_SUCCESS) {
      EXPECT_EQ(t, s) << c.what;
    }
  }
  std::vector<uint8_t> unsigned_sector(512, 0);
  EXPECT_EQ(CMBRHandler::AddOnePartition(unsigned_sector.data(), kMiB, kMiB), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(unsigned_sector, std::vector<uint8_t>(512, 0));
}

TEST(MbrHandler, FullTableAndSameFirstSector) {
  auto s = EmptyMbr();
  for (int i = 1; i <= 4; ++i) {
    ASSERT_EQ(CMBRHandler::AddOnePartition(s.data(), i * 100 * kMiB, kMiB), STATUS_SUCCESS);
  }
  auto full = s;
  EXPECT_EQ(CMBRHandler::AddOnePartition(s.data(), 900 * kMiB, kMiB), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(s, full);
  // A slot is freed first so that the next refusal comes from the equal first sector and not from
  // a full table, which gives the other status.
  ASSERT_EQ(CMBRHandler::DeleteOnePartition(s.data(), 400 * kMiB), STATUS_SUCCESS);
  auto three = s;
  EXPECT_EQ(CMBRHandler::AddOnePartition(s.data(), 100 * kMiB, 5 * kMiB), STATUS_INVALID_PARAMETER)
      << "first sector of an existing entry";
  EXPECT_EQ(s, three);
}

TEST(MbrHandler, EmptySlotBeforeUsedOneKeepsLaterEntries) {
  auto s = EmptyMbr();
  // Slot 0 empty, slots 1 and 3 used (as another tool may leave it).
  auto put = [&](int slot, uint32_t lba, uint32_t count) {
    MbrEntry e = CMBRHandler::MakeEntry(lba, count, 0x83);
    std::memcpy(s.data() + 446 + 16 * slot, e.data(), 16);
  };
  put(1, 4096, 2048);
  put(3, 2048, 1024);
  MbrTable parsed;
  ASSERT_EQ(CMBRHandler::ParseDpt(s.data() + 446, &parsed), STATUS_SUCCESS);
  EXPECT_EQ(parsed.size(), 2u);
  // The add rewrites the table in order of first sector and without gaps: 2048, 4096, then 204800.
  ASSERT_EQ(CMBRHandler::AddOnePartition(s.data(), 100 * kMiB, kMiB), STATUS_SUCCESS);
  EXPECT_EQ(EntryLba(s, 0), 2048u);
  EXPECT_EQ(EntryLba(s, 1), 4096u);
  EXPECT_EQ(EntryLba(s, 2), 100 * kMiB / 512);
  EXPECT_EQ(s[446 + 4], 0x83) << "foreign entries keep their type";
}

TEST(MbrHandler, Delete) {
  auto s = EmptyMbr();
  ASSERT_EQ(CMBRHandler::AddOnePartition(s.data(), kMiB, kMiB), STATUS_SUCCESS);
  ASSERT_EQ(CMBRHandler::AddOnePartition(s.data(), 10 * kMiB, kMiB), STATUS_SUCCESS);
  auto before = s;
  EXPECT_EQ(CMBRHandler::DeleteOnePartition(s.data(), 5 * kMiB), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(s, before);
  EXPECT_EQ(CMBRHandler::DeleteOnePartition(s.data(), 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(CMBRHandler::DeleteOnePartition(s.data(), 100), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(CMBRHandler::DeleteOnePartition(s.data(), kMiB), STATUS_SUCCESS);
  EXPECT_EQ(EntryLba(s, 0), 10 * kMiB / 512);
  EXPECT_EQ(EntryCount(s, 1), 0u);
  // Deleting closes the gap: the entry at sector 20480 moves to slot 0 and the other 48 bytes of
  // the table are zero.
  for (int i = 16; i < 64; ++i) EXPECT_EQ(s[446 + i], 0);
  std::vector<uint8_t> plain(512, 0);
  EXPECT_EQ(CMBRHandler::DeleteOnePartition(plain.data(), kMiB), STATUS_UNSUCCESSFUL);
}

TEST(MbrHandler, ParseDptKeepsEarlierOfEqualFirstSectors) {
  std::vector<uint8_t> table(64, 0);
  MbrEntry a = CMBRHandler::MakeEntry(2048, 100, 6);
  MbrEntry b = CMBRHandler::MakeEntry(2048, 200, 6);
  std::memcpy(table.data(), a.data(), 16);
  std::memcpy(table.data() + 16, b.data(), 16);
  MbrTable parsed;
  ASSERT_EQ(CMBRHandler::ParseDpt(table.data(), &parsed), STATUS_SUCCESS);
  ASSERT_EQ(parsed.size(), 1u);
  // Parsed entries are keyed by first sector, so only one of the two can stay; a count of 100
  // shows that slot 0 won.
  EXPECT_EQ(LoadLE32(parsed.at(2048).data() + 12), 100u);
  EXPECT_EQ(CMBRHandler::ParseDpt(nullptr, &parsed), STATUS_UNSUCCESSFUL);
}

}  // namespace
}  // namespace sarvo
