// The daemon's installation as a service: install and start, a running
// daemon of the right version kept, another version replaced, a stopped
// one reinstalled, a foreign file never touched, the failure codes, and
// the teardown rules.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "driver/platform/run_program.h"
#include "plugin/driver_client.h"
#include "plugin/driver_version.h"
#include "plugin/service/driver_manager.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

class DriverManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& d = dir_.path();
    settings_.control_socket = d + "/control";
    settings_.state_dir = d + "/state";
    settings_.drives_root = d + "/drives";
    settings_.driver_dir = d + "/lib";
    group* g = getgrgid(getegid());
    settings_.group = g ? g->gr_name : "root";
    image_ = EmbeddedDriverImage();
  }
  void TearDown() override {
    StopAny();
    test::CleanUpUnder(dir_.path());
  }

  int RunningPid() {
    CDriverClient client(settings_.control_socket);
    if (client.Open() != nwk::S_OK || client.Noop() != nwk::S_OK) return -1;
    return client.ServerPid();
  }
  void StopAny() { test::StopDaemonAt(settings_.control_socket); }
  CDriverManager Manager(std::span<const uint8_t> image) {
    CDriverManager manager(settings_, image);
    manager.SetPolling(50, 10000);
    return manager;
  }
  std::string Version(const std::string& path) {
    DriverVersion version;
    return ReadDriverVersion(path, &version) ? version.version : "";
  }

  test::TempDir dir_;
  PluginSettings settings_;
  std::span<const uint8_t> image_;
};

TEST_F(DriverManagerTest, EmbeddedImageIsThisVersionsDaemon) {
  ASSERT_GT(image_.size(), 4096u);
  EXPECT_EQ(std::vector<uint8_t>(image_.begin(), image_.end()), ReadAll(SARVOD_PATH));
  bool version_ok = false;
  EXPECT_TRUE(DriverFileIsOurs(SARVOD_PATH, &version_ok));
  EXPECT_TRUE(version_ok);
  EXPECT_TRUE(DriverFileIsOurs(SARVOD_OLD_PATH, &version_ok));
  EXPECT_FALSE(version_ok);
  EXPECT_FALSE(DriverFileIsOurs("/bin/true", &version_ok));
}

