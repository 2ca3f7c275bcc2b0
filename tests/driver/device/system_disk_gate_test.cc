// The daemon's disk gate over a made-up /sys, /proc and emulated-sticks
// folder: which disks each kind of command may reach.
#include "driver/device/system_disk_gate.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/fake_loops.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

class SystemDiskGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_options.paths.proc = m_dir.path() + "/proc";
    m_options.paths.sys = m_dir.path() + "/sys";
    m_options.paths.dev = m_dir.path() + "/dev";
    m_options.emulated_dir = m_dir.path() + "/emulated";
    m_options.own_mounts_under = {"/run/sarvo/drives"};
    m_options.trusted_uid = geteuid();
    fs::create_directories(m_options.paths.dev);
    fs::create_directories(m_options.paths.sys + "/dev/block");
    mkdir(m_options.emulated_dir.c_str(), 0755);
    chmod(m_options.emulated_dir.c_str(), 0755);
    Write(m_options.paths.proc + "/swaps", "Filename Type Size Used Priority\n");
    MountInfo("");
    // sda: the fixed system disk; sdb: a removable stick; sdc: a fixed
    // disk on USB; loop5: an emulated stick; loop6: a loop device of
    // someone else's.
    AddDisk("sda", 8, 0, "pci0000:00/ata1", "0");
    AddDisk("sdb", 8, 16, "pci0000:00/ata2", "1");
    AddPartition("sdb", "sdb1", 8, 17);
    AddDisk("sdc", 8, 32, "pci0000:00/usb1/1-1/1-1:1.0/host6", "0");
    m_image = m_dir.path() + "/stick.img";
    Write(m_image, "image");
    AddDisk("loop5", 7, 5, "virtual", "0");
    Write(Dir("loop5") + "/loop/backing_file", m_image + "\n");
    ASSERT_EQ(symlink(m_image.c_str(), (m_options.emulated_dir + "/loop5").c_str()), 0);
    AddDisk("loop6", 7, 6, "virtual", "0");
    Write(Dir("loop6") + "/loop/backing_file", m_dir.path() + "/other.img\n");
  }
  std::string Dir(const std::string& name) {
    return m_options.paths.sys + "/devices/" + m_bus[name] + "/block/" + name;
  }
  void AddDisk(const std::string& name, int maj, int min, const std::string& bus,
               const std::string& removable) {
    m_bus[name] = bus;
    const std::string dir = Dir(name);
    fs::create_directories(dir + "/holders");
    Write(dir + "/dev", std::to_string(maj) + ":" + std::to_string(min) + "\n");
    Write(dir + "/removable", removable + "\n");
    fs::create_directory_symlink(dir, m_options.paths.sys + "/dev/block/" + std::to_string(maj) +
                                          ":" + std::to_string(min));
    fs::create_directories(m_options.paths.sys + "/block");
    fs::create_directory_symlink(dir, m_options.paths.sys + "/block/" + name);
  }
  void AddPartition(const std::string& disk, const std::string& name, int maj, int min) {
    const std::string dir = Dir(disk) + "/" + name;
    fs::create_directories(dir + "/holders");
    Write(dir + "/dev", std::to_string(maj) + ":" + std::to_string(min) + "\n");
    Write(dir + "/partition", "1\n");
    fs::create_directory_symlink(dir, m_options.paths.sys + "/dev/block/" + std::to_string(maj) +
                                          ":" + std::to_string(min));
  }
  void MountInfo(const std::string& lines) {
    Write(m_options.paths.proc + "/self/mountinfo",
          "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n" + lines);
  }
  NtStatus Admit(int maj, int min, DiskAccess access) {
    CSystemDiskGate gate(m_options);
    return gate.AdmitDevice(makedev(maj, min), access);
  }

  test::TempDir m_dir;
  SystemDiskGateOptions m_options;
  std::map<std::string, std::string> m_bus;
  std::string m_image;
};

