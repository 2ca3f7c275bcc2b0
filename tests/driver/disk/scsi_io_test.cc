// CScsiIO's CDBs and chunking, the emulated SCSI target, and the SG_IO
// transport's request and status handling (with a fake ioctl).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "driver/base/byte_order.h"
#include "driver/disk/emulated_scsi_target.h"
#include "driver/disk/scsi_io.h"
#include "driver/disk/sg_io_transport.h"
#include "driver/device/device_base.h"
#include "tests/support/fake_thread_ring.h"
#include "tests/support/memory_disk.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

using test::CRecordingTransport;

// A zero-filled disk in memory behind a transport that records the CDBs. The bytes are shared with
// the target's file, so a test can look at them or preset them without sending a command.
struct Disk {
  explicit Disk(uint64_t size) : data(std::make_shared<MemoryFileData>()) {
    data->bytes.assign(size, 0);
    transport = std::make_unique<CRecordingTransport>(
        std::make_unique<CEmulatedScsiTarget>(std::make_unique<CMemoryFile>(data)));
  }
  std::shared_ptr<MemoryFileData> data;
  std::unique_ptr<CRecordingTransport> transport;
};

TEST(ScsiIo, ReadOf196SectorsIsTwoCommands) {
  Disk disk(4 << 20);
  // A command carries at most 128 blocks (64 KiB), so 196 sectors split into 128 and 68.
  std::vector<uint8_t> buf(196 * 512);
  uint64_t done = 0;
  ASSERT_EQ(CScsiIO::ReadRaw(*disk.transport, buf.data(), 1 << 20, buf.size(), &done),
            STATUS_SUCCESS);
  EXPECT_EQ(done, buf.size());
  auto cdbs = disk.transport->cdbs();
  ASSERT_EQ(cdbs.size(), 2u);
  // Bytes 2 to 5 hold the first block and bytes 7 and 8 the block count, both big-endian. Offset 1
  // MiB is block 2048 (0x800) with 128 blocks (0x80); the second command goes on at 0x880 with the
  // other 68 (0x44).
  const std::vector<uint8_t> first = {0x28, 0, 0x00, 0x00, 0x08, 0x00, 0, 0x00, 0x80, 0};
  const std::vector<uint8_t> second = {0x28, 0, 0x00, 0x00, 0x08, 0x80, 0, 0x00, 0x44, 0};
  EXPECT_EQ(cdbs[0], first);
  EXPECT_EQ(cdbs[1], second);
}

TEST(ScsiIo, WritesUseWrite10AndLandInPlace) {
  Disk disk(1 << 20);
  // Rounded down to whole sectors, as an unaligned length would be refused: 70000 / 512 gives 136
  // sectors, or 69632 bytes, which makes one full command and one of 8 blocks.
  auto data = test::PseudoRandomBytes(70000 / 512 * 512, 1);
  uint64_t done = 0;
  ASSERT_EQ(CScsiIO::WriteRaw(*disk.transport, data.data(), 4096, data.size(), &done),
            STATUS_SUCCESS);
  auto cdbs = disk.transport->cdbs();
  ASSERT_EQ(cdbs.size(), 2u);
  EXPECT_EQ(cdbs[0][0], 0x2A);
  // Byte offset 4096 is block 8, and the second command starts 128 blocks later, at 136.
  EXPECT_EQ(LoadBE32(cdbs[0].data() + 2), 8u);
  EXPECT_EQ(cdbs[0][8], 128);
  EXPECT_EQ(LoadBE32(cdbs[1].data() + 2), 8u + 128);
  EXPECT_EQ(0, std::memcmp(disk.data->bytes.data() + 4096, data.data(), data.size()));
}

TEST(ScsiIo, CapacityOf8GiB) {
  // A sparse-free stand-in: a fake transport that answers READ CAPACITY.
  class Fake : public IScsiTransport {
   public:
    NtStatus Execute(const ScsiRequest& r, uint32_t* t) override {
      EXPECT_EQ(r.cdb[0], 0x25);
      EXPECT_TRUE(r.data_in);
      // READ CAPACITY answers with the last block's address, not the number of blocks.
      // ReadCapacity has to add one: 16777216 blocks of 512 bytes are exactly 8 GiB.
      StoreBE32(r.data, 16777215);
      StoreBE32(r.data + 4, 512);
      *t = 8;
      return STATUS_SUCCESS;
    }
  } fake;
  uint64_t size = 0;
  ASSERT_EQ(CScsiIO::ReadCapacity(fake, &size), STATUS_SUCCESS);
  EXPECT_EQ(size, 8ULL << 30);
}

