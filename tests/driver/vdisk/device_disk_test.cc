// Virtual disks in memory: queue order, the back ends' addressing and
// refusals, the disk control codes, removal, and the mount commands of the
// control device with a host that records what it was asked to do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <set>
#include <thread>
#include <tuple>

#include "driver/base/byte_order.h"
#include "driver/control/control_client.h"
#include "driver/control/device_control.h"
#include "driver/disk/sg_io_transport.h"
#include "driver/format/crypt_header.h"
#include "driver/vdisk/device_disk.h"
#include "tests/support/fake_thread_ring.h"
#include "tests/support/memory_disk.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

constexpr uint64_t kMiB = 1 << 20;

class FakeHost : public IVolumeHost {
 public:
  NtStatus Publish(const std::string& name, std::shared_ptr<DeviceObject>, uint64_t size,
                   bool) override {
    published[name] = size;
    return STATUS_SUCCESS;
  }
  void Unpublish(const std::string& name) override { published.erase(name); }
  NtStatus CreateLetter(const std::string&, char16_t letter, bool, const VolumeOwner&) override {
    if (letters.count(letter)) return STATUS_OBJECT_NAME_COLLISION;
    letters.insert(letter);
    return STATUS_SUCCESS;
  }
  NtStatus Dismount(char16_t, bool force) override {
    ++dismount_calls;
    if (force) forced = true;
    return busy && !force ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
  }
  void RemoveLetter(char16_t letter) override { letters.erase(letter); }

  std::map<std::string, uint64_t> published;
  std::set<char16_t> letters;
  bool busy = false;
  bool forced = false;
  int dismount_calls = 0;
};

// Waits for a DiskIo's completion.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  NtStatus status = 0;
  uint32_t count = 0;
  std::vector<uint8_t> data;
  std::thread::id thread;  // the one that completed it
};

std::shared_ptr<DiskIo> MakeIo(uint64_t offset, uint32_t length, std::shared_ptr<Waiter> w,
                               std::vector<uint8_t> data = {}) {
  auto io = std::make_shared<DiskIo>();
  io->offset = offset;
  io->length = length;
  io->data.assign(data.begin(), data.end());
  io->complete = [w](DiskIo& d, NtStatus s, uint32_t n) {
    std::lock_guard<std::mutex> lock(w->m);
    w->done = true;
    w->status = s;
    w->count = n;
    w->data.assign(d.data.begin(), d.data.end());
    w->thread = std::this_thread::get_id();
    w->cv.notify_all();
  };
  return io;
}

struct IoResult {
  NtStatus dispatch;
  NtStatus status;
  uint32_t count;
  std::vector<uint8_t> data;
};

IoResult DoIo(const std::shared_ptr<DeviceObject>& dev, bool write, uint64_t offset,
              uint32_t length, std::vector<uint8_t> data = {}) {
  auto w = std::make_shared<Waiter>();
  DeviceRequest r;
  r.major = write ? kIrpMjWrite : kIrpMjRead;
  r.io = MakeIo(offset, length, w, std::move(data));
  NtStatus d = CDeviceBase::DispatchRequest(dev, r);
  if (d == STATUS_INVALID_DEVICE_REQUEST) return {d, d, 0, {}};
  std::unique_lock<std::mutex> lock(w->m);
  w->cv.wait(lock, [&] { return w->done; });
  return {d, w->status, w->count, w->data};
}

// Sends a flush and waits for its answer.
NtStatus DoFlush(const std::shared_ptr<DeviceObject>& dev) {
  auto w = std::make_shared<Waiter>();
  DeviceRequest r;
  r.major = kIrpMjFlushBuffers;
  r.io = MakeIo(0, 0, w);
  NtStatus d = CDeviceBase::DispatchRequest(dev, r);
  if (d != STATUS_PENDING) return d;
  std::unique_lock<std::mutex> lock(w->m);
  w->cv.wait(lock, [&] { return w->done; });
  return w->status;
}

// Reads of random places and lengths (sectors) of [0, content.size()),
// several at once from threads of their own: every reply's counted bytes
// are those of its own place, however often the disk reuses its buffers.
void ExpectReadsSeeOnlyTheirOwnBytes(const std::shared_ptr<DeviceObject>& device,
                                     const std::vector<uint8_t>& content) {
  const uint32_t sectors = static_cast<uint32_t>(content.size() / 512);
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (uint32_t t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      uint32_t state = 2463534242u + t;
      auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
      };
      for (int i = 0; i < 150; ++i) {
        const uint32_t first = next() % sectors;
        const uint32_t count = 1 + next() % std::min<uint32_t>(sectors - first, 256);
        IoResult r = DoIo(device, false, uint64_t{first} * 512, count * 512);
        if (r.status != STATUS_SUCCESS || r.count != count * 512 ||
            !std::equal(r.data.begin(), r.data.begin() + r.count,
                        content.begin() + uint64_t{first} * 512)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

class PartitionDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_bytes = m_resolver.AddDisk("/dev/sdq", 16 * kMiB, 5);
    ASSERT_EQ(m_resolver.Resolve("/dev/sdq", &m_disk), STATUS_SUCCESS);
    m_key = test::PseudoRandomBytes(64, 77);
  }
  CPartitionDisk* Make(bool read_only, uint64_t start = kMiB, uint64_t size = 4 * kMiB) {
    auto backend = std::make_unique<CCryptIO<CScsiIO>>();
    backend->SetTarget(m_disk, start, size);
    EXPECT_TRUE(backend->Init(m_key.data(), 64));
    CPartitionDisk* d = nullptr;
    EXPECT_EQ(CPartitionDisk::Create(m_map, start, read_only, std::move(backend), &m_host, &d),
              STATUS_SUCCESS);
    EXPECT_EQ(d->StartWorker(), STATUS_SUCCESS);
    return d;
  }
  test::CRecordingTransport& Cdbs() { return *m_resolver.last_transport("/dev/sdq"); }

  test::CMemoryDiskResolver m_resolver;
  std::shared_ptr<MemoryFileData> m_bytes;
  std::shared_ptr<CRawDisk> m_disk;
  std::vector<uint8_t> m_key;
  PartitionMap m_map;
  FakeHost m_host;
};

TEST_F(PartitionDiskTest, SectorsAreUnitsWithinThePartition) {
  CPartitionDisk* d = Make(false);
  auto plain = test::PseudoRandomBytes(4096, 1);
  IoResult w = DoIo(d->device(), true, 8192, 4096, plain);
  ASSERT_EQ(w.status, STATUS_SUCCESS);
  EXPECT_EQ(w.count, 4096u);
  // The raw bytes at 1 MiB + 8192 are the plaintext encrypted as units 16..23.
  CAesXtsCipher c;
  ASSERT_TRUE(c.Init(512));
  ASSERT_TRUE(c.SetKey(m_key.data(), 64, 256));
  std::vector<uint8_t> expect(4096);
  ASSERT_TRUE(c.Encrypt(plain.data(), expect.data(), 4096, 16));
  EXPECT_EQ(0, std::memcmp(m_bytes->bytes.data() + kMiB + 8192, expect.data(), 4096));
  Cdbs().Clear();
  IoResult r = DoIo(d->device(), false, 8192, 4096);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.data, plain);
  auto cdbs = Cdbs().cdbs();
  ASSERT_EQ(cdbs.size(), 1u);
  EXPECT_EQ(LoadBE32(cdbs[0].data() + 2), (kMiB + 8192) / 512);
}

