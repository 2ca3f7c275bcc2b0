// Volume lists without a disk: the MBR reader, the free-region rule, the
// id forms, and the enumeration over a made-up /sys tree.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "common/utf.h"
#include "plugin/disk/disk_enum.h"
#include "plugin/disk/part_table.h"
#include "tests/support/fake_loops.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

// Checks the volume-list code on invented data, so no real disk is needed. SectorDisk supplies
// sectors from memory to the partition-table reader, and table-driven tests feed hand-made volume
// records to the rules for free regions, new partitions and the wizard's last size. The FakeSysfs
// tests build device and mount trees in a temporary directory, point settings_ at it and then call
// EnumDisks. The trees have to be written before that call, since they are read as files.
constexpr uint64_t kMiB = 1048576;

// A disk of sectors held in a map; missing sectors read as zero, sectors in
// `bad` fail.
struct SectorDisk {
  std::map<uint64_t, std::vector<uint8_t>> sectors;
  std::vector<uint64_t> bad;
  // Offsets in the order asked for, including failed reads; the loop test uses the count to see
  // that the walk ends.
  std::vector<uint64_t> reads;

  // The returned function holds a pointer to this disk, so the disk must stay in place and outlive
  // it.
  SectorReader Reader() {
    return [this](uint64_t offset, uint8_t* out) {
      reads.push_back(offset);
      for (uint64_t b : bad) {
        if (b == offset) return false;
      }
      auto it = sectors.find(offset);
      if (it == sectors.end()) {
        std::memset(out, 0, 512);
      } else {
        std::memcpy(out, it->second.data(), 512);
      }
      return true;
    };
  }
  // Creates the sector on first use, zeroed but with the 55 AA signature in its last two bytes;
  // later calls return the same bytes, so several entries can be put in one sector.
  std::vector<uint8_t>& Sector(uint64_t lba) {
    auto& s = sectors[lba * 512];
    if (s.empty()) {
      s.assign(512, 0);
      s[510] = 0x55;
      s[511] = 0xAA;
    }
    return s;
  }
  // Slots run from 0 to 3: the table starts at byte 446 and slot 3 ends at 510, where the
  // signature begins. The first sector goes at byte 8 of the entry and the sector count at byte
  // 12, copied in host order, which matches the disk's form on a little-endian machine.
  void Entry(uint64_t lba, int slot, uint8_t type, uint32_t first, uint32_t count) {
    uint8_t* e = Sector(lba).data() + 446 + 16 * slot;
    e[4] = type;
    std::memcpy(e + 8, &first, 4);
    std::memcpy(e + 12, &count, 4);
  }
};

// One parts vector serves all the blocks without being cleared here, so the reader has to replace
// earlier results: the boot-sector case leaves one entry and the next case expects exactly two.
TEST(ReadPartitionTable, SectorZeroForms) {
  std::vector<PlainPartition> parts;
  {
    SectorDisk disk;  // all zero: no signature, no partitions
    ASSERT_EQ(ReadPartitionTable(disk.Reader(), 64 * kMiB, &parts), nwk::S_OK);
    EXPECT_TRUE(parts.empty());
  }
  {
    SectorDisk disk;  // a boot sector: one volume over the whole disk
    // EB at byte 0 and 90 at byte 2 are the usual x86 jump that opens a boot sector. They outrank
    // the valid signature, so the bytes at 446 count as boot code and not as an entry.
    disk.Sector(0)[0] = 0xEB;
    disk.Sector(0)[2] = 0x90;
    disk.Entry(0, 0, 0x83, 2048, 4096);  // ignored
    ASSERT_EQ(ReadPartitionTable(disk.Reader(), 64 * kMiB, &parts), nwk::S_OK);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].start, 0u);
    EXPECT_EQ(parts[0].size, 64 * kMiB);
  }
  {
    SectorDisk disk;  // entries up to the first empty one
    disk.Entry(0, 0, 0x83, 2048, 4096);
    disk.Entry(0, 1, 0x0C, 8192, 2048);
    // Slot 2 stays zero and ends the scan, so the count is 2 although three entries were written.
    disk.Entry(0, 3, 0x83, 20480, 2048);  // after an empty slot: not read
    ASSERT_EQ(ReadPartitionTable(disk.Reader(), 64 * kMiB, &parts), nwk::S_OK);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].start, 2048u * 512);
    EXPECT_EQ(parts[0].size, 4096u * 512);
    EXPECT_EQ(parts[1].start, 8192u * 512);
  }
  {
    SectorDisk disk;
    disk.bad.push_back(0);
    EXPECT_EQ(ReadPartitionTable(disk.Reader(), 64 * kMiB, &parts), nwk::E_FAIL);
  }
}