TEST(ScsiIo, RefusalsAndFailures) {
  Disk disk(1 << 20);
  std::vector<uint8_t> buf(4096);
  // Not zero at the start, so that a count of 0 has to be written by ReadRaw.
  uint64_t done = 7;
  struct Case {
    const char* what;
    // The block address has 32 bits, so 2^32 blocks of 512 bytes, or 2 TiB, is the limit. The last
    // row starts on the final addressable block and needs one more, which must be refused instead
    // of wrapping to block 0.
    uint64_t offset, length;
  } cases[] = {
      {"unaligned offset", 100, 512},
      {"unaligned length", 0, 100},
      {"beyond 2 TiB", (2ULL << 40), 512},
      {"crossing 2 TiB", (2ULL << 40) - 512, 1024},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CScsiIO::ReadRaw(*disk.transport, buf.data(), c.offset, c.length, &done),
              STATUS_INVALID_PARAMETER) << c.what;
  }
  // Checked before the reads below, which do reach the disk and are recorded.
  EXPECT_TRUE(disk.transport->cdbs().empty()) << "nothing reaches the disk";
  // Past the end of the medium.
  EXPECT_EQ(CScsiIO::ReadRaw(*disk.transport, buf.data(), (1 << 20) - 512, 1024, &done),
            STATUS_NONEXISTENT_SECTOR);
  // A failed second chunk ends the transfer; no count is reported.
  std::vector<uint8_t> big(3 * 65536);
  // The three chunks need three commands; the first passes and the second fails.
  disk.transport->FailAfter(1, STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(CScsiIO::ReadRaw(*disk.transport, big.data(), 0, big.size(), &done),
            STATUS_DEVICE_DATA_ERROR);
  // The first 64 KiB did arrive in the buffer, yet the count is 0: after a failure a caller cannot
  // tell from it how far the transfer got.
  EXPECT_EQ(done, 0u);
}

