// sarvod over its real control socket: the protocol's edge cases, malformed
// and hostile input, several clients at once, peer checks, paths opened
// with the client's rights, shutdown, and disk commands on a loop device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "driver/base/byte_order.h"
#include "driver/control/control_client.h"
#include "driver/daemon/control_server.h"
#include "driver/format/crypt_header.h"
#include "driver/platform/loop_device.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

constexpr uint64_t kMiB = 1 << 20;
const uint8_t kKey[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_daemon = std::make_unique<test::DaemonProcess>(SARVOD_PATH);
    ASSERT_TRUE(m_daemon->started()) << "sarvod did not start";
    ASSERT_EQ(m_client.Connect(m_daemon->socket_path()), STATUS_SUCCESS);
  }
  void TearDown() override {
    m_client.Close();
    if (m_daemon && m_daemon->alive()) {
      EXPECT_EQ(m_daemon->Stop(), 0);
    }
  }
  ControlReply Call(uint32_t code, const CRecordBuilder& rec, uint32_t cap = 4096) {
    ControlReply reply;
    EXPECT_EQ(m_client.Call(code, rec.bytes(), cap, &reply), STATUS_SUCCESS);
    return reply;
  }
  bool NoopWorksOnANewConnection() {
    CControlClient c;
    if (c.Connect(m_daemon->socket_path()) != STATUS_SUCCESS) return false;
    ControlReply r;
    return c.Call(kCodeNoop, CRecordBuilder().bytes(), 4, &r) == STATUS_SUCCESS &&
           r.completion == STATUS_SUCCESS && r.result() == STATUS_SUCCESS;
  }

  std::unique_ptr<test::DaemonProcess> m_daemon;
  CControlClient m_client;
};

