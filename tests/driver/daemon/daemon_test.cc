// sarvod over its real control socket: the protocol's edge cases, malformed
// and hostile input, several clients at once, peer checks, paths opened
// with the client's rights, shutdown, and disk commands on a loop device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "driver/base/byte_order.h"
#include "driver/control/control_client.h"
#include "driver/daemon/control_server.h"
#include "driver/daemon/socket_activation.h"
#include "driver/format/crypt_header.h"
#include "driver/partition/disk_layout.h"
#include "driver/platform/loop_device.h"
#include "driver/platform/run_program.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

constexpr uint64_t kMiB = 1 << 20;
// The trace test searches the log for the first four bytes of this key, 3 1 4 1. They are control
// characters, so ordinary log text cannot contain them by chance, and a match would mean the key
// itself was written.
const uint8_t kKey[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};

// Gives a test its own daemon and one client already connected to it. Derived fixtures extend
// SetUp and TearDown and must call these versions, because the helpers below use both m_daemon and
// m_client without checking them.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_daemon = std::make_unique<test::DaemonProcess>(SARVOD_PATH);
    ASSERT_TRUE(m_daemon->started()) << "sarvod did not start";
    ASSERT_EQ(m_client.Connect(m_daemon->socket_path()), STATUS_SUCCESS);
  }
  // GoogleTest runs this even when SetUp skipped or failed, so m_daemon may still be null.
  // CallWithin also leaves it null after a timeout. The client is closed first, then a daemon that
  // is still alive has to end with exit status 0.
  void TearDown() override {
    m_client.Close();
    if (m_daemon && m_daemon->alive()) {
      EXPECT_EQ(m_daemon->Stop(), 0);
    }
  }
  // Two kinds of failure are kept apart here. A broken exchange fails the test at once, while a
  // refusal by the daemon is handed back in the reply: completion says whether the request was
  // accepted, and result() is the command's own status carried in the data. EXPECT rather than
  // ASSERT is needed because the function returns a value, so after a failed exchange the caller
  // goes on with a default reply.
  ControlReply Call(uint32_t code, const CRecordBuilder& rec, uint32_t cap = 4096) {
    ControlReply reply;
    EXPECT_EQ(m_client.Call(code, rec.bytes(), cap, &reply), STATUS_SUCCESS);
    return reply;
  }
  // Uses a fresh connection rather than m_client, so success shows that the daemon still accepts
  // clients and not merely that an old connection survived. It returns false instead of asserting,
  // which leaves the verdict to the caller.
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

  // Puts 2 in the 16-bit field at offset 0. This mismatch is reported as a command result, so four
  // bytes of data still come back, unlike the two refusals further down, which fail the request
  // itself and carry no data.
  CRecordBuilder v2;
  v2.U16(0, 2);
  r = Call(kCodeNoop, v2);
  EXPECT_EQ(r.data.size(), 4u);
  EXPECT_EQ(r.result(), STATUS_UNSUCCESSFUL);

  // The function number sits in bits 2 to 13 of a control code: (0x2033 >> 2) & 0xFFF = 0x80C. No
  // command answers to it, so the refusal arrives in completion and the data is empty.
  r = Call(0x99872033, CRecordBuilder());  // function 0x80C
  EXPECT_EQ(r.completion, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_TRUE(r.data.empty());

  // A reply needs four bytes for the result alone, so a capacity of 3 cannot hold even that and
  // the request is refused as a whole.
  r = Call(kCodeNoop, CRecordBuilder(), 3);
  EXPECT_EQ(r.completion, STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(r.data.empty());

  // Listing capacities: a reply never carries more than was asked for.
  r = Call(kCodeGetAllSvfInfos, CRecordBuilder(), 4);
  EXPECT_EQ(r.result(), STATUS_SUCCESS);
  // No image is mounted in this test, so the listing consists of the four result bytes and exactly
  // fits the capacity given.
  EXPECT_EQ(r.data.size(), 4u);
}

TEST_F(DaemonTest, ShortRecordsAreRefusedAndTheConnectionGoesOn) {
  // The lengths run from nothing at all to 825, one byte short of the 826 bytes of a full record.
  // The announced length matches what is sent, so the daemon can tell where the next request
  // begins, and the same connection stays usable.
  for (size_t len : {0u, 1u, 100u, 825u}) {
    std::vector<uint8_t> rec(len, 0);
    // Lengths 0 and 1 have no room for the 16-bit field at offset 0, hence the guard. The longer
    // records carry a 3 there, so their length is what gets them refused.
    if (len >= 2) StoreLE16(rec.data(), 3);
    ControlReply r;
    ASSERT_EQ(m_client.Call(kCodeNoop, rec, 64, &r), STATUS_SUCCESS) << len;
    EXPECT_EQ(r.completion, STATUS_INVALID_PARAMETER) << len;
    EXPECT_TRUE(r.data.empty());
  }
  EXPECT_EQ(Call(kCodeNoop, CRecordBuilder()).result(), STATUS_SUCCESS);
}

// Just the 12-byte header is sent, with no record behind it. A reply can therefore arrive only if
// the daemon judges the two lengths from the header, before it waits for input or sets aside space
// for it. Two cases are far out of range, and two lie one past a limit, such as (1 << 20) + 1 =
// 1048577 bytes of output.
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
    // Unlike a short record, a refused length leaves the stream without a known place for the next
    // header, since the announced bytes may or may not follow. Closing the connection is the way
    // to avoid reading them as a new request.
    EXPECT_FALSE(client.ReadReply(&r)) << "the connection is closed";
  }
  EXPECT_TRUE(m_daemon->alive());
  EXPECT_TRUE(NoopWorksOnANewConnection());
}

TEST_F(DaemonTest, GarbageAndTruncatedRequestsLeaveTheDaemonRunning) {
  // The fixed seed makes the junk repeat from run to run, so a failing round can be reproduced.
  std::mt19937 gen(5);
  for (int round = 0; round < 20; ++round) {
    CControlClient client;
    ASSERT_EQ(client.Connect(m_daemon->socket_path()), STATUS_SUCCESS);
    auto junk = test::PseudoRandomBytes(1 + gen() % 3000, gen());
    if (round % 2 == 0 && junk.size() >= 12) {
      // In even rounds the two length fields are overwritten with acceptable values, so the junk
      // gets past the length checks and is taken as a record with a random command code. Odd
      // rounds leave the header random too. Twelve bytes are needed for the fields to exist.
      StoreLE32(junk.data() + 4, 826);  // a plausible header, then junk
      StoreLE32(junk.data() + 8, 256);
    }
    // The result is ignored on purpose: the daemon may refuse the header and close while the rest
    // of the junk is still being sent. FinishSending then marks the end of input, so the daemon
    // does not wait for more and the reading loop below can end.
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
    // Eight of the 826 announced bytes follow, then the end of input. The request can never become
    // complete, so there is nothing to answer and the daemon is expected to close without a reply.
    client.SendRaw(head, 8);
    client.FinishSending();
    ControlReply r;
    EXPECT_FALSE(client.ReadReply(&r)) << "closed without a reply";
  }
  EXPECT_TRUE(m_daemon->alive());
  EXPECT_TRUE(NoopWorksOnANewConnection());
}

// Each thread has its own client, since requests and replies on one connection must not mix. The
// threads make no assertions; they count successes in the atomic, and a failed connection or call
// shows up as a total below 8 * 50 = 400.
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
  // The reply is the four-byte result followed by the image size as a 64-bit number, which is why
  // the size is read at offset 4 and the total is 12.
  ASSERT_EQ(r.data.size(), 12u);
  EXPECT_EQ(LoadLE64(r.data.data() + 4), 2 * kMiB);

  const std::string trace = m_daemon->dir() + "/SarvoDriverTrace.log";
  CRecordBuilder t;
  t.Target(trace).U32(602, 0x3011);
  ASSERT_EQ(Call(kCodeSetTrace, t).result(), STATUS_SUCCESS);
  // This query is meant to fail, so that the trace has an error to record. Its status,
  // STATUS_OBJECT_NAME_NOT_FOUND, is 0xC0000034, the number looked for in the log text below.
  CRecordBuilder bad;
  bad.Target(m_daemon->dir() + "/missing.svf").DiskKey(kKey, 16);
  EXPECT_EQ(Call(kCodeQuerySVFInfo, bad).result(), STATUS_OBJECT_NAME_NOT_FOUND);
  CRecordBuilder off;
  // Zero in the field at 602 turns the trace off. That is done before the file is read, so the
  // daemon is no longer adding to it while the text is checked.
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

