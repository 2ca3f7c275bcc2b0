// End to end on loop-device "USB sticks": sarvod mounts encrypted partitions
// and SVF images under drive letters through its FUSE files and loop
// devices; real ext4 file systems, fio verification, busy volumes, a stick
// pulled out, and shutdown. Needs root, /dev/fuse and loop devices.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "driver/base/byte_order.h"
#include "driver/control/control_client.h"
#include "driver/crypto/aes_xts_cipher.h"
#include "driver/format/crypt_header.h"
#include "driver/platform/loop_device.h"
#include "driver/platform/run_program.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/test_util.h"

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

class MountE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LoopDevicesAvailable() || access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "needs root, /dev/fuse and /dev/loop-control";
    }
    if (FindProgram("mkfs.ext4").empty()) GTEST_SKIP() << "needs mkfs.ext4 (e2fsprogs)";
    m_daemon = std::make_unique<test::DaemonProcess>(SARVOD_PATH);
    ASSERT_TRUE(m_daemon->started());
    ASSERT_EQ(m_client.Connect(m_daemon->socket_path()), STATUS_SUCCESS);
    m_image = m_daemon->dir() + "/stick.img";
    int fd = open(m_image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 128 * kMiB), 0);
    close(fd);
    ASSERT_EQ(AttachLoopDevice(m_image, {}, &m_stick), STATUS_SUCCESS);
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
    if (m_daemon && m_daemon->alive()) {
      EXPECT_EQ(m_daemon->Stop(), 0);
      // Shutdown took everything down: nothing is left to clean.
      EXPECT_EQ(test::CleanUpUnder(m_daemon->dir()), m_stick.empty() ? 0 : 1);
    }
    if (!m_stick.empty()) DetachLoopDevice(m_stick);
  }
  NtStatus Call(uint32_t code, const CRecordBuilder& rec, std::vector<uint8_t>* out = nullptr,
                uint32_t cap = 4096) {
    ControlReply reply;
    EXPECT_EQ(m_client.Call(code, rec.bytes(), cap, &reply), STATUS_SUCCESS);
    if (out != nullptr && reply.data.size() >= 4) out->assign(reply.data.begin() + 4, reply.data.end());
    return reply.result();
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
  NtStatus UnmountF() { return Call(kCodeUnmountPartition, Disk().U64(602, kMiB)); }
  std::string Letter(char c) { return m_daemon->state_dir() + "/letters/" + c; }
  std::string Drive(char c) { return m_daemon->drives_root() + "/" + c; }
  // Formats the letter's device and mounts it at the letter's mount point,
  // as the plug-in does after creating a volume.
  void FormatAndMount(char c) {
    ASSERT_EQ(RunProgram({"mkfs.ext4", "-q", "-F", Letter(c)}), 0);
    ASSERT_EQ(RunProgram({"mount", Letter(c), Drive(c)}), 0);
  }

  std::unique_ptr<test::DaemonProcess> m_daemon;
  CControlClient m_client;
  std::string m_image, m_stick;
};