// The extended entry and the link entry lead to other sectors and are not listed, which leaves one
// primary and two logical partitions. The first logical starts at sector 10000 + 63 = 10063; the
// link leads to 10000 + 2000 = 12000, and the logical there starts at 12063.
TEST(ReadPartitionTable, ExtendedChainIsFollowed) {
  SectorDisk disk;
  disk.Entry(0, 0, 0x83, 2048, 2048);
  disk.Entry(0, 1, 0x0F, 10000, 50000);       // extended: the chain's base
  disk.Entry(10000, 0, 0x83, 63, 1000);       // logical, relative to its EBR
  disk.Entry(10000, 1, 0x05, 2000, 3000);     // next EBR at base + 2000
  disk.Entry(12000, 0, 0x07, 63, 2000);
  std::vector<PlainPartition> parts;
  ASSERT_EQ(ReadPartitionTable(disk.Reader(), 64 * kMiB, &parts), nwk::S_OK);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].start, 2048u * 512);
  EXPECT_EQ(parts[1].start, (10000u + 63) * 512);
  EXPECT_EQ(parts[1].size, 1000u * 512);
  EXPECT_EQ(parts[2].start, (12000u + 63) * 512);
  EXPECT_EQ(parts[2].size, 2000u * 512);
}

TEST(ReadPartitionTable, LoopingChainEnds) {
  SectorDisk disk;
  disk.Entry(0, 0, 0x05, 100, 5000);
  disk.Entry(100, 0, 0x83, 1, 10);
  // A first sector of 0 added to the base 100 gives sector 100 again. The reader must notice this,
  // list the logical partition once and stop after a handful of reads.
  disk.Entry(100, 1, 0x05, 0, 10);  // points back to itself
  std::vector<PlainPartition> parts;
  ASSERT_EQ(ReadPartitionTable(disk.Reader(), 64 * kMiB, &parts), nwk::S_OK);
  EXPECT_EQ(parts.size(), 1u);
  EXPECT_LT(disk.reads.size(), 5u);
}

VolumeRecord Rec(uint32_t kind, uint64_t start, uint64_t size) {
  VolumeRecord r;
  r.kind = kind;
  r.start = start;
  r.size = size;
  return r;
}