TEST_F(PartitionDiskTest, RefusedRequestsNeverReachTheDisk) {
  CPartitionDisk* d = Make(false);
  Cdbs().Clear();
  struct Case {
    const char* what;
    bool write;
    uint64_t offset;
    uint32_t length;
    NtStatus expect;
  } cases[] = {
      {"read at offset 100", false, 100, 512, STATUS_INVALID_PARAMETER},
      {"unaligned length", false, 0, 100, STATUS_INVALID_PARAMETER},
      {"read past the end", false, 4 * kMiB - 512, 1024, STATUS_INVALID_PARAMETER},
      {"write past the end", true, 4 * kMiB, 512, STATUS_INVALID_PARAMETER},
      {"far past the end", true, 1ULL << 40, 512, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    IoResult r = DoIo(d->device(), c.write, c.offset, c.length,
                      std::vector<uint8_t>(c.length, 1));
    EXPECT_EQ(r.status, c.expect) << c.what;
    EXPECT_EQ(r.count, 0u) << c.what;
  }
  IoResult zero = DoIo(d->device(), true, 0, 0);
  EXPECT_EQ(zero.status, STATUS_SUCCESS);
  EXPECT_EQ(zero.count, 0u);
  EXPECT_TRUE(Cdbs().cdbs().empty());
}

TEST_F(PartitionDiskTest, ReadOnlyDisks) {
  CPartitionDisk* d = Make(true);
  IoResult w = DoIo(d->device(), true, 0, 512, std::vector<uint8_t>(512, 1));
  EXPECT_EQ(w.status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(DoIo(d->device(), false, 0, 512).status, STATUS_SUCCESS);
  DeviceRequest q;
  q.major = kIrpMjDeviceControl;
  q.control_code = kIoctlDiskIsWritable;
  CDeviceBase::DispatchRequest(d->device(), q);
  EXPECT_EQ(q.status, STATUS_MEDIA_WRITE_PROTECTED);
}

TEST_F(PartitionDiskTest, DiskControlCodes) {
  CPartitionDisk* d = Make(false, kMiB, 10 * kMiB);
  struct Case {
    uint32_t code;
    size_t out_len, in_len;
    NtStatus status;
    size_t count;
  } cases[] = {
      {kIoctlDiskGetDriveGeometry, 24, 0, STATUS_SUCCESS, 24},
      {kIoctlDiskGetDriveGeometry, 8, 0, STATUS_BUFFER_TOO_SMALL, 0},
      {kIoctlDiskGetMediaTypes, 24, 0, STATUS_SUCCESS, 24},
      {kIoctlDiskVerify, 0, 16, STATUS_SUCCESS, 0},
      {kIoctlDiskVerify, 0, 8, STATUS_INFO_LENGTH_MISMATCH, 0},
      {kIoctlDiskIsWritable, 0, 0, STATUS_SUCCESS, 0},
      {kIoctlDiskGetPartitionInfoEx, 144, 0, STATUS_SUCCESS, 144},
      {kIoctlDiskGetPartitionInfoEx, 143, 0, STATUS_BUFFER_TOO_SMALL, 0},
      {kIoctlDiskGetPartitionInfo, 32, 0, STATUS_SUCCESS, 32},
      {kIoctlDiskGetLengthInfo, 8, 0, STATUS_SUCCESS, 8},
      {kIoctlDiskGetLengthInfo, 7, 0, STATUS_BUFFER_TOO_SMALL, 0},
      {kIoctlDiskCheckVerify, 4, 0, STATUS_SUCCESS, 4},
      {kIoctlStorageCheckVerify, 0, 0, STATUS_SUCCESS, 0},
      {0x12345, 64, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(c.out_len + 1, 0xCC), in(c.in_len, 0);
    DeviceRequest q;
    q.major = kIrpMjDeviceControl;
    q.control_code = c.code;
    q.output = out.data();
    q.output_length = c.out_len;
    q.input = in.data();
    q.input_length = c.in_len;
    CDeviceBase::DispatchRequest(d->device(), q);
    EXPECT_EQ(q.status, c.status) << std::hex << c.code;
    EXPECT_EQ(q.information, c.count) << std::hex << c.code;
    EXPECT_EQ(out[c.out_len], 0xCC) << "nothing written past the buffer";
    if (c.code == kIoctlDiskGetDriveGeometry && c.count) {
      EXPECT_EQ(LoadLE64(out.data()), 10 * kMiB / 512);
      EXPECT_EQ(LoadLE32(out.data() + 8), 12u);
      EXPECT_EQ(LoadLE32(out.data() + 20), 512u);
    }
    if (c.code == kIoctlDiskGetLengthInfo && c.count) {
      EXPECT_EQ(LoadLE64(out.data()), 10 * kMiB);
    }
    if (c.code == kIoctlDiskGetPartitionInfo && c.count) {
      EXPECT_EQ(LoadLE64(out.data()), 512u);
      EXPECT_EQ(LoadLE64(out.data() + 8), 10 * kMiB);
    }
  }
}

TEST_F(PartitionDiskTest, RequestsAreServedInQueueOrder) {
  CPartitionDisk* d = Make(false);
  // Many writes to the same sector, queued back to back: the last one wins.
  std::vector<std::shared_ptr<Waiter>> waiters;
  for (int i = 0; i < 200; ++i) {
    auto w = std::make_shared<Waiter>();
    waiters.push_back(w);
    DeviceRequest r;
    r.major = kIrpMjWrite;
    r.io = MakeIo(0, 512, w, std::vector<uint8_t>(512, static_cast<uint8_t>(i)));
    EXPECT_EQ(CDeviceBase::DispatchRequest(d->device(), r), STATUS_PENDING);
  }
  for (auto& w : waiters) {
    std::unique_lock<std::mutex> lock(w->m);
    w->cv.wait(lock, [&] { return w->done; });
    EXPECT_EQ(w->status, STATUS_SUCCESS);
  }
  EXPECT_EQ(DoIo(d->device(), false, 0, 512).data, std::vector<uint8_t>(512, 199));
}

TEST_F(PartitionDiskTest, ABatchSeesEveryWriteQueuedBeforeIt) {
  CPartitionDisk* d = Make(false);
  // Writes to many sectors and, queued behind them, reads and rewrites of
  // some of the same sectors: served together where they are independent,
  // every read sees the writes queued before it.
  struct Pending {
    std::shared_ptr<Waiter> waiter;
    bool write;
    uint64_t offset;
    uint8_t fill;
  };
  std::vector<Pending> pending;
  auto queue = [&](bool write, uint64_t offset, uint32_t length, uint8_t fill) {
    auto w = std::make_shared<Waiter>();
    DeviceRequest r;
    r.major = write ? kIrpMjWrite : kIrpMjRead;
    r.io = MakeIo(offset, length, w, write ? std::vector<uint8_t>(length, fill)
                                           : std::vector<uint8_t>());
    EXPECT_EQ(CDeviceBase::DispatchRequest(d->device(), r), STATUS_PENDING);
    pending.push_back({w, write, offset, fill});
  };
  for (int round = 0; round < 20; ++round) {
    for (int s = 0; s < 8; ++s) queue(true, s * 8192, 8192, static_cast<uint8_t>(round * 8 + s));
    for (int s = 0; s < 8; ++s) queue(false, s * 8192, 8192, static_cast<uint8_t>(round * 8 + s));
    queue(true, 3 * 8192, 8192, 0xEE);  // rewrites one, then it is read again
    queue(false, 3 * 8192 + 4096, 4096, 0xEE);
  }
  for (const Pending& p : pending) {
    std::unique_lock<std::mutex> lock(p.waiter->m);
    p.waiter->cv.wait(lock, [&] { return p.waiter->done; });
    EXPECT_EQ(p.waiter->status, STATUS_SUCCESS);
    if (!p.write) {
      EXPECT_EQ(p.waiter->data, std::vector<uint8_t>(p.waiter->data.size(), p.fill))
          << "read at " << p.offset;
    }
  }
  // On the disk: sector n of the partition is XTS unit n, last writes kept.
  auto raw = DoIo(d->device(), false, 2 * 8192, 8192);
  EXPECT_EQ(raw.data, std::vector<uint8_t>(8192, static_cast<uint8_t>(19 * 8 + 2)));
}

TEST_F(PartitionDiskTest, AFailedCommandFailsOnlyItsOwnRequest) {
  CPartitionDisk* d = Make(false);
  ASSERT_EQ(DoIo(d->device(), true, 0, 4096, std::vector<uint8_t>(4096, 1)).status,
            STATUS_SUCCESS);
  Cdbs().FailAfter(0, STATUS_DEVICE_DATA_ERROR);
  auto failed = DoIo(d->device(), false, 0, 4096);
  EXPECT_EQ(failed.status, STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(failed.count, 0u);
  auto good = DoIo(d->device(), false, 0, 4096);
  EXPECT_EQ(good.status, STATUS_SUCCESS);
  EXPECT_EQ(good.data, std::vector<uint8_t>(4096, 1));
}

TEST_F(PartitionDiskTest, ARecordOutsideTheDiskReachesNoSector) {
  // Partitions whose raw range wraps past 2^64 or leaves the block
  // addresses, or that do not start on a sector boundary: every request to
  // them is refused by both paths, and no sector of the disk changes.
  struct Case {
    const char* what;
    uint64_t start;
    uint64_t size;
    uint64_t offset;
  } cases[] = {
      {"start + offset wraps to sector 0", ~uint64_t{0} - kMiB + 1, 4 * kMiB, kMiB},
      {"start + size wraps", ~uint64_t{0} - 511, 4 * kMiB, 0},
      {"start past the block addresses", kScsiMaxBytes, 4 * kMiB, 0},
      {"end past the block addresses", kScsiMaxBytes - kMiB, 4 * kMiB, kMiB},
      {"start not on a sector", kMiB + 100, 4 * kMiB, 0},
  };
  const std::vector<uint8_t> before = m_bytes->bytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PartitionMap map;
    auto backend = std::make_unique<CCryptIO<CScsiIO>>();
    backend->SetTarget(m_disk, c.start, c.size);
    ASSERT_TRUE(backend->Init(m_key.data(), 64));
    CCryptIO<CScsiIO>* raw = backend.get();
    CPartitionDisk* d = nullptr;
    ASSERT_EQ(CPartitionDisk::Create(map, 1, false, std::move(backend), &m_host, &d),
              STATUS_SUCCESS);
    ASSERT_EQ(d->StartWorker(), STATUS_SUCCESS);
    Cdbs().Clear();
    IoResult w = DoIo(d->device(), true, c.offset, 4096, std::vector<uint8_t>(4096, 0x5A));
    EXPECT_EQ(w.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(DoIo(d->device(), false, c.offset, 4096).status, STATUS_INVALID_PARAMETER);
    std::vector<uint8_t> buf(4096, 0x5A);
    uint32_t m = 1;
    EXPECT_EQ(raw->WriteSync(c.offset, 4096, buf.data(), &m), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m, 0u);
    EXPECT_EQ(raw->ReadSync(c.offset, 4096, buf.data(), &m), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Cdbs().cdbs().empty()) << "nothing reached the disk";
    EXPECT_EQ(d->Remove(true), STATUS_SUCCESS);
  }
  EXPECT_TRUE(m_bytes->bytes == before) << "no sector changed";
}

TEST_F(PartitionDiskTest, OnlyTransferredBytesCount) {
  CPartitionDisk* d = Make(false);
  auto plain = test::PseudoRandomBytes(3 * 65536, 3);
  ASSERT_EQ(DoIo(d->device(), true, 0, plain.size(), plain).status, STATUS_SUCCESS);
  // A read whose first 64 KiB command moves 4 KiB: only those come back,
  // whatever the later commands moved (they are not contiguous with it).
  Cdbs().ShortAfter(0, 4096);
  IoResult r = DoIo(d->device(), false, 0, plain.size());
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.count, 4096u);
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 4096, r.data.begin()));
  // A short second command: the first one and the part of the second.
  Cdbs().ShortAfter(1, 1024);
  r = DoIo(d->device(), false, 0, plain.size());
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.count, 65536u + 1024);
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + r.count, r.data.begin()));
  // A write that lands only in part is not complete.
  auto other = test::PseudoRandomBytes(8192, 4);
  Cdbs().ShortAfter(0, 512);
  IoResult w = DoIo(d->device(), true, 0, 8192, other);
  ASSERT_EQ(w.status, STATUS_SUCCESS);
  EXPECT_EQ(w.count, 512u);
  r = DoIo(d->device(), false, 0, 8192);
  EXPECT_TRUE(std::equal(other.begin(), other.begin() + 512, r.data.begin()));
  EXPECT_TRUE(std::equal(plain.begin() + 512, plain.begin() + 8192, r.data.begin() + 512));
  // The synchronous path counts the same way.
  std::vector<uint8_t> buf(2 * 65536);
  uint32_t m = 0;
  Cdbs().ShortAfter(0, 2048);
  ASSERT_EQ(d->backend().ReadSync(0, buf.size(), buf.data(), &m), STATUS_SUCCESS);
  EXPECT_EQ(m, 2048u);
}

TEST_F(PartitionDiskTest, AReusedReadBufferNeverCarriesAnotherReadsData) {
  CPartitionDisk* d = Make(false);
  const auto content = test::PseudoRandomBytes(4 * kMiB, 22);
  ASSERT_EQ(DoIo(d->device(), true, 0, kMiB, {content.begin(), content.begin() + kMiB}).status,
            STATUS_SUCCESS);
  ASSERT_EQ(DoIo(d->device(), true, kMiB, 3 * kMiB, {content.begin() + kMiB, content.end()})
                .status,
            STATUS_SUCCESS);
  IoResult r = DoIo(d->device(), false, 0, kMiB);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  // A short read after the long one: only the bytes it moved are counted,
  // and they are its own.
  Cdbs().ShortAfter(0, 4096);
  r = DoIo(d->device(), false, 2 * kMiB, 65536);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  ASSERT_EQ(r.count, 4096u);
  EXPECT_TRUE(std::equal(r.data.begin(), r.data.begin() + 4096, content.begin() + 2 * kMiB));
  ExpectReadsSeeOnlyTheirOwnBytes(d->device(), content);
}

