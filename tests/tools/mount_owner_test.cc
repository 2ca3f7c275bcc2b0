// A mounted volume is its owner's: real accounts (an owner, another member
// of the daemon's group, an outsider) and a daemon whose socket the group
// may use. Images are made, formatted and mounted by sarvoctl run as root
// for the owner (PKEXEC_UID, as pkexec leaves it), mounted again by sarvoctl
// (the daemon then reads whom it acts for), and by the owner directly over
// the socket; after each mount only the owner and root reach the files. A
// daemon killed with the volume mounted leaves nothing the next one does
// not clear.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/utf.h"
#include "driver/crypto/md5.h"
#include "driver/platform/device_usage.h"
#include "driver/platform/loop_device.h"
#include "driver/platform/mount_point.h"
#include "driver/platform/run_program.h"
#include "driver/platform/volume_probe.h"
#include "plugin/driver_client.h"
#include "tests/support/bounded_run.h"
// Before daemon_fixture.h, whose function RunAs hides the type of that name.
#include "tests/support/temp_user.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

constexpr char kPassword[] = "owner-pw-7";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The letter in sarvoctl's "mounted as Z: at PATH." (0 when none).
char MountedLetter(const std::string& out) {
  const size_t at = out.find("mounted as ");
  return at == std::string::npos || at + 11 >= out.size() ? 0 : out[at + 11];
}

class MountOwnerTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || !LoopDevicesAvailable() || access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "needs root, /dev/fuse and /dev/loop-control";
    }
    if (!KernelHasFileSystem(GetParam())) {
      GTEST_SKIP() << "needs a kernel with the " << GetParam() << " file system";
    }
    if (FindProgram(std::string("mkfs.") + GetParam()).empty()) {
      GTEST_SKIP() << "needs mkfs." << GetParam();
    }
    std::string why;
    group_ = test::TempGroup::Make("svg", &why);
    if (group_ == nullptr) GTEST_SKIP() << why;
    owner_ = test::TempUser::Make("svo", {group_->name()}, &why);
    if (owner_ != nullptr) member_ = test::TempUser::Make("svm", {group_->name()}, &why);
    if (member_ != nullptr) outsider_ = test::TempUser::Make("svx", {}, &why);
    if (outsider_ == nullptr) GTEST_SKIP() << why;
    dir_.emplace();
    // Everyone may walk to the drives root and the socket: what keeps them
    // out must be the daemon's own folders.
    ASSERT_EQ(chmod(dir_->path().c_str(), 0755), 0);
    images_ = Path("images");
    ASSERT_EQ(mkdir(images_.c_str(), 0700), 0);
    ASSERT_EQ(chown(images_.c_str(), owner_->uid(), owner_->gid()), 0);
  }
  void TearDown() override {
    if (!dir_) return;
    test::StopDaemonAt(Path("control"));
    test::CleanUpUnder(dir_->path());
  }

  std::string Path(const std::string& name) const { return dir_->path() + "/" + name; }
  std::string Drives() const { return Path("drives"); }
  std::vector<std::string> Env(const std::vector<std::string>& more) const {
    std::vector<std::string> env = {
        "SARVO_CONTROL=" + Path("control"),     "SARVO_STATE_DIR=" + Path("state"),
        "SARVO_DRIVES_ROOT=" + Drives(),        "SARVO_DRIVER_DIR=" + Path("lib"),
        "SARVO_EMULATED_DIR=" + Path("emulated"), "SARVO_GROUP=" + group_->name(),
        std::string("SARVO_FS_TYPE=") + GetParam(), "LANG=C", "SUDO_UID=",
        "SARVO_KDF_TIME=1", "SARVO_KDF_MEMORY=8192"};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }
  // A daemon on the folders sarvoctl uses, whose socket the group may use.
  std::vector<std::string> DaemonArgs() const {
    return {"--control", Path("control"), "--state-dir", Path("state"), "--drives-root",
            Drives(), "--emulated-dir", Path("emulated"), "--group", group_->name()};
  }
  // sarvoctl as root for the owner, as pkexec starts it.
  test::BoundedResult CtlForOwner(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--password-fd", "0"};
    all.insert(all.end(), args.begin(), args.end());
    test::BoundedResult r =
        test::RunBounded(SARVOCTL_PATH, all,
                         Env({"PKEXEC_UID=" + std::to_string(owner_->uid())}),
                         std::string(kPassword) + "\n", std::chrono::minutes(3));
    EXPECT_TRUE(r.finished) << "sarvoctl " << args[0] << " did not end";
    return r;
  }
  // The image mounted by the owner's own process over the socket (as a
  // member of the daemon's group): the daemon's return code, or -1.
  int MountAsOwner(const std::string& image, char letter) {
    const pid_t pid = fork();
    if (pid == 0) {
      const auto& who = owner_->who();
      if (setgroups(who.groups.size(), who.groups.data()) != 0 || setgid(who.gid) != 0 ||
          setuid(who.uid) != 0) {
        _exit(100);
      }
      uint8_t key[kPasswordKeySize];
      DerivePasswordKey(Utf8ToUtf16(kPassword), key);
      CDriverClient client(Path("control"));
      nwk::HRESULT hr = client.Open();
      if (hr == nwk::S_OK) hr = client.MountSVF(Utf8ToUtf16(image), key, letter, false);
      _exit(hr == nwk::S_OK ? 0 : 101);
    }
    int status = 0;
    if (!test::WaitForChild(pid, std::chrono::minutes(2), &status)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Only the owner and root reach what is mounted at point: the owner lists
  // it, reads file and writes a new one; another member of the group and a
  // user outside it can neither list nor read; root reads both.
  void ExpectOwnerOnly(const std::string& point, const std::string& file,
                       const std::string& text, const std::string& new_file) {
    SCOPED_TRACE(point);
    ASSERT_TRUE(IsMountPoint(point));
    EXPECT_EQ(point.rfind(OwnerFolder(Drives(), owner_->uid()) + "/", 0), 0u)
        << "in the owner's folder";
    test::BoundedResult r = owner_->Run("/bin/ls", {point});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find(file), std::string::npos) << r.out;
    r = owner_->Run("/bin/cat", {point + "/" + file});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, text);
    r = owner_->Run("/bin/sh", {"-c", "echo \"$1\" > \"$2\"", "sh", "new " + text,
                                point + "/" + new_file});
    EXPECT_EQ(r.rc, 0) << "the owner writes: " << r.err;
    struct stat st {};
    ASSERT_EQ(stat((point + "/" + new_file).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner_->uid());
    for (const test::TempUser* other : {member_.get(), outsider_.get()}) {
      SCOPED_TRACE(other->name());
      for (const std::string& what : {point, OwnerFolder(Drives(), owner_->uid())}) {
        r = other->Run("/bin/ls", {what});
        EXPECT_NE(r.rc, 0) << r.out;
        EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
      }
      r = other->Run("/bin/cat", {point + "/" + file});
      EXPECT_NE(r.rc, 0);
      EXPECT_EQ(r.out.find(text), std::string::npos);
      EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
      // Listing the drives root shows folders, never what is in them.
      r = other->Run("/bin/ls", {"-R", Drives()});
      EXPECT_EQ(r.out.find(file), std::string::npos) << r.out;
    }
    EXPECT_EQ(ReadAll(point + "/" + file), text) << "root reads";
    EXPECT_EQ(ReadAll(point + "/" + new_file), "new " + text + "\n");
  }

  std::unique_ptr<test::TempGroup> group_;
  std::unique_ptr<test::TempUser> owner_, member_, outsider_;
  std::optional<test::TempDir> dir_;
  std::string images_;
};