TEST_F(DaemonTest, ProtocolEdgeCases) {
  ControlReply r = Call(kCodeNoop, CRecordBuilder());
  EXPECT_EQ(r.completion, STATUS_SUCCESS);
  EXPECT_EQ(r.data.size(), 4u);
  EXPECT_EQ(r.result(), STATUS_SUCCESS);

  CRecordBuilder v2;
  v2.U16(0, 2);
  r = Call(kCodeNoop, v2);
  EXPECT_EQ(r.data.size(), 4u);
  EXPECT_EQ(r.result(), STATUS_UNSUCCESSFUL);

  r = Call(0x99872033, CRecordBuilder());  // function 0x80C
  EXPECT_EQ(r.completion, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_TRUE(r.data.empty());

  r = Call(kCodeNoop, CRecordBuilder(), 3);
  EXPECT_EQ(r.completion, STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(r.data.empty());

  // Listing capacities: a reply never carries more than was asked for.
  r = Call(kCodeGetAllSvfInfos, CRecordBuilder(), 4);
  EXPECT_EQ(r.result(), STATUS_SUCCESS);
  EXPECT_EQ(r.data.size(), 4u);
}

TEST_F(DaemonTest, ShortRecordsAreRefusedAndTheConnectionGoesOn) {
  for (size_t len : {0u, 1u, 100u, 825u}) {
    std::vector<uint8_t> rec(len, 0);
    if (len >= 2) StoreLE16(rec.data(), 3);
    ControlReply r;
    ASSERT_EQ(m_client.Call(kCodeNoop, rec, 64, &r), STATUS_SUCCESS) << len;
    EXPECT_EQ(r.completion, STATUS_INVALID_PARAMETER) << len;
    EXPECT_TRUE(r.data.empty());
  }
  EXPECT_EQ(Call(kCodeNoop, CRecordBuilder()).result(), STATUS_SUCCESS);
}

TEST_F(DaemonTest, AbsurdLengthsAreRefusedUnread) {
  struct Case {
    uint32_t in_len, out_cap;
  } cases[] = {{0x7FFFFFFF, 64}, {826, 0xFFFFFFFF}, {kMaxRequestInput + 1, 64},
               {826, (1 << 20) + 1}};
  for (const Case& c : cases) {
    CControlClient client;
    ASSERT_EQ(client.Connect(m_daemon->socket_path()), STATUS_SUCCESS);
    uint8_t head[12];
    StoreLE32(head, kCodeInitDisk);
    StoreLE32(head + 4, c.in_len);
    StoreLE32(head + 8, c.out_cap);
    ASSERT_TRUE(client.SendRaw(head, sizeof(head)));
    ControlReply r;
    ASSERT_TRUE(client.ReadReply(&r));
    EXPECT_EQ(r.completion, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(r.data.empty());
    EXPECT_FALSE(client.ReadReply(&r)) << "the connection is closed";
  }
  EXPECT_TRUE(m_daemon->alive());
  EXPECT_TRUE(NoopWorksOnANewConnection());
}

TEST_F(DaemonTest, GarbageAndTruncatedRequestsLeaveTheDaemonRunning) {
  std::mt19937 gen(5);
  for (int round = 0; round < 20; ++round) {
    CControlClient client;
    ASSERT_EQ(client.Connect(m_daemon->socket_path()), STATUS_SUCCESS);
    auto junk = test::PseudoRandomBytes(1 + gen() % 3000, gen());
    if (round % 2 == 0 && junk.size() >= 12) {
      StoreLE32(junk.data() + 4, 826);  // a plausible header, then junk
      StoreLE32(junk.data() + 8, 256);
    }
    client.SendRaw(junk.data(), junk.size());
    client.FinishSending();
    ControlReply r;
    while (client.ReadReply(&r)) {
    }  // whatever comes back, until the daemon closes
  }
  // A header announcing 826 bytes that never come.
  {
    CControlClient client;
    ASSERT_EQ(client.Connect(m_daemon->socket_path()), STATUS_SUCCESS);
    uint8_t head[12];
    StoreLE32(head, kCodeNoop);
    StoreLE32(head + 4, 826);
    StoreLE32(head + 8, 64);
    client.SendRaw(head, sizeof(head));
    client.SendRaw(head, 8);
    client.FinishSending();
    ControlReply r;
    EXPECT_FALSE(client.ReadReply(&r)) << "closed without a reply";
  }
  EXPECT_TRUE(m_daemon->alive());
  EXPECT_TRUE(NoopWorksOnANewConnection());
}

TEST_F(DaemonTest, SeveralClientsAtOnce) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      CControlClient c;
      if (c.Connect(m_daemon->socket_path()) != STATUS_SUCCESS) return;
      for (int i = 0; i < 50; ++i) {
        ControlReply r;
        if (c.Call(kCodeNoop, CRecordBuilder().bytes(), 4, &r) == STATUS_SUCCESS &&
            r.result() == STATUS_SUCCESS) {
          ++ok;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8 * 50);
}

TEST_F(DaemonTest, SvfCommandsAndTraceOverTheSocket) {
  const std::string path = m_daemon->dir() + "/image.svf";
  CRecordBuilder create;
  create.Target(path).DiskKey(kKey, 16).U64(670, 2 * kMiB);
  ASSERT_EQ(Call(kCodeCreateSVF, create).result(), STATUS_SUCCESS);
  CRecordBuilder q;
  q.Target(path).DiskKey(kKey, 16);
  ControlReply r = Call(kCodeQuerySVFInfo, q);
  ASSERT_EQ(r.result(), STATUS_SUCCESS);
  ASSERT_EQ(r.data.size(), 12u);
  EXPECT_EQ(LoadLE64(r.data.data() + 4), 2 * kMiB);

  const std::string trace = m_daemon->dir() + "/SarvoDriverTrace.log";
  CRecordBuilder t;
  t.Target(trace).U32(602, 0x3011);
  ASSERT_EQ(Call(kCodeSetTrace, t).result(), STATUS_SUCCESS);
  CRecordBuilder bad;
  bad.Target(m_daemon->dir() + "/missing.svf").DiskKey(kKey, 16);
  EXPECT_EQ(Call(kCodeQuerySVFInfo, bad).result(), STATUS_OBJECT_NAME_NOT_FOUND);
  CRecordBuilder off;
  off.Target(trace).U32(602, 0);
  Call(kCodeSetTrace, off);
  std::ifstream in(trace);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("CDeviceControl::DispatchIOControl Before ExecuteCmd: 0x9987204B"),
            std::string::npos) << text;
  EXPECT_NE(text.find("CDeviceControl::ExecuteCmd Marten: Error:C0000034"), std::string::npos);
  EXPECT_EQ(text.find(std::string(reinterpret_cast<const char*>(kKey), 4)), std::string::npos);
  EXPECT_EQ(text[0], '[') << "time stamps on";
}

TEST(Daemon, VersionAndShutdown) {
  FILE* p = popen(SARVOD_PATH " --version", "r");
  ASSERT_NE(p, nullptr);
  char line[128] = {};
  ASSERT_NE(fgets(line, sizeof(line), p), nullptr);
  pclose(p);
  EXPECT_STREQ(line, "sarvod 0.1.6 (Nordvane)\n");

  test::DaemonProcess daemon(SARVOD_PATH);
  ASSERT_TRUE(daemon.started());
  EXPECT_EQ(daemon.Stop(), 0);
  struct stat st {};
  EXPECT_NE(lstat(daemon.socket_path().c_str(), &st), 0) << "socket removed at exit";
}

TEST(Daemon, TwoDaemonsSideBySideAndALiveSocketIsKept) {
  test::DaemonProcess a(SARVOD_PATH), b(SARVOD_PATH);
  ASSERT_TRUE(a.started());
  ASSERT_TRUE(b.started());
  // A second daemon on a's socket refuses to start and leaves a serving.
  test::DaemonProcess c(SARVOD_PATH, {"--control", a.socket_path()});
  EXPECT_FALSE(c.started() && c.alive());
  CControlClient client;
  ASSERT_EQ(client.Connect(a.socket_path()), STATUS_SUCCESS);
  ControlReply r;
  ASSERT_EQ(client.Call(kCodeNoop, CRecordBuilder().bytes(), 4, &r), STATUS_SUCCESS);
  EXPECT_EQ(r.result(), STATUS_SUCCESS);
}

// ---- Peer checks and client rights (need root to take other identities).

struct ClientArgs {
  std::string socket;
  std::string path;
  uint32_t code;
  uint64_t size;
  NtStatus expect_completion;
  NtStatus expect_result;
};

int ClientCall(void* p) {
  auto* a = static_cast<ClientArgs*>(p);
  CControlClient c;
  if (c.Connect(a->socket) != STATUS_SUCCESS) return 10;
  CRecordBuilder rec;
  rec.Target(a->path).DiskKey(kKey, 16).U64(670, a->size);
  if (a->code == kCodeSetTrace) rec.U32(602, 0x1010);
  ControlReply r;
  if (c.Call(a->code, rec.bytes(), 64, &r) != STATUS_SUCCESS) return 11;
  if (r.completion != a->expect_completion) return 12;
  if (a->expect_completion == STATUS_SUCCESS && r.result() != a->expect_result) return 13;
  return 0;
}

class DaemonAsRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
  }
};

