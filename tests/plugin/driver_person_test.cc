// The plug-in and sarvoctl running as a person (a real account, not root):
// a daemon that answers is used and left as it is; when none answers only
// the installed daemon of a root-owned folder is started through the
// elevation command, with no argument; nothing is ever written, replaced,
// stopped or removed.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/platform/run_program.h"
#include "plugin/driver_client.h"
#include "plugin/service/driver_manager.h"
#include "plugin/settings.h"
#include "tests/support/bounded_run.h"
#include "tests/support/temp_user.h"
#include "tests/support/test_util.h"
// After temp_user.h: its function RunAs would hide the struct of that name.
#include "tests/support/daemon_fixture.h"

namespace sarvo {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

struct PersonOutcome {
  bool ran = false;
  uint32_t hr = 0;
  uint32_t ready = 0;
};

class DriverAsPersonTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string why;
    group_ = test::TempGroup::Make("sdp", &why);
    if (!group_) GTEST_SKIP() << why;
    user_ = test::TempUser::Make("sdp", {group_->name()}, &why);
    if (!user_) GTEST_SKIP() << why;
    const std::string& d = dir_.path();
    chmod(d.c_str(), 0755);
    settings_.control_socket = d + "/control";
    settings_.state_dir = d + "/state";
    settings_.drives_root = d + "/drives";
    settings_.emulated_dir = d + "/emulated";
    settings_.driver_dir = d + "/lib";
    settings_.group = group_->name();
    // The stand-in for pkexec: it only writes down what it was asked to
    // run; the test (root) runs that, as pkexec would after the password.
    out_ = d + "/out";
    mkdir(out_.c_str(), 0755);
    ASSERT_EQ(chown(out_.c_str(), user_->uid(), user_->gid()), 0);
    settings_.elevate_command = d + "/elevate";
    std::ofstream(settings_.elevate_command)
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << out_ << "/asked.new && mv " << out_
        << "/asked.new " << out_ << "/asked\n";
    chmod(settings_.elevate_command.c_str(), 0755);
  }
  void TearDown() override {
    test::StopDaemonAt(settings_.control_socket);
    test::CleanUpUnder(dir_.path());
  }

  // The installed daemon and its record, root's alone.
  void Install() {
    std::filesystem::create_directories(settings_.driver_dir);
    binary_ = settings_.driver_dir + "/sarvod";
    std::filesystem::copy_file(SARVOD_PATH, binary_);
    chmod(binary_.c_str(), 0755);
    std::ofstream(settings_.driver_dir + "/Sarvo.service")
        << "BinaryPath=" << binary_ << "\nDeleteFlag=0\n";
  }
  // The daemon as root starts it for these folders.
  int StartAsRoot(const std::string& binary) {
    RunProgram({binary, "--control", settings_.control_socket, "--state-dir", settings_.state_dir,
                "--drives-root", settings_.drives_root, "--group", settings_.group,
                "--emulated-dir", settings_.emulated_dir});
    return RunningPid();
  }
  int RunningPid() {
    CDriverClient client(settings_.control_socket);
    if (client.Open() != nwk::S_OK || client.Noop() != nwk::S_OK) return -1;
    return client.ServerPid();
  }

  // EnsureDriver and then TeardownDriver in a child that runs as the
  // person for good. Whatever the child asks the elevation command for is
  // run here as root (see SetUp) when it is exactly the installed daemon
  // without arguments; *asked gets what it asked for.
  PersonOutcome EnsureAsPerson(std::string* asked, bool member = true) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      const gid_t groups[] = {user_->gid(), group_->gid()};
      if (setgroups(member ? 2 : 1, groups) != 0 || setresgid(user_->gid(), user_->gid(), user_->gid()) != 0 ||
          setresuid(user_->uid(), user_->uid(), user_->uid()) != 0) {
        _exit(2);
      }
      CDriverManager manager(settings_, EmbeddedDriverImage());
      manager.SetPolling(50, 10000);
      DriverState state;
      const uint32_t answer[2] = {static_cast<uint32_t>(EnsureDriver(&manager, &state)),
                                  state.ready};
      TeardownDriver(&manager, &state, /*still_mounted=*/false);
      _exit(write(fds[1], answer, sizeof(answer)) == sizeof(answer) ? 0 : 3);
    }
    close(fds[1]);
    const std::string asked_path = out_ + "/asked";
    bool handled = false;
    int status = 0;
    const auto start = std::chrono::steady_clock::now();
    while (!test::WaitForChild(pid, std::chrono::milliseconds(50), &status)) {
      if (!handled && Exists(asked_path)) {
        handled = true;
        *asked = ReadText(asked_path);
        if (*asked == binary_ + "\n") StartAsRoot(binary_);
      }
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) {
        kill(pid, SIGKILL);
        test::WaitForChild(pid, std::chrono::seconds(5));
        close(fds[0]);
        return {};
      }
    }
    if (!handled && Exists(asked_path)) *asked = ReadText(asked_path);
    uint32_t answer[2] = {};
    PersonOutcome outcome;
    outcome.ran = read(fds[0], answer, sizeof(answer)) == sizeof(answer) && WIFEXITED(status) &&
                  WEXITSTATUS(status) == 0;
    close(fds[0]);
    outcome.hr = answer[0];
    outcome.ready = answer[1];
    return outcome;
  }

  test::TempDir dir_;
  std::unique_ptr<test::TempGroup> group_;
  std::unique_ptr<test::TempUser> user_;
  PluginSettings settings_;
  std::string out_, binary_;
};

