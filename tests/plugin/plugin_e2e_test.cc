// The disk plug-in end to end, driven through its script object as a page
// drives it: the daemon installed and started by init, emulated sticks
// (disk images on loop devices) converted, partitioned, mounted, restored,
// SVF images, a stick pulled out, and the service removed at teardown.
// Needs root, /dev/fuse, loop devices and mkfs.ext4.
#include <fcntl.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <map>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/utf.h"
#include "driver/platform/device_usage.h"
#include "driver/platform/loop_device.h"
#include "driver/platform/mount_point.h"
#include "driver/platform/run_program.h"
#include "driver/platform/volume_probe.h"
#include "nwk/dispatch.h"
#include "plugin/disk/disk_enum.h"
#include "plugin/disk/disk_manager.h"
#include "plugin/disk/volume_space.h"
#include "plugin/driver_client.h"
#include "plugin/script/sarvo_plugin.h"
#include "tests/plugin/plugin_harness.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

using namespace nwk;
using test::B;
using test::CallCode;
using test::I;
using test::S;
using test::Var;

constexpr uint64_t kMiB = 1048576;

struct VolView {
  std::u16string id, letter, label;
  double size = 0;
  bool isFree = false, isCrypted = false, isNormal = false;
};
struct DiskView {
  std::u16string id, name;
  double size = 0;
  bool isSvf = false, isCrypted = false, isFixed = false, isAllCrypted = false;
  std::vector<VolView> vols;
};

std::vector<DiskView> ReadInfos(IDispatch* plugin) {
  std::vector<DiskView> disks;
  Var result;
  EXPECT_EQ(test::InvokeByName(plugin, u"getAllInfos", DISPATCH_METHOD, {}, &result.v), S_OK);
  if (result.v.vt != VT_DISPATCH) return disks;
  IDispatch* array = result.v.pdispVal;
  for (int i = 0; i < test::Length(array); ++i) {
    IDispatch* disk = test::Item(array, i);
    DiskView view;
    view.id = test::StrProp(disk, u"diskID");
    view.name = test::StrProp(disk, u"diskName");
    view.size = test::NumProp(disk, u"size");
    view.isSvf = test::BoolProp(disk, u"isSvf");
    view.isCrypted = test::BoolProp(disk, u"isCrypted");
    view.isFixed = test::BoolProp(disk, u"isFixed");
    view.isAllCrypted = test::BoolProp(disk, u"isAllCrytped");
    Var vols;
    GetProperty(disk, u"volInfos", &vols.v);
    for (int j = 0; vols.v.vt == VT_DISPATCH && j < test::Length(vols.v.pdispVal); ++j) {
      IDispatch* vol = test::Item(vols.v.pdispVal, j);
      VolView v;
      v.id = test::StrProp(vol, u"volID");
      v.letter = test::StrProp(vol, u"volLetter");
      v.label = test::StrProp(vol, u"volLabel");
      v.size = test::NumProp(vol, u"size");
      v.isFree = test::BoolProp(vol, u"isFree");
      v.isCrypted = test::BoolProp(vol, u"isCrypted");
      v.isNormal = test::BoolProp(vol, u"isNormal");
      view.vols.push_back(v);
      vol->Release();
    }
    disk->Release();
    disks.push_back(view);
  }
  return disks;
}

// Writes an MBR with one plain partition (type 0x83) into an image.
void WriteMbr(const std::string& image, uint64_t start, uint64_t size) {
  uint8_t sector[512] = {};
  uint8_t* entry = sector + 446;
  entry[4] = 0x83;
  uint32_t lba = static_cast<uint32_t>(start / 512), count = static_cast<uint32_t>(size / 512);
  std::memcpy(entry + 8, &lba, 4);
  std::memcpy(entry + 12, &count, 4);
  sector[510] = 0x55;
  sector[511] = 0xAA;
  int fd = open(image.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, sector, 512, 0), 512);
  close(fd);
}

std::vector<uint8_t> ReadAt(const std::string& path, uint64_t offset, size_t n) {
  std::vector<uint8_t> data(n);
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0 || pread(fd, data.data(), n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n)) {
    data.clear();
  }
  if (fd >= 0) close(fd);
  return data;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

std::string RealPathOf(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? resolved : "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PluginE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || !LoopDevicesAvailable() || access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "needs root, /dev/fuse and /dev/loop-control";
    }
    if (FindProgram("mkfs.ext4").empty()) GTEST_SKIP() << "needs mkfs.ext4 (e2fsprogs)";
    m_dir.emplace();
    const std::string& d = m_dir->path();
    m_settings.control_socket = d + "/control";
    m_settings.state_dir = d + "/state";
    m_settings.drives_root = d + "/drives";
    m_settings.driver_dir = d + "/lib";
    m_settings.emulated_dir = d + "/emulated";
    m_settings.fs_type = "ext4";
    // Small key derivations in the daemon the plug-in starts: quick tests.
    m_settings.kdf_time_ms = "1";
    m_settings.kdf_memory_kib = "8192";
    setenv("SARVO_CONTROL", m_settings.control_socket.c_str(), 1);
    setenv("SARVO_STATE_DIR", m_settings.state_dir.c_str(), 1);
    setenv("SARVO_DRIVES_ROOT", m_settings.drives_root.c_str(), 1);
    setenv("SARVO_DRIVER_DIR", m_settings.driver_dir.c_str(), 1);
    setenv("SARVO_EMULATED_DIR", m_settings.emulated_dir.c_str(), 1);
    setenv("SARVO_FS_TYPE", "ext4", 1);
    setenv("SARVO_KDF_TIME", "1", 1);
    setenv("SARVO_KDF_MEMORY", "8192", 1);
    setenv("TMPDIR", d.c_str(), 1);
  }

  void TearDown() override {
    if (!m_dir) return;
    ReleasePlugin();
    StopDaemon();
    for (const std::string& stick : m_sticks) DetachEmulatedDisk(m_settings, stick);
    test::CleanUpUnder(m_dir->path());
    for (const char* name : {"SARVO_CONTROL", "SARVO_STATE_DIR", "SARVO_DRIVES_ROOT",
                             "SARVO_DRIVER_DIR", "SARVO_EMULATED_DIR", "SARVO_FS_TYPE",
                             "SARVO_KDF_TIME", "SARVO_KDF_MEMORY", "TMPDIR"}) {
      unsetenv(name);
    }
  }

  // A sparse image attached as an emulated stick; its loop device name.
  std::string AddStick(const std::string& name, uint64_t size, bool with_mbr = false) {
    const std::string image = m_dir->path() + "/" + name;
    int fd = open(image.c_str(), O_CREAT | O_RDWR, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
    if (with_mbr) WriteMbr(image, kMiB, 16 * kMiB);
    std::string disk;
    EXPECT_EQ(AttachEmulatedDisk(m_settings, image, &disk), S_OK);
    m_sticks.push_back(disk);
    m_images[disk] = image;
    return disk;
  }

  IDispatch* CreatePlugin() {
    IPlugin* plugin = nullptr;
    EXPECT_EQ(CreateInterface(IID_IPlugin, reinterpret_cast<void**>(&plugin)), S_OK);
    EXPECT_EQ(plugin->Initialize(&m_core, reinterpret_cast<IWebBrowser2*>(&m_browser)), S_OK);
    EXPECT_EQ(plugin->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&m_plugin)), S_OK);
    plugin->Release();
    return m_plugin;
  }

  CDiskManager* Manager() {
    IPlugin* plugin = nullptr;
    m_plugin->QueryInterface(IID_IPlugin, reinterpret_cast<void**>(&plugin));
    CDiskManager* manager = static_cast<CSarvoPlugin*>(plugin)->disk_manager();
    plugin->Release();
    return manager;
  }

  // The window goes (the subclass drops its reference), then script's.
  void ReleasePlugin() {
    if (m_plugin == nullptr) return;
    if (Manager() != nullptr) Manager()->WaitForFormats();
    m_window.Destroy();
    m_plugin->Release();
    m_plugin = nullptr;
  }

  void StopDaemon() { test::StopDaemonAt(m_settings.control_socket); }

  const DiskView* FindDisk(const std::vector<DiskView>& disks, double size) {
    for (const DiskView& disk : disks) {
      if (!disk.isSvf && disk.size == size) return &disk;
    }
    return nullptr;
  }

  // The letter's mount point, whoever it was mounted for.
  std::string MountPoint(char16_t letter) {
    return LetterMountPoint(m_settings.drives_root, letter, {});
  }

  // Every byte of a stick as it is now: read through its device, whose
  // cache holds whatever was written to it and not yet to the image file
  // (empty once the stick is gone).
  std::string Image(const std::string& stick) {
    std::string data;
    const int fd = open(("/dev/" + stick).c_str(), O_RDONLY | O_CLOEXEC);
    uint64_t size = 0;
    if (fd < 0 || ioctl(fd, BLKGETSIZE64, &size) != 0) {
      if (fd >= 0) close(fd);
      return data;
    }
    data.resize(size);
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
    data.resize(done);
    return data;
  }

  // A script array as the page hands it to initWizard: members "0".."n-1"
  // of {size, isCrypt, pwd} and a VT_I4 length. The caller releases it.
  struct WizardItem {
    int size;
    bool crypt;
    const char16_t* pwd;
  };
  IDispatch* WizardList(const std::vector<WizardItem>& items) {
    IDispatch* list = nullptr;
    EXPECT_EQ(m_core.CreateObject(const_cast<BSTR>(u"object"), &list), S_OK);
    int index = 0;
    for (const WizardItem& e : items) {
      IDispatch* item = nullptr;
      EXPECT_EQ(m_core.CreateObject(const_cast<BSTR>(u"object"), &item), S_OK);
      auto put = [&](const char16_t* name, VARIANT value) {
        test::InvokeByName(item, name, DISPATCH_PROPERTYPUT, {value}, nullptr);
      };
      put(u"size", I(e.size));
      put(u"isCrypt", B(e.crypt));
      if (e.pwd) put(u"pwd", S(e.pwd));
      std::string name = std::to_string(index++);
      test::InvokeByName(list, std::u16string(name.begin(), name.end()).c_str(),
                         DISPATCH_PROPERTYPUT, {test::D(item)}, nullptr);
      item->Release();
    }
    test::InvokeByName(list, u"length", DISPATCH_PROPERTYPUT, {I(index)}, nullptr);
    return list;
  }
  int32_t Wizard(const std::u16string& disk_id, const std::vector<WizardItem>& items) {
    IDispatch* list = WizardList(items);
    const int32_t code = CallCode(m_plugin, u"initWizard", {S(disk_id), test::D(list)});
    list->Release();
    return code;
  }

  std::optional<test::TempDir> m_dir;
  PluginSettings m_settings;
  nwk::CMessageWindow m_window;
  test::FakeCore m_core{m_window.handle()};
  int m_browser = 0;
  IDispatch* m_plugin = nullptr;
  std::vector<std::string> m_sticks;
  std::map<std::string, std::string> m_images;
};

