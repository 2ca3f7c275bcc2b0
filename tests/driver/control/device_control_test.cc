// The command layer over memory disks: request handling edge cases and every
// disk, partition and SVF handler of the control device.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "driver/base/byte_order.h"
#include "driver/base/driver_trace.h"
#include "driver/control/control_client.h"
#include "driver/control/device_control.h"
#include "driver/format/crypt_header.h"
#include "driver/format/format_constants.h"
#include "driver/format/record_kdf.h"
#include "driver/format/svf_image.h"
#include "tests/support/memory_disk.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

// The constants are uint64_t, so products such as 20 * kMiB are worked out in 64 bits. One MiB is
// 1,048,576 bytes, or 2048 sectors of 512 bytes, which is where the sector numbers in the tests
// come from.
constexpr uint64_t kMiB = 1 << 20;
// Small enough to be held and compared whole in memory, yet large enough for partitions at 1 and
// 20 MiB and for the header at 62 MiB.
constexpr uint64_t kDiskSize = 64 * kMiB;
const uint8_t kPart[16] = {1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 121, 98, 219};
const uint8_t kPart2[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
// A character array without a terminating zero, so sizeof gives 5, the length that goes into the
// record.
const uint8_t kDiskPw[5] = {'d', 'i', 's', 'k', '!'};

// A command ends in two ways that the tests keep apart: completion is the status of the request
// itself, result is what the handler wrote into the first four bytes of the reply. A command can
// complete with success and still carry a failure in result.
struct Result {
  NtStatus completion;
  size_t count;
  NtStatus result;
  std::vector<uint8_t> out;  // bytes after the result field
};

// GoogleTest builds a new fixture for each test, so each starts with a zeroed disk, an empty file
// system and its own control device. Commands go through Run, and their effect is then read
// straight from the disk bytes.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The returned data is shared with the disk the commands open: a test can prepare sectors
    // through it and see at once what a command wrote.
    m_disk = m_resolver.AddDisk("/dev/sdz", kDiskSize, 42);
    // The null third argument means there is no volume host here. Tests that map or mount volumes
    // pass one of their own.
    m_control = std::make_unique<CDeviceControl>(m_resolver, m_resolver, nullptr);
    ASSERT_EQ(m_control->CreateDevice("\\Device\\Sarvo", kDeviceKindControl), STATUS_SUCCESS);
  }

  // Sends one command synchronously and splits the reply. The output starts as 0xEE bytes, so a
  // result of 0xEEEEEEEE shows that the handler wrote no reply at all.
  Result Run(uint32_t code, const CRecordBuilder& rec, size_t out_len = 4096) {
    std::vector<uint8_t> out(out_len, 0xEE);
    DeviceRequest req;
    req.major = kIrpMjDeviceControl;
    req.control_code = code;
    req.input = rec.bytes().data();
    req.input_length = rec.bytes().size();
    // A zero length goes with a null pointer, so that case tests a request with no output buffer,
    // not an empty one.
    req.output = out_len ? out.data() : nullptr;
    req.output_length = out_len;
    req.file_system = &m_fs;
    CDeviceBase::DispatchRequest(m_control->device(), req);
    Result r{req.status, req.information, out_len >= 4 ? LoadLE32(out.data()) : 0, {}};
    // The first four bytes are the result field, so a count of 12 leaves 8 bytes in out. The count
    // must not exceed out_len, or the copy would run past the buffer.
    if (req.information >= 4) r.out.assign(out.begin() + 4, out.begin() + req.information);
    return r;
  }
  // Returns a new builder by value, so no field of one command leaks into the next. That matters
  // because the same offset serves different commands: 670 is the partition kind when adding, the
  // start when renaming and the size when creating an image.
  CRecordBuilder Disk() {
    CRecordBuilder b;
    b.Target("/dev/sdz");
    return b;
  }
  // Without arguments the disk gets no password, and its header can then be parsed with a null key
  // of length 0.
  NtStatus InitDisk(const uint8_t* key = nullptr, uint32_t len = 0) {
    return Run(kCodeInitDisk, Disk().DiskKey(key, len)).result;
  }
  // The value 1 at offset 670 asks for an encrypted partition, where PlainPartitions sends 0. The
  // key length is fixed at 16, so key must point to at least 16 bytes; disk_key is needed only if
  // the disk was initialised with a password.
  NtStatus AddEncrypted(uint64_t start, uint64_t size, const std::u16string& name,
                        const uint8_t* key = kPart, const uint8_t* disk_key = nullptr,
                        uint32_t disk_len = 0) {
    return Run(kCodeAddPartition, Disk()
                                      .DiskKey(disk_key, disk_len)
                                      .U32(670, 1)
                                      .U64(674, start)
                                      .U64(682, size)
                                      .Name(690, name)
                                      .Key(758, 762, key, 16))
        .result;
  }
  // This is the live disk, not a snapshot. Tests that compare before and after store it in a plain
  // auto variable, which copies all 64 MiB.
  std::vector<uint8_t>& Bytes() { return m_disk->bytes; }
  // The header begins 2 MiB before the end of the disk: 64 - 2 = 62 MiB, byte 65,011,712.
  uint64_t HeaderOffset() const { return kDiskSize - 2 * kMiB; }

  test::CMemoryDiskResolver m_resolver;
  std::shared_ptr<MemoryFileData> m_disk;
  CMemoryFileSystem m_fs;
  std::unique_ptr<CDeviceControl> m_control;
};

