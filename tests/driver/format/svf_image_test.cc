// CSVFImage: layout of new images, lazy block allocation, password handling,
// refusal of bad requests, and behaviour under injected file faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "driver/base/byte_order.h"
#include "driver/crypto/aes_xts_cipher.h"
#include "driver/crypto/argon2id.h"
#include "driver/crypto/pbkdf2.h"
#include "driver/format/filler_crc.h"
#include "driver/format/format_constants.h"
#include "driver/format/svf_image.h"
#include "driver/platform/memory_file.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

// Tests CSVFImage, an encrypted image file whose 512-byte header and block table are followed by
// slots of 512 KiB. A block gets a slot when it is first written, so the table maps block numbers
// to slots. All tests but the real-file one run on an in-memory file system: they create an image,
// reopen it from its bytes and compare data, table entries and raw contents. Faults are set on the
// file object, and the crash tests rebuild what a disk could hold after each cut write. Later
// tests cover the header copy at the file's end, discards and compaction.
constexpr uint64_t kBlock = 512 * 1024;
const uint8_t kKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
// The two passwords differ in length as well as content, so a call that mixes up key and length
// fails to open.
const uint8_t kNewKey[5] = {'n', 'e', 'w', 'p', 'w'};

// Each test gets its own fixture and so an empty file system. Create drops its CSVFImage before
// returning, which makes a following Open work from the stored bytes alone.
class SvfImageTest : public ::testing::Test {
 protected:
  void Create(uint64_t size) {
    CSVFImage img(m_fs);
    ASSERT_EQ(img.Create("img.svf", kKey, sizeof(kKey), size), STATUS_SUCCESS);
  }
  // A reference to the live file contents: writing through it changes the file under any image
  // that is open on it.
  std::vector<uint8_t>& Bytes() { return m_fs.Get("img.svf")->bytes; }

  CMemoryFileSystem m_fs;
};

// Sizes round up to whole blocks: 1048577 bytes take 3 blocks. The table has 4 bytes a block and
// fills whole sectors, so 128 blocks need 512 bytes and data starts at 1024, while 130 blocks need
// 520 bytes, two sectors, and data starts at 1536.
TEST_F(SvfImageTest, LayoutOfNewImages) {
  struct Case {
    uint64_t size;
    uint32_t blocks;
    uint64_t data_offset;
  } cases[] = {
      {1048576, 2, 1024},
      {1048577, 3, 1024},
      {524288, 1, 1024},
      {64ULL * 1024 * 1024, 128, 1024},
      {65ULL * 1024 * 1024, 130, 1536},
  };
  for (const Case& c : cases) {
    CSVFImage img(m_fs);
    ASSERT_EQ(img.Create("img.svf", kKey, sizeof(kKey), c.size), STATUS_SUCCESS);
    EXPECT_EQ(img.block_count(), c.blocks) << c.size;
    EXPECT_EQ(img.data_offset(), c.data_offset) << c.size;
    // No block slots yet; the header's copy starts slot 0.
    ASSERT_EQ(Bytes().size(), c.data_offset + 512) << c.size;
    EXPECT_EQ(img.copy_offset(), c.data_offset);
    EXPECT_TRUE(std::equal(Bytes().begin(), Bytes().begin() + 512, Bytes().end() - 512));
    EXPECT_EQ(LoadLE32(Bytes().data()), kSvfSignature);
    EXPECT_EQ(LoadLE32(Bytes().data() + 4), 1u);
    EXPECT_EQ(LoadLE32(Bytes().data() + 8), 1u);
    CSVFImage opened(m_fs);
    ASSERT_EQ(opened.Open("img.svf", kKey, sizeof(kKey)), STATUS_SUCCESS);
    EXPECT_EQ(opened.virtual_size(), uint64_t{c.blocks} * kBlock);
    for (uint32_t b = 0; b < c.blocks; ++b) ASSERT_EQ(opened.table_entry(b), kSvfNoSlot);
  }
}