TEST(ScsiIo, SynchronizeCacheReachesTheBackingFile) {
  // A file that counts its flushes, or fails them.
  class CountingFile final : public IFile {
   public:
    // The comma operator sets the count and then returns 0, which is STATUS_SUCCESS; the other
    // overrides written like this work the same way.
    NtStatus ReadAt(uint64_t, void*, size_t, size_t* done) override { return *done = 0, 0; }
    NtStatus WriteAt(uint64_t, const void*, size_t len, size_t* done) override {
      return *done = len, 0;
    }
    NtStatus Append(const void*, size_t) override { return STATUS_NOT_SUPPORTED; }
    NtStatus GetSize(uint64_t* size) override { return *size = 1 << 20, 0; }
    // A flush that is made to fail is counted as well.
    NtStatus Flush() override { return ++flushes, result; }
    int flushes = 0;
    NtStatus result = STATUS_SUCCESS;
  };
  auto owned = std::make_unique<CountingFile>();
  // The target takes ownership of the file, so this pointer is for looking in and is valid as long
  // as the transport lives.
  CountingFile* file = owned.get();
  CRecordingTransport transport(std::make_unique<CEmulatedScsiTarget>(std::move(owned)));
  ASSERT_EQ(CScsiIO::SynchronizeCache(transport), STATUS_SUCCESS);
  EXPECT_EQ(file->flushes, 1);
  ASSERT_EQ(transport.cdbs().size(), 1u);
  // Block 0 with a count of 0 asks for the whole medium to be flushed, not for nothing.
  EXPECT_EQ(transport.cdbs()[0], (std::vector<uint8_t>{0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  file->result = STATUS_DEVICE_DATA_ERROR;
  // A flush that failed must reach the caller, since data may not be stored; compare the refusal
  // below, which counts as success.
  EXPECT_EQ(CScsiIO::SynchronizeCache(transport), STATUS_DEVICE_DATA_ERROR);
  // A device with no cache to flush refuses the command: nothing to do.
  transport.FailAfter(0, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(CScsiIO::SynchronizeCache(transport), STATUS_SUCCESS);
}

TEST(EmulatedScsiTarget, DecodesOnlyWhatItKnows) {
  Disk disk(1 << 20);
  uint8_t data[512];
  uint32_t moved = 0;
  ScsiRequest r;
  r.cdb[0] = 0x12;  // INQUIRY
  r.data = data;
  r.length = 36;
  // The recording transport passes the command on, so the status is the target's own: an opcode it
  // does not know is refused, not answered with empty data.
  EXPECT_EQ(disk.transport->Execute(r, &moved), STATUS_INVALID_DEVICE_REQUEST);
  ScsiRequest mismatch;
  // The block count in the CDB and the length of the buffer must agree. Going by the CDB alone
  // would write 1024 bytes into a buffer of 512.
  CScsiIO::BuildReadWrite10(mismatch.cdb, true, 0, 2);
  mismatch.data = data;
  mismatch.length = 512;  // says 2 blocks, carries 1
  EXPECT_EQ(disk.transport->Execute(mismatch, &moved), STATUS_INVALID_PARAMETER);
  ScsiRequest direction;
  CScsiIO::BuildReadWrite10(direction.cdb, true, 0, 1);
  // The CDB is a read while the request says data goes out to the device; the target refuses the
  // contradiction and does not pick one of the two.
  direction.data_in = false;
  direction.data = data;
  direction.length = 512;
  EXPECT_EQ(disk.transport->Execute(direction, &moved), STATUS_INVALID_PARAMETER);
  ScsiRequest cap;
  cap.cdb[0] = 0x25;
  cap.data = data;
  cap.length = 8;
  ASSERT_EQ(disk.transport->Execute(cap, &moved), STATUS_SUCCESS);
  // 1 MiB holds 2048 blocks, so the last address is 2047.
  EXPECT_EQ(LoadBE32(data), (1u << 20) / 512 - 1);
  EXPECT_EQ(LoadBE32(data + 4), 512u);
}

TEST(EmulatedScsiTarget, BatchesEqualSingleCommands) {
  Disk disk(1 << 20);
  auto data = test::PseudoRandomBytes(3 * 65536, 4);
  // Three writes: two adjacent with adjacent buffers, one elsewhere.
  std::vector<uint8_t> other = test::PseudoRandomBytes(65536, 5);
  ScsiRequest r[3];
  // Blocks 8 to 135 and 136 to 263, with buffers that follow each other as well: the pair can be
  // moved as one piece. The third write starts at block 1000 from a separate buffer.
  CScsiIO::BuildReadWrite10(r[0].cdb, false, 8, 128);
  CScsiIO::BuildReadWrite10(r[1].cdb, false, 8 + 128, 128);
  CScsiIO::BuildReadWrite10(r[2].cdb, false, 1000, 128);
  for (int i = 0; i < 3; ++i) {
    r[i].data_in = false;
    r[i].length = 65536;
  }
  r[0].data = data.data();
  r[1].data = data.data() + 65536;
  r[2].data = other.data();
  uint64_t moved = 0;
  ASSERT_EQ(disk.transport->ExecuteBatch(r, 3, &moved), STATUS_SUCCESS);
  EXPECT_EQ(moved, 3u * 65536);
  // The two adjacent writes are compared as one stretch of 128 KiB, so a gap or an overlap where
  // they meet would show.
  EXPECT_EQ(0, std::memcmp(disk.data->bytes.data() + 8 * 512, data.data(), 2 * 65536));
  EXPECT_EQ(0, std::memcmp(disk.data->bytes.data() + 1000 * 512, other.data(), 65536));
  // A run that leaves the medium fails on the command that does.
  ScsiRequest past[2];
  std::vector<uint8_t> buf(2 * 65536);
  // Blocks 1792 to 1919, and then 1920 to 2047: the second read ends exactly on the last block,
  // which is still allowed.
  CScsiIO::BuildReadWrite10(past[0].cdb, true, 2048 - 256, 128);
  CScsiIO::BuildReadWrite10(past[1].cdb, true, 2048 - 128, 128);
  past[0].data = buf.data();
  past[1].data = buf.data() + 65536;
  past[0].length = past[1].length = 65536;
  EXPECT_EQ(disk.transport->ExecuteBatch(past, 2, &moved), STATUS_SUCCESS);
  // Now the second read covers blocks 1984 to 2111 and runs 64 blocks past the end, while the
  // first one stays valid.
  CScsiIO::BuildReadWrite10(past[1].cdb, true, 2048 - 64, 128);
  EXPECT_EQ(disk.transport->ExecuteBatch(past, 2, &moved), STATUS_NONEXISTENT_SECTOR);
}

TEST(EmulatedScsiTarget, QueuedCommandsEachGetTheirOwnResult) {
  Disk disk(1 << 20);  // 2048 blocks
  const auto a = test::PseudoRandomBytes(2 * 65536, 6);
  const auto b = test::PseudoRandomBytes(4096, 7);
  // Filled with a known byte so that the read of blocks 1500 to 1515, which no write here touches,
  // has something to compare with.
  disk.data->bytes.assign(1 << 20, 0x5A);
  std::vector<uint8_t> read_back(8192), past(4096);
  ScsiRequest r[6];
  // 0, 1: adjacent writes with adjacent buffers (one transfer); 2: another
  // write; 3: a read of untouched blocks; 4: a read off the medium; 5: an
  // unknown command.
  CScsiIO::BuildReadWrite10(r[0].cdb, false, 0, 128);
  CScsiIO::BuildReadWrite10(r[1].cdb, false, 128, 128);
  CScsiIO::BuildReadWrite10(r[2].cdb, false, 1000, 8);
  CScsiIO::BuildReadWrite10(r[3].cdb, true, 1500, 16);
  // Blocks 2044 to 2051 on a medium that ends at 2047: half of the command would fit, but it fails
  // whole and reports 0 bytes moved.
  CScsiIO::BuildReadWrite10(r[4].cdb, true, 2044, 8);
  r[5].cdb[0] = 0x12;  // INQUIRY
  // A request has one data pointer for both directions, hence the cast for a source that is const.
  r[0].data = const_cast<uint8_t*>(a.data());
  r[1].data = const_cast<uint8_t*>(a.data()) + 65536;
  r[2].data = const_cast<uint8_t*>(b.data());
  r[3].data = read_back.data();
  r[4].data = past.data();
  r[5].data = past.data();
  const uint32_t lengths[6] = {65536, 65536, 4096, 8192, 4096, 36};
  for (int i = 0; i < 6; ++i) {
    r[i].data_in = i >= 3;
    r[i].length = lengths[i];
  }
  std::vector<NtStatus> statuses;
  std::vector<uint32_t> moved;
  std::promise<void> finished;
  // The requests are copied into the submission but their buffers are not, so the buffers must
  // live until the callback has run.
  disk.transport->SubmitQueued(std::vector<ScsiRequest>(r, r + 6),
                               [&](const std::vector<NtStatus>& s, const std::vector<uint32_t>& m) {
                                 statuses = s;
                                 moved = m;
                                 finished.set_value();
                               });
  // The results are stored before set_value, so once the wait returns they are complete and can be
  // read here without a lock.
  finished.get_future().wait();
  ASSERT_EQ(statuses.size(), 6u);
  const NtStatus expected[6] = {STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS,
                                STATUS_NONEXISTENT_SECTOR, STATUS_INVALID_DEVICE_REQUEST};
  const uint32_t expected_moved[6] = {65536, 65536, 4096, 8192, 0, 0};
  for (int i = 0; i < 6; ++i) {
    // A command that fails does not spoil its neighbours: the first four succeed although the last
    // two, from the same submission, do not.
    EXPECT_EQ(statuses[i], expected[i]) << i;
    EXPECT_EQ(moved[i], expected_moved[i]) << i;
  }
  EXPECT_EQ(0, std::memcmp(disk.data->bytes.data(), a.data(), a.size()));
  EXPECT_EQ(0, std::memcmp(disk.data->bytes.data() + 1000 * 512, b.data(), b.size()));
  EXPECT_EQ(read_back, std::vector<uint8_t>(8192, 0x5A));
  // Every command was seen.
  EXPECT_EQ(disk.transport->cdbs().size(), 6u);
}

TEST(EmulatedScsiTarget, SubmittedCommandsFinishOnTheTargetsThreads) {
  auto data = std::make_shared<MemoryFileData>();
  data->bytes.assign(1 << 20, 0);
  std::mutex m;
  std::condition_variable cv;
  int finished = 0;
  // One slot for each submission, all made up front, since the callbacks and requests refer to
  // them while the loop is still submitting.
  std::vector<std::vector<NtStatus>> results(64);
  std::vector<std::vector<uint8_t>> buffers(64, std::vector<uint8_t>(4096));
  {
    // The target lives in an inner block and its file shares the bytes with the test, so the
    // contents can be checked after the target is gone.
    CEmulatedScsiTarget target(std::make_unique<CMemoryFile>(data));
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> on_caller{0};
    for (int i = 0; i < 64; ++i) {
      std::fill(buffers[i].begin(), buffers[i].end(), static_cast<uint8_t>(i));
      // Submission i writes blocks i * 8 to i * 8 + 7, so no two overlap and the order in which
      // they finish does not matter. The last starts at block 2047 and runs seven blocks off the
      // end.
      std::vector<ScsiRequest> r(1);
      // The last one asks for blocks off the medium.
      CScsiIO::BuildReadWrite10(r[0].cdb, false, i == 63 ? 2047 : i * 8, 8);
      r[0].data_in = false;
      r[0].data = buffers[i].data();
      r[0].length = 4096;
      target.SubmitQueued(std::move(r), [&, i](const std::vector<NtStatus>& statuses,
                                              const std::vector<uint32_t>&) {
        // Counted before the lock is taken, hence the atomic.
        if (std::this_thread::get_id() == caller) ++on_caller;
        std::lock_guard<std::mutex> lock(m);
        // The result is stored under the same lock as the counter, so when the waiter sees 64
        // every slot is filled.
        results[i] = statuses;
        ++finished;
        cv.notify_all();
      });
    }
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return finished == 64; });
    EXPECT_EQ(on_caller.load(), 0);
  }
  for (int i = 0; i < 63; ++i) {
    ASSERT_EQ(results[i].size(), 1u);
    EXPECT_EQ(results[i][0], STATUS_SUCCESS) << i;
    // Submission i starts at byte i * 4096; one byte inside its area is enough, as each buffer is
    // filled with a single value.
    EXPECT_EQ(data->bytes[i * 4096 + 100], static_cast<uint8_t>(i));
  }
  EXPECT_EQ(results[63][0], STATUS_NONEXISTENT_SECTOR);
}

// An emulated target over a 1 MiB file (2048 blocks) of a temp folder,
// filled with known bytes, for submissions from a thread that serves a
// ring.
class RingTarget : public ::testing::Test {
 protected:
  static constexpr size_t kSize = 1 << 20;
  void SetUp() override {
    std::unique_ptr<IFile> file;
    // A real file, because a transfer on the ring needs a descriptor, which a file in memory does
    // not have.
    ASSERT_EQ(PosixFileSystem().Open(m_dir.path() + "/disk", FileOpenMode::kCreateNew, &file),
              STATUS_SUCCESS);
    m_content = test::PseudoRandomBytes(kSize, 40);
    size_t done = 0;
    ASSERT_EQ(file->WriteAt(0, m_content.data(), kSize, &done), STATUS_SUCCESS);
    // Fetched before the file is moved into the target. The file still owns the descriptor, so it
    // must not be closed here and is good as long as m_target lives.
    m_fd = file->NativeFd();
    ASSERT_GE(m_fd, 0);
    m_target = std::make_unique<CEmulatedScsiTarget>(std::move(file));
  }
  std::vector<uint8_t> FileBytes(uint64_t offset, size_t n) const {
    std::vector<uint8_t> out(n);
    // Reads by the descriptor, past the target and its queues, so a test sees what is in the file
    // at that moment.
    EXPECT_EQ(pread(m_fd, out.data(), n, static_cast<off_t>(offset)), static_cast<ssize_t>(n));
    return out;
  }
  std::vector<uint8_t> Content(uint64_t offset, size_t n) const {
    // The bytes SetUp wrote. They stay as they were when a test writes to the file, and so show
    // whether an area is still untouched.
    return std::vector<uint8_t>(m_content.begin() + offset, m_content.begin() + offset + n);
  }
  static ScsiRequest Command(bool read, uint32_t lba, uint16_t blocks, uint8_t* data) {
    ScsiRequest r;
    CScsiIO::BuildReadWrite10(r.cdb, read, lba, blocks);
    r.data_in = read;
    r.data = data;
    // Kept in step with the block count, since the target refuses a mismatch; tests that want one
    // change the request afterwards.
    r.length = blocks * 512u;
    return r;
  }
  // What a submission's done was given.
  struct Result {
    // A count and not a flag, so that a done called twice is noticed as well as one called too
    // early.
    int calls = 0;
    std::thread::id thread;
    std::vector<NtStatus> statuses;
    std::vector<uint32_t> moved;
  };
  // The callback keeps the bare pointer, so the Result must outlive the submission.
  static IScsiTransport::QueuedDone Record(Result* result) {
    return [result](const std::vector<NtStatus>& s, const std::vector<uint32_t>& m) {
      ++result->calls;
      result->thread = std::this_thread::get_id();
      result->statuses = s;
      result->moved = m;
    };
  }
  // The same commands through SubmitQueued (on the target's threads).
  Result Queued(std::vector<ScsiRequest> requests) {
    // Fills in the statuses and byte counts alone; calls and thread keep their defaults and are
    // not for comparing.
    Result result;
    std::promise<void> finished;
    m_target->SubmitQueued(std::move(requests),
                           [&](const std::vector<NtStatus>& s, const std::vector<uint32_t>& m) {
                             result.statuses = s;
                             result.moved = m;
                             finished.set_value();
                           });
    // The callback refers to locals of this function, so it must have run before they go away.
    finished.get_future().wait();
    return result;
  }

  // Declared ahead of m_target and so destroyed after it: the folder object outlives the file the
  // target holds open.
  test::TempDir m_dir;
  std::vector<uint8_t> m_content;
  int m_fd = -1;
  std::unique_ptr<CEmulatedScsiTarget> m_target;
  // Takes part only while a ScopedThreadRing installs it for the thread; without one, submissions
  // run as if there were no ring.
  test::CFakeThreadRing m_ring;
};

TEST_F(RingTarget, AdjacentCommandsAreOneRingTransferFinishedLaterOnTheThread) {
  test::ScopedThreadRing on_ring(&m_ring);
  // These buffers start on a sector boundary, which the ring path needs; a command whose buffer
  // does not is carried out at once instead, as a later test shows.
  TransferBuffer a(2 * 65536), read_back(8192), other(4096);
  const auto written = test::PseudoRandomBytes(a.size(), 41);
  std::copy(written.begin(), written.end(), a.begin());
  // 0, 1: adjacent writes with adjacent buffers; 2: a read elsewhere; 3: a
  // read of the blocks after it into a buffer that does not follow.
  std::vector<ScsiRequest> r = {Command(false, 0, 128, a.data()),
                                Command(false, 128, 128, a.data() + 65536),
                                Command(true, 1500, 16, read_back.data()),
                                Command(true, 1516, 8, other.data())};
  Result result;
  m_target->SubmitOnThread(r, Record(&result));
  EXPECT_EQ(result.calls, 0) << "nothing is done before the ring says so";
  // Four commands make three transfers. The last two are adjacent on the disk (1500 + 16 = 1516),
  // but their buffers are not, so they stay apart.
  ASSERT_EQ(m_ring.pending(), 3u);
  EXPECT_TRUE(m_ring.at(0).write);
  EXPECT_EQ(m_ring.at(0).fd, m_fd);
  EXPECT_EQ(m_ring.at(0).buf, a.data());
  EXPECT_EQ(m_ring.at(0).len, 2u * 65536);
  EXPECT_EQ(m_ring.at(0).offset, 0u);
  EXPECT_FALSE(m_ring.at(1).write);
  EXPECT_EQ(m_ring.at(1).len, 8192u);
  EXPECT_EQ(m_ring.at(1).offset, 1500u * 512);
  EXPECT_EQ(m_ring.at(2).buf, other.data());
  EXPECT_EQ(m_ring.at(2).offset, 1516u * 512);
  EXPECT_EQ(FileBytes(0, a.size()), Content(0, a.size())) << "not written yet";
  // Finished in another order than queued: done once, after the last.
  m_ring.Run(2);
  // A finished transfer leaves the queue and those behind it move up, so going from the back keeps
  // the lower indices valid.
  m_ring.Run(1);
  EXPECT_EQ(result.calls, 0);
  m_ring.Run(0);
  ASSERT_EQ(result.calls, 1);
  EXPECT_EQ(result.thread, std::this_thread::get_id());
  EXPECT_EQ(result.statuses, std::vector<NtStatus>(4, STATUS_SUCCESS));
  // Counts are given for each command, not each transfer: the 131072 bytes of the joined write are
  // shared out as 65536 and 65536.
  EXPECT_EQ(result.moved, (std::vector<uint32_t>{65536, 65536, 8192, 4096}));
  EXPECT_EQ(FileBytes(0, a.size()), written);
  EXPECT_TRUE(std::equal(read_back.begin(), read_back.end(), m_content.begin() + 1500 * 512));
  EXPECT_TRUE(std::equal(other.begin(), other.end(), m_content.begin() + 1516 * 512));
}

TEST_F(RingTarget, AShortOrFailedRingTransferIsCarriedOutAgainCommandByCommand) {
  // Each run comes back short (part of it moved) or failed without moving
  // anything (EIO, EINVAL as O_DIRECT gives it): the commands are carried
  // out again one by one, so every byte lands (or is read) after all.
  struct Case {
    const char* what;
    int error;  // 0: short
  } cases[] = {{"short", 0}, {"EIO", EIO}, {"EINVAL", EINVAL}};
  test::ScopedThreadRing on_ring(&m_ring);
  uint32_t seed = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TransferBuffer a(2 * 65536), read_back(16384);
    // A new seed for each case, so that bytes left in the file by the case before cannot pass for
    // this one's.
    const auto written = test::PseudoRandomBytes(a.size(), ++seed);
    std::copy(written.begin(), written.end(), a.begin());
    std::vector<ScsiRequest> r = {Command(false, 256, 128, a.data()),
                                  Command(false, 384, 128, a.data() + 65536),
                                  Command(true, 1000, 16, read_back.data()),
                                  Command(true, 1016, 16, read_back.data() + 8192)};
    Result result;
    m_target->SubmitOnThread(r, Record(&result));
    // The writes to blocks 256 to 511 join into one run and the reads of 1000 to 1031 into
    // another; the reads stay clear of the writes and can be compared with the original content.
    ASSERT_EQ(m_ring.pending(), 2u);
    for (int k = 0; k < 2; ++k) {
      if (c.error == 0) {
        // Index 0 both times, because the first transfer has left the queue by the second round.
        // 4096 bytes is less than either run holds.
        m_ring.RunShort(0, 4096);
      } else {
        m_ring.Fail(0, c.error);
      }
    }
    ASSERT_EQ(result.calls, 1);
    EXPECT_EQ(result.statuses, std::vector<NtStatus>(4, STATUS_SUCCESS));
    // Full counts, although the ring itself moved 4096 bytes of each run or none at all.
    EXPECT_EQ(result.moved, (std::vector<uint32_t>{65536, 65536, 8192, 8192}));
    EXPECT_EQ(FileBytes(256 * 512, a.size()), written);
    EXPECT_TRUE(std::equal(read_back.begin(), read_back.end(), m_content.begin() + 1000 * 512));
  }
}

TEST_F(RingTarget, AShortRingTransferGivesEachCommandItsOwnStatus) {
  // Two adjacent reads at the end of the medium, which shrinks while they
  // are on the ring: the read comes back short, and carried out again the
  // first command succeeds while the second is off the medium, as
  // SubmitQueued reports them.
  test::ScopedThreadRing on_ring(&m_ring);
  TransferBuffer buf(2 * 65536);
  // Blocks 1792 to 1919 and 1920 to 2047, the last 256 of the medium.
  std::vector<ScsiRequest> r = {Command(true, 1792, 128, buf.data()),
                                Command(true, 1920, 128, buf.data() + 65536)};
  Result result;
  m_target->SubmitOnThread(r, Record(&result));
  // The submission has to be on the ring before the file shrinks; submitted afterwards, the second
  // read would already be off the medium and nothing would be queued.
  ASSERT_EQ(m_ring.pending(), 1u);
  EXPECT_EQ(m_ring.at(0).len, 2u * 65536);
  // Cut at block 1920, exactly where the two commands meet, so the first still has all its data
  // and the second has none.
  ASSERT_EQ(ftruncate(m_fd, 1920 * 512), 0);
  m_ring.Run(0);
  ASSERT_EQ(result.calls, 1);
  EXPECT_EQ(result.statuses, (std::vector<NtStatus>{STATUS_SUCCESS, STATUS_NONEXISTENT_SECTOR}));
  EXPECT_EQ(result.moved, (std::vector<uint32_t>{65536, 0}));
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 65536, m_content.begin() + 1792 * 512));
  // The file is still short, so SubmitQueued meets the same medium and has to report the same.
  const Result queued = Queued(r);
  EXPECT_EQ(result.statuses, queued.statuses);
  EXPECT_EQ(result.moved, queued.moved);
}