TEST_F(PartitionDiskTest, RemovalDismountsAndStopsServing) {
  CPartitionDisk* d = Make(false);
  ASSERT_EQ(d->CreateLink(u'F'), STATUS_SUCCESS);
  EXPECT_EQ(d->link_name(), "\\??\\Global\\F:");
  auto device = d->device();
  m_host.busy = true;
  EXPECT_EQ(d->Remove(false), STATUS_ACCESS_DENIED);
  EXPECT_EQ(m_host.dismount_calls, 3) << "three attempts";
  EXPECT_EQ(DoIo(device, false, 0, 512).status, STATUS_SUCCESS) << "still serving";
  ASSERT_EQ(d->Remove(true), STATUS_SUCCESS);
  EXPECT_TRUE(m_host.forced);
  EXPECT_TRUE(m_host.letters.empty());
  EXPECT_TRUE(m_host.published.empty());
  EXPECT_EQ(DoIo(device, false, 0, 512).dispatch, STATUS_INVALID_DEVICE_REQUEST);
  m_map.clear();
}

TEST_F(PartitionDiskTest, AFlushSynchronizesTheDiskCacheAfterEveryEarlierWrite) {
  CPartitionDisk* d = Make(false);
  // Writes queued back to back with a flush behind them, none waited for:
  // when the flush answers, everything before it is on the medium.
  std::vector<std::shared_ptr<Waiter>> waiters;
  for (int i = 0; i < 64; ++i) {
    auto w = std::make_shared<Waiter>();
    waiters.push_back(w);
    DeviceRequest r;
    r.major = kIrpMjWrite;
    r.io = MakeIo(static_cast<uint64_t>(i) * 8192, 8192, w,
                  std::vector<uint8_t>(8192, static_cast<uint8_t>(i + 1)));
    ASSERT_EQ(CDeviceBase::DispatchRequest(d->device(), r), STATUS_PENDING);
  }
  std::mutex m;
  std::condition_variable cv;
  bool answered = false;
  bool all_on_medium = false;
  NtStatus flush_status = STATUS_PENDING;
  auto flush = std::make_shared<DiskIo>();
  flush->complete = [&](DiskIo&, NtStatus status, uint32_t) {
    bool same;
    {
      std::lock_guard<std::mutex> lock(m_bytes->mutex);
      same = m_bytes->flushes > 0 && m_bytes->flushed == m_bytes->bytes;
    }
    std::lock_guard<std::mutex> lock(m);
    all_on_medium = same;
    for (auto& w : waiters) {
      std::lock_guard<std::mutex> wl(w->m);
      all_on_medium = all_on_medium && w->done && w->status == STATUS_SUCCESS;
    }
    flush_status = status;
    answered = true;
    cv.notify_all();
  };
  Cdbs().Clear();
  DeviceRequest r;
  r.major = kIrpMjFlushBuffers;
  r.io = flush;
  ASSERT_EQ(CDeviceBase::DispatchRequest(d->device(), r), STATUS_PENDING);
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return answered; });
  }
  EXPECT_EQ(flush_status, STATUS_SUCCESS);
  EXPECT_TRUE(all_on_medium) << "every earlier write completed and flushed first";
  auto cdbs = Cdbs().cdbs();
  ASSERT_FALSE(cdbs.empty());
  EXPECT_EQ(cdbs.back()[0], kScsiSynchronizeCache10);
  // A flush the disk fails is answered with the failure.
  Cdbs().FailAfter(0, STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(DoFlush(d->device()), STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(DoFlush(d->device()), STATUS_SUCCESS);
  // A read-only disk has nothing to flush.
  CPartitionDisk* ro = Make(true, 8 * kMiB, kMiB);
  Cdbs().Clear();
  EXPECT_EQ(DoFlush(ro->device()), STATUS_SUCCESS);
  EXPECT_TRUE(Cdbs().cdbs().empty());
}

// A target whose first write at a chosen block is held until released,
// and which notes the thread each command ran on.
class CHoldingTransport final : public IScsiTransport {
 public:
  CHoldingTransport(std::unique_ptr<IScsiTransport> inner, uint32_t hold_lba)
      : m_inner(std::move(inner)), m_hold_lba(hold_lba) {}
  NtStatus Execute(const ScsiRequest& request, uint32_t* transferred) override {
    Note(request);
    return m_inner->Execute(request, transferred);
  }
  void ExecuteQueued(const ScsiRequest* requests, size_t count, NtStatus* statuses,
                     uint32_t* transferred) override {
    for (size_t i = 0; i < count; ++i) Note(requests[i]);
    m_inner->ExecuteQueued(requests, count, statuses, transferred);
  }
  void SubmitQueued(std::vector<ScsiRequest> requests, QueuedDone done) override {
    // On the caller's thread, as a disk without a queue of its own.
    IScsiTransport::SubmitQueued(std::move(requests), std::move(done));
  }
  void WaitHeld() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_event.wait(lock, [&] { return m_held; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_event.notify_all();
  }
  // The next write of the held block is held again.
  void Rearm() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held = false;
    m_released = false;
  }
  std::vector<std::pair<uint8_t, std::thread::id>> log() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log;
  }

 private:
  void Note(const ScsiRequest& r) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_log.emplace_back(r.cdb[0], std::this_thread::get_id());
    if (r.cdb[0] == kScsiWrite10 && LoadBE32(r.cdb + 2) == m_hold_lba && !m_held) {
      m_held = true;
      m_event.notify_all();
      m_event.wait(lock, [&] { return m_released; });
    }
  }
  std::unique_ptr<IScsiTransport> m_inner;
  uint32_t m_hold_lba;
  std::mutex m_mutex;
  std::condition_variable m_event;
  bool m_held = false, m_released = false;
  std::vector<std::pair<uint8_t, std::thread::id>> m_log;
};

// A partition disk over an 8 MiB memory stick (the partition at 1 MiB,
// 4 MiB long) whose transport can hold a transfer until released.
class PartitionDiskSendersThread : public ::testing::Test {
 protected:
  void Start(uint64_t key_seed) {
    data_->bytes.assign(8 * kMiB, 0);
    auto target = std::make_unique<CEmulatedScsiTarget>(std::make_unique<CMemoryFile>(data_));
    auto holding = std::make_unique<CHoldingTransport>(std::move(target), kMiB / 512);
    gate_ = holding.get();
    auto raw = std::make_shared<CRawDisk>("/dev/sdy", 1, std::move(holding));
    auto backend = std::make_unique<CCryptIO<CScsiIO>>();
    backend->SetTarget(raw, kMiB, 4 * kMiB);
    auto key = test::PseudoRandomBytes(64, key_seed);
    ASSERT_TRUE(backend->Init(key.data(), 64));
    ASSERT_EQ(CPartitionDisk::Create(map_, kMiB, false, std::move(backend), nullptr, &disk_),
              STATUS_SUCCESS);
    ASSERT_EQ(disk_->StartWorker(), STATUS_SUCCESS);
  }
  // Sends a write of sector 0 (bytes of 1) from another thread and returns
  // once the transport holds it there; the caller releases and joins.
  std::thread HoldWriteOfSectorZero(const std::shared_ptr<Waiter>& waiter) {
    std::thread sender([device = disk_->device(), waiter] {
      DeviceRequest r;
      r.major = kIrpMjWrite;
      r.io = MakeIo(0, 4096, waiter, std::vector<uint8_t>(4096, 1));
      CDeviceBase::DispatchRequest(device, r);
    });
    gate_->WaitHeld();
    return sender;
  }
  void TearDown() override {
    if (disk_ != nullptr) {
      EXPECT_EQ(disk_->Remove(true), STATUS_SUCCESS);
    }
    map_.clear();
  }

  std::shared_ptr<MemoryFileData> data_ = std::make_shared<MemoryFileData>();
  CHoldingTransport* gate_ = nullptr;
  PartitionMap map_;
  CPartitionDisk* disk_ = nullptr;
};

TEST_F(PartitionDiskSendersThread, RequestsStartedThereKeepTheQueueOrder) {
  // A request that depends on nothing in flight, sent while nothing waits,
  // is carried out on the sender's thread; what is sent while it is in
  // flight and overlaps it waits for it, and so does everything queued
  // behind that: a later write lands after it, reads see the writes sent
  // before them, a flush comes after every earlier write.
  Start(9);
  if (HasFatalFailure()) return;
  auto device = disk_->device();

  // Sent with nothing in flight: runs on the sender's thread.
  ASSERT_EQ(DoIo(device, true, 64 * 1024, 4096, std::vector<uint8_t>(4096, 7)).status,
            STATUS_SUCCESS);
  ASSERT_FALSE(gate_->log().empty());
  EXPECT_EQ(gate_->log().back().second, std::this_thread::get_id());

  // The first write of sector 0, held in the disk on its sender's thread.
  auto first = std::make_shared<Waiter>();
  std::thread sender = HoldWriteOfSectorZero(first);
  // Sent behind it: an overlapping write from the sender's own buffer
  // (which the sender reuses once the dispatch returns), a read of the
  // same sectors, a read of others, a flush.
  std::vector<uint8_t> buffer(4096, 2);
  auto second = std::make_shared<Waiter>();
  {
    DeviceRequest r;
    r.major = kIrpMjWrite;
    r.io = MakeIo(0, 4096, second);
    r.io->source = buffer.data();
    EXPECT_EQ(CDeviceBase::DispatchRequest(device, r), STATUS_PENDING);
    std::fill(buffer.begin(), buffer.end(), 9);
  }
  auto read_back = std::make_shared<Waiter>();
  auto read_other = std::make_shared<Waiter>();
  auto flushed = std::make_shared<Waiter>();
  for (auto [w, offset, major] : {std::tuple{read_back, 0u, kIrpMjRead},
                                  std::tuple{read_other, 64u * 1024, kIrpMjRead},
                                  std::tuple{flushed, 0u, kIrpMjFlushBuffers}}) {
    DeviceRequest r;
    r.major = major;
    r.io = MakeIo(offset, major == kIrpMjFlushBuffers ? 0 : 4096, w);
    EXPECT_EQ(CDeviceBase::DispatchRequest(device, r), STATUS_PENDING);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto& w : {first, second, read_back, flushed}) {
    std::lock_guard<std::mutex> lock(w->m);
    EXPECT_FALSE(w->done) << "nothing behind the held write overtakes it";
  }
  gate_->Release();
  sender.join();
  for (auto& w : {first, second, read_back, read_other, flushed}) {
    std::unique_lock<std::mutex> lock(w->m);
    w->cv.wait(lock, [&] { return w->done; });
    EXPECT_EQ(w->status, STATUS_SUCCESS);
  }
  EXPECT_EQ(read_back->data, std::vector<uint8_t>(4096, 2)) << "the later write, as sent";
  EXPECT_EQ(read_other->data, std::vector<uint8_t>(4096, 7));
  EXPECT_EQ(DoIo(device, false, 0, 4096).data, std::vector<uint8_t>(4096, 2));
  // The flush reached the disk after both writes of sector 0.
  const auto log = gate_->log();
  size_t last_write = 0, sync = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].first == kScsiWrite10) last_write = i;
    if (log[i].first == kScsiSynchronizeCache10) sync = i;
  }
  EXPECT_GT(sync, last_write);
}

