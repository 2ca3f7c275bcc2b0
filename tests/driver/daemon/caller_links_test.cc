// Names a caller gives the daemon that are, or become, links: a disk name
// flipped between a registered stick and a file of root's while requests
// name it, and image paths that are links to a file of root's. The file
// must never be opened for writing nor changed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "driver/control/command_record.h"
#include "driver/control/control_client.h"
#include "driver/platform/loop_device.h"
#include "tests/support/daemon_fixture.h"

namespace sarvo {
namespace {

constexpr uint64_t kMiB = 1 << 20;
const uint8_t kKey[16] = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5};
const char kRootText[] = "root's own file, 0600: never to be opened for writing by the daemon";

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Watches a file for being opened for writing or written (IN_CLOSE_WRITE
// comes for every close of a descriptor opened with write access).
class WriteWatch {
 public:
  explicit WriteWatch(const std::string& path) {
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd >= 0) m_ok = inotify_add_watch(m_fd, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE) >= 0;
  }
  ~WriteWatch() {
    if (m_fd >= 0) close(m_fd);
  }
  bool ok() const { return m_ok; }
  // Events seen so far.
  int Events() {
    alignas(inotify_event) char buf[4096];
    int count = 0;
    for (;;) {
      const ssize_t n = read(m_fd, buf, sizeof(buf));
      if (n <= 0) return count;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        ++count;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  int m_fd = -1;
  bool m_ok = false;
};

class CallerLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LoopDevicesAvailable()) GTEST_SKIP() << "needs root and /dev/loop-control";
    m_daemon = std::make_unique<test::DaemonProcess>(SARVOD_PATH);
    ASSERT_TRUE(m_daemon->started());
    ASSERT_EQ(m_client.Connect(m_daemon->socket_path()), STATUS_SUCCESS);
    m_d = m_daemon->dir();
    m_root_file = m_d + "/root-only";
    {
      std::ofstream out(m_root_file, std::ios::binary);
      out << kRootText;
    }
    ASSERT_EQ(chmod(m_root_file.c_str(), 0600), 0);
  }
  void TearDown() override {
    m_client.Close();
    if (!m_loop.empty()) {
      EXPECT_EQ(DetachLoopDevice(m_loop), STATUS_SUCCESS);
    }
    if (m_daemon && m_daemon->alive()) {
      EXPECT_EQ(m_daemon->Stop(), 0);
    }
  }
  NtStatus Result(uint32_t code, const CRecordBuilder& rec) {
    ControlReply reply;
    if (m_client.Call(code, rec.bytes(), 4096, &reply) != STATUS_SUCCESS) return 0xDEADDEAD;
    return reply.completion == STATUS_SUCCESS ? reply.result() : reply.completion;
  }
  void MakeStick() {
    const std::string image = m_d + "/stick.img";
    int fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 16 * kMiB), 0);
    close(fd);
    ASSERT_EQ(AttachLoopDevice(image, {}, &m_loop), STATUS_SUCCESS);
    ASSERT_TRUE(m_daemon->RegisterStick(m_loop, image));
  }

  std::unique_ptr<test::DaemonProcess> m_daemon;
  CControlClient m_client;
  std::string m_d, m_root_file, m_loop;
};

// A stable link to the stick (as /dev/disk/by-id names are) reaches it; a
// link flipped between the stick and root's file while requests name it
// never makes the daemon open that file for writing.
TEST_F(CallerLinksTest, AFlippingLinkNeverOpensRootsFileForWriting) {
  MakeStick();
  const std::string by_id = m_d + "/by-id-stick";
  ASSERT_EQ(symlink(m_loop.c_str(), by_id.c_str()), 0);
  CRecordBuilder stable;
  stable.Target(by_id);
  ASSERT_EQ(Result(kCodeGetAllPartInfos, stable), STATUS_CRYPT_NO_HEADER)
      << "a link to a disk is resolved once, and reaches it";

  WriteWatch watch(m_root_file);
  ASSERT_TRUE(watch.ok());
  struct stat before {};
  ASSERT_EQ(stat(m_root_file.c_str(), &before), 0);
  const std::string flip = m_d + "/flip";
  const std::string to_disk = m_d + "/flip.disk", to_file = m_d + "/flip.file";
  ASSERT_EQ(symlink(m_loop.c_str(), to_disk.c_str()), 0);
  ASSERT_EQ(symlink(m_root_file.c_str(), to_file.c_str()), 0);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    // Each turn copies one of the two links over the name (rename swaps
    // atomically, so the name always exists).
    const std::string tmp = m_d + "/flip.tmp";
    for (bool disk = true; !stop.load(); disk = !disk) {
      unlink(tmp.c_str());
      if (symlink((disk ? m_loop : m_root_file).c_str(), tmp.c_str()) == 0) {
        rename(tmp.c_str(), flip.c_str());
      }
    }
  });
  int on_disk = 0, refused = 0, other = 0;
  NtStatus odd = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < end; ++i) {
    CRecordBuilder rec;
    rec.Target(flip);
    const NtStatus r = Result(kCodeGetAllPartInfos, rec);
    if (r == STATUS_CRYPT_NO_HEADER) {
      ++on_disk;
    } else if (r == STATUS_NOT_FOUND || r == STATUS_ACCESS_DENIED) {
      ++refused;
    } else {
      ++other;
      odd = r;
    }
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(watch.Events(), 0) << "root's file was opened for writing or written";
  struct stat after {};
  ASSERT_EQ(stat(m_root_file.c_str(), &after), 0);
  EXPECT_TRUE(FileText(m_root_file) == kRootText) << "root's file changed";
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(other, 0) << "served on the disk or refused, nothing else: 0x" << std::hex << odd;
  EXPECT_GT(on_disk + refused, 0);
  EXPECT_TRUE(m_daemon->alive());
}