TEST_F(ControlTest, RequestHandlingEdgeCases) {
  CRecordBuilder noop;
  Result r = Run(kCodeNoop, noop);
  EXPECT_EQ(r.completion, STATUS_SUCCESS);
  EXPECT_EQ(r.count, 4u);
  EXPECT_EQ(r.result, STATUS_SUCCESS);

  CRecordBuilder v2;
  // The first 16 bits of the record are set to 2, where the short record further down has 3. The
  // request completes, but the refusal stands in the result field and the handler does not run.
  v2.U16(0, 2);
  r = Run(kCodeInitDisk, v2.Target("/dev/sdz"));
  EXPECT_EQ(r.completion, STATUS_SUCCESS);
  EXPECT_EQ(r.count, 4u);
  EXPECT_EQ(r.result, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Bytes(), std::vector<uint8_t>(kDiskSize, 0)) << "nothing ran";

  // The last code works out to 0x9987205B. Codes with no handler fail in completion, with a count
  // of 0, unlike a handler's own failure, which still returns four bytes.
  for (uint32_t code : {0x99872033u, 0x12345678u, 0x99872000u | (0x816 << 2) | 3}) {
    r = Run(code, noop);
    EXPECT_EQ(r.completion, STATUS_INVALID_DEVICE_REQUEST) << std::hex << code;
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.result, 0xEEEEEEEEu) << "reply bytes not written";
  }
  // Three bytes cannot hold the four-byte result, so the request is refused even for a command
  // that does nothing.
  r = Run(kCodeNoop, noop, 3);
  EXPECT_EQ(r.completion, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(r.count, 0u);
  r = Run(kCodeNoop, noop, 0);
  EXPECT_EQ(r.completion, STATUS_INVALID_PARAMETER);

  // Requests other than device control, such as a read, are refused before any buffer matters;
  // none is set here.
  DeviceRequest read;
  read.major = kIrpMjRead;
  CDeviceBase::DispatchRequest(m_control->device(), read);
  EXPECT_EQ(read.status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(read.information, 0u);

  // A short record is refused without being read past its end.
  std::vector<uint8_t> shortrec(825, 0);
  // The leading 3 keeps the first field from being the cause of the refusal, which leaves the
  // length of 825 bytes. The vector holds exactly that many, so a memory checker would notice a
  // read beyond it.
  StoreLE16(shortrec.data(), 3);
  std::vector<uint8_t> out(16);
  DeviceRequest s;
  s.control_code = kCodeNoop;
  s.input = shortrec.data();
  s.input_length = shortrec.size();
  s.output = out.data();
  s.output_length = out.size();
  CDeviceBase::DispatchRequest(m_control->device(), s);
  EXPECT_EQ(s.status, STATUS_INVALID_PARAMETER);
}

TEST_F(ControlTest, DeletingFlagStopsRequests) {
  // The device is fetched before Remove so that requests can still be sent to it afterwards.
  auto device = m_control->device();
  m_control->Remove(false);
  DeviceRequest create;
  create.major = kIrpMjCreate;
  // New opens are turned away once removal has begun, while the close and cleanup below still
  // succeed, so those who already hold the device can let go of it.
  EXPECT_EQ(CDeviceBase::DispatchRequest(device, create), STATUS_INVALID_DEVICE_REQUEST);
  DeviceRequest close;
  close.major = kIrpMjClose;
  EXPECT_EQ(CDeviceBase::DispatchRequest(device, close), STATUS_SUCCESS);
  DeviceRequest cleanup;
  cleanup.major = kIrpMjCleanup;
  EXPECT_EQ(CDeviceBase::DispatchRequest(device, cleanup), STATUS_SUCCESS);
}

TEST_F(ControlTest, InitDiskWritesFreshMbrAndHeader) {
  Bytes()[446 + 12] = 0x10;  // an old partition entry
  Bytes()[510] = 0x55;
  Bytes()[511] = 0xAA;
  ASSERT_EQ(InitDisk(), STATUS_SUCCESS);
  for (size_t i = 446; i < 510; ++i) ASSERT_EQ(Bytes()[i], 0) << "empty table";
  EXPECT_EQ(Bytes()[510], 0x55);
  EXPECT_EQ(Bytes()[511], 0xAA);
  // Bytes 440 to 443 of sector 0 hold the disk signature. It must not be zero, and converting
  // again must give another one; by chance alone two 32-bit values would match about once in four
  // billion runs.
  std::vector<uint8_t> sig1(Bytes().begin() + 440, Bytes().begin() + 444);
  EXPECT_NE(sig1, std::vector<uint8_t>(4, 0));
  EXPECT_EQ(LoadLE32(Bytes().data() + HeaderOffset()), kCryptHeaderSignature);
  CCryptHeader h;
  // The header is parsed from the raw disk bytes, without going through the control device, so a
  // mistake shared by its writing and reading commands would still show.
  EXPECT_EQ(h.ParseHeader(Bytes().data() + HeaderOffset(), nullptr, 0), STATUS_SUCCESS);
  EXPECT_TRUE(h.partitions().empty());
  ASSERT_EQ(InitDisk(), STATUS_SUCCESS);
  std::vector<uint8_t> sig2(Bytes().begin() + 440, Bytes().begin() + 444);
  EXPECT_NE(sig1, sig2) << "a new random disk signature";
  // Only the four-byte result comes back, since the list has no entries.
  Result list = Run(kCodeGetAllPartInfos, Disk());
  EXPECT_EQ(list.result, STATUS_SUCCESS);
  EXPECT_EQ(list.count, 4u);
}

TEST_F(ControlTest, PartitionLifecycle) {
  ASSERT_EQ(InitDisk(), STATUS_SUCCESS);
  // "Second" of the old derivation, whose name the key does not bind.
  const KdfSettings saved = GetKdfSettings();
  // The key derivation settings are global to the process, so a copy is changed and the saved one
  // put back.
  KdfSettings legacy = saved;
  legacy.argon2id = false;
  SetKdfSettings(legacy);
  // The status is kept and checked only after the settings are restored. An ASSERT here would
  // leave the test at once and let the old derivation leak into later tests.
  const NtStatus added = AddEncrypted(20 * kMiB, 10 * kMiB, u"Second");
  SetKdfSettings(saved);
  ASSERT_EQ(added, STATUS_SUCCESS);
  ASSERT_EQ(AddEncrypted(1 * kMiB, 10 * kMiB, u"First"), STATUS_SUCCESS);
  // The buffer fits the result and two entries exactly: 4 + 2 * 84 = 172 bytes. An entry has its
  // start at byte 0, its size at 8 and its UTF-16 name from 16.
  Result list = Run(kCodeGetAllPartInfos, Disk(), 4 + 2 * 84);
  ASSERT_EQ(list.result, STATUS_SUCCESS);
  ASSERT_EQ(list.count, 4u + 2 * 84);
  // "Second" was added first but starts at 20 MiB, so this order can only come from sorting by
  // start.
  EXPECT_EQ(LoadLE64(list.out.data()), 1 * kMiB) << "ascending start";
  EXPECT_EQ(LoadLE64(list.out.data() + 84), 20 * kMiB);
  EXPECT_EQ(LoadLE64(list.out.data() + 84 + 8), 10 * kMiB);
  EXPECT_EQ(LoadLE16(list.out.data() + 16), u'F');
  // Capacity for one entry is too small for two.
  EXPECT_EQ(Run(kCodeGetAllPartInfos, Disk(), 4 + 84).result, STATUS_INVALID_PARAMETER);
  // With room for the result alone the command fails too; it does not return an empty or shortened
  // list.
  EXPECT_EQ(Run(kCodeGetAllPartInfos, Disk(), 4).result, STATUS_INVALID_PARAMETER);

  // Rename: a record whose name its key binds is not renamed without its
  // password (nor while unmounted); an old one is.
  const auto unrenamed = Bytes();
  // The partition at 1 MiB was added under the current settings, which bind the name to the key,
  // so it is the one that refuses.
  EXPECT_EQ(Run(kCodeModifyVolumeName, Disk().U64(670, 1 * kMiB).Name(678, u"Other")).result,
            STATUS_CRYPT_PASSWORD_REQUIRED);
  EXPECT_TRUE(Bytes() == unrenamed) << "a refused rename writes nothing";
  ASSERT_EQ(Run(kCodeModifyVolumeName, Disk().U64(670, 20 * kMiB).Name(678, u"Renamed")).result,
            STATUS_SUCCESS);
  list = Run(kCodeGetAllPartInfos, Disk());
  EXPECT_EQ(LoadLE16(list.out.data() + 84 + 16), u'R');
  // 3 MiB lies inside the partition that runs from 1 to 11 MiB, but a partition is found only by
  // its exact start.
  EXPECT_EQ(Run(kCodeModifyVolumeName, Disk().U64(670, 3 * kMiB).Name(678, u"x")).result,
            STATUS_INVALID_PARAMETER);

  // Re-key: the old password is proven first.
  const auto before = Bytes();
  // The old password goes at 678 and the new one at 746, each as a four-byte length followed by
  // room for 64 bytes: 678 + 4 + 64 = 746. Here the old one is wrong, so even a valid new password
  // must not be stored.
  EXPECT_EQ(Run(kCodeModifyPartPass, Disk()
                                         .U64(670, 1 * kMiB)
                                         .Key(678, 682, kPart2, 16)
                                         .Key(746, 750, kPart2, 16))
                .result,
            STATUS_CRYPT_WRONG_PASSWORD);
  EXPECT_EQ(Bytes(), before) << "nothing written";
  ASSERT_EQ(Run(kCodeModifyPartPass, Disk()
                                         .U64(670, 1 * kMiB)
                                         .Key(678, 682, kPart, 16)
                                         .Key(746, 750, kPart2, 16))
                .result,
            STATUS_SUCCESS);
  // Parsed afresh from the disk to show what was really stored: the old password stops working,
  // the new one works, and the other partition keeps its own.
  CCryptHeader h;
  ASSERT_EQ(h.ParseHeader(Bytes().data() + HeaderOffset(), nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(h.ParseOnePartition(1 * kMiB, kPart, 16, nullptr), STATUS_CRYPT_WRONG_PASSWORD);
  EXPECT_EQ(h.ParseOnePartition(1 * kMiB, kPart2, 16, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(h.ParseOnePartition(20 * kMiB, kPart, 16, nullptr), STATUS_SUCCESS);

  // Delete.
  EXPECT_EQ(Run(kCodeDeletePartition, Disk().U32(670, 1).U64(674, 7 * kMiB)).result,
            STATUS_INVALID_PARAMETER);
  // The refused delete before this named 7 MiB, which is inside the partition but not its start.
  // Deletion goes by the exact start, as renaming does.
  ASSERT_EQ(Run(kCodeDeletePartition, Disk().U32(670, 1).U64(674, 1 * kMiB)).result,
            STATUS_SUCCESS);
  list = Run(kCodeGetAllPartInfos, Disk());
  EXPECT_EQ(list.count, 4u + 84);
}

// The disk password opens the header and a partition password opens one partition in it, so
// changing the first must leave the second working. Giving no password and giving a wrong one are
// told apart by their status.
TEST_F(ControlTest, DiskPassword) {
  ASSERT_EQ(InitDisk(kDiskPw, sizeof(kDiskPw)), STATUS_SUCCESS);
  EXPECT_EQ(Run(kCodeGetAllPartInfos, Disk()).result, STATUS_CRYPT_PASSWORD_REQUIRED);
  EXPECT_EQ(Run(kCodeGetAllPartInfos, Disk().DiskKey(kPart, 16)).result,
            STATUS_CRYPT_WRONG_PASSWORD);
  ASSERT_EQ(AddEncrypted(kMiB, kMiB, u"v", kPart, kDiskPw, sizeof(kDiskPw)), STATUS_SUCCESS);
  const auto before = Bytes();
  // The wrong disk password stops the change before anything is written, which the comparison of
  // the whole disk below confirms.
  EXPECT_EQ(Run(kCodeModifyDiskPass, Disk().DiskKey(kPart, 16).Key(670, 674, kPart2, 16)).result,
            STATUS_CRYPT_WRONG_PASSWORD);
  EXPECT_EQ(Bytes(), before);
  ASSERT_EQ(Run(kCodeModifyDiskPass,
                Disk().DiskKey(kDiskPw, sizeof(kDiskPw)).Key(670, 674, kPart2, 16))
                .result,
            STATUS_SUCCESS);
  // The password that worked a moment ago is now the wrong one: the header no longer opens with
  // it.
  EXPECT_EQ(Run(kCodeGetAllPartInfos, Disk().DiskKey(kDiskPw, sizeof(kDiskPw))).result,
            STATUS_CRYPT_WRONG_PASSWORD);
  Result list = Run(kCodeGetAllPartInfos, Disk().DiskKey(kPart2, 16));
  EXPECT_EQ(list.result, STATUS_SUCCESS);
  EXPECT_EQ(list.count, 4u + 84);
  // The partition password still opens the partition.
  CCryptHeader h;
  ASSERT_EQ(h.ParseHeader(Bytes().data() + HeaderOffset(), kPart2, 16), STATUS_SUCCESS);
  EXPECT_EQ(h.ParseOnePartition(kMiB, kPart, 16, nullptr), STATUS_SUCCESS);
  // Key lengths over 64 are refused.
  CRecordBuilder bad = Disk();
  // Overwrites only the length of the disk key at offset 602. The limit is 64, so 65 is the
  // smallest length that must be refused.
  bad.U32(602, 65);
  EXPECT_EQ(Run(kCodeGetAllPartInfos, bad).result, STATUS_INVALID_PARAMETER);
}

TEST_F(ControlTest, MissingHeaderAndUnknownDisk) {
  EXPECT_EQ(Run(kCodeGetAllPartInfos, Disk()).result, STATUS_CRYPT_NO_HEADER);
  // Adding a partition does not create a header on a disk without one; the disk stays all zeros.
  EXPECT_EQ(AddEncrypted(kMiB, kMiB, u"v"), STATUS_CRYPT_NO_HEADER);
  EXPECT_EQ(Bytes(), std::vector<uint8_t>(kDiskSize, 0));
  CRecordBuilder other;
  other.Target("/dev/nothing");
  EXPECT_EQ(Run(kCodeInitDisk, other).result, STATUS_NOT_FOUND);
  EXPECT_EQ(Run(kCodeQueryMountedPart, other).result, STATUS_NOT_FOUND);
  EXPECT_EQ(Run(kCodeUnmountPartition, other).result, STATUS_NOT_FOUND);
}

TEST_F(ControlTest, TheGateDecidesBeforeTheDiskIsOpened) {
  const std::vector<uint8_t> zeros(kDiskSize, 0);
  // A disk the gate keeps from layout changes still lists and takes
  // header writes; layout changes are refused untouched.
  m_resolver.Refuse("/dev/sdz", DiskAccess::kLayout, STATUS_DEVICE_BUSY);
  // The refusal comes from the gate itself. A null last_transport then shows that the disk was
  // turned away before it was opened, not after.
  EXPECT_EQ(InitDisk(), STATUS_DEVICE_BUSY);
  EXPECT_EQ(m_resolver.last_transport("/dev/sdz"), nullptr) << "never opened";
  EXPECT_EQ(Bytes(), zeros);
  m_resolver.Refuse("/dev/sdz", DiskAccess::kRead, STATUS_ACCESS_DENIED);
  EXPECT_EQ(Run(kCodeGetAllPartInfos, Disk()).result, STATUS_ACCESS_DENIED);
  // Unmounting reports that nothing is mounted and does not pass on the gate's status, again
  // without opening the disk.
  EXPECT_EQ(Run(kCodeUnmountPartition, Disk().U64(602, kMiB)).result, STATUS_NOT_FOUND);
  EXPECT_EQ(m_resolver.last_transport("/dev/sdz"), nullptr);
  // A status of success lifts the refusal, so the next InitDisk gets past the gate and fails only
  // on the changed identity.
  m_resolver.Refuse("/dev/sdz", DiskAccess::kRead, STATUS_SUCCESS);
  // A name that names another device by the time it is opened.
  m_resolver.SwapIdentityOnNextResolve("/dev/sdz", 43);
  // The disk was added with 42 and shows 43 on the next resolve only. The mismatch must stop the
  // command before its first write, and the following call succeeds because the identity matches
  // again.
  EXPECT_EQ(InitDisk(), STATUS_ACCESS_DENIED);
  EXPECT_EQ(Bytes(), zeros);
  EXPECT_EQ(InitDisk(), STATUS_SUCCESS);
}

TEST_F(ControlTest, APowerCutBetweenTwoWritesLeavesNoPartitionOverAnother) {
  // Sets how many more bytes the disk accepts before writes fail; -1 removes the limit. The budget
  // is shared with the disk's own I/O, so it is changed under the disk's mutex.
  auto cut_after = [&](int64_t bytes) {
    std::lock_guard<std::mutex> lock(m_disk->mutex);
    m_disk->write_budget = bytes;
  };
  // InitDisk over a disk with a plain partition: the cut comes after the
  // header. The old table is still there beside a header that lists nothing.
  Bytes()[446 + 4] = 6;
  // The old partition starts at sector 2048, which is 1 MiB, and is 2048 sectors long.
  StoreLE32(Bytes().data() + 446 + 8, 2048);
  StoreLE32(Bytes().data() + 446 + 12, 2048);
  Bytes()[510] = 0x55;
  Bytes()[511] = 0xAA;
  const std::vector<uint8_t> old_mbr(Bytes().begin(), Bytes().begin() + 512);
  // (The copy of sector 0 is written before the header.)
  cut_after(kSectorSize + kCryptHeaderSize);
  // The budget covers the copy of sector 0 and the header, so the write that fails is the new
  // sector 0. With the two in the other order, the cut would leave a new table and no header.
  EXPECT_NE(InitDisk(), STATUS_SUCCESS);
  cut_after(-1);
  EXPECT_EQ(std::vector<uint8_t>(Bytes().begin(), Bytes().begin() + 512), old_mbr);
  Result list = Run(kCodeGetAllPartInfos, Disk());
  EXPECT_EQ(list.result, STATUS_SUCCESS);
  EXPECT_EQ(list.count, 4u) << "no encrypted partitions";

  // RestoreDisk with a new partition: the cut comes after the header is
  // erased. No header is left to give its space to encrypted partitions.
  ASSERT_EQ(InitDisk(), STATUS_SUCCESS);
  ASSERT_EQ(AddEncrypted(kMiB, 8 * kMiB, u"v"), STATUS_SUCCESS);
  const std::vector<uint8_t> empty_mbr(Bytes().begin(), Bytes().begin() + 512);
  // Enough for erasing the header but not for the table write that follows. If the table came
  // first, a cut could leave a plain partition over space that a header still gives to an
  // encrypted one.
  cut_after(kCryptHeaderSize);
  EXPECT_NE(Run(kCodeRestoreDisk, Disk().U32(670, 1)).result, STATUS_SUCCESS);
  cut_after(-1);
  EXPECT_EQ(std::vector<uint8_t>(Bytes().begin(), Bytes().begin() + 512), empty_mbr);
  EXPECT_EQ(Run(kCodeGetAllPartInfos, Disk()).result, STATUS_CRYPT_NO_HEADER);

  // The copy of the erased header still records the partition: converting
  // asks first, and goes on once confirmed.
  EXPECT_EQ(InitDisk(), STATUS_CRYPT_KEPT_HEADER);
  // The confirmation flag is what lets the conversion through; without it the call above returned
  // STATUS_CRYPT_KEPT_HEADER.
  ASSERT_EQ(Run(kCodeInitDisk, Disk().U32(kRecInitFlags, kInitKeptHeaderConfirmed)).result,
            STATUS_SUCCESS);

  // A plain partition: the cut comes after one sector. The table does not
  // list a partition whose old contents still show.
  std::fill(Bytes().begin() + 20 * kMiB, Bytes().begin() + 20 * kMiB + 512, 0x77);
  const std::vector<uint8_t> table(Bytes().begin(), Bytes().begin() + 512);
  cut_after(512);
  // The one permitted sector is used to clear the start of the partition, so the table write
  // fails. The entry must come last, or the table would offer a partition that begins with the
  // 0x77 bytes.
  EXPECT_NE(Run(kCodeAddPartition, Disk().U32(670, 0).U64(674, 20 * kMiB).U64(682, kMiB)).result,
            STATUS_SUCCESS);
  cut_after(-1);
  EXPECT_EQ(std::vector<uint8_t>(Bytes().begin(), Bytes().begin() + 512), table);
}

TEST_F(ControlTest, SmallDisksAreRefusedUntouched) {
  // The disk is 2,129,408 bytes long, one sector short of 2 MiB + 32 KiB.
  m_resolver.AddDisk("/dev/tiny", 2 * kMiB + 32 * 1024 - 512, 7);
  CRecordBuilder tiny;
  tiny.Target("/dev/tiny");
  EXPECT_EQ(Run(kCodeInitDisk, tiny).result, STATUS_NOT_SUPPORTED);
  CRecordBuilder probe;
  probe.Target("/dev/tiny");
  EXPECT_EQ(Run(kCodeRestoreDisk, probe).result, STATUS_NOT_SUPPORTED);
}

TEST_F(ControlTest, RestoreDiskFlags) {
  struct Case {
    uint32_t new_part, header_only;
    const char* expect_sector0;  // "zero", "kept", "one partition"
  } cases[] = {
      {0, 0, "zero"}, {1, 0, "one partition"}, {0, 1, "kept"}, {1, 1, "kept"},
  };
  for (const Case& c : cases) {
    // The same disk goes through all the cases, so from the second one on this also shows that a
    // finished RestoreDisk leaves nothing that makes converting ask for confirmation.
    ASSERT_EQ(InitDisk(), STATUS_SUCCESS);
    ASSERT_EQ(AddEncrypted(kMiB, kMiB, u"v"), STATUS_SUCCESS);
    const std::vector<uint8_t> sector0(Bytes().begin(), Bytes().begin() + 512);
    // The second flag wins over the first: with both set, only the header is erased and sector 0
    // stays as it was.
    ASSERT_EQ(Run(kCodeRestoreDisk, Disk().U32(670, c.new_part).U32(674, c.header_only)).result,
              STATUS_SUCCESS);
    std::vector<uint8_t> now(Bytes().begin(), Bytes().begin() + 512);
    const std::string e = c.expect_sector0;
    if (e == "zero") {
      EXPECT_EQ(now, std::vector<uint8_t>(512, 0));
    } else if (e == "kept") {
      EXPECT_EQ(now, sector0);
    } else {
      EXPECT_EQ(now[446 + 4], 6);
      // FE FF FF is the usual filler for a cylinder-head-sector address that cannot express the
      // position; the sector numbers at bytes 8 and 12 of the entry are the ones that count.
      EXPECT_EQ(now[446 + 1], 0xFE);
      EXPECT_EQ(now[446 + 2], 0xFF);
      EXPECT_EQ(now[446 + 3], 0xFF);
      EXPECT_EQ(LoadLE32(now.data() + 446 + 8), 63u);
      // The size is (64 - 3) * 2048 = 124,928 sectors. Starting at 63 it ends at sector 124,991,
      // below the header's place at sector 126,976.
      EXPECT_EQ(LoadLE32(now.data() + 446 + 12), (kDiskSize - 3 * kMiB) / 512);
      EXPECT_EQ(now[510], 0x55);
    }
    for (size_t i = 0; i < kCryptHeaderSize; ++i) {
      ASSERT_EQ(Bytes()[HeaderOffset() + i], 0) << "header erased, case " << e;
    }
    EXPECT_EQ(Run(kCodeGetAllPartInfos, Disk()).result, STATUS_CRYPT_NO_HEADER);
  }
}

TEST_F(ControlTest, PlainPartitions) {
  ASSERT_EQ(InitDisk(), STATUS_SUCCESS);
  // Old data where the partition goes must not show through.
  std::fill(Bytes().begin() + kMiB, Bytes().begin() + kMiB + 1024, 0x77);
  auto add = [&](uint64_t start, uint64_t size) {
    return Run(kCodeAddPartition, Disk().U32(670, 0).U64(674, start).U64(682, size)).result;
  };
  ASSERT_EQ(add(kMiB, 8 * kMiB), STATUS_SUCCESS);
  // The first half of the entry: the boot flag 0, the filler for the start address, the type 6 and
  // the filler for the end address.
  const uint8_t entry[8] = {0x00, 0xFE, 0xFF, 0xFF, 0x06, 0xFE, 0xFF, 0xFF};
  EXPECT_EQ(0, std::memcmp(Bytes().data() + 446, entry, 8));
  EXPECT_EQ(LoadLE32(Bytes().data() + 446 + 8), 2048u);
  // 8 MiB make 16,384 sectors.
  EXPECT_EQ(LoadLE32(Bytes().data() + 446 + 12), 8 * kMiB / 512);
  for (size_t i = 0; i < 512; ++i) ASSERT_EQ(Bytes()[kMiB + i], 0) << "first sector cleared";
  EXPECT_EQ(Bytes()[kMiB + 512], 0x77) << "only the first sector";

  // Same first sector: refused, nothing cleared or rewritten.
  Bytes()[kMiB] = 0x55;
  // Taken after the 0x55 marker was put at the partition's first byte. If a refused add cleared
  // that sector again, the comparison would show it.
  auto before = Bytes();
  EXPECT_NE(add(kMiB, 4 * kMiB), STATUS_SUCCESS);
  EXPECT_EQ(Bytes(), before);
  struct Case {
    uint64_t start, size;
  } bad[] = {{kMiB * 20, 0}, {kMiB * 20 + 100, kMiB}, {kDiskSize - kMiB, 2 * kMiB}, {0, kMiB}};
  // In order: an empty partition, a start that is not a multiple of 512, a range ending at 65 MiB
  // on a 64 MiB disk, and a range that covers sector 0 itself.
  for (const Case& c : bad) {
    EXPECT_EQ(add(c.start, c.size), STATUS_INVALID_PARAMETER) << c.start << "+" << c.size;
    EXPECT_EQ(Bytes(), before);
  }
  // A plain partition that is not found gives STATUS_UNSUCCESSFUL, while the same mistake with an
  // encrypted one gives STATUS_INVALID_PARAMETER.
  EXPECT_EQ(Run(kCodeDeletePartition, Disk().U32(670, 0).U64(674, 5 * kMiB)).result,
            STATUS_UNSUCCESSFUL);
  ASSERT_EQ(Run(kCodeDeletePartition, Disk().U32(670, 0).U64(674, kMiB)).result, STATUS_SUCCESS);
  for (size_t i = 446; i < 510; ++i) ASSERT_EQ(Bytes()[i], 0);
  EXPECT_EQ(Bytes()[kMiB], 0x55) << "data untouched by delete";
}

TEST_F(ControlTest, MountedPartitionQueries) {
  // A disk never touched gets its filter and answers with no entries.
  EXPECT_EQ(m_control->attachment().FilteredDisks().size(), 0u);
  // The query itself attaches the filter: the number of filtered disks goes from 0 to 1 although
  // nothing is mounted.
  Result r = Run(kCodeQueryMountedPart, Disk());
  EXPECT_EQ(r.result, STATUS_SUCCESS);
  EXPECT_EQ(r.count, 4u);
  EXPECT_EQ(m_control->attachment().FilteredDisks().size(), 1u);
  EXPECT_EQ(Run(kCodeUnmountPartition, Disk().U64(602, kMiB)).result, STATUS_NOT_FOUND);
}

TEST_F(ControlTest, SvfCommands) {
  const std::string path = "/img/a.svf";
  auto svf = [&](uint64_t size) {
    CRecordBuilder b;
    // Image commands use the disk's fields: the path goes in the target and the image password in
    // the place of the disk key.
    b.Target(path).DiskKey(kPart, 16).U64(670, size);
    return Run(kCodeCreateSVF, b).result;
  };
  // One byte below the smallest size, 524288. The refusal comes before the file is created, so no
  // stub is left behind.
  EXPECT_EQ(svf(524287), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(m_fs.Exists(path));
  ASSERT_EQ(svf(524288), STATUS_SUCCESS);
  CRecordBuilder q;
  q.Target(path).DiskKey(kPart, 16);
  Result info = Run(kCodeQuerySVFInfo, q);
  ASSERT_EQ(info.result, STATUS_SUCCESS);
  // The reply is the four-byte result and the image size in eight bytes. The call with room for 8
  // below is therefore too small, though the result alone would fit.
  ASSERT_EQ(info.count, 12u);
  EXPECT_EQ(LoadLE64(info.out.data()), 524288u);
  EXPECT_EQ(Run(kCodeQuerySVFInfo, q, 8).result, STATUS_BUFFER_TOO_SMALL);
  CRecordBuilder wrong;
  wrong.Target(path).DiskKey(kPart2, 16);
  EXPECT_EQ(Run(kCodeQuerySVFInfo, wrong).result, STATUS_CRYPT_WRONG_PASSWORD);
  CRecordBuilder change;
  change.Target(path).DiskKey(kPart, 16).Key(670, 674, kPart2, 16);
  ASSERT_EQ(Run(kCodeChangeSVFPass, change).result, STATUS_SUCCESS);
  // After the change the two records swap roles: q holds the old password and is refused, and the
  // one named wrong now opens the image.
  EXPECT_EQ(Run(kCodeQuerySVFInfo, q).result, STATUS_CRYPT_WRONG_PASSWORD);
  EXPECT_EQ(Run(kCodeQuerySVFInfo, wrong).result, STATUS_SUCCESS);
  CRecordBuilder missing;
  missing.Target("/img/none.svf").DiskKey(kPart, 16);
  EXPECT_EQ(Run(kCodeQuerySVFInfo, missing).result, STATUS_OBJECT_NAME_NOT_FOUND);
  // Nothing is mounted: the table lists nothing, removal finds nothing.
  Result all = Run(kCodeGetAllSvfInfos, CRecordBuilder());
  EXPECT_EQ(all.result, STATUS_SUCCESS);
  EXPECT_EQ(all.count, 4u);
  CRecordBuilder rm;
  rm.Target(path);
  EXPECT_EQ(Run(kCodeRemoveSvf, rm).result, STATUS_UNSUCCESSFUL);
}

TEST_F(ControlTest, CompactSvfMovesBlocksOfAnImageNotMounted) {
  const std::string path = "/img/c.svf";
  CRecordBuilder create;
  create.Target(path).DiskKey(kPart, 16).U64(670, 8 * 524288);
  ASSERT_EQ(Run(kCodeCreateSVF, create).result, STATUS_SUCCESS);
  std::vector<uint8_t> blocks;
  {
    // Blocks 0-5 in slots 0-5; 0, 2 and 3 discarded.
    CSVFImage img(m_fs);
    // The image lives in its own scope, so it is closed before the compact commands open the same
    // file.
    ASSERT_EQ(img.Open(path, kPart, 16), STATUS_SUCCESS);
    blocks = test::PseudoRandomBytes(6 * 524288, 5);
    uint64_t done = 0;
    ASSERT_EQ(img.ReadOrWrite(false, blocks.data(), 0, blocks.size(), &done), STATUS_SUCCESS);
    // Blocks 1, 4 and 5 stay in use. They need three slots, so blocks 4 and 5 have to move down
    // out of slots 4 and 5 while block 1 can stay: two moves in all.
    for (uint64_t b : {0, 2, 3}) ASSERT_EQ(img.Discard(b * 524288, 524288, &done), STATUS_SUCCESS);
  }
  const size_t grown = m_fs.Get(path)->bytes.size();
  CRecordBuilder compact;
  compact.Target(path).DiskKey(kPart2, 16).U32(670, 1);
  EXPECT_EQ(Run(kCodeCompactSVF, compact).result, STATUS_CRYPT_WRONG_PASSWORD);
  EXPECT_EQ(m_fs.Get(path)->bytes.size(), grown);
  // One block a command when asked: block 5 first, then block 4.
  compact = CRecordBuilder();
  // The 1 at offset 670 limits the command to a single move, so the work can be spread over
  // several commands.
  compact.Target(path).DiskKey(kPart, 16).U32(670, 1);
  Result r = Run(kCodeCompactSVF, compact);
  ASSERT_EQ(r.result, STATUS_SUCCESS);
  ASSERT_EQ(r.count, 12u);
  // The reply gives the blocks moved, then the blocks still to move: 1 and 1 after the first
  // command, 1 and 0 after the second.
  EXPECT_EQ(LoadLE32(r.out.data()), 1u);
  EXPECT_EQ(LoadLE32(r.out.data() + 4), 1u);
  // The reply needs 12 bytes. The room is checked before any block moves: the next command still
  // finds its one move to make.
  EXPECT_EQ(Run(kCodeCompactSVF, compact, 8).result, STATUS_BUFFER_TOO_SMALL);
  r = Run(kCodeCompactSVF, compact);
  ASSERT_EQ(r.result, STATUS_SUCCESS);
  EXPECT_EQ(LoadLE32(r.out.data()), 1u);
  EXPECT_EQ(LoadLE32(r.out.data() + 4), 0u);
  CSVFImage img(m_fs);
  ASSERT_EQ(img.Open(path, kPart, 16), STATUS_SUCCESS);
  // The file has shrunk to three slots of 524288 bytes and 512 bytes more after the image's data
  // offset.
  EXPECT_EQ(m_fs.Get(path)->bytes.size(), img.data_offset() + 3 * 524288 + 512);
  std::vector<uint8_t> back(blocks.size());
  uint64_t done = 0;
  ASSERT_EQ(img.ReadOrWrite(true, back.data(), 0, back.size(), &done), STATUS_SUCCESS);
  // Discarded blocks must read back as zeros, and the moved ones must still appear at their old
  // logical places.
  for (uint64_t b : {0, 2, 3}) std::fill_n(blocks.begin() + b * 524288, 524288, 0);
  EXPECT_EQ(back, blocks);
  img.Release();
  CRecordBuilder missing;
  missing.Target("/img/none.svf").DiskKey(kPart, 16);
  EXPECT_EQ(Run(kCodeCompactSVF, missing).result, STATUS_OBJECT_NAME_NOT_FOUND);
}

// What stops answering in a stall test.
enum class Stall { kNothing, kLookups, kMounting, kDismounting, kWrites };

// Where a stand-in for something that stops answering waits until
// released, and says that it does. Only the kind armed stalls.
class CStallGate {
 public:
  // To be called once the setup is done, since a setup call of the armed kind would stall as well.
  void Arm(Stall what) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_armed = what;
  }
  void Pass(Stall what) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Kinds that are not armed go straight through, so one gate can sit in the file system, the
    // files and the volume host together.
    if (what != m_armed) return;
    ++m_stalled;
    m_cv.notify_all();
    // Waiting gives up the mutex, so WaitStalled and Release can take it. Once m_released is set,
    // later calls of the armed kind return at once, which the tidying up at the end of a case
    // relies on.
    m_cv.wait(lock, [this] { return m_released; });
  }
  // True once a call is waiting, within a generous bound.
  bool WaitStalled() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The count goes up and never down, so it makes no difference whether the other thread stalls
    // before or after this wait begins. False means that nothing stalled within 30 seconds.
    return m_cv.wait_for(lock, std::chrono::seconds(30), [this] { return m_stalled > 0; });
  }
  // Opens the gate for good; there is no way to close it again, so each case makes its own.
  void Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_cv.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  Stall m_armed = Stall::kNothing;  // guarded by m_mutex
  int m_stalled = 0;                // guarded by m_mutex
  bool m_released = false;          // guarded by m_mutex
};

// A file whose writes stall when armed.
class CStallingFile final : public IFile {
 public:
  // Owns the wrapped file but only refers to the gate, which must outlive it.
  CStallingFile(std::unique_ptr<IFile> inner, CStallGate& gate)
      : m_inner(std::move(inner)), m_gate(gate) {}
  NtStatus ReadAt(uint64_t offset, void* buf, size_t len, size_t* done) override {
    return m_inner->ReadAt(offset, buf, len, done);
  }
  NtStatus SetSize(uint64_t size) override { return m_inner->SetSize(size); }
  NtStatus GetIdentity(FileIdentity* identity) override {
    return m_inner->GetIdentity(identity);
  }
  NtStatus WriteAt(uint64_t offset, const void* buf, size_t len, size_t* done) override {
    // The wait comes before the inner write, so nothing reaches the file during a stall. Append,
    // SetSize and Flush do not pass the gate.
    m_gate.Pass(Stall::kWrites);
    return m_inner->WriteAt(offset, buf, len, done);
  }
  NtStatus Append(const void* buf, size_t len) override { return m_inner->Append(buf, len); }
  NtStatus GetSize(uint64_t* size) override { return m_inner->GetSize(size); }
  NtStatus Flush() override { return m_inner->Flush(); }

 private:
  std::unique_ptr<IFile> m_inner;
  CStallGate& m_gate;
};

// A caller's file system in memory whose files under /stuck/ stop
// answering when armed (as a network share whose server went away, or a
// FUSE file system of the caller's).
class CStallingFileSystem final : public IFileSystem {
 public:
  CStallingFileSystem(IFileSystem& inner, CStallGate& gate) : m_inner(inner), m_gate(gate) {}
  NtStatus Open(const std::string& path, FileOpenMode mode,
                std::unique_ptr<IFile>* file) override {
    // Files outside /stuck/ are handed out unwrapped, so their writes cannot stall either.
    if (!Stuck(path)) return m_inner.Open(path, mode, file);
    m_gate.Pass(Stall::kLookups);
    std::unique_ptr<IFile> inner;
    NtStatus status = m_inner.Open(path, mode, &inner);
    // The caller's pointer is set only when the open succeeded; otherwise it keeps what it had.
    if (status == STATUS_SUCCESS) *file = std::make_unique<CStallingFile>(std::move(inner), m_gate);
    return status;
  }
  NtStatus Identify(const std::string& path, FileIdentity* identity) override {
    if (Stuck(path)) m_gate.Pass(Stall::kLookups);
    return m_inner.Identify(path, identity);
  }
  NtStatus RemoveIfSame(const std::string& path, const FileIdentity& identity) override {
    if (Stuck(path)) m_gate.Pass(Stall::kLookups);
    return m_inner.RemoveIfSame(path, identity);
  }

 private:
  // Searching backwards from position 0 can match only at the very start, which makes this a test
  // for a prefix.
  static bool Stuck(const std::string& path) { return path.rfind("/stuck/", 0) == 0; }
  IFileSystem& m_inner;
  CStallGate& m_gate;
};

// A volume host whose mounting and dismounting of file systems stall when
// armed (they read and flush the image).
class CStallingVolumeHost final : public IVolumeHost {
 public:
  explicit CStallingVolumeHost(CStallGate& gate) : m_gate(gate) {}
  NtStatus Publish(const std::string& file_name, std::shared_ptr<DeviceObject> device,
                   uint64_t size, bool read_only) override {
    return m_inner.Publish(file_name, std::move(device), size, read_only);
  }
  void Unpublish(const std::string& file_name) override { m_inner.Unpublish(file_name); }
  NtStatus CreateLetter(const std::string& file_name, char16_t letter, bool read_only,
                        const VolumeOwner& owner) override {
    // The stall comes before the letter is created, so the mount command waits halfway, with the
    // letter not there yet.
    m_gate.Pass(Stall::kMounting);
    return m_inner.CreateLetter(file_name, letter, read_only, owner);
  }
  NtStatus Dismount(char16_t letter, bool force) override {
    m_gate.Pass(Stall::kDismounting);
    return m_inner.Dismount(letter, force);
  }
  void RemoveLetter(char16_t letter) override { m_inner.RemoveLetter(letter); }

 private:
  test::CMemoryVolumeHost m_inner;
  CStallGate& m_gate;
};

// An image command whose file stops answering holds up nobody else: root's
// listing of the mounted images still answers while it waits.
TEST_F(ControlTest, AStalledImageFileHoldsUpNoOtherCommand) {
  // The user's gid is this group and so is the authority's, which is what lets the user's own
  // mounts through.
  constexpr uint32_t kGroup = 4242;
  CGroupAuthority members(kGroup);
  RequestCaller user;
  user.pid = 1;
  user.uid = 1000;
  user.gid = kGroup;
  user.start_time = 1;
  // Good images, one that a case mounts and one mounted before a case.
  for (const char* made : {"/img/b.svf", "/stuck/m.svf"}) {
    CRecordBuilder make;
    // Made through the fixture's own control device and plain file system, so no gate is involved.
    make.Target(made).DiskKey(kPart, 16).U64(670, 524288);
    ASSERT_EQ(Run(kCodeCreateSVF, make).result, STATUS_SUCCESS);
  }
  struct Case {
    const char* name;
    uint32_t code;
    bool as_user;  // else as root
    const char* path;
    Stall stall;
    bool mounted_first;  // path is mounted before the command
  };
  // The cases share m_fs, so their order matters. "create" makes /stuck/a.svf with kPart and the
  // next case changes it to kPart2, so the later mount with kPart fails once it is released and
  // leaves nothing mounted. The password of /stuck/m.svf is changed only in the last case, after
  // the mounts that need kPart.
  const Case cases[] = {
      {"query by a user", kCodeQuerySVFInfo, true, "/stuck/a.svf", Stall::kLookups, false},
      {"remove by a user", kCodeRemoveSvf, true, "/stuck/a.svf", Stall::kLookups, false},
      {"remove by root", kCodeRemoveSvf, false, "/stuck/a.svf", Stall::kLookups, false},
      {"create", kCodeCreateSVF, false, "/stuck/a.svf", Stall::kLookups, false},
      {"change password", kCodeChangeSVFPass, false, "/stuck/a.svf", Stall::kLookups, false},
      {"mount, looking at the file", kCodeMountSVF, true, "/stuck/a.svf", Stall::kLookups,
       false},
      {"mount, mounting its volume", kCodeMountSVF, true, "/img/b.svf", Stall::kMounting, false},
      {"remove, dismounting its volume", kCodeRemoveSvf, true, "/stuck/m.svf",
       Stall::kDismounting, true},
      {"change password, writing a mounted header", kCodeChangeSVFPass, true, "/stuck/m.svf",
       Stall::kWrites, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The gate is declared first and so destroyed last, after the file system, host and control
    // device that refer to it.
    CStallGate gate;
    CStallingFileSystem stalling(m_fs, gate);
    CStallingVolumeHost host(gate);
    CDeviceControl control(m_resolver, m_resolver, &host);
    ASSERT_EQ(control.CreateDevice("\\Device\\SarvoStalled", kDeviceKindControl),
              STATUS_SUCCESS);
    control.SetAuthority(&members);
    // Used from three threads, so the buffer and request are local to the call. A null caller
    // stands for root. The return value is the handler's result, or the request's own status if it
    // did not complete.
    auto dispatch = [&](uint32_t code, const CRecordBuilder& rec, IFileSystem& fs,
                        const RequestCaller* caller) {
      std::vector<uint8_t> out(4096);
      DeviceRequest req;
      req.major = kIrpMjDeviceControl;
      req.control_code = code;
      req.input = rec.bytes().data();
      req.input_length = rec.bytes().size();
      req.output = out.data();
      req.output_length = out.size();
      req.file_system = &fs;
      req.caller = caller;
      CDeviceBase::DispatchRequest(control.device(), req);
      return req.status == STATUS_SUCCESS ? LoadLE32(out.data()) : req.status;
    };
    CRecordBuilder mount;
    mount.Target(c.path).DiskKey(kPart, 16).U16(670, u'K');
    if (c.mounted_first) {
      ASSERT_EQ(dispatch(kCodeMountSVF, mount, stalling, &user), STATUS_SUCCESS);
    }
    CRecordBuilder rec;
    rec.Target(c.path).DiskKey(kPart, 16);
    // The field at 670 depends on the command: an image size, a new key or a drive letter.
    if (c.code == kCodeCreateSVF) rec.U64(670, 524288);
    if (c.code == kCodeChangeSVFPass) rec.Key(670, 674, kPart2, 16);
    if (c.code == kCodeMountSVF) rec.U16(670, u'K');
    gate.Arm(c.stall);
    // The lambda refers to rec and stalling on this stack, so the thread has to be joined before
    // the case ends.
    std::thread stalled([&] { dispatch(c.code, rec, stalling, c.as_user ? &user : nullptr); });
    // The listing must not start before the other command is known to be waiting, or it could pass
    // without meeting a stall.
    ASSERT_TRUE(gate.WaitStalled());
    // Runs on a thread of its own, so a listing that is held up shows as a timeout and does not
    // hang the test.
    auto listing = std::async(std::launch::async, [&] {
      return dispatch(kCodeGetAllSvfInfos, CRecordBuilder(), m_fs, nullptr);
    });
    // The answer is noted while the gate is still closed. Releasing comes before the expectations,
    // because the join and the future would otherwise wait for ever when the listing is blocked.
    const bool answered =
        listing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    gate.Release();
    stalled.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(listing.get(), STATUS_SUCCESS);
    // What the case mounted is taken away again; what it removed is gone.
    CRecordBuilder rm;
    rm.Target(c.path).U32(602, 1);  // forced
    // A mount is left over only where it stalled in mounting, past the lookups. For the other
    // commands the image is still mounted if it was before, unless the command removed it: true
    // for the change of a mounted header, false for the dismounting remove.
    const bool left_mounted = c.code == kCodeMountSVF ? c.stall == Stall::kMounting
                                                      : c.mounted_first &&
                                                            c.code != kCodeRemoveSvf;
    EXPECT_EQ(dispatch(kCodeRemoveSvf, rm, m_fs, nullptr),
              left_mounted ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    ASSERT_EQ(control.DeleteDevice(), STATUS_SUCCESS);
  }
}

TEST_F(ControlTest, SetTraceWritesTheDriversLines) {
  CRecordBuilder t;
  t.Target("/tmp/trace.log").U32(602, 0x1010);
  // For this command offset 602 holds the trace mask, not the length of a key.
  ASSERT_EQ(Run(kCodeSetTrace, t).result, STATUS_SUCCESS);
  EXPECT_EQ(CDriverTrace::Global().mask(), 0x1010u);
  EXPECT_EQ(Run(kCodeGetAllPartInfos, Disk()).result, STATUS_CRYPT_NO_HEADER);
  // Lines may still be buffered, so they are flushed before the file is read.
  CDriverTrace::Global().Flush();
  auto data = m_fs.Get("/tmp/trace.log");
  std::string text(data->bytes.begin(), data->bytes.end());
  EXPECT_NE(text.find("CDeviceControl::GetAllPartInfos Marten: Error:E0050001\n"),
            std::string::npos) << text;
  EXPECT_EQ(text.find("Before ExecuteCmd"), std::string::npos) << "level 1 is off";
  CRecordBuilder off;
  off.Target("/tmp/trace.log").U32(602, 0);
  ASSERT_EQ(Run(kCodeSetTrace, off).result, STATUS_SUCCESS);
  // The trace is global while m_fs goes away with the fixture, so the trace has to let go of the
  // file here.
  CDriverTrace::Global().Release();
}

TEST_F(ControlTest, QueryCanUnload) {
  EXPECT_EQ(Run(kCodeQueryCanUnload, CRecordBuilder()).result, STATUS_SUCCESS);
  // The answer depends on a flag that starts out set; once cleared, unloading is refused.
  m_control->ClearUnloadSafe();
  EXPECT_EQ(Run(kCodeQueryCanUnload, CRecordBuilder()).result, STATUS_UNSUCCESSFUL);
}

}  // namespace
}  // namespace sarvo

namespace sarvo {
namespace {

// The writes the client used to make itself, with a volume host in memory.
class OneWriterTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    // The assignment destroys the control device made by the base class before CreateDevice uses
    // the same name again. The disk and the resolver from the base are kept.
    m_control = std::make_unique<CDeviceControl>(m_resolver, m_resolver, &m_host);
    ASSERT_EQ(m_control->CreateDevice("\\Device\\Sarvo", kDeviceKindControl), STATUS_SUCCESS);
  }
  // An MBR with one plain partition (type 0x83) in sector 0.
  void PlainTable(uint64_t start, uint64_t size) {
    std::fill(Bytes().begin(), Bytes().begin() + 512, 0);
    Bytes()[446 + 4] = 0x83;
    // The table counts in sectors, so start and size must be multiples of 512: 1 MiB becomes 2048
    // and 16 MiB becomes 32,768.
    StoreLE32(Bytes().data() + 446 + 8, static_cast<uint32_t>(start / 512));
    StoreLE32(Bytes().data() + 446 + 12, static_cast<uint32_t>(size / 512));
    Bytes()[510] = 0x55;
    Bytes()[511] = 0xAA;
  }
  // Returns a copy, which keeps the old contents when a later command rewrites the sector.
  std::vector<uint8_t> Sector(uint64_t offset) {
    return std::vector<uint8_t>(Bytes().begin() + offset, Bytes().begin() + offset + 512);
  }
  uint64_t Backup() const { return kDiskSize - kMbrBackupFromEnd; }
  CRecordBuilder Map(uint64_t start, uint64_t size, char16_t letter) {
    return Disk().U64(kRecPlainStart, start).U64(kRecPlainSize, size).U16(kRecPlainLetter, letter);
  }
  // With flags left at 0 the unmap is not forced, so a busy volume refuses it.
  static CRecordBuilder Letter(char16_t letter, uint32_t flags = 0) {
    CRecordBuilder b;
    b.U16(kRecVolumeLetter, letter).U32(kRecUnmapFlags, flags);
    return b;
  }
  static CRecordBuilder Format(char16_t letter, const char* type) {
    CRecordBuilder b;
    b.U16(kRecVolumeLetter, letter);
    b.Bytes(kRecFormatType, reinterpret_cast<const uint8_t*>(type), std::strlen(type));
    return b;
  }

  // Records what it is asked to do as lines of text. Tests read calls() to see both what reached
  // the host and what did not.
  test::CMemoryVolumeHost m_host;
};

TEST_F(OneWriterTest, ConvertingSavesSectorZeroFirstAndOnlyOnce) {
  PlainTable(kMiB, 16 * kMiB);
  const std::vector<uint8_t> table = Sector(0);
  // Refused conversions write nothing, not even the copy.
  m_resolver.Refuse("/dev/sdz", DiskAccess::kLayout, STATUS_DEVICE_BUSY);
  EXPECT_EQ(InitDisk(), STATUS_DEVICE_BUSY);
  m_resolver.Refuse("/dev/sdz", DiskAccess::kLayout, STATUS_SUCCESS);
  EXPECT_EQ(Sector(Backup()), std::vector<uint8_t>(512, 0));
  // The copy goes first, then the header, then the new sector 0.
  m_resolver.KeepLastResolved();
  ASSERT_EQ(InitDisk(), STATUS_SUCCESS);
  EXPECT_EQ(Sector(Backup()), table);
  EXPECT_NE(Sector(0), table);
  std::vector<uint64_t> writes;
  for (const auto& cdb : m_resolver.last_transport("/dev/sdz")->cdbs()) {
    // 0x2A is the SCSI command WRITE(10), which carries its sector number big-endian in bytes 2 to
    // 5. It is widened before the multiplication, since a 32-bit product would overflow from 4 GiB
    // on.
    if (cdb[0] == 0x2A) writes.push_back(uint64_t{LoadBE32(cdb.data() + 2)} * 512);
  }
  // The copy, the header and sector 0 take at least three writes; the header may be split into
  // more.
  ASSERT_GE(writes.size(), 3u);
  EXPECT_EQ(writes.front(), Backup()) << "the copy is the first write";
  EXPECT_EQ(writes.back(), 0u) << "sector 0 is the last";
  EXPECT_EQ(m_host.calls().back(), "reread /dev/sdz");
  // Converted again (a header is there): the header's own table is not
  // saved over the original.
  ASSERT_EQ(Run(kCodeInitDisk, Disk().U32(kRecInitFlags, kInitKeptHeaderConfirmed)).result,
            STATUS_SUCCESS);
  // A second copy would have replaced the user's original table with the one written by the
  // conversion, and RestoreMbr could then no longer bring it back.
  EXPECT_EQ(Sector(Backup()), table);
}

TEST_F(OneWriterTest, RestoreMbrPutsTheTableBackThenErasesTheHeader) {
  // No copy: refused, nothing written.
  std::vector<uint8_t> before = Bytes();
  // Without a copy of the old table there is nothing to put back, so the command fails before it
  // touches sector 0 or the header.
  EXPECT_EQ(Run(kCodeRestoreMbr, Disk()).result, STATUS_FILE_CORRUPT_ERROR);
  EXPECT_EQ(Bytes(), before);
  PlainTable(kMiB, 16 * kMiB);
  const std::vector<uint8_t> table = Sector(0);
  ASSERT_EQ(InitDisk(), STATUS_SUCCESS);
  ASSERT_EQ(AddEncrypted(20 * kMiB, 8 * kMiB, u"v"), STATUS_SUCCESS);
  ASSERT_EQ(Run(kCodeRestoreMbr, Disk()).result, STATUS_SUCCESS);
  EXPECT_EQ(Sector(0), table);
  EXPECT_EQ(Run(kCodeGetAllPartInfos, Disk()).result, STATUS_CRYPT_NO_HEADER);
  // Nothing kept brings the header back: converting does not ask.
  EXPECT_EQ(Run(kCodeCheckInitDisk, Disk()).result, STATUS_SUCCESS);
  // Again on a disk without a header: the table again, and success.
  ASSERT_EQ(Run(kCodeRestoreMbr, Disk()).result, STATUS_SUCCESS);
  EXPECT_EQ(Sector(0), table);
  EXPECT_EQ(m_host.calls().back(), "reread /dev/sdz");
}

TEST_F(OneWriterTest, RestoreMbrCutBetweenItsTwoWritesLeavesBothAndRunsAgain) {
  PlainTable(kMiB, 16 * kMiB);
  const std::vector<uint8_t> table = Sector(0);
  ASSERT_EQ(InitDisk(), STATUS_SUCCESS);
  ASSERT_EQ(AddEncrypted(20 * kMiB, 8 * kMiB, u"v"), STATUS_SUCCESS);
  // The stick is pulled after one sector: sector 0 is written, the header
  // erasure is not.
  m_resolver.TearNextAfterSectors("/dev/sdz", 1);
  EXPECT_NE(Run(kCodeRestoreMbr, Disk()).result, STATUS_SUCCESS);
  // With the header erased first, the same cut would have left neither the old table nor a way to
  // the encrypted partitions.
  EXPECT_EQ(Sector(0), table) << "the old table came first";
  Result list = Run(kCodeGetAllPartInfos, Disk());
  EXPECT_EQ(list.result, STATUS_SUCCESS) << "the header is still there";
  // The result and one entry: the encrypted partition at 20 MiB is still listed.
  EXPECT_EQ(list.count, 4 + kPartBaseInfoEntrySize);
  // Plugged in again: restore-mbr simply runs again.
  ASSERT_EQ(Run(kCodeRestoreMbr, Disk()).result, STATUS_SUCCESS);
  EXPECT_EQ(Sector(0), table);
  EXPECT_EQ(Run(kCodeGetAllPartInfos, Disk()).result, STATUS_CRYPT_NO_HEADER);
  // Pulled before anything: neither changes.
  ASSERT_EQ(Run(kCodeInitDisk, Disk()).result, STATUS_SUCCESS);
  // This is the sector 0 of the new conversion, which differs from the saved table, so a restore
  // that did write would be noticed.
  const std::vector<uint8_t> fresh = Sector(0);
  m_resolver.TearNextAfterSectors("/dev/sdz", 0);
  EXPECT_NE(Run(kCodeRestoreMbr, Disk()).result, STATUS_SUCCESS);
  EXPECT_EQ(Sector(0), fresh);
  EXPECT_EQ(Run(kCodeGetAllPartInfos, Disk()).result, STATUS_SUCCESS);
}

TEST_F(OneWriterTest, PlainVolumesAreMappedOnlyOverPlainPartitions) {
  PlainTable(kMiB, 16 * kMiB);
  // Not the range of a plain partition: the header, the disk from 0, a
  // range reaching past the partition.
  for (const auto& [start, size] : std::vector<std::pair<uint64_t, uint64_t>>{
           {kDiskSize - 2 * kMiB, kMiB}, {0, 4 * kMiB}, {kMiB, 32 * kMiB}, {kMiB, 0},
           {kMiB + 100, kMiB}}) {
    // The range must be a plain partition's own. {1 MiB, 32 MiB} ends at 33 MiB while the
    // partition ends at 17; the last two are an empty range and a start that is not on a sector.
    EXPECT_EQ(Run(kCodeMapPlainVolume, Map(start, size, u'P')).result, STATUS_INVALID_PARAMETER)
        << start << "+" << size;
  }
  EXPECT_EQ(Run(kCodeMapPlainVolume, Map(kMiB, 16 * kMiB, u'1')).result,
            STATUS_OBJECT_NAME_INVALID);
  // None of the refused requests got as far as the host.
  EXPECT_TRUE(m_host.calls().empty());
  ASSERT_EQ(Run(kCodeMapPlainVolume, Map(kMiB, 16 * kMiB, u'P')).result, STATUS_SUCCESS);
  // The host gets start and size in bytes, 1 MiB and 16 MiB. The uid is 0 because Run sets no
  // caller, which counts as root.
  EXPECT_EQ(m_host.calls().back(), "map P /dev/sdz 1048576 16777216 uid 0");
  // Mapped once only.
  EXPECT_EQ(Run(kCodeMapPlainVolume, Map(kMiB, 16 * kMiB, u'Q')).result,
            STATUS_OBJECT_NAME_COLLISION);
  // While it is mapped the layout stays.
  EXPECT_EQ(InitDisk(), STATUS_DEVICE_BUSY);
  // Each command that would change the layout or take the disk away is refused while P is mapped,
  // since the volume would go on using the old range.
  EXPECT_EQ(Run(kCodeRestoreMbr, Disk()).result, STATUS_DEVICE_BUSY);
  EXPECT_EQ(Run(kCodeDeletePartition, Disk().U32(670, 0).U64(674, kMiB)).result,
            STATUS_DEVICE_BUSY);
  EXPECT_EQ(Run(kCodeEjectDisk, Disk()).result, STATUS_DEVICE_BUSY);
  // Busy: the query says so and an unmap without force keeps it.
  m_host.SetBusy(true);
  EXPECT_EQ(Run(kCodeQueryVolumeBusy, Letter(u'P')).result, STATUS_DEVICE_BUSY);
  EXPECT_EQ(Run(kCodeUnmapPlainVolume, Letter(u'P')).result, STATUS_DEVICE_BUSY);
  m_host.SetBusy(false);
  EXPECT_EQ(Run(kCodeQueryVolumeBusy, Letter(u'P')).result, STATUS_SUCCESS);
  // Checked and formatted through the daemon.
  Result check = Run(kCodeCheckVolume, Letter(u'P'));
  EXPECT_EQ(check.result, STATUS_SUCCESS);
  ASSERT_EQ(check.out.size(), 4u);
  EXPECT_EQ(LoadLE32(check.out.data()), 1u) << "fsck's exit status";
  EXPECT_EQ(Run(kCodeFormatVolume, Format(u'P', "ext4")).result, STATUS_SUCCESS);
  EXPECT_EQ(m_host.calls().back(), "format P ext4 uid 0");
  // P is mapped, so this refusal is about the type. An acceptable type with an unknown letter
  // gives STATUS_NOT_FOUND instead.
  EXPECT_EQ(Run(kCodeFormatVolume, Format(u'P', "../../bin/sh")).result,
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Run(kCodeFormatVolume, Format(u'Q', "ext4")).result, STATUS_NOT_FOUND);
  ASSERT_EQ(Run(kCodeUnmapPlainVolume, Letter(u'P')).result, STATUS_SUCCESS);
  EXPECT_EQ(Run(kCodeUnmapPlainVolume, Letter(u'P')).result, STATUS_NOT_FOUND);
  // Nothing mapped: the disk goes.
  ASSERT_EQ(Run(kCodeEjectDisk, Disk()).result, STATUS_SUCCESS);
  EXPECT_EQ(m_host.calls().back(), "eject /dev/sdz");
}

TEST_F(OneWriterTest, ThePartitionTableIsReadOutAndNothingElse) {
  // Sector 0: a primary partition and an extended one at 20 MiB whose
  // chain has two records, the second pointing back at the first.
  PlainTable(kMiB, 8 * kMiB);
  // Fills one 16-byte slot of a table at any sector and signs that sector, so it builds both
  // sector 0 and the records of the chain.
  auto entry = [&](uint64_t sector_at, int slot, uint8_t type, uint32_t lba, uint32_t count) {
    uint8_t* e = Bytes().data() + sector_at + 446 + 16 * slot;
    e[4] = type;
    StoreLE32(e + 8, lba);
    StoreLE32(e + 12, count);
    Bytes()[sector_at + 510] = 0x55;
    Bytes()[sector_at + 511] = 0xAA;
  };
  // 20 MiB is sector 40,960. Links in the chain count from here, so the link to 8192 leads to
  // sector 49,152, which is 24 MiB.
  const uint32_t ext = 20 * kMiB / 512;
  entry(0, 1, 0x05, ext, 20 * kMiB / 512);
  entry(uint64_t{ext} * 512, 0, 0x83, 2048, 2048);
  entry(uint64_t{ext} * 512, 1, 0x05, 8192, 4096);
  entry(uint64_t{ext + 8192} * 512, 0, 0x83, 2048, 2048);
  entry(uint64_t{ext + 8192} * 512, 1, 0x05, 0, 4096);  // back to the first: ends
  std::fill(Bytes().begin() + kMiB, Bytes().begin() + 2 * kMiB, 0x42);  // data, never shown
  // The buffer has room for far more than three sectors, so the size of the reply shows where the
  // walk stopped and not where the space ran out.
  Result r = Run(kCodeReadPartitionTable, Disk(), 2 * kMaxTableSectors * kTableSectorEntrySize);
  ASSERT_EQ(r.result, STATUS_SUCCESS);
  ASSERT_EQ(r.out.size(), 3 * kTableSectorEntrySize);
  const uint64_t want[] = {0, uint64_t{ext} * 512, uint64_t{ext + 8192} * 512};
  for (size_t i = 0; i < 3; ++i) {
    const uint8_t* at = r.out.data() + i * kTableSectorEntrySize;
    EXPECT_EQ(LoadLE64(at), want[i]);
    // Each entry is the byte offset of a sector in eight bytes, followed by the 512 bytes of that
    // sector unchanged.
    EXPECT_EQ(std::vector<uint8_t>(at + 8, at + kTableSectorEntrySize), Sector(want[i]));
  }
  // A boot sector over the whole disk has no chain: sector 0 alone.
  std::fill(Bytes().begin(), Bytes().begin() + 512, 0);
  // EB and 90 at bytes 0 and 2 are how FAT and NTFS boot sectors usually begin. They end in 55 AA
  // just as a partition table does, so that signature alone cannot tell the two apart.
  Bytes()[0] = 0xEB;
  Bytes()[2] = 0x90;
  Bytes()[510] = 0x55;
  Bytes()[511] = 0xAA;
  r = Run(kCodeReadPartitionTable, Disk(), 2 * kMaxTableSectors * kTableSectorEntrySize);
  ASSERT_EQ(r.result, STATUS_SUCCESS);
  EXPECT_EQ(r.out.size(), kTableSectorEntrySize);
}

TEST_F(OneWriterTest, NoPlainVolumeOverAnEncryptedPartition) {
  ASSERT_EQ(InitDisk(), STATUS_SUCCESS);
  ASSERT_EQ(AddEncrypted(kMiB, 8 * kMiB, u"v"), STATUS_SUCCESS);
  // A table edited to give the encrypted partition's bytes to a plain one.
  StoreLE32(Bytes().data() + 446 + 8, 2048);
  // The edited entry covers 1 to 9 MiB, exactly the encrypted partition's range.
  StoreLE32(Bytes().data() + 446 + 12, 8 * kMiB / 512);
  Bytes()[446 + 4] = 0x83;
  // By the table alone this mapping would be valid, since the range matches a plain entry. The
  // conflict is found only by comparing it with the partitions in the header.
  EXPECT_EQ(Run(kCodeMapPlainVolume, Map(kMiB, 8 * kMiB, u'P')).result,
            STATUS_CRYPT_LAYOUT_CONFLICT);
  // The host may have been called while the disk was initialised, so the list need not be empty;
  // it only must hold no line that begins with "map".
  for (const std::string& call : m_host.calls()) EXPECT_EQ(call.rfind("map", 0), std::string::npos);
}

}  // namespace
}  // namespace sarvo