TEST_F(PartitionDiskSendersThread, WritesKeptForLaterReachTheDiskEncryptedAsSent) {
  // Writes from the sender's buffer that must wait are encrypted as they
  // are copied, into buffers the disk reuses from one write to the next
  // (larger and smaller ones): each lands as its own plaintext encrypted at
  // its own offset, once, whatever the sender does with its buffer after
  // the dispatch; one outside the partition is still refused.
  Start(11);
  if (HasFatalFailure()) return;
  auto device = disk_->device();
  const auto key = test::PseudoRandomBytes(64, 11);  // the disk's, as Start made it
  CAesXtsCipher cipher;
  ASSERT_TRUE(cipher.Init(512));
  ASSERT_TRUE(cipher.SetKey(key.data(), 64, 256));

  const uint32_t sizes[] = {64 * 1024, 4096, 128 * 1024, 512};
  for (size_t round = 0; round < std::size(sizes); ++round) {
    SCOPED_TRACE(round);
    gate_->Rearm();
    auto held = std::make_shared<Waiter>();
    std::thread sender = HoldWriteOfSectorZero(held);
    // Overlapping the held write: kept for later.
    const auto plain = test::PseudoRandomBytes(sizes[round], 20 + static_cast<int>(round));
    std::vector<uint8_t> buffer = plain;
    auto kept = std::make_shared<Waiter>();
    {
      DeviceRequest r;
      r.major = kIrpMjWrite;
      r.io = MakeIo(0, sizes[round], kept);
      r.io->source = buffer.data();
      EXPECT_EQ(CDeviceBase::DispatchRequest(device, r), STATUS_PENDING);
      std::fill(buffer.begin(), buffer.end(), 0xEE);
    }
    // Queued behind it, outside the partition.
    std::vector<uint8_t> outside_buffer(512, 3);
    auto outside = std::make_shared<Waiter>();
    {
      DeviceRequest r;
      r.major = kIrpMjWrite;
      r.io = MakeIo(4 * kMiB, 512, outside);
      r.io->source = outside_buffer.data();
      EXPECT_EQ(CDeviceBase::DispatchRequest(device, r), STATUS_PENDING);
    }
    gate_->Release();
    sender.join();
    for (auto& w : {held, kept, outside}) {
      std::unique_lock<std::mutex> lock(w->m);
      w->cv.wait(lock, [&] { return w->done; });
    }
    EXPECT_EQ(held->status, STATUS_SUCCESS);
    EXPECT_EQ(kept->status, STATUS_SUCCESS);
    EXPECT_EQ(kept->count, sizes[round]);
    EXPECT_EQ(outside->status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(outside->count, 0u);
    std::vector<uint8_t> expect(sizes[round]);
    ASSERT_TRUE(cipher.Encrypt(plain.data(), expect.data(), expect.size(), 0));
    std::vector<uint8_t> stored(data_->bytes.begin() + kMiB,
                                data_->bytes.begin() + kMiB + sizes[round]);
    EXPECT_TRUE(stored == expect) << "the plaintext as sent, encrypted once at its offset";
    EXPECT_EQ(DoIo(device, false, 0, sizes[round]).data, plain);
    EXPECT_TRUE(std::all_of(data_->bytes.begin() + 5 * kMiB, data_->bytes.end(),
                            [](uint8_t b) { return b == 0; }))
        << "nothing past the partition";
  }
}

TEST(SgIoDisk, AFlushIsSynchronizeCacheOverSgIo) {
  // A partition disk on a SCSI disk reached through SG_IO (the ioctl
  // faked): its flush becomes SYNCHRONIZE CACHE(10) after the write, and a
  // CHECK CONDITION on it comes back as the flush's result.
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> cdbs;
  std::vector<int> directions;
  std::vector<unsigned> timeouts;
  bool fail_sync = false;
  auto transport = std::make_unique<CSgIoTransport>(-1, [&](int, sg_io_hdr_t* h) {
    std::lock_guard<std::mutex> lock(mutex);
    cdbs.emplace_back(h->cmdp, h->cmdp + h->cmd_len);
    directions.push_back(h->dxfer_direction);
    timeouts.push_back(h->timeout);
    h->resid = 0;
    h->info = SG_INFO_OK;
    if (fail_sync && h->cmdp[0] == kScsiSynchronizeCache10) {
      h->status = 2;
      h->info = SG_INFO_CHECK;
      auto* sense = static_cast<unsigned char*>(h->sbp);
      sense[0] = 0x70;
      sense[2] = 0x03;  // MEDIUM ERROR
      h->sb_len_wr = 18;
    }
    return 0;
  });
  auto raw = std::make_shared<CRawDisk>("/dev/sdz", 1, std::move(transport));
  auto backend = std::make_unique<CCryptIO<CScsiIO>>();
  backend->SetTarget(raw, kMiB, 4 * kMiB);
  auto key = test::PseudoRandomBytes(64, 5);
  ASSERT_TRUE(backend->Init(key.data(), 64));
  PartitionMap map;
  CPartitionDisk* d = nullptr;
  ASSERT_EQ(CPartitionDisk::Create(map, kMiB, false, std::move(backend), nullptr, &d),
            STATUS_SUCCESS);
  ASSERT_EQ(d->StartWorker(), STATUS_SUCCESS);
  ASSERT_EQ(DoIo(d->device(), true, 0, 4096, std::vector<uint8_t>(4096, 1)).status,
            STATUS_SUCCESS);
  ASSERT_EQ(DoFlush(d->device()), STATUS_SUCCESS);
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(cdbs.size(), 2u);
    EXPECT_EQ(cdbs[0][0], kScsiWrite10);
    ASSERT_EQ(cdbs[1].size(), 10u);
    EXPECT_EQ(cdbs[1], std::vector<uint8_t>({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}))
        << "the whole medium";
    EXPECT_EQ(directions[1], SG_DXFER_NONE);
    EXPECT_GT(timeouts[1], timeouts[0]) << "a cache flush may take long";
    fail_sync = true;
  }
  EXPECT_EQ(DoFlush(d->device()), STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(d->Remove(true), STATUS_SUCCESS);
}

// Creates an image of size bytes at path in fs, opens it and starts a
// disk over it in map.
void StartSvfDisk(IFileSystem& fs, const std::string& path, const uint8_t (&key)[16],
                  uint64_t size, PartitionMap& map, CSvfDisk** d) {
  {
    CSVFImage created(fs);
    ASSERT_EQ(created.Create(path, key, 16, size), STATUS_SUCCESS);
  }
  auto image = std::make_unique<CSVFImage>(fs);
  ASSERT_EQ(image->Open(path, key, 16), STATUS_SUCCESS);
  ASSERT_EQ(CSvfDisk::Create(map, 1, false, std::move(image), nullptr, d), STATUS_SUCCESS);
  ASSERT_EQ((*d)->StartWorker(), STATUS_SUCCESS);
}

TEST(SvfDisk, AFlushSyncsTheImageFile) {
  CMemoryFileSystem fs;
  const uint8_t key[16] = {3};
  PartitionMap map;
  CSvfDisk* d = nullptr;
  StartSvfDisk(fs, "/i.svf", key, 4 * kMiB, map, &d);
  if (HasFatalFailure()) return;
  auto file = fs.Get("/i.svf");
  ASSERT_EQ(DoIo(d->device(), true, 2 * kMiB, 4096, std::vector<uint8_t>(4096, 7)).status,
            STATUS_SUCCESS);
  int flushes_before = 0;
  {
    // A new block's table entry is written after the block; nothing flushes it yet.
    std::lock_guard<std::mutex> lock(file->mutex);
    EXPECT_FALSE(file->flushed == file->bytes);
    flushes_before = file->flushes;
  }
  ASSERT_EQ(DoFlush(d->device()), STATUS_SUCCESS);
  {
    std::lock_guard<std::mutex> lock(file->mutex);
    EXPECT_EQ(file->flushes, flushes_before + 1);
    EXPECT_TRUE(file->flushed == file->bytes) << "block, table and header all synced";
    file->fail_flush = true;
  }
  EXPECT_EQ(DoFlush(d->device()), STATUS_DEVICE_DATA_ERROR) << "not swallowed";
  // Writes without a flush after them are flushed when the disk goes.
  {
    std::lock_guard<std::mutex> lock(file->mutex);
    file->fail_flush = false;
  }
  ASSERT_EQ(DoIo(d->device(), true, 0, 4096, std::vector<uint8_t>(4096, 8)).status,
            STATUS_SUCCESS);
  {
    std::lock_guard<std::mutex> lock(file->mutex);
    EXPECT_FALSE(file->flushed == file->bytes);
  }
  EXPECT_EQ(d->Remove(true), STATUS_SUCCESS);
  {
    std::lock_guard<std::mutex> lock(file->mutex);
    EXPECT_TRUE(file->flushed == file->bytes);
  }
}

// Memory files whose next write (or the one after skip others), once armed,
// is held until released, then carried out or failed with the status given
// (later ones pass); each write notes the thread it ran on.
class CHoldingFileSystem final : public IFileSystem {
 public:
  NtStatus Open(const std::string& path, FileOpenMode mode,
                std::unique_ptr<IFile>* file) override {
    std::unique_ptr<IFile> inner;
    NtStatus s = m_fs.Open(path, mode, &inner);
    if (s == STATUS_SUCCESS) *file = std::make_unique<File>(this, std::move(inner));
    return s;
  }
  void Arm(int skip = 0) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_armed = true;
    m_skip = skip;
  }
  void WaitHeld() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_event.wait(lock, [&] { return m_held; });
  }
  void Release(NtStatus result = STATUS_SUCCESS) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_armed = false;
    m_held = false;
    m_result = result;
    m_event.notify_all();
  }
  std::vector<std::thread::id> writers() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writers;
  }

 private:
  class File final : public IFile {
   public:
    File(CHoldingFileSystem* owner, std::unique_ptr<IFile> inner)
        : m_owner(owner), m_inner(std::move(inner)) {}
    NtStatus ReadAt(uint64_t o, void* b, size_t n, size_t* d) override {
      return m_inner->ReadAt(o, b, n, d);
    }
    NtStatus SetSize(uint64_t size) override { return m_inner->SetSize(size); }
    NtStatus GetIdentity(FileIdentity* id) override { return m_inner->GetIdentity(id); }
    NtStatus WriteAt(uint64_t o, const void* b, size_t n, size_t* d) override {
      {
        std::unique_lock<std::mutex> lock(m_owner->m_mutex);
        m_owner->m_writers.push_back(std::this_thread::get_id());
        if (m_owner->m_armed && !m_owner->m_held && m_owner->m_skip-- == 0) {  // one write
          m_owner->m_held = true;
          m_owner->m_event.notify_all();
          m_owner->m_event.wait(lock, [&] { return !m_owner->m_armed; });
          if (m_owner->m_result != STATUS_SUCCESS) {
            *d = 0;
            return m_owner->m_result;
          }
        }
      }
      return m_inner->WriteAt(o, b, n, d);
    }
    NtStatus Append(const void* b, size_t n) override { return m_inner->Append(b, n); }
    NtStatus GetSize(uint64_t* size) override { return m_inner->GetSize(size); }
    NtStatus Flush() override { return m_inner->Flush(); }

   private:
    CHoldingFileSystem* m_owner;
    std::unique_ptr<IFile> m_inner;
  };
  CMemoryFileSystem m_fs;
  std::mutex m_mutex;
  std::condition_variable m_event;
  bool m_armed = false, m_held = false;
  int m_skip = 0;
  NtStatus m_result = STATUS_SUCCESS;
  std::vector<std::thread::id> m_writers;
};