TEST_F(SystemDiskGateTest, OnlyRemovableUsbAndRegisteredDisks) {
  struct Case {
    const char* what;
    int maj, min;
    NtStatus read, write, layout;
  } cases[] = {
      {"fixed disk", 8, 0, STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED},
      {"removable disk", 8, 16, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS},
      {"a partition, not a disk", 8, 17, STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED,
       STATUS_ACCESS_DENIED},
      {"fixed disk on USB", 8, 32, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS},
      {"registered emulated stick", 7, 5, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS},
      {"someone else's loop device", 7, 6, STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED,
       STATUS_ACCESS_DENIED},
      {"no such device", 9, 9, STATUS_NOT_FOUND, STATUS_NOT_FOUND, STATUS_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Admit(c.maj, c.min, DiskAccess::kRead), c.read);
    EXPECT_EQ(Admit(c.maj, c.min, DiskAccess::kWrite), c.write);
    EXPECT_EQ(Admit(c.maj, c.min, DiskAccess::kLayout), c.layout);
  }
}

TEST_F(SystemDiskGateTest, RegistrationsMustBeTrustworthy) {
  // A link to another file than the device's backing file.
  const std::string link = m_options.emulated_dir + "/loop6";
  ASSERT_EQ(symlink(m_image.c_str(), link.c_str()), 0);
  EXPECT_EQ(Admit(7, 6, DiskAccess::kRead), STATUS_ACCESS_DENIED);
  // A folder others may write to proves nothing.
  ASSERT_EQ(chmod(m_options.emulated_dir.c_str(), 0777), 0);
  EXPECT_EQ(Admit(7, 5, DiskAccess::kRead), STATUS_ACCESS_DENIED);
  ASSERT_EQ(chmod(m_options.emulated_dir.c_str(), 0755), 0);
  EXPECT_EQ(Admit(7, 5, DiskAccess::kRead), STATUS_SUCCESS);
  // A registration by another user proves nothing either.
  m_options.trusted_uid = geteuid() + 1;
  EXPECT_EQ(Admit(7, 5, DiskAccess::kRead), STATUS_ACCESS_DENIED);
}

// A registration names an image; the loop device says whether that image
// backs it (device and inode). A loop device whose backing file lies on a
// file system other than the image's is not asked at all: that file system
// may be one that does not answer.
TEST_F(SystemDiskGateTest, TheLoopDeviceTellsWhetherTheRegisteredImageBacksIt) {
  test::FakeLoops loops;
  m_options.paths.loops = &loops;
  struct stat image {}, other {};
  ASSERT_EQ(stat(m_image.c_str(), &image), 0);
  Write(m_dir.path() + "/other.img", "other");
  ASSERT_EQ(stat((m_dir.path() + "/other.img").c_str(), &other), 0);
  MountInfo("30 22 0:55 / /mnt/stuck rw - fuse.sshfs host: rw\n"
            "31 22 8:2 /srv /mnt/alias rw - ext4 /dev/sda2 rw\n");
  // loop7: registered, but over a file on a FUSE file system (asked, it
  // would claim the image); loop8: the image under another path of its
  // file system.
  for (const char* name : {"loop7", "loop8"}) {
    AddDisk(name, 7, name[4] - '0', "virtual", "0");
    ASSERT_EQ(symlink(m_image.c_str(), (m_options.emulated_dir + "/" + name).c_str()), 0);
  }
  Write(Dir("loop7") + "/loop/backing_file", "/mnt/stuck/stick.img\n");
  Write(Dir("loop8") + "/loop/backing_file", "/mnt/alias/stick.img\n");
  loops.File("loop5", image);
  loops.File("loop6", image);  // not registered: its answer does not matter
  loops.File("loop7", image);
  loops.File("loop8", image);
  EXPECT_EQ(Admit(7, 5, DiskAccess::kRead), STATUS_SUCCESS);
  EXPECT_EQ(Admit(7, 6, DiskAccess::kRead), STATUS_ACCESS_DENIED);
  EXPECT_EQ(Admit(7, 7, DiskAccess::kRead), STATUS_ACCESS_DENIED);
  EXPECT_EQ(Admit(7, 8, DiskAccess::kRead), STATUS_SUCCESS);
  EXPECT_EQ(Admit(7, 8, DiskAccess::kLayout), STATUS_SUCCESS);
  EXPECT_TRUE(loops.Asked("loop5"));
  EXPECT_FALSE(loops.Asked("loop7"));
  // The image's path, but another file behind it now (the image replaced
  // since it was plugged in): not the registered stick.
  loops.File("loop5", other);
  EXPECT_EQ(Admit(7, 5, DiskAccess::kRead), STATUS_ACCESS_DENIED);
  EXPECT_FALSE(loops.Asked("loop7"));
}