TEST_F(MountE2ETest, FilesSurviveUnmountAndRemount) {
  ASSERT_EQ(MountF(), STATUS_SUCCESS);
  ASSERT_TRUE(Exists(Letter('F')));
  FormatAndMount('F');
  const std::string marker = "SARVO-PLAINTEXT-MARKER-7c1f";
  std::string text;
  for (int i = 0; i < 2000; ++i) text += marker + " line " + std::to_string(i) + "\n";
  auto blob = test::PseudoRandomBytes(3 * kMiB, 11);
  {
    std::ofstream(Drive('F') + "/notes.txt") << text;
    std::ofstream(Drive('F') + "/blob.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(blob.data()), blob.size());
  }
  std::vector<uint8_t> out;
  ASSERT_EQ(Call(kCodeQueryMountedPart, Disk(), &out), STATUS_SUCCESS);
  ASSERT_EQ(out.size(), 10u);
  EXPECT_EQ(LoadLE64(out.data()), kMiB);
  EXPECT_EQ(LoadLE16(out.data() + 8), u'F');

  ASSERT_EQ(UnmountF(), STATUS_SUCCESS);
  EXPECT_FALSE(Exists(Letter('F')));
  EXPECT_FALSE(IsMounted(Drive('F')));

  const uint8_t wrong[16] = {1, 2, 3};
  EXPECT_EQ(MountF(false, wrong), STATUS_CRYPT_WRONG_PASSWORD);
  EXPECT_FALSE(Exists(Letter('F')));

  ASSERT_EQ(MountF(), STATUS_SUCCESS);
  ASSERT_TRUE(IsMounted(Drive('F'))) << "ext4 found by the probe and mounted";
  {
    std::ifstream in(Drive('F') + "/notes.txt");
    std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(back, text);
  }
  EXPECT_EQ(ReadFileBytes(Drive('F') + "/blob.bin"), blob);
  ASSERT_EQ(UnmountF(), STATUS_SUCCESS);

  // The raw stick holds no plaintext of what was written.
  auto raw = ReadFileBytes(m_image);
  EXPECT_EQ(std::search(raw.begin(), raw.end(), marker.begin(), marker.end()), raw.end());
  EXPECT_EQ(std::search(raw.begin(), raw.end(), blob.begin(), blob.begin() + 64), raw.end());

  // Sector n of the partition decrypts with its data key as unit n: the
  // ext4 superblock is at partition offset 1024 (sector 2).
  CCryptHeader header;
  ASSERT_EQ(header.ParseHeader(raw.data() + raw.size() - 2 * kMiB, nullptr, 0), STATUS_SUCCESS);
  PartRecord record;
  ASSERT_EQ(header.ParseOnePartition(kMiB, kKey, 16, &record), STATUS_SUCCESS);
  CAesXtsCipher cipher;
  ASSERT_TRUE(cipher.Init(512));
  ASSERT_TRUE(cipher.SetKey(record.data() + 100, 64, 256));
  uint8_t sector[512];
  ASSERT_TRUE(cipher.Decrypt(raw.data() + kMiB + 1024, sector, 512, 2));
  EXPECT_EQ(LoadLE16(sector + 0x38), 0xEF53) << "ext4 magic";
}

TEST_F(MountE2ETest, ReadOnlyMount) {
  ASSERT_EQ(MountF(), STATUS_SUCCESS);
  FormatAndMount('F');
  std::ofstream(Drive('F') + "/kept.txt") << "read me";
  ASSERT_EQ(UnmountF(), STATUS_SUCCESS);
  ASSERT_EQ(MountF(true), STATUS_SUCCESS);
  ASSERT_TRUE(IsMounted(Drive('F')));
  {
    std::ifstream in(Drive('F') + "/kept.txt");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "read me");
  }
  int fd = open((Drive('F') + "/new.txt").c_str(), O_WRONLY | O_CREAT, 0644);
  EXPECT_LT(fd, 0);
  EXPECT_TRUE(errno == EROFS || errno == EACCES) << strerror(errno);
  // The block device itself refuses writes too.
  int dev = open(Letter('F').c_str(), O_WRONLY);
  if (dev >= 0) {
    char sector[512] = {};
    EXPECT_LT(pwrite(dev, sector, sizeof(sector), 0), 0);
    close(dev);
  }
  ASSERT_EQ(UnmountF(), STATUS_SUCCESS);
}