TEST_F(SvfImageTest, CreateRefusals) {
  CSVFImage img(m_fs);
  // One byte short of a block: an image has to ask for at least one full block before rounding up
  // applies.
  EXPECT_EQ(img.Create("img.svf", kKey, 16, 524287), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(img.Create("", kKey, 16, kBlock), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(img.Create("img.svf", kKey, 65, kBlock), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(m_fs.Exists("img.svf")) << "nothing created on refusal";
}

TEST_F(SvfImageTest, UnwrittenBlocksReadAsZeros) {
  Create(4 * kBlock);
  CSVFImage img(m_fs);
  ASSERT_EQ(img.Open("img.svf", kKey, sizeof(kKey)), STATUS_SUCCESS);
  // The 0xEE fill shows that the read writes the zeros itself. The range covers blocks 1 and 2,
  // neither of which has a slot.
  std::vector<uint8_t> buf(2 * kBlock, 0xEE);
  uint64_t done = 0;
  ASSERT_EQ(img.ReadOrWrite(true, buf.data(), kBlock, buf.size(), &done), STATUS_SUCCESS);
  EXPECT_EQ(done, buf.size());
  EXPECT_EQ(buf, std::vector<uint8_t>(buf.size(), 0));
}

TEST_F(SvfImageTest, LazyAllocationOrderAndUnitNumbering) {
  Create(4 * 1024 * 1024);
  const uint64_t data_offset = Bytes().size() - 512;  // the header copy follows
  auto data3 = test::PseudoRandomBytes(4096, 1);
  auto data0 = test::PseudoRandomBytes(512, 2);
  {
    CSVFImage img(m_fs);
    ASSERT_EQ(img.Open("img.svf", kKey, sizeof(kKey)), STATUS_SUCCESS);
    uint64_t done = 0;
    // 1572864 is the start of block 3. It is written first and so gets slot 0; block 0 comes
    // second and gets slot 1.
    ASSERT_EQ(img.ReadOrWrite(false, data3.data(), 1572864, data3.size(), &done), STATUS_SUCCESS);
    EXPECT_EQ(img.table_entry(3), 0u);
    EXPECT_EQ(Bytes().size(), data_offset + kBlock + 512) << "the copy moved past the block";
    ASSERT_EQ(img.ReadOrWrite(false, data0.data(), 0, data0.size(), &done), STATUS_SUCCESS);
    EXPECT_EQ(img.table_entry(0), 1u);
    EXPECT_EQ(Bytes().size(), data_offset + 2 * kBlock + 512);
    // Block 3 lies in slot 0: its first sector is unit 1572864 / 512 under
    // the image's data key.
    std::vector<uint8_t> expect(512);
    // The cipher's unit number follows the position in the virtual disk, 3072 here, not the place
    // in the file. Moving a block to another slot therefore leaves its ciphertext valid.
    ASSERT_TRUE(img.Encrypt(data3.data(), expect.data(), 512, 1572864 / 512));
    EXPECT_EQ(0, std::memcmp(Bytes().data() + data_offset, expect.data(), 512));
    ASSERT_TRUE(img.Encrypt(data0.data(), expect.data(), 512, 0));
    EXPECT_EQ(0, std::memcmp(Bytes().data() + data_offset + kBlock, expect.data(), 512));
  }
  // The table was written through: a fresh open sees both slots and data.
  CSVFImage img(m_fs);
  ASSERT_EQ(img.Open("img.svf", kKey, sizeof(kKey)), STATUS_SUCCESS);
  EXPECT_EQ(img.table_entry(3), 0u);
  EXPECT_EQ(img.table_entry(0), 1u);
  EXPECT_EQ(img.table_entry(1), kSvfNoSlot);
  std::vector<uint8_t> back(4096);
  uint64_t done = 0;
  ASSERT_EQ(img.ReadOrWrite(true, back.data(), 1572864, back.size(), &done), STATUS_SUCCESS);
  EXPECT_EQ(back, data3);
}

TEST_F(SvfImageTest, WriteSpanningTwoBlocks) {
  Create(4 * kBlock);
  CSVFImage img(m_fs);
  ASSERT_EQ(img.Open("img.svf", kKey, sizeof(kKey)), STATUS_SUCCESS);
  auto data = test::PseudoRandomBytes(8192, 3);
  uint64_t done = 0;
  // The write starts 4096 bytes before the end of block 0 and ends 4096 bytes into block 1, so one
  // request allocates two slots.
  ASSERT_EQ(img.ReadOrWrite(false, data.data(), kBlock - 4096, data.size(), &done), STATUS_SUCCESS);
  EXPECT_EQ(done, 8192u);
  EXPECT_EQ(img.table_entry(0), 0u);
  EXPECT_EQ(img.table_entry(1), 1u);
  std::vector<uint8_t> back(8192);
  ASSERT_EQ(img.ReadOrWrite(true, back.data(), kBlock - 4096, back.size(), &done), STATUS_SUCCESS);
  EXPECT_EQ(back, data);
  // The rest of each block reads as zeros.
  std::vector<uint8_t> head(512);
  ASSERT_EQ(img.ReadOrWrite(true, head.data(), 0, 512, &done), STATUS_SUCCESS);
  EXPECT_EQ(head, std::vector<uint8_t>(512, 0));
  // No plaintext in the file.
  auto& raw = Bytes();
  // A run of 64 plaintext bytes anywhere in the file would mean data was stored without
  // encryption.
  EXPECT_EQ(std::search(raw.begin(), raw.end(), data.begin(), data.begin() + 64), raw.end());
}

TEST_F(SvfImageTest, BadRequestsNeverTouchTheTable) {
  Create(2 * kBlock);
  CSVFImage img(m_fs);
  ASSERT_EQ(img.Open("img.svf", kKey, sizeof(kKey)), STATUS_SUCCESS);
  const auto before = Bytes();
  std::vector<uint8_t> buf(4096);
  uint64_t done = 99;
  struct Case {
    const char* what;
    uint64_t v, n;
  } cases[] = {
      {"starts at the end", 2 * kBlock, 512},
      {"crosses the end", 2 * kBlock - 512, 1024},
      {"far beyond", 1ULL << 40, 512},
      {"wraps around", ~uint64_t{0} - 511, 1024},
      {"unaligned offset", 100, 512},
      {"unaligned length", 0, 100},
  };
  // For "wraps around" the offset is 2^64 - 512, and adding 1024 gives 512 in 64 bits: a bounds
  // check on the sum alone would let it through. Each request is tried as a write and as a read.
  for (const Case& c : cases) {
    EXPECT_EQ(img.ReadOrWrite(false, buf.data(), c.v, std::min<uint64_t>(c.n, buf.size()), &done),
              STATUS_INVALID_PARAMETER) << c.what;
    EXPECT_EQ(img.ReadOrWrite(true, buf.data(), c.v, std::min<uint64_t>(c.n, buf.size()), &done),
              STATUS_INVALID_PARAMETER) << c.what;
  }
  EXPECT_EQ(img.ReadOrWrite(false, nullptr, 0, 512, &done), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(img.ReadOrWrite(false, buf.data(), 0, 0, &done), STATUS_SUCCESS);
  // The whole file is compared, so a slot given out for a refused request would show even if no
  // data followed.
  EXPECT_EQ(Bytes(), before);
}

TEST_F(SvfImageTest, OpenFailures) {
  Create(kBlock);
  // Without the header's copy, so the primary alone decides.
  auto good = Bytes();
  good.resize(good.size() - 512);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> mutate;
    const uint8_t* key;
    uint32_t key_len;
    NtStatus expect;
  } cases[] = {
      {"right password", [](auto&) {}, kKey, 16, STATUS_SUCCESS},
      {"wrong password", [](auto&) {}, kNewKey, 5, STATUS_CRYPT_WRONG_PASSWORD},
      {"empty password", [](auto&) {}, nullptr, 0, STATUS_CRYPT_WRONG_PASSWORD},
      {"100-byte file", [](auto& b) { b.resize(100); }, kKey, 16, STATUS_CRYPT_NOT_SVF},
      {"empty file", [](auto& b) { b.clear(); }, kKey, 16, STATUS_CRYPT_NOT_SVF},
      {"other signature", [](auto& b) { b[1] ^= 1; }, kKey, 16, STATUS_CRYPT_NOT_SVF},
      {"major 2", [](auto& b) { b[4] = 2; }, kKey, 16, STATUS_CRYPT_BAD_VERSION},
      {"minor 3", [](auto& b) { b[8] = 3; }, kKey, 16, STATUS_CRYPT_BAD_VERSION},
      {"salt damaged", [](auto& b) { b[20] ^= 1; }, kKey, 16, STATUS_CRYPT_HEADER_CORRUPT},
      {"sealed area damaged", [](auto& b) { b[300] ^= 1; }, kKey, 16, STATUS_CRYPT_HEADER_CORRUPT},
      {"table cut off", [](auto& b) { b.resize(700); }, kKey, 16, STATUS_FILE_CORRUPT_ERROR},
  };
  // The CRC isn't repaired after a change, so the statuses also fix the order of checks: signature
  // first, then versions, then the CRC, which covers the versions too. In the last case 700 bytes
  // hold the header but only 188 bytes of the table.
  for (const Case& c : cases) {
    Bytes() = good;
    c.mutate(Bytes());
    CSVFImage img(m_fs);
    EXPECT_EQ(img.Open("img.svf", c.key, c.key_len), c.expect) << c.what;
  }
  CSVFImage img(m_fs);
  EXPECT_EQ(img.Open("missing.svf", kKey, 16), STATUS_OBJECT_NAME_NOT_FOUND);
}

// Minor version 2: the password key by the image's own Argon2id descriptor.
TEST_F(SvfImageTest, ImagesWithTheirOwnDerivation) {
  KdfDescriptor kdf;
  kdf.time_cost = 1;
  kdf.memory_kib = 256;
  kdf.lanes = 1;
  {
    CSVFImage img(m_fs);
    img.SetNewImageKdf(&kdf);
    ASSERT_EQ(img.Create("img.svf", kKey, sizeof(kKey), kBlock), STATUS_SUCCESS);
  }
  EXPECT_EQ(LoadLE32(Bytes().data() + 8), kSvfMinorKdf);
  KdfDescriptor stored;
  ASSERT_EQ(DecodeKdfDescriptor(Bytes().data() + 16, &stored), STATUS_SUCCESS);
  EXPECT_EQ(stored.memory_kib, 256u);
  EXPECT_NE(stored.salt, kdf.salt) << "a fresh salt";
  auto good = Bytes();
  good.resize(good.size() - 512);  // the primary alone decides
  // The outer CRC at byte 12 covers the descriptor, so it is recomputed after a change; otherwise
  // the case would end as a corrupt header and say nothing about the descriptor.
  auto fix_crc = [](std::vector<uint8_t>& b) {
    StoreLE32(b.data() + 12, CrcWithFiller(b.data(), 512, 12));
  };
  // The descriptor starts at byte 16, where minor 1 images keep their 64-byte salt: passes are at
  // 20, memory at 24, the salt at 32, and byte 79 is the last of that field. Read as minor 1,
  // those bytes become a salt and give another key.
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> mutate;
    const uint8_t* key;
    uint32_t key_len;
    NtStatus expect;
  } cases[] = {
      {"right password", [](auto&) {}, kKey, 16, STATUS_SUCCESS},
      {"wrong password", [](auto&) {}, kNewKey, 5, STATUS_CRYPT_WRONG_PASSWORD},
      {"descriptor salt changed", [&](auto& b) { b[40] ^= 1; fix_crc(b); }, kKey, 16,
       STATUS_CRYPT_WRONG_PASSWORD},
      {"unknown algorithm", [&](auto& b) { b[16] = 9; fix_crc(b); }, kKey, 16,
       STATUS_CRYPT_BAD_KDF},
      {"no memory", [&](auto& b) { StoreLE32(b.data() + 24, 0); fix_crc(b); }, kKey, 16,
       STATUS_CRYPT_BAD_KDF},
      {"bytes after the descriptor set", [&](auto& b) { b[79] = 1; fix_crc(b); }, kKey, 16,
       STATUS_CRYPT_BAD_KDF},
      {"read as minor 1", [&](auto& b) { b[8] = 1; fix_crc(b); }, kKey, 16,
       STATUS_CRYPT_WRONG_PASSWORD},
      // An image comes from anyone: its descriptor's cost is bounded here.
      {"memory past the daemon's total",
       [&](auto& b) { StoreLE32(b.data() + 24, kArgon2MaxMemoryKib); fix_crc(b); }, kKey, 16,
       STATUS_CRYPT_BAD_KDF},
      {"too many passes for its memory",
       [&](auto& b) {
         StoreLE32(b.data() + 20, kArgon2MaxTime);
         StoreLE32(b.data() + 24, 1u << 20);
         fix_crc(b);
       },
       kKey, 16, STATUS_CRYPT_BAD_KDF},
  };
  for (const Case& c : cases) {
    Bytes() = good;
    c.mutate(Bytes());
    CSVFImage img(m_fs);
    EXPECT_EQ(img.Open("img.svf", c.key, c.key_len), c.expect) << c.what;
  }
}

TEST_F(SvfImageTest, LegacyImagesStayLegacyUntilResealedWithADescriptor) {
  Create(2 * kBlock);
  EXPECT_EQ(LoadLE32(Bytes().data() + 8), kSvfMinor);
  auto data = test::PseudoRandomBytes(1024, 5);
  {
    CSVFImage img(m_fs);
    ASSERT_EQ(img.Open("img.svf", kKey, sizeof(kKey)), STATUS_SUCCESS);
    uint64_t done = 0;
    ASSERT_EQ(img.ReadOrWrite(false, data.data(), 0, data.size(), &done), STATUS_SUCCESS);
  }
  KdfDescriptor kdf;
  kdf.time_cost = 1;
  kdf.memory_kib = 256;
  kdf.lanes = 1;
  {
    CSVFImage img(m_fs);
    img.SetNewImageKdf(&kdf);
    // The old and the new password are the same; the descriptor set before is what turns the
    // header into minor 2. The data key stays, so blocks written earlier still decrypt.
    ASSERT_EQ(img.ChangePassword("img.svf", kKey, sizeof(kKey), kKey, sizeof(kKey)),
              STATUS_SUCCESS);
  }
  EXPECT_EQ(LoadLE32(Bytes().data() + 8), kSvfMinorKdf);
  CSVFImage img(m_fs);
  ASSERT_EQ(img.Open("img.svf", kKey, sizeof(kKey)), STATUS_SUCCESS);
  std::vector<uint8_t> back(data.size());
  uint64_t done = 0;
  ASSERT_EQ(img.ReadOrWrite(true, back.data(), 0, back.size(), &done), STATUS_SUCCESS);
  EXPECT_EQ(back, data);
}

TEST_F(SvfImageTest, ChangePasswordKeepsTheData) {
  Create(2 * kBlock);
  auto data = test::PseudoRandomBytes(1024, 4);
  {
    CSVFImage img(m_fs);
    ASSERT_EQ(img.Open("img.svf", kKey, sizeof(kKey)), STATUS_SUCCESS);
    uint64_t done = 0;
    ASSERT_EQ(img.ReadOrWrite(false, data.data(), kBlock, data.size(), &done), STATUS_SUCCESS);
  }
  const auto before = Bytes();
  CSVFImage img(m_fs);
  // A wrong old password has to fail before the first write, which the comparison below shows.
  EXPECT_EQ(img.ChangePassword("img.svf", kNewKey, 5, kKey, 16), STATUS_CRYPT_WRONG_PASSWORD);
  EXPECT_EQ(Bytes(), before);
  ASSERT_EQ(img.ChangePassword("img.svf", kKey, 16, kNewKey, 5), STATUS_SUCCESS);
  // Only the header and its copy at the end changed.
  EXPECT_EQ(Bytes().size(), before.size());
  // The range leaves out the first and the last 512 bytes. Bytes 12 to 15 are the CRC and bytes
  // from 80 on are sealed again, which is why the checks below stop at 12 and cover 16 to 79.
  EXPECT_EQ(0, std::memcmp(Bytes().data() + 512, before.data() + 512, before.size() - 1024));
  EXPECT_EQ(0, std::memcmp(Bytes().data(), Bytes().data() + Bytes().size() - 512, 512));
  EXPECT_EQ(0, std::memcmp(Bytes().data(), before.data(), 12)) << "signature, versions";
  EXPECT_EQ(0, std::memcmp(Bytes().data() + 16, before.data() + 16, 64)) << "salt kept";
  EXPECT_EQ(img.Open("img.svf", kKey, 16), STATUS_CRYPT_WRONG_PASSWORD);
  ASSERT_EQ(img.Open("img.svf", kNewKey, 5), STATUS_SUCCESS);
  std::vector<uint8_t> back(1024);
  uint64_t done = 0;
  ASSERT_EQ(img.ReadOrWrite(true, back.data(), kBlock, back.size(), &done), STATUS_SUCCESS);
  EXPECT_EQ(back, data);
}

TEST_F(SvfImageTest, UnknownFileSizeAllocatesNothing) {
  Create(2 * kBlock);
  CSVFImage img(m_fs);
  ASSERT_EQ(img.Open("img.svf", kKey, sizeof(kKey)), STATUS_SUCCESS);
  const auto before = Bytes();
  // With the file size unknown, the place of a new slot at the end can't be known either. The
  // write has to fail with the table untouched, and the same image works again once the fault is
  // gone.
  m_fs.Get("img.svf")->fail_size = true;
  std::vector<uint8_t> buf(512, 1);
  uint64_t done = 0;
  EXPECT_NE(img.ReadOrWrite(false, buf.data(), 0, 512, &done), STATUS_SUCCESS);
  EXPECT_EQ(img.table_entry(0), kSvfNoSlot);
  EXPECT_EQ(Bytes(), before);
  m_fs.Get("img.svf")->fail_size = false;
  ASSERT_EQ(img.ReadOrWrite(false, buf.data(), 0, 512, &done), STATUS_SUCCESS);
  EXPECT_EQ(img.table_entry(0), 0u);
}

TEST_F(SvfImageTest, FailedTableUpdateLeavesBlockUnallocated) {
  Create(2 * kBlock);
  CSVFImage img(m_fs);
  ASSERT_EQ(img.Open("img.svf", kKey, sizeof(kKey)), STATUS_SUCCESS);
  // The block slot can be written, the table unit after it can not.
  m_fs.Get("img.svf")->write_budget = kBlock;
  std::vector<uint8_t> buf(512, 1);
  uint64_t done = 0;
  EXPECT_EQ(img.ReadOrWrite(false, buf.data(), 0, 512, &done), STATUS_DISK_FULL);
  // The entry in memory has to be taken back as well, or this image would read a slot that the
  // stored table doesn't name.
  EXPECT_EQ(img.table_entry(0), kSvfNoSlot);
  m_fs.Get("img.svf")->write_budget = -1;
  CSVFImage again(m_fs);
  ASSERT_EQ(again.Open("img.svf", kKey, sizeof(kKey)), STATUS_SUCCESS);
  EXPECT_EQ(again.table_entry(0), kSvfNoSlot);
  std::vector<uint8_t> back(512, 7);
  ASSERT_EQ(again.ReadOrWrite(true, back.data(), 0, 512, &done), STATUS_SUCCESS);
  EXPECT_EQ(back, std::vector<uint8_t>(512, 0));
}

TEST_F(SvfImageTest, ShortReadsFromTheFileAreHandled) {
  Create(2 * kBlock);
  auto data = test::PseudoRandomBytes(8192, 5);
  CSVFImage img(m_fs);
  ASSERT_EQ(img.Open("img.svf", kKey, sizeof(kKey)), STATUS_SUCCESS);
  uint64_t done = 0;
  ASSERT_EQ(img.ReadOrWrite(false, data.data(), 0, data.size(), &done), STATUS_SUCCESS);
  // A slot cut off at the end of the file is an error, not garbage.
  m_fs.Get("img.svf")->bytes.resize(img.data_offset() + 4096);
  std::vector<uint8_t> back(8192);
  EXPECT_EQ(img.ReadOrWrite(true, back.data(), 0, back.size(), &done), STATUS_FILE_CORRUPT_ERROR);
}

TEST_F(SvfImageTest, AnExistingFileIsReplacedOnlyAfterTheCheck) {
  // Get makes the file when there is none. Its 3000 bytes are more than the 1536 of the new
  // one-block image, so leftovers of the old file would show in the size.
  auto existing = m_fs.Get("img.svf");
  existing->bytes = test::PseudoRandomBytes(3000, 11);
  const auto before = existing->bytes;
  int checks = 0;
  CSVFImage img(m_fs);
  // The check runs on the opened file before anything is cut or written, and its status becomes
  // the result of Create.
  EXPECT_EQ(img.Create("img.svf", kKey, 16, kBlock,
                       [&](IFile&) {
                         ++checks;
                         return STATUS_SHARING_VIOLATION;
                       }),
            STATUS_SHARING_VIOLATION);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(existing->bytes, before) << "refused: not a byte changed";
  EXPECT_TRUE(m_fs.Exists("img.svf")) << "a file it did not make is never removed";
  ASSERT_EQ(img.Create("img.svf", kKey, 16, kBlock, [&](IFile&) {
    ++checks;
    return STATUS_SUCCESS;
  }), STATUS_SUCCESS);
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(existing->bytes.size(), img.data_offset() + 512)
      << "replaced whole (header, table, header copy), nothing of the old left";
  CSVFImage opened(m_fs);
  EXPECT_EQ(opened.Open("img.svf", kKey, 16), STATUS_SUCCESS);
}

TEST_F(SvfImageTest, AFailedCreationRemovesTheFileItMade) {
  struct Case {
    const char* what;
    int64_t write_budget;      // set on the new file by the check; -1 none
    NtStatus check_result;
    NtStatus expect;
  } cases[] = {
      {"refused by the check", -1, STATUS_SHARING_VIOLATION, STATUS_SHARING_VIOLATION},
      {"header cut short", 100, STATUS_SUCCESS, STATUS_UNSUCCESSFUL},
      {"table cut short", 600, STATUS_SUCCESS, STATUS_UNSUCCESSFUL},
  };
  // 600 bytes are enough for the 512-byte header and 88 bytes more. The file is new in each case,
  // because the one before has to have been removed.
  for (const Case& c : cases) {
    CSVFImage img(m_fs);
    EXPECT_EQ(img.Create("new.svf", kKey, 16, 64 * kBlock,
                         [&](IFile&) {
                           // Exists is asked before Get, since Get would create the file and hide
                           // that it was missing.
                           EXPECT_TRUE(m_fs.Exists("new.svf"));
                           m_fs.Get("new.svf")->write_budget = c.write_budget;
                           return c.check_result;
                         }),
              c.expect)
        << c.what;
    EXPECT_FALSE(m_fs.Exists("new.svf")) << c.what << ": nothing left behind";
  }
}

// Crashes during block allocation. The writes of a workload are cut after
// each step; of what was written since the last flush, a crash may keep
// all, none, all but one, or only the table (the medium and the page cache
// may write back in any order between flushes). Every crash image must
// open, name no slot twice, read every block as one of the versions
// written to it, and take further writes without disturbing other blocks.
constexpr size_t kRegion = 4096;

// The contents follow from block and version alone, seed 502 for version 2 of block 5, so a read
// can be checked without storing what was written. Version 0 stands for a block never written or
// discarded. Versions have to stay below 100 to keep the seeds of two blocks apart.
std::vector<uint8_t> Version(uint32_t block, int version) {
  if (version == 0) return std::vector<uint8_t>(kRegion, 0);
  return test::PseudoRandomBytes(kRegion, block * 100 + static_cast<uint32_t>(version));
}

NtStatus WriteRegion(CSVFImage& img, uint32_t block, int version) {
  auto data = Version(block, version);
  uint64_t done = 0;
  return img.ReadOrWrite(false, data.data(), uint64_t{block} * kBlock, kRegion, &done);
}

std::vector<uint8_t> ReadAt(CSVFImage& img, uint64_t offset, size_t len) {
  // The 0xA5 fill shows up where a read reports success without filling the buffer.
  std::vector<uint8_t> out(len, 0xA5);
  uint64_t done = 0;
  EXPECT_EQ(img.ReadOrWrite(true, out.data(), offset, len, &done), STATUS_SUCCESS);
  return out;
}

void ExpectDistinctSlots(const CSVFImage& img, const std::string& where) {
  std::set<uint32_t> slots;
  for (uint32_t b = 0; b < img.block_count(); ++b) {
    const uint32_t slot = img.table_entry(b);
    if (slot == kSvfNoSlot) continue;
    // insert reports false for a slot already in the set, that is, one named by an earlier block.
    EXPECT_TRUE(slots.insert(slot).second) << where << ": slot " << slot << " named twice";
  }
}

// The changes made since the last flush, in order.
std::vector<MemoryFileWrite> Unflushed(const MemoryFileData& d) {
  std::vector<MemoryFileWrite> out;
  for (const MemoryFileWrite& w : d.changes) {
    // after_flushes is the number of flushes done before the change, so a change is still pending
    // when it equals the current count.
    if (w.after_flushes == d.flushes) out.push_back(w);
  }
  return out;
}

// Starts from the contents at the last flush and replays the pending changes that keep accepts, in
// their order; the index passed to keep counts pending changes only. A write past the end grows
// the image, and resize fills the gap with zeros.
std::vector<uint8_t> CrashImage(const MemoryFileData& d,
                                const std::function<bool(size_t, const MemoryFileWrite&)>& keep) {
  std::vector<uint8_t> image = d.flushed;
  const std::vector<MemoryFileWrite> unflushed = Unflushed(d);
  for (size_t i = 0; i < unflushed.size(); ++i) {
    const MemoryFileWrite& w = unflushed[i];
    if (!keep(i, w)) continue;
    if (w.set_size) {
      image.resize(w.offset);
      continue;
    }
    if (image.size() < w.offset + w.bytes.size()) image.resize(w.offset + w.bytes.size());
    std::copy(w.bytes.begin(), w.bytes.end(), image.begin() + static_cast<ptrdiff_t>(w.offset));
  }
  return image;
}

// One step of a crash workload: a write of a block's region, a discard of a
// whole block (or of it and the next one in one request) or of its region
// only, or a compaction of the image.
enum class StepKind { kWrite, kDiscard, kDiscardPair, kDiscardRegion, kCompact };
// kind defaults to a write, so {5, 1} writes version 1 of block 5. Discards and compaction ignore
// version, compaction also block, and kDiscardPair needs block + 1 to exist.
struct Step {
  uint32_t block;
  int version;
  StepKind kind = StepKind::kWrite;
};

NtStatus RunStep(CSVFImage& img, const Step& s) {
  uint64_t done = 0;
  switch (s.kind) {
    case StepKind::kWrite:
      return WriteRegion(img, s.block, s.version);
    case StepKind::kDiscard:
      return img.Discard(uint64_t{s.block} * kBlock, kBlock, &done);
    case StepKind::kDiscardPair:
      return img.Discard(uint64_t{s.block} * kBlock, 2 * kBlock, &done);
    case StepKind::kDiscardRegion:
      return img.Discard(uint64_t{s.block} * kBlock, kRegion, &done);
    case StepKind::kCompact:
      return img.Compact(nullptr);
  }
  return STATUS_UNSUCCESSFUL;
}

// Runs the workload after the flushed steps, cut after every write, and
// checks every crash image (see above); after are blocks written again.
void RunCrashTable(const std::vector<Step>& flushed, const std::vector<Step>& workload,
                   const std::vector<uint32_t>& written_after) {
  constexpr uint32_t kBlocks = 8;
  auto set_up = [&](CMemoryFileSystem& fs, CSVFImage& img) {
    ASSERT_EQ(img.Create("img.svf", kKey, 16, kBlocks * kBlock), STATUS_SUCCESS);
    for (const Step& s : flushed) ASSERT_EQ(RunStep(img, s), STATUS_SUCCESS);
    // Tracking begins before this flush, which makes the state so far the base of the crash
    // images.
    fs.Get("img.svf")->track_flushes = true;
    ASSERT_EQ(img.Flush(), STATUS_SUCCESS);
  };
  // How many writes the workload makes when nothing fails.
  int64_t total = 0;
  {
    CMemoryFileSystem fs;
    CSVFImage img(fs);
    set_up(fs, img);
    constexpr int64_t kMany = 1 << 30;
    // writes_left counts down with each write, so a limit that isn't reached gives the count as a
    // difference.
    fs.Get("img.svf")->writes_left = kMany;
    for (const Step& s : workload) ASSERT_EQ(RunStep(img, s), STATUS_SUCCESS);
    total = kMany - fs.Get("img.svf")->writes_left;
  }
  // More writes than steps: a new block needs its data and its table entry written separately, and
  // cuts must fall between the two.
  ASSERT_GT(total, static_cast<int64_t>(workload.size()));

  int images = 0;
  for (int64_t cut = 0; cut <= total; ++cut) {
    CMemoryFileSystem fs;
    CSVFImage img(fs);
    set_up(fs, img);
    // Versions a block may read after a crash: the flushed one, then every
    // one a write was started for (0, zeros, for a discard).
    std::vector<std::vector<int>> allowed(kBlocks, std::vector<int>{0});
    for (const Step& s : flushed) {
      if (s.kind == StepKind::kWrite) allowed[s.block] = {s.version};
      if (s.kind == StepKind::kDiscard || s.kind == StepKind::kDiscardRegion) {
        allowed[s.block] = {0};
      }
    }
    auto data = fs.Get("img.svf");
    data->writes_left = cut;
    data->cut_flushes = true;
    // The version is added before the step runs, because a step that fails may already have
    // reached the file in part.
    for (const Step& s : workload) {
      if (s.kind == StepKind::kWrite) allowed[s.block].push_back(s.version);
      if (s.kind == StepKind::kDiscard || s.kind == StepKind::kDiscardRegion) {
        allowed[s.block].push_back(0);
      }
      if (s.kind == StepKind::kDiscardPair) {
        allowed[s.block].push_back(0);
        allowed[s.block + 1].push_back(0);
      }
      if (RunStep(img, s) != STATUS_SUCCESS) break;
    }
    img.Release();

    struct Variant {
      std::string name;
      std::function<bool(size_t, const MemoryFileWrite&)> keep;
    };
    std::vector<Variant> variants = {
        {"all kept", [](size_t, const MemoryFileWrite&) { return true; }},
        {"none kept", [](size_t, const MemoryFileWrite&) { return false; }},
        {"only the table kept",
         [&](size_t, const MemoryFileWrite& w) { return !w.set_size && w.offset < img.data_offset(); }},
    };
    // Losing one pending write at a time covers reordering: for 4 pending writes, 3 fixed variants
    // and 4 with a single loss give 7 images at this cut.
    const size_t pending = Unflushed(*data).size();
    for (size_t lost = 0; lost < pending; ++lost) {
      variants.push_back({"write " + std::to_string(lost) + " lost",
                          [lost](size_t i, const MemoryFileWrite&) { return i != lost; }});
    }
    for (const Variant& v : variants) {
      const std::string where = "cut " + std::to_string(cut) + ", " + v.name;
      CMemoryFileSystem after;
      after.Get("img.svf")->bytes = CrashImage(*data, v.keep);
      ++images;
      std::vector<std::vector<uint8_t>> seen(kBlocks);
      {
        CSVFImage crashed(after);
        ASSERT_EQ(crashed.Open("img.svf", kKey, 16), STATUS_SUCCESS) << where;
        ExpectDistinctSlots(crashed, where);
        for (uint32_t b = 0; b < kBlocks; ++b) {
          seen[b] = ReadAt(crashed, uint64_t{b} * kBlock, kRegion);
          bool known = false;
          for (int version : allowed[b]) known |= seen[b] == Version(b, version);
          EXPECT_TRUE(known) << where << ": block " << b << " reads what was never written";
          // Nothing was written to the last sector of a block, so it has to read as zeros; file
          // bytes that were never encrypted would decrypt to noise here.
          EXPECT_EQ(ReadAt(crashed, (uint64_t{b} + 1) * kBlock - 512, 512),
                    std::vector<uint8_t>(512, 0))
              << where << ": block " << b << " tail";
        }
        // These writes make the crashed image allocate again. If it took a slot still named by
        // another block, the comparison after reopening would show that block changed.
        for (uint32_t b : written_after) {
          ASSERT_EQ(WriteRegion(crashed, b, 9), STATUS_SUCCESS) << where << ": block " << b;
          seen[b] = Version(b, 9);
        }
        ASSERT_EQ(crashed.Flush(), STATUS_SUCCESS);
      }
      CSVFImage reopened(after);
      ASSERT_EQ(reopened.Open("img.svf", kKey, 16), STATUS_SUCCESS) << where;
      ExpectDistinctSlots(reopened, where + ", reopened");
      for (uint32_t b = 0; b < kBlocks; ++b) {
        EXPECT_EQ(ReadAt(reopened, uint64_t{b} * kBlock, kRegion), seen[b])
            << where << ": block " << b << " after further writes";
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
  // There are total + 1 cuts with at least 3 images each, so a smaller number means that images
  // were skipped.
  EXPECT_GT(images, static_cast<int>(3 * total));
}

TEST(SvfCrashTest, NoCutPointMakesTwoBlocksShareASlot) {
  // The flushed steps put blocks 0 and 2 into slots 0 and 1. The workload mixes first writes of 5,
  // 3 and 7 with rewrites. Of the blocks written after the crash, 1, 4 and 6 never had a slot, so
  // they have to be given new ones.
  RunCrashTable({{0, 1}, {2, 1}}, {{5, 1}, {0, 2}, {3, 1}, {5, 2}, {7, 1}, {2, 2}},
                {1, 4, 6, 5});
}

// Discards free slots that later writes take again, and compaction moves
// blocks down into them and cuts the file.
TEST(SvfCrashTest, DiscardAndCompactionCutAnywhere) {
  const StepKind kD = StepKind::kDiscard;
  const StepKind kZ = StepKind::kDiscardRegion;
  const StepKind kC = StepKind::kCompact;
  // In an uncut run block 5 takes the slot freed by 2, block 3 that of 0 and block 1 that of 6.
  // After the next discards only block 1 still has a slot, slot 3, so compaction has to move it
  // down before it cuts the file, and block 7 then grows the file again.
  RunCrashTable({{0, 1}, {2, 1}, {4, 1}, {6, 1}},
                {{2, 0, kD},
                 {5, 1},
                 {0, 0, kD},
                 {4, 0, kZ},
                 {3, 1},
                 {6, 0, kD},
                 {1, 1},
                 {4, 0, StepKind::kDiscardPair},
                 {3, 0, kD},
                 {0, 0, kC},
                 {7, 1}},
                {2, 4, 6, 0});
}

TEST_F(SvfImageTest, AnEntryWhoseBlockNeverReachedTheFileReadsAsZeros) {
  // An image written without ordering (or cut by hand): the table names
  // slot 3 while the file holds slots 0 and 1 only.
  Create(8 * kBlock);
  {
    CSVFImage img(m_fs);
    ASSERT_EQ(img.Open("img.svf", kKey, 16), STATUS_SUCCESS);
    ASSERT_EQ(WriteRegion(img, 0, 1), STATUS_SUCCESS);
    ASSERT_EQ(WriteRegion(img, 1, 1), STATUS_SUCCESS);
    ASSERT_EQ(WriteRegion(img, 2, 1), STATUS_SUCCESS);
    ASSERT_EQ(WriteRegion(img, 6, 1), STATUS_SUCCESS);  // slot 3
    ASSERT_EQ(img.table_entry(6), 3u);
  }
  // The file now ends 512 bytes into slot 2, so that slot isn't whole and counts as missing, like
  // slot 3.
  Bytes().resize(Bytes().size() - 2 * kBlock);  // slots 2 and 3 never landed
  CSVFImage img(m_fs);
  ASSERT_EQ(img.Open("img.svf", kKey, 16), STATUS_SUCCESS);
  EXPECT_EQ(img.table_entry(2), kSvfNoSlot);
  EXPECT_EQ(img.table_entry(6), kSvfNoSlot);
  EXPECT_EQ(ReadAt(img, 6 * kBlock, kRegion), Version(6, 0));
  // New blocks go past every slot the table ever named.
  ASSERT_EQ(WriteRegion(img, 4, 2), STATUS_SUCCESS);
  EXPECT_EQ(img.table_entry(4), 4u);
  CSVFImage again(m_fs);
  ASSERT_EQ(again.Open("img.svf", kKey, 16), STATUS_SUCCESS);
  EXPECT_EQ(again.table_entry(6), kSvfNoSlot) << "the dropped entry reached the file first";
  EXPECT_EQ(ReadAt(again, 4 * kBlock, kRegion), Version(4, 2));
  EXPECT_EQ(ReadAt(again, 0, kRegion), Version(0, 1));
}

// The header copy. A stored header is read here as any reader would: the
// password's key from the salt opens the sealed area, and the check value
// must appear.
bool UnsealWith(const uint8_t* stored, const uint8_t* key, uint32_t key_len, uint8_t out[512]) {
  std::memcpy(out, stored, 512);
  uint8_t derived[kDerivedKeySize];
  DeriveKey(key, key_len, out + 16, derived);
  CAesXtsCipher cipher;
  const bool ok = cipher.Init(kXtsDataUnitSize) && cipher.SetKey(derived, kXtsKeySize, kAes256) &&
                  cipher.Decrypt(out + 80, out + 80, 432, kTweakBase);
  return ok && LoadLE32(out + 80) == kSvfCheckValue;
}

bool OpensWith(const uint8_t* stored, const uint8_t* key, uint32_t key_len) {
  uint8_t plain[512];
  return UnsealWith(stored, key, key_len, plain);
}

// An image as made before images kept a copy: flag bit 1 clear, no copy.
void MakeOld(std::vector<uint8_t>& bytes, const uint8_t* key, uint32_t key_len) {
  uint8_t h[512];
  ASSERT_TRUE(UnsealWith(bytes.data(), key, key_len, h));
  // The flag lies inside the sealed area, so the order is fixed: change it, store the inner CRC at
  // 84, encrypt, then store the outer CRC at 12, which covers the encrypted bytes. The salt is
  // unchanged and gives the same key again.
  StoreLE32(h + 104, LoadLE32(h + 104) & ~kSvfFlagCopy);
  StoreLE32(h + 84, CrcWithFiller(h + 80, 432, 4));
  uint8_t derived[kDerivedKeySize];
  DeriveKey(key, key_len, h + 16, derived);
  CAesXtsCipher cipher;
  ASSERT_TRUE(cipher.Init(kXtsDataUnitSize) && cipher.SetKey(derived, kXtsKeySize, kAes256) &&
              cipher.Encrypt(h + 80, h + 80, 432, kTweakBase));
  StoreLE32(h + 12, CrcWithFiller(h, 512, 12));
  std::memcpy(bytes.data(), h, 512);
  // The last 512 bytes are cut only when they begin with the signature; otherwise the cut would
  // take table or block bytes.
  ASSERT_EQ(LoadLE32(bytes.data() + bytes.size() - 512), kSvfSignature) << "a copy to drop";
  bytes.resize(bytes.size() - 512);
}

// An image with data in blocks 0 and 2, flushed; old: without a copy.
void MakeImage(CMemoryFileSystem& fs, bool old) {
  {
    CSVFImage img(fs);
    ASSERT_EQ(img.Create("img.svf", kKey, 16, 4 * kBlock), STATUS_SUCCESS);
  }
  // The image is made old before its blocks are written, so they're allocated by an image that has
  // no copy to move. Blocks 0 and 2 get slots 0 and 1.
  if (old) MakeOld(fs.Get("img.svf")->bytes, kKey, 16);
  CSVFImage img(fs);
  ASSERT_EQ(img.Open("img.svf", kKey, 16), STATUS_SUCCESS);
  ASSERT_EQ(WriteRegion(img, 0, 1), STATUS_SUCCESS);
  ASSERT_EQ(WriteRegion(img, 2, 1), STATUS_SUCCESS);
  ASSERT_EQ(img.Flush(), STATUS_SUCCESS);
}

// Opens with the password and checks the data of MakeImage; the status.
NtStatus OpenAndCheck(CMemoryFileSystem& fs, const uint8_t* key, uint32_t key_len,
                      const std::string& where) {
  CSVFImage img(fs);
  const NtStatus status = img.Open("img.svf", key, key_len);
  // The data is compared only after a successful open; block 1 was never written and has to read
  // as zeros.
  if (status != STATUS_SUCCESS) return status;
  EXPECT_EQ(ReadAt(img, 0, kRegion), Version(0, 1)) << where;
  EXPECT_EQ(ReadAt(img, 2 * kBlock, kRegion), Version(2, 1)) << where;
  EXPECT_EQ(ReadAt(img, kBlock, kRegion), Version(1, 0)) << where;
  return status;
}

TEST(SvfHeaderCopyTest, APasswordChangeCutAnywhereLeavesTheOldOrTheNewPassword) {
  for (const bool old : {false, true}) {
    const std::string kind = old ? "old image" : "image with a copy";
    // The writes of a whole change, and their sizes.
    std::vector<size_t> sizes;
    {
      CMemoryFileSystem fs;
      MakeImage(fs, old);
      auto d = fs.Get("img.svf");
      d->track_flushes = true;
      const int flushes = d->flushes;
      CSVFImage img(fs);
      ASSERT_EQ(img.ChangePassword("img.svf", kKey, 16, kNewKey, 5), STATUS_SUCCESS) << kind;
      for (const MemoryFileWrite& w : d->changes) sizes.push_back(w.bytes.size());
      // As many flushes as writes: the copy has to be on disk before the primary is touched, so
      // that one whole header exists at each moment.
      EXPECT_EQ(d->flushes - flushes, static_cast<int>(sizes.size()))
          << kind << ": each write flushed";
    }
    ASSERT_EQ(sizes.size(), 2u) << kind << ": the copy, then the primary";
    // Each write cut before it stores anything, or torn after 100 bytes.
    for (size_t write = 0; write <= sizes.size(); ++write) {
      for (const bool torn : {false, true}) {
        if (torn && write == sizes.size()) continue;
        const std::string where = kind + ", write " + std::to_string(write) +
                                  (torn ? " torn" : " cut");
        CMemoryFileSystem fs;
        MakeImage(fs, old);
        auto d = fs.Get("img.svf");
        d->track_flushes = true;
        ASSERT_EQ(d->flushed, d->bytes);
        if (torn) {
          // 100 bytes of the cut write get through: with 512-byte headers, tearing the second
          // write takes a budget of 612.
          int64_t budget = 100;
          for (size_t i = 0; i < write; ++i) budget += static_cast<int64_t>(sizes[i]);
          d->write_budget = budget;
        } else {
          d->writes_left = static_cast<int64_t>(write);
        }
        CSVFImage img(fs);
        const NtStatus changed = img.ChangePassword("img.svf", kKey, 16, kNewKey, 5);
        EXPECT_EQ(changed == STATUS_SUCCESS, write == sizes.size()) << where;
        // A crash keeps the unflushed part of the cut write or not.
        for (const bool kept : {true, false}) {
          CMemoryFileSystem after;
          after.Get("img.svf")->bytes =
              CrashImage(*d, [kept](size_t, const MemoryFileWrite&) { return kept; });
          const std::string at = where + (kept ? ", kept" : ", lost");
          // Exactly one password may open the result. With the copy torn, the primary still has
          // the old one. With the primary cut before it stores anything, it is whole and the old
          // one still counts, though the copy already has the new. With the primary torn and kept,
          // the copy decides and the new password opens.
          const NtStatus with_old = OpenAndCheck(after, kKey, 16, at);
          const NtStatus with_new = OpenAndCheck(after, kNewKey, 5, at);
          EXPECT_TRUE((with_old == STATUS_SUCCESS) != (with_new == STATUS_SUCCESS))
              << at << ": old " << with_old << ", new " << with_new;
          if (changed == STATUS_SUCCESS) {
            EXPECT_EQ(with_new, STATUS_SUCCESS) << at;
          }
        }
      }
    }
    // After the whole change both headers hold the new password only.
    CMemoryFileSystem fs;
    MakeImage(fs, old);
    const uint64_t size_before = fs.Get("img.svf")->bytes.size();
    CSVFImage img(fs);
    ASSERT_EQ(img.ChangePassword("img.svf", kKey, 16, kNewKey, 5), STATUS_SUCCESS);
    const auto& b = fs.Get("img.svf")->bytes;
    // A password change gives an old image its copy, which adds 512 bytes at the end.
    EXPECT_EQ(b.size(), size_before + (old ? 512 : 0)) << kind;
    const uint8_t* copy = b.data() + b.size() - 512;
    EXPECT_EQ(0, std::memcmp(b.data(), copy, 512)) << kind;
    EXPECT_FALSE(OpensWith(b.data(), kKey, 16)) << kind;
    EXPECT_FALSE(OpensWith(copy, kKey, 16)) << kind;
    EXPECT_TRUE(OpensWith(b.data(), kNewKey, 5)) << kind;
    EXPECT_TRUE(OpensWith(copy, kNewKey, 5)) << kind;
    EXPECT_EQ(OpenAndCheck(fs, kNewKey, 5, kind), STATUS_SUCCESS);
    EXPECT_EQ(OpenAndCheck(fs, kKey, 16, kind), STATUS_CRYPT_WRONG_PASSWORD);
  }
}

TEST(SvfHeaderCopyTest, ADamagedPrimaryOpensFromTheCopyAndIsWrittenAgain) {
  struct Case {
    const char* what;
    std::function<void(MemoryFileData&)> damage;
  } cases[] = {
      {"0xFF", [](MemoryFileData& d) { std::fill_n(d.bytes.begin(), 512, 0xFF); }},
      {"zeros", [](MemoryFileData& d) { std::fill_n(d.bytes.begin(), 512, 0); }},
      {"random", [](MemoryFileData& d) {
         auto r = test::PseudoRandomBytes(512, 77);
         std::copy(r.begin(), r.end(), d.bytes.begin());
       }},
      {"torn: the first 100 bytes of another header", [](MemoryFileData& d) {
         auto r = test::PseudoRandomBytes(412, 78);
         std::copy(r.begin(), r.end(), d.bytes.begin() + 100);
       }},
      {"one bit of the sealed area", [](MemoryFileData& d) { d.bytes[300] ^= 0x10; }},
      {"unreadable", [](MemoryFileData& d) {
         d.bad_begin = 0;
         d.bad_end = 512;
       }},
  };
  for (const Case& c : cases) {
    CMemoryFileSystem fs;
    MakeImage(fs, false);
    auto d = fs.Get("img.svf");
    const auto good = d->bytes;
    c.damage(*d);
    // The wrong password is tried first, because a successful open repairs the primary and would
    // end the test of the damage.
    EXPECT_EQ(OpenAndCheck(fs, kNewKey, 5, c.what), STATUS_CRYPT_WRONG_PASSWORD)
        << c.what << ": the copy is whole, the password wrong";
    ASSERT_EQ(OpenAndCheck(fs, kKey, 16, c.what), STATUS_SUCCESS) << c.what;
    d->bad_end = 0;
    EXPECT_EQ(d->bytes, good) << c.what << ": the primary written again, nothing else";
    EXPECT_EQ(d->flushed, good) << c.what << ": and flushed";
    // The copy lost too: the primary alone opens the image now.
    d->bytes.resize(d->bytes.size() - 512);
    EXPECT_EQ(OpenAndCheck(fs, kKey, 16, c.what), STATUS_SUCCESS) << c.what;
  }
  // Neither whole: the primary's own failure, as ever.
  CMemoryFileSystem fs;
  MakeImage(fs, false);
  auto d = fs.Get("img.svf");
  d->bytes[1] ^= 1;
  // This is byte 212 of the copy, inside its sealed area. With both headers damaged the status is
  // that of the primary, whose signature is wrong.
  d->bytes[d->bytes.size() - 300] ^= 1;
  CSVFImage img(fs);
  EXPECT_EQ(img.Open("img.svf", kKey, 16), STATUS_CRYPT_NOT_SVF);
}

TEST(SvfHeaderCopyTest, OldImagesOpenAndGrowUnchanged) {
  CMemoryFileSystem fs;
  MakeImage(fs, true);
  auto d = fs.Get("img.svf");
  const auto before = d->bytes;
  {
    CSVFImage img(fs);
    ASSERT_EQ(OpenAndCheck(fs, kKey, 16, "old image"), STATUS_SUCCESS);
    EXPECT_EQ(d->bytes, before) << "opening writes nothing";
    ASSERT_EQ(img.Open("img.svf", kKey, 16), STATUS_SUCCESS);
    // 0 stands for an image without a copy; growing it must not add one.
    EXPECT_EQ(img.copy_offset(), 0u);
    ASSERT_EQ(WriteRegion(img, 3, 1), STATUS_SUCCESS);
  }
  // Slots 0 and 1 before, slot 2 now; no copy anywhere. Only the table
  // changed besides.
  EXPECT_EQ(d->bytes.size(), 1024 + 3 * kBlock);
  EXPECT_EQ(0, std::memcmp(d->bytes.data(), before.data(), 512));
  // Bytes 512 to 1023 are left out of both comparisons: they're the table, where block 3 got its
  // slot.
  EXPECT_EQ(0, std::memcmp(d->bytes.data() + 1024, before.data() + 1024, before.size() - 1024));
  CSVFImage img(fs);
  ASSERT_EQ(img.Open("img.svf", kKey, 16), STATUS_SUCCESS);
  EXPECT_EQ(ReadAt(img, 3 * kBlock, kRegion), Version(3, 1));
}

TEST(SvfHeaderCopyTest, AMissingOrStaleCopyIsWrittenAgainAtOpening) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
  } cases[] = {
      {"lost with a crash while growing", [](auto& b) { b.resize(b.size() - 512); }},
      {"torn", [](auto& b) { std::fill(b.end() - 400, b.end(), 0x5A); }},
      {"from a password change cut short", [](auto& b) {
         CMemoryFileSystem other;
         other.Get("img.svf")->bytes = b;
         CSVFImage img(other);
         ASSERT_EQ(img.ChangePassword("img.svf", kKey, 16, kNewKey, 5), STATUS_SUCCESS);
         const auto& changed = other.Get("img.svf")->bytes;
         std::copy(changed.end() - 512, changed.end(), b.end() - 512);
       }},
  };
  for (const Case& c : cases) {
    CMemoryFileSystem fs;
    MakeImage(fs, false);
    auto d = fs.Get("img.svf");
    const auto good = d->bytes;
    c.change(d->bytes);
    // A whole primary decides, whatever the copy holds. Opening with its password rewrites the
    // copy, so in the third case the new password, which only the stale copy knew, opens nothing
    // afterwards.
    ASSERT_EQ(OpenAndCheck(fs, kKey, 16, c.what), STATUS_SUCCESS) << c.what;
    EXPECT_EQ(d->bytes, good) << c.what;
    EXPECT_EQ(d->flushed, good) << c.what;
    EXPECT_EQ(OpenAndCheck(fs, kNewKey, 5, c.what), STATUS_CRYPT_WRONG_PASSWORD) << c.what;
  }
}

TEST(SvfHeaderCopyTest, GrowthMovesTheCopyWithTheCurrentPassword) {
  CMemoryFileSystem fs;
  MakeImage(fs, false);
  auto d = fs.Get("img.svf");
  CSVFImage img(fs);
  ASSERT_EQ(img.Open("img.svf", kKey, 16), STATUS_SUCCESS);
  const uint64_t first = img.copy_offset();
  EXPECT_EQ(first, img.data_offset() + 2 * kBlock);
  EXPECT_EQ(img.Rekey(kNewKey, 5, kKey, 16), STATUS_CRYPT_WRONG_PASSWORD);
  ASSERT_EQ(img.Rekey(kKey, 16, kNewKey, 5), STATUS_SUCCESS);
  // The flushed contents are checked, so both headers are on disk under the new password when
  // Rekey returns.
  EXPECT_TRUE(OpensWith(d->flushed.data(), kNewKey, 5));
  EXPECT_TRUE(OpensWith(d->flushed.data() + first, kNewKey, 5));
  // The block is written where the copy was, so a new copy has to be stored behind it, made from
  // the header as it is after Rekey: an older one would bring the old password back.
  ASSERT_EQ(WriteRegion(img, 1, 1), STATUS_SUCCESS);
  // The block took the copy's slot; the copy is the last 512 bytes again.
  EXPECT_EQ(img.copy_offset(), first + kBlock);
  EXPECT_EQ(img.table_entry(1), 2u);
  ASSERT_EQ(d->bytes.size(), first + kBlock + 512);
  EXPECT_EQ(0, std::memcmp(d->bytes.data(), d->bytes.data() + first + kBlock, 512));
  EXPECT_FALSE(OpensWith(d->bytes.data() + first + kBlock, kKey, 16));
  // The primary damaged: the moved copy opens the image with every block.
  std::fill_n(d->bytes.begin(), 512, 0);
  CSVFImage again(fs);
  ASSERT_EQ(again.Open("img.svf", kNewKey, 5), STATUS_SUCCESS);
  EXPECT_EQ(ReadAt(again, kBlock, kRegion), Version(1, 1));
  EXPECT_EQ(ReadAt(again, 2 * kBlock, kRegion), Version(2, 1));
}

TEST_F(SvfImageTest, DiscardFreesWholeBlocksAndZerosParts) {
  Create(8 * kBlock);
  CSVFImage img(m_fs);
  ASSERT_EQ(img.Open("img.svf", kKey, 16), STATUS_SUCCESS);
  for (uint32_t b : {0u, 1u, 2u}) ASSERT_EQ(WriteRegion(img, b, 1), STATUS_SUCCESS);
  const size_t size = Bytes().size();
  const uint32_t slot1 = img.table_entry(1);
  // Slot 1 sits at 1024 + 524288 = 525312 in the file, since the table for 8 blocks takes one
  // sector.
  const uint64_t slot1_at = img.data_offset() + slot1 * kBlock;
  uint64_t done = 0;

  // A whole block: entry gone, slot punched, zeros read.
  ASSERT_EQ(img.Discard(kBlock, kBlock, &done), STATUS_SUCCESS);
  EXPECT_EQ(done, kBlock);
  EXPECT_EQ(img.table_entry(1), kSvfNoSlot);
  // Zeros in the raw file mean the slot was emptied, not just dropped from the table. Read as a
  // block they'd decrypt to noise, so the entry must be gone too.
  EXPECT_TRUE(std::all_of(Bytes().begin() + static_cast<ptrdiff_t>(slot1_at),
                          Bytes().begin() + static_cast<ptrdiff_t>(slot1_at + kBlock),
                          [](uint8_t c) { return c == 0; }));
  EXPECT_EQ(ReadAt(img, kBlock, kRegion), Version(1, 0));

  // Part of a block: that part reads as zeros, the rest stays.
  ASSERT_EQ(img.Discard(1024, 2048, &done), STATUS_SUCCESS);
  auto expect0 = Version(0, 1);
  std::fill(expect0.begin() + 1024, expect0.begin() + 3072, 0);
  EXPECT_EQ(ReadAt(img, 0, kRegion), expect0);
  EXPECT_NE(img.table_entry(0), kSvfNoSlot);

  // Part of a block without a slot allocates nothing.
  ASSERT_EQ(img.Discard(5 * kBlock + 512, 4096, &done), STATUS_SUCCESS);
  EXPECT_EQ(img.table_entry(5), kSvfNoSlot);

  // The next new block takes the freed slot; the file does not grow.
  ASSERT_EQ(WriteRegion(img, 6, 1), STATUS_SUCCESS);
  EXPECT_EQ(img.table_entry(6), slot1);
  EXPECT_EQ(Bytes().size(), size);
  EXPECT_EQ(ReadAt(img, 6 * kBlock, kRegion), Version(6, 1));

  // Freed slots are found again at opening.
  const uint32_t slot2 = img.table_entry(2);
  ASSERT_EQ(img.Discard(2 * kBlock, kBlock, &done), STATUS_SUCCESS);
  img.Release();
  CSVFImage again(m_fs);
  ASSERT_EQ(again.Open("img.svf", kKey, 16), STATUS_SUCCESS);
  ASSERT_EQ(WriteRegion(again, 7, 1), STATUS_SUCCESS);
  EXPECT_EQ(again.table_entry(7), slot2);
  EXPECT_EQ(Bytes().size(), size);
  EXPECT_EQ(ReadAt(again, 0, kRegion), expect0);
  EXPECT_EQ(ReadAt(again, 6 * kBlock, kRegion), Version(6, 1));
  EXPECT_EQ(ReadAt(again, 7 * kBlock, kRegion), Version(7, 1));

  // Ranges the image does not hold are refused before anything changes.
  EXPECT_EQ(again.Discard(8 * kBlock, 512, &done), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(again.Discard(100, 512, &done), STATUS_INVALID_PARAMETER);
}

TEST_F(SvfImageTest, CompactionMovesTheLastBlocksDownAndCutsTheFile) {
  Create(8 * kBlock);
  CSVFImage img(m_fs);
  ASSERT_EQ(img.Open("img.svf", kKey, 16), STATUS_SUCCESS);
  for (uint32_t b = 0; b < 6; ++b) ASSERT_EQ(WriteRegion(img, b, 1), STATUS_SUCCESS);
  uint64_t done = 0;
  // Slots 0, 2 and 3 become free and three blocks are left, so the image fits into slots 0 to 2.
  // Only blocks 4 and 5 lie above that and have to move, which makes the total of 2.
  for (uint32_t b : {0u, 2u, 3u}) {
    ASSERT_EQ(img.Discard(uint64_t{b} * kBlock, kBlock, &done), STATUS_SUCCESS);
  }
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  // The callback is first told 0 of the total, then once after each move.
  ASSERT_EQ(img.Compact([&](uint32_t moved, uint32_t total) {
    seen.push_back({moved, total});
    return true;
  }),
            STATUS_SUCCESS);
  // Blocks 4 and 5 (slots 4 and 5) went to slots 0 and 2; slot 1 held
  // block 1 all along.
  const std::vector<std::pair<uint32_t, uint32_t>> kProgress = {{0, 2}, {1, 2}, {2, 2}};
  EXPECT_EQ(seen, kProgress);
  ExpectDistinctSlots(img, "compacted");
  for (uint32_t b : {1u, 4u, 5u}) EXPECT_LT(img.table_entry(b), 3u) << b;
  // Three slots and the header copy.
  EXPECT_EQ(Bytes().size(), img.data_offset() + 3 * kBlock + 512);
  EXPECT_EQ(img.copy_offset(), img.data_offset() + 3 * kBlock);
  img.Release();
  CSVFImage again(m_fs);
  ASSERT_EQ(again.Open("img.svf", kKey, 16), STATUS_SUCCESS);
  for (uint32_t b = 0; b < 8; ++b) {
    const int version = (b == 1 || b == 4 || b == 5) ? 1 : 0;
    EXPECT_EQ(ReadAt(again, uint64_t{b} * kBlock, kRegion), Version(b, version)) << b;
  }
  // A full image has nothing to move; growth goes on past the cut.
  ASSERT_EQ(again.Compact(nullptr), STATUS_SUCCESS);
  // Block 7 takes slot 3, the first past the cut, so the image allocates from the new end and not
  // from where the slots ended before.
  ASSERT_EQ(WriteRegion(again, 7, 1), STATUS_SUCCESS);
  EXPECT_EQ(again.table_entry(7), 3u);
}

TEST_F(SvfImageTest, NoSpaceOnTheHostFailsOnlyTheWriteThatNeedsIt) {
  Create(8 * kBlock);
  CSVFImage img(m_fs);
  ASSERT_EQ(img.Open("img.svf", kKey, 16), STATUS_SUCCESS);
  ASSERT_EQ(WriteRegion(img, 0, 1), STATUS_SUCCESS);
  ASSERT_EQ(img.Flush(), STATUS_SUCCESS);
  auto data = m_fs.Get("img.svf");
  const std::vector<uint8_t> before = Bytes();
  // With the limit at the current size the file can't grow by a byte, while writes inside it still
  // work.
  data->space_limit = static_cast<int64_t>(before.size());
  EXPECT_EQ(WriteRegion(img, 3, 1), STATUS_DISK_FULL);
  EXPECT_TRUE(img.host_full());
  EXPECT_EQ(Bytes(), before) << "nothing written for the refused block";
  EXPECT_EQ(img.table_entry(3), kSvfNoSlot);
  // Blocks with a slot still take writes; a freed slot takes a new block.
  ASSERT_EQ(WriteRegion(img, 0, 2), STATUS_SUCCESS);
  uint64_t done = 0;
  ASSERT_EQ(img.Discard(0, kBlock, &done), STATUS_SUCCESS);
  // Slot 0 was freed by the discard just before, so block 3 needs no growth, and the success
  // clears host_full.
  ASSERT_EQ(WriteRegion(img, 3, 1), STATUS_SUCCESS);
  EXPECT_FALSE(img.host_full());
  EXPECT_EQ(ReadAt(img, 3 * kBlock, kRegion), Version(3, 1));
  CSVFImage::SpaceInfo info;
  ASSERT_EQ(img.GetSpace(&info), STATUS_SUCCESS);
  // One of 8 blocks has a slot and no slot is free, so the other 7 would each make the file grow
  // by a block.
  EXPECT_EQ(info.may_grow, 7 * kBlock);
  EXPECT_EQ(info.free_slots, 0u);
}

// Runs the same calls over the real file system, with a separate image for each step so that the
// data has to go through the file. The range starts 8192 bytes into block 1 and stays inside it.
TEST(SvfImageFile, RealFileRoundTrip) {
  test::TempDir dir;
  const std::string path = dir.path() + "/real.svf";
  auto data = test::PseudoRandomBytes(65536, 6);
  {
    CSVFImage img(PosixFileSystem());
    ASSERT_EQ(img.Create(path, kKey, 16, 3 * kBlock), STATUS_SUCCESS);
  }
  {
    CSVFImage img(PosixFileSystem());
    ASSERT_EQ(img.Open(path, kKey, 16), STATUS_SUCCESS);
    uint64_t done = 0;
    ASSERT_EQ(img.ReadOrWrite(false, data.data(), kBlock + 8192, data.size(), &done), STATUS_SUCCESS);
  }
  CSVFImage img(PosixFileSystem());
  ASSERT_EQ(img.Open(path, kKey, 16), STATUS_SUCCESS);
  std::vector<uint8_t> back(data.size());
  uint64_t done = 0;
  ASSERT_EQ(img.ReadOrWrite(true, back.data(), kBlock + 8192, back.size(), &done), STATUS_SUCCESS);
  EXPECT_EQ(back, data);
  EXPECT_EQ(img.Open(dir.path(), kKey, 16), STATUS_FILE_IS_A_DIRECTORY);
}

}  // namespace
}  // namespace sarvo