// ---- Image and trace paths: links, other spellings, non-regular files.

std::string FileText(const std::string& path) {
  // A file that is missing or cannot be opened gives an empty string rather than an error.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// lstat looks at the name itself, so a link counts as existing even when its target does not. That
// lets a test ask about a link and about its target separately.
bool PathExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

class DaemonPathTest : public DaemonTest {
 protected:
  void SetUp() override {
    // Checked before the base SetUp, so no daemon is started for a test that will not run. The
    // inherited TearDown copes with the null m_daemon this leaves.
    if (geteuid() != 0) GTEST_SKIP() << "needs root (files of other users, mounts)";
    DaemonTest::SetUp();
    m_d = m_daemon->dir();
    ASSERT_EQ(mkdir((m_d + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((m_d + "/dir").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((m_d + "/fifo").c_str(), 0600), 0);
  }
  // A call that must come back: a daemon stuck on it fails the test (and
  // is killed so nothing hangs) instead of hanging it.
  ControlReply CallWithin(uint32_t code, const CRecordBuilder& rec, uint32_t cap = 4096,
                          int seconds = 20) {
    // The call runs in a second thread while this one waits on the future. After a timeout,
    // destroying the daemon breaks the connection, which releases the blocked call so that join
    // can finish. The reply is read after the join, so the two threads do not touch it at once. A
    // timeout leaves m_daemon null, and callers must check that before they use the daemon again.
    ControlReply reply;
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread caller([&] {
      m_client.Call(code, rec.bytes(), cap, &reply);
      done.set_value();
    });
    if (finished.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
      ADD_FAILURE() << "the daemon did not answer within " << seconds << " s";
      m_daemon.reset();  // SIGKILL: the call returns
    }
    caller.join();
    return reply;
  }
  std::string m_d;
};

TEST_F(DaemonPathTest, ImagePaths) {
  if (!LoopDevicesAvailable() || access("/dev/fuse", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "needs /dev/fuse and loop devices to mount an image";
  }
  const std::string image = m_d + "/img.svf";
  CRecordBuilder create;
  create.Target(image).DiskKey(kKey, 16).U64(670, 4 * kMiB);
  ASSERT_EQ(CallWithin(kCodeCreateSVF, create).result(), STATUS_SUCCESS);
  CRecordBuilder mount;
  mount.Target(image).DiskKey(kKey, 16).U16(670, u'K');
  ASSERT_EQ(CallWithin(kCodeMountSVF, mount).result(), STATUS_SUCCESS);
  ASSERT_EQ(symlink(image.c_str(), (m_d + "/link.svf").c_str()), 0);
  // A hard link is a second name for the same inode. Resolving links and dots cannot show that it
  // is the mounted image, so the daemon has to compare the files themselves.
  ASSERT_EQ(link(image.c_str(), (m_d + "/hard.svf").c_str()), 0);
  // Creating through this link would make nowhere.svf if the link were followed. The check after
  // the loop that nowhere.svf is still absent depends on that.
  ASSERT_EQ(symlink((m_d + "/nowhere.svf").c_str(), (m_d + "/dangling.svf").c_str()), 0);
  {
    std::ofstream other(m_d + "/other.svf");
    other << "an old file the user chose to replace";
  }
  // A folder with room for a header but not for the table of a big image.
  const bool have_full = mkdir((m_d + "/full").c_str(), 0755) == 0 &&
                         ::mount("tmpfs", (m_d + "/full").c_str(), "tmpfs", 0, "size=16k") == 0;
  // Taken after the mount, so that the comparison after the loop covers just the refused requests.
  const std::string mounted_bytes = FileText(image);

  // The same obstacle gives different codes by command. A mounted image is a name collision for a
  // mount but a sharing violation for a create, and a missing folder is a missing name for a mount
  // but a missing path for a create. A link to the mounted image is recognised as mounted by the
  // mount, while the create refuses it for being a link. The size 524287 is one byte below 512
  // KiB.
  struct Case {
    uint32_t code;
    std::string path;
    uint64_t size;  // CreateSVF only
    NtStatus expect;
    const char* why;
  } cases[] = {
      {kCodeMountSVF, m_d + "/link.svf", 0, STATUS_OBJECT_NAME_COLLISION, "mounted, via a link"},
      {kCodeMountSVF, m_d + "/sub/../img.svf", 0, STATUS_OBJECT_NAME_COLLISION, "mounted, via .."},
      {kCodeMountSVF, m_d + "/hard.svf", 0, STATUS_OBJECT_NAME_COLLISION, "mounted, hard link"},
      {kCodeMountSVF, m_d + "/dir", 0, STATUS_FILE_IS_A_DIRECTORY, "a directory"},
      {kCodeMountSVF, "/dev/null", 0, STATUS_OBJECT_TYPE_MISMATCH, "a device"},
      {kCodeMountSVF, m_d + "/fifo", 0, STATUS_OBJECT_TYPE_MISMATCH, "a FIFO"},
      {kCodeMountSVF, m_d + "/missing/x.svf", 0, STATUS_OBJECT_NAME_NOT_FOUND, "no folder"},
      {kCodeCreateSVF, image, 4 * kMiB, STATUS_SHARING_VIOLATION, "the mounted image"},
      {kCodeCreateSVF, m_d + "/link.svf", 4 * kMiB, STATUS_ACCESS_DENIED, "a link: never followed"},
      {kCodeCreateSVF, m_d + "/sub/../img.svf", 4 * kMiB, STATUS_SHARING_VIOLATION, "mounted, .."},
      {kCodeCreateSVF, m_d + "/hard.svf", 4 * kMiB, STATUS_SHARING_VIOLATION, "mounted, hard link"},
      {kCodeCreateSVF, m_d + "/dir", 4 * kMiB, STATUS_FILE_IS_A_DIRECTORY, "a directory"},
      {kCodeCreateSVF, "/dev/null", 4 * kMiB, STATUS_OBJECT_TYPE_MISMATCH, "a device"},
      {kCodeCreateSVF, m_d + "/fifo", 4 * kMiB, STATUS_OBJECT_TYPE_MISMATCH, "a FIFO"},
      {kCodeCreateSVF, m_d + "/missing/x.svf", 4 * kMiB, STATUS_OBJECT_PATH_NOT_FOUND, "no folder"},
      {kCodeCreateSVF, m_d + "/dangling.svf", 4 * kMiB, STATUS_ACCESS_DENIED,
       "a link to nothing"},
      {kCodeCreateSVF, m_d + "/new.svf", 524287, STATUS_INVALID_PARAMETER, "too small"},
  };
  for (const Case& c : cases) {
    CRecordBuilder rec;
    rec.Target(c.path).DiskKey(kKey, 16);
    if (c.code == kCodeCreateSVF) rec.U64(670, c.size);
    // Letter L is kept for mounts that must fail, so finding an entry for L under the state folder
    // after the loop would mean a refused mount had still claimed its letter.
    if (c.code == kCodeMountSVF) rec.U16(670, u'L');
    EXPECT_EQ(CallWithin(c.code, rec).result(), c.expect) << c.why << ": " << c.path;
    // CallWithin drops the daemon when it does not answer, and the checks after the loop use
    // m_daemon for its folders.
    if (!m_daemon) return;
  }
  EXPECT_EQ(FileText(image), mounted_bytes) << "the mounted image was not touched";
  EXPECT_FALSE(PathExists(m_d + "/missing"));
  EXPECT_FALSE(PathExists(m_d + "/nowhere.svf"));
  EXPECT_FALSE(PathExists(m_d + "/new.svf"));
  EXPECT_FALSE(PathExists(m_daemon->state_dir() + "/letters/L"));
  // The FIFO must still be a FIFO: a create that deleted the name and made a regular file there
  // would also leave something that exists.
  struct stat st {};
  ASSERT_EQ(lstat((m_d + "/fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ControlReply list = CallWithin(kCodeGetAllSvfInfos, CRecordBuilder());
  // Four result bytes and one entry. A second entry would mean one of the other spellings had been
  // mounted as a separate image.
  EXPECT_EQ(list.data.size(), 4u + kSvfInfoEntrySize) << "one image, mounted once";

  if (have_full) {
    // 8192 MiB is an 8 GiB image, whose table cannot fit in the 16 KiB file system. The creation
    // therefore fails after it has begun, and the half-made file has to be removed again.
    CRecordBuilder big;
    big.Target(m_d + "/full/big.svf").DiskKey(kKey, 16).U64(670, 8192 * kMiB);
    EXPECT_EQ(CallWithin(kCodeCreateSVF, big).result(), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(PathExists(m_d + "/full/big.svf")) << "a failed creation leaves no file";
    // Detached lazily, so the mount leaves the test's folder even if something in it is still in
    // use.
    umount2((m_d + "/full").c_str(), MNT_DETACH);
  }
  // An existing file that is not mounted is replaced (the front ends ask
  // first), and a second spelling of a mounted image unmounts it.
  CRecordBuilder over;
  over.Target(m_d + "/other.svf").DiskKey(kKey, 16).U64(670, 4 * kMiB);
  EXPECT_EQ(CallWithin(kCodeCreateSVF, over).result(), STATUS_SUCCESS);
  CRecordBuilder remove;
  // This spelling combines a detour through another folder with the hard link, and neither part
  // matches the name used for the mount. The empty listing afterwards shows that the right image
  // was unmounted.
  remove.Target(m_d + "/sub/../hard.svf");
  EXPECT_EQ(CallWithin(kCodeRemoveSvf, remove).result(), STATUS_SUCCESS);
  EXPECT_EQ(CallWithin(kCodeGetAllSvfInfos, CRecordBuilder()).data.size(), 4u);
}

TEST_F(DaemonPathTest, TracePaths) {
  const std::string target = m_d + "/target.txt";
  {
    std::ofstream out(target);
    out << "not a trace";
  }
  ASSERT_EQ(symlink(target.c_str(), (m_d + "/link.log").c_str()), 0);
  {
    std::ofstream out(m_d + "/theirs.log");
  }
  // The file now belongs to another user while the client is root. Root could open it, so the
  // refusal has to come from a check of the owner, not from the file's permissions.
  ASSERT_EQ(chown((m_d + "/theirs.log").c_str(), 65534, 65534), 0);
  // A FIFO with a reader that never reads.
  ASSERT_EQ(mkfifo((m_d + "/read.fifo").c_str(), 0600), 0);
  // O_NONBLOCK lets the reading end open without waiting for a writer. With a reader present,
  // opening the FIFO for writing would succeed, so this row shows that the type is checked rather
  // than that the open happened to fail.
  int reader = open((m_d + "/read.fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);

  struct Case {
    std::string path;
    NtStatus expect;
    const char* why;
  } cases[] = {
      {m_d + "/fifo", STATUS_OBJECT_TYPE_MISMATCH, "a FIFO without a reader"},
      {m_d + "/read.fifo", STATUS_OBJECT_TYPE_MISMATCH, "a FIFO with a reader"},
      {"/dev/null", STATUS_OBJECT_TYPE_MISMATCH, "a device"},
      {m_d + "/dir", STATUS_FILE_IS_A_DIRECTORY, "a directory"},
      {m_d + "/link.log", STATUS_ACCESS_DENIED, "a link"},
      {m_d + "/theirs.log", STATUS_ACCESS_DENIED, "another user's file"},
      {m_d + "/missing/t.log", STATUS_OBJECT_PATH_NOT_FOUND, "no folder"},
      {m_d + "/trace.log", STATUS_SUCCESS, "a new file"},
  };
  for (const Case& c : cases) {
    CRecordBuilder rec;
    rec.Target(c.path).U32(602, 0x1011);
    EXPECT_EQ(CallWithin(kCodeSetTrace, rec).result(), c.expect) << c.why;
    // Breaks instead of returning, so the FIFO's reader is closed before the test gives up.
    if (!m_daemon) break;
  }
  close(reader);
  if (!m_daemon) return;
  CRecordBuilder off;
  off.Target("").U32(602, 0);
  CallWithin(kCodeSetTrace, off);
  EXPECT_EQ(FileText(target), "not a trace");
  EXPECT_EQ(FileText(m_d + "/theirs.log"), "");
  // The trace opened in the last row, so the next request, the one that turns it off, is what left
  // this line. The trace is already active when that command is dispatched.
  EXPECT_NE(FileText(m_d + "/trace.log").find("Before ExecuteCmd"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((m_d + "/trace.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new trace file is the caller's alone";
  EXPECT_EQ(m_daemon->Stop(), 0) << "SIGTERM still ends the daemon";
}

TEST(Daemon, VersionAndShutdown) {
  // SARVOD_PATH is joined to the option by literal concatenation, so it has to be defined as a
  // string literal and not as a variable.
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
  // Each fixture has its own folders and socket, so the first two daemons do not meet. The third
  // is pointed at the first one's socket to make the clash.
  test::DaemonProcess a(SARVOD_PATH), b(SARVOD_PATH);
  ASSERT_TRUE(a.started());
  ASSERT_TRUE(b.started());
  // A second daemon on a's socket refuses to start and leaves a serving.
  test::DaemonProcess c(SARVOD_PATH, {"--control", a.socket_path()});
  // The fixture may see the third daemon fail to start, or see it start and find it gone. Both
  // count as a refusal; what must not happen is that it is started and still alive.
  EXPECT_FALSE(c.started() && c.alive());
  CControlClient client;
  ASSERT_EQ(client.Connect(a.socket_path()), STATUS_SUCCESS);
  ControlReply r;
  ASSERT_EQ(client.Call(kCodeNoop, CRecordBuilder().bytes(), 4, &r), STATUS_SUCCESS);
  EXPECT_EQ(r.result(), STATUS_SUCCESS);
}

// ---- Socket activation: the service manager binds the control socket and
// hands it over as descriptor 3.

int ListeningSocket(const std::string& path) {
  // The caller owns the returned descriptor. It is closed on exec, so it reaches a daemon only
  // where StartActivated arranges that. On failure the socket is closed and -1 returned.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(fd, 16) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Runs sarvod in the foreground as systemd would, with fd as descriptor 3.
pid_t StartActivated(int fd, const std::string& dir, const std::string& control) {
  // The parent returns at once with the child's pid, or with -1 if the fork failed, which callers
  // check. Everything below runs in the child alone and ends in exec or _exit.
  pid_t pid = fork();
  if (pid != 0) return pid;
  // dup2 with two equal numbers does nothing and would leave the close-on-exec flag set, so the
  // socket would vanish at exec. When the descriptor already is 3, the flag is cleared by hand
  // instead.
  if (fd == 3) {
    fcntl(fd, F_SETFD, 0);
  } else {
    dup2(fd, 3);  // the copy is not closed on exec
  }
  const int null_fd = open("/dev/null", O_RDWR);
  dup2(null_fd, 1);
  dup2(null_fd, 2);
  setenv("LISTEN_FDS", "1", 1);
  // LISTEN_PID must name the process that is to take the socket. It is set after the fork, when
  // getpid gives the child's number, and exec keeps that number.
  setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
  // The test's own group is passed by name, so the daemon gets a group that exists on the machine.
  // A group id without a name falls back to root.
  group* g = getgrgid(getegid());
  const std::string state = dir + "/state", drives = dir + "/drives", emulated = dir + "/emulated";
  execl(SARVOD_PATH, "sarvod", "--foreground", "--control", control.c_str(), "--state-dir",
        state.c_str(), "--drives-root", drives.c_str(), "--group", g ? g->gr_name : "root",
        "--emulated-dir", emulated.c_str(), static_cast<char*>(nullptr));
  // Reached when exec fails. _exit ends the child without running the test program's exit
  // handlers, and 127 differs from the statuses the tests expect of the daemon.
  _exit(127);
}

// A Noop on a new connection, waiting at most a second for the reply (the
// socket accepts connections even while no daemon serves it).
bool NoopAnswers(const std::string& control) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", control.c_str());
  // Without this limit the read could wait for ever: the kernel completes a connection to a
  // listening socket even when nobody accepts it, so connect and send can both succeed with no
  // daemon behind them.
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  const std::vector<uint8_t> record = CRecordBuilder().bytes();
  // The request is built by hand: a 12-byte header with the command code, the record's length and
  // the reply capacity, followed by the record. Four bytes of capacity are enough for the result.
  std::vector<uint8_t> request(12);
  StoreLE32(request.data(), kCodeNoop);
  StoreLE32(request.data() + 4, static_cast<uint32_t>(record.size()));
  StoreLE32(request.data() + 8, 4);
  request.insert(request.end(), record.begin(), record.end());
  uint8_t head[8] = {};
  // The steps run in order and stop at the first failure. MSG_NOSIGNAL turns a closed peer into an
  // error instead of a signal that would end the test program, and MSG_WAITALL collects the whole
  // 8-byte reply header, whose first four bytes are the completion status.
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                  send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                      static_cast<ssize_t>(request.size()) &&
                  recv(fd, head, sizeof(head), MSG_WAITALL) == sizeof(head) &&
                  LoadLE32(head) == STATUS_SUCCESS;
  close(fd);
  return ok;
}

// Polls for up to 1000 * 20 ms = 20 s. It returns the exit status, -1 when a signal ended the
// process, or -2 when the time ran out and the process had to be killed. The last two cannot be
// mistaken for an exit status, and in these cases the child is reaped.
int WaitExit(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 1000; ++i) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -2;
}

TEST(Daemon, SocketHandedOverByTheServiceManagerIsServedAndKeptForTheNextStart) {
  test::TempDir dir;
  const std::string control = dir.path() + "/control";
  // The test plays the service manager and keeps its own descriptor open through both rounds. That
  // copy keeps the socket alive between the daemons, so a daemon may close its copy but must not
  // shut the socket down or remove its name.
  const int fd = ListeningSocket(control);
  ASSERT_GE(fd, 0);
  struct stat before {};
  ASSERT_EQ(lstat(control.c_str(), &before), 0);
  // Twice: the socket must still listen after the first daemon has gone,
  // as systemd starts the service again on the next connection.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const pid_t pid = StartActivated(fd, dir.path(), control);
    ASSERT_GT(pid, 0);
    bool answered = false;
    // Each try waits up to a second for a reply, so the daemon has about ten seconds to come up.
    for (int i = 0; i < 10 && !answered; ++i) {
      answered = NoopAnswers(control);
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(answered);
    kill(pid, SIGTERM);
    EXPECT_EQ(WaitExit(pid), 0);
    // Not removed, not replaced, still listening.
    struct stat after {};
    ASSERT_EQ(lstat(control.c_str(), &after), 0);
    // The same inode number shows that the name was not removed and bound again, which a check for
    // mere existence would miss.
    EXPECT_EQ(after.st_ino, before.st_ino);
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", control.c_str());
    // No daemon runs at this point, so the connection succeeds only because the socket is still
    // listening.
    EXPECT_EQ(connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    close(probe);
  }
  close(fd);
}

TEST(Daemon, ASocketForAnotherPathIsRefused) {
  test::TempDir dir;
  const int fd = ListeningSocket(dir.path() + "/other");
  ASSERT_GE(fd, 0);
  const pid_t pid = StartActivated(fd, dir.path(), dir.path() + "/control");
  ASSERT_GT(pid, 0);
  // Status 1 is the daemon's own refusal. A failed exec would give 127, and a daemon that served
  // anyway would be killed after the wait and give -2.
  EXPECT_EQ(WaitExit(pid), 1);
  struct stat st {};
  // The daemon must not fall back to making a socket of its own at the path it was told to use.
  EXPECT_NE(lstat((dir.path() + "/control").c_str(), &st), 0);
  close(fd);
}

TEST(SocketActivation, OnlyThisProcessesSocketIsTakenAndTheVariablesGo) {
  test::TempDir dir;
  const std::string path = dir.path() + "/control";
  const int fd = ListeningSocket(path);
  ASSERT_GE(fd, 0);
  const int plain = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not listening
  const std::string self = std::to_string(getpid());
  // Three outcomes are told apart. The descriptor itself is returned when all fits.
  // kNoActivatedSocket means the variables offer this process nothing: another pid, no pid, a
  // count of 0 or a count that is no number. kWrongActivatedSocket means a descriptor was offered
  // but is bound elsewhere, not listening or not open.
  struct Case {
    const char* pid;
    const char* fds;
    int given;
    std::string path;
    int expected;
  } cases[] = {
      {self.c_str(), "1", fd, path, fd},
      {"1", "1", fd, path, kNoActivatedSocket},  // meant for another process
      {nullptr, "1", fd, path, kNoActivatedSocket},
      {self.c_str(), "0", fd, path, kNoActivatedSocket},
      {self.c_str(), "x", fd, path, kNoActivatedSocket},
      {self.c_str(), "1", fd, dir.path() + "/elsewhere", kWrongActivatedSocket},
      {self.c_str(), "1", plain, path, kWrongActivatedSocket},
      {self.c_str(), "1", 1000, path, kWrongActivatedSocket},  // not open
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pid ? c.pid : "-") + " " + c.fds + " " + c.path);
    // A null pid leaves LISTEN_PID unset. That works because the call for the row before has
    // removed the variable, which the checks below confirm.
    if (c.pid) setenv("LISTEN_PID", c.pid, 1);
    setenv("LISTEN_FDS", c.fds, 1);
    setenv("LISTEN_FDNAMES", "control", 1);
    EXPECT_EQ(TakeActivatedSocket(c.path, c.given), c.expected);
    // The variables must go whatever the outcome, refusals included, so that programs started
    // later do not inherit them and take the socket as meant for them.
    EXPECT_EQ(getenv("LISTEN_PID"), nullptr);
    EXPECT_EQ(getenv("LISTEN_FDS"), nullptr);
    EXPECT_EQ(getenv("LISTEN_FDNAMES"), nullptr);
  }
  close(plain);
  close(fd);
}

// ---- Peer checks and client rights (need root to take other identities).

struct ClientArgs {
  std::string socket;
  std::string path;
  uint32_t code;
  uint64_t size;
  // The two expected statuses belong to the two levels of a reply. expect_result is compared just
  // when expect_completion is success, so the cases that expect a refused request leave it 0.
  NtStatus expect_completion;
  NtStatus expect_result;
  // The client makes the image file itself and passes it, as the plug-in
  // does; otherwise the daemon is given the path alone.
  bool pass_file = false;
};

// The return value names the step that failed: 10 connecting, 14 making the file, 11 the exchange,
// 12 the completion and 13 the result. Zero means the reply was as expected, so callers compare
// with 0 and a failure message shows the step.
int ClientCall(void* p) {
  auto* a = static_cast<ClientArgs*>(p);
  CControlClient c;
  if (c.Connect(a->socket) != STATUS_SUCCESS) return 10;
  CRecordBuilder rec;
  rec.Target(a->path).DiskKey(kKey, 16).U64(670, a->size);
  if (a->code == kCodeSetTrace) rec.U32(602, 0x1010);
  ControlReply r;
  int fd = -1;
  if (a->pass_file) {
    // O_EXCL and O_NOFOLLOW make sure the client creates a new file of its own instead of opening
    // one, or a link, that is already there. The file then belongs to the identity the client runs
    // under.
    fd = open(a->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return 14;
  }
  const NtStatus sent = c.Call(a->code, rec.bytes(), 64, &r, fd);
  if (fd >= 0) close(fd);
  if (sent != STATUS_SUCCESS) return 11;
  if (r.completion != a->expect_completion) return 12;
  if (a->expect_completion == STATUS_SUCCESS && r.result() != a->expect_result) return 13;
  return 0;
}

// Starts no daemon itself, because the tests need daemons with different options.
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
  // Anyone may write in the folder, so a missing file later means that the daemon refused and not
  // that the folder's permissions got in the way.
  chmod(daemon.dir().c_str(), 0777);
  // The socket's mode already keeps other users out; open it up so the
  // daemon's own peer check is what is tested.
  chmod(daemon.socket_path().c_str(), 0666);
  ClientArgs args{daemon.socket_path(), path, kCodeCreateSVF, kMiB, STATUS_ACCESS_DENIED, 0};
  // nobody with a group that is not allowed: nothing runs.
  EXPECT_EQ(test::RunAs(65534, 12345, ClientCall, &args), 0);
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "no file created";
  // nobody in the allowed group: the command runs, but the daemon opens no
  // path for it...
  args.expect_completion = STATUS_SUCCESS;
  // The same request is now accepted and then refused by the command: the denial moves from
  // completion to result, which shows that the caller passed the peer check and failed at the
  // path.
  args.expect_result = STATUS_ACCESS_DENIED;
  EXPECT_EQ(test::RunAs(65534, 65534, ClientCall, &args), 0);
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "no file created by path";
  // ...it takes the file nobody made and passed.
  args.expect_result = STATUS_SUCCESS;
  args.pass_file = true;
  EXPECT_EQ(test::RunAs(65534, 65534, ClientCall, &args), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u) << "created with the client's identity";

  // A daemon whose group does not exist serves root only.
  test::DaemonProcess root_only(SARVOD_PATH, {"--group", "no-such-group-here"});
  ASSERT_TRUE(root_only.started());
  chmod(root_only.dir().c_str(), 0777);
  // Opened up as before, so the connection gets as far as the daemon. Even a Noop, which touches
  // no path, is then refused in completion.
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
  // Readable by everyone, so ordinary permissions would let nobody read the file but not write to
  // it.
  chmod(existing.c_str(), 0644);
  ClientArgs overwrite{daemon.socket_path(), existing, kCodeCreateSVF, kMiB, STATUS_SUCCESS,
                       STATUS_ACCESS_DENIED};
  EXPECT_EQ(test::RunAs(65534, 65534, ClientCall, &overwrite), 0);
  std::ifstream in(existing);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "root's data");
  // The trace is root's alone: refused before any path is opened.
  ClientArgs trace{daemon.socket_path(), existing, kCodeSetTrace, 0, STATUS_ACCESS_DENIED, 0};
  EXPECT_EQ(test::RunAs(65534, 65534, ClientCall, &trace), 0);
  // Root itself may.
  ClientArgs as_root{daemon.socket_path(), fresh, kCodeCreateSVF, kMiB, STATUS_SUCCESS,
                     STATUS_SUCCESS};
  // Called directly, so it runs in this process as root. It uses the very path that was refused to
  // nobody above, so the caller's identity is what made the difference.
  EXPECT_EQ(ClientCall(&as_root), 0);
  EXPECT_TRUE(daemon.alive());
}

// Waits until something accepts on the socket (or the time is up).
bool WaitForSocket(const std::string& path, int ms = 10000) {
  // The limit counts the pauses alone: 10000 / 20 = 500 tries, 20 ms apart. A successful
  // connection is dropped again when the client goes out of scope.
  for (int i = 0; i < ms / 20; ++i) {
    CControlClient c;
    if (c.Connect(path) == STATUS_SUCCESS) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(DaemonAsRootTest, TheDaemonCannotBeDumpedOrAttachedTo) {
  // Run as nobody, so the owner of /proc/PID/environ tells whether the
  // process is dumpable (a non-dumpable process's entries belong to root).
  test::TempDir dir;
  // The daemon will run as nobody and has to create its socket and folders in here.
  chmod(dir.path().c_str(), 0777);
  const std::string socket = dir.path() + "/control";
  pid_t pid = fork();
  if (pid == 0) {
    // The order matters: supplementary groups and the group id can be changed only while the
    // process is still root, so setuid comes last. Status 126 marks a failure here and 127 a
    // failed exec.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
    execl(SARVOD_PATH, SARVOD_PATH, "--foreground", "--control", socket.c_str(), "--state-dir",
          (dir.path() + "/state").c_str(), "--drives-root", (dir.path() + "/drives").c_str(),
          "--group", "nogroup", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // The facts are gathered first and judged after the daemon has been ended and reaped. An ASSERT
  // placed earlier would return from the test with the daemon still running, and the entries under
  // /proc exist only while the process does.
  const bool up = WaitForSocket(socket);
  struct stat st {};
  const bool have = stat(("/proc/" + std::to_string(pid) + "/environ").c_str(), &st) == 0;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string text((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
  kill(pid, SIGTERM);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  ASSERT_TRUE(up) << "sarvod as nobody did not serve";
  ASSERT_TRUE(have);
  EXPECT_NE(text.find("Uid:\t65534"), std::string::npos) << "it ran as nobody";
  EXPECT_EQ(st.st_uid, 0u) << "dumpable: its memory (keys) could reach a core dump";
}

TEST(Daemon, DetachedDaemonWorksFromTheRootFolder) {
  // Started from a folder with relative paths, as a launcher might.
  test::TempDir dir;
  pid_t launcher = fork();
  if (launcher == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    // Without --foreground the started process hands over to a detached daemon and exits. Its exit
    // status is the sign that the daemon is serving, so the test connects straight after it
    // without polling.
    execl(SARVOD_PATH, SARVOD_PATH, "--control", "control", "--state-dir", "state",
          "--drives-root", "drives", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(launcher, 0);
  int wstatus = 0;
  ASSERT_EQ(waitpid(launcher, &wstatus, 0), launcher);
  ASSERT_TRUE(WIFEXITED(wstatus));
  ASSERT_EQ(WEXITSTATUS(wstatus), 0) << "the launcher returns once the daemon serves";
  const std::string socket = dir.path() + "/control";
  CControlClient client;
  ASSERT_EQ(client.Connect(socket), STATUS_SUCCESS) << "relative paths taken from the launcher";
  // The daemon is a different process from the launcher that was forked, so its pid has to be
  // asked of the socket.
  const int pid = client.PeerPid();
  client.Close();
  ASSERT_GT(pid, 0);
  char cwd[4096] = {};
  // readlink adds no terminator. The zeroed buffer and the length one short of its size leave a
  // zero at the end.
  const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd,
                             sizeof(cwd) - 1);
  // Stopped before the remaining assertions, which could otherwise leave the detached daemon
  // running after the test.
  EXPECT_TRUE(test::StopDaemonAt(socket));
  if (geteuid() == 0) test::CleanUpUnder(dir.path());
  ASSERT_GT(n, 0);
  EXPECT_STREQ(cwd, "/") << "the launcher's folder is not kept busy";
}

// ---- Disk commands on a real block device (a loop device over an image).

class LoopDiskTest : public DaemonTest {
 protected:
  // The order is fixed: the daemon's folder must exist before the image is made in it, the image
  // must have its full size before it is attached, and the loop device must be registered before
  // the daemon will accept it as a disk. The file starts as a hole, so it reads as zeros
  // throughout, which later tests rely on.
  void SetUp() override {
    if (!LoopDevicesAvailable()) GTEST_SKIP() << "needs root and /dev/loop-control";
    DaemonTest::SetUp();
    m_image = m_daemon->dir() + "/stick.img";
    int fd = open(m_image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kSize), 0);
    close(fd);
    ASSERT_EQ(AttachLoopDevice(m_image, {}, &m_loop), STATUS_SUCCESS);
    ASSERT_TRUE(m_daemon->RegisterStick(m_loop, m_image));
  }
  // m_loop is empty when SetUp skipped or failed before attaching, and then there is nothing to
  // detach.
  void TearDown() override {
    if (!m_loop.empty()) {
      EXPECT_EQ(DetachLoopDevice(m_loop), STATUS_SUCCESS);
    }
    if (m_daemon) DaemonTest::TearDown();
  }
  // Reads the backing file and not the loop device, so a change counts only once it has got
  // through the device to the image.
  std::vector<uint8_t> ReadImage(uint64_t offset, size_t len) {
    std::vector<uint8_t> out(len);
    int fd = open(m_image.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, out.data(), len, static_cast<off_t>(offset)), static_cast<ssize_t>(len));
    close(fd);
    return out;
  }
  // Returns a new record with just the disk filled in. Callers chain the fields of their command
  // onto it.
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
  // Bytes 446 to 509 are the four 16-byte entries of the MBR partition table. A freshly
  // initialised disk has none in use.
  for (int i = 446; i < 510; ++i) ASSERT_EQ(mbr[i], 0);
  auto header = ReadImage(kSize - 2 * kMiB, kCryptHeaderSize);
  EXPECT_EQ(LoadLE32(header.data()), kCryptHeaderSignature);

  // Added with the later partition first, at 20 MiB and then 1 MiB, so the listing below also
  // shows that entries come back ordered by start and not by age.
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
  // Four result bytes and two entries of 84 bytes make 172. The entries start at offsets 4 and 88,
  // each with the partition's start as its first field.
  ASSERT_EQ(list.data.size(), 4u + 2 * 84);
  EXPECT_EQ(LoadLE64(list.data.data() + 4), 1 * kMiB);
  EXPECT_EQ(LoadLE64(list.data.data() + 4 + 84), 20 * kMiB);

  // A plain partition.
  ASSERT_EQ(Call(kCodeAddPartition, Disk().U32(670, 0).U64(674, 40 * kMiB).U64(682, 4 * kMiB))
                .result(),
            STATUS_SUCCESS);
  mbr = ReadImage(0, 512);
  // In an MBR entry the type is at offset 4, the first sector at 8 and the sector count at 12. For
  // the plain partition the first sector is 40 MiB / 512 = 81920. The encrypted ones do not appear
  // here; they are recorded in the header.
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
  // The new partition is 61 MiB long, 124928 sectors. Starting at sector 63 it ends at sector
  // 124991, below the 62 MiB mark where the erased header was.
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
  // The disk was never initialised here, so its first sector must still be the zeros the image
  // began with.
  EXPECT_EQ(ReadImage(0, 512), std::vector<uint8_t>(512, 0));
}

TEST_F(LoopDiskTest, DisksWithoutFiveHundredTwelveByteBlocksAreRefused) {
  LoopAttachOptions big_blocks;
  // A second loop device over the same image, differing in its block size. It is registered like
  // the first, so the refusal cannot be put down to a missing registration.
  big_blocks.block_size = 4096;
  std::string loop4k;
  ASSERT_EQ(AttachLoopDevice(m_image, big_blocks, &loop4k), STATUS_SUCCESS);
  ASSERT_TRUE(m_daemon->RegisterStick(loop4k, m_image));
  CRecordBuilder rec;
  rec.Target(loop4k);
  EXPECT_EQ(Call(kCodeInitDisk, rec).result(), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(DetachLoopDevice(loop4k), STATUS_SUCCESS);
  EXPECT_EQ(ReadImage(0, 512), std::vector<uint8_t>(512, 0));
}

TEST_F(LoopDiskTest, OnlyRegisteredSticksAndBlockDevicesAreReached) {
  // A loop device that is not a registered stick is no user's disk.
  const std::string other_image = m_daemon->dir() + "/other.img";
  {
    int fd = open(other_image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 16 * kMiB), 0);
    close(fd);
  }
  std::string other;
  ASSERT_EQ(AttachLoopDevice(other_image, {}, &other), STATUS_SUCCESS);
  CRecordBuilder unregistered;
  unregistered.Target(other);
  EXPECT_EQ(Call(kCodeInitDisk, unregistered).result(), STATUS_ACCESS_DENIED);
  EXPECT_EQ(Call(kCodeGetAllPartInfos, unregistered).result(), STATUS_ACCESS_DENIED);
  // A registration naming another file than the device's backing file.
  ASSERT_TRUE(m_daemon->RegisterStick(other, m_image));
  EXPECT_EQ(Call(kCodeInitDisk, unregistered).result(), STATUS_ACCESS_DENIED);
  // Registering the device again with its real backing file replaces the wrong entry. The answer
  // then changes from denied to no header, which shows the disk is now reached and read.
  ASSERT_TRUE(m_daemon->RegisterStick(other, other_image));
  EXPECT_EQ(Call(kCodeGetAllPartInfos, unregistered).result(), STATUS_CRYPT_NO_HEADER);
  EXPECT_EQ(DetachLoopDevice(other), STATUS_SUCCESS);
  {
    std::ifstream in(other_image, std::ios::binary);
    std::vector<uint8_t> head(512);
    in.read(reinterpret_cast<char*>(head.data()), head.size());
    EXPECT_EQ(head, std::vector<uint8_t>(512, 0)) << "nothing written while refused";
  }
  // Character devices are never opened; their names are not found.
  for (const char* path : {"/dev/null", "/dev/zero", "/dev/tty"}) {
    CRecordBuilder c;
    c.Target(path);
    EXPECT_EQ(Call(kCodeInitDisk, c).result(), STATUS_NOT_FOUND) << path;
  }
  // The disk holding the daemon's folder is not removable (or, where it
  // is, holds a mounted file system): never a target.
  struct stat st {};
  ASSERT_EQ(stat(m_daemon->dir().c_str(), &st), 0);
  const std::string node = m_daemon->dir() + "/system-disk";
  // Major number 0 belongs to file systems without a block device of their own, such as tmpfs, so
  // there is no node to make. mknod may also be refused, as in a container, and the check is then
  // left out.
  if (major(st.st_dev) != 0 && mknod(node.c_str(), S_IFBLK | 0600, st.st_dev) == 0) {
    CRecordBuilder sys;
    sys.Target(node);
    const NtStatus r = Call(kCodeInitDisk, sys).result();
    EXPECT_TRUE(r == STATUS_ACCESS_DENIED || r == STATUS_DEVICE_BUSY) << std::hex << r;
  }
}

TEST_F(LoopDiskTest, RelativePathsAreRefusedInEveryPathField) {
  // The same record goes out with 17 codes and 4 targets, 68 calls in all. Its other fields do not
  // suit most of these commands, so getting the same status from all of them means the path is
  // judged before the rest is used.
  const uint32_t codes[] = {kCodeGetAllPartInfos, kCodeMountPartition, kCodeUnmountPartition,
                            kCodeAddPartition,    kCodeDeletePartition, kCodeModifyPartPass,
                            kCodeModifyDiskPass,  kCodeModifyVolumeName, kCodeInitDisk,
                            kCodeRestoreDisk,     kCodeQueryMountedPart, kCodeCreateSVF,
                            kCodeMountSVF,        kCodeChangeSVFPass,   kCodeRemoveSvf,
                            kCodeQuerySVFInfo,    kCodeSetTrace};
  // The daemon's working folder is this test's: a relative name would land here.
  const std::string name = "sarvo-relative-" + std::to_string(getpid()) + ".svf";
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // The stick's name relative to /dev, and as the daemon's folder sees it.
  const std::string loop_name = m_loop.substr(5);
  for (const std::string& target : {name, loop_name, std::string("./") + name,
                                    std::string("../dev/") + loop_name}) {
    for (uint32_t code : codes) {
      CRecordBuilder rec;
      rec.Target(target).DiskKey(kKey, 16).U64(670, 2 * kMiB);
      ControlReply r = Call(code, rec);
      EXPECT_EQ(r.completion, STATUS_SUCCESS);
      EXPECT_EQ(r.result(), STATUS_OBJECT_NAME_INVALID) << std::hex << code << " " << target;
    }
  }
  EXPECT_NE(access((std::string(cwd) + "/" + name).c_str(), F_OK), 0) << "nothing created";
  EXPECT_EQ(ReadImage(0, 512), std::vector<uint8_t>(512, 0));
  // An absolute path still works, and so does closing the trace.
  EXPECT_EQ(Call(kCodeGetAllPartInfos, Disk()).result(), STATUS_CRYPT_NO_HEADER);
  CRecordBuilder close_trace;
  // A request to close the trace needs no path, so the rule about absolute paths must not catch
  // it. The check excludes just that one status.
  close_trace.U32(602, 0);
  EXPECT_NE(Call(kCodeSetTrace, close_trace).result(), STATUS_OBJECT_NAME_INVALID);
}

// ---- Layout rules through the socket: bad partition records, and layout
// changes while something of the disk is in use.

class LayoutTest : public LoopDiskTest {
 protected:
  void SetUp() override {
    LoopDiskTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // looked for here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    m_fuse = access("/dev/fuse", R_OK | W_OK) == 0;
  }
  NtStatus AddEncrypted(uint64_t start, uint64_t size) {
    // The field at 670 chooses the kind: 1 for an encrypted partition, 0 for the plain one added
    // by AddPlain. Start and size have the same offsets for both, and a plain partition takes no
    // name or key.
    return Call(kCodeAddPartition, Disk()
                                       .U32(670, 1)
                                       .U64(674, start)
                                       .U64(682, size)
                                       .Name(690, u"Vol")
                                       .Key(758, 762, kKey, 16))
        .result();
  }
  NtStatus AddPlain(uint64_t start, uint64_t size) {
    return Call(kCodeAddPartition, Disk().U32(670, 0).U64(674, start).U64(682, size)).result();
  }
  NtStatus Mount(uint64_t start, char16_t letter) {
    return Call(kCodeMountPartition,
                Disk().U64(670, start).U16(678, letter).Key(680, 688, kKey, 16))
        .result();
  }
  NtStatus Unmount(uint64_t start) {
    // The start is at 602 here but at 670 in the mount request. The offsets belong to the command
    // and cannot be carried over from one to another.
    return Call(kCodeUnmountPartition, Disk().U64(602, start)).result();
  }
  std::vector<uint64_t> MountedStarts() {
    ControlReply r = Call(kCodeQueryMountedPart, Disk());
    std::vector<uint64_t> starts;
    // Entries of 10 bytes follow the four-byte result, with the start as their first eight. A
    // reply of 24 bytes gives i = 4 and 14, so two starts. A refusal carries no entries and gives
    // an empty list.
    for (size_t i = 4; i + 10 <= r.data.size(); i += 10) {
      starts.push_back(LoadLE64(r.data.data() + i));
    }
    return starts;
  }
  // Writes a header without a password that records the given partitions
  // as they are, as a tampered disk would hold them.
  void WriteTamperedHeader(const std::vector<ByteRange>& parts) {
    // Builds on the header already on the disk, so the partitions recorded there stay. The new
    // ones are added through CCryptHeader directly, which does not apply the daemon's layout
    // rules; that is how the bad ranges get in. The header must have no password, since none is
    // passed for reading or writing it.
    auto image = ReadImage(kHeaderOffset, kCryptHeaderSize);
    CCryptHeader header;
    ASSERT_EQ(header.ParseHeader(image.data(), nullptr, 0), STATUS_SUCCESS);
    for (const ByteRange& p : parts) {
      AddPartitionRequest req;
      req.start = p.start;
      req.size = p.size;
      req.key_length = 16;
      std::memcpy(req.key, kKey, 16);
      ASSERT_EQ(header.AddOnePartition(&req), STATUS_SUCCESS);
    }
    ASSERT_EQ(header.GetHeaderBuf(image.data(), nullptr, 0), STATUS_SUCCESS);
    WriteImage(kHeaderOffset, image);
  }
  void WriteImage(uint64_t offset, const std::vector<uint8_t>& bytes) {
    int fd = open(m_image.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  // The image as the loop device sees it (the file's shared pages).
  const uint8_t* Live() {
    // The mapping is made once and kept until TearDown; closing the descriptor does not end it.
    // Being shared, it shows later writes to the image without another read. A failed mapping
    // leaves m_live null, which the callers check for.
    if (m_live == nullptr) {
      int fd = open(m_image.c_str(), O_RDONLY);
      void* p = mmap(nullptr, kSize, PROT_READ, MAP_SHARED, fd, 0);
      close(fd);
      if (p != MAP_FAILED) m_live = static_cast<const uint8_t*>(p);
    }
    return m_live;
  }
  bool ImageIs(const std::vector<uint8_t>& want) {
    // want must hold all kSize bytes, as a full ReadImage returns.
    return Live() != nullptr && std::memcmp(Live(), want.data(), kSize) == 0;
  }
  // Puts the whole image back to want, writing only the blocks that differ.
  void RestoreImage(const std::vector<uint8_t>& want) {
    ASSERT_NE(Live(), nullptr);
    constexpr size_t kBlock = 4096;
    for (size_t at = 0; at < want.size(); at += kBlock) {
      // Comparing 4096 bytes at a time assumes want is a whole number of such blocks; the 64 MiB
      // image has 16384. Skipping equal blocks keeps the many restores in the tables below quick.
      if (std::memcmp(Live() + at, want.data() + at, kBlock) != 0) {
        WriteImage(at, std::vector<uint8_t>(want.begin() + at, want.begin() + at + kBlock));
      }
    }
  }
  void TearDown() override {
    // Unmapped before the base class takes down the loop device and the daemon.
    if (m_live != nullptr) munmap(const_cast<uint8_t*>(m_live), kSize);
    LoopDiskTest::TearDown();
  }

  static constexpr uint64_t kHeaderOffset = kSize - 2 * kMiB;
  // 0x200200 is 2 MiB + 512, so partitions may reach to one sector below the header, and that
  // sector holds the MBR backup.
  static constexpr uint64_t kUsableEnd = kSize - 0x200200;
  bool m_fuse = false;
  const uint8_t* m_live = nullptr;
};

TEST_F(LayoutTest, BadPartitionRecordsAreRefusedBeforeAnythingIsWritten) {
  // Chosen so that the end overflows 64 bits: adding 2 MiB gives 1 MiB, and adding 1 MiB gives
  // exactly 0. A check that compared start + size with the disk's size would take both for small,
  // valid ends.
  constexpr uint64_t kTop = ~uint64_t{0} - kMiB + 1;  // 2^64 - 1 MiB
  // A = [1 MiB, 11 MiB) encrypted; P = [20 MiB, 30 MiB) plain. For the mount
  // column A is mounted and the row's record comes from a tampered header.
  struct Row {
    // Adding gives one status for all bad ranges, while mounting tells them apart. Geometry that
    // cannot be right is a corrupt header, [10, 12) MiB meets the mounted A and is busy, and [25,
    // 35) MiB meets the plain P and is a layout conflict. A range ending right at the header
    // covers the backup sector: adding it is refused, mounting it is not.
    const char* what;
    uint64_t start, size;
    NtStatus add;    // AddPartition, encrypted and plain
    NtStatus mount;  // MountPartition of the record
  } rows[] = {
      {"up to the MBR backup", 40 * kMiB, kUsableEnd - 40 * kMiB, STATUS_SUCCESS, STATUS_SUCCESS},
      {"start not a multiple of 512", 40 * kMiB + 100, kMiB, STATUS_INVALID_PARAMETER,
       STATUS_CRYPT_HEADER_CORRUPT},
      {"size not a multiple of 512", 40 * kMiB, kMiB + 1, STATUS_INVALID_PARAMETER,
       STATUS_CRYPT_HEADER_CORRUPT},
      {"empty", 40 * kMiB, 0, STATUS_INVALID_PARAMETER, STATUS_CRYPT_HEADER_CORRUPT},
      {"over sector 0", 0, kMiB / 2, STATUS_INVALID_PARAMETER, STATUS_CRYPT_HEADER_CORRUPT},
      {"start + size wraps past 2^64", kTop, 2 * kMiB, STATUS_INVALID_PARAMETER,
       STATUS_CRYPT_HEADER_CORRUPT},
      {"ends at 2^64", kTop, kMiB, STATUS_INVALID_PARAMETER, STATUS_CRYPT_HEADER_CORRUPT},
      {"past the disk's end", 60 * kMiB, 8 * kMiB, STATUS_INVALID_PARAMETER,
       STATUS_CRYPT_HEADER_CORRUPT},
      {"into the header", 40 * kMiB, kHeaderOffset + 512 - 40 * kMiB, STATUS_INVALID_PARAMETER,
       STATUS_CRYPT_HEADER_CORRUPT},
      // Earlier versions offered the backup sector: such partitions still mount.
      {"into the MBR backup", 40 * kMiB, kHeaderOffset - 40 * kMiB, STATUS_INVALID_PARAMETER,
       STATUS_SUCCESS},
      {"over an encrypted partition", 10 * kMiB, 2 * kMiB, STATUS_INVALID_PARAMETER,
       STATUS_DEVICE_BUSY},
      {"over a plain partition", 25 * kMiB, 10 * kMiB, STATUS_INVALID_PARAMETER,
       STATUS_CRYPT_LAYOUT_CONFLICT},
  };
  ASSERT_EQ(Call(kCodeInitDisk, Disk()).result(), STATUS_SUCCESS);
  ASSERT_EQ(AddEncrypted(kMiB, 10 * kMiB), STATUS_SUCCESS);
  ASSERT_EQ(AddPlain(20 * kMiB, 10 * kMiB), STATUS_SUCCESS);
  const auto base = ReadImage(0, kSize);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(AddPlain(row.start, row.size), row.add);
    if (row.add == STATUS_SUCCESS) {
      // The plain partition has to go again, or the encrypted one tried next at the same place
      // would be refused for overlapping it.
      ASSERT_EQ(Call(kCodeDeletePartition, Disk().U32(670, 0).U64(674, row.start)).result(),
                STATUS_SUCCESS);
    } else {
      EXPECT_TRUE(ImageIs(base)) << "plain: nothing written";
    }
    EXPECT_EQ(AddEncrypted(row.start, row.size), row.add);
    if (row.add != STATUS_SUCCESS) {
      EXPECT_TRUE(ImageIs(base)) << "encrypted: nothing written";
    }
    RestoreImage(base);
  }

  // The add column has been checked by now, and its failures still count; the skip leaves out the
  // mount column alone.
  if (!m_fuse) GTEST_SKIP() << "the mount column needs /dev/fuse";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The row before left its tampered header behind. With the base image back, the new header
    // holds A and this row's record and nothing else.
    RestoreImage(base);
    WriteTamperedHeader({{row.start, row.size}});
    ASSERT_EQ(Mount(kMiB, u'G'), STATUS_SUCCESS);
    EXPECT_EQ(Mount(row.start, u'H'), row.mount);
    const auto mounted = MountedStarts();
    // A counts as one. A refused mount must leave neither an entry of its own nor disturb A's.
    EXPECT_EQ(mounted.size(), row.mount == STATUS_SUCCESS ? 2u : 1u);
    if (row.mount == STATUS_SUCCESS) { EXPECT_EQ(Unmount(row.start), STATUS_SUCCESS); }
    // A must be unmounted before the next row rewrites the image underneath it.
    EXPECT_EQ(Unmount(kMiB), STATUS_SUCCESS);
  }
}

TEST_F(LayoutTest, LayoutChangesWaitUntilNothingOfTheDiskIsInUse) {
  // A = [1, 11) MiB and B = [12, 22) MiB encrypted, P = [30, 40) MiB plain.
  enum State { kIdle, kAMounted, kPMountedInDrives, kPMountedElsewhere, kHeldExclusively, kStates };
  const char* state_names[] = {"nothing in use", "A mounted by the daemon",
                               "P mounted under the drives root", "P mounted elsewhere",
                               "the disk held open exclusively"};
  struct Op {
    const char* what;
    uint32_t code;
    CRecordBuilder rec;
    // The character at a state's index is the expected outcome. For "delete A", "OBOBO" means it
    // works when idle, with P under the drives root and with the disk held open, but not with A
    // mounted or P mounted elsewhere. "delete B" has O at index 1, since A being mounted does not
    // concern B. Every operation works when idle, and none does while P is mounted elsewhere.
    const char* expect;  // per state: O = succeeds, B = STATUS_DEVICE_BUSY
  };
  auto disk = [&] { return Disk(); };
  Op ops[] = {
      {"InitDisk", kCodeInitDisk, disk(), "OBBBB"},
      {"RestoreDisk", kCodeRestoreDisk, disk(), "OBBBB"},
      {"RestoreDisk, new partition", kCodeRestoreDisk, disk().U32(670, 1), "OBBBB"},
      // Erasing the header alone touches no partition in use.
      {"RestoreDisk, header only", kCodeRestoreDisk, disk().U32(674, 1), "OBOBO"},
      {"delete A", kCodeDeletePartition, disk().U32(670, 1).U64(674, kMiB), "OBOBO"},
      {"delete B", kCodeDeletePartition, disk().U32(670, 1).U64(674, 12 * kMiB), "OOOBO"},
      // A new plain partition misses P, but not while A is mounted.
      {"add plain", kCodeAddPartition, disk().U32(670, 0).U64(674, 44 * kMiB).U64(682, kMiB),
       "OBOBO"},
      {"delete plain P", kCodeDeletePartition, disk().U32(670, 0).U64(674, 30 * kMiB), "OBBBB"},
      {"add encrypted", kCodeAddPartition,
       disk().U32(670, 1).U64(674, 44 * kMiB).U64(682, kMiB).Key(758, 762, kKey, 16), "OOOBO"},
  };
  ASSERT_EQ(Call(kCodeInitDisk, Disk()).result(), STATUS_SUCCESS);
  ASSERT_EQ(AddEncrypted(kMiB, 10 * kMiB), STATUS_SUCCESS);
  ASSERT_EQ(AddEncrypted(12 * kMiB, 10 * kMiB), STATUS_SUCCESS);
  ASSERT_EQ(AddPlain(30 * kMiB, 10 * kMiB), STATUS_SUCCESS);
  const bool have_mkfs = !FindProgram("mkfs.ext4").empty();
  std::string part_loop;
  if (have_mkfs) {
    // P as the plug-in maps a plain partition: a loop device at its offset.
    LoopAttachOptions at_p;
    // A second loop device stacked on the first, showing just the 10 MiB from offset 30 MiB, so
    // the file system is made inside P and cannot spill into its neighbours.
    at_p.offset = 30 * kMiB;
    at_p.size_limit = 10 * kMiB;
    ASSERT_EQ(AttachLoopDevice(m_loop, at_p, &part_loop), STATUS_SUCCESS);
    ASSERT_EQ(RunProgram({"mkfs.ext4", "-q", "-F", part_loop}), 0);
  }
  // Taken after mkfs, so the restores bring back P's file system too. An earlier copy would erase
  // it, and the mounts of P below would fail.
  const auto base = ReadImage(0, kSize);
  const std::string in_drives = m_daemon->drives_root() + "/P";
  const std::string elsewhere = m_daemon->dir() + "/elsewhere";
  mkdir(elsewhere.c_str(), 0755);

  for (int state = kIdle; state < kStates; ++state) {
    SCOPED_TRACE(state_names[state]);
    int exclusive_fd = -1;
    const std::string* point = nullptr;
    if (state == kAMounted) {
      // A state whose tools are missing is passed over, and the others are still checked.
      if (!m_fuse) continue;
      ASSERT_EQ(Mount(kMiB, u'G'), STATUS_SUCCESS);
    } else if (state == kPMountedInDrives || state == kPMountedElsewhere) {
      if (!have_mkfs) continue;
      point = state == kPMountedInDrives ? &in_drives : &elsewhere;
      mkdir(point->c_str(), 0755);
      ASSERT_EQ(mount(part_loop.c_str(), point->c_str(), "ext4", 0, nullptr), 0);
    } else if (state == kHeldExclusively) {
      // On a block device O_EXCL claims the disk for this descriptor, as a mount does, without any
      // partition being mounted. It has to stay open for all the operations of the state.
      exclusive_fd = open(m_loop.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
      ASSERT_GE(exclusive_fd, 0);
    }
    // Mounting may itself write to the disk, as ext4 does, so the copy to return to within this
    // state is taken after the mount. Going back to base here would change the disk under a live
    // file system.
    const auto before = ReadImage(0, kSize);
    for (const Op& op : ops) {
      SCOPED_TRACE(op.what);
      const bool ok = op.expect[state] == 'O';
      EXPECT_EQ(Call(op.code, op.rec).result(), ok ? STATUS_SUCCESS : STATUS_DEVICE_BUSY);
      if (!ok) {
        EXPECT_TRUE(ImageIs(before)) << "nothing written";
      }
      if (state == kAMounted) {
        EXPECT_EQ(MountedStarts(), std::vector<uint64_t>{kMiB}) << "A stays mounted";
      }
      // Back to the state's starting point for the next operation.
      RestoreImage(before);
    }
    if (state == kAMounted) { EXPECT_EQ(Unmount(kMiB), STATUS_SUCCESS); }
    // A plain unmount without flags fails if something still uses the file system, so success also
    // shows that the refused operations left nothing open on it.
    if (point != nullptr) { EXPECT_EQ(umount2(point->c_str(), 0), 0); }
    if (exclusive_fd >= 0) close(exclusive_fd);
    RestoreImage(base);
  }
  // Detached here because this device sits on top of m_loop, which TearDown detaches next.
  if (!part_loop.empty()) { EXPECT_EQ(DetachLoopDevice(part_loop), STATUS_SUCCESS); }
}

}  // namespace
}  // namespace sarvo