TEST_F(MountE2ETest, BusyVolumeNeedsForce) {
  ASSERT_EQ(MountF(), STATUS_SUCCESS);
  FormatAndMount('F');
  int held = open((Drive('F') + "/held.txt").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(held, 0);
  EXPECT_EQ(UnmountF(), STATUS_ACCESS_DENIED);
  EXPECT_TRUE(IsMounted(Drive('F')));
  EXPECT_EQ(write(held, "x", 1), 1) << "the disk keeps serving";
  close(held);
  ASSERT_EQ(UnmountF(), STATUS_SUCCESS);

  // An image with a file held open: removed only with force.
  const std::string image = m_daemon->dir() + "/busy.svf";
  CRecordBuilder create;
  create.Target(image).DiskKey(kKey, 16).U64(670, 32 * kMiB);
  ASSERT_EQ(Call(kCodeCreateSVF, create), STATUS_SUCCESS);
  CRecordBuilder mount;
  mount.Target(image).DiskKey(kKey, 16).U16(670, u'K');
  ASSERT_EQ(Call(kCodeMountSVF, mount), STATUS_SUCCESS);
  FormatAndMount('K');
  held = open((Drive('K') + "/held.txt").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(held, 0);
  CRecordBuilder remove;
  remove.Target(image);
  EXPECT_EQ(Call(kCodeRemoveSvf, remove), STATUS_ACCESS_DENIED);
  remove.U32(602, 1);
  EXPECT_EQ(Call(kCodeRemoveSvf, remove), STATUS_SUCCESS);
  EXPECT_FALSE(Exists(Letter('K')));
  close(held);
  EXPECT_TRUE(WaitFor([&] { return !IsMounted(Drive('K')); }));
}

TEST_F(MountE2ETest, PulledStickUnmountsItsPartitions) {
  ASSERT_EQ(MountF(), STATUS_SUCCESS);
  ASSERT_TRUE(Exists(Letter('F')));
  ASSERT_EQ(DetachLoopDevice(m_stick), STATUS_SUCCESS);
  m_stick.clear();
  EXPECT_TRUE(WaitFor([&] { return !Exists(Letter('F')); })) << "unmounted by itself";
}

TEST_F(MountE2ETest, SvfImagesGrowOnDemandAndVerifyWithFio) {
  const std::string image = m_daemon->dir() + "/grow.svf";
  CRecordBuilder create;
  create.Target(image).DiskKey(kKey, 16).U64(670, 256 * kMiB);
  ASSERT_EQ(Call(kCodeCreateSVF, create), STATUS_SUCCESS);
  struct stat st {};
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  const off_t empty_size = st.st_size;
  EXPECT_EQ(empty_size, 512 + 512 * 4);  // header and table only
  CRecordBuilder mount;
  mount.Target(image).DiskKey(kKey, 16).U16(670, u'K');
  ASSERT_EQ(Call(kCodeMountSVF, mount), STATUS_SUCCESS);
  FormatAndMount('K');
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  const off_t formatted = st.st_size;
  EXPECT_GT(formatted, empty_size);
  EXPECT_LT(formatted, 256 * static_cast<off_t>(kMiB)) << "only written blocks take space";
  if (!FindProgram("fio").empty()) {
    for (const char* rw : {"write", "randwrite"}) {
      EXPECT_EQ(RunProgram({"fio", "--name=verify", "--directory=" + Drive('K'),
                            "--size=24M", "--bs=64k", std::string("--rw=") + rw,
                            "--verify=crc32c", "--do_verify=1", "--direct=1",
                            "--ioengine=psync", "--verify_fatal=1", "--output=/dev/null",
                            "--verify_state_save=0"}),
                0) << rw;
    }
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_GT(st.st_size, formatted) << "grew as blocks were first written";
  }
  CRecordBuilder remove;
  remove.Target(image);
  ASSERT_EQ(Call(kCodeRemoveSvf, remove), STATUS_SUCCESS);
}

TEST_F(MountE2ETest, FioVerifiesOnAnEncryptedPartition) {
  if (FindProgram("fio").empty()) GTEST_SKIP() << "needs fio";
  ASSERT_EQ(MountF(), STATUS_SUCCESS);
  FormatAndMount('F');
  for (const char* rw : {"write", "randwrite"}) {
    EXPECT_EQ(RunProgram({"fio", "--name=verify", "--directory=" + Drive('F'), "--size=32M",
                          "--bs=4k", std::string("--rw=") + rw, "--verify=crc32c",
                          "--do_verify=1", "--direct=1", "--ioengine=psync",
                          "--verify_fatal=1", "--output=/dev/null",
                          "--verify_state_save=0"}),
              0) << rw;
  }
  ASSERT_EQ(UnmountF(), STATUS_SUCCESS);
}

TEST_F(MountE2ETest, ShutdownUnmountsEverything) {
  ASSERT_EQ(MountF(), STATUS_SUCCESS);
  FormatAndMount('F');
  const std::string image = m_daemon->dir() + "/s.svf";
  CRecordBuilder create;
  create.Target(image).DiskKey(kKey, 16).U64(670, 16 * kMiB);
  ASSERT_EQ(Call(kCodeCreateSVF, create), STATUS_SUCCESS);
  CRecordBuilder mount;
  mount.Target(image).DiskKey(kKey, 16).U16(670, u'K');
  ASSERT_EQ(Call(kCodeMountSVF, mount), STATUS_SUCCESS);
  m_client.Close();
  EXPECT_EQ(m_daemon->Stop(), 0);
  EXPECT_FALSE(IsMounted(Drive('F')));
  EXPECT_FALSE(Exists(Letter('F')));
  EXPECT_FALSE(Exists(Letter('K')));
  EXPECT_EQ(test::CleanUpUnder(m_daemon->dir()), 1) << "only the stick itself is left";
}

}  // namespace
}  // namespace sarvo