TEST_F(PluginE2ETest, InitInstallsTheDaemonAndTeardownRemovesIt) {
  AddStick("stick.img", 64 * kMiB);
  IDispatch* plugin = CreatePlugin();
  ASSERT_EQ(CallCode(plugin, u"init", {}), 0);
  struct stat st {};
  EXPECT_EQ(stat((m_settings.driver_dir + "/sarvod").c_str(), &st), 0);
  EXPECT_EQ(stat((m_settings.driver_dir + "/Sarvo.service").c_str(), &st), 0);
  CDriverClient client(m_settings.control_socket);
  ASSERT_EQ(client.Open(), S_OK);
  EXPECT_EQ(client.Noop(), S_OK);
  const int pid = client.ServerPid();

  auto disks = ReadInfos(plugin);
  const DiskView* stick = FindDisk(disks, 64.0 * kMiB);
  ASSERT_NE(stick, nullptr);
  EXPECT_FALSE(stick->isFixed);
  EXPECT_FALSE(stick->isCrypted);
  // A blank disk: one free region from 1 MiB up to the MBR backup at
  // size - 2 MiB - 512.
  ASSERT_EQ(stick->vols.size(), 1u);
  EXPECT_TRUE(stick->vols[0].isFree);
  EXPECT_EQ(stick->vols[0].size, 61.0 * kMiB - 512);

  ReleasePlugin();
  EXPECT_NE(stat((m_settings.driver_dir + "/sarvod").c_str(), &st), 0);
  EXPECT_NE(stat((m_settings.driver_dir + "/Sarvo.service").c_str(), &st), 0);
  // Nothing was mounted: the daemon was stopped too.
  for (int i = 0; i < 50 && !test::ProcessGone(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(test::ProcessGone(pid));
}

TEST_F(PluginE2ETest, ConvertAddMountWriteUnmountRemount) {
  const std::string stick_name = AddStick("stick.img", 64 * kMiB);
  IDispatch* plugin = CreatePlugin();
  ASSERT_EQ(CallCode(plugin, u"init", {}), 0);
  // Both trace files on: no password may reach either.
  ASSERT_EQ(test::InvokeByName(plugin, u"trace", DISPATCH_PROPERTYPUT, {B(true)}, nullptr), S_OK);
  auto disks = ReadInfos(plugin);
  ASSERT_NE(FindDisk(disks, 64.0 * kMiB), nullptr);
  const std::u16string disk_id = FindDisk(disks, 64.0 * kMiB)->id;

  ASSERT_EQ(CallCode(plugin, u"initDisk", {S(disk_id)}), 0);
  disks = ReadInfos(plugin);
  const DiskView* stick = FindDisk(disks, 64.0 * kMiB);
  ASSERT_NE(stick, nullptr);
  EXPECT_TRUE(stick->isCrypted);
  ASSERT_EQ(stick->vols.size(), 1u);

  // 9 MiB is refused before anything is sent; the disk is unchanged.
  EXPECT_EQ(CallCode(plugin, u"addVol", {S(stick->vols[0].id), S(u"pw"), B(true), I(9), B(false)}),
            static_cast<int32_t>(E_FAIL));
  EXPECT_EQ(ReadInfos(plugin)[0].vols.size(), 1u);

  // Encrypted, mounted and formatted at the highest free letter.
  ASSERT_EQ(CallCode(plugin, u"addVol",
                     {S(stick->vols[0].id), S(u"secret one"), B(true), I(20), B(true)}),
            0);
  Manager()->WaitForFormats();
  disks = ReadInfos(plugin);
  stick = FindDisk(disks, 64.0 * kMiB);
  ASSERT_NE(stick, nullptr);
  ASSERT_GE(stick->vols.size(), 2u);
  const VolView crypted = stick->vols[0];
  EXPECT_TRUE(crypted.isCrypted);
  EXPECT_EQ(crypted.size, 20.0 * kMiB);
  ASSERT_EQ(crypted.letter, u"Z");
  ASSERT_TRUE(IsMountPoint(MountPoint(u'Z')));
  ASSERT_TRUE(WriteFile(MountPoint(u'Z') + "/hello.txt", "plaintext marker 4711"));

  // A plain partition in the rest: mapped, formatted, mounted under Y.
  ASSERT_TRUE(stick->vols[1].isFree);
  ASSERT_EQ(CallCode(plugin, u"addVol", {S(stick->vols[1].id), S(u""), B(false), I(12), B(true)}),
            static_cast<int32_t>(kErrorPartitionsMounted));
  ASSERT_EQ(CallCode(plugin, u"unmount", {S(crypted.id)}), 0);
  EXPECT_FALSE(IsMountPoint(MountPoint(u'Z')));
  ASSERT_EQ(CallCode(plugin, u"addVol", {S(stick->vols[1].id), S(u""), B(false), I(12), B(true)}),
            0);
  Manager()->WaitForFormats();
  disks = ReadInfos(plugin);
  stick = FindDisk(disks, 64.0 * kMiB);
  ASSERT_NE(stick, nullptr);
  const VolView* plain = nullptr;
  const VolView* free_region = nullptr;
  for (const VolView& v : stick->vols) {
    if (v.isNormal) plain = &v;
    if (v.isFree) free_region = &v;
  }
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(stick->isAllCrypted);
  ASSERT_EQ(plain->letter.size(), 1u);
  ASSERT_TRUE(IsMountPoint(MountPoint(plain->letter[0])));
  EXPECT_TRUE(WriteFile(MountPoint(plain->letter[0]) + "/plain.txt", "visible"));
  // A removable disk takes one plain partition only.
  ASSERT_NE(free_region, nullptr);
  EXPECT_EQ(CallCode(plugin, u"addVol", {S(free_region->id), S(u""), B(false), I(10), B(false)}),
            static_cast<int32_t>(E_FAIL));

  // Wrong password refused; the right one under F; the file is there.
  EXPECT_EQ(CallCode(plugin, u"mount", {S(crypted.id), S(u"wrong"), S(u"F"), B(false)}),
            static_cast<int32_t>(0xE0050005));
  EXPECT_FALSE(IsMountPoint(MountPoint(u'F')));
  ASSERT_EQ(CallCode(plugin, u"mount", {S(crypted.id), S(u"secret one"), S(u"F"), B(false)}), 0);
  EXPECT_EQ(ReadFile(MountPoint(u'F') + "/hello.txt"), "plaintext marker 4711");
  disks = ReadInfos(plugin);
  EXPECT_EQ(FindDisk(disks, 64.0 * kMiB)->vols[0].letter, u"F");

  // A held file keeps the volume busy: about 2 s of retries, then 0xE0030007.
  {
    int fd = open((MountPoint(u'F') + "/hello.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CallCode(plugin, u"unmount", {S(crypted.id)}), static_cast<int32_t>(kErrorUnmountFailed));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    EXPECT_EQ(ReadFile(MountPoint(u'F') + "/hello.txt"), "plaintext marker 4711");
    close(fd);
  }
  ASSERT_EQ(CallCode(plugin, u"unmount", {S(crypted.id)}), 0);

  // Change the password, then only the new one mounts.
  ASSERT_EQ(CallCode(plugin, u"changePwd", {S(crypted.id), S(u"secret one"), S(u"secret two")}), 0);
  EXPECT_EQ(CallCode(plugin, u"mount", {S(crypted.id), S(u"secret one"), S(u"G"), B(true)}),
            static_cast<int32_t>(0xE0050005));
  ASSERT_EQ(CallCode(plugin, u"mount", {S(crypted.id), S(u"secret two"), S(u"G"), B(true)}), 0);
  EXPECT_EQ(ReadFile(MountPoint(u'G') + "/hello.txt"), "plaintext marker 4711");
  EXPECT_FALSE(WriteFile(MountPoint(u'G') + "/new.txt", "x"));  // read-only
  ASSERT_EQ(CallCode(plugin, u"unmount", {S(crypted.id)}), 0);

  // The raw image holds none of the encrypted file's text.
  ::sync();
  const std::string raw = ReadFile(m_images[stick_name]);
  EXPECT_EQ(raw.find("plaintext marker 4711"), std::string::npos);

  // The traces hold the operations but none of the passwords, in either
  // encoding.
  ASSERT_EQ(test::InvokeByName(plugin, u"trace", DISPATCH_PROPERTYPUT, {B(false)}, nullptr), S_OK);
  const std::string plugin_trace = ReadFile(m_dir->path() + "/SarvoTrace.log");
  const std::string driver_trace = ReadFile(m_dir->path() + "/SarvoDriverTrace.log");
  EXPECT_NE(plugin_trace.find(std::string("C\0D\0i\0s\0k\0M\0a\0n\0a\0g\0e\0r\0", 24)),
            std::string::npos);
  EXPECT_FALSE(driver_trace.empty());
  for (const std::u16string& secret : {std::u16string(u"secret one"), std::u16string(u"secret two"),
                                       std::u16string(u"wrong")}) {
    const std::string utf8 = Utf16ToUtf8(secret);
    const std::string utf16(reinterpret_cast<const char*>(secret.data()), secret.size() * 2);
    for (const std::string* trace : {&plugin_trace, &driver_trace}) {
      EXPECT_EQ(trace->find(utf8), std::string::npos);
      EXPECT_EQ(trace->find(utf16), std::string::npos);
    }
  }

  // Restore keeping the plain partition: the encrypted one is gone.
  ASSERT_EQ(CallCode(plugin, u"restoreDisk", {S(disk_id), B(true)}), 0);
  disks = ReadInfos(plugin);
  stick = FindDisk(disks, 64.0 * kMiB);
  ASSERT_NE(stick, nullptr);
  EXPECT_FALSE(stick->isCrypted);
  int normal = 0, crypt = 0;
  for (const VolView& v : stick->vols) {
    normal += v.isNormal;
    crypt += v.isCrypted;
  }
  EXPECT_EQ(normal, 1);
  EXPECT_EQ(crypt, 0);
}

TEST_F(PluginE2ETest, WizardPlacesPartitionsBackToBackAndRestoreMbrBringsTheOldTableBack) {
  const std::string stick_name = AddStick("wizard.img", 96 * kMiB, /*with_mbr=*/true);
  const std::vector<uint8_t> original_mbr = ReadAt(m_images[stick_name], 0, 512);
  IDispatch* plugin = CreatePlugin();
  ASSERT_EQ(CallCode(plugin, u"init", {}), 0);
  auto disks = ReadInfos(plugin);
  const DiskView* stick = FindDisk(disks, 96.0 * kMiB);
  ASSERT_NE(stick, nullptr);
  // The existing plain partition is listed and has a letter.
  ASSERT_FALSE(stick->vols.empty());
  EXPECT_TRUE(stick->vols[0].isNormal);
  EXPECT_EQ(stick->vols[0].letter.size(), 1u);
  const std::u16string disk_id = stick->id;

  // A script array as the page hands it over: members "0".."n-1" and a
  // VT_I4 length.
  IDispatch* list = nullptr;
  ASSERT_EQ(m_core.CreateObject(const_cast<BSTR>(u"object"), &list), S_OK);
  int index = 0;
  struct Entry {
    int size;
    bool crypt;
    const char16_t* pwd;
  };
  for (const Entry& e : {Entry{16, true, u"first"}, Entry{12, false, nullptr},
                         Entry{20, true, u"third"}}) {
    IDispatch* item = nullptr;
    ASSERT_EQ(m_core.CreateObject(const_cast<BSTR>(u"object"), &item), S_OK);
    auto put = [&](const char16_t* name, VARIANT value) {
      test::InvokeByName(item, name, DISPATCH_PROPERTYPUT, {value}, nullptr);
    };
    put(u"size", I(e.size));
    put(u"isCrypt", B(e.crypt));
    if (e.pwd) put(u"pwd", S(e.pwd));
    std::string name = std::to_string(index++);
    test::InvokeByName(list, std::u16string(name.begin(), name.end()).c_str(),
                       DISPATCH_PROPERTYPUT, {test::D(item)}, nullptr);
    item->Release();
  }
  test::InvokeByName(list, u"length", DISPATCH_PROPERTYPUT, {I(index)}, nullptr);
  // The plain partition is mounted, but not in use: the wizard may go on.
  ASSERT_EQ(CallCode(plugin, u"initWizard", {S(disk_id), test::D(list)}), 0);
  list->Release();
  disks = ReadInfos(plugin);
  stick = FindDisk(disks, 96.0 * kMiB);
  ASSERT_NE(stick, nullptr);
  EXPECT_TRUE(stick->isCrypted);
  std::vector<std::pair<double, bool>> placed;  // start is not shown: sizes in order
  for (const VolView& v : stick->vols) {
    if (!v.isFree) placed.push_back({v.size, v.isCrypted});
  }
  ASSERT_EQ(placed.size(), 3u);
  EXPECT_EQ(placed[0], std::make_pair(16.0 * kMiB, true));
  EXPECT_EQ(placed[1], std::make_pair(12.0 * kMiB, false));
  EXPECT_EQ(placed[2], std::make_pair(20.0 * kMiB, true));
  // Back to back from 1 MiB: nothing free until 49 MiB.
  std::vector<uint8_t> mbr = ReadAt(m_images[stick_name], 0, 512);
  uint32_t lba = 0, count = 0;
  std::memcpy(&lba, mbr.data() + 446 + 8, 4);
  std::memcpy(&count, mbr.data() + 446 + 12, 4);
  EXPECT_EQ(uint64_t{lba} * 512, 17 * kMiB);
  EXPECT_EQ(uint64_t{count} * 512, 12 * kMiB);
  ASSERT_EQ(CallCode(plugin, u"mount", {S(stick->vols[2].id), S(u"third"), S(u"H"), B(false)}), 0);
  ASSERT_EQ(CallCode(plugin, u"unmount", {S(stick->vols[2].id)}), 0);

  // Put the old sector 0 back from its copy at size - 0x200200.
  ASSERT_EQ(CallCode(plugin, u"restoreMbr", {S(disk_id)}), 0);
  EXPECT_EQ(ReadAt(m_images[stick_name], 0, 512), original_mbr);
  EXPECT_EQ(CallCode(plugin, u"refresh", {}), 0);
  disks = ReadInfos(plugin);
  stick = FindDisk(disks, 96.0 * kMiB);
  ASSERT_NE(stick, nullptr);
  EXPECT_FALSE(stick->isCrypted);
  ASSERT_FALSE(stick->vols.empty());
  EXPECT_TRUE(stick->vols[0].isNormal);
  EXPECT_EQ(stick->vols[0].size, 16.0 * kMiB);
}

TEST_F(PluginE2ETest, RestoreMbrWithoutBackupWritesNothing) {
  const std::string stick_name = AddStick("nobackup.img", 64 * kMiB, /*with_mbr=*/true);
  const std::string before = ReadFile(m_images[stick_name]);
  IDispatch* plugin = CreatePlugin();
  ASSERT_EQ(CallCode(plugin, u"init", {}), 0);
  auto disks = ReadInfos(plugin);
  ASSERT_NE(FindDisk(disks, 64.0 * kMiB), nullptr);
  EXPECT_EQ(CallCode(plugin, u"restoreMbr", {S(FindDisk(disks, 64.0 * kMiB)->id)}),
            static_cast<int32_t>(kErrorNoMbrBackup));
  ReleasePlugin();
  EXPECT_EQ(ReadFile(m_images[stick_name]), before);
}

TEST_F(PluginE2ETest, SvfCreateMountEjectAndMountAgain) {
  IDispatch* plugin = CreatePlugin();
  ASSERT_EQ(CallCode(plugin, u"init", {}), 0);
  const std::string image = m_dir->path() + "/volume.svf";
  ASSERT_EQ(CallCode(plugin, u"createSvf", {S(Utf8ToUtf16(image)), S(u"svf pw"), I(32), B(true)}), 0);
  Manager()->WaitForFormats();
  auto disks = ReadInfos(plugin);
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_TRUE(disks[0].isSvf);
  EXPECT_EQ(disks[0].name, u"volume.svf");
  EXPECT_EQ(disks[0].size, 32.0 * kMiB);
  ASSERT_EQ(disks[0].vols.size(), 1u);
  ASSERT_EQ(disks[0].vols[0].letter, u"Z");
  ASSERT_TRUE(WriteFile(MountPoint(u'Z') + "/in-image.txt", "svf content 0815"));
  // The same image again: refused while listed.
  EXPECT_EQ(CallCode(plugin, u"mountSvf", {S(Utf8ToUtf16(image)), S(u"svf pw"), S(u"K"), B(false)}),
            static_cast<int32_t>(kErrorSvfMounted));
  EXPECT_EQ(CallCode(plugin, u"mountSvf", {S(u"/no/such/image.svf"), S(u"x"), S(u"K"), B(false)}),
            static_cast<int32_t>(kErrorPathInvalid));
  ASSERT_EQ(CallCode(plugin, u"eject", {S(disks[0].id)}), 0);
  EXPECT_TRUE(ReadInfos(plugin).empty());
  EXPECT_FALSE(IsMountPoint(MountPoint(u'Z')));

  EXPECT_EQ(CallCode(plugin, u"mountSvf", {S(Utf8ToUtf16(image)), S(u"bad"), S(u"K"), B(false)}),
            static_cast<int32_t>(0xE0050005));
  EXPECT_TRUE(ReadInfos(plugin).empty());
  ASSERT_EQ(CallCode(plugin, u"mountSvf", {S(Utf8ToUtf16(image)), S(u"svf pw"), S(u"K"), B(false)}), 0);
  EXPECT_EQ(ReadFile(MountPoint(u'K') + "/in-image.txt"), "svf content 0815");
  disks = ReadInfos(plugin);
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].vols[0].letter, u"K");
  Var all;
  ASSERT_EQ(test::InvokeByName(plugin, u"unmountAll", DISPATCH_METHOD, {}, &all.v), S_OK);
  EXPECT_EQ(all.v.vt, VT_BOOL);
  EXPECT_EQ(all.v.boolVal, VARIANT_TRUE);
  EXPECT_FALSE(IsMountPoint(MountPoint(u'K')));
  EXPECT_EQ(ReadFile(image).find("svf content 0815"), std::string::npos);
}

TEST_F(PluginE2ETest, PulledStickLeavesTheListAndItsPartitionsAreUnmounted) {
  const std::string stick_name = AddStick("pulled.img", 64 * kMiB);
  IDispatch* plugin = CreatePlugin();
  ASSERT_EQ(CallCode(plugin, u"init", {}), 0);
  // The page's refresh callback records its arguments.
  struct Recorder final : public nwk::CDispatchBase {
    std::vector<int32_t> calls;
    HRESULT OnInvoke(DISPID, WORD, DISPPARAMS* params, VARIANT*) override {
      if (params && params->cArgs == 1 && params->rgvarg[0].vt == VT_I4) {
        calls.push_back(params->rgvarg[0].lVal);
      }
      return S_OK;
    }
  };
  auto* recorder = new Recorder();
  ASSERT_EQ(test::InvokeByName(plugin, u"refreshCallback", DISPATCH_PROPERTYPUT,
                               {test::D(recorder)}, nullptr),
            S_OK);
  auto disks = ReadInfos(plugin);
  const DiskView* stick = FindDisk(disks, 64.0 * kMiB);
  ASSERT_NE(stick, nullptr);
  ASSERT_EQ(CallCode(plugin, u"initDisk", {S(stick->id)}), 0);
  disks = ReadInfos(plugin);
  ASSERT_EQ(CallCode(plugin, u"addVol", {S(FindDisk(disks, 64.0 * kMiB)->vols[0].id), S(u"pw"),
                                         B(true), I(16), B(true)}),
            0);
  Manager()->WaitForFormats();
  ASSERT_TRUE(IsMountPoint(MountPoint(u'Z')));

  // A stick plugged in later is picked up by its own notification.
  const std::string second = AddStick("second.img", 80 * kMiB);
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    m_window.Pump(100);
    seen = FindDisk(ReadInfos(plugin), 80.0 * kMiB) != nullptr;
  }
  EXPECT_TRUE(seen);

  ASSERT_EQ(DetachEmulatedDisk(m_settings, stick_name), S_OK);
  bool gone = false;
  for (int i = 0; i < 150 && !gone; ++i) {
    m_window.Pump(100);
    gone = FindDisk(ReadInfos(plugin), 64.0 * kMiB) == nullptr;
  }
  EXPECT_TRUE(gone);
  bool unmounted = false;
  for (int i = 0; i < 100 && !unmounted; ++i) {
    unmounted = !IsMountPoint(MountPoint(u'Z'));
    if (!unmounted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(unmounted);
  m_window.Pump(200);
  EXPECT_NE(std::find(recorder->calls.begin(), recorder->calls.end(), -1), recorder->calls.end());
  // Null removes the callback.
  EXPECT_EQ(test::InvokeByName(plugin, u"refreshCallback", DISPATCH_PROPERTYPUT, {test::Null()},
                               nullptr),
            S_OK);
  recorder->Release();
}

// The FUSE connection serving the volume mounted at point: the mount of the
// disk file behind its loop device. 0 when none.
unsigned ConnectionBehindMount(const std::string& point) {
  std::string loop;
  for (const MountInfoEntry& m : ReadMountInfo()) {
    if (m.mount_point == point) loop = m.source;
  }
  const std::string backing = loop.empty() ? "" : LoopBackingFile(loop);
  unsigned connection = 0;
  for (const MountInfoEntry& m : ReadMountInfo()) {
    if (!backing.empty() && m.mount_point == backing && m.major == 0) connection = m.minor;
  }
  return connection;
}

// A volume the daemon drops by itself (its disk's FUSE connection died)
// reaches the page: the partition shows no letter any more and the page is
// told to refresh.
TEST_F(PluginE2ETest, AVolumeDroppedByTheDaemonIsShownUnmounted) {
  AddStick("dropped.img", 64 * kMiB);
  IDispatch* plugin = CreatePlugin();
  ASSERT_EQ(CallCode(plugin, u"init", {}), 0);
  struct Recorder final : public nwk::CDispatchBase {
    std::vector<int32_t> calls;
    HRESULT OnInvoke(DISPID, WORD, DISPPARAMS* params, VARIANT*) override {
      if (params && params->cArgs == 1 && params->rgvarg[0].vt == VT_I4) {
        calls.push_back(params->rgvarg[0].lVal);
      }
      return S_OK;
    }
  };
  auto* recorder = new Recorder();
  ASSERT_EQ(test::InvokeByName(plugin, u"refreshCallback", DISPATCH_PROPERTYPUT,
                               {test::D(recorder)}, nullptr),
            S_OK);
  auto disks = ReadInfos(plugin);
  ASSERT_NE(FindDisk(disks, 64.0 * kMiB), nullptr);
  ASSERT_EQ(CallCode(plugin, u"initDisk", {S(FindDisk(disks, 64.0 * kMiB)->id)}), 0);
  disks = ReadInfos(plugin);
  ASSERT_EQ(CallCode(plugin, u"addVol", {S(FindDisk(disks, 64.0 * kMiB)->vols[0].id), S(u"pw"),
                                         B(true), I(16), B(true)}),
            0);
  Manager()->WaitForFormats();
  ASSERT_TRUE(IsMountPoint(MountPoint(u'Z')));
  auto letter_of_stick = [&] {
    const auto infos = ReadInfos(plugin);  // outlives the pointer into it
    const DiskView* stick = FindDisk(infos, 64.0 * kMiB);
    std::u16string letters;
    for (const VolView& v : stick != nullptr ? stick->vols : std::vector<VolView>()) {
      letters += v.letter;
    }
    return letters;
  };
  ASSERT_NE(letter_of_stick(), u"");
  m_window.Pump(200);
  recorder->calls.clear();

  const unsigned connection = ConnectionBehindMount(MountPoint(u'Z'));
  ASSERT_NE(connection, 0u);
  std::ofstream("/sys/fs/fuse/connections/" + std::to_string(connection) + "/abort") << "1";
  bool shown = false;
  for (int i = 0; i < 150 && !shown; ++i) {
    m_window.Pump(100);
    shown = letter_of_stick().empty();
  }
  EXPECT_TRUE(shown) << "the partition still shows a letter";
  EXPECT_FALSE(IsMountPoint(MountPoint(u'Z')));
  EXPECT_NE(std::find(recorder->calls.begin(), recorder->calls.end(), -1), recorder->calls.end())
      << "the page was not told";
  EXPECT_EQ(test::InvokeByName(plugin, u"refreshCallback", DISPATCH_PROPERTYPUT, {test::Null()},
                               nullptr),
            S_OK);
  recorder->Release();
}

TEST_F(PluginE2ETest, StickPulledWhileMountedIsReportedAtTheNextMount) {
  const std::string stick_name = AddStick("unclean.img", 64 * kMiB);
  IDispatch* plugin = CreatePlugin();
  ASSERT_EQ(CallCode(plugin, u"init", {}), 0);
  auto disks = ReadInfos(plugin);
  ASSERT_NE(FindDisk(disks, 64.0 * kMiB), nullptr);
  ASSERT_EQ(CallCode(plugin, u"initDisk", {S(FindDisk(disks, 64.0 * kMiB)->id)}), 0);
  disks = ReadInfos(plugin);
  ASSERT_EQ(CallCode(plugin, u"addVol", {S(FindDisk(disks, 64.0 * kMiB)->vols[0].id), S(u"pw"),
                                         B(true), I(16), B(true)}),
            0);
  Manager()->WaitForFormats();
  ASSERT_TRUE(IsMountPoint(MountPoint(u'Z')));
  ASSERT_TRUE(WriteFile(MountPoint(u'Z') + "/kept.txt", "written before the pull"));
  ::sync();

  // The header versions, as a front-end menu would list them.
  {
    std::lock_guard<std::recursive_mutex> guard(Manager()->lock());
    const auto listed = ReadInfos(plugin);
    const DiskView* view = FindDisk(listed, 64.0 * kMiB);
    ASSERT_NE(view, nullptr);
    CDiskInfoEx* disk = Manager()->FindDisk(view->id);
    ASSERT_NE(disk, nullptr);
    std::vector<HeaderVersion> versions;
    // Without a password of a partition in them, earlier versions stay
    // hidden; the one before the partition holds none to prove.
    ASSERT_EQ(Manager()->ListHeaderVersions(disk, u"", &versions), S_OK);
    ASSERT_EQ(versions.size(), 1u) << "the current header only";
    EXPECT_TRUE(versions[0].current);
    EXPECT_EQ(versions[0].parts.size(), 1u);
    // Not while the partition is mounted.
    EXPECT_EQ(Manager()->RestoreHeaderVersion(disk, versions[0].generation, u"pw", false, nullptr),
              kErrorPartitionsOccupied);
  }

  ASSERT_EQ(DetachEmulatedDisk(m_settings, stick_name), S_OK);
  bool unmounted = false;
  for (int i = 0; i < 150 && !unmounted; ++i) {
    m_window.Pump(100);
    unmounted = !IsMountPoint(MountPoint(u'Z')) &&
                FindDisk(ReadInfos(plugin), 64.0 * kMiB) == nullptr;
  }
  ASSERT_TRUE(unmounted);
  std::string again;
  ASSERT_EQ(AttachEmulatedDisk(m_settings, m_images[stick_name], &again), S_OK);
  m_sticks.push_back(again);
  const DiskView* stick = nullptr;
  for (int i = 0; i < 150 && stick == nullptr; ++i) {
    m_window.Pump(100);
    disks = ReadInfos(plugin);
    stick = FindDisk(disks, 64.0 * kMiB);
  }
  ASSERT_NE(stick, nullptr);
  const VolView crypted = stick->vols[0];
  ASSERT_TRUE(crypted.isCrypted);
  // A success of its own; the volume is there, its file system not mounted.
  EXPECT_EQ(CallCode(plugin, u"mount", {S(crypted.id), S(u"pw"), S(u"F"), B(false)}),
            static_cast<int32_t>(kSuccessUncleanRemoval));
  EXPECT_FALSE(IsMountPoint(MountPoint(u'F')));
  EXPECT_EQ(access((m_settings.letters_dir() + "/F").c_str(), F_OK), 0);
  ASSERT_EQ(CallCode(plugin, u"unmount", {S(crypted.id)}), 0);
  // Unmounted cleanly, it mounts as usual.
  ASSERT_EQ(CallCode(plugin, u"mount", {S(crypted.id), S(u"pw"), S(u"F"), B(false)}), 0);
  EXPECT_EQ(ReadFile(MountPoint(u'F') + "/kept.txt"), "written before the pull");
  ASSERT_EQ(CallCode(plugin, u"unmount", {S(crypted.id)}), 0);
}

TEST_F(PluginE2ETest, TeardownWithAMountedPartitionLeavesTheDaemonRunning) {
  AddStick("kept.img", 64 * kMiB);
  IDispatch* plugin = CreatePlugin();
  ASSERT_EQ(CallCode(plugin, u"init", {}), 0);
  auto disks = ReadInfos(plugin);
  const DiskView* stick = FindDisk(disks, 64.0 * kMiB);
  ASSERT_NE(stick, nullptr);
  ASSERT_EQ(CallCode(plugin, u"initDisk", {S(stick->id)}), 0);
  disks = ReadInfos(plugin);
  ASSERT_EQ(CallCode(plugin, u"addVol", {S(FindDisk(disks, 64.0 * kMiB)->vols[0].id), S(u"pw"),
                                         B(true), I(16), B(false)}),
            0);
  disks = ReadInfos(plugin);
  ASSERT_EQ(CallCode(plugin, u"mount",
                     {S(FindDisk(disks, 64.0 * kMiB)->vols[0].id), S(u"pw"), S(u"M"), B(false)}),
            0);
  ReleasePlugin();
  CDriverClient client(m_settings.control_socket);
  ASSERT_EQ(client.Open(), S_OK);
  EXPECT_EQ(client.Noop(), S_OK);
  const int pid = client.ServerPid();

  // The next start finds the service marked for deletion and its daemon
  // running: it is used as it is, and the mounted partition is listed
  // with its letter.
  IDispatch* again = CreatePlugin();
  ASSERT_EQ(CallCode(again, u"init", {}), 0);
  disks = ReadInfos(again);
  ASSERT_NE(FindDisk(disks, 64.0 * kMiB), nullptr);
  EXPECT_EQ(FindDisk(disks, 64.0 * kMiB)->vols[0].letter, u"M");
  ReleasePlugin();
  CDriverClient after(m_settings.control_socket);
  ASSERT_EQ(after.Open(), S_OK);
  EXPECT_EQ(after.ServerPid(), pid);
}

TEST_F(PluginE2ETest, ImagesMountedBeforeStartAreListed) {
  IDispatch* plugin = CreatePlugin();
  ASSERT_EQ(CallCode(plugin, u"init", {}), 0);
  const std::string image = m_dir->path() + "/kept.svf";
  ASSERT_EQ(CallCode(plugin, u"createSvf", {S(Utf8ToUtf16(image)), S(u"pw"), I(16), B(true)}), 0);
  Manager()->WaitForFormats();
  ReleasePlugin();  // the image stays mounted, the daemon running

  plugin = CreatePlugin();
  ASSERT_EQ(CallCode(plugin, u"init", {}), 0);
  auto disks = ReadInfos(plugin);
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_TRUE(disks[0].isSvf);
  EXPECT_EQ(disks[0].name, u"kept.svf");
  EXPECT_EQ(disks[0].size, 16.0 * kMiB);
  ASSERT_EQ(disks[0].vols.size(), 1u);
  EXPECT_EQ(disks[0].vols[0].letter, u"Z");
  EXPECT_TRUE(disks[0].vols[0].isCrypted);
  ASSERT_EQ(CallCode(plugin, u"eject", {S(disks[0].id)}), 0);
  EXPECT_TRUE(ReadInfos(plugin).empty());
}

TEST_F(PluginE2ETest, LabelDeleteAndEject) {
  const std::string stick_name = AddStick("eject.img", 64 * kMiB);
  IDispatch* plugin = CreatePlugin();
  ASSERT_EQ(CallCode(plugin, u"init", {}), 0);
  auto disks = ReadInfos(plugin);
  const std::u16string disk_id = FindDisk(disks, 64.0 * kMiB)->id;
  ASSERT_EQ(CallCode(plugin, u"initDisk", {S(disk_id)}), 0);
  disks = ReadInfos(plugin);
  ASSERT_EQ(CallCode(plugin, u"addVol", {S(FindDisk(disks, 64.0 * kMiB)->vols[0].id), S(u"pw"),
                                         B(true), I(16), B(true)}),
            0);
  Manager()->WaitForFormats();
  disks = ReadInfos(plugin);
  const std::u16string crypted_id = FindDisk(disks, 64.0 * kMiB)->vols[0].id;
  ASSERT_EQ(FindDisk(disks, 64.0 * kMiB)->vols[0].letter, u"Z");

  // A label set on the mounted volume reaches the header at unmount.
  const std::string device = m_settings.state_dir + "/letters/Z";
  ASSERT_EQ(RunProgram({"e2label", device, "Holiday"}), 0);
  ASSERT_EQ(CallCode(plugin, u"unmount", {S(crypted_id)}), 0);
  EXPECT_EQ(CallCode(plugin, u"refresh", {}), 0);
  disks = ReadInfos(plugin);
  EXPECT_EQ(FindDisk(disks, 64.0 * kMiB)->vols[0].label, u"Holiday");

  // A plain partition: added, then held busy, then deleted.
  const VolView free_region = FindDisk(disks, 64.0 * kMiB)->vols[1];
  ASSERT_TRUE(free_region.isFree);
  ASSERT_EQ(CallCode(plugin, u"addVol", {S(free_region.id), S(u""), B(false), I(12), B(true)}), 0);
  Manager()->WaitForFormats();
  disks = ReadInfos(plugin);
  const VolView* plain = nullptr;
  for (const VolView& v : FindDisk(disks, 64.0 * kMiB)->vols) {
    if (v.isNormal) plain = &v;
  }
  ASSERT_NE(plain, nullptr);
  ASSERT_EQ(plain->letter.size(), 1u);
  const char16_t plain_letter = plain->letter[0];
  const std::u16string plain_id = plain->id;
  {
    int fd = open((MountPoint(plain_letter) + "/busy").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(CallCode(plugin, u"delVol", {S(plain_id)}),
              static_cast<int32_t>(kErrorPartitionsOccupied));
    EXPECT_EQ(CallCode(plugin, u"restoreDisk", {S(disk_id), B(false)}),
              static_cast<int32_t>(kErrorPartitionsOccupied));
    EXPECT_EQ(CallCode(plugin, u"eject", {S(disk_id)}), static_cast<int32_t>(kErrorEjectFailed));
    EXPECT_TRUE(IsMountPoint(MountPoint(plain_letter)));  // still there, still usable
    close(fd);
  }
  ASSERT_EQ(CallCode(plugin, u"delVol", {S(plain_id)}), 0);
  EXPECT_FALSE(IsMountPoint(MountPoint(plain_letter)));
  disks = ReadInfos(plugin);
  for (const VolView& v : FindDisk(disks, 64.0 * kMiB)->vols) EXPECT_FALSE(v.isNormal);
  // The encrypted one goes too.
  ASSERT_EQ(CallCode(plugin, u"delVol", {S(crypted_id)}), 0);
  disks = ReadInfos(plugin);
  ASSERT_EQ(FindDisk(disks, 64.0 * kMiB)->vols.size(), 1u);
  EXPECT_TRUE(FindDisk(disks, 64.0 * kMiB)->vols[0].isFree);

  // Eject pulls the stick out: it leaves the list and its loop device goes.
  ASSERT_EQ(CallCode(plugin, u"eject", {S(disk_id)}), 0);
  EXPECT_EQ(FindDisk(ReadInfos(plugin), 64.0 * kMiB), nullptr);
  // (The daemon, which asked about the disk's mounts, lets go of it once it
  // sees the stick pulled; the loop device goes then.)
  bool detached = false;
  for (int i = 0; i < 100 && !detached; ++i) {
    detached = LoopBackingFile("/dev/" + stick_name).empty();
    if (!detached) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(detached);
  EXPECT_EQ(CallCode(plugin, u"eject", {S(disk_id)}), static_cast<int32_t>(E_FAIL));
}

TEST_F(PluginE2ETest, SvfCreateWithEveryLetterTakenKeepsTheFile) {
  IDispatch* plugin = CreatePlugin();
  ASSERT_EQ(CallCode(plugin, u"init", {}), 0);
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    ASSERT_EQ(symlink("/dev/null", (m_settings.state_dir + "/letters/" + letter).c_str()), 0);
  }
  const std::string image = m_dir->path() + "/noletter.svf";
  EXPECT_EQ(CallCode(plugin, u"createSvf", {S(Utf8ToUtf16(image)), S(u"pw"), I(16), B(true)}),
            static_cast<int32_t>(E_FAIL));
  struct stat st {};
  EXPECT_EQ(stat(image.c_str(), &st), 0);
  EXPECT_TRUE(ReadInfos(plugin).empty());
  Var letters;
  ASSERT_EQ(test::InvokeByName(plugin, u"getUsableLetters", DISPATCH_METHOD, {}, &letters.v), S_OK);
  EXPECT_EQ(test::Length(letters.v.pdispVal), 0);
}

// A child process that holds a block device open until it is killed, as a
// program reading a disk would.
class DeviceHolder {
 public:
  explicit DeviceHolder(const std::string& device) {
    int ready[2];
    if (pipe(ready) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      close(ready[0]);
      const int fd = open(device.c_str(), O_RDONLY);
      const char ok = fd >= 0 ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char ok = 'n';
    if (m_pid > 0 && read(ready[0], &ok, 1) == 1 && ok == 'y') m_holding = true;
    close(ready[0]);
  }
  ~DeviceHolder() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  bool holding() const { return m_holding; }

 private:
  pid_t m_pid = -1;
  bool m_holding = false;
};

// Every operation that rewrites a disk's layout, removes it or takes its
// volumes away, on a disk in each of the states where it must not go ahead:
// it answers with its error and the image is byte for byte what it was.
TEST_F(PluginE2ETest, LayoutOperationsRefuseADiskInUse) {
  // Stick 1: a plain ext4 partition at 1 MiB (16 MiB) and, 2 MiB + 512
  // before the end, the saved sector 0 of an older table (so restore-mbr
  // would have something to write back).
  const std::string plain_stick = AddStick("plain.img", 40 * kMiB, /*with_mbr=*/true);
  {
    LoopAttachOptions options;
    options.offset = kMiB;
    options.size_limit = 16 * kMiB;
    std::string device;
    ASSERT_EQ(AttachLoopDevice(m_images[plain_stick], options, &device), STATUS_SUCCESS);
    const int rc = RunProgram({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0",
                               device});
    DetachLoopDevice(device);
    ASSERT_EQ(rc, 0);
    std::vector<uint8_t> old_table = ReadAt(m_images[plain_stick], 0, 512);
    old_table[446 + 8] = 0x00;  // its partition started at 2 MiB
    old_table[446 + 9] = 0x10;
    int fd = open(m_images[plain_stick].c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, old_table.data(), 512, 40 * kMiB - 0x200200), 512);
    close(fd);
  }
  // Stick 2: converted with one encrypted partition mounted (formatted)
  // and one not.
  const std::string crypt_stick = AddStick("crypt.img", 48 * kMiB, /*with_mbr=*/true);

  IDispatch* plugin = CreatePlugin();
  ASSERT_EQ(CallCode(plugin, u"init", {}), 0);
  auto disks = ReadInfos(plugin);
  const DiskView* plain_disk = FindDisk(disks, 40.0 * kMiB);
  ASSERT_NE(plain_disk, nullptr);
  const std::u16string plain_id = plain_disk->id;
  ASSERT_TRUE(plain_disk->vols[0].isNormal);
  const std::u16string plain_vol = plain_disk->vols[0].id;
  ASSERT_EQ(plain_disk->vols[0].letter.size(), 1u);
  const char16_t plain_letter = plain_disk->vols[0].letter[0];
  ASSERT_TRUE(IsMountPoint(MountPoint(plain_letter)));  // the window front end maps it
  const std::string plain_device = RealPathOf(m_settings.state_dir + "/letters/" +
                                              static_cast<char>(plain_letter));
  ASSERT_FALSE(plain_device.empty());

  const std::u16string crypt_id = FindDisk(disks, 48.0 * kMiB)->id;
  ASSERT_EQ(CallCode(plugin, u"initDisk", {S(crypt_id)}), 0);
  disks = ReadInfos(plugin);
  ASSERT_EQ(CallCode(plugin, u"addVol", {S(FindDisk(disks, 48.0 * kMiB)->vols[0].id), S(u"idle"),
                                         B(true), I(16), B(false)}),
            0);
  disks = ReadInfos(plugin);
  ASSERT_EQ(CallCode(plugin, u"addVol", {S(FindDisk(disks, 48.0 * kMiB)->vols[1].id), S(u"pw"),
                                         B(true), I(16), B(true)}),
            0);
  Manager()->WaitForFormats();
  disks = ReadInfos(plugin);
  const DiskView* crypt_disk = FindDisk(disks, 48.0 * kMiB);
  ASSERT_NE(crypt_disk, nullptr);
  ASSERT_TRUE(crypt_disk->vols[0].isCrypted && crypt_disk->vols[1].isCrypted);
  const std::u16string idle_vol = crypt_disk->vols[0].id;
  const std::u16string mounted_vol = crypt_disk->vols[1].id;
  ASSERT_EQ(crypt_disk->vols[1].letter.size(), 1u);
  const char16_t crypt_letter = crypt_disk->vols[1].letter[0];
  const std::string crypt_mount = MountPoint(crypt_letter);
  ASSERT_TRUE(IsMountPoint(crypt_mount));
  ASSERT_TRUE(WriteFile(crypt_mount + "/held.txt", "held"));
  // Mounted again read-only: a file system that writes on its own (journal,
  // lazy table init) must not be taken for the operation writing.
  ASSERT_EQ(CallCode(plugin, u"unmount", {S(mounted_vol)}), 0);
  ASSERT_EQ(CallCode(plugin, u"mount",
                     {S(mounted_vol), S(u"pw"), S(std::u16string(1, crypt_letter)), B(true)}),
            0);
  ASSERT_TRUE(IsMountPoint(crypt_mount));

  // The plain volume mounted a second time, elsewhere (as a desktop
  // automount would); then held open by a program instead.
  const std::string elsewhere = m_dir->path() + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  std::optional<DeviceHolder> holder;
  std::optional<int> held_file;

  enum State { kMountedElsewhere, kHeldOpen, kEncryptedMounted, kEncryptedBusy, kHeader };
  const char* const state_names[] = {"plain volume mounted elsewhere", "plain volume held open",
                                     "encrypted partition mounted",
                                     "encrypted partition mounted and busy",
                                     "disk holds a header"};
  auto enter = [&](State state) {
    switch (state) {
      case kMountedElsewhere:
        ASSERT_EQ(mount(plain_device.c_str(), elsewhere.c_str(), "ext4", 0, nullptr), 0);
        break;
      case kHeldOpen:
        ASSERT_EQ(umount2(elsewhere.c_str(), 0), 0);
        holder.emplace(plain_device);
        ASSERT_TRUE(holder->holding());
        break;
      case kEncryptedMounted:
        holder.reset();
        break;
      case kEncryptedBusy:
        held_file = open((crypt_mount + "/held.txt").c_str(), O_RDONLY);
        ASSERT_GE(*held_file, 0);
        break;
      case kHeader:
        close(*held_file);
        ASSERT_EQ(CallCode(plugin, u"unmount", {S(mounted_vol)}), 0);
        break;
    }
  };
  const int32_t occupied = static_cast<int32_t>(kErrorPartitionsOccupied);
  struct Case {
    State state;
    const char* operation;
    std::function<int32_t()> run;
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {kMountedElsewhere, "convert", [&] { return CallCode(plugin, u"initDisk", {S(plain_id)}); }, occupied},
      {kMountedElsewhere, "delete", [&] { return CallCode(plugin, u"delVol", {S(plain_vol)}); }, occupied},
      {kMountedElsewhere, "restore",
       [&] { return CallCode(plugin, u"restoreDisk", {S(plain_id), B(false)}); }, occupied},
      {kMountedElsewhere, "restore-mbr", [&] { return CallCode(plugin, u"restoreMbr", {S(plain_id)}); },
       occupied},
      {kMountedElsewhere, "wizard", [&] { return Wizard(plain_id, {{16, true, u"w"}}); }, occupied},
      {kMountedElsewhere, "eject", [&] { return CallCode(plugin, u"eject", {S(plain_id)}); },
       static_cast<int32_t>(kErrorEjectFailed)},
      {kHeldOpen, "convert", [&] { return CallCode(plugin, u"initDisk", {S(plain_id)}); }, occupied},
      {kHeldOpen, "delete", [&] { return CallCode(plugin, u"delVol", {S(plain_vol)}); }, occupied},
      {kHeldOpen, "restore", [&] { return CallCode(plugin, u"restoreDisk", {S(plain_id), B(true)}); },
       occupied},
      {kHeldOpen, "restore-mbr", [&] { return CallCode(plugin, u"restoreMbr", {S(plain_id)}); },
       occupied},
      {kHeldOpen, "wizard", [&] { return Wizard(plain_id, {{16, false, nullptr}}); }, occupied},
      {kHeldOpen, "eject", [&] { return CallCode(plugin, u"eject", {S(plain_id)}); },
       static_cast<int32_t>(kErrorEjectFailed)},
      {kEncryptedMounted, "convert", [&] { return CallCode(plugin, u"initDisk", {S(crypt_id)}); },
       occupied},
      {kEncryptedMounted, "delete (another partition)",
       [&] { return CallCode(plugin, u"delVol", {S(idle_vol)}); }, occupied},
      {kEncryptedMounted, "delete (the mounted one)",
       [&] { return CallCode(plugin, u"delVol", {S(mounted_vol)}); }, occupied},
      {kEncryptedMounted, "restore-mbr", [&] { return CallCode(plugin, u"restoreMbr", {S(crypt_id)}); },
       occupied},
      {kEncryptedMounted, "wizard", [&] { return Wizard(crypt_id, {{16, true, u"w"}}); }, occupied},
      // Restore and eject unmount the partitions first; one in use stops them.
      {kEncryptedBusy, "restore",
       [&] { return CallCode(plugin, u"restoreDisk", {S(crypt_id), B(false)}); },
       static_cast<int32_t>(kErrorUnmountFailed)},
      {kEncryptedBusy, "eject", [&] { return CallCode(plugin, u"eject", {S(crypt_id)}); },
       static_cast<int32_t>(kErrorUnmountFailed)},
      // Converting again would overwrite the saved MBR with the header's table.
      {kHeader, "convert", [&] { return CallCode(plugin, u"initDisk", {S(crypt_id)}); },
       static_cast<int32_t>(kErrorInitCryptDisk)},
      {kHeader, "wizard", [&] { return Wizard(crypt_id, {{16, true, u"w"}}); },
       static_cast<int32_t>(kErrorInitCryptDisk)},
  };
  State current = kHeader;
  bool first = true;
  std::string before;
  for (const Case& c : cases) {
    const std::string& stick = c.state <= kHeldOpen ? plain_stick : crypt_stick;
    if (first || c.state != current) {
      current = c.state;
      first = false;
      enter(current);
      if (HasFatalFailure()) return;
      before = Image(stick);
    }
    SCOPED_TRACE(std::string(state_names[c.state]) + ": " + c.operation);
    EXPECT_EQ(c.run(), c.expected);
    std::string after = Image(stick);
    EXPECT_TRUE(after == before) << "the image changed";
    before = std::move(after);
  }
  // What was in use still works.
  EXPECT_TRUE(IsMountPoint(MountPoint(plain_letter)));
  disks = ReadInfos(plugin);
  ASSERT_NE(FindDisk(disks, 48.0 * kMiB), nullptr);
  ASSERT_EQ(CallCode(plugin, u"mount", {S(mounted_vol), S(u"pw"), S(u"K"), B(false)}), 0);
  EXPECT_EQ(ReadFile(MountPoint(u'K') + "/held.txt"), "held");
  ASSERT_EQ(CallCode(plugin, u"unmount", {S(mounted_vol)}), 0);
}

// A mount needs a free letter, checked before anything is sent; and when
// the daemon mounts but cannot link the letter after all, the mount is taken
// back, so the partition can be mounted again at once.
TEST_F(PluginE2ETest, MountNeedsAFreeLetterAndLeavesNothingWhenItFails) {
  AddStick("letters.img", 64 * kMiB);
  IDispatch* plugin = CreatePlugin();
  ASSERT_EQ(CallCode(plugin, u"init", {}), 0);
  auto disks = ReadInfos(plugin);
  const std::u16string disk_id = FindDisk(disks, 64.0 * kMiB)->id;
  ASSERT_EQ(CallCode(plugin, u"initDisk", {S(disk_id)}), 0);
  for (int i = 0; i < 2; ++i) {
    disks = ReadInfos(plugin);
    const VolView& free_region = FindDisk(disks, 64.0 * kMiB)->vols.back();
    ASSERT_TRUE(free_region.isFree);
    ASSERT_EQ(CallCode(plugin, u"addVol", {S(free_region.id), S(u"pw"), B(true), I(16), B(false)}), 0);
  }
  disks = ReadInfos(plugin);
  const std::u16string first = FindDisk(disks, 64.0 * kMiB)->vols[0].id;
  const std::u16string second = FindDisk(disks, 64.0 * kMiB)->vols[1].id;
  const std::string letters = m_settings.state_dir + "/letters/";

  // A letter taken by something else, and no letter at all: refused before
  // anything is sent.
  ASSERT_EQ(symlink("/dev/null", (letters + "M").c_str()), 0);
  EXPECT_EQ(CallCode(plugin, u"mount", {S(first), S(u"pw"), S(u"M"), B(false)}),
            static_cast<int32_t>(kErrorLetterTaken));
  EXPECT_EQ(CallCode(plugin, u"mount", {S(first), S(u"pw"), S(u""), B(false)}),
            static_cast<int32_t>(kErrorNoLetter));
  EXPECT_EQ(ReadInfos(plugin)[0].vols[0].letter, u"");
  // Nothing stayed mounted in the daemon: a free letter mounts it now.
  ASSERT_EQ(CallCode(plugin, u"mount", {S(first), S(u"pw"), S(u"N"), B(false)}), 0);
  EXPECT_EQ(CallCode(plugin, u"mount", {S(first), S(u"pw"), S(u"O"), B(false)}),
            static_cast<int32_t>(kErrorAlreadyMounted));
  ASSERT_EQ(CallCode(plugin, u"unmount", {S(first)}), 0);

  // A letter the daemon holds while its link is gone looks free here; the
  // daemon's link then fails, and the mount it made is undone.
  ASSERT_EQ(CallCode(plugin, u"mount", {S(second), S(u"pw"), S(u"P"), B(false)}), 0);
  ASSERT_EQ(unlink((letters + "P").c_str()), 0);
  EXPECT_NE(CallCode(plugin, u"mount", {S(first), S(u"pw"), S(u"P"), B(false)}), 0);
  EXPECT_EQ(ReadInfos(plugin)[0].vols[0].letter, u"");
  ASSERT_EQ(CallCode(plugin, u"mount", {S(first), S(u"pw"), S(u"R"), B(false)}), 0);
  EXPECT_EQ(ReadInfos(plugin)[0].vols[0].letter, u"R");
  ASSERT_EQ(CallCode(plugin, u"unmount", {S(first)}), 0);
  ASSERT_EQ(CallCode(plugin, u"unmount", {S(second)}), 0);
}

// New partitions must fit before anything is written: not over the MBR
// backup, the header or another partition. The last offered byte is the one
// before the backup, so filling the last region keeps the old table.
TEST_F(PluginE2ETest, NewPartitionsMustFitAndTheMbrBackupSurvivesAFullDisk) {
  const std::string stick = AddStick("fit.img", 32 * kMiB, /*with_mbr=*/true);
  const std::vector<uint8_t> original_mbr = ReadAt(m_images[stick], 0, 512);
  const std::string wizard_stick = AddStick("fit-wizard.img", 64 * kMiB);
  const std::string full_stick = AddStick("full-wizard.img", 80 * kMiB, /*with_mbr=*/true);
  const std::vector<uint8_t> full_mbr = ReadAt(m_images[full_stick], 0, 512);
  IDispatch* plugin = CreatePlugin();
  ASSERT_EQ(CallCode(plugin, u"init", {}), 0);
  auto disks = ReadInfos(plugin);
  ASSERT_NE(FindDisk(disks, 32.0 * kMiB), nullptr);
  ASSERT_NE(FindDisk(disks, 64.0 * kMiB), nullptr);
  const std::u16string disk_id = FindDisk(disks, 32.0 * kMiB)->id;
  const std::u16string wizard_id = FindDisk(disks, 64.0 * kMiB)->id;
  ASSERT_NE(FindDisk(disks, 80.0 * kMiB), nullptr);
  const std::u16string full_id = FindDisk(disks, 80.0 * kMiB)->id;

  // The wizard checks the whole list before it converts anything.
  struct WizardCase {
    const char* name;
    std::vector<WizardItem> items;
  };
  for (const WizardCase& c : {WizardCase{"40M + 40M on 64M", {{40, true, u"a"}, {40, true, u"b"}}},
                              WizardCase{"30M + 32M reaches the header", {{30, true, u"a"}, {32, false, nullptr}}},
                              WizardCase{"62M reaches the header", {{62, true, u"a"}}},
                              WizardCase{"61M first, then more", {{61, true, u"a"}, {10, true, u"b"}}},
                              WizardCase{"two plain partitions on a removable disk",
                                         {{16, false, nullptr}, {16, false, nullptr}}}}) {
    SCOPED_TRACE(c.name);
    const std::string before = Image(wizard_stick);
    EXPECT_NE(Wizard(wizard_id, c.items), 0);
    EXPECT_TRUE(Image(wizard_stick) == before) << "the image changed";
  }
  EXPECT_EQ(Wizard(wizard_id, {{40, true, u"a"}, {40, true, u"b"}}),
            static_cast<int32_t>(kErrorPartitionSize));

  // All the wizard offers (disk MiB - 3) is taken: the last partition stops
  // before the MBR copy, which survives the partition being filled.
  ASSERT_EQ(Wizard(full_id, {{20, true, u"a"}, {57, true, u"b"}}), 0);
  {
    disks = ReadInfos(plugin);
    const DiskView* full = FindDisk(disks, 80.0 * kMiB);
    ASSERT_NE(full, nullptr);
    ASSERT_EQ(full->vols.size(), 2u);
    EXPECT_EQ(full->vols[0].size, 20.0 * kMiB);
    EXPECT_EQ(full->vols[1].size, 57.0 * kMiB - 512);
    const std::u16string last = full->vols[1].id;
    ASSERT_EQ(CallCode(plugin, u"mount", {S(last), S(u"b"), S(u"G"), B(false)}), 0);
    const int fd = open((m_settings.state_dir + "/letters/G").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> ones(57 * kMiB - 512, 0xFF);
    EXPECT_EQ(write(fd, ones.data(), ones.size()), static_cast<ssize_t>(ones.size()));
    EXPECT_EQ(fsync(fd), 0);
    close(fd);
    ASSERT_EQ(CallCode(plugin, u"unmount", {S(last)}), 0);
    EXPECT_EQ(ReadAt(m_images[full_stick], 80 * kMiB - 0x200200, 512), full_mbr);
    ASSERT_EQ(CallCode(plugin, u"restoreMbr", {S(full_id)}), 0);
    EXPECT_EQ(ReadAt(m_images[full_stick], 0, 512), full_mbr);
  }

  ASSERT_EQ(CallCode(plugin, u"initDisk", {S(disk_id)}), 0);
  disks = ReadInfos(plugin);
  const VolView region = FindDisk(disks, 32.0 * kMiB)->vols[0];
  ASSERT_TRUE(region.isFree);
  EXPECT_EQ(region.size, 32.0 * kMiB - 0x200200 - kMiB);  // ends where the backup begins
  // The region's size in whole MiB, rounded up, would cover the backup.
  {
    const std::string before = Image(stick);
    EXPECT_EQ(CallCode(plugin, u"addVol", {S(region.id), S(u"pw"), B(true), I(29), B(false)}),
              static_cast<int32_t>(kErrorPartitionSize));
    EXPECT_EQ(CallCode(plugin, u"addVol", {S(region.id), S(u""), B(false), I(29), B(false)}),
              static_cast<int32_t>(kErrorPartitionSize));
    EXPECT_TRUE(Image(stick) == before) << "the image changed";
  }
  ASSERT_EQ(CallCode(plugin, u"addVol", {S(region.id), S(u"pw"), B(true), I(28), B(false)}), 0);
  disks = ReadInfos(plugin);
  const VolView full = FindDisk(disks, 32.0 * kMiB)->vols[0];
  ASSERT_TRUE(full.isCrypted);
  // Over an existing partition: refused, nothing written.
  {
    const std::string before = Image(stick);
    EXPECT_EQ(CallCode(plugin, u"addVol", {S(full.id), S(u"pw"), B(true), I(10), B(false)}),
              static_cast<int32_t>(kErrorPartitionSize));
    EXPECT_TRUE(Image(stick) == before) << "the image changed";
  }
  // Fill the whole partition, then the old table still comes back.
  ASSERT_EQ(CallCode(plugin, u"mount", {S(full.id), S(u"pw"), S(u"F"), B(false)}), 0);
  {
    const int fd = open((m_settings.state_dir + "/letters/F").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> ones(kMiB, 0xFF);
    for (int i = 0; i < 28; ++i) ASSERT_EQ(write(fd, ones.data(), ones.size()), static_cast<ssize_t>(kMiB));
    EXPECT_EQ(fsync(fd), 0);
    close(fd);
  }
  ASSERT_EQ(CallCode(plugin, u"unmount", {S(full.id)}), 0);
  ASSERT_EQ(CallCode(plugin, u"restoreMbr", {S(disk_id)}), 0);
  EXPECT_EQ(ReadAt(m_images[stick], 0, 512), original_mbr);
}

// Image paths: an image is known by its device and inode, whatever the
// spelling, so a mounted one is never created over nor mounted twice; a
// path that does not fit its field is refused, never cut short.
TEST_F(PluginE2ETest, ImagePathsAreFilesNotSpellings) {
  IDispatch* plugin = CreatePlugin();
  ASSERT_EQ(CallCode(plugin, u"init", {}), 0);
  const std::string dir = m_dir->path();
  const std::string image = dir + "/live.svf";
  ASSERT_EQ(CallCode(plugin, u"createSvf", {S(Utf8ToUtf16(image)), S(u"pw"), I(16), B(true)}), 0);
  Manager()->WaitForFormats();
  ASSERT_TRUE(WriteFile(MountPoint(u'Z') + "/data.txt", "live data"));
  ASSERT_EQ(symlink(image.c_str(), (dir + "/alias.svf").c_str()), 0);
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
  struct stat live_before {};
  ASSERT_EQ(stat(image.c_str(), &live_before), 0);

  const std::string base = dir + "/";
  const std::string fits = base + std::string(259 - base.size() - 4, 'n') + ".svf";  // 259 units
  const std::string too_long = base + std::string(260 - base.size() - 4, 'n') + ".svf";
  ASSERT_EQ(fits.size(), 259u);
  struct Case {
    const char* name;
    const char16_t* method;
    std::string path;
    int32_t expected;
  };
  const int32_t mounted = static_cast<int32_t>(kErrorSvfMounted);
  const std::vector<Case> cases = {
      {"create over the mounted image", u"createSvf", image, mounted},
      {"create over it through a link", u"createSvf", dir + "/alias.svf", mounted},
      {"create over it spelt with ..", u"createSvf", dir + "/sub/../live.svf", mounted},
      {"mount it again through a link", u"mountSvf", dir + "/alias.svf", mounted},
      {"mount it again spelt with ..", u"mountSvf", dir + "/sub/../live.svf", mounted},
      {"create with a name of 260 units", u"createSvf", too_long, static_cast<int32_t>(E_FAIL)},
      {"create with a name of 259 units", u"createSvf", fits, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<VARIANT> args = {S(Utf8ToUtf16(c.path)), S(u"pw")};
    if (std::u16string(c.method) == u"createSvf") {
      args.push_back(I(16));
    } else {
      args.push_back(S(u"K"));
    }
    args.push_back(B(false));
    EXPECT_EQ(CallCode(plugin, c.method, std::move(args)), c.expected);
  }
  // The live image was neither cut nor replaced (its volume may still be
  // writing to it) and still serves its volume.
  struct stat live_after {};
  ASSERT_EQ(stat(image.c_str(), &live_after), 0);
  EXPECT_EQ(live_after.st_ino, live_before.st_ino);
  EXPECT_GE(live_after.st_size, live_before.st_size);
  EXPECT_EQ(ReadFile(MountPoint(u'Z') + "/data.txt"), "live data");
  EXPECT_FALSE(IsMountPoint(MountPoint(u'K')));
  EXPECT_EQ(ReadInfos(plugin).size(), 1u);
  // Nothing was made under the long name or a name cut from it.
  struct stat st {};
  EXPECT_NE(stat(too_long.c_str(), &st), 0);
  EXPECT_NE(stat(too_long.substr(0, 259).c_str(), &st), 0);
  EXPECT_EQ(stat(fits.c_str(), &st), 0);
}

}  // namespace
}  // namespace sarvo