// Expected free regions are given as byte start and size. A gap is measured before its start is
// rounded up to 4096: the gap from 21 MiB + 100 to 31 MiB + 100 is exactly 10 MiB and is offered,
// though only 10 MiB - 3996 bytes remain after rounding.
TEST(FillFreeRegions, Table) {
  struct Case {
    const char* name;
    uint64_t disk_size;
    std::vector<VolumeRecord> records;
    nwk::HRESULT result;
    std::vector<std::pair<uint64_t, uint64_t>> free;  // start, size
  };
  // Integer division makes this 10485760 - 104857 = 10380903 bytes, just under the 10 MiB limit
  // and not a multiple of 4096.
  const uint64_t gap_small = 10 * kMiB - kMiB / 10;  // 9.9 MiB
  const uint64_t after_small = (41 * kMiB + gap_small + 4095) / 4096 * 4096;
  // Free space ends where the MBR backup begins, 2 MiB + 512 before the end.
  const uint64_t end200 = 200 * kMiB - 0x200200;
  // The wrapping case has start + size equal to 2^64 + 1, which comes out as 1 in 64 bits; a plain
  // comparison with the disk size would accept it.
  const std::vector<Case> cases = {
      {"blank disk: 1 MiB up to the MBR backup", 64 * kMiB, {}, nwk::S_OK,
       {{kMiB, 61 * kMiB - 512}}},
      {"too small for anything", 12 * kMiB, {}, nwk::S_OK, {}},
      {"gap of 9.9 MiB is hidden", 200 * kMiB,
       {Rec(kVolumeNormal, kMiB, 20 * kMiB), Rec(kVolumeCrypted, 21 * kMiB + gap_small, 20 * kMiB)},
       nwk::S_OK, {{after_small, end200 - after_small}}},
      {"gap of 10 MiB from an odd end starts at the next 4096", 200 * kMiB,
       {Rec(kVolumeNormal, kMiB, 20 * kMiB + 100), Rec(kVolumeCrypted, 31 * kMiB + 100, 100 * kMiB)},
       nwk::S_OK,
       {{21 * kMiB + 4096, 10 * kMiB - 4096 + 100},
        {131 * kMiB + 4096, end200 - 131 * kMiB - 4096}}},
      {"a partition up to the backup leaves nothing after it", 64 * kMiB,
       {Rec(kVolumeCrypted, kMiB, 61 * kMiB - 512)}, nwk::S_OK, {}},
      {"exactly 10 MiB before the backup is offered", 64 * kMiB,
       {Rec(kVolumeCrypted, kMiB, 51 * kMiB - 512)}, nwk::S_OK,
       {{52 * kMiB, 10 * kMiB - 512}}},
      {"overlap", 200 * kMiB,
       {Rec(kVolumeNormal, kMiB, 20 * kMiB), Rec(kVolumeCrypted, 20 * kMiB, 20 * kMiB)},
       nwk::E_FAIL, {}},
      {"beyond the end", 64 * kMiB, {Rec(kVolumeCrypted, kMiB, 64 * kMiB)}, nwk::E_FAIL, {}},
      {"an end that wraps past 2^64", 64 * kMiB,
       {Rec(kVolumeCrypted, kMiB, ~uint64_t{0} - kMiB + 2)}, nwk::E_FAIL, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<VolumeRecord> records = c.records;
    ASSERT_EQ(FillFreeRegions(&records, c.disk_size), c.result);
    if (c.result != nwk::S_OK) continue;
    std::vector<std::pair<uint64_t, uint64_t>> free;
    uint64_t last = 0;
    for (const VolumeRecord& r : records) {
      EXPECT_GE(r.start, last);  // sorted
      last = r.start;
      if (r.kind == kVolumeFree) free.push_back({r.start, r.size});
    }
    EXPECT_EQ(free, c.free);
  }
}

// Where a new partition may go: not over another partition, the first MiB,
// the MBR backup, the header after it, or the end; no sum that wraps.
TEST(PartitionFits, Table) {
  const uint64_t disk = 64 * kMiB;
  const uint64_t usable_end = disk - 0x200200;
  // The free record runs on across the plain partition at 40 to 48 MiB, so lying inside a free
  // record is not enough: 30 MiB + 11 MiB does and must still be refused. 17 MiB + 23 MiB ends
  // right where the plain partition begins and fits.
  const std::vector<VolumeRecord> records = {Rec(kVolumeCrypted, kMiB, 16 * kMiB),
                                             Rec(kVolumeFree, 17 * kMiB, usable_end - 17 * kMiB),
                                             Rec(kVolumeNormal, 40 * kMiB, 8 * kMiB)};
  struct Case {
    const char* name;
    uint64_t start, size;
    bool fits;
  };
  // In the case where start + size wraps, the sum is 2^64 + 512, which shrinks to 512 and would
  // look well inside the disk. Both values are whole sectors, so the sector check does not catch
  // it. The case near 2^64 does not wrap but starts far beyond the end.
  const Case cases[] = {
      {"in the gap", 17 * kMiB, 23 * kMiB, true},
      {"after the plain one, up to the backup", 48 * kMiB, usable_end - 48 * kMiB, true},
      {"one sector into the MBR backup", 48 * kMiB, usable_end - 48 * kMiB + 512, false},
      {"over the header (30M + 32M on 64M)", 31 * kMiB, 32 * kMiB, false},
      {"beyond the end", 48 * kMiB, 40 * kMiB, false},
      {"over the encrypted partition's tail", 16 * kMiB, 4 * kMiB, false},
      {"over the plain partition's head", 30 * kMiB, 11 * kMiB, false},
      {"covering the plain partition", 39 * kMiB, 10 * kMiB, false},
      {"inside the first MiB", 512 * 1024, 10 * kMiB, false},
      {"start not on a sector", 17 * kMiB + 100, 10 * kMiB, false},
      {"size not whole sectors", 17 * kMiB, 10 * kMiB + 1, false},
      {"empty", 17 * kMiB, 0, false},
      {"start + size wraps", 48 * kMiB, ~uint64_t{0} - 48 * kMiB + 512 + 1, false},
      {"start near 2^64", ~uint64_t{0} - kMiB + 1, 4096, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PartitionFits(records, disk, c.start, c.size), c.fits) << c.name;
  }
  // Nothing fits on a disk whose list could not be read.
  std::vector<VolumeRecord> unreadable;
  // The 17 to 27 MiB asked for below would fit on an empty disk; the record's kind must stop it.
  AddFreeRegion(&unreadable, 0, disk, kVolumeUnreadable);
  EXPECT_FALSE(PartitionFits(unreadable, disk, 17 * kMiB, 10 * kMiB));
  // 2 MiB is 512 bytes less than the reserved 0x200200, so an unchecked unsigned subtraction would
  // wrap to a huge usable end.
  EXPECT_FALSE(PartitionFits({}, 2 * kMiB, kMiB, 512)) << "a disk too small for the backup";
}

// The wizard's last partition, offered up to the header in whole MiB, gives
// back only the MBR copy's sector; every other size stays for PartitionFits.
TEST(WizardLastSize, GivesBackOnlyTheMbrCopySector) {
  struct Case {
    const char* name;
    uint64_t disk, start, size, expected;
  };
  // The copy's sector starts at 62 MiB - 512 and the header at 62 MiB. A size ending exactly at
  // the header loses 512 bytes (1 + 61 = 62 MiB), whereas one ending at 62 MiB + 512 is returned
  // as it came.
  const uint64_t disk = 64 * kMiB;
  const Case cases[] = {
      {"all that is offered (64M - 3M)", disk, kMiB, 61 * kMiB, 61 * kMiB - 512},
      {"the rest after 20M", disk, 21 * kMiB, 41 * kMiB, 41 * kMiB - 512},
      {"ends before the copy", disk, kMiB, 60 * kMiB, 60 * kMiB},
      {"ends where the copy begins", disk, kMiB, disk - 0x200200 - kMiB, disk - 0x200200 - kMiB},
      {"one sector into the header", disk, kMiB, 61 * kMiB + 512, 61 * kMiB + 512},
      {"a disk of 64M + 512: 61M ends before the copy", disk + 512, kMiB, 61 * kMiB, 61 * kMiB},
      {"starting past the copy", disk, 62 * kMiB, kMiB, kMiB},
      {"a disk too small for the copy", 2 * kMiB, kMiB, kMiB, kMiB},
      {"a size that would wrap", disk, kMiB, ~uint64_t{0} - 511, ~uint64_t{0} - 511},
  };
  for (const Case& c : cases) {
    const uint64_t size = WizardLastSize(c.disk, c.start, c.size);
    EXPECT_EQ(size, c.expected) << c.name;
    if (size != c.size) {
      EXPECT_TRUE(PartitionFits({}, c.disk, c.start, size)) << c.name;
    }
  }
  // The size that reaches into the header comes back unchanged and is refused here, so the
  // adjustment hides no real overlap.
  EXPECT_FALSE(PartitionFits({}, disk, kMiB, WizardLastSize(disk, kMiB, 61 * kMiB + 512)));
}

TEST(AddFreeRegion, UnreadableDiskShowsOneRegion) {
  std::vector<VolumeRecord> records;
  AddFreeRegion(&records, 0, 64 * kMiB, kVolumeUnreadable);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, kVolumeUnreadable);
  EXPECT_EQ(records[0].start, kMiB);
  EXPECT_EQ(records[0].size, 63 * kMiB);
  records.clear();
  // Without its first MiB this leaves one byte less than 10 MiB, too little to be shown.
  AddFreeRegion(&records, 0, 11 * kMiB - 1, kVolumeUnreadable);
  EXPECT_TRUE(records.empty());
}