TEST_F(DriverManagerTest, FreshInstallStartsAndTeardownStopsAndRemoves) {
  CDriverManager manager = Manager(image_);
  DriverState state;
  ASSERT_EQ(EnsureDriver(&manager, &state), nwk::S_OK);
  EXPECT_EQ(state.ready, 0u);  // it was not running before
  EXPECT_TRUE(Exists(manager.BinaryPath()));
  EXPECT_EQ(Version(manager.BinaryPath()), "0.1.6");
  struct stat st {};
  ASSERT_EQ(stat(manager.BinaryPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const int pid = RunningPid();
  ASSERT_GT(pid, 0);

  // A second start-up finds it running and keeps it.
  DriverState again;
  ASSERT_EQ(EnsureDriver(&manager, &again), nwk::S_OK);
  EXPECT_EQ(again.ready, 1u);
  EXPECT_EQ(RunningPid(), pid);

  TeardownDriver(&manager, &again, /*still_mounted=*/false);
  EXPECT_FALSE(Exists(manager.BinaryPath()));
  EXPECT_FALSE(Exists(manager.RecordPath()));
  EXPECT_EQ(RunningPid(), -1);
  EXPECT_TRUE(test::ProcessGone(pid));
}

TEST_F(DriverManagerTest, StillMountedKeepsTheDaemonButDeletesTheService) {
  CDriverManager manager = Manager(image_);
  DriverState state;
  ASSERT_EQ(EnsureDriver(&manager, &state), nwk::S_OK);
  const int pid = RunningPid();
  TeardownDriver(&manager, &state, /*still_mounted=*/true);
  EXPECT_EQ(state.stillMounted, 1u);
  EXPECT_EQ(RunningPid(), pid);
  // The service stays marked for deletion while its daemon runs; the next
  // start-up uses the running daemon as it is.
  std::ifstream record(manager.RecordPath());
  std::string text((std::istreambuf_iterator<char>(record)), {});
  EXPECT_NE(text.find("DeleteFlag=1"), std::string::npos);
  EXPECT_FALSE(Exists(manager.BinaryPath()));
  DriverState next;
  ASSERT_EQ(EnsureDriver(&manager, &next), nwk::S_OK);
  EXPECT_EQ(next.ready, 1u);
  EXPECT_EQ(next.deleteFlag, 1u);
  EXPECT_EQ(RunningPid(), pid);

  // Once it has stopped, the stale service is replaced by a fresh one.
  StopAny();
  DriverState fresh;
  ASSERT_EQ(EnsureDriver(&manager, &fresh), nwk::S_OK);
  EXPECT_EQ(fresh.ready, 0u);
  EXPECT_GT(RunningPid(), 0);
  EXPECT_TRUE(Exists(manager.BinaryPath()));
}

TEST_F(DriverManagerTest, OtherVersionRunningIsReplaced) {
  const std::vector<uint8_t> old_image = ReadAll(SARVOD_OLD_PATH);
  CDriverManager old_manager = Manager(old_image);
  ASSERT_EQ(old_manager.InstallDriver(), nwk::S_OK);
  const int old_pid = RunningPid();
  ASSERT_GT(old_pid, 0);
  EXPECT_EQ(Version(old_manager.BinaryPath()), "0.1.5");

  CDriverManager manager = Manager(image_);
  DriverState state;
  ASSERT_EQ(EnsureDriver(&manager, &state), nwk::S_OK);
  EXPECT_EQ(state.ready, 0u);
  EXPECT_TRUE(test::ProcessGone(old_pid));
  const int pid = RunningPid();
  EXPECT_GT(pid, 0);
  EXPECT_NE(pid, old_pid);
  EXPECT_EQ(Version(manager.BinaryPath()), "0.1.6");
}

TEST_F(DriverManagerTest, InstalledButStoppedIsReinstalled) {
  CDriverManager manager = Manager(image_);
  ASSERT_EQ(manager.InstallDriver(), nwk::S_OK);
  ASSERT_EQ(manager.StopDriver(), nwk::S_OK);
  EXPECT_EQ(RunningPid(), -1);
  DriverState state;
  ASSERT_EQ(EnsureDriver(&manager, &state), nwk::S_OK);
  EXPECT_GT(RunningPid(), 0);
  EXPECT_EQ(state.needReboot, 0u);
}

TEST_F(DriverManagerTest, ForeignServiceIsNeverTouched) {
  std::filesystem::create_directories(settings_.driver_dir);
  const std::string foreign = settings_.driver_dir + "/sarvod";
  std::filesystem::copy_file("/bin/true", foreign);
  const std::string record = settings_.driver_dir + "/Sarvo.service";
  std::ofstream(record) << "BinaryPath=" << foreign << "\nDeleteFlag=0\n";
  const std::vector<uint8_t> before = ReadAll(foreign);

  CDriverManager manager = Manager(image_);
  DriverState state;
  EXPECT_EQ(EnsureDriver(&manager, &state), kErrorNotOurs);
  EXPECT_EQ(state.isOurs, 0u);
  TeardownDriver(&manager, &state, false);
  EXPECT_TRUE(Exists(record));
  EXPECT_EQ(ReadAll(foreign), before);
}

TEST_F(DriverManagerTest, ServiceMarkedForDeletionIsUsedAndLeftAlone) {
  CDriverManager manager = Manager(image_);
  ASSERT_EQ(manager.InstallDriver(), nwk::S_OK);
  std::ofstream(manager.RecordPath()) << "BinaryPath=" << manager.BinaryPath()
                                      << "\nDeleteFlag=1\n";
  DriverState state;
  ASSERT_EQ(EnsureDriver(&manager, &state), nwk::S_OK);
  EXPECT_EQ(state.ready, 1u);
  EXPECT_EQ(state.deleteFlag, 1u);
  const int pid = RunningPid();
  TeardownDriver(&manager, &state, false);
  EXPECT_TRUE(Exists(manager.RecordPath()));
  EXPECT_EQ(RunningPid(), pid);
}

// The service record a package ships beside its daemon, naming its
// systemd unit.
class SystemServiceTest : public DriverManagerTest {
 protected:
  void Ship(const std::string& daemon) {
    std::filesystem::create_directories(settings_.driver_dir);
    binary_ = settings_.driver_dir + "/sarvod";
    std::filesystem::copy_file(daemon, binary_);
    record_ = settings_.driver_dir + "/Sarvo.service";
    std::ofstream(record_) << "BinaryPath=" << binary_ << "\nDeleteFlag=0\nUnit=sarvod.service\n";
    struct stat st {};
    stat(binary_.c_str(), &st);
    inode_ = st.st_ino;
    record_text_ = ReadAll(record_);
  }
  CDriverManager Managed(bool systemd_runs) {
    CDriverManager manager = Manager(image_);
    const std::string run_dir = dir_.path() + "/systemd";
    if (systemd_runs) std::filesystem::create_directories(run_dir);
    manager.SetSystemdRunDir(run_dir);
    return manager;
  }
  // The daemon as systemd would run it.
  int StartAsTheSystem() {
    RunProgram({binary_, "--control", settings_.control_socket, "--state-dir", settings_.state_dir,
                "--drives-root", settings_.drives_root, "--group", settings_.group,
                "--emulated-dir", dir_.path() + "/emulated"});
    return RunningPid();
  }
  // Neither the record nor the binary was written, replaced or removed.
  void ExpectUntouched() {
    struct stat st {};
    ASSERT_EQ(stat(binary_.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode_);
    EXPECT_EQ(ReadAll(record_), record_text_);
    EXPECT_FALSE(Exists(binary_ + ".new"));
  }
  std::string binary_, record_;
  ino_t inode_ = 0;
  std::vector<uint8_t> record_text_;
};

TEST_F(SystemServiceTest, RunningUnderSystemdIsUsedAndNeverStoppedOrRemoved) {
  Ship(SARVOD_PATH);
  const int pid = StartAsTheSystem();
  ASSERT_GT(pid, 0);
  CDriverManager manager = Managed(/*systemd_runs=*/true);
  EXPECT_EQ(manager.ManagedUnit(), "sarvod.service");
  DriverState state;
  ASSERT_EQ(EnsureDriver(&manager, &state), nwk::S_OK);
  EXPECT_EQ(state.ready, 1u);
  TeardownDriver(&manager, &state, /*still_mounted=*/false);
  EXPECT_EQ(RunningPid(), pid);
  ExpectUntouched();
  // Nor when the plug-in's own teardown path runs for a run that started it.
  EXPECT_EQ(manager.UninstallDriver(true), nwk::S_OK);
  EXPECT_EQ(RunningPid(), pid);
  ExpectUntouched();
}

TEST_F(SystemServiceTest, StoppedWithoutSystemdIsSpawnedInPlaceAndStoppedAfter) {
  Ship(SARVOD_PATH);
  CDriverManager manager = Managed(/*systemd_runs=*/false);
  DriverState state;
  ASSERT_EQ(EnsureDriver(&manager, &state), nwk::S_OK);
  EXPECT_EQ(state.ready, 0u);
  const int pid = RunningPid();
  ASSERT_GT(pid, 0);
  ExpectUntouched();
  TeardownDriver(&manager, &state, /*still_mounted=*/false);
  EXPECT_TRUE(test::ProcessGone(pid));
  ExpectUntouched();
}

TEST_F(SystemServiceTest, FailuresLeaveTheSystemsFilesAlone) {
  {
    // systemd runs but cannot start the unit (here: no such unit, or no
    // systemd to ask): the start fails, nothing of ours is installed.
    Ship(SARVOD_PATH);
    std::ofstream(record_) << "BinaryPath=" << binary_
                           << "\nDeleteFlag=0\nUnit=sarvo-no-such-unit.service\n";
    record_text_ = ReadAll(record_);
    CDriverManager manager = Managed(/*systemd_runs=*/true);
    DriverState state;
    EXPECT_EQ(EnsureDriver(&manager, &state), kErrorStartFailed);
    EXPECT_EQ(RunningPid(), -1);
    ExpectUntouched();
    std::filesystem::remove_all(settings_.driver_dir);
  }
  {
    // A system daemon of another version is not replaced by ours.
    Ship(SARVOD_OLD_PATH);
    CDriverManager manager = Managed(/*systemd_runs=*/false);
    DriverState state;
    EXPECT_EQ(EnsureDriver(&manager, &state), kErrorReplaceRunning);
    EXPECT_EQ(state.needReboot, 1u);
    EXPECT_EQ(RunningPid(), -1);
    TeardownDriver(&manager, &state, false);
    ExpectUntouched();
  }
}

TEST_F(DriverManagerTest, FailureCodes) {
  {
    // The binary cannot be written: its path is a folder.
    std::filesystem::create_directories(settings_.driver_dir + "/sarvod/inside");
    CDriverManager manager = Manager(image_);
    DriverState state;
    EXPECT_EQ(EnsureDriver(&manager, &state), kErrorWriteDriver);
    EXPECT_FALSE(Exists(manager.RecordPath()));
    std::filesystem::remove_all(settings_.driver_dir);
  }
  {
    // A daemon that does not start: the half-made service is removed.
    const std::vector<uint8_t> broken = ReadAll("/bin/false");
    CDriverManager manager = Manager(broken);
    DriverState state;
    EXPECT_EQ(EnsureDriver(&manager, &state), kErrorStartFailed);
    EXPECT_FALSE(Exists(manager.RecordPath()));
    EXPECT_FALSE(Exists(manager.BinaryPath()));
  }
  {
    // The drivers folder cannot be made.
    settings_.driver_dir = "/proc/sarvo-cannot-be-here";
    CDriverManager manager = Manager(image_);
    DriverState state;
    EXPECT_EQ(EnsureDriver(&manager, &state), kErrorSystemPath);
  }
}


// A record planted in the drivers folder: whatever it names outside the
// folder (or through a link out of it) is neither deleted nor run, with or
// without DeleteFlag, and a program of another maker in the folder is never
// taken for ours because of the flag.
TEST_F(DriverManagerTest, PlantedRecordsNeverDeleteOrRunAnythingOutsideTheFolder) {
  const std::string victim = dir_.path() + "/victim";
  const std::string marker = dir_.path() + "/ran";
  const std::string program = dir_.path() + "/program.sh";
  std::ofstream(program) << "#!/bin/sh\ntouch '" << marker << "'\n";
  chmod(program.c_str(), 0755);
  struct Case {
    const char* what;
    std::string binary;  // BinaryPath of the record
    std::string extra;   // more record lines
    const char* link;    // a link in the folder named this, to the victim
  } cases[] = {
      {"outside, marked for deletion", victim, "DeleteFlag=1\n", nullptr},
      {"outside, not marked", victim, "DeleteFlag=0\n", nullptr},
      {"outside via ..", settings_.driver_dir + "/../victim", "DeleteFlag=1\n", nullptr},
      {"a link in the folder", settings_.driver_dir + "/sarvod", "DeleteFlag=1\n", "sarvod"},
      {"a unit's program outside", program, "DeleteFlag=1\nUnit=sarvo-no-such.service\n",
       nullptr},
      {"a unit's program outside, not marked", program, "DeleteFlag=0\nUnit=x.service\n",
       nullptr},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(settings_.driver_dir);
    std::filesystem::create_directories(settings_.driver_dir);
    std::ofstream(victim) << "keep";
    unlink(marker.c_str());
    if (c.link != nullptr) {
      ASSERT_EQ(symlink(victim.c_str(), (settings_.driver_dir + "/" + c.link).c_str()), 0);
    }
    const std::string record = settings_.driver_dir + "/Sarvo.service";
    std::ofstream(record) << "BinaryPath=" << c.binary << "\n" << c.extra;
    CDriverManager manager = Manager(image_);
    manager.SetSystemdRunDir(dir_.path() + "/no-systemd");
    DriverState state;
    EXPECT_EQ(EnsureDriver(&manager, &state), kErrorNotOurs) << c.what;
    EXPECT_EQ(state.isOurs, 0u) << c.what;
    TeardownDriver(&manager, &state, false);
    EXPECT_EQ(manager.UninstallDriver(true), kErrorNotOurs) << c.what;
    std::ifstream in(victim);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "keep") << c.what;
    EXPECT_TRUE(Exists(record)) << c.what;
    EXPECT_FALSE(Exists(marker)) << c.what << ": the record's program ran";
    EXPECT_EQ(RunningPid(), -1) << c.what;
  }
  // Marked for deletion, in the folder, but another maker's program.
  std::filesystem::remove_all(settings_.driver_dir);
  std::filesystem::create_directories(settings_.driver_dir);
  const std::string foreign = settings_.driver_dir + "/sarvod";
  std::filesystem::copy_file("/bin/true", foreign);
  std::ofstream(settings_.driver_dir + "/Sarvo.service")
      << "BinaryPath=" << foreign << "\nDeleteFlag=1\n";
  CDriverManager manager = Manager(image_);
  DriverState state;
  EXPECT_EQ(EnsureDriver(&manager, &state), kErrorNotOurs);
  TeardownDriver(&manager, &state, false);
  EXPECT_TRUE(Exists(foreign));
}

}  // namespace
}  // namespace sarvo