TEST_F(DriverAsPersonTest, ARunningDaemonIsUsedAndLeftRunning) {
  Install();
  const int pid = StartAsRoot(binary_);
  ASSERT_GT(pid, 0);
  const std::string record = ReadText(settings_.driver_dir + "/Sarvo.service");
  std::string asked;
  const PersonOutcome got = EnsureAsPerson(&asked);
  ASSERT_TRUE(got.ran);
  EXPECT_EQ(got.hr, static_cast<uint32_t>(nwk::S_OK));
  EXPECT_EQ(got.ready, 1u);
  EXPECT_EQ(asked, "") << "nothing is elevated while a daemon answers";
  EXPECT_EQ(RunningPid(), pid) << "a person's teardown never stops the daemon";
  EXPECT_EQ(ReadText(settings_.driver_dir + "/Sarvo.service"), record);
  EXPECT_TRUE(Exists(binary_));
}

// Someone outside the daemon's group cannot use its socket: that is said,
// and no second daemon is asked for.
TEST_F(DriverAsPersonTest, ASocketNotTheirsIsAccessDeniedWithoutElevation) {
  Install();
  const int pid = StartAsRoot(binary_);
  ASSERT_GT(pid, 0);
  std::string asked;
  const PersonOutcome got = EnsureAsPerson(&asked, /*member=*/false);
  ASSERT_TRUE(got.ran);
  EXPECT_EQ(got.hr, 0x80070005u);
  EXPECT_EQ(asked, "");
  EXPECT_EQ(RunningPid(), pid);
}

TEST_F(DriverAsPersonTest, OnlyTheInstalledDaemonIsElevatedWithoutArguments) {
  Install();
  ASSERT_EQ(RunningPid(), -1);
  std::string asked;
  const PersonOutcome got = EnsureAsPerson(&asked);
  ASSERT_TRUE(got.ran);
  EXPECT_EQ(asked, binary_ + "\n");
  EXPECT_EQ(got.hr, static_cast<uint32_t>(nwk::S_OK));
  EXPECT_GT(RunningPid(), 0) << "the daemon started through elevation keeps running";
  EXPECT_FALSE(Exists(binary_ + ".new"));
}

// Nothing installed, or an installation someone other than root could have
// changed: nothing is elevated and nothing is written.
TEST_F(DriverAsPersonTest, NoTrustworthyInstallationMeansNoElevation) {
  struct Case {
    const char* what;
    void (*prepare)(DriverAsPersonTest* t);
    uint32_t expected;
  } cases[] = {
      {"nothing installed", [](DriverAsPersonTest*) {},
       static_cast<uint32_t>(kErrorDriverNotReady)},
      {"drivers folder writable by others",
       [](DriverAsPersonTest* t) { chmod(t->settings_.driver_dir.c_str(), 0777); },
       static_cast<uint32_t>(kErrorNotOurs)},
      {"drivers folder of the person",
       [](DriverAsPersonTest* t) {
         (void)!chown(t->settings_.driver_dir.c_str(), t->user_->uid(), t->user_->gid());
       },
       static_cast<uint32_t>(kErrorNotOurs)},
      {"daemon writable by its group",
       [](DriverAsPersonTest* t) { chmod(t->binary_.c_str(), 0775); },
       static_cast<uint32_t>(kErrorNotOurs)},
      {"record of the person",
       [](DriverAsPersonTest* t) {
         (void)!chown((t->settings_.driver_dir + "/Sarvo.service").c_str(), t->user_->uid(),
                      t->user_->gid());
       },
       static_cast<uint32_t>(kErrorNotOurs)},
      {"daemon of another version",
       [](DriverAsPersonTest* t) {
         std::filesystem::copy_file(SARVOD_OLD_PATH, t->binary_,
                                    std::filesystem::copy_options::overwrite_existing);
       },
       static_cast<uint32_t>(kErrorNotOurs)},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(settings_.driver_dir);
    std::filesystem::remove(out_ + "/asked");
    if (std::string(c.what) != "nothing installed") Install();
    c.prepare(this);
    std::string asked;
    const PersonOutcome got = EnsureAsPerson(&asked);
    ASSERT_TRUE(got.ran) << c.what;
    EXPECT_EQ(got.hr, c.expected) << c.what;
    EXPECT_EQ(asked, "") << c.what;
    EXPECT_EQ(RunningPid(), -1) << c.what;
    EXPECT_FALSE(Exists(settings_.driver_dir + "/sarvod.new")) << c.what;
    if (std::string(c.what) == "nothing installed") {
      EXPECT_FALSE(Exists(settings_.driver_dir)) << "a person installs nothing";
    }
  }
}

}  // namespace
}  // namespace sarvo
