#include "driver/platform/device_usage.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "driver/platform/loop_device.h"
#include "driver/platform/run_program.h"
#include "tests/support/fake_loops.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

namespace fs = std::filesystem;

TEST(ParseMountInfo, FieldsOptionalTagsAndEscapes) {
  const std::string text =
      "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
      "40 22 7:3 / /media/my\\040stick rw,nosuid shared:5 master:1 - vfat /dev/loop3 rw\n"
      "41 22 0:45 /@home /home rw - btrfs /dev/nvme0n1p3 rw,subvol=/@home\n"
      "garbage line\n"
      "42 22 x:y / /bad rw - ext4 /dev/x rw\n";
  std::vector<MountInfoEntry> entries = ParseMountInfo(text);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].major, 8u);
  EXPECT_EQ(entries[0].minor, 2u);
  EXPECT_EQ(entries[0].mount_point, "/");
  EXPECT_EQ(entries[0].fs_type, "ext4");
  EXPECT_EQ(entries[0].source, "/dev/sda2");
  EXPECT_EQ(entries[1].mount_point, "/media/my stick");
  EXPECT_EQ(entries[1].fs_type, "vfat");
  EXPECT_EQ(entries[2].root, "/@home");
  EXPECT_EQ(entries[2].major, 0u);
  EXPECT_EQ(entries[2].fs_type, "btrfs");
}

// A made-up /proc and /sys: disks, partitions, dm, loop devices, btrfs.
class FakeSystem {
 public:
  FakeSystem() {
    paths_.proc = dir_.path() + "/proc";
    paths_.sys = dir_.path() + "/sys";
    paths_.dev = dir_.path() + "/dev";
    fs::create_directories(paths_.proc + "/self");
    fs::create_directories(paths_.sys + "/dev/block");
    fs::create_directories(paths_.sys + "/block");
    fs::create_directories(paths_.sys + "/class/block");
    fs::create_directories(paths_.dev);
    Write(paths_.proc + "/swaps", "Filename Type Size Used Priority\n");
  }
  const SystemPaths& paths() const { return paths_; }

  // A whole disk under /sys/devices/<bus>/block/<name>.
  void AddDisk(const std::string& name, const std::string& numbers, const std::string& bus = "pci") {
    std::string dir = paths_.sys + "/devices/" + bus + "/block/" + name;
    fs::create_directories(dir + "/holders");
    fs::create_directories(dir + "/slaves");
    Write(dir + "/dev", numbers + "\n");
    Link(dir, paths_.sys + "/dev/block/" + numbers);
    Link(dir, paths_.sys + "/block/" + name);
    Link(dir, paths_.sys + "/class/block/" + name);
  }
  void AddPartition(const std::string& disk, const std::string& name, const std::string& numbers,
                    const std::string& bus = "pci") {
    std::string dir = paths_.sys + "/devices/" + bus + "/block/" + disk + "/" + name;
    fs::create_directories(dir + "/holders");
    Write(dir + "/dev", numbers + "\n");
    Write(dir + "/partition", "1\n");
    Link(dir, paths_.sys + "/dev/block/" + numbers);
    Link(dir, paths_.sys + "/class/block/" + name);
  }
  void AddLoop(const std::string& name, const std::string& numbers, const std::string& backing) {
    AddDisk(name, numbers, "virtual");
    std::string dir = paths_.sys + "/devices/virtual/block/" + name;
    fs::create_directories(dir + "/loop");
    Write(dir + "/loop/backing_file", backing + "\n");
  }
  // dm device `name` over `slave` (a partition or disk name).
  void AddDm(const std::string& name, const std::string& numbers, const std::string& slave,
             const std::string& slave_dir) {
    AddDisk(name, numbers, "virtual");
    Link(paths_.sys + "/class/block/" + slave, paths_.sys + "/devices/virtual/block/" + name + "/slaves/" + slave);
    fs::create_directories(slave_dir + "/holders");
    Link(paths_.sys + "/class/block/" + name, slave_dir + "/holders/" + name);
  }
  void AddBtrfsMember(const std::string& fsid, const std::string& member) {
    fs::create_directories(paths_.sys + "/fs/btrfs/" + fsid + "/devices");
    Link(paths_.sys + "/class/block/" + member, paths_.sys + "/fs/btrfs/" + fsid + "/devices/" + member);
  }
  void SetMounts(const std::string& text) { Write(paths_.proc + "/self/mountinfo", text); }
  void UseLoops(const ILoopStatus* loops) { paths_.loops = loops; }
  std::string sys() const { return paths_.sys; }
  std::string dev() const { return paths_.dev; }