TEST(Ids, FormsAndRejections) {
  int disk = -1, volume = -1;
  EXPECT_EQ(DiskId(7), u"Disk7");
  EXPECT_EQ(VolumeId(7, 2), u"Disk7_Vol2");
  EXPECT_TRUE(ParseDiskId(u"Disk12", &disk));
  EXPECT_EQ(disk, 12);
  EXPECT_TRUE(ParseVolumeId(u"Disk3_Vol0", &disk, &volume));
  EXPECT_EQ(disk, 3);
  EXPECT_EQ(volume, 0);
  for (const char16_t* bad : {u"", u"Disk", u"disk1", u"Disk1x", u"Disk-1", u"Vol1",
                              u"Disk99999999999"}) {
    EXPECT_FALSE(ParseDiskId(bad, &disk)) << Utf16ToUtf8(bad);
  }
  for (const char16_t* bad : {u"Disk1", u"Disk1_Vol", u"Disk_Vol1", u"Disk1_vol1",
                              u"Disk1_Vol1_Vol2"}) {
    EXPECT_FALSE(ParseVolumeId(bad, &disk, &volume)) << Utf16ToUtf8(bad);
  }
}

// A made-up /sys/block with disks of every kind.
class FakeSysfs : public ::testing::Test {
 protected:
  // Creates the parent directories first, since the links made later in block, dev/block and
  // class/block need them. The default is no swap and no mounts, so a test that sets neither
  // excludes no disk on those grounds.
  void SetUp() override {
    root_ = dir_.path() + "/sys";
    settings_.sys_root = root_;
    settings_.dev_root = dir_.path() + "/dev";
    settings_.emulated_dir = dir_.path() + "/emulated";
    settings_.proc_root = dir_.path() + "/proc";
    settings_.drives_root = dir_.path() + "/drives";
    std::filesystem::create_directories(root_ + "/block");
    std::filesystem::create_directories(root_ + "/dev/block");
    std::filesystem::create_directories(root_ + "/class/block");
    std::filesystem::create_directories(settings_.proc_root + "/self");
    Write(settings_.proc_root + "/swaps", "Filename Type Size Used Priority\n");
    MountInfo("");
  }
  // A disk whose sysfs directory lies under devices/<bus_path>; with
  // numbers ("8:16") it can be found from them as the kernel's tree allows.
  void Disk(const std::string& name, const std::string& bus_path, const std::string& removable,
            uint64_t sectors, const std::string& vendor = "", const std::string& model = "",
            const std::string& numbers = "") {
    const std::string real = root_ + "/devices/" + bus_path + "/block/" + name;
    std::filesystem::create_directories(real + "/device");
    Write(real + "/removable", removable + "\n");
    Write(real + "/size", std::to_string(sectors) + "\n");
    if (!vendor.empty()) Write(real + "/device/vendor", vendor + "\n");
    if (!model.empty()) Write(real + "/device/model", model + "\n");
    // The entry in block is a link to the real directory, as in the kernel's tree, so the bus can
    // be read from the resolved path, such as its usb1 component.
    std::filesystem::create_directory_symlink(real, root_ + "/block/" + name);
    if (!numbers.empty()) Numbered(real, name, numbers);
  }
  // A partition of a disk made with Disk().
  void Partition(const std::string& disk, const std::string& bus_path, const std::string& name,
                 const std::string& numbers) {
    const std::string real = root_ + "/devices/" + bus_path + "/block/" + disk + "/" + name;
    std::filesystem::create_directories(real);
    Write(real + "/partition", "1\n");
    Numbered(real, name, numbers);
  }
  // Makes the device reachable by number under dev/block and by name under class/block, and gives
  // it a dev file with its numbers. The real directory must exist before the call.
  void Numbered(const std::string& real, const std::string& name, const std::string& numbers) {
    Write(real + "/dev", numbers + "\n");
    std::filesystem::create_directory_symlink(real, root_ + "/dev/block/" + numbers);
    std::filesystem::create_directory_symlink(real, root_ + "/class/block/" + name);
  }
  // Replaces the whole file, so each call describes the full set of mounts.
  void MountInfo(const std::string& text) { Write(settings_.proc_root + "/self/mountinfo", text); }
  std::vector<std::string> Listed() {
    std::vector<DiskRecord> disks;
    EnumDisks(settings_, &disks);
    std::vector<std::string> names;
    for (const DiskRecord& d : disks) names.push_back(Utf16ToUtf8(d.diskName));
    return names;
  }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }

  test::TempDir dir_;
  std::string root_;
  PluginSettings settings_;
};

