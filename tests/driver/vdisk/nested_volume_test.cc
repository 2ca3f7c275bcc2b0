// Volumes of the daemon stored inside its other volumes, under load: an
// image file on a mounted volume is written through that volume's disk
// while the image's own volume is busy, so the daemon must never wait on
// itself. And a disk whose FUSE connection dies is dropped on its own while
// the others go on. Needs root, /dev/fuse, loop devices, mkfs.ext4, e2fsck
// and fio.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "driver/platform/device_usage.h"
// Before the daemon fixture: its RunAs function hides this header's RunAs
// structure.
#include "tests/support/bounded_run.h"
#include "tests/driver/vdisk/mount_fixture.h"

namespace sarvo {
namespace {

using std::chrono::seconds;

// Generous bounds: the load takes seconds; a daemon that waits on itself
// never ends it.
constexpr seconds kCopyBound{180};
constexpr seconds kFioBound{300};

// The FUSE connection serving the block device behind a letter's link:
// the mount holding the loop device's backing file. 0 when none.
unsigned ConnectionOf(const std::string& letter_link) {
  char device[PATH_MAX];
  if (realpath(letter_link.c_str(), device) == nullptr) return 0;
  const std::string backing = LoopBackingFile(device);
  unsigned minor = 0;
  size_t best = 0;
  for (const MountInfoEntry& m : ReadMountInfo()) {
    if (m.major != 0 || m.fs_type.rfind("fuse", 0) != 0) continue;
    const bool holds = backing == m.mount_point || backing.rfind(m.mount_point + "/", 0) == 0;
    if (holds && m.mount_point.size() >= best) {
      best = m.mount_point.size();
      minor = m.minor;
    }
  }
  return minor;
}

bool AbortConnection(unsigned minor) {
  std::ofstream abort("/sys/fs/fuse/connections/" + std::to_string(minor) + "/abort");
  abort << "1";
  abort.close();
  return static_cast<bool>(abort);
}

// A folder tree to copy: folders of files of assorted sizes, some empty,
// with links among them.
void MakeTree(const std::string& root, int folders, int files) {
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  for (int d = 0; d < folders; ++d) {
    const std::string dir = root + "/d" + std::to_string(d);
    ASSERT_EQ(mkdir(dir.c_str(), 0750), 0);
    for (int f = 0; f < files; ++f) {
      const size_t size = static_cast<size_t>((d * 7919 + f * 104729) % (24 * 1024));
      const auto bytes = test::PseudoRandomBytes(size, static_cast<uint32_t>(d * 1000 + f));
      std::ofstream(dir + "/f" + std::to_string(f), std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
    }
    ASSERT_EQ(symlink("f0", (dir + "/link").c_str()), 0);
  }
}

struct NestCase {
  const char* name;
  bool outer_partition;  // else an image
  const char* inner_size;  // MiB of the inner image
  const char* fio_size;    // per job
};

void PrintTo(const NestCase& c, std::ostream* os) { *os << c.name; }

class NestedVolumeTest : public MountE2ETest, public ::testing::WithParamInterface<NestCase> {
 protected:
  void TearDown() override {
    if (m_hung && m_daemon) {
      // A daemon that waits on itself can not be stopped, nor killed: its
      // connections are aborted first, then it is ended.
      test::CleanUpUnder(m_daemon->dir());
      m_daemon->Kill();
      for (pid_t pid : m_leftovers) waitpid(pid, nullptr, 0);
    }
    MountE2ETest::TearDown();
  }
  // Runs a step within bound; a step that does not end marks the daemon
  // hung.
  test::BoundedResult Step(const std::string& program, const std::vector<std::string>& args,
                           seconds bound) {
    test::BoundedResult r = test::RunBounded(FindProgram(program), args, {}, "", bound, &m_leftovers);
    if (!r.finished) m_hung = true;
    return r;
  }
  NtStatus MountImage(const std::string& path, char16_t letter, uint64_t size) {
    CRecordBuilder create;
    create.Target(path).DiskKey(kKey, 16).U64(670, size);
    const NtStatus created = Call(kCodeCreateSVF, create);
    if (created != STATUS_SUCCESS) return created;
    CRecordBuilder mount;
    mount.Target(path).DiskKey(kKey, 16).U16(670, letter);
    return Call(kCodeMountSVF, mount);
  }
  NtStatus RemoveImage(const std::string& path) {
    CRecordBuilder remove;
    remove.Target(path);
    return Call(kCodeRemoveSvf, remove);
  }
  // Unmounts the letter's file system and checks it, read only.
  void UnmountAndCheck(char letter) {
    ASSERT_EQ(RunProgram({"umount", Drive(letter)}), 0) << letter;
    const test::BoundedResult fsck =
        Step("e2fsck", {"-fn", Letter(letter)}, seconds(120));
    EXPECT_TRUE(fsck.finished);
    EXPECT_EQ(fsck.rc, 0) << letter << ": " << fsck.out << fsck.err;
  }

  bool m_hung = false;
  std::vector<pid_t> m_leftovers;
};

// The outer volume (an image, or an encrypted partition of the stick)
// holds the inner image; a tree is copied into the inner volume and fio
// writes and verifies there with deep queues from three jobs, so the
// inner disk's requests fill what one connection may have in flight while
// the image file's own writes and flushes go through the outer volume.
TEST_P(NestedVolumeTest, AnImageOnAVolumeOfTheDaemonIsServedUnderLoad) {
  const NestCase& c = GetParam();
  if (FindProgram("fio").empty()) GTEST_SKIP() << "needs fio";
  if (FindProgram("e2fsck").empty()) GTEST_SKIP() << "needs e2fsck (e2fsprogs)";
  char outer = 'F';
  const std::string outer_image = m_daemon->dir() + "/outer.svf";
  if (c.outer_partition) {
    ASSERT_EQ(MountF(), STATUS_SUCCESS);
  } else {
    outer = 'K';
    ASSERT_EQ(MountImage(outer_image, u'K', 320 * kMiB), STATUS_SUCCESS);
  }
  FormatAndMount(outer);
  ExpectServedAsAsked();
  const std::string inner_image = Drive(outer) + "/inner.svf";
  ASSERT_EQ(MountImage(inner_image, u'L', std::strtoull(c.inner_size, nullptr, 10) * kMiB),
            STATUS_SUCCESS);
  FormatAndMount('L');

  const std::string tree = m_daemon->dir() + "/tree";
  ASSERT_NO_FATAL_FAILURE(MakeTree(tree, 16, 40));
  const test::BoundedResult copy = Step("cp", {"-a", tree, Drive('L') + "/tree"}, kCopyBound);
  ASSERT_TRUE(copy.finished) << "cp -a into the inner volume never ended";
  ASSERT_EQ(copy.rc, 0) << copy.err;
  const test::BoundedResult fio =
      Step("fio", {"--name=nested", "--directory=" + Drive('L'), "--rw=randwrite",
                   "--bsrange=4k-1M", "--direct=1", "--ioengine=libaio", "--iodepth=32",
                   "--numjobs=3", std::string("--size=") + c.fio_size, "--verify=crc32c",
                   "--do_verify=1", "--verify_fatal=1", "--verify_state_save=0",
                   "--output=/dev/null"},
           kFioBound);
  ASSERT_TRUE(fio.finished) << "fio in the inner volume never ended";
  EXPECT_EQ(fio.rc, 0) << fio.err;
  const test::BoundedResult diff = Step("diff", {"-r", tree, Drive('L') + "/tree"}, kCopyBound);
  EXPECT_TRUE(diff.finished);
  EXPECT_EQ(diff.rc, 0) << diff.out;

  Reconnect();  // the daemon ends connections idle for longer than the load ran
  ASSERT_NO_FATAL_FAILURE(UnmountAndCheck('L'));
  ASSERT_EQ(RemoveImage(inner_image), STATUS_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(UnmountAndCheck(outer));
  if (c.outer_partition) {
    ASSERT_EQ(UnmountF(), STATUS_SUCCESS);
  } else {
    ASSERT_EQ(RemoveImage(outer_image), STATUS_SUCCESS);
  }
  EXPECT_FALSE(Exists(Letter('L')));
  EXPECT_FALSE(Exists(Letter(outer)));
}

INSTANTIATE_TEST_SUITE_P(Outer, NestedVolumeTest,
                         ::testing::Values(NestCase{"Image", false, "256", "40M"},
                                           NestCase{"Partition", true, "72", "12M"}),
                         [](const auto& info) { return std::string(info.param.name); });

// One disk's FUSE connection aborted (as a dead server's is): that disk's
// volume is dropped (its letter, mount and loop device go, it is no longer
// listed as mounted), the other volume keeps working, and the same volume
// mounts again on the same daemon.
class LostConnectionTest : public MountE2ETest, public ::testing::WithParamInterface<bool> {};

TEST_P(LostConnectionTest, OnlyTheDiskWhoseConnectionDiedIsDroppedAndItMountsAgain) {
  const bool lose_partition = GetParam();
  ASSERT_EQ(MountF(), STATUS_SUCCESS);
  FormatAndMount('F');
  const std::string image = m_daemon->dir() + "/lost.svf";
  CRecordBuilder mount;
  ASSERT_NO_FATAL_FAILURE(CreateAndMountImage(image, 32 * kMiB, &mount));
  FormatAndMount('K');
  for (char c : {'F', 'K'}) {
    std::ofstream(Drive(c) + "/before.txt") << "kept " << c;
    ASSERT_EQ(RunProgram({"sync", "-f", Drive(c) + "/before.txt"}), 0);
  }
  ExpectServedAsAsked();
  const char lost = lose_partition ? 'F' : 'K';
  const char kept = lose_partition ? 'K' : 'F';
  const unsigned connection = ConnectionOf(Letter(lost));
  ASSERT_NE(connection, 0u) << "no FUSE connection behind " << Letter(lost);
  ASSERT_NE(connection, ConnectionOf(Letter(kept))) << "the disks share a connection";
  ASSERT_TRUE(AbortConnection(connection));

  EXPECT_TRUE(WaitFor([&] { return !Exists(Letter(lost)) && !IsMounted(Drive(lost)); }, 20000))
      << "the volume of the dead connection was dropped";
  // No longer listed as mounted: the image's table, or the partition's
  // mounted start.
  {
    std::vector<uint8_t> parts, images;
    ASSERT_EQ(Call(kCodeQueryMountedPart, Disk(), &parts), STATUS_SUCCESS);
    ASSERT_EQ(Call(kCodeGetAllSvfInfos, CRecordBuilder(), &images), STATUS_SUCCESS);
    EXPECT_EQ(parts.empty(), lose_partition) << "partitions listed as mounted";
    EXPECT_EQ(images.empty(), !lose_partition) << "images listed as mounted";
  }
  // The other volume is untouched.
  {
    const auto data = test::PseudoRandomBytes(2 * kMiB, 5);
    const std::string file = Drive(kept) + "/after.bin";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    EXPECT_EQ(RunProgram({"sync", "-f", file}), 0);
    EXPECT_EQ(ReadFileBytes(file), data);
  }
  // And the dropped one mounts again without a restart.
  if (lose_partition) {
    const NtStatus again = MountF();
    EXPECT_TRUE(again == STATUS_SUCCESS || again == STATUS_CRYPT_UNCLEAN_REMOVAL) << std::hex << again;
  } else {
    EXPECT_EQ(Call(kCodeMountSVF, mount), STATUS_SUCCESS);
  }
  EXPECT_TRUE(Exists(Letter(lost)));
  if (!IsMounted(Drive(lost))) {
    ASSERT_EQ(RunProgram({"mount", Letter(lost), Drive(lost)}), 0);
  }
  std::string line;
  std::getline(std::ifstream(Drive(lost) + "/before.txt"), line);
  EXPECT_EQ(line, std::string("kept ") + lost) << "what was on stable storage before";
}

INSTANTIATE_TEST_SUITE_P(Lose, LostConnectionTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Partition" : "Image"; });

}  // namespace
}  // namespace sarvo