 private:
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  static void Link(const std::string& target, const std::string& link) {
    fs::create_directories(fs::path(link).parent_path());
    fs::create_symlink(target, link);
  }

  test::TempDir dir_;
  SystemPaths paths_;
};

DeviceUseOptions FakeOptions() {
  DeviceUseOptions options;
  options.exclusive_probe = false;  // no device nodes in the made-up tree
  options.scan_open_files = false;
  return options;
}

TEST(QueryDeviceUse, MadeUpSystem) {
  FakeSystem sys;
  sys.AddDisk("sdb", "8:16", "usb");
  sys.AddPartition("sdb", "sdb1", "8:17", "usb");
  sys.AddPartition("sdb", "sdb2", "8:18", "usb");
  sys.AddDisk("sdc", "8:32", "usb");
  sys.AddDisk("sdd", "8:48", "usb");
  sys.AddPartition("sdd", "sdd1", "8:49", "usb");
  sys.AddDm("dm-0", "253:0", "sdd1", sys.sys() + "/devices/usb/block/sdd/sdd1");
  sys.AddDisk("sde", "8:64", "usb");
  // A loop device over sde, and a loop device over that one, mounted.
  sys.AddLoop("loop4", "7:4", "/dev/sde");
  sys.AddLoop("loop5", "7:5", "/dev/loop4");
  sys.AddDisk("sdf", "8:80", "usb");
  sys.SetMounts(
      "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
      "40 22 8:18 / /media/user/STICK rw - vfat /dev/sdb2 rw\n"
      "41 22 7:5 / /mnt/inner rw - ext4 /dev/loop5 rw\n"
      "42 22 8:80 / /run/sarvo/drives/F rw - ext4 /dev/sdf rw\n");

  DeviceUseOptions options = FakeOptions();
  options.ignore_mounts_under = {"/run/sarvo/drives"};

  struct Case {
    dev_t dev;
    bool in_use;
    std::string describe_has;
  } cases[] = {
      {makedev(8, 16), true, "sdb2 on /media/user/STICK"},  // a partition mounted elsewhere
      {makedev(8, 18), true, "sdb2 on /media/user/STICK"},  // the partition itself
      {makedev(8, 17), false, ""},                          // its sibling is free
      {makedev(8, 32), false, ""},                          // nothing at all
      {makedev(8, 48), true, "held by dm-0"},               // a dm device over a partition
      {makedev(8, 64), true, "loop5 on /mnt/inner"},        // loop over loop over the disk
      {makedev(8, 80), false, ""},                          // only our own mount
  };
  for (const Case& c : cases) {
    DeviceUse use = QueryDeviceUse(c.dev, options, sys.paths());
    SCOPED_TRACE(std::to_string(major(c.dev)) + ":" + std::to_string(minor(c.dev)));
    EXPECT_EQ(use.InUse(), c.in_use) << use.Describe();
    if (!c.describe_has.empty()) {
      EXPECT_NE(use.Describe().find(c.describe_has), std::string::npos) << use.Describe();
    }
  }

  // Without the ignore rule our own mount counts like any other.
  EXPECT_TRUE(QueryDeviceUse(makedev(8, 80), FakeOptions(), sys.paths()).InUse());
}

