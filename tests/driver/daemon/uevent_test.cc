// Kernel uevents: parsing the datagram, and which events mean a disk left.
#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include "driver/daemon/uevent_monitor.h"

namespace sarvo {
namespace {

// Each field is followed by a NUL, the last one too, as in the kernel's datagram: {"a", "b"}
// becomes the four bytes a, NUL, b, NUL.
std::string Datagram(std::initializer_list<const char*> fields) {
  std::string d;
  for (const char* f : fields) {
    d += f;
    // Added as a char: the string literal "\0" would count as empty and append nothing.
    d += '\0';
  }
  return d;
}

TEST(Uevent, ParsesKernelEventsOnly) {
  std::string d = Datagram({"remove@/devices/pci/usb1/block/sdb", "ACTION=remove",
                            "SUBSYSTEM=block", "DEVNAME=sdb", "DEVTYPE=disk", "MAJOR=8",
                            "MINOR=16"});
  Uevent e;
  ASSERT_TRUE(ParseUevent(d.data(), d.size(), &e));
  EXPECT_EQ(e.action, "remove");
  EXPECT_EQ(e.values["DEVNAME"], "sdb");
  // ACTION is present here, so what gets the datagram refused is its first field, which lacks the
  // "action@path" form.
  std::string udev = Datagram({"libudev", "ACTION=remove"});
  EXPECT_FALSE(ParseUevent(udev.data(), udev.size(), &e)) << "not a kernel event";
  // The "add" before the @ does not stand in for a missing ACTION field.
  std::string no_action = Datagram({"add@/x", "SUBSYSTEM=block"});
  EXPECT_FALSE(ParseUevent(no_action.data(), no_action.size(), &e));
}

TEST(Uevent, OnlyWholeBlockDevicesThatLeaveCount) {
  std::vector<uint64_t> removed;
  CUeventMonitor monitor([&](uint64_t dev) { removed.push_back(dev); });
  struct Case {
    const char* what;
    Uevent event;
    bool counts;
  } cases[] = {
      {"disk removed", {"remove", {{"SUBSYSTEM", "block"}, {"DEVTYPE", "disk"},
                                   {"DEVNAME", "sdb"}, {"MAJOR", "8"}, {"MINOR", "16"}}}, true},
      {"partition removed", {"remove", {{"SUBSYSTEM", "block"}, {"DEVTYPE", "partition"},
                                        {"DEVNAME", "sdb1"}, {"MAJOR", "8"}, {"MINOR", "17"}}},
       false},
      {"not a block device", {"remove", {{"SUBSYSTEM", "usb"}, {"MAJOR", "189"},
                                         {"MINOR", "1"}}}, false},
      {"disk added", {"add", {{"SUBSYSTEM", "block"}, {"DEVTYPE", "disk"},
                              {"DEVNAME", "sdc"}, {"MAJOR", "8"}, {"MINOR", "32"}}}, false},
      {"no device number", {"remove", {{"SUBSYSTEM", "block"}, {"DEVNAME", "sdd"}}}, false},
  };
  for (const Case& c : cases) {
    // The callback appends to one vector for all cases, so what an earlier case reported must go
    // first.
    removed.clear();
    monitor.Handle(c.event);
    EXPECT_EQ(removed.size(), c.counts ? 1u : 0u) << c.what;
    if (c.counts && !removed.empty()) {
      // The number is fixed because one row counts, with MAJOR 8 and MINOR 16; another counting
      // row would need its own expected number.
      EXPECT_EQ(removed[0], makedev(8, 16)) << c.what;
    }
  }
}

}  // namespace
}  // namespace sarvo