TEST(SvfDisk, ARequestServedOnItsSendersThreadKeepsTheQueueOrder) {
  // Sent while nothing waits, a request is served on its sender's thread;
  // what is sent meanwhile and overlaps it waits behind it in the queue:
  // the later write lands last, the read sees it, the flush comes after
  // both.
  CHoldingFileSystem fs;
  const uint8_t key[16] = {5};
  PartitionMap map;
  CSvfDisk* d = nullptr;
  StartSvfDisk(fs, "/o.svf", key, 4 * kMiB, map, &d);
  if (HasFatalFailure()) return;
  auto device = d->device();
  ASSERT_EQ(DoIo(device, true, 0, 4096, std::vector<uint8_t>(4096, 6)).status,
            STATUS_SUCCESS);
  ASSERT_FALSE(fs.writers().empty());
  EXPECT_EQ(fs.writers().back(), std::this_thread::get_id()) << "served where it was sent";

  fs.Arm();
  auto first = std::make_shared<Waiter>();
  std::thread sender([&] {
    DeviceRequest r;
    r.major = kIrpMjWrite;
    r.io = MakeIo(0, 4096, first, std::vector<uint8_t>(4096, 1));
    CDeviceBase::DispatchRequest(device, r);
  });
  fs.WaitHeld();
  std::vector<uint8_t> buffer(4096, 2);
  auto second = std::make_shared<Waiter>();
  {
    DeviceRequest r;
    r.major = kIrpMjWrite;
    r.io = MakeIo(0, 4096, second);
    r.io->source = buffer.data();
    EXPECT_EQ(CDeviceBase::DispatchRequest(device, r), STATUS_PENDING);
    std::fill(buffer.begin(), buffer.end(), 9);  // the sender reuses its buffer
  }
  auto read_back = std::make_shared<Waiter>();
  auto flushed = std::make_shared<Waiter>();
  for (auto [w, major] : {std::pair{read_back, kIrpMjRead},
                          std::pair{flushed, kIrpMjFlushBuffers}}) {
    DeviceRequest r;
    r.major = major;
    r.io = MakeIo(0, major == kIrpMjRead ? 4096 : 0, w);
    EXPECT_EQ(CDeviceBase::DispatchRequest(device, r), STATUS_PENDING);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto& w : {first, second, read_back, flushed}) {
    std::lock_guard<std::mutex> lock(w->m);
    EXPECT_FALSE(w->done) << "nothing overtakes the request being served";
  }
  fs.Release();
  sender.join();
  for (auto& w : {first, second, read_back, flushed}) {
    std::unique_lock<std::mutex> lock(w->m);
    w->cv.wait(lock, [&] { return w->done; });
    EXPECT_EQ(w->status, STATUS_SUCCESS);
  }
  EXPECT_EQ(read_back->data, std::vector<uint8_t>(4096, 2));
  EXPECT_EQ(DoIo(device, false, 0, 4096).data, std::vector<uint8_t>(4096, 2));
  ASSERT_EQ(d->Remove(true), STATUS_SUCCESS);
  map.clear();
}

// Sends a request on its own and returns its waiter (the request may be
// carried out before this returns).
std::shared_ptr<Waiter> Send(const std::shared_ptr<DeviceObject>& device, uint8_t major,
                             uint64_t offset, uint32_t length,
                             std::vector<uint8_t> data = {}) {
  auto w = std::make_shared<Waiter>();
  DeviceRequest r;
  r.major = major;
  r.io = MakeIo(offset, length, w, std::move(data));
  EXPECT_EQ(CDeviceBase::DispatchRequest(device, r), STATUS_PENDING);
  return w;
}

bool DoneWithin(const std::shared_ptr<Waiter>& w, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(w->m);
  return w->cv.wait_for(lock, limit, [&] { return w->done; });
}

TEST(SvfDisk, IndependentRequestsAreServedSideBySideDependentOnesInOrder) {
  // While a write of block 0 is held in the file, requests that overlap no
  // write in flight are carried out at once (a read of block 1, a write
  // elsewhere in block 0); a read of the held range waits and sees it.
  // While a block is being allocated, its table entry is seen only after
  // its data reached the file, and a second allocation waits for the first.
  CHoldingFileSystem fs;
  const uint8_t key[16] = {8};
  PartitionMap map;
  CSvfDisk* d = nullptr;
  StartSvfDisk(fs, "/p.svf", key, 4 * kMiB, map, &d);
  if (HasFatalFailure()) return;
  auto device = d->device();
  constexpr uint64_t kBlock = kSvfBlockSize;
  ASSERT_EQ(DoIo(device, true, 0, 4096, std::vector<uint8_t>(4096, 1)).status, STATUS_SUCCESS);
  ASSERT_EQ(DoIo(device, true, kBlock, 4096, std::vector<uint8_t>(4096, 3)).status,
            STATUS_SUCCESS);
  constexpr auto kLong = std::chrono::seconds(10);
  constexpr auto kShort = std::chrono::milliseconds(50);

  fs.Arm();
  std::shared_ptr<Waiter> held;
  std::thread sender([&] { held = Send(device, kIrpMjWrite, 0, 4096, std::vector<uint8_t>(4096, 2)); });
  fs.WaitHeld();
  auto other_block = Send(device, kIrpMjRead, kBlock, 4096);
  auto same_block = Send(device, kIrpMjWrite, 8192, 4096, std::vector<uint8_t>(4096, 4));
  EXPECT_TRUE(DoneWithin(other_block, kLong)) << "a read of another block waits for nothing";
  EXPECT_TRUE(DoneWithin(same_block, kLong)) << "nor does a write beside the held one";
  auto overlapping = Send(device, kIrpMjRead, 0, 4096);
  EXPECT_FALSE(DoneWithin(overlapping, kShort)) << "a read of the held range waits for it";
  fs.Release();
  sender.join();
  for (const auto& w : {held, other_block, same_block, overlapping}) {
    ASSERT_TRUE(DoneWithin(w, kLong));
    EXPECT_EQ(w->status, STATUS_SUCCESS);
  }
  EXPECT_EQ(other_block->data, std::vector<uint8_t>(4096, 3));
  EXPECT_EQ(overlapping->data, std::vector<uint8_t>(4096, 2));
  EXPECT_EQ(DoIo(device, false, 8192, 4096).data, std::vector<uint8_t>(4096, 4));

  // Block 2's allocation held at the write of its (zeroed) data.
  const size_t writes_before = fs.writers().size();
  fs.Arm();
  std::thread allocating([&] {
    held = Send(device, kIrpMjWrite, 2 * kBlock, 4096, std::vector<uint8_t>(4096, 5));
  });
  fs.WaitHeld();
  auto beside = Send(device, kIrpMjRead, 2 * kBlock + 65536, 4096);
  auto allocated = Send(device, kIrpMjRead, kBlock, 4096);
  // Sent from a thread of its own: it may wait on the thread that sent it.
  std::shared_ptr<Waiter> second_allocation;
  std::thread second_sender([&] {
    second_allocation = Send(device, kIrpMjWrite, 3 * kBlock, 4096, std::vector<uint8_t>(4096, 6));
  });
  EXPECT_TRUE(DoneWithin(beside, kLong));
  EXPECT_EQ(beside->data, std::vector<uint8_t>(4096, 0)) << "no entry before its block";
  EXPECT_TRUE(DoneWithin(allocated, kLong));
  EXPECT_EQ(allocated->data, std::vector<uint8_t>(4096, 3));
  std::this_thread::sleep_for(kShort);
  EXPECT_EQ(fs.writers().size(), writes_before + 1) << "one allocation at a time";
  {
    CSVFImage look(fs);
    ASSERT_EQ(look.Open("/p.svf", key, 16), STATUS_SUCCESS);
    EXPECT_EQ(look.table_entry(2), kSvfNoSlot) << "the entry is written after the block";
  }
  fs.Release();
  allocating.join();
  second_sender.join();
  for (const auto& w : {held, second_allocation}) {
    ASSERT_TRUE(DoneWithin(w, kLong));
    EXPECT_EQ(w->status, STATUS_SUCCESS);
  }
  EXPECT_EQ(DoIo(device, false, 2 * kBlock, 4096).data, std::vector<uint8_t>(4096, 5));
  EXPECT_EQ(DoIo(device, false, 3 * kBlock, 4096).data, std::vector<uint8_t>(4096, 6));
  ASSERT_EQ(DoFlush(device), STATUS_SUCCESS);
  {
    CSVFImage look(fs);
    ASSERT_EQ(look.Open("/p.svf", key, 16), STATUS_SUCCESS);
    EXPECT_NE(look.table_entry(2), kSvfNoSlot);
    EXPECT_NE(look.table_entry(3), kSvfNoSlot);
    EXPECT_NE(look.table_entry(2), look.table_entry(3));
  }
  ASSERT_EQ(d->Remove(true), STATUS_SUCCESS);
  map.clear();
}