TEST(DisksInSystemUse, FollowsPartitionsDmBtrfsAndLoops) {
  struct Case {
    std::string name;
    std::string mounts;
    std::set<std::string> expected;
  };
  auto build = [](FakeSystem& sys) {
    sys.AddDisk("sda", "8:0");
    sys.AddPartition("sda", "sda1", "8:1");
    sys.AddPartition("sda", "sda2", "8:2");
    sys.AddDisk("nvme0n1", "259:0");
    sys.AddPartition("nvme0n1", "nvme0n1p3", "259:3");
    sys.AddDm("dm-1", "253:1", "nvme0n1p3", sys.sys() + "/devices/pci/block/nvme0n1/nvme0n1p3");
    sys.AddDisk("sdb", "8:16", "usb");
    sys.AddDisk("sdc", "8:32", "usb");
    sys.AddBtrfsMember("1234-abcd", "sda2");
    sys.AddBtrfsMember("1234-abcd", "sdc");
    sys.AddLoop("loop9", "7:9", "/dev/sdb");
  };
  const Case cases[] = {
      {"plain root", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", {"sda"}},
      // LVM/LUKS root: the dm device and the disk under it.
      {"dm root", "22 1 253:1 / / rw - ext4 /dev/mapper/root rw\n", {"dm-1", "nvme0n1"}},
      // btrfs reports an anonymous device: every member counts.
      {"btrfs root", "22 1 0:31 /@ / rw - btrfs /dev/sda2 rw\n", {"sda", "sdc"}},
      // overlay over nothing: nothing to exclude, nothing made up.
      {"overlay root", "22 1 0:40 / / rw - overlay overlay rw\n", {}},
      // A loop device over a USB disk, mounted: the disk is in use too.
      {"loop over disk", "22 1 0:40 / / rw - overlay overlay rw\n"
                         "30 22 7:9 / /mnt/x rw - ext4 /dev/loop9 rw\n", {"loop9", "sdb"}},
      // Our own mounts do not count.
      {"own mount", "22 1 0:40 / / rw - overlay overlay rw\n"
                    "30 22 7:9 / /run/sarvo/drives/G rw - ext4 /dev/loop9 rw\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    build(sys);
    sys.SetMounts(c.mounts);
    DeviceUseOptions options = FakeOptions();
    options.ignore_mounts_under = {"/run/sarvo/drives"};
    EXPECT_EQ(DisksInSystemUse(options, sys.paths()), c.expected);
  }
}

TEST(MountOfPath, LongestMountPointByTextAlone) {
  const std::vector<MountInfoEntry> mounts = ParseMountInfo(
      "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
      "23 22 0:5 / /dev rw - devtmpfs udev rw\n"
      "30 22 0:55 / /mnt/net rw - fuse.sshfs host: rw\n"
      "31 22 8:17 / /mnt/network rw - vfat /dev/sdb1 rw\n"
      "32 30 0:56 / /mnt/net rw - fuse.other other rw\n");
  auto at = [&](const std::string& path) {
    const MountInfoEntry* entry = MountOfPath(mounts, path);
    return entry == nullptr ? std::string("none")
                            : std::to_string(entry->major) + ":" + std::to_string(entry->minor);
  };
  EXPECT_EQ(at("/var/tmp/stick.img"), "8:2");
  EXPECT_EQ(at("/"), "8:2");
  EXPECT_EQ(at("/dev/sdb"), "0:5");
  EXPECT_EQ(at("/devices/x"), "8:2");         // a folder's name, not any prefix
  EXPECT_EQ(at("/mnt/network/a.img"), "8:17");
  EXPECT_EQ(at("/mnt/net/a.img"), "0:56");    // the last of two mounted at one place
  EXPECT_EQ(at("/mnt/net"), "0:56");
  EXPECT_EQ(at("relative/a.img"), "none");
  EXPECT_EQ(at(""), "none");
  EXPECT_EQ(MountOfPath({}, "/a"), nullptr);
}

// Which loop devices are backed by a file of ours: decided by what the loop
// device says, asked only of loop devices whose backing file lies on the
// same file system; any other backing file is left alone.
TEST(LoopBackedByFile, AsksOnlyLoopDevicesOnTheFileSystemOfTheFile) {
  FakeSystem sys;
  test::TempDir files;
  const std::string image = files.path() + "/stick.img";
  const std::string other = files.path() + "/other.img";
  std::ofstream(image) << "image";
  std::ofstream(other) << "other";
  struct stat image_st {}, other_st {};
  ASSERT_EQ(stat(image.c_str(), &image_st), 0);
  ASSERT_EQ(stat(other.c_str(), &other_st), 0);
  sys.SetMounts("22 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
                "30 22 0:55 / /mnt/stuck rw - fuse.sshfs host: rw\n"
                "31 22 8:2 /srv /mnt/alias rw - ext4 /dev/sda2 rw\n");
  test::FakeLoops loops;
  sys.UseLoops(&loops);
  sys.AddLoop("loop1", "7:1", image);                     // it
  loops.File("loop1", image_st);
  sys.AddLoop("loop2", "7:2", "/mnt/alias/stick.img");    // it, by another path
  loops.File("loop2", image_st);
  sys.AddLoop("loop3", "7:3", other);                     // another file beside it
  loops.File("loop3", other_st);
  sys.AddLoop("loop4", "7:4", image);                     // the path, but a file replaced since
  loops.File("loop4", other_st);
  sys.AddLoop("loop5", "7:5", "/mnt/stuck/stick.img");    // a file system that does not answer
  loops.File("loop5", image_st);                          // (would it be asked, it would lie)
  sys.AddLoop("loop6", "7:6", image + " (deleted)");      // a deleted file
  sys.AddLoop("loop7", "7:7", image);                     // cannot be asked: the path decides
  sys.AddLoop("loop8", "7:8", other);                     // cannot be asked, another path
  sys.AddLoop("loop9", "7:9", "stick.img");               // not a path at all

  EXPECT_EQ(LoopsBackedByFile(image, image_st, sys.paths()),
            (std::vector<std::string>{"loop1", "loop2", "loop7"}));
  EXPECT_FALSE(loops.Asked("loop5"));
  EXPECT_FALSE(loops.Asked("loop9"));
  for (const char* name : {"loop1", "loop2", "loop3", "loop4", "loop6", "loop7", "loop8"}) {
    EXPECT_TRUE(loops.Asked(name)) << name;
  }
  const std::vector<MountInfoEntry> mounts = ReadMountInfo(sys.paths());
  EXPECT_TRUE(LoopBackedByFile("loop3", other, other_st, mounts, sys.paths()));
  EXPECT_FALSE(LoopBackedByFile("loop0", image, image_st, mounts, sys.paths()));  // no such loop

  // Without a mount table nothing is known to share a file system: only
  // the very path is asked about.
  loops.Forget();
  sys.SetMounts("");
  EXPECT_EQ(LoopsBackedByFile(image, image_st, sys.paths()),
            (std::vector<std::string>{"loop1", "loop7"}));
  EXPECT_EQ(loops.asked(), (std::set<std::string>{"loop1", "loop4", "loop7"}));
}

// Loop devices over a device: by the node's kernel name, or by what the
// loop device says when its backing node lies among the device nodes; a
// loop device over a file elsewhere is never asked.
TEST(QueryDeviceUse, LoopDevicesAreAskedOnlyAboutDeviceNodes) {
  FakeSystem sys;
  test::FakeLoops loops;
  sys.UseLoops(&loops);
  sys.AddDisk("sdg", "8:96", "usb");
  sys.AddDisk("sdh", "8:112", "usb");
  // loop4: over sdg under another node name; loop5: over a file on a FUSE
  // file system that stopped answering (asked, it would claim sdg); loop6:
  // over a file on the root file system; loop7: over a node outside /dev.
  sys.AddLoop("loop4", "7:4", sys.dev() + "/stick-by-label");
  loops.Device("loop4", makedev(8, 96));
  sys.AddLoop("loop5", "7:5", "/mnt/stuck/disk.img");
  loops.Device("loop5", makedev(8, 96));
  sys.AddLoop("loop6", "7:6", "/var/tmp/disk.img");
  loops.Device("loop6", makedev(8, 96));
  sys.AddLoop("loop7", "7:7", "/mnt/stuck/sdh-node");
  loops.Device("loop7", makedev(8, 112));
  sys.SetMounts("22 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
                "23 22 0:5 / " + sys.dev() + " rw - devtmpfs udev rw\n"
                "30 22 0:55 / /mnt/stuck rw - fuse.sshfs host: rw\n"
                "40 22 7:4 / /media/four rw - ext4 /dev/loop4 rw\n"
                "41 22 7:5 / /media/five rw - ext4 /dev/loop5 rw\n"
                "42 22 7:6 / /media/six rw - ext4 /dev/loop6 rw\n"
                "43 22 7:7 / /media/seven rw - ext4 /dev/loop7 rw\n");
  DeviceUse use = QueryDeviceUse(makedev(8, 96), FakeOptions(), sys.paths());
  EXPECT_EQ(use.mounts, (std::vector<std::string>{"loop4 on /media/four"})) << use.Describe();
  use = QueryDeviceUse(makedev(8, 112), FakeOptions(), sys.paths());
  EXPECT_FALSE(use.InUse()) << use.Describe();
  EXPECT_EQ(loops.asked(), (std::set<std::string>{"loop4"}));
}

// A mounted loop device's disk: a backing node among the device nodes by
// what the loop device says; a backing file by the mount its path lies on,
// never by a stat of the file.
TEST(DisksInSystemUse, LoopDevicesOverFilesGoByTheMountTable) {
  FakeSystem sys;
  test::FakeLoops loops;
  sys.UseLoops(&loops);
  sys.AddDisk("sda", "8:0");
  sys.AddPartition("sda", "sda1", "8:1");
  sys.AddDisk("sdb", "8:16", "usb");
  sys.AddPartition("sdb", "sdb1", "8:17", "usb");
  sys.AddDisk("sdc", "8:32", "usb");
  sys.AddLoop("loop1", "7:1", "/run/sarvo/drives/D/disk.img");  // a file on sdb1
  sys.AddLoop("loop2", "7:2", "/mnt/stuck/disk.img");    // a file on a FUSE file system
  loops.Device("loop2", makedev(8, 32));                 // (asked, it would claim sdc)
  sys.AddLoop("loop3", "7:3", sys.dev() + "/by-label");  // a node for sdc
  loops.Device("loop3", makedev(8, 32));
  const std::string common = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                             "23 22 0:5 / " + sys.dev() + " rw - devtmpfs udev rw\n"
                             "24 22 8:17 / /run/sarvo/drives/D rw - vfat /dev/sdb1 rw\n"
                             "30 22 0:55 / /mnt/stuck rw - fuse.sshfs host: rw\n";
  DeviceUseOptions options = FakeOptions();
  options.ignore_mounts_under = {"/run/sarvo/drives"};
  sys.SetMounts(common + "40 22 7:1 / /mnt/one rw - ext4 /dev/loop1 rw\n"
                         "41 22 7:2 / /mnt/two rw - ext4 /dev/loop2 rw\n");
  EXPECT_EQ(DisksInSystemUse(options, sys.paths()),
            (std::set<std::string>{"sda", "sdb", "loop1", "loop2"}));
  EXPECT_TRUE(loops.asked().empty());
  sys.SetMounts(common + "42 22 7:3 / /mnt/three rw - ext4 /dev/loop3 rw\n");
  EXPECT_EQ(DisksInSystemUse(options, sys.paths()),
            (std::set<std::string>{"sda", "loop3", "sdc"}));
  EXPECT_EQ(loops.asked(), (std::set<std::string>{"loop3"}));
}

// The real kernel: a loop device mounted at a second place, held open by
// another process, opened exclusively.
class RealDeviceUseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || !LoopDevicesAvailable()) GTEST_SKIP() << "needs root and loop devices";
    if (FindProgram("mkfs.ext4").empty()) GTEST_SKIP() << "needs mkfs.ext4";
    image_ = dir_.path() + "/disk.img";
    { std::ofstream(image_).close(); }
    ASSERT_EQ(truncate(image_.c_str(), 16 << 20), 0);
    ASSERT_EQ(AttachLoopDevice(image_, {}, &loop_), STATUS_SUCCESS);
    ASSERT_EQ(RunProgram({"mkfs.ext4", "-q", "-F", loop_}), 0);
  }
  void TearDown() override {
    for (const std::string& point : mounted_) umount2(point.c_str(), MNT_DETACH);
    if (!loop_.empty()) DetachLoopDevice(loop_);
  }
  std::string MountAt(const std::string& name) {
    std::string point = dir_.path() + "/" + name;
    fs::create_directories(point);
    EXPECT_EQ(mount(loop_.c_str(), point.c_str(), "ext4", 0, nullptr), 0) << strerror(errno);
    mounted_.push_back(point);
    return point;
  }

  test::TempDir dir_;
  std::string image_;
  std::string loop_;
  std::vector<std::string> mounted_;
};