TEST_P(MountOwnerTest, OnlyTheOwnerReachesTheVolumeWhoeverMountsIt) {
  const std::string image = images_ + "/secret.svf";
  // Made, formatted and mounted by root for the owner.
  test::BoundedResult r = CtlForOwner({"svf-create", image, "--size", "40M", "--mount"});
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  const char letter = MountedLetter(r.out);
  ASSERT_NE(letter, 0) << r.out;
  const std::string point = OwnedMountPoint(Drives(), owner_->uid(), letter);
  EXPECT_NE(r.out.find("at " + point + "."), std::string::npos) << r.out;
  ASSERT_EQ(chown(image.c_str(), owner_->uid(), owner_->gid()), 0);  // theirs to mount later
  r = owner_->Run("/bin/sh", {"-c", "echo secret text > \"$1\"", "sh", point + "/secret.txt"});
  ASSERT_EQ(r.rc, 0) << "the owner writes into the new volume: " << r.err;
  const std::string text = "secret text\n";
  ExpectOwnerOnly(point, "secret.txt", text, "one.txt");

  // Mounted again by root for the owner: the daemon mounts it.
  r = CtlForOwner({"svf-unmount", image});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_FALSE(IsMountPoint(point));
  EXPECT_EQ(access(OwnerFolder(Drives(), owner_->uid()).c_str(), F_OK), -1)
      << "the owner's folder goes with the last mount";
  r = CtlForOwner({"svf-mount", image, "--letter", "M"});
  ASSERT_EQ(r.rc, 0) << r.err;
  ExpectOwnerOnly(OwnedMountPoint(Drives(), owner_->uid(), 'M'), "secret.txt", text, "two.txt");
  // Root's listing says whose the image is (its path is only what was
  // written when it was mounted).
  for (const char* format : {"", "--json"}) {
    std::vector<std::string> args = {"list"};
    if (*format != '\0') args.push_back(format);
    test::BoundedResult list =
        test::RunBounded(SARVOCTL_PATH, args, Env({}), "", std::chrono::minutes(1));
    const std::string said = *format != '\0' ? "\"owner\":\"" + owner_->name() + "\""
                                              : "mounted by " + owner_->name();
    EXPECT_NE(list.out.find(said), std::string::npos) << list.rc << list.out << list.err;
  }
  r = CtlForOwner({"svf-unmount", image});
  ASSERT_EQ(r.rc, 0) << r.err;

  // By the owner's own process, a member of the daemon's group (sarvoctl
  // stopped its daemon with nothing mounted: one is started on the same
  // folders).
  test::DaemonProcess daemon(SARVOD_PATH, DaemonArgs());
  ASSERT_TRUE(daemon.started());
  ASSERT_EQ(MountAsOwner(image, 'N'), 0);
  const std::string direct = OwnedMountPoint(Drives(), owner_->uid(), 'N');
  ExpectOwnerOnly(direct, "secret.txt", text, "three.txt");

  // The daemon dies with the volume mounted: the next one on the same
  // folders takes the mount, the letter and the owner's folder away.
  daemon.Kill();
  test::DaemonProcess next(SARVOD_PATH, DaemonArgs());
  ASSERT_TRUE(next.started());
  EXPECT_FALSE(IsMountPoint(direct));
  EXPECT_EQ(access(OwnerFolder(Drives(), owner_->uid()).c_str(), F_OK), -1)
      << "recovery removes the owner's folder";
  EXPECT_EQ(next.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, MountOwnerTest, ::testing::Values("ext4", "vfat"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace
}  // namespace sarvo