TEST(SvfDisk, AWriteBesideAFailedAllocationIsNotLost) {
  // A block's allocation fails at the write of its table entry while a
  // write to another part of the same block is sent: that write must not
  // take the slot the failed allocation gives up. It allocates the block
  // itself and its data is read back, now and after the image is opened
  // again; the failed write reads as never written.
  CHoldingFileSystem fs;
  const uint8_t key[16] = {9};
  PartitionMap map;
  CSvfDisk* d = nullptr;
  StartSvfDisk(fs, "/q.svf", key, 4 * kMiB, map, &d);
  if (HasFatalFailure()) return;
  auto device = d->device();
  constexpr uint64_t kBlock = kSvfBlockSize;
  constexpr auto kLong = std::chrono::seconds(10);

  fs.Arm(1);  // the block's zeroed data passes, its table entry is held
  std::shared_ptr<Waiter> failing, beside;
  std::thread first([&] {
    failing = Send(device, kIrpMjWrite, 2 * kBlock, 4096, std::vector<uint8_t>(4096, 7));
  });
  fs.WaitHeld();
  std::thread second([&] {
    beside = Send(device, kIrpMjWrite, 2 * kBlock + 65536, 4096, std::vector<uint8_t>(4096, 8));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  fs.Release(STATUS_DISK_FULL);
  first.join();
  second.join();
  ASSERT_TRUE(DoneWithin(failing, kLong));
  ASSERT_TRUE(DoneWithin(beside, kLong));
  EXPECT_NE(failing->status, STATUS_SUCCESS);
  EXPECT_EQ(beside->status, STATUS_SUCCESS);
  EXPECT_EQ(DoIo(device, false, 2 * kBlock + 65536, 4096).data, std::vector<uint8_t>(4096, 8));
  EXPECT_EQ(DoIo(device, false, 2 * kBlock, 4096).data, std::vector<uint8_t>(4096, 0));
  ASSERT_EQ(DoFlush(device), STATUS_SUCCESS);
  ASSERT_EQ(d->Remove(true), STATUS_SUCCESS);
  map.clear();
  CSVFImage look(fs);
  ASSERT_EQ(look.Open("/q.svf", key, 16), STATUS_SUCCESS);
  std::vector<uint8_t> got(4096);
  uint64_t done = 0;
  ASSERT_EQ(look.ReadOrWrite(true, got.data(), 2 * kBlock + 65536, 4096, &done), STATUS_SUCCESS);
  EXPECT_EQ(got, std::vector<uint8_t>(4096, 8));
}

TEST(SvfDisk, AReusedReadBufferNeverCarriesAnotherReadsData) {
  CMemoryFileSystem fs;
  const uint8_t key[16] = {9};
  PartitionMap map;
  CSvfDisk* d = nullptr;
  StartSvfDisk(fs, "/r.svf", key, 2 * kMiB, map, &d);
  if (HasFatalFailure()) return;
  auto file = fs.Get("/r.svf");
  auto device = d->device();
  const auto content = test::PseudoRandomBytes(2 * kMiB, 21);
  ASSERT_EQ(DoIo(device, true, 0, kMiB, {content.begin(), content.begin() + kMiB}).status,
            STATUS_SUCCESS);
  ASSERT_EQ(DoIo(device, true, kMiB, kMiB, {content.begin() + kMiB, content.end()}).status,
            STATUS_SUCCESS);
  // A long read, then a failed one: its reply carries no bytes at all.
  IoResult r = DoIo(device, false, 0, kMiB);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  {
    std::lock_guard<std::mutex> lock(file->mutex);
    file->fail_reads = true;
  }
  r = DoIo(device, false, 0, kMiB);
  EXPECT_NE(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.count, 0u);
  {
    std::lock_guard<std::mutex> lock(file->mutex);
    file->fail_reads = false;
  }
  // A short read after the long ones: its own bytes only.
  r = DoIo(device, false, kMiB + 512, 1024);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  ASSERT_EQ(r.count, 1024u);
  EXPECT_TRUE(std::equal(r.data.begin(), r.data.begin() + 1024, content.begin() + kMiB + 512));
  ExpectReadsSeeOnlyTheirOwnBytes(device, content);
  ASSERT_EQ(d->Remove(true), STATUS_SUCCESS);
  map.clear();
}

TEST(SvfDisk, AWriteWhoseSourceIsKeptIsEncryptedInPlace) {
  // The sender keeps its buffer until the write completes: the image
  // encrypts in it and writes it from there, with no copy.
  CMemoryFileSystem fs;
  const uint8_t key[16] = {10};
  PartitionMap map;
  CSvfDisk* d = nullptr;
  StartSvfDisk(fs, "/k.svf", key, 4 * kMiB, map, &d);
  if (HasFatalFailure()) return;
  const auto plain = test::PseudoRandomBytes(65536, 22);
  TransferBuffer source(plain.begin(), plain.end());
  auto w = std::make_shared<Waiter>();
  DeviceRequest r;
  r.major = kIrpMjWrite;
  r.io = MakeIo(kMiB + 8192, 65536, w);
  r.io->source = source.data();
  r.io->source_kept = true;
  EXPECT_EQ(CDeviceBase::DispatchRequest(d->device(), r), STATUS_PENDING);
  ASSERT_TRUE(DoneWithin(w, std::chrono::seconds(10)));
  EXPECT_EQ(w->status, STATUS_SUCCESS);
  EXPECT_EQ(w->count, 65536u);
  std::vector<uint8_t> expect(65536);
  ASSERT_TRUE(d->backend().EncryptFor(kMiB + 8192, 65536, plain.data(), expect.data()));
  EXPECT_TRUE(std::equal(source.begin(), source.end(), expect.begin()))
      << "encrypted in the sender's buffer";
  EXPECT_EQ(DoIo(d->device(), false, kMiB + 8192, 65536).data, plain);
  ASSERT_EQ(d->Remove(true), STATUS_SUCCESS);
  map.clear();
}

// A file that forwards to another (its descriptor too) and calls a hook
// of the test's as it is flushed.
class CWatchedFile final : public IFile {
 public:
  CWatchedFile(std::unique_ptr<IFile> inner, std::function<void()> on_flush)
      : m_inner(std::move(inner)), m_on_flush(std::move(on_flush)) {}
  NtStatus ReadAt(uint64_t o, void* b, size_t n, size_t* d) override {
    return m_inner->ReadAt(o, b, n, d);
  }
  NtStatus WriteAt(uint64_t o, const void* b, size_t n, size_t* d) override {
    return m_inner->WriteAt(o, b, n, d);
  }
  NtStatus Append(const void* b, size_t n) override { return m_inner->Append(b, n); }
  NtStatus GetSize(uint64_t* size) override { return m_inner->GetSize(size); }
  NtStatus Flush() override {
    NtStatus s = m_inner->Flush();
    m_on_flush();
    return s;
  }
  int NativeFd() const override { return m_inner->NativeFd(); }

 private:
  std::unique_ptr<IFile> m_inner;
  std::function<void()> m_on_flush;
};

// A partition disk (at 1 MiB, 4 MiB long) on an 8 MiB file of a temp
// folder behind the emulated target, sent requests from the test's thread,
// which serves a fake ring: what the disk starts there waits on the ring
// until the test carries it out.
class PartitionDiskOnRing : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = m_dir.path() + "/stick";
    std::unique_ptr<IFile> file;
    ASSERT_EQ(PosixFileSystem().Open(path, FileOpenMode::kCreateNew, &file), STATUS_SUCCESS);
    ASSERT_EQ(file->SetSize(8 * kMiB), STATUS_SUCCESS);
    m_look = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(m_look, 0);
    auto target = std::make_unique<CEmulatedScsiTarget>(
        std::make_unique<CWatchedFile>(std::move(file), [this] {
          std::lock_guard<std::mutex> lock(m_flush_mutex);
          m_at_flush.push_back(Raw(0, 4096));
        }));
    auto raw = std::make_shared<CRawDisk>("/dev/sdx", 1, std::move(target));
    auto backend = std::make_unique<CCryptIO<CScsiIO>>();
    backend->SetTarget(raw, kMiB, 4 * kMiB);
    const auto key = test::PseudoRandomBytes(64, 31);
    ASSERT_TRUE(backend->Init(key.data(), 64));
    ASSERT_TRUE(m_cipher.Init(512));
    ASSERT_TRUE(m_cipher.SetKey(key.data(), 64, 256));
    ASSERT_EQ(CPartitionDisk::Create(m_map, kMiB, false, std::move(backend), nullptr, &m_disk),
              STATUS_SUCCESS);
    ASSERT_EQ(m_disk->StartWorker(), STATUS_SUCCESS);
    SetCurrentThreadRing(&m_ring);
  }
  void TearDown() override {
    SetCurrentThreadRing(nullptr);
    m_ring.RunAll();
    if (m_disk != nullptr) {
      EXPECT_EQ(m_disk->Remove(true), STATUS_SUCCESS);
    }
    m_map.clear();
    if (m_look >= 0) close(m_look);
  }
  // Sends a request from this thread: data, or (a write) the sender's
  // buffer source, kept until completion or not.
  std::shared_ptr<Waiter> SendHere(uint8_t major, uint64_t offset, uint32_t length,
                                   std::vector<uint8_t> data = {},
                                   const uint8_t* source = nullptr, bool kept = false) {
    auto w = std::make_shared<Waiter>();
    DeviceRequest r;
    r.major = major;
    r.io = MakeIo(offset, length, w, std::move(data));
    r.io->source = source;
    r.io->source_kept = kept;
    EXPECT_EQ(CDeviceBase::DispatchRequest(m_disk->device(), r), STATUS_PENDING);
    return w;
  }
  static bool Done(const std::shared_ptr<Waiter>& w) {
    std::lock_guard<std::mutex> lock(w->m);
    return w->done;
  }
  // Serves the ring until the request has completed.
  void Serve(const std::shared_ptr<Waiter>& w) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
      m_ring.RunAll();
      std::unique_lock<std::mutex> lock(w->m);
      if (w->cv.wait_for(lock, std::chrono::milliseconds(1), [&] { return w->done; })) return;
    }
    ADD_FAILURE() << "the request did not complete";
  }
  // The partition's raw bytes at offset, as the file holds them.
  std::vector<uint8_t> Raw(uint64_t offset, size_t n) const {
    std::vector<uint8_t> out(n);
    EXPECT_EQ(pread(m_look, out.data(), n, static_cast<off_t>(kMiB + offset)),
              static_cast<ssize_t>(n));
    return out;
  }
  // What the partition's sectors at offset hold for plain.
  std::vector<uint8_t> Encrypted(const std::vector<uint8_t>& plain, uint64_t offset) {
    std::vector<uint8_t> out(plain.size());
    EXPECT_TRUE(m_cipher.Encrypt(plain.data(), out.data(), plain.size(), offset / 512));
    return out;
  }

  test::TempDir m_dir;
  int m_look = -1;  // the file, to look at it
  std::mutex m_flush_mutex;
  std::vector<std::vector<uint8_t>> m_at_flush;  // its first sector at each flush
  test::CFakeThreadRing m_ring;
  CAesXtsCipher m_cipher;
  PartitionMap m_map;
  CPartitionDisk* m_disk = nullptr;
};