TEST_F(RealDeviceUseTest, MountsOpenersAndExclusiveOpens) {
  EXPECT_FALSE(QueryDeviceUse(loop_).InUse()) << QueryDeviceUse(loop_).Describe();

  // Mounted once by "us": ignored, including its exclusive claim.
  std::string own = MountAt("own");
  DeviceUseOptions options;
  options.ignore_mount_points = {own};
  EXPECT_FALSE(QueryDeviceUse(loop_, options).InUse()) << QueryDeviceUse(loop_, options).Describe();
  EXPECT_TRUE(QueryDeviceUse(loop_).InUse());

  // A second mount of the same device elsewhere is use.
  std::string second = MountAt("second");
  DeviceUse use = QueryDeviceUse(loop_, options);
  EXPECT_TRUE(use.InUse());
  EXPECT_NE(use.Describe().find(second), std::string::npos) << use.Describe();
  ASSERT_EQ(umount2(second.c_str(), 0), 0);
  mounted_.pop_back();
  ASSERT_EQ(umount2(own.c_str(), 0), 0);
  mounted_.pop_back();

  // Another process holding the device open (plain, then exclusive).
  for (int flags : {O_RDONLY, O_RDONLY | O_EXCL}) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int fd = open(loop_.c_str(), flags | O_CLOEXEC);
      char byte = fd >= 0 ? 'y' : 'n';
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    ASSERT_EQ(byte, 'y');
    DeviceUse held = QueryDeviceUse(loop_);
    EXPECT_FALSE(held.openers.empty()) << held.Describe();
    EXPECT_EQ(held.exclusive_busy, (flags & O_EXCL) != 0) << held.Describe();
    DeviceUseOptions no_scan;
    no_scan.scan_open_files = false;
    EXPECT_EQ(QueryDeviceUse(loop_, no_scan).InUse(), (flags & O_EXCL) != 0);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  EXPECT_FALSE(QueryDeviceUse(loop_).InUse()) << QueryDeviceUse(loop_).Describe();

  // A path that is not a block device is never "in use".
  EXPECT_FALSE(QueryDeviceUse(image_).InUse());
}