TEST_F(DaemonAsRootTest, ClientsOutsideTheGroupAreDenied) {
  test::DaemonProcess daemon(SARVOD_PATH, {"--group", "nogroup"});
  ASSERT_TRUE(daemon.started());
  const std::string path = daemon.dir() + "/x.svf";
  chmod(daemon.dir().c_str(), 0777);
  // The socket's mode already keeps other users out; open it up so the
  // daemon's own peer check is what is tested.
  chmod(daemon.socket_path().c_str(), 0666);
  ClientArgs args{daemon.socket_path(), path, kCodeCreateSVF, kMiB, STATUS_ACCESS_DENIED, 0};
  // nobody with a group that is not allowed: nothing runs.
  EXPECT_EQ(test::RunAs(65534, 12345, ClientCall, &args), 0);
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "no file created";
  // nobody in the allowed group: the command runs, as nobody.
  args.expect_completion = STATUS_SUCCESS;
  args.expect_result = STATUS_SUCCESS;
  EXPECT_EQ(test::RunAs(65534, 65534, ClientCall, &args), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u) << "created with the client's identity";

  // A daemon whose group does not exist serves root only.
  test::DaemonProcess root_only(SARVOD_PATH, {"--group", "no-such-group-here"});
  ASSERT_TRUE(root_only.started());
  chmod(root_only.dir().c_str(), 0777);
  chmod(root_only.socket_path().c_str(), 0666);
  ClientArgs noop{root_only.socket_path(), "", kCodeNoop, 0, STATUS_ACCESS_DENIED, 0};
  EXPECT_EQ(test::RunAs(65534, 65534, ClientCall, &noop), 0);
}