TEST_F(SystemDiskGateTest, UseOfTheDiskDecidesWritesAndLayoutChanges) {
  struct Case {
    const char* what;
    std::string mountinfo, swaps;
    NtStatus read, write, layout;
  } cases[] = {
      {"its partition automounted elsewhere",
       "40 22 8:17 / /media/stick rw - vfat /dev/sdb1 rw\n", "", STATUS_SUCCESS,
       STATUS_DEVICE_BUSY, STATUS_DEVICE_BUSY},
      {"its partition mounted under the drives root",
       "40 22 8:17 / /run/sarvo/drives/F rw - vfat /dev/sdb1 rw\n", "", STATUS_SUCCESS,
       STATUS_SUCCESS, STATUS_DEVICE_BUSY},
      {"the disk itself mounted elsewhere", "40 22 8:16 / /mnt rw - ext4 /dev/sdb rw\n", "",
       STATUS_SUCCESS, STATUS_DEVICE_BUSY, STATUS_DEVICE_BUSY},
      {"the root file system", "40 22 8:16 / / rw - ext4 /dev/sdb rw\n", "", STATUS_SUCCESS,
       STATUS_DEVICE_BUSY, STATUS_DEVICE_BUSY},
      {"swap on its partition", "", "SWAPNODE partition 1024 0 -2\n", STATUS_SUCCESS,
       STATUS_DEVICE_BUSY, STATUS_DEVICE_BUSY},
  };
  // Swap is named by a device node; making one needs root.
  const std::string swap_node = m_options.paths.dev + "/sdb1";
  const bool have_node = mknod(swap_node.c_str(), S_IFBLK | 0600, makedev(8, 17)) == 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.swaps.empty()) {
      if (!have_node) continue;
      c.swaps.replace(0, 8, swap_node);
    }
    MountInfo(c.mountinfo);
    Write(m_options.paths.proc + "/swaps", "Filename Type Size Used Priority\n" + c.swaps);
    EXPECT_EQ(Admit(8, 16, DiskAccess::kRead), c.read);
    EXPECT_EQ(Admit(8, 16, DiskAccess::kWrite), c.write);
    EXPECT_EQ(Admit(8, 16, DiskAccess::kLayout), c.layout);
  }
}

TEST_F(SystemDiskGateTest, PathsAreLookedAtNotOpened) {
  CSystemDiskGate gate(m_options);
  uint64_t identity = 0;
  // Not block devices: refused on stat alone.
  EXPECT_EQ(gate.Admit(m_image, DiskAccess::kRead, &identity), STATUS_NOT_FOUND);
  EXPECT_EQ(gate.Admit("/dev/null", DiskAccess::kRead, &identity), STATUS_NOT_FOUND);
  EXPECT_EQ(gate.Admit(m_dir.path() + "/none", DiskAccess::kRead, &identity), STATUS_NOT_FOUND);
  EXPECT_EQ(gate.Admit("", DiskAccess::kRead, &identity), STATUS_NOT_FOUND);
  EXPECT_EQ(identity, 0u);
}

}  // namespace
}  // namespace sarvo