TEST_F(RealDeviceUseTest, LoopOverTheDeviceMountedElsewhere) {
  std::string inner;
  ASSERT_EQ(AttachLoopDevice(loop_, {}, &inner), STATUS_SUCCESS);
  std::string point = dir_.path() + "/inner";
  fs::create_directories(point);
  ASSERT_EQ(mount(inner.c_str(), point.c_str(), "ext4", 0, nullptr), 0) << strerror(errno);
  DeviceUseOptions options;
  options.exclusive_probe = false;
  options.scan_open_files = false;
  DeviceUse use = QueryDeviceUse(loop_, options);
  EXPECT_NE(use.Describe().find(point), std::string::npos) << use.Describe();
  umount2(point.c_str(), MNT_DETACH);
  DetachLoopDevice(inner);
  EXPECT_FALSE(QueryDeviceUse(loop_, options).InUse()) << QueryDeviceUse(loop_, options).Describe();
}

// LOOP_GET_STATUS64 as the kernel answers it: the backing file's device and
// inode, and the device a backing node names (here a node of another name
// among the device nodes, which the name alone would not tell).
TEST_F(RealDeviceUseTest, LoopDevicesSayWhatBacksThem) {
  char real[PATH_MAX];
  ASSERT_NE(realpath(image_.c_str(), real), nullptr);
  struct stat image_st {};
  ASSERT_EQ(stat(real, &image_st), 0);
  const std::string name = loop_.substr(loop_.rfind('/') + 1);
  EXPECT_EQ(LoopsBackedByFile(real, image_st), std::vector<std::string>{name});
  const std::string other = dir_.path() + "/other.img";
  { std::ofstream(other) << "x"; }
  struct stat other_st {};
  ASSERT_EQ(stat(other.c_str(), &other_st), 0);
  EXPECT_TRUE(LoopsBackedByFile(other, other_st).empty());

  struct stat loop_st {};
  ASSERT_EQ(stat(loop_.c_str(), &loop_st), 0);
  const std::string alias = "/dev/sarvo-test-alias-" + std::to_string(getpid());
  ASSERT_EQ(mknod(alias.c_str(), S_IFBLK | 0600, loop_st.st_rdev), 0) << strerror(errno);
  std::string inner;
  const NtStatus attached = AttachLoopDevice(alias, {}, &inner);
  unlink(alias.c_str());  // the loop device keeps it: its name ends in " (deleted)"
  ASSERT_EQ(attached, STATUS_SUCCESS);
  EXPECT_NE(LoopBackingFile(inner).find("sarvo-test-alias"), std::string::npos);
  std::string point = dir_.path() + "/inner";
  fs::create_directories(point);
  ASSERT_EQ(mount(inner.c_str(), point.c_str(), "ext4", 0, nullptr), 0) << strerror(errno);
  DeviceUseOptions options;
  options.exclusive_probe = false;
  options.scan_open_files = false;
  DeviceUse use = QueryDeviceUse(loop_, options);
  EXPECT_NE(use.Describe().find(point), std::string::npos) << use.Describe();
  umount2(point.c_str(), MNT_DETACH);
  DetachLoopDevice(inner);
}

}  // namespace
}  // namespace sarvo