TEST_F(DaemonAsRootTest, PathsAreOpenedWithTheClientsRights) {
  test::DaemonProcess daemon(SARVOD_PATH, {"--group", "nogroup"});
  ASSERT_TRUE(daemon.started());
  chmod(daemon.dir().c_str(), 0755);  // root's folder: nobody may not write
  const std::string fresh = daemon.dir() + "/new.svf";
  ClientArgs create{daemon.socket_path(), fresh, kCodeCreateSVF, kMiB, STATUS_SUCCESS,
                    STATUS_ACCESS_DENIED};
  EXPECT_EQ(test::RunAs(65534, 65534, ClientCall, &create), 0);
  EXPECT_NE(access(fresh.c_str(), F_OK), 0);

  // An existing file of root's is neither overwritten nor read.
  const std::string existing = daemon.dir() + "/root.svf";
  {
    std::ofstream out(existing);
    out << "root's data";
  }
  chmod(existing.c_str(), 0644);
  ClientArgs overwrite{daemon.socket_path(), existing, kCodeCreateSVF, kMiB, STATUS_SUCCESS,
                       STATUS_ACCESS_DENIED};
  EXPECT_EQ(test::RunAs(65534, 65534, ClientCall, &overwrite), 0);
  std::ifstream in(existing);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "root's data");
  ClientArgs trace{daemon.socket_path(), existing, kCodeSetTrace, 0, STATUS_SUCCESS,
                   STATUS_ACCESS_DENIED};
  EXPECT_EQ(test::RunAs(65534, 65534, ClientCall, &trace), 0);
  // Root itself may.
  ClientArgs as_root{daemon.socket_path(), fresh, kCodeCreateSVF, kMiB, STATUS_SUCCESS,
                     STATUS_SUCCESS};
  EXPECT_EQ(ClientCall(&as_root), 0);
  EXPECT_TRUE(daemon.alive());
}

// ---- Disk commands on a real block device (a loop device over an image).

class LoopDiskTest : public DaemonTest {
 protected:
  void SetUp() override {
    if (!LoopDevicesAvailable()) GTEST_SKIP() << "needs root and /dev/loop-control";
    DaemonTest::SetUp();
    m_image = m_daemon->dir() + "/stick.img";
    int fd = open(m_image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kSize), 0);
    close(fd);
    ASSERT_EQ(AttachLoopDevice(m_image, {}, &m_loop), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (!m_loop.empty()) {
      EXPECT_EQ(DetachLoopDevice(m_loop), STATUS_SUCCESS);
    }
    if (m_daemon) DaemonTest::TearDown();
  }
  std::vector<uint8_t> ReadImage(uint64_t offset, size_t len) {
    std::vector<uint8_t> out(len);
    int fd = open(m_image.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, out.data(), len, static_cast<off_t>(offset)), static_cast<ssize_t>(len));
    close(fd);
    return out;
  }
  CRecordBuilder Disk() {
    CRecordBuilder b;
    b.Target(m_loop);
    return b;
  }

  static constexpr uint64_t kSize = 64 * kMiB;
  std::string m_image, m_loop;
};

