// End to end on loop-device "USB sticks": sarvod mounts encrypted partitions
// and SVF images under drive letters through its FUSE files and loop
// devices; real ext4 file systems, fio verification, busy volumes, a stick
// pulled out, and shutdown. Needs root, /dev/fuse and loop devices.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "driver/base/byte_order.h"
#include "driver/control/control_client.h"
#include "driver/crypto/aes_xts_cipher.h"
#include "driver/disk/raw_disk.h"
#include "driver/format/crypt_header.h"
#include "driver/format/svf_image.h"
#include "driver/platform/device_usage.h"
#include "driver/platform/loop_device.h"
#include "driver/platform/mount_point.h"
#include "driver/platform/run_program.h"
#include "driver/vdisk/fuse_ring_server.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/test_util.h"
#include "tests/support/uring_switch.h"
#include "tests/driver/vdisk/mount_fixture.h"

namespace sarvo {
namespace {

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
  CRecordBuilder mount;
  ASSERT_NO_FATAL_FAILURE(CreateAndMountImage(image, 32 * kMiB, &mount));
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

TEST_F(MountE2ETest, AVolumeInUseElsewhereIsNotRemovedWithoutForce) {
  // The letter's block device used outside its own mount point: a normal
  // unmount refuses and the disk keeps serving every user; force removes.
  enum class User { kSecondMount, kOpenDevice };
  const std::string image = m_daemon->dir() + "/shared.svf";
  CRecordBuilder create;
  create.Target(image).DiskKey(kKey, 16).U64(670, 32 * kMiB);
  ASSERT_EQ(Call(kCodeCreateSVF, create), STATUS_SUCCESS);
  const std::string elsewhere = m_daemon->dir() + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  bool formatted = false;
  for (User user : {User::kSecondMount, User::kOpenDevice}) {
    SCOPED_TRACE(user == User::kSecondMount ? "second mount" : "open device");
    CRecordBuilder mount;
    mount.Target(image).DiskKey(kKey, 16).U16(670, u'K');
    ASSERT_EQ(Call(kCodeMountSVF, mount), STATUS_SUCCESS);
    if (!formatted) {
      FormatAndMount('K');
      std::ofstream(Drive('K') + "/kept.txt") << "still here";
      formatted = true;
    }
    ASSERT_TRUE(IsMounted(Drive('K')));
    int held = -1;
    if (user == User::kSecondMount) {
      ASSERT_EQ(RunProgram({"mount", Letter('K'), elsewhere}), 0);
    } else {
      held = open(Letter('K').c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(held, 0);
    }
    CRecordBuilder remove;
    remove.Target(image);
    EXPECT_EQ(Call(kCodeRemoveSvf, remove), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Exists(Letter('K')));
    EXPECT_TRUE(IsMounted(Drive('K'))) << "its own mount stays";
    {
      std::ifstream in(Drive('K') + "/kept.txt");
      std::string line;
      std::getline(in, line);
      EXPECT_EQ(line, "still here") << "the disk keeps serving";
    }
    if (user == User::kSecondMount) {
      std::ofstream(elsewhere + "/other.txt") << "written by the other user";
      ASSERT_EQ(RunProgram({"sync", "-f", elsewhere + "/other.txt"}), 0);
    } else {
      char sector[512];
      EXPECT_EQ(pread(held, sector, sizeof(sector), 0), 512);
    }
    // Force takes it away regardless.
    remove.U32(602, 1);
    EXPECT_EQ(Call(kCodeRemoveSvf, remove), STATUS_SUCCESS);
    EXPECT_FALSE(Exists(Letter('K')));
    if (user == User::kSecondMount) {
      umount2(elsewhere.c_str(), MNT_DETACH);
    } else {
      close(held);
    }
    EXPECT_TRUE(WaitFor([&] { return !IsMounted(Drive('K')); }));
  }

  // An encrypted partition mounted a second time: its unmount refuses until
  // the other mount is gone.
  ASSERT_EQ(MountF(), STATUS_SUCCESS);
  FormatAndMount('F');
  ASSERT_EQ(RunProgram({"mount", Letter('F'), elsewhere}), 0);
  EXPECT_EQ(UnmountF(), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(IsMounted(Drive('F')));
  std::ofstream(elsewhere + "/after.txt") << "the second user still writes";
  EXPECT_EQ(RunProgram({"sync", "-f", elsewhere + "/after.txt"}), 0);
  ASSERT_EQ(umount2(elsewhere.c_str(), 0), 0);
  EXPECT_EQ(UnmountF(), STATUS_SUCCESS);
  EXPECT_FALSE(Exists(Letter('F')));
}

TEST_F(MountE2ETest, AVolumeOpenedForAMomentIsUnmountedOnceItIsClosed) {
  // A program that has the letter's device open only briefly (udev and
  // blkid probe a device after a write closes it, as after mkfs) does not
  // make an unmount fail: the daemon waits for it, and the volume goes only
  // after it was closed.
  ASSERT_EQ(MountF(), STATUS_SUCCESS);
  FormatAndMount('F');
  const int probe = open(Letter('F').c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  std::atomic<bool> closing{false};
  std::thread prober([&] {
    char sector[512];
    EXPECT_EQ(pread(probe, sector, sizeof(sector), 1024), 512);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    closing = true;  // before the close: the unmount may end right after it
    close(probe);
  });
  const NtStatus unmounted = UnmountF();
  const bool closed_before = closing.load();
  prober.join();
  EXPECT_EQ(unmounted, STATUS_SUCCESS);
  EXPECT_TRUE(closed_before) << "unmounted while the device was still open";
  EXPECT_FALSE(Exists(Letter('F')));
  EXPECT_FALSE(IsMounted(Drive('F')));
}

TEST_F(MountE2ETest, AVolumeMountedThroughAnotherDaemonIsNotMountedTwice) {
  const std::string image = m_daemon->dir() + "/twice.svf";
  CRecordBuilder mount;
  ASSERT_NO_FATAL_FAILURE(CreateAndMountImage(image, 32 * kMiB, &mount));
  FormatAndMount('K');
  ASSERT_EQ(MountF(), STATUS_SUCCESS);
  FormatAndMount('F');

  // A second daemon, with folders of its own, asked for the same volumes.
  test::DaemonProcess other(SARVOD_PATH);
  ASSERT_TRUE(other.started());
  ASSERT_TRUE(other.RegisterStick(m_stick, m_image));
  CControlClient client;
  ASSERT_EQ(client.Connect(other.socket_path()), STATUS_SUCCESS);
  auto call = [&](uint32_t code, const CRecordBuilder& rec) {
    ControlReply reply;
    EXPECT_EQ(client.Call(code, rec.bytes(), 4096, &reply), STATUS_SUCCESS);
    return reply.result();
  };
  EXPECT_EQ(call(kCodeMountSVF, mount), STATUS_DEVICE_BUSY);
  EXPECT_EQ(call(kCodeMountPartition, Disk()
                                          .U64(670, kMiB)
                                          .U16(678, u'F')
                                          .Key(680, 688, kKey, 16)
                                          .U32(684, 0)),
            STATUS_DEVICE_BUSY);
  for (char c : {'F', 'K'}) {
    EXPECT_FALSE(IsMounted(LetterMountPoint(other.drives_root(), c, {}))) << c;
    EXPECT_FALSE(Exists(other.state_dir() + "/letters/" + c)) << c;
  }
  // The first mounts go on serving.
  std::ofstream(Drive('K') + "/k.txt") << "k";
  std::ofstream(Drive('F') + "/f.txt") << "f";
  EXPECT_EQ(RunProgram({"sync", "-f", Drive('K') + "/k.txt"}), 0);
  EXPECT_EQ(RunProgram({"sync", "-f", Drive('F') + "/f.txt"}), 0);
  // What the second daemon kept of the partition goes with a plain unmount.
  NtStatus left = call(kCodeUnmountPartition, Disk().U64(602, kMiB));
  EXPECT_TRUE(left == STATUS_SUCCESS || left == STATUS_NOT_FOUND) << std::hex << left;
  client.Close();
  EXPECT_EQ(other.Stop(), 0);
  ASSERT_EQ(UnmountF(), STATUS_SUCCESS);
  CRecordBuilder remove;
  remove.Target(image);
  ASSERT_EQ(Call(kCodeRemoveSvf, remove), STATUS_SUCCESS);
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
  EXPECT_EQ(empty_size, 512 + 512 * 4 + 512);  // header, table and the header's copy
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
  Reconnect();
  CRecordBuilder remove;
  remove.Target(image);
  ASSERT_EQ(Call(kCodeRemoveSvf, remove), STATUS_SUCCESS);
}

// A password changed while the image is mounted goes through the mount: the
// blocks it allocates afterwards carry the header's copy along with the new
// password, so a damaged header later still opens with the new one only.
TEST_F(MountE2ETest, APasswordChangedWhileMountedReachesTheHeaderCopy) {
  const std::string image = m_daemon->dir() + "/rekey.svf";
  CRecordBuilder mount;
  CreateAndMountImage(image, 64 * kMiB, &mount);
  FormatAndMount('K');
  const uint8_t kNew[16] = {'n', 'e', 'w', ' ', 'p', 'a', 's', 's'};
  CRecordBuilder change;
  change.Target(image).DiskKey(kKey, 16).Key(670, 674, kNew, 16);
  ASSERT_EQ(Call(kCodeChangeSVFPass, change), STATUS_SUCCESS);
  struct stat st {};
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  const off_t before = st.st_size;
  {
    auto blob = test::PseudoRandomBytes(8 * kMiB, 12);
    std::ofstream(Drive('K') + "/blob.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(blob.data()), blob.size());
  }
  ASSERT_EQ(RunProgram({"sync", "-f", Drive('K') + "/blob.bin"}), 0);
  ASSERT_EQ(umount2(Drive('K').c_str(), 0), 0);
  CRecordBuilder remove;
  remove.Target(image);
  ASSERT_EQ(Call(kCodeRemoveSvf, remove), STATUS_SUCCESS);
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  ASSERT_GT(st.st_size, before) << "blocks were allocated after the change";

  const int fd = open(image.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::vector<uint8_t> zeros(512, 0);
  ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), 0), 512);
  close(fd);
  CSVFImage img(PosixFileSystem());
  EXPECT_EQ(img.Open(image, kKey, 16), STATUS_CRYPT_WRONG_PASSWORD);
  ASSERT_EQ(img.Open(image, kNew, 16), STATUS_SUCCESS) << "from the copy";
  EXPECT_EQ(img.copy_offset(), static_cast<uint64_t>(st.st_size) - 512);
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
  Reconnect();  // the daemon ends connections idle for longer than fio ran
  ASSERT_EQ(UnmountF(), STATUS_SUCCESS);
}

// The disk file in the daemon's FUSE folder, used directly: it is listed
// with the volume's size, reads and writes in whole sectors reach the
// volume (the letter's device sees them), transfers past the end are
// refused or empty, a piece of a sector is refused, fsync succeeds, and a
// read-only volume's file cannot be opened for writing.
TEST_F(MountE2ETest, TheDiskFileAnswersAsADiskOfTheVolumesSize) {
  ASSERT_EQ(MountF(), STATUS_SUCCESS);
  const std::string devices = m_daemon->state_dir() + "/devices";
  std::vector<std::string> names;
  if (DIR* d = opendir(devices.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    }
    closedir(d);
  }
  ASSERT_EQ(names.size(), 1u);
  const std::string file = devices + "/" + names[0];
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 96 * kMiB);

  const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::vector<uint8_t> pattern(64 * 1024), back(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 3);
  const off_t at = 5 * 512;  // not on a page
  EXPECT_EQ(pwrite(fd, pattern.data(), pattern.size(), at), static_cast<ssize_t>(pattern.size()));
  EXPECT_EQ(fsync(fd), 0) << strerror(errno);
  EXPECT_EQ(pread(fd, back.data(), back.size(), at), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, pattern);
  {
    // The letter's block device shows the same sectors.
    const int dev = open(Letter('F').c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(dev, 0);
    std::fill(back.begin(), back.end(), 0);
    EXPECT_EQ(pread(dev, back.data(), back.size(), at), static_cast<ssize_t>(back.size()));
    close(dev);
    EXPECT_EQ(back, pattern);
  }
  const off_t end = static_cast<off_t>(96 * kMiB);
  EXPECT_EQ(pread(fd, back.data(), 4096, end), 0) << "nothing past the end";
  EXPECT_EQ(pread(fd, back.data(), 4096, end - 1024), 1024) << "up to the end";
  errno = 0;
  EXPECT_LT(pwrite(fd, pattern.data(), 4096, end), 0);
  EXPECT_EQ(errno, ENOSPC);
  errno = 0;
  EXPECT_LT(pwrite(fd, pattern.data(), 4096, end - 1024), 0) << "a write across the end";
  EXPECT_EQ(errno, ENOSPC);
  errno = 0;
  EXPECT_LT(pwrite(fd, pattern.data(), 100, 0), 0) << "a piece of a sector";
  EXPECT_EQ(errno, EINVAL);
  // What a refused write would have touched is unchanged.
  EXPECT_EQ(pread(fd, back.data(), back.size(), at), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, pattern);
  close(fd);

  ASSERT_EQ(UnmountF(), STATUS_SUCCESS);
  EXPECT_NE(access(file.c_str(), F_OK), 0) << "the file goes with the volume";
  ASSERT_EQ(MountF(true), STATUS_SUCCESS);
  names.clear();
  if (DIR* d = opendir(devices.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
  }
  ASSERT_EQ(names.size(), 1u);
  errno = 0;
  EXPECT_LT(open((devices + "/" + names[0]).c_str(), O_RDWR | O_CLOEXEC), 0);
  EXPECT_EQ(errno, EROFS);
  const int ro = open((devices + "/" + names[0]).c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(ro, 0);
  if (ro >= 0) {
    EXPECT_EQ(pread(ro, back.data(), back.size(), at), static_cast<ssize_t>(back.size()));
    EXPECT_EQ(back, pattern);
    close(ro);
  }
  ASSERT_EQ(UnmountF(), STATUS_SUCCESS);
}

// The volume's block device itself under deep queues: two fio jobs, each on
// its own half, writing pieces of 512 bytes to 128 KiB in random order with
// 32 requests in flight, then reading everything back and checking it.
TEST_F(MountE2ETest, FioVerifiesOnTheRawDeviceWithDeepQueues) {
  if (FindProgram("fio").empty()) GTEST_SKIP() << "needs fio";
  ASSERT_EQ(MountF(), STATUS_SUCCESS);
  EXPECT_EQ(RunProgram({"fio", "--name=deep", "--filename=" + Letter('F'), "--size=40M",
                        "--offset_increment=48M", "--numjobs=2", "--bsrange=512-128k",
                        "--rw=randwrite", "--iodepth=32", "--ioengine=libaio", "--direct=1",
                        "--verify=crc32c", "--do_verify=1", "--verify_fatal=1",
                        "--output=/dev/null", "--verify_state_save=0"}),
            0);
  Reconnect();  // the daemon ends connections idle for longer than fio ran
  ASSERT_EQ(UnmountF(), STATUS_SUCCESS);
}

// fio writing and verifying a file or device for seconds (its own writes:
// nothing else touches the range). A device never becomes a file of that
// name when it is gone.
std::vector<std::string> FioJob(const std::string& name, const std::string& device,
                                const std::string& size, int seconds, bool create = false) {
  return {"fio", "--name=" + name, "--filename=" + device, "--size=" + size,
          "--bsrange=512-256k", "--rw=randwrite", "--iodepth=16", "--ioengine=libaio",
          "--direct=1", "--verify=crc32c", "--do_verify=1", "--verify_fatal=1",
          "--time_based", "--runtime=" + std::to_string(seconds), "--output=/dev/null",
          "--verify_state_save=0", std::string("--allow_file_create=") + (create ? "1" : "0")};
}

TEST_F(MountE2ETest, AnImageInsideAMountedPartitionIsServedToo) {
  // The image's back end reads and writes a file whose blocks the
  // daemon's partition disk serves: requests of one disk wait on the
  // other's, through the same disk files.
  ASSERT_EQ(MountF(), STATUS_SUCCESS);
  FormatAndMount('F');
  const std::string image = Drive('F') + "/nested.svf";
  CRecordBuilder mount;
  ASSERT_NO_FATAL_FAILURE(CreateAndMountImage(image, 24 * kMiB, &mount));
  FormatAndMount('K');
  const auto data = test::PseudoRandomBytes(3 * kMiB, 21);
  {
    int fd = open((Drive('K') + "/data.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(fsync(fd), 0);
    close(fd);
  }
  if (!FindProgram("fio").empty()) {
    // Both disks busy at once: the partition directly, the image through
    // it.
    int fio_f = -1;
    std::thread outer([&] { fio_f = RunProgram(FioJob("outer", Drive('F') + "/outer.bin", "8M", 3, true)); });
    EXPECT_EQ(RunProgram(FioJob("inner", Drive('K') + "/inner.bin", "8M", 3, true)), 0);
    outer.join();
    EXPECT_EQ(fio_f, 0);
  }
  EXPECT_EQ(ReadFileBytes(Drive('K') + "/data.bin"), data);
  Reconnect();
  CRecordBuilder remove;
  remove.Target(image);
  ASSERT_EQ(Call(kCodeRemoveSvf, remove), STATUS_SUCCESS);
  ASSERT_EQ(UnmountF(), STATUS_SUCCESS);
}

// The daemon's volumes taken away under running I/O, round after round
// on one daemon: the daemon neither hangs nor dies, and leaves nothing
// behind (the last round may end the daemon).
enum class How { kPullStick, kShutdown, kForcedRemoval, kKill };
std::vector<std::string> MountsUnder(const std::string& folder);
std::vector<std::string> LoopsUnder(const std::string& folder);

class TakenAwayTest : public MountE2ETest {
 protected:
  void Rounds(const std::vector<How>& rounds);
};

TEST_F(TakenAwayTest, VolumesTakenAwayUnderRunningIoEndCleanly) {
  Rounds({How::kForcedRemoval, How::kPullStick, How::kShutdown});
}

TEST_F(TakenAwayTest, ADaemonKilledUnderRunningIoIsClearedByTheNextOne) {
  Rounds({How::kKill});
}

void TakenAwayTest::Rounds(const std::vector<How>& rounds) {
  if (FindProgram("fio").empty()) GTEST_SKIP() << "needs fio";
  for (How how : rounds) {
    SCOPED_TRACE(static_cast<int>(how));
    NtStatus mounted = MountF();
    if (mounted == STATUS_CRYPT_UNCLEAN_REMOVAL) {
      // Pulled while mounted last round: attached without its file system.
      // fio writes the raw device, so there is no file system to check.
      ASSERT_EQ(UnmountF(kUnmountFlagChecked), STATUS_SUCCESS);
      mounted = MountF();
    }
    ASSERT_EQ(mounted, STATUS_SUCCESS);
    const std::string image = m_daemon->dir() + "/busy.svf";
    CRecordBuilder mount;
    ASSERT_NO_FATAL_FAILURE(CreateAndMountImage(image, 32 * kMiB, &mount));
    std::atomic<int> ended{0}, fio_f{-1};
    std::thread f([&] {
      fio_f = RunProgram(FioJob("f", Letter('F'), "32M", 6));
      ++ended;
    });
    std::thread k([&] {
      RunProgram(FioJob("k", Letter('K'), "24M", 6));
      ++ended;
    });
    // Both devices open in fio, and written to for a moment.
    for (char c : {'F', 'K'}) {
      char device[PATH_MAX];
      ASSERT_NE(realpath(Letter(c).c_str(), device), nullptr);
      EXPECT_TRUE(WaitFor([&] { return !QueryDeviceUse(device).openers.empty(); }, 20000)) << c;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    if (how == How::kPullStick) {
      ASSERT_EQ(DetachLoopDevice(m_stick), STATUS_SUCCESS);
      EXPECT_TRUE(WaitFor([&] { return !Exists(Letter('F')); })) << "unmounted by itself";
    } else if (how == How::kForcedRemoval) {
      // Only the image goes (below); the partition keeps serving.
    } else if (how == How::kShutdown) {
      m_client.Close();
      EXPECT_EQ(m_daemon->Stop(), 0);
    } else {
      // Killed mid-transfer: the next daemon on the same folders clears
      // what it left.
      m_client.Close();
      m_daemon->Kill();
      EXPECT_TRUE(WaitFor([&] { return ended.load() == 2; }, 30000)) << "fio ended";
      test::DaemonProcess next(SARVOD_PATH, {"--state-dir", m_daemon->state_dir(),
                                             "--drives-root", m_daemon->drives_root()});
      ASSERT_TRUE(next.started());
      EXPECT_TRUE(MountsUnder(m_daemon->drives_root()).empty());
      EXPECT_TRUE(LoopsUnder(m_daemon->state_dir() + "/devices").empty());
      EXPECT_EQ(next.Stop(), 0);
    }
    if (how != How::kShutdown && how != How::kKill) {
      // The image stays busy; taken away by force as well.
      Reconnect();
      CRecordBuilder remove;
      remove.Target(image).U32(602, 1);
      EXPECT_EQ(Call(kCodeRemoveSvf, remove), STATUS_SUCCESS);
    }
    EXPECT_TRUE(WaitFor([&] { return ended.load() == 2; }, 30000)) << "fio ended";
    f.join();
    k.join();
    if (how == How::kForcedRemoval) {
      EXPECT_EQ(fio_f.load(), 0) << "the partition served fio to its end";
      EXPECT_EQ(UnmountF(), STATUS_SUCCESS);
    }
    EXPECT_FALSE(Exists(Letter('F')));
    EXPECT_FALSE(Exists(Letter('K')));
    if (how == How::kShutdown || how == How::kKill) break;
    EXPECT_TRUE(m_daemon->alive());
    if (how == How::kPullStick) {
      // A stick again, for the next round.
      ASSERT_EQ(AttachLoopDevice(m_image, {}, &m_stick), STATUS_SUCCESS);
      ASSERT_TRUE(m_daemon->RegisterStick(m_stick, m_image));
    }
    std::remove(image.c_str());
  }
}

TEST_F(MountE2ETest, DiskFilesComeAndGoWhileTheirFolderIsLookedUp) {
  // Names of the disk files looked up all the time (as udev, a listing or
  // the next volume's loop device do) while disks are published and taken
  // away: neither waits for the other.
  const std::string image = m_daemon->dir() + "/comes.svf";
  CRecordBuilder create;
  create.Target(image).DiskKey(kKey, 16).U64(670, 8 * kMiB);
  ASSERT_EQ(Call(kCodeCreateSVF, create), STATUS_SUCCESS);
  const std::string devices = m_daemon->state_dir() + "/devices";
  std::atomic<bool> stop{false};
  std::vector<std::thread> lookers;
  for (int t = 0; t < 2; ++t) {
    lookers.emplace_back([&] {
      while (!stop.load()) {
        if (DIR* d = opendir(devices.c_str())) {
          while (dirent* e = readdir(d)) {
            struct stat st {};
            stat((devices + "/" + e->d_name).c_str(), &st);
          }
          closedir(d);
        }
        struct stat st {};
        stat((devices + "/none").c_str(), &st);
      }
    });
  }
  std::atomic<int> rounds{0};
  std::thread mounter([&] {
    for (int i = 0; i < 30; ++i) {
      CRecordBuilder mount;
      mount.Target(image).DiskKey(kKey, 16).U16(670, u'K');
      if (Call(kCodeMountSVF, mount) != STATUS_SUCCESS) break;
      CRecordBuilder remove;
      remove.Target(image);
      if (Call(kCodeRemoveSvf, remove) != STATUS_SUCCESS) break;
      ++rounds;
    }
  });
  const bool finished = WaitFor([&] { return rounds.load() == 30; }, 90000);
  EXPECT_TRUE(finished) << "rounds done: " << rounds.load();
  stop = true;
  if (!finished) m_daemon->Kill();  // what waits on it gives up
  mounter.join();
  for (auto& t : lookers) t.join();
}

// Opens files for reading with O_DIRECT: what is read comes from the
// medium's side of the page cache, through a descriptor of its own.
class DirectReadFileSystem final : public IFileSystem {
 public:
  NtStatus Open(const std::string& path, FileOpenMode, std::unique_ptr<IFile>* file) override {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0) return StatusFromErrno(errno);
    *file = MakeBlockDeviceFile(fd, true);
    return STATUS_SUCCESS;
  }
};

// Extents of the file still waiting for write-back (delayed allocation).
int DelayedExtents(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<uint8_t> buf(sizeof(fiemap) + 512 * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(buf.data());
  map->fm_start = 0;
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = 0;  // no FIEMAP_FLAG_SYNC: the file as it is
  map->fm_extent_count = 512;
  const int rc = ioctl(fd, FS_IOC_FIEMAP, map);
  close(fd);
  if (rc != 0) return -1;
  int delayed = 0;
  for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
    if (map->fm_extents[i].fe_flags & (FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNWRITTEN)) {
      ++delayed;
    }
  }
  return delayed;
}

TEST_F(MountE2ETest, FsyncInAVolumeReachesTheImageFile) {
  const std::string image = m_daemon->dir() + "/durable.svf";
  CRecordBuilder mount;
  ASSERT_NO_FATAL_FAILURE(CreateAndMountImage(image, 64 * kMiB, &mount));
  FormatAndMount('K');
  ASSERT_EQ(RunProgram({"sync"}), 0);  // the format's own writes out of the way
  // Whether the host's file system shows writes waiting for write-back
  // (ext4 and xfs do): a fresh file not yet written back.
  const std::string probe = m_daemon->dir() + "/probe";
  std::ofstream(probe) << "x";
  const bool shows_delayed = DelayedExtents(probe) > 0;

  const auto data = test::PseudoRandomBytes(2 * kMiB, 12);
  int fd = open((Drive('K') + "/data.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(fsync(fd), 0);
  // Nothing of the image is left in the host's page cache waiting for
  // write-back: the daemon synced the file before fsync returned.
  if (shows_delayed) {
    EXPECT_EQ(DelayedExtents(image), 0);
  }
  // And the data is in the image as read through O_DIRECT.
  DirectReadFileSystem direct;
  CSVFImage copy(direct);
  ASSERT_EQ(copy.Open(image, kKey, 16), STATUS_SUCCESS);
  std::vector<uint8_t> disk(copy.virtual_size());
  uint64_t got = 0;
  ASSERT_EQ(copy.ReadOrWrite(true, disk.data(), 0, disk.size(), &got), STATUS_SUCCESS);
  ASSERT_EQ(got, disk.size());
  EXPECT_NE(std::search(disk.begin(), disk.end(), data.begin(), data.begin() + 4096), disk.end());
  EXPECT_NE(std::search(disk.begin(), disk.end(), data.end() - 4096, data.end()), disk.end());
  close(fd);
  CRecordBuilder remove;
  remove.Target(image);
  ASSERT_EQ(Call(kCodeRemoveSvf, remove), STATUS_SUCCESS);
}

uint64_t AllocatedBytes(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

uint64_t FileBytes(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Space written into a mounted image and deleted again goes back to the
// host with fstrim; compaction then cuts the file. Sizes, measured: what
// the image takes ends within 5% of what its volume holds.
TEST_F(MountE2ETest, TrimmedSpaceGoesBackToTheHostAndCompactionCutsTheFile) {
  if (FindProgram("fstrim").empty()) GTEST_SKIP() << "needs fstrim (util-linux)";
  const std::string image = m_daemon->dir() + "/trim.svf";
  CRecordBuilder mount;
  ASSERT_NO_FATAL_FAILURE(CreateAndMountImage(image, 128 * kMiB, &mount));
  FormatAndMount('K');
  const std::string live = Drive('K') + "/live.bin";
  const auto live_data = test::PseudoRandomBytes(4 * kMiB, 21);
  {
    std::ofstream out(live, std::ios::binary);
    out.write(reinterpret_cast<const char*>(live_data.data()),
              static_cast<std::streamsize>(live_data.size()));
  }
  ASSERT_EQ(RunProgram({"sync"}), 0);
  ASSERT_EQ(RunProgram({"fstrim", Drive('K')}), 0) << "discards reach the image";
  ASSERT_EQ(RunProgram({"sync"}), 0);
  // What the volume holds: its file system's own blocks and the live file.
  const uint64_t kept = AllocatedBytes(image);
  const std::string junk = Drive('K') + "/junk.bin";
  const auto junk_data = test::PseudoRandomBytes(40 * kMiB, 22);
  {
    std::ofstream out(junk, std::ios::binary);
    out.write(reinterpret_cast<const char*>(junk_data.data()),
              static_cast<std::streamsize>(junk_data.size()));
  }
  ASSERT_EQ(RunProgram({"sync"}), 0);
  const uint64_t grown = AllocatedBytes(image);
  EXPECT_GE(grown, kept + 40 * kMiB);
  const uint64_t grown_size = FileBytes(image);
  ASSERT_EQ(unlink(junk.c_str()), 0);
  ASSERT_EQ(RunProgram({"sync"}), 0);
  ASSERT_EQ(RunProgram({"fstrim", Drive('K')}), 0);
  ASSERT_EQ(RunProgram({"sync"}), 0);
  const uint64_t trimmed = AllocatedBytes(image);
  // What the volume has in use (the live file), and the metadata: the file
  // system's own (what its size lacks beyond the blocks it counts: inode
  // tables, bitmaps, journal) and the image's header, table and copy.
  struct statvfs vfs {};
  ASSERT_EQ(statvfs(Drive('K').c_str(), &vfs), 0);
  const uint64_t in_use = (vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize;
  const uint64_t metadata = (128 * kMiB - vfs.f_blocks * vfs.f_frsize) + 512 +
                            SvfTableBytes(128 * kMiB / kSvfBlockSize) + 512;
  RecordProperty("grown_bytes", std::to_string(grown));
  RecordProperty("trimmed_bytes", std::to_string(trimmed));
  RecordProperty("in_use_bytes", std::to_string(in_use));
  RecordProperty("metadata_bytes", std::to_string(metadata));
  EXPECT_LE(trimmed, in_use + in_use / 20 + metadata)
      << "in use " << in_use << ", metadata " << metadata << ", kept " << kept
      << ", grown to " << grown;
  EXPECT_EQ(ReadFileBytes(live), std::vector<uint8_t>(live_data.begin(), live_data.end()));

  // New data takes the freed slots: the file does not grow.
  const std::string again = Drive('K') + "/again.bin";
  {
    std::ofstream out(again, std::ios::binary);
    out.write(reinterpret_cast<const char*>(junk_data.data()), 20 * kMiB);
  }
  ASSERT_EQ(RunProgram({"sync"}), 0);
  EXPECT_EQ(FileBytes(image), grown_size);
  ASSERT_EQ(unlink(again.c_str()), 0);
  ASSERT_EQ(RunProgram({"sync"}), 0);
  ASSERT_EQ(RunProgram({"fstrim", Drive('K')}), 0);

  Reconnect();
  CRecordBuilder remove;
  remove.Target(image);
  ASSERT_EQ(Call(kCodeRemoveSvf, remove), STATUS_SUCCESS);
  const std::string plain = m_daemon->dir() + "/plain.img";
  {
    CSVFImage img(PosixFileSystem());
    ASSERT_EQ(img.Open(image, kKey, 16), STATUS_SUCCESS);
    ASSERT_EQ(img.Compact(nullptr), STATUS_SUCCESS);
    // The volume as the moved blocks hold it, for e2fsck.
    std::vector<uint8_t> disk(img.virtual_size());
    uint64_t got = 0;
    ASSERT_EQ(img.ReadOrWrite(true, disk.data(), 0, disk.size(), &got), STATUS_SUCCESS);
    std::ofstream(plain, std::ios::binary)
        .write(reinterpret_cast<const char*>(disk.data()), static_cast<std::streamsize>(got));
  }
  EXPECT_EQ(RunProgram({"e2fsck", "-f", "-n", plain}), 0);
  unlink(plain.c_str());
  RecordProperty("compacted_file_bytes", std::to_string(FileBytes(image)));
  EXPECT_LE(FileBytes(image), in_use + in_use / 20 + metadata);
  EXPECT_LT(FileBytes(image), grown_size);
  // The volume is whole after the moves.
  ASSERT_EQ(Call(kCodeMountSVF, mount), STATUS_SUCCESS);
  ASSERT_TRUE(IsMounted(Drive('K')));
  EXPECT_EQ(ReadFileBytes(live), std::vector<uint8_t>(live_data.begin(), live_data.end()));
  Reconnect();
  ASSERT_EQ(Call(kCodeRemoveSvf, remove), STATUS_SUCCESS);
}

// Trims interleaved with verified writes on a mounted image's device: what
// was trimmed and written again reads back as written.
TEST_F(MountE2ETest, FioVerifiesWithTrimsOnAnImage) {
  if (FindProgram("fio").empty()) GTEST_SKIP() << "needs fio";
  const std::string image = m_daemon->dir() + "/fio-trim.svf";
  CRecordBuilder mount;
  ASSERT_NO_FATAL_FAILURE(CreateAndMountImage(image, 64 * kMiB, &mount));
  for (const char* rw : {"trimwrite", "randtrim"}) {
    // randtrim trims only: the writes before it give it something to free.
    if (std::string(rw) == "randtrim") {
      ASSERT_EQ(RunProgram({"fio", "--name=fill", "--filename=" + Letter('K'), "--size=32M",
                            "--bs=512k", "--rw=write", "--direct=1", "--ioengine=psync",
                            "--output=/dev/null"}),
                0);
    }
    EXPECT_EQ(RunProgram({"fio", "--name=trim", "--filename=" + Letter('K'), "--size=32M",
                          "--bs=128k", std::string("--rw=") + rw, "--verify=crc32c",
                          "--do_verify=1", "--direct=1", "--ioengine=psync", "--verify_fatal=1",
                          "--output=/dev/null", "--verify_state_save=0"}),
              0)
        << rw;
  }
  // A trim of the whole device gives every block back.
  ASSERT_EQ(RunProgram({"fio", "--name=all", "--filename=" + Letter('K'), "--size=64M",
                        "--bs=1M", "--rw=trim", "--direct=1", "--ioengine=psync",
                        "--output=/dev/null"}),
            0);
  {
    std::vector<uint8_t> zeros(kMiB, 0);
    std::vector<uint8_t> got(kMiB, 1);
    int fd = open(Letter('K').c_str(), O_RDONLY | O_DIRECT);
    ASSERT_GE(fd, 0);
    void* buf = nullptr;
    ASSERT_EQ(posix_memalign(&buf, 4096, kMiB), 0);
    ASSERT_EQ(pread(fd, buf, kMiB, 8 * kMiB), static_cast<ssize_t>(kMiB));
    std::memcpy(got.data(), buf, kMiB);
    free(buf);
    close(fd);
    EXPECT_EQ(got, zeros) << "trimmed blocks read as zeros";
  }
  // Slots start 1024 bytes past a host block's start: the host keeps the
  // two partial blocks at each punched slot's edges (written as zeros).
  const uint64_t slots = 64 * kMiB / kSvfBlockSize;
  const uint64_t metadata = 512 + SvfTableBytes(slots) + 512;
  EXPECT_LE(AllocatedBytes(image), metadata + 4096 + slots * 2 * 4096)
      << "a whole trim gives every block back";
  Reconnect();
  CRecordBuilder remove;
  remove.Target(image);
  ASSERT_EQ(Call(kCodeRemoveSvf, remove), STATUS_SUCCESS);
}

// An encrypted partition passes no discard on: which sectors are free is
// not to be seen on the stick.
TEST_F(MountE2ETest, AnEncryptedPartitionRefusesDiscards) {
  if (FindProgram("fstrim").empty()) GTEST_SKIP() << "needs fstrim (util-linux)";
  ASSERT_EQ(MountF(), STATUS_SUCCESS);
  FormatAndMount('F');
  EXPECT_NE(RunProgram({"fstrim", Drive('F')}), 0);
  std::string file;
  {
    // The disk file itself, as the loop device sees it.
    char target[512];
    const std::string backing = "/sys/block/" +
                                std::string(realpath(Letter('F').c_str(), target) ? target : "")
                                    .substr(5) + "/loop/backing_file";
    std::ifstream in(backing);
    std::getline(in, file);
  }
  ASSERT_FALSE(file.empty());
  int fd = open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  close(fd);
  ASSERT_EQ(UnmountF(), STATUS_SUCCESS);
}

// Mounts under folder, from this process's mount table.
std::vector<std::string> MountsUnder(const std::string& folder) {
  std::vector<std::string> found;
  for (const MountInfoEntry& m : ReadMountInfo()) {
    if (m.mount_point.rfind(folder + "/", 0) == 0) found.push_back(m.mount_point);
  }
  return found;
}

// Loop devices whose backing file lies under folder.
std::vector<std::string> LoopsUnder(const std::string& folder) {
  std::vector<std::string> found;
  for (int i = 0; i < 512; ++i) {
    const std::string dev = "/dev/loop" + std::to_string(i);
    if (LoopBackingFile(dev).rfind(folder + "/", 0) == 0) found.push_back(dev);
  }
  return found;
}

TEST_F(MountE2ETest, ADaemonKilledWithVolumesMountedIsClearedByTheNextOne) {
  ASSERT_EQ(MountF(), STATUS_SUCCESS);
  FormatAndMount('F');
  std::ofstream(Drive('F') + "/before.txt") << "written before the crash";
  ASSERT_EQ(RunProgram({"sync", "-f", Drive('F') + "/before.txt"}), 0);
  const std::string image = m_daemon->dir() + "/crash.svf";
  CRecordBuilder mount;
  ASSERT_NO_FATAL_FAILURE(CreateAndMountImage(image, 32 * kMiB, &mount));
  FormatAndMount('K');
  const std::string devices = m_daemon->state_dir() + "/devices";
  ASSERT_EQ(LoopsUnder(devices).size(), 2u);
  {
    // A second daemon on the same folders while the first lives leaves the
    // first one's volumes alone.
    test::DaemonProcess rival(SARVOD_PATH, {"--state-dir", m_daemon->state_dir(),
                                            "--drives-root", m_daemon->drives_root()});
    ASSERT_TRUE(rival.started());
    EXPECT_EQ(rival.Stop(), 0);
  }
  EXPECT_EQ(MountsUnder(m_daemon->drives_root()).size(), 2u);
  EXPECT_EQ(LoopsUnder(devices).size(), 2u);
  EXPECT_TRUE(Exists(Letter('F')));
  {
    std::ifstream in(Drive('F') + "/before.txt");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "written before the crash");
  }

  m_client.Close();
  m_daemon->Kill();

  // The disks behind the mounts are gone: a write made durable now fails
  // instead of pretending to succeed.
  for (char letter : {'F', 'K'}) {
    SCOPED_TRACE(letter);
    const std::string file = Drive(letter) + "/after.txt";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      EXPECT_EQ(write(fd, "x", 1), 1);
      EXPECT_NE(fsync(fd), 0) << "fsync on a volume whose daemon died";
      close(fd);
    }
    std::ofstream(Drive(letter) + "/more.txt") << "y";
    EXPECT_NE(RunProgram({"sync", Drive(letter) + "/more.txt"}), 0) << "sync FILE";
    EXPECT_NE(RunProgram({"sync", "-f", Drive(letter)}), 0) << "sync -f (syncfs)";
  }

  // A new daemon on the same folders clears what the first left.
  const std::string socket = m_daemon->socket_path();
  test::DaemonProcess next(SARVOD_PATH, {"--control", socket, "--state-dir",
                                         m_daemon->state_dir(), "--drives-root",
                                         m_daemon->drives_root(), "--emulated-dir",
                                         m_daemon->emulated_dir()});
  ASSERT_TRUE(next.started());
  EXPECT_TRUE(MountsUnder(m_daemon->drives_root()).empty());
  EXPECT_TRUE(LoopsUnder(devices).empty());
  // The old disk files' own FUSE mounts, and the files, are gone too.
  EXPECT_TRUE(MountsUnder(devices).empty());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(devices),
                          std::filesystem::directory_iterator()), 0);
  EXPECT_FALSE(Exists(Letter('F')));
  EXPECT_FALSE(Exists(Letter('K')));
  EXPECT_FALSE(Exists(Drive('F')));
  // The same volumes mount again, cleanly, with what was made durable.
  ASSERT_EQ(m_client.Connect(socket), STATUS_SUCCESS);
  // The partition went away mounted: it is attached without its file
  // system and reported, also after a plain unmount; checked through its
  // device and unmounted saying so, it mounts as usual.
  ASSERT_EQ(MountF(), STATUS_CRYPT_UNCLEAN_REMOVAL);
  EXPECT_FALSE(IsMounted(Drive('F')));
  ASSERT_EQ(UnmountF(), STATUS_SUCCESS);
  ASSERT_EQ(MountF(), STATUS_CRYPT_UNCLEAN_REMOVAL);
  EXPECT_FALSE(IsMounted(Drive('F')));
  const int fsck = RunProgram({"e2fsck", "-fy", Letter('F')});
  EXPECT_TRUE(fsck >= 0 && fsck < 4) << "e2fsck exit status " << fsck;
  ASSERT_EQ(UnmountF(kUnmountFlagChecked), STATUS_SUCCESS);
  ASSERT_EQ(MountF(), STATUS_SUCCESS);
  ASSERT_TRUE(IsMounted(Drive('F')));
  {
    std::ifstream in(Drive('F') + "/before.txt");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "written before the crash");
  }
  ASSERT_EQ(Call(kCodeMountSVF, mount), STATUS_SUCCESS);
  EXPECT_TRUE(IsMounted(Drive('K')));
  EXPECT_EQ(MountsUnder(m_daemon->drives_root()).size(), 2u) << "each mounted once";
  ASSERT_EQ(UnmountF(), STATUS_SUCCESS);
  CRecordBuilder remove;
  remove.Target(image);
  ASSERT_EQ(Call(kCodeRemoveSvf, remove), STATUS_SUCCESS);
  m_client.Close();
  EXPECT_EQ(next.Stop(), 0);
  EXPECT_TRUE(LoopsUnder(devices).empty());
}

TEST_F(MountE2ETest, ShutdownUnmountsEverything) {
  ASSERT_EQ(MountF(), STATUS_SUCCESS);
  FormatAndMount('F');
  const std::string image = m_daemon->dir() + "/s.svf";
  CRecordBuilder mount;
  ASSERT_NO_FATAL_FAILURE(CreateAndMountImage(image, 16 * kMiB, &mount));
  m_client.Close();
  EXPECT_EQ(m_daemon->Stop(), 0);
  EXPECT_FALSE(IsMounted(Drive('F')));
  EXPECT_FALSE(Exists(Letter('F')));
  EXPECT_FALSE(Exists(Letter('K')));
  EXPECT_EQ(test::CleanUpUnder(m_daemon->dir()), 1) << "only the stick itself is left";
}

}  // namespace
}  // namespace sarvo