TEST_F(PartitionDiskOnRing, RequestsStartedOnTheRingKeepTheQueueOrder) {
  // A request that nothing waits for is started on the ring and completes
  // as the ring completes it, on this thread. While a write of sector 0 is
  // on the ring, independent requests go on the ring beside it and may
  // finish first; a flush, then a read and a write of the same sectors wait
  // in the queue until it completes: the read sees it, the flush finds it
  // in the file, the later write lands after it.
  constexpr uint64_t kOther = 64 * 1024, kThird = 128 * 1024;
  auto seven = SendHere(kIrpMjWrite, kOther, 4096, std::vector<uint8_t>(4096, 7));
  ASSERT_EQ(m_ring.pending(), 1u);
  EXPECT_FALSE(Done(seven)) << "not before the ring completes it";
  m_ring.Run(0);
  ASSERT_TRUE(Done(seven));
  EXPECT_EQ(seven->status, STATUS_SUCCESS);
  EXPECT_EQ(seven->thread, std::this_thread::get_id());

  // The held write, from the sender's buffer (reused once it is sent).
  std::vector<uint8_t> buffer(4096, 1);
  auto held = SendHere(kIrpMjWrite, 0, 4096, {}, buffer.data());
  std::fill(buffer.begin(), buffer.end(), 9);
  ASSERT_EQ(m_ring.pending(), 1u);

  // Independent of it: on the ring too, and finished before it.
  std::vector<uint8_t> third_buffer(4096, 5);
  auto read_other = SendHere(kIrpMjRead, kOther, 4096);
  auto write_third = SendHere(kIrpMjWrite, kThird, 4096, {}, third_buffer.data());
  std::fill(third_buffer.begin(), third_buffer.end(), 9);
  ASSERT_EQ(m_ring.pending(), 3u);
  m_ring.Run(2);
  m_ring.Run(1);
  ASSERT_TRUE(Done(read_other));
  EXPECT_EQ(read_other->status, STATUS_SUCCESS);
  EXPECT_EQ(read_other->data, std::vector<uint8_t>(4096, 7));
  ASSERT_TRUE(Done(write_third));
  EXPECT_EQ(write_third->status, STATUS_SUCCESS);
  EXPECT_FALSE(Done(held));

  // Dependent on it, or after everything: they wait in the queue.
  auto flushed = SendHere(kIrpMjFlushBuffers, 0, 0);
  auto read_back = SendHere(kIrpMjRead, 0, 4096);
  auto later = SendHere(kIrpMjWrite, 0, 4096, std::vector<uint8_t>(4096, 2));
  EXPECT_EQ(m_ring.pending(), 1u) << "not started on the ring";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const auto& w : {held, read_back, flushed, later}) {
    EXPECT_FALSE(Done(w)) << "nothing that depends on the held write overtakes it";
  }
  EXPECT_EQ(Raw(0, 4096), std::vector<uint8_t>(4096, 0));
  m_ring.Run(0);
  ASSERT_TRUE(Done(held));
  EXPECT_EQ(held->status, STATUS_SUCCESS);
  EXPECT_EQ(held->count, 4096u);
  for (const auto& w : {flushed, read_back, later}) {
    Serve(w);
    EXPECT_EQ(w->status, STATUS_SUCCESS);
  }
  EXPECT_EQ(read_back->data, std::vector<uint8_t>(4096, 1)) << "the held write, as sent";
  {
    std::lock_guard<std::mutex> lock(m_flush_mutex);
    ASSERT_EQ(m_at_flush.size(), 1u);
    EXPECT_EQ(m_at_flush[0], Encrypted(std::vector<uint8_t>(4096, 1), 0))
        << "the held write was in the file when it was synced";
  }
  EXPECT_EQ(Raw(0, 4096), Encrypted(std::vector<uint8_t>(4096, 2), 0)) << "the later write last";
  EXPECT_EQ(Raw(kThird, 4096), Encrypted(std::vector<uint8_t>(4096, 5), kThird));
  auto last = SendHere(kIrpMjRead, 0, 4096);
  Serve(last);
  EXPECT_EQ(last->data, std::vector<uint8_t>(4096, 2));
}

TEST_F(PartitionDiskOnRing, AWriteWhoseSourceIsKeptIsEncryptedInPlace) {
  // Started at once, the ring carries it out of the sender's buffer, which
  // then holds the ciphertext; kept for later (behind a write it depends
  // on), it is not copied either.
  const auto plain = test::PseudoRandomBytes(65536, 32);
  TransferBuffer source(plain.begin(), plain.end());
  auto w = SendHere(kIrpMjWrite, 8192, 65536, {}, source.data(), true);
  ASSERT_EQ(m_ring.pending(), 1u);
  EXPECT_EQ(m_ring.at(0).buf, source.data()) << "carried out of the sender's buffer";
  EXPECT_EQ(m_ring.at(0).len, 65536u);
  const auto cipher = Encrypted(plain, 8192);
  EXPECT_TRUE(std::equal(source.begin(), source.end(), cipher.begin()));
  m_ring.Run(0);
  ASSERT_TRUE(Done(w));
  EXPECT_EQ(w->status, STATUS_SUCCESS);
  EXPECT_EQ(w->count, 65536u);
  EXPECT_EQ(Raw(8192, 65536), cipher);
  auto back = SendHere(kIrpMjRead, 8192, 65536);
  Serve(back);
  EXPECT_EQ(back->data, plain);

  auto held = SendHere(kIrpMjWrite, 8192, 4096, std::vector<uint8_t>(4096, 3));
  ASSERT_EQ(m_ring.pending(), 1u);
  const auto plain2 = test::PseudoRandomBytes(8192, 33);
  TransferBuffer source2(plain2.begin(), plain2.end());
  auto kept = SendHere(kIrpMjWrite, 8192, 8192, {}, source2.data(), true);
  EXPECT_EQ(m_ring.pending(), 1u) << "it waits in the queue";
  m_ring.Run(0);
  Serve(kept);
  EXPECT_EQ(kept->status, STATUS_SUCCESS);
  EXPECT_EQ(kept->count, 8192u);
  const auto cipher2 = Encrypted(plain2, 8192);
  EXPECT_TRUE(std::equal(source2.begin(), source2.end(), cipher2.begin()))
      << "encrypted in the sender's buffer, not in a copy";
  EXPECT_EQ(Raw(8192, 8192), cipher2);
}

TEST_F(PartitionDiskOnRing, RemovalWaitsForATransferOnTheRing) {
  // The disk goes while a write of it is on the ring: removal waits for
  // the ring to complete it, and only then lets the back end go.
  auto w = SendHere(kIrpMjWrite, 0, 4096, std::vector<uint8_t>(4096, 4));
  ASSERT_EQ(m_ring.pending(), 1u);
  std::atomic<bool> removed{false};
  CPartitionDisk* disk = m_disk;
  m_disk = nullptr;
  std::thread remover([&] {
    EXPECT_EQ(disk->Remove(true), STATUS_SUCCESS);
    m_map.clear();
    removed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed.load()) << "removed with a transfer in flight";
  m_ring.Run(0);
  remover.join();
  ASSERT_TRUE(Done(w));
  EXPECT_EQ(w->status, STATUS_SUCCESS);
  EXPECT_EQ(Raw(0, 4096), Encrypted(std::vector<uint8_t>(4096, 4), 0));
}

TEST(VirtualDiskNames, UniqueWithinOneTick) {
  std::set<std::string> names;
  for (int i = 0; i < 1000; ++i) {
    std::string file;
    std::string name = NextVirtualDiskName(&file);
    EXPECT_EQ(name, "\\Device\\" + file);
    EXPECT_EQ(file.size(), 6u + 16u);
    EXPECT_TRUE(names.insert(name).second) << name;
  }
}

// ---- The mount commands of the control device, with the fake host.

const uint8_t kPart[16] = {7, 7, 7, 7, 7, 7, 7, 7, 1, 1, 1, 1, 1, 1, 1, 1};

class MountCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_bytes = m_resolver.AddDisk("/dev/sdm", 64 * kMiB, 9);
    m_control = std::make_unique<CDeviceControl>(m_resolver, m_resolver, &m_host);
    ASSERT_EQ(m_control->CreateDevice("\\Device\\Sarvo", kDeviceKindControl), STATUS_SUCCESS);
    ASSERT_EQ(Run(kCodeInitDisk, Disk()), STATUS_SUCCESS);
    ASSERT_EQ(Run(kCodeAddPartition, Disk()
                                         .U32(670, 1)
                                         .U64(674, kMiB)
                                         .U64(682, 8 * kMiB)
                                         .Name(690, u"P")
                                         .Key(758, 762, kPart, 16)),
              STATUS_SUCCESS);
  }
  NtStatus Run(uint32_t code, const CRecordBuilder& rec, std::vector<uint8_t>* out = nullptr,
               size_t cap = 4096) {
    std::vector<uint8_t> buf(cap);
    DeviceRequest req;
    req.control_code = code;
    req.input = rec.bytes().data();
    req.input_length = rec.bytes().size();
    req.output = buf.data();
    req.output_length = buf.size();
    req.file_system = &m_fs;
    CDeviceBase::DispatchRequest(m_control->device(), req);
    if (out) out->assign(buf.begin() + 4, buf.begin() + req.information);
    return LoadLE32(buf.data());
  }
  CRecordBuilder Disk() {
    CRecordBuilder b;
    b.Target("/dev/sdm");
    return b;
  }
  CRecordBuilder Mount(char16_t letter, const uint8_t* key = kPart) {
    return Disk().U64(670, kMiB).U16(678, letter).Key(680, 688, key, 16);
  }

  test::CMemoryDiskResolver m_resolver;
  std::shared_ptr<MemoryFileData> m_bytes;
  CMemoryFileSystem m_fs;
  FakeHost m_host;
  std::unique_ptr<CDeviceControl> m_control;
};