TEST_F(RingTarget, SubmissionsTheRingCannotTakeAreCarriedOutAtOnce) {
  // Each submission holds a write of fresh bytes to blocks 8..15 and
  // something the ring cannot carry as it is (or there is no ring): all of
  // it is carried out before SubmitOnThread returns, nothing is queued,
  // and the statuses are SubmitQueued's.
  TransferBuffer data(4096), buf(65536 + 4096);
  struct Case {
    const char* what;
    bool ring;
    // Builds the command that keeps the submission off the ring; the write in front of it is valid
    // in every case.
    std::function<ScsiRequest()> second;
  } cases[] = {
      {"a read off the medium", true, [&] { return Command(true, 2044, 8, buf.data()); }},
      {"a buffer off a sector boundary", true,
       [&] { return Command(true, 100, 8, buf.data() + 100); }},
      {"an unknown command", true,
       [&] {
         ScsiRequest r;
         r.cdb[0] = 0x12;  // INQUIRY
         r.data = buf.data();
         r.length = 36;
         return r;
       }},
      {"a length that is not the blocks'", true,
       [&] {
         // The CDB asks for two blocks while the length carries one.
         ScsiRequest r = Command(true, 100, 2, buf.data());
         r.length = 512;
         return r;
       }},
      {"a direction that is not the command's", true,
       [&] {
         // A read by its CDB, marked as sending data out.
         ScsiRequest r = Command(true, 100, 1, buf.data());
         r.data_in = false;
         return r;
       }},
      {"no ring", false, [&] { return Command(true, 100, 8, buf.data()); }},
  };
  uint32_t seed = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto fresh = test::PseudoRandomBytes(data.size(), ++seed);
    std::copy(fresh.begin(), fresh.end(), data.begin());
    std::vector<ScsiRequest> r = {Command(false, 8, 8, data.data()), c.second()};
    Result result;
    {
      // Installs the ring for the cases that want one and takes it away at the end of the block,
      // before Queued runs.
      std::optional<test::ScopedThreadRing> on_ring;
      if (c.ring) on_ring.emplace(&m_ring);
      m_target->SubmitOnThread(r, Record(&result));
    }
    EXPECT_EQ(result.calls, 1) << "done before returning";
    EXPECT_TRUE(m_ring.queued().empty());
    EXPECT_EQ(FileBytes(8 * 512, data.size()), fresh);
    // Running the submission a second time does no harm: it writes the same bytes to the same
    // blocks.
    const Result queued = Queued(r);
    EXPECT_EQ(result.statuses, queued.statuses);
    EXPECT_EQ(result.moved, queued.moved);
    // Equal statuses alone would also hold if both ways failed the write because of the command
    // behind it.
    EXPECT_EQ(result.statuses[0], STATUS_SUCCESS);
  }
  // A file without a descriptor (in memory) is served the same way.
  auto bytes = std::make_shared<MemoryFileData>();
  bytes->bytes.assign(kSize, 0);
  // The ring is installed below all the same, so what keeps this write off it is the missing
  // descriptor.
  CEmulatedScsiTarget memory(std::make_unique<CMemoryFile>(bytes));
  test::ScopedThreadRing on_ring(&m_ring);
  Result result;
  memory.SubmitOnThread({Command(false, 8, 8, data.data())}, Record(&result));
  EXPECT_EQ(result.calls, 1);
  EXPECT_EQ(result.statuses, std::vector<NtStatus>{STATUS_SUCCESS});
  EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes->bytes.begin() + 8 * 512));
  EXPECT_TRUE(m_ring.queued().empty());
}