// sda is left out as neither removable nor on USB, and sdd for its size of 0. sdc is kept for its
// USB path although removable reads 0, and mmcblk0 for its removable flag although it is not on
// USB. The results come back in name order, not in the order they were made.
TEST_F(FakeSysfs, RemovableAndUsbDisksOnly) {
  Disk("sda", "pci0000:00/ata1/host0", "0", 1000000, "ATA", "Internal");
  Disk("sdb", "pci0000:00/usb1/1-1/host2", "1", 131072, "  Kingston ", " DataTraveler  ");
  Disk("sdc", "pci0000:00/usb2/2-1/host3", "0", 262144, "WD", "Passport");
  Disk("sdd", "pci0000:00/usb1/1-2/host4", "1", 0, "Card", "Reader");  // no medium
  Disk("mmcblk0", "platform/mmc0", "1", 65536);
  Disk("loop3", "virtual", "0", 131072);  // not a registered stick
  std::vector<DiskRecord> disks;
  EnumDisks(settings_, &disks);
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0].diskName, u"mmcblk0");
  EXPECT_EQ(disks[0].displayName, u"Disk0");  // no vendor or model: "Disk" and the digits
  EXPECT_EQ(disks[0].isFixed, 0u);
  EXPECT_EQ(disks[1].diskName, u"sdb");
  EXPECT_EQ(disks[1].displayName, u"Kingston DataTraveler");
  EXPECT_EQ(disks[1].isFixed, 0u);
  EXPECT_EQ(disks[1].size, 131072u * 512);
  EXPECT_EQ(disks[2].diskName, u"sdc");
  EXPECT_EQ(disks[2].isFixed, 1u);  // a fixed disk on USB
  EXPECT_EQ(disks[2].isLocal, 0u);
  for (const DiskRecord& d : disks) EXPECT_EQ(d.isSvf, 0u);
}