TEST_F(MountCommandTest, MountQueryUnmount) {
  const uint8_t wrong[16] = {};
  EXPECT_EQ(Run(kCodeMountPartition, Mount(u'F', wrong)), STATUS_CRYPT_WRONG_PASSWORD);
  EXPECT_TRUE(m_control->attachment().FilteredDisks().empty()) << "no filter left behind";
  EXPECT_EQ(Run(kCodeMountPartition, Disk().U64(670, 2 * kMiB).U16(678, u'F').Key(680, 688, kPart, 16)),
            STATUS_UNSUCCESSFUL) << "no partition starts there";
  ASSERT_EQ(Run(kCodeMountPartition, Mount(u'F')), STATUS_SUCCESS);
  EXPECT_EQ(m_host.published.size(), 1u);
  EXPECT_EQ(m_host.published.begin()->second, 8 * kMiB);
  // Mounting again fails and leaves the first mount alone.
  EXPECT_EQ(Run(kCodeMountPartition, Mount(u'G')), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(m_host.letters, std::set<char16_t>{u'F'});
  std::vector<uint8_t> out;
  ASSERT_EQ(Run(kCodeQueryMountedPart, Disk(), &out), STATUS_SUCCESS);
  ASSERT_EQ(out.size(), 10u);
  EXPECT_EQ(LoadLE64(out.data()), kMiB);
  EXPECT_EQ(LoadLE16(out.data() + 8), u'F');
  EXPECT_EQ(Run(kCodeQueryMountedPart, Disk(), &out, 4 + 9), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(Run(kCodeUnmountPartition, Disk().U64(602, 2 * kMiB)), STATUS_NOT_FOUND);
  m_host.busy = true;
  EXPECT_EQ(Run(kCodeUnmountPartition, Disk().U64(602, kMiB)), STATUS_ACCESS_DENIED);
  EXPECT_EQ(m_host.published.size(), 1u) << "still mounted";
  m_host.busy = false;
  ASSERT_EQ(Run(kCodeUnmountPartition, Disk().U64(602, kMiB)), STATUS_SUCCESS);
  EXPECT_TRUE(m_host.published.empty());
  EXPECT_TRUE(m_control->attachment().FilteredDisks().empty()) << "filter gone";
}

TEST_F(MountCommandTest, LetterInUseKeepsThePartitionMounted) {
  m_host.letters.insert(u'F');
  EXPECT_EQ(Run(kCodeMountPartition, Mount(u'F')), STATUS_OBJECT_NAME_COLLISION);
  std::vector<uint8_t> out;
  ASSERT_EQ(Run(kCodeQueryMountedPart, Disk(), &out), STATUS_SUCCESS);
  EXPECT_TRUE(out.empty()) << "mounted, but without a letter";
  EXPECT_EQ(m_host.published.size(), 1u);
  ASSERT_EQ(Run(kCodeUnmountPartition, Disk().U64(602, kMiB)), STATUS_SUCCESS);
}

TEST_F(MountCommandTest, DiskRemovalUnmountsItsPartitions) {
  ASSERT_EQ(Run(kCodeMountPartition, Mount(u'F')), STATUS_SUCCESS);
  EXPECT_FALSE(m_control->OnDiskRemoved(12345));
  EXPECT_TRUE(m_control->OnDiskRemoved(9));
  EXPECT_TRUE(m_host.published.empty());
  EXPECT_TRUE(m_host.letters.empty());
  EXPECT_TRUE(m_control->attachment().FilteredDisks().empty());
}

// A disk whose connection died is dropped by its file name, with force
// (its volume may be busy): only that disk, whether a partition's or an
// image's; a name of no mounted disk changes nothing.
TEST_F(MountCommandTest, ADiskWhoseConnectionDiedIsDroppedByItsFileName) {
  ASSERT_EQ(Run(kCodeMountPartition, Mount(u'F')), STATUS_SUCCESS);
  const std::string partition_file = m_host.published.begin()->first;
  const uint8_t key[16] = {1};
  CRecordBuilder create;
  create.Target("/img/a.svf").DiskKey(key, 16).U64(670, kMiB);
  ASSERT_EQ(Run(kCodeCreateSVF, create), STATUS_SUCCESS);
  CRecordBuilder mount;
  mount.Target("/img/a.svf").DiskKey(key, 16).U16(670, u'K');
  ASSERT_EQ(Run(kCodeMountSVF, mount), STATUS_SUCCESS);
  ASSERT_EQ(m_host.published.size(), 2u);
  std::string image_file;
  for (const auto& [name, size] : m_host.published) {
    if (name != partition_file) image_file = name;
  }
  m_host.busy = true;  // files open on both volumes

  EXPECT_FALSE(m_control->OnVirtualDiskLost("uDisk_none"));
  EXPECT_FALSE(m_control->OnVirtualDiskLost(""));
  EXPECT_EQ(m_host.published.size(), 2u);

  EXPECT_TRUE(m_control->OnVirtualDiskLost(image_file));
  EXPECT_TRUE(m_host.forced);
  EXPECT_EQ(m_host.published.count(image_file), 0u);
  EXPECT_EQ(m_host.letters, std::set<char16_t>{u'F'});
  std::vector<uint8_t> out;
  ASSERT_EQ(Run(kCodeGetAllSvfInfos, CRecordBuilder(), &out), STATUS_SUCCESS);
  EXPECT_TRUE(out.empty()) << "the image is no longer listed";
  ASSERT_EQ(Run(kCodeQueryMountedPart, Disk(), &out), STATUS_SUCCESS);
  EXPECT_EQ(out.size(), 10u) << "the partition is still mounted";
  EXPECT_FALSE(m_control->OnVirtualDiskLost(image_file)) << "gone already";

  EXPECT_TRUE(m_control->OnVirtualDiskLost(partition_file));
  EXPECT_TRUE(m_host.published.empty());
  EXPECT_TRUE(m_host.letters.empty());
  EXPECT_TRUE(m_control->attachment().FilteredDisks().empty()) << "filter gone";
  ASSERT_EQ(Run(kCodeQueryMountedPart, Disk(), &out), STATUS_SUCCESS);
  EXPECT_TRUE(out.empty());
  // Both mount again.
  m_host.busy = false;
  EXPECT_EQ(Run(kCodeMountPartition, Mount(u'F')), STATUS_CRYPT_UNCLEAN_REMOVAL);
  EXPECT_EQ(Run(kCodeMountSVF, mount), STATUS_SUCCESS);
}

TEST_F(MountCommandTest, SvfTable) {
  const uint8_t key[16] = {1};
  for (int i = 0; i < 8; ++i) {
    CRecordBuilder c;
    c.Target("/img/" + std::to_string(i) + ".svf").DiskKey(key, 16).U64(670, kMiB);
    ASSERT_EQ(Run(kCodeCreateSVF, c), STATUS_SUCCESS);
    CRecordBuilder m;
    m.Target("/img/" + std::to_string(i) + ".svf").DiskKey(key, 16).U16(670, u'M' + i);
    ASSERT_EQ(Run(kCodeMountSVF, m), STATUS_SUCCESS) << i;
  }
  // The same file under a second name is the same image; a name that
  // differs only in letter case is another file (none here).
  ASSERT_TRUE(m_fs.Link("/img/0.svf", "/other/zero.svf"));
  CRecordBuilder again;
  again.Target("/other/zero.svf").DiskKey(key, 16).U16(670, u'Z');
  EXPECT_EQ(Run(kCodeMountSVF, again), STATUS_OBJECT_NAME_COLLISION);
  again.Target("/IMG/0.SVF");
  EXPECT_EQ(Run(kCodeMountSVF, again), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(m_host.letters.count(u'Z'), 0u);
  // Creating over a mounted image is refused, under any of its names.
  CRecordBuilder over;
  over.Target("/other/zero.svf").DiskKey(key, 16).U64(670, kMiB);
  const auto before = m_fs.Get("/img/0.svf")->bytes;
  EXPECT_EQ(Run(kCodeCreateSVF, over), STATUS_SHARING_VIOLATION);
  EXPECT_EQ(m_fs.Get("/img/0.svf")->bytes, before);
  std::vector<uint8_t> out;
  EXPECT_EQ(Run(kCodeGetAllSvfInfos, CRecordBuilder(), &out, 4 + 7 * 530), STATUS_BUFFER_TOO_SMALL);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(Run(kCodeGetAllSvfInfos, CRecordBuilder(), &out, 4 + 8 * 530), STATUS_SUCCESS);
  ASSERT_EQ(out.size(), 8u * 530);
  EXPECT_EQ(LoadLE16(out.data()), u'/');
  EXPECT_EQ(LoadLE16(out.data() + 520), u'M');
  EXPECT_EQ(LoadLE64(out.data() + 522), kMiB);
  CRecordBuilder rm;
  rm.Target("/IMG/3.SVF");  // differs only in letter case
  ASSERT_EQ(Run(kCodeRemoveSvf, rm), STATUS_SUCCESS);
  EXPECT_EQ(m_host.letters.count(u'M' + 3), 0u);
  ASSERT_EQ(Run(kCodeGetAllSvfInfos, CRecordBuilder(), &out, 4 + 8 * 530), STATUS_SUCCESS);
  EXPECT_EQ(out.size(), 7u * 530);
  // A wrong password mounts nothing and leaves nothing behind.
  const uint8_t wrong[16] = {2};
  CRecordBuilder bad;
  bad.Target("/img/3.svf").DiskKey(wrong, 16).U16(670, u'Y');
  EXPECT_EQ(Run(kCodeMountSVF, bad), STATUS_CRYPT_WRONG_PASSWORD);
  EXPECT_EQ(m_host.published.size(), 7u);
  m_host.busy = true;
  CRecordBuilder rm_busy;
  rm_busy.Target("/img/0.svf");
  EXPECT_EQ(Run(kCodeRemoveSvf, rm_busy), STATUS_ACCESS_DENIED);
  rm_busy.U32(602, 1);
  EXPECT_EQ(Run(kCodeRemoveSvf, rm_busy), STATUS_SUCCESS);
  m_host.busy = false;
  DeviceRequest shutdown;
  shutdown.major = kIrpMjShutdown;
  CDeviceBase::DispatchRequest(m_control->device(), shutdown);
  EXPECT_TRUE(m_host.published.empty());
}

}  // namespace
}  // namespace sarvo
