// The end-to-end fixture of the mount tests: a sarvod of the test's own
// (serving its disk files over io_uring when SARVO_TEST_FUSE_RING is set), an
// emulated stick with one encrypted partition, and helpers to mount
// partitions and images, format them and look at what is left.
#ifndef SARVO_TESTS_DRIVER_VDISK_MOUNT_FIXTURE_H_
#define SARVO_TESTS_DRIVER_VDISK_MOUNT_FIXTURE_H_

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/control/control_client.h"
#include "driver/platform/loop_device.h"
#include "driver/platform/mount_point.h"
#include "driver/platform/run_program.h"
#include "driver/vdisk/fuse_ring_server.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/test_util.h"
#include "tests/support/uring_switch.h"

namespace sarvo {
namespace {

constexpr uint64_t kMiB = 1 << 20;
const uint8_t kKey[16] = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
                          0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68};


bool WaitFor(const std::function<bool()>& condition, int ms = 10000) {
  for (int i = 0; i < ms / 20; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

bool IsMounted(const std::string& path) {
  struct stat self {}, parent {};
  return stat(path.c_str(), &self) == 0 && stat((path + "/..").c_str(), &parent) == 0 &&
         self.st_dev != parent.st_dev;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

// How many io_uring instances the process holds open.
int IoUringsOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  int count = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[256];
      const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == "anon_inode:[io_uring]") ++count;
    }
    closedir(d);
  }
  return count;
}

class MountE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LoopDevicesAvailable() || access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "needs root, /dev/fuse and /dev/loop-control";
    }
    if (FindProgram("mkfs.ext4").empty()) GTEST_SKIP() << "needs mkfs.ext4 (e2fsprogs)";
    // SARVO_TEST_FUSE_RING: the daemon serves its disk files over
    // io_uring (the switch is on for the test: each disk's connection
    // takes io_uring at its own INIT); otherwise through /dev/fuse with
    // the switch as the machine has it.
    m_ring = getenv("SARVO_TEST_FUSE_RING") != nullptr;
    if (m_ring) {
      const std::string why = m_uring.TurnOn();
      if (!why.empty()) GTEST_SKIP() << why;
    }
    m_ring_allowed = FuseRingAllowed();
    m_daemon = std::make_unique<test::DaemonProcess>(SARVOD_PATH);
    ASSERT_TRUE(m_daemon->started());
    ASSERT_EQ(m_client.Connect(m_daemon->socket_path()), STATUS_SUCCESS);
    m_image = m_daemon->dir() + "/stick.img";
    int fd = open(m_image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 128 * kMiB), 0);
    close(fd);
    ASSERT_EQ(AttachLoopDevice(m_image, {}, &m_stick), STATUS_SUCCESS);
    ASSERT_TRUE(m_daemon->RegisterStick(m_stick, m_image));
    ASSERT_EQ(Call(kCodeInitDisk, Disk()), STATUS_SUCCESS);
    ASSERT_EQ(Call(kCodeAddPartition, Disk()
                                          .U32(670, 1)
                                          .U64(674, kMiB)
                                          .U64(682, 96 * kMiB)
                                          .Name(690, u"Secret")
                                          .Key(758, 762, kKey, 16)),
              STATUS_SUCCESS);
  }
  void TearDown() override {
    m_client.Close();
    // Set back as the machine had it once the daemon is gone (below).
    struct Restore {
      CUringSwitch* uring;
      ~Restore() { uring->Restore(); }
    } restore{&m_uring};
    if (m_daemon && m_daemon->alive()) {
      EXPECT_EQ(m_daemon->Stop(), 0);
      // Shutdown took everything down: nothing is left to clean.
      EXPECT_EQ(test::CleanUpUnder(m_daemon->dir()), m_stick.empty() ? 0 : 1);
    }
    if (!m_stick.empty()) DetachLoopDevice(m_stick);
  }
  // With a disk mounted: its connection is served over io_uring exactly
  // when the test asked for it (or the machine allows it anyway).
  void ExpectServedAsAsked() {
    if (m_ring || !m_ring_allowed) {
      EXPECT_EQ(IoUringsOf(m_daemon->pid()) > 0, m_ring) << "io_uring instances of the daemon";
    }
  }
  NtStatus Call(uint32_t code, const CRecordBuilder& rec, std::vector<uint8_t>* out = nullptr,
                uint32_t cap = 4096) {
    ControlReply reply;
    EXPECT_EQ(m_client.Call(code, rec.bytes(), cap, &reply), STATUS_SUCCESS);
    if (out != nullptr && reply.data.size() >= 4) out->assign(reply.data.begin() + 4, reply.data.end());
    return reply.result();
  }
  void Reconnect() {
    m_client.Close();
    ASSERT_EQ(m_client.Connect(m_daemon->socket_path()), STATUS_SUCCESS);
  }
  CRecordBuilder Disk() {
    CRecordBuilder b;
    b.Target(m_stick);
    return b;
  }
  NtStatus MountF(bool read_only = false, const uint8_t* key = kKey) {
    return Call(kCodeMountPartition, Disk()
                                         .U64(670, kMiB)
                                         .U16(678, u'F')
                                         .Key(680, 688, key, 16)
                                         .U32(684, read_only ? 1 : 0));
  }
  NtStatus UnmountF(uint32_t flags = 0) {
    return Call(kCodeUnmountPartition, Disk().U64(602, kMiB).U32(670, flags));
  }
  std::string Letter(char c) { return m_daemon->state_dir() + "/letters/" + c; }
  // The letter's mount point, whoever it was mounted for.
  std::string Drive(char c) { return LetterMountPoint(m_daemon->drives_root(), c, {}); }
  // Formats the letter's device and mounts it at the letter's mount point,
  // as the plug-in does after creating a volume.
  void FormatAndMount(char c) {
    ASSERT_EQ(RunProgram({"mkfs.ext4", "-q", "-F", Letter(c)}), 0);
    ASSERT_EQ(RunProgram({"mount", Letter(c), Drive(c)}), 0);
  }
  // Creates an image of size bytes at path and mounts it at K; *mount gets
  // the mount record (to mount it again).
  void CreateAndMountImage(const std::string& path, uint64_t size, CRecordBuilder* mount) {
    CRecordBuilder create;
    create.Target(path).DiskKey(kKey, 16).U64(670, size);
    ASSERT_EQ(Call(kCodeCreateSVF, create), STATUS_SUCCESS);
    mount->Target(path).DiskKey(kKey, 16).U16(670, u'K');
    ASSERT_EQ(Call(kCodeMountSVF, *mount), STATUS_SUCCESS);
  }

  CUringSwitch m_uring;
  bool m_ring = false, m_ring_allowed = false;
  std::unique_ptr<test::DaemonProcess> m_daemon;
  CControlClient m_client;
  std::string m_image, m_stick;
};


}  // namespace
}  // namespace sarvo

#endif  // SARVO_TESTS_DRIVER_VDISK_MOUNT_FIXTURE_H_