TEST_F(RingTarget, ARunTheRingRefusesIsCarriedOutAtOnce) {
  // The ring takes the second run but not the first: the first is carried
  // out before SubmitOnThread returns, and done waits for the second.
  test::ScopedThreadRing on_ring(&m_ring);
  TransferBuffer first(4096), second(4096);
  std::fill(first.begin(), first.end(), 0x11);
  std::fill(second.begin(), second.end(), 0x22);
  // Blocks 0 to 7 and 100 to 107 do not touch, so they are two runs and the ring can refuse one
  // without the other.
  std::vector<ScsiRequest> r = {Command(false, 0, 8, first.data()),
                                Command(false, 100, 8, second.data())};
  m_ring.RefuseNext(1);
  Result result;
  m_target->SubmitOnThread(r, Record(&result));
  // Already written although done has not been called: part of a submission can be in the file
  // before its result is reported.
  EXPECT_EQ(FileBytes(0, 4096), std::vector<uint8_t>(4096, 0x11));
  ASSERT_EQ(m_ring.pending(), 1u);
  EXPECT_EQ(m_ring.at(0).buf, second.data());
  EXPECT_EQ(result.calls, 0);
  // The queued run has not touched the file yet; its old content is still there.
  EXPECT_EQ(FileBytes(100 * 512, 4096), Content(100 * 512, 4096));
  m_ring.Run(0);
  ASSERT_EQ(result.calls, 1);
  EXPECT_EQ(result.statuses, std::vector<NtStatus>(2, STATUS_SUCCESS));
  EXPECT_EQ(result.moved, (std::vector<uint32_t>{4096, 4096}));
  EXPECT_EQ(FileBytes(100 * 512, 4096), std::vector<uint8_t>(4096, 0x22));
}