TEST_F(LoopDiskTest, EncryptedDiskLifecycle) {
  ASSERT_EQ(Call(kCodeInitDisk, Disk()).result(), STATUS_SUCCESS);
  auto mbr = ReadImage(0, 512);
  EXPECT_EQ(mbr[510], 0x55);
  EXPECT_EQ(mbr[511], 0xAA);
  for (int i = 446; i < 510; ++i) ASSERT_EQ(mbr[i], 0);
  auto header = ReadImage(kSize - 2 * kMiB, kCryptHeaderSize);
  EXPECT_EQ(LoadLE32(header.data()), kCryptHeaderSignature);

  for (uint64_t start : {20 * kMiB, 1 * kMiB}) {
    ASSERT_EQ(Call(kCodeAddPartition, Disk()
                                          .U32(670, 1)
                                          .U64(674, start)
                                          .U64(682, 8 * kMiB)
                                          .Name(690, u"Vol")
                                          .Key(758, 762, kKey, 16))
                  .result(),
              STATUS_SUCCESS);
  }
  ControlReply list = Call(kCodeGetAllPartInfos, Disk());
  ASSERT_EQ(list.result(), STATUS_SUCCESS);
  ASSERT_EQ(list.data.size(), 4u + 2 * 84);
  EXPECT_EQ(LoadLE64(list.data.data() + 4), 1 * kMiB);
  EXPECT_EQ(LoadLE64(list.data.data() + 4 + 84), 20 * kMiB);

  // A plain partition.
  ASSERT_EQ(Call(kCodeAddPartition, Disk().U32(670, 0).U64(674, 40 * kMiB).U64(682, 4 * kMiB))
                .result(),
            STATUS_SUCCESS);
  mbr = ReadImage(0, 512);
  EXPECT_EQ(mbr[446 + 4], 6);
  EXPECT_EQ(LoadLE32(mbr.data() + 446 + 8), 40 * kMiB / 512);

  // A wrong partition password changes nothing on the disk.
  const auto before = ReadImage(0, kSize);
  const uint8_t wrong[16] = {};
  EXPECT_EQ(Call(kCodeModifyPartPass, Disk()
                                          .U64(670, kMiB)
                                          .Key(678, 682, wrong, 16)
                                          .Key(746, 750, wrong, 16))
                .result(),
            STATUS_CRYPT_WRONG_PASSWORD);
  EXPECT_EQ(ReadImage(0, kSize), before);

  // Restore with a new partition; the header is gone.
  ASSERT_EQ(Call(kCodeRestoreDisk, Disk().U32(670, 1)).result(), STATUS_SUCCESS);
  mbr = ReadImage(0, 512);
  EXPECT_EQ(LoadLE32(mbr.data() + 446 + 8), 63u);
  EXPECT_EQ(LoadLE32(mbr.data() + 446 + 12), (kSize - 3 * kMiB) / 512);
  EXPECT_EQ(ReadImage(kSize - 2 * kMiB, kCryptHeaderSize),
            std::vector<uint8_t>(kCryptHeaderSize, 0));
  EXPECT_EQ(Call(kCodeGetAllPartInfos, Disk()).result(), STATUS_CRYPT_NO_HEADER);
}

TEST_F(LoopDiskTest, NonDisksAreNotFound) {
  CRecordBuilder file;
  file.Target(m_image);  // a regular file is not a disk
  EXPECT_EQ(Call(kCodeInitDisk, file).result(), STATUS_NOT_FOUND);
  CRecordBuilder none;
  none.Target("/dev/does-not-exist");
  EXPECT_EQ(Call(kCodeGetAllPartInfos, none).result(), STATUS_NOT_FOUND);
  EXPECT_EQ(ReadImage(0, 512), std::vector<uint8_t>(512, 0));
}

TEST_F(LoopDiskTest, DisksWithoutFiveHundredTwelveByteBlocksAreRefused) {
  LoopAttachOptions big_blocks;
  big_blocks.block_size = 4096;
  std::string loop4k;
  ASSERT_EQ(AttachLoopDevice(m_image, big_blocks, &loop4k), STATUS_SUCCESS);
  CRecordBuilder rec;
  rec.Target(loop4k);
  EXPECT_EQ(Call(kCodeInitDisk, rec).result(), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(DetachLoopDevice(loop4k), STATUS_SUCCESS);
  EXPECT_EQ(ReadImage(0, 512), std::vector<uint8_t>(512, 0));
}

}  // namespace
}  // namespace sarvo