// No disk under a mounted file system is offered, whatever the root is
// made of; the device number of "/" alone names no disk on btrfs or overlay.
TEST_F(FakeSysfs, DisksUnderMountedFileSystemsAreNeverListed) {
  const std::string usb_b = "pci0000:00/usb1/1-1/host2", usb_c = "pci0000:00/usb2/2-1/host3",
                    usb_d = "pci0000:00/usb3/3-1/host4";
  Disk("sdb", usb_b, "1", 131072, "Root", "Stick", "8:16");
  Partition("sdb", usb_b, "sdb1", "8:17");
  Disk("sdc", usb_c, "1", 131072, "Second", "Stick", "8:32");
  Partition("sdc", usb_c, "sdc1", "8:33");
  Disk("sdd", usb_d, "1", 131072, "Free", "Stick", "8:48");
  Partition("sdd", usb_d, "sdd1", "8:49");
  // One btrfs file system over sdb1 and sdc1 (registered while mounted).
  std::filesystem::create_directories(root_ + "/fs/btrfs/5a1e-fs/devices");
  // Both members are listed under one file system, so a mount that names only sdb1 must also keep
  // sdc off the list.
  std::filesystem::create_directory_symlink(root_ + "/class/block/sdb1",
                                            root_ + "/fs/btrfs/5a1e-fs/devices/sdb1");
  std::filesystem::create_directory_symlink(root_ + "/class/block/sdc1",
                                            root_ + "/fs/btrfs/5a1e-fs/devices/sdc1");
  struct Case {
    const char* name;
    std::string mountinfo;
    std::vector<std::string> listed;
  };
  // Needed in the last case: a mount below this directory leaves sdd listed, while the same
  // partition mounted under /media hides it.
  const std::string drives = settings_.drives_root;
  const std::vector<Case> cases = {
      {"nothing mounted from them", "22 1 0:21 / / rw - tmpfs tmpfs rw\n", {"sdb", "sdc", "sdd"}},
      {"ext4 root on a partition of a stick",
       "22 1 8:17 / / rw,relatime shared:1 - ext4 /dev/sdb1 rw\n", {"sdc", "sdd"}},
      {"overlay root over a read-only root on a stick",
       "22 1 0:31 / / rw shared:1 - overlay overlay rw,lowerdir=/media/root-ro\n"
       "23 22 8:17 / /media/root-ro ro shared:2 - ext4 /dev/sdb1 ro\n",
       {"sdc", "sdd"}},
      {"btrfs root over two sticks (its number is anonymous)",
       "22 1 0:33 /@ / rw shared:1 - btrfs /dev/sdb1 rw,subvol=/@\n", {"sdd"}},
      {"a data mount anywhere else counts too",
       "22 1 0:21 / / rw - tmpfs tmpfs rw\n40 22 8:49 / /media/user/DATA rw - vfat /dev/sdd1 rw\n",
       {"sdb", "sdc"}},
      {"our own volume under the drives root does not",
       "22 1 0:21 / / rw - tmpfs tmpfs rw\n40 22 8:49 / " + drives + "/Z rw - ext4 /dev/sdd1 rw\n",
       {"sdb", "sdc", "sdd"}},
  };
  for (const Case& c : cases) {
    // The device tree stays the same and only the mounts change, so EnumDisks has to read them
    // afresh on each call.
    MountInfo(c.mountinfo);
    EXPECT_EQ(Listed(), c.listed) << c.name;
  }
}

