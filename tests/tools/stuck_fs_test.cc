// Nothing on the machine freezes Sarvo: a foreign FUSE file system stops
// answering (a stand-in server, tests/support/stuck_fuse_server.cc) while a
// loop device is attached over its file and an ext4 file system on that
// loop device is mounted with data not yet written; another process holds
// the file open, and a stale emulated-stick registration names that loop
// device. From then on a global sync() and any stat of the file wait for
// ever. sarvoctl, with its own daemon and folders, must still list, make,
// convert, partition, mount, unmount and eject an emulated stick of ours and
// plug it in again, each within a generous bound; a run that does not end
// fails the test (the bound is no timing target).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/platform/loop_device.h"
#include "driver/platform/mount_point.h"
#include "driver/platform/run_program.h"
#include "driver/platform/volume_probe.h"
#include "tests/support/bounded_run.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long one sarvoctl command may take before the test calls it stuck.
constexpr auto kBound = std::chrono::seconds(60);

using Result = test::BoundedResult;
using test::WaitForChild;

// Starts a child that runs fn and exits with its result.
template <typename Fn>
pid_t Spawn(Fn fn) {
  const pid_t pid = fork();
  if (pid == 0) _exit(fn());
  return pid;
}

// Runs sarvoctl with the environment given and at most kBound of time; one
// that cannot die goes to *leftovers, reaped once the file system is aborted.
Result RunCtlBounded(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::string& input, std::vector<pid_t>* leftovers) {
  return test::RunBounded(SARVOCTL_PATH, args, env, input, kBound, leftovers);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class StuckFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || !LoopDevicesAvailable() || access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "needs root, /dev/fuse and /dev/loop-control";
    }
    if (FindProgram("mkfs.ext4").empty()) GTEST_SKIP() << "needs mkfs.ext4";
    dir_.emplace();
    const std::string& d = dir_->path();
    env_ = {"SARVO_CONTROL=" + d + "/control", "SARVO_STATE_DIR=" + d + "/state",
            "SARVO_DRIVES_ROOT=" + d + "/drives", "SARVO_DRIVER_DIR=" + d + "/lib",
            "SARVO_EMULATED_DIR=" + d + "/emulated", "SARVO_FS_TYPE=ext4", "LANG=C",
            "SARVO_KDF_TIME=1", "SARVO_KDF_MEMORY=8192"};
  }

  void TearDown() override {
    if (!dir_) return;
    Unstick();
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      if (!WaitForChild(pid, std::chrono::seconds(30))) ADD_FAILURE() << "pid " << pid << " never ended";
    }
    test::StopDaemonAt(dir_->path() + "/control");
    if (!stick_.empty()) RunCtlBounded({"stick-detach", stick_}, env_, "", &children_);
    test::CleanUpUnder(dir_->path());
  }

  std::string Path(const std::string& name) const { return dir_->path() + "/" + name; }
  // The letter's mount point, whoever it was mounted for.
  std::string Drive(char letter) const { return LetterMountPoint(Path("drives"), letter, {}); }

  // One sarvoctl command; it must end within the bound.
  Result Ctl(const std::vector<std::string>& args, const std::string& input = "") {
    std::string line = "sarvoctl";
    for (const std::string& a : args) line += " " + a;
    const auto start = Clock::now();
    Result r = RunCtlBounded(args, env_, input, &children_);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    std::printf("  %s: %s in %lld ms\n", line.c_str(),
                r.finished ? ("exit " + std::to_string(r.rc)).c_str() : "STILL RUNNING",
                static_cast<long long>(took));
    EXPECT_TRUE(r.finished) << line << " did not end within " << kBound.count()
                            << " s while a foreign file system hangs";
    return r;
  }

  // The foreign file system: an ext4 image served by the stand-in server
  // at <dir>/fuse/disk.img, a loop device over that file, the ext4 mounted
  // at <dir>/foreign with a file written and not synced, a process holding
  // the file open, and a stale registration naming the loop device.
  void MakeForeignFileSystem() {
    const std::string image = Path("foreign.img");
    { std::ofstream(image).close(); }
    ASSERT_EQ(truncate(image.c_str(), 32 << 20), 0);
    ASSERT_EQ(RunProgram({"mkfs.ext4", "-q", "-F", image}), 0);
    fs::create_directories(Path("fuse"));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    server_ = fork();
    ASSERT_GE(server_, 0);
    if (server_ == 0) {
      // Dies with the test, whatever ends it: its connection goes with it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(ready[1], 1);
      close(ready[0]);
      close(ready[1]);
      execl(STUCK_FUSE_SERVER_PATH, STUCK_FUSE_SERVER_PATH, Path("fuse").c_str(), image.c_str(),
            Path("stuck-flag").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char word[8] = {};
    const bool started = poll(&p, 1, 10000) == 1 && read(ready[0], word, sizeof(word) - 1) > 0;
    close(ready[0]);
    ASSERT_TRUE(started && std::string(word).rfind("ready", 0) == 0) << "the FUSE server did not start";
    served_ = Path("fuse/disk.img");
    struct stat st {};
    ASSERT_EQ(stat(served_.c_str(), &st), 0) << strerror(errno);
    ASSERT_EQ(st.st_size, 32 << 20);
    struct stat mount_st {};
    ASSERT_EQ(stat(Path("fuse").c_str(), &mount_st), 0);
    connection_ = minor(mount_st.st_dev);

    ASSERT_EQ(AttachLoopDevice(served_, {}, &foreign_loop_), STATUS_SUCCESS);
    fs::create_directories(Path("foreign"));
    ASSERT_EQ(mount(foreign_loop_.c_str(), Path("foreign").c_str(), "ext4", 0, nullptr), 0)
        << strerror(errno);
    foreign_mounted_ = true;
    {
      std::ofstream data(Path("foreign/unsynced.bin"), std::ios::binary);
      data << std::string(1 << 20, 'x');
    }
    // A process with the served file open (other programs' open files are
    // looked through when a disk's use is checked).
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    const std::string served = served_;
    const pid_t holder = Spawn([&held, served] {
      const int fd = open(served.c_str(), O_RDONLY | O_CLOEXEC);
      const char byte = fd >= 0 ? 'y' : 'n';
      if (write(held[1], &byte, 1) != 1) return 1;
      for (;;) pause();
    });
    children_.push_back(holder);
    close(held[1]);
    char byte = 0;
    ASSERT_EQ(read(held[0], &byte, 1), 1);
    close(held[0]);
    ASSERT_EQ(byte, 'y');
    // A registration left behind by a stick pulled without us, naming the
    // loop device that is now someone else's.
    fs::create_directories(Path("emulated"));
    chmod(Path("emulated").c_str(), 0755);
    { std::ofstream(Path("decoy.img")) << "decoy"; }
    const std::string foreign_name = foreign_loop_.substr(foreign_loop_.rfind('/') + 1);
    ASSERT_EQ(symlink(Path("decoy.img").c_str(), Path("emulated/" + foreign_name).c_str()), 0);
  }

  // The server stops answering; a stat of its file and a global sync() now
  // wait (checked, so the test tests something). They are left waiting.
  void Stick() {
    { std::ofstream(Path("stuck-flag")).close(); }
    stuck_ = true;
    const std::string served = served_;
    const pid_t stat_child = Spawn([served] {
      struct stat st {};
      return stat(served.c_str(), &st) == 0 ? 0 : 1;
    });
    children_.push_back(stat_child);
    const pid_t sync_child = Spawn([] {
      ::sync();
      return 0;
    });
    children_.push_back(sync_child);
    ASSERT_FALSE(WaitForChild(stat_child, std::chrono::seconds(1)))
        << "the stand-in file system still answers a stat";
    EXPECT_EQ(access(Path("stuck-flag.hit").c_str(), F_OK), 0);
    EXPECT_FALSE(WaitForChild(sync_child, std::chrono::seconds(2)))
        << "a global sync() did not wait for the stuck file system";
  }

  // Aborts the connection (its requests fail at once), ends the server,
  // and takes the foreign mount and loop device down.
  void Unstick() {
    if (connection_ != 0) {
      const std::string connections = "/sys/fs/fuse/connections";
      const std::string abort_file = connections + "/" + std::to_string(connection_) + "/abort";
      if (access(abort_file.c_str(), F_OK) != 0) {
        // The FUSE control file system, as systemd mounts it at boot.
        mount("fusectl", connections.c_str(), "fusectl", 0, nullptr);
      }
      std::ofstream(abort_file) << "1";
    }
    if (server_ > 0) {
      kill(server_, SIGKILL);
      WaitForChild(server_, std::chrono::seconds(30));
      server_ = -1;
    }
    if (foreign_mounted_) {
      umount2(Path("foreign").c_str(), MNT_DETACH);
      foreign_mounted_ = false;
    }
    if (connection_ != 0) {
      umount2(Path("fuse").c_str(), MNT_DETACH);
      connection_ = 0;
    }
    if (!foreign_loop_.empty()) {
      DetachLoopDevice(foreign_loop_);
      foreign_loop_.clear();
    }
    stuck_ = false;
  }

  std::optional<test::TempDir> dir_;
  std::vector<std::string> env_;
  std::vector<pid_t> children_;
  pid_t server_ = -1;
  unsigned connection_ = 0;
  std::string served_, foreign_loop_, stick_;
  bool foreign_mounted_ = false;
  bool stuck_ = false;
};

TEST_F(StuckFileSystemTest, OurSticksWorkWhileAForeignFileSystemHangs) {
  ASSERT_NO_FATAL_FAILURE(MakeForeignFileSystem());
  ASSERT_NO_FATAL_FAILURE(Stick());
  const std::string foreign_name = foreign_loop_.substr(foreign_loop_.rfind('/') + 1);

  Result r = Ctl({"list"});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out.find(foreign_name), std::string::npos) << r.out;  // not a stick of ours

  r = Ctl({"stick-create", Path("stick.img"), "--size", "64M"});
  ASSERT_TRUE(r.finished);
  ASSERT_EQ(r.rc, 0) << r.err;
  stick_ = r.out.substr(0, r.out.find('\n'));
  ASSERT_EQ(stick_.rfind("loop", 0), 0u) << r.out;

  r = Ctl({"list", "--json"});
  ASSERT_TRUE(r.finished);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("\"" + stick_ + "\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\"" + foreign_name + "\""), std::string::npos) << r.out;

  r = Ctl({"convert", stick_, "--yes"});
  ASSERT_TRUE(r.finished);
  ASSERT_EQ(r.rc, 0) << r.err;
  r = Ctl({"--password-fd", "0", "add", stick_, "--size", "24M", "--format"}, "Alpha-pw-1\n");
  ASSERT_TRUE(r.finished);
  ASSERT_EQ(r.rc, 0) << r.err;
  ASSERT_TRUE(IsMountPoint(Drive('Z')));
  std::ofstream(Drive('Z') + "/note.txt") << "written while the other one hangs";
  r = Ctl({"unmount", stick_ + ":1"});
  ASSERT_TRUE(r.finished);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_FALSE(IsMountPoint(Drive('Z')));

  // What the unmount flushed is on the stick: mounted again, it is there.
  r = Ctl({"--password-fd", "0", "mount", stick_ + ":1", "--letter", "F"}, "Alpha-pw-1\n");
  ASSERT_TRUE(r.finished);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(ReadAll(Drive('F') + "/note.txt"), "written while the other one hangs");
  r = Ctl({"list"});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find(stick_ + ":1  encrypted"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("F:  " + Drive('F')), std::string::npos) << r.out;
  r = Ctl({"unmount", stick_ + ":1"});
  ASSERT_TRUE(r.finished);
  ASSERT_EQ(r.rc, 0) << r.err;

  // Eject pulls the stick; plugged in again, it is found by its image.
  r = Ctl({"eject", stick_});
  ASSERT_TRUE(r.finished);
  ASSERT_EQ(r.rc, 0) << r.err;
  stick_.clear();
  r = Ctl({"stick-attach", Path("stick.img")});
  ASSERT_TRUE(r.finished);
  ASSERT_EQ(r.rc, 0) << r.err;
  stick_ = r.out.substr(0, r.out.find('\n'));
  r = Ctl({"stick-attach", Path("stick.img")});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.rc, 5) << r.out << r.err;  // already plugged in, as that loop device
  EXPECT_NE(r.err.find(stick_), std::string::npos) << r.err;
  r = Ctl({"list"});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find(stick_ + ":1  encrypted"), std::string::npos) << r.out;

  // All that time the foreign file system stayed stuck; once it is
  // aborted, what waited on it ends.
  EXPECT_TRUE(stuck_);
  EXPECT_NE(access(Path("stuck-flag.hit").c_str(), F_OK), -1);
  Unstick();
  for (pid_t pid : children_) kill(pid, SIGKILL);
  for (pid_t pid : children_) {
    EXPECT_TRUE(WaitForChild(pid, std::chrono::seconds(30))) << "pid " << pid;
  }
  children_.clear();
}

}  // namespace
}  // namespace sarvo
