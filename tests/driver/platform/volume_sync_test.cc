// Flushing one volume: a file system by its mount point, a block device by
// its node; nothing else is opened or waited for.
#include "driver/platform/volume_sync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "driver/platform/loop_device.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

TEST(VolumeSync, AFileSystemByItsFolderNeverThroughALink) {
  test::TempDir dir;
  EXPECT_EQ(SyncMountedFileSystem(dir.path()), 0);
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(symlink(dir.path().c_str(), link.c_str()), 0);
  // The link is not followed (with O_DIRECTORY the kernel says ENOTDIR).
  const int error = SyncMountedFileSystem(link);
  EXPECT_TRUE(error == ENOTDIR || error == ELOOP) << error;
  const std::string file = dir.path() + "/file";
  std::ofstream(file) << "x";
  EXPECT_EQ(SyncMountedFileSystem(file), ENOTDIR);
  EXPECT_EQ(SyncMountedFileSystem(dir.path() + "/none"), ENOENT);
}

TEST(VolumeSync, ABlockDeviceOnly) {
  test::TempDir dir;
  const std::string file = dir.path() + "/file";
  std::ofstream(file) << "x";
  EXPECT_EQ(SyncBlockDevice(file), ENOTBLK);
  // A FIFO is not waited on (no writer will ever come).
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(SyncBlockDevice(fifo), ENOTBLK);
  EXPECT_EQ(SyncBlockDevice(dir.path() + "/none"), ENOENT);
  if (geteuid() != 0 || !LoopDevicesAvailable()) GTEST_SKIP() << "needs root and loop devices";
  const std::string image = dir.path() + "/disk.img";
  { std::ofstream(image).close(); }
  ASSERT_EQ(truncate(image.c_str(), 1 << 20), 0);
  std::string loop;
  ASSERT_EQ(AttachLoopDevice(image, {}, &loop), STATUS_SUCCESS);
  EXPECT_EQ(SyncBlockDevice(loop), 0);
  const std::string link = dir.path() + "/loop-link";
  ASSERT_EQ(symlink(loop.c_str(), link.c_str()), 0);
  EXPECT_EQ(SyncBlockDevice(link), ELOOP);
  DetachLoopDevice(loop);
}

}  // namespace
}  // namespace sarvo