TEST(SgIoTransport, BuildsTheHeaderAndMapsStatus) {
  // The CDB is copied during the call because the header holds just a pointer to it, which need
  // not be valid once Execute returns.
  struct Seen {
    sg_io_hdr_t hdr;
    std::vector<uint8_t> cdb;
  } seen{};
  // The fake reads these three by reference, so the cases below change the answer without making a
  // new transport.
  unsigned char answer_status = 0;
  unsigned short host = 0;
  uint8_t sense_key = 0;
  // The fake stands in for the ioctl and ignores the descriptor, so -1 will do.
  CSgIoTransport t(-1, [&](int, sg_io_hdr_t* h) {
    seen.hdr = *h;
    seen.cdb.assign(h->cmdp, h->cmdp + h->cmd_len);
    h->status = answer_status;
    h->host_status = host;
    // Tells the transport whether there is a status to look at, as the SG driver does.
    h->info = (answer_status || host) ? SG_INFO_CHECK : SG_INFO_OK;
    if (answer_status) {
      auto* sense = static_cast<unsigned char*>(h->sbp);
      sense[0] = 0x70;
      // The sense key, by which failures with the same status are told apart, is in byte 2 of this
      // sense format.
      sense[2] = sense_key;
      h->sb_len_wr = 18;
    }
    // No bytes left over, so the transport reports the full 65536 as moved.
    h->resid = 0;
    return 0;
  });
  uint8_t buf[65536];
  ScsiRequest r;
  CScsiIO::BuildReadWrite10(r.cdb, false, 2048, 128);
  r.data_in = false;
  r.data = buf;
  r.length = sizeof(buf);
  uint32_t moved = 0;
  ASSERT_EQ(t.Execute(r, &moved), STATUS_SUCCESS);
  EXPECT_EQ(moved, sizeof(buf));
  EXPECT_EQ(seen.hdr.interface_id, 'S');
  EXPECT_EQ(seen.hdr.dxfer_direction, SG_DXFER_TO_DEV);
  // The header's timeout is in milliseconds: a command gets five seconds.
  EXPECT_EQ(seen.hdr.timeout, 5000u);
  EXPECT_EQ(seen.hdr.cmd_len, 10);
  EXPECT_EQ(seen.hdr.dxfer_len, sizeof(buf));
  EXPECT_EQ(seen.cdb[0], 0x2A);
  // The first three rows share one device status and differ in the sense key. The last has a good
  // device status and no sense data, so the host status alone must make it fail.
  struct Case {
    unsigned char status;
    unsigned short host;
    uint8_t key;
    NtStatus expect;
  } cases[] = {
      {2, 0, 0x05, STATUS_INVALID_DEVICE_REQUEST},
      {2, 0, 0x07, STATUS_MEDIA_WRITE_PROTECTED},
      {2, 0, 0x03, STATUS_DEVICE_DATA_ERROR},
      {0, 0x03, 0, 0xC00000B5},
  };
  for (const Case& c : cases) {
    answer_status = c.status;
    host = c.host;
    sense_key = c.key;
    EXPECT_EQ(t.Execute(r, &moved), c.expect);
  }
}

}  // namespace
}  // namespace sarvo