// Emulated sticks are listed when the loop device says their registered
// image backs it. A stale registration naming a loop device that is now
// over a file on another file system (here a FUSE one) lists nothing, and
// that loop device is never asked: its file system may not answer.
TEST_F(FakeSysfs, EmulatedSticksAreToldByTheirLoopDevices) {
  test::FakeLoops loops;
  settings_.loops = &loops;
  MountInfo("22 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
            "30 22 0:55 / /mnt/stuck rw - fuse.sshfs host: rw\n");
  std::filesystem::create_directories(settings_.emulated_dir);
  const std::string image = dir_.path() + "/stick.img";
  Write(image, "image");
  struct stat image_st {};
  ASSERT_EQ(stat(image.c_str(), &image_st), 0);
  auto loop = [&](const std::string& name, const std::string& backing) {
    Disk(name, "virtual", "0", 131072);
    std::filesystem::create_directories(root_ + "/block/" + name + "/loop");
    Write(root_ + "/block/" + name + "/loop/backing_file", backing + "\n");
    // Both names link to the same image, and both loop devices are given that image's stat data
    // below. What tells loop4 apart is the path in its backing_file, which lies under the FUSE
    // mount.
    std::filesystem::create_symlink(image, settings_.emulated_dir + "/" + name);
    loops.File(name, image_st);
  };
  loop("loop3", image);
  loop("loop4", "/mnt/stuck/disk.img");
  EXPECT_EQ(Listed(), std::vector<std::string>{"loop3"});
  EXPECT_TRUE(IsEmulatedDisk(settings_, "loop3"));
  EXPECT_FALSE(IsEmulatedDisk(settings_, "loop4"));
  EXPECT_TRUE(DiskPresent(settings_, u"loop3"));
  EXPECT_FALSE(DiskPresent(settings_, u"loop4"));
  EXPECT_TRUE(loops.Asked("loop3"));
  // Checked last, so it covers EnumDisks, IsEmulatedDisk and DiskPresent together.
  EXPECT_FALSE(loops.Asked("loop4"));
}

}  // namespace
}  // namespace sarvo