// Image paths that are links (planted where the caller meant a new file,
// or where an image was) are never followed: the daemon creates, formats
// and mounts only the file named.
TEST_F(CallerLinksTest, ImagePathsThatAreLinksAreRefused) {
  const std::string root_image = m_d + "/root.svf";
  CRecordBuilder make;
  make.Target(root_image).DiskKey(kKey, 16).U64(670, 2 * kMiB);
  ASSERT_EQ(Result(kCodeCreateSVF, make), STATUS_SUCCESS);
  const std::string image_bytes = FileText(root_image);
  const std::string swapped = m_d + "/user-new.svf";   // swapped for a link before the open
  const std::string to_image = m_d + "/user-old.svf";  // a link to an existing image
  ASSERT_EQ(symlink(m_root_file.c_str(), swapped.c_str()), 0);
  ASSERT_EQ(symlink(root_image.c_str(), to_image.c_str()), 0);
  WriteWatch watch(m_root_file);
  ASSERT_TRUE(watch.ok());

  const struct Case {
    uint32_t code;
    std::string path;
    const char* what;
  } cases[] = {
      {kCodeCreateSVF, swapped, "create over a link to root's file"},
      {kCodeCreateSVF, to_image, "create over a link to an image"},
      {kCodeMountSVF, to_image, "mount through a link"},
      {kCodeChangeSVFPass, to_image, "change the password through a link"},
  };
  for (const Case& c : cases) {
    CRecordBuilder rec;
    rec.Target(c.path).DiskKey(kKey, 16);
    if (c.code == kCodeCreateSVF) rec.U64(670, 2 * kMiB);
    if (c.code == kCodeMountSVF) rec.U16(670, u'Q');
    if (c.code == kCodeChangeSVFPass) rec.Key(670, 674, kKey, 16);
    EXPECT_EQ(Result(c.code, rec), STATUS_ACCESS_DENIED) << c.what;
  }
  EXPECT_EQ(watch.Events(), 0) << "root's file was opened for writing or written";
  EXPECT_TRUE(FileText(m_root_file) == kRootText) << "root's file changed";
  EXPECT_TRUE(FileText(root_image) == image_bytes) << "the image behind the link changed";
  struct stat st {};
  EXPECT_EQ(lstat(swapped.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
  // The image under its own name still works.
  CRecordBuilder query;
  query.Target(root_image).DiskKey(kKey, 16);
  EXPECT_EQ(Result(kCodeQuerySVFInfo, query), STATUS_SUCCESS);
}

// A client may open the image itself and pass the file with the request:
// the daemon uses that file and never opens the path, which is kept as
// written (so a name swapped for a link reaches nothing). Only a regular
// file open for reading and writing is taken.
TEST_F(CallerLinksTest, AnImagePassedByDescriptorIsUsedInsteadOfItsPath) {
  const std::string made = m_d + "/made-by-client.svf";
  const std::string shown = m_d + "/swapped.svf";  // a link to root's file by now
  ASSERT_EQ(symlink(m_root_file.c_str(), shown.c_str()), 0);
  WriteWatch watch(m_root_file);
  ASSERT_TRUE(watch.ok());
  const int fd = open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto create = [&](int pass) {
    CRecordBuilder rec;
    rec.Target(shown).DiskKey(kKey, 16).U64(670, 2 * kMiB);
    ControlReply reply;
    if (m_client.Call(kCodeCreateSVF, rec.bytes(), 4, &reply, pass) != STATUS_SUCCESS) {
      return NtStatus{0xDEADDEAD};
    }
    return reply.completion == STATUS_SUCCESS ? reply.result() : reply.completion;
  };
  EXPECT_EQ(create(fd), STATUS_SUCCESS);
  close(fd);
  EXPECT_GT(FileText(made).size(), 0u) << "the image went into the file passed";
  EXPECT_EQ(watch.Events(), 0) << "root's file was opened for writing or written";
  EXPECT_TRUE(FileText(m_root_file) == kRootText) << "root's file changed";
  // The image is the file passed: it answers under its own name.
  CRecordBuilder query;
  query.Target(made).DiskKey(kKey, 16);
  EXPECT_EQ(Result(kCodeQuerySVFInfo, query), STATUS_SUCCESS);

  // Refused: a file open for reading only, or for appending, or a folder.
  const std::string other = m_d + "/other.svf";
  { std::ofstream(other) << ""; }
  const struct {
    int fd;
    const char* what;
  } refused[] = {
      {open(other.c_str(), O_RDONLY | O_CLOEXEC), "read-only"},
      {open(other.c_str(), O_RDWR | O_APPEND | O_CLOEXEC), "appending"},
      {open(m_d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), "a folder"},
  };
  for (const auto& r : refused) {
    ASSERT_GE(r.fd, 0) << r.what;
    EXPECT_EQ(create(r.fd), STATUS_ACCESS_DENIED) << r.what;
    close(r.fd);
  }
  EXPECT_TRUE(FileText(other).empty()) << "nothing written into a refused file";
  EXPECT_EQ(watch.Events(), 0);
  EXPECT_TRUE(FileText(m_root_file) == kRootText);
}

}  // namespace
}  // namespace sarvo
