// sarvoctl as a user runs it: help for every command, sizes, usage errors,
// and (as root, on emulated sticks) every command with its messages and
// exit codes, passwords from a descriptor, and the demo.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <termios.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "driver/base/byte_order.h"
#include "driver/control/command_record.h"
#include "driver/platform/loop_device.h"
#include "driver/platform/mount_point.h"
#include "driver/platform/volume_probe.h"
#include "plugin/disk/disk_enum.h"
#include "plugin/disk/volume_space.h"
#include "plugin/driver_client.h"
#include "tests/support/bounded_run.h"
// Before daemon_fixture.h, whose RunAs function hides the RunAs type.
#include "tests/support/temp_user.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/test_util.h"
#include "tools/sarvoctl/cli_util.h"
#include "tools/sarvoctl/session.h"

namespace sarvo {
namespace {

struct Result {
  int rc = -1;
  std::string out, err;
};

// Runs sarvoctl with the environment given; input goes to its standard
// input (passwords are read from descriptor 0 with --password-fd 0). No
// controlling terminal: questions cannot be answered. A command that does
// not end within ten minutes is killed and reported as such.
Result RunCtl(const std::vector<std::string>& args, const std::vector<std::string>& env,
              const std::string& input = "") {
  test::BoundedResult run =
      test::RunBounded(SARVOCTL_PATH, args, env, input, std::chrono::minutes(10));
  if (!run.finished) ADD_FAILURE() << "sarvoctl " << (args.empty() ? "" : args[0])
                                   << " did not end within ten minutes";
  return {run.rc, std::move(run.out), std::move(run.err)};
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ParseSize, Table) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t bytes;
  };
  const Case cases[] = {
      {"100M", true, 100ull << 20}, {"2G", true, 2ull << 30},   {"512K", true, 512ull << 10},
      {"64", true, 64ull << 20},    {"3 g", true, 3ull << 30},  {"1T", true, 1ull << 40},
      {"64MiB", true, 64ull << 20}, {"10MB", true, 10ull << 20}, {"0", false, 0},
      {"", false, 0},               {"M", false, 0},            {"12X", false, 0},
      {"-5M", false, 0},            {"1.5G", false, 0},         {"99999999999999999999", false, 0},
      {"20000000T", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t bytes = 0;
    EXPECT_EQ(cli::ParseSize(c.text, &bytes), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
  EXPECT_EQ(cli::FormatSize(64ull << 20), "64 MiB");
  EXPECT_EQ(cli::FormatSize(3ull << 29), "1.5 GiB");
  EXPECT_EQ(cli::JsonString("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
}

TEST(SarvoctlUsage, HelpForEveryCommandAndUsageErrors) {
  Result help = RunCtl({"--help"}, {});
  ASSERT_EQ(help.rc, 0);
  const char* commands[] = {"list",        "convert",     "create",       "add",
                            "delete",      "mount",       "unmount",      "passwd",
                            "restore",     "restore-mbr", "eject",        "svf-create",
                            "svf-mount",   "svf-unmount", "svf-eject",    "svf-passwd",
                            "stick-create", "stick-attach", "stick-detach", "demo",
                            "header-list", "header-restore", "header-backup", "svf-compact"};
  for (const char* command : commands) {
    EXPECT_NE(help.out.find(std::string("  ") + command + " "), std::string::npos) << command;
    Result one = RunCtl({command, "--help"}, {});
    EXPECT_EQ(one.rc, 0) << command;
    EXPECT_EQ(one.out.rfind(std::string("usage: sarvoctl ") + command, 0), 0u) << one.out;
  }
  EXPECT_EQ(RunCtl({"frobnicate"}, {}).rc, 2);
  EXPECT_EQ(RunCtl({}, {}).rc, 2);
  EXPECT_EQ(RunCtl({"mount"}, {}).rc, 2);
  EXPECT_EQ(RunCtl({"mount", "a:1", "b:1"}, {}).rc, 2);
  EXPECT_EQ(RunCtl({"add", "loop0"}, {}).rc, 2);             // --size is needed
  EXPECT_EQ(RunCtl({"mount", "a:1", "--bogus"}, {}).rc, 2);
  EXPECT_EQ(RunCtl({"--password-fd", "77", "list"}, {}).rc, 2);  // not an open descriptor
}

class SarvoctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || !LoopDevicesAvailable() || access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "needs root, /dev/fuse and /dev/loop-control";
    }
    dir_.emplace();
    const std::string& d = dir_->path();
    env_ = {"SARVO_CONTROL=" + d + "/control", "SARVO_STATE_DIR=" + d + "/state",
            "SARVO_DRIVES_ROOT=" + d + "/drives", "SARVO_DRIVER_DIR=" + d + "/lib",
            "SARVO_EMULATED_DIR=" + d + "/emulated", "SARVO_FS_TYPE=ext4", "LANG=C",
            // Small key derivations: the tests stay quick.
            "SARVO_KDF_TIME=1", "SARVO_KDF_MEMORY=8192"};
  }
  void TearDown() override {
    if (!dir_) return;
    // Stop a daemon left serving a mount (also when the test failed
    // half-way), then whatever is left.
    test::StopDaemonAt(dir_->path() + "/control");
    test::StopDaemonAt(dir_->path() + "/demo/control");
    RunCtl({"stick-detach", stick_}, env_);
    test::CleanUpUnder(dir_->path());
  }
  Result Ctl(const std::vector<std::string>& args, const std::string& input = "") {
    Result r = RunCtl(args, env_, input);
    // No password ever shows in what sarvoctl prints.
    for (const char* secret : {"Alpha-pw-1", "Bravo-pw-2", "wrong-pw", "svf-pw-3"}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos);
      EXPECT_EQ(r.err.find(secret), std::string::npos);
    }
    return r;
  }
  std::string Path(const std::string& name) { return dir_->path() + "/" + name; }
  // The letter's mount point, whoever it was mounted for.
  std::string Drive(char letter) { return LetterMountPoint(Path("drives"), letter, {}); }

  std::optional<test::TempDir> dir_;
  std::vector<std::string> env_;
  std::string stick_;
};

TEST_F(SarvoctlTest, EveryCommandOnAnEmulatedStick) {
  Result r = Ctl({"stick-create", Path("stick.img"), "--size", "96M"});
  ASSERT_EQ(r.rc, 0) << r.err;
  stick_ = r.out.substr(0, r.out.find('\n'));
  ASSERT_EQ(stick_.rfind("loop", 0), 0u);

  // JSON that parses and lists the stick.
  r = Ctl({"list", "--json"});
  ASSERT_EQ(r.rc, 0) << r.err;
  {
    std::ofstream(Path("list.json")) << r.out;
    const std::string check =
        "import json,sys; d=json.load(open(sys.argv[1])); s=[x for x in d['disks'] if "
        "x['disk']==sys.argv[2]][0]; assert s['size']==96*1048576 and s['removable'] and "
        "s['volumes'][0]['kind']=='free' and s['volumes'][0]['start']==1048576";
    EXPECT_EQ(std::system(("python3 -c \"" + check + "\" " + Path("list.json") + " " + stick_).c_str()),
              0)
        << r.out;
  }

  // Destroying data needs a yes; without a terminal the answer is no.
  const std::string before = ReadAll(Path("stick.img"));
  r = Ctl({"convert", stick_});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("--yes"), std::string::npos);
  EXPECT_EQ(ReadAll(Path("stick.img")), before);
  ASSERT_EQ(Ctl({"convert", stick_, "--yes"}).rc, 0);

  // Password rules and sizes give the GUI's texts.
  r = Ctl({"--password-fd", "0", "add", stick_, "--size", "20M"}, "\n");
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("Password can not be empty!"), std::string::npos) << r.err;
  r = Ctl({"--password-fd", "0", "add", stick_, "--size", "9M"}, "x\n");
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("Please enter appropriate partition size."), std::string::npos) << r.err;

  r = Ctl({"--password-fd", "0", "add", stick_, "--size", "24M", "--format"}, "Alpha-pw-1\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.err.find("Formatting Z: as ext4"), std::string::npos) << r.err;
  ASSERT_TRUE(IsMountPoint(Drive('Z')));
  std::ofstream(Drive('Z') + "/note.txt") << "cli secret text 31337";
  ASSERT_EQ(Ctl({"unmount", stick_ + ":1"}).rc, 0);

  // A wrong password is refused and the disk is left as it was.
  ::sync();
  const std::string sealed = ReadAll(Path("stick.img"));
  r = Ctl({"--password-fd", "0", "mount", stick_ + ":1", "--letter", "F"}, "wrong-pw\n");
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("Password error!"), std::string::npos) << r.err;
  EXPECT_EQ(ReadAll(Path("stick.img")), sealed);
  EXPECT_EQ(sealed.find("cli secret text 31337"), std::string::npos);

  r = Ctl({"--password-fd", "0", "mount", stick_ + ":1", "--letter", "f", "--read-only"},
          "Alpha-pw-1\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(ReadAll(Drive('F') + "/note.txt"), "cli secret text 31337");
  r = Ctl({"list"});
  EXPECT_NE(r.out.find(stick_ + ":1  encrypted"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("F:  " + Drive('F')), std::string::npos) << r.out;
  ASSERT_EQ(Ctl({"unmount", stick_ + ":1"}).rc, 0);

  // New password: the old one no longer opens it.
  ASSERT_EQ(Ctl({"--password-fd", "0", "passwd", stick_ + ":1"}, "Alpha-pw-1\nBravo-pw-2\n").rc, 0);
  EXPECT_EQ(Ctl({"--password-fd", "0", "mount", stick_ + ":1"}, "Alpha-pw-1\n").rc, 1);
  ASSERT_EQ(Ctl({"--password-fd", "0", "mount", stick_ + ":1"}, "Bravo-pw-2\n").rc, 0);
  ASSERT_EQ(Ctl({"unmount", stick_ + ":1"}).rc, 0);

  // A plain partition, then restore keeping it, then the saved table back.
  ASSERT_EQ(Ctl({"add", stick_ + ":2", "--size", "16M", "--plain"}).rc, 0);
  r = Ctl({"list", "--json"});
  EXPECT_NE(r.out.find("\"kind\":\"plain\""), std::string::npos) << r.out;
  ASSERT_EQ(Ctl({"restore", stick_, "--keep-plain", "--yes"}).rc, 0);
  r = Ctl({"list", "--json"});
  EXPECT_EQ(r.out.find("\"kind\":\"encrypted\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"kind\":\"plain\""), std::string::npos) << r.out;
  // The stick was blank when converted: its saved sector 0 is no table.
  const std::string restored = ReadAll(Path("stick.img"));
  r = Ctl({"restore-mbr", stick_, "--yes"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("Can't found backup of MBR!"), std::string::npos) << r.err;
  EXPECT_EQ(ReadAll(Path("stick.img")), restored);

  // Images.
  r = Ctl({"--password-fd", "0", "svf-create", Path("v.svf"), "--size", "32M", "--mount"},
          "svf-pw-3\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  // (The plain partition was never given a letter: nobody asked.)
  ASSERT_NE(r.err.find("Formatting Z: as ext4"), std::string::npos) << r.err;
  ASSERT_TRUE(IsMountPoint(Drive('Z')));
  std::ofstream(Drive('Z') + "/in.txt") << "image text";
  ASSERT_EQ(Ctl({"svf-unmount", Path("v.svf")}).rc, 0);
  r = Ctl({"list"});
  EXPECT_EQ(r.out.find("v.svf"), std::string::npos) << r.out;  // gone with its daemon
  r = Ctl({"--password-fd", "0", "svf-mount", Path("v.svf"), "--letter", "K"}, "svf-pw-3\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(ReadAll(Drive('K') + "/in.txt"), "image text");
  r = Ctl({"--password-fd", "0", "svf-mount", Path("v.svf")}, "svf-pw-3\n");
  EXPECT_EQ(r.rc, 3);
  EXPECT_NE(r.err.find("is already mounted as K:"), std::string::npos) << r.err;
  ASSERT_EQ(Ctl({"svf-eject", Path("v.svf")}).rc, 0);
  r = Ctl({"--password-fd", "0", "svf-mount", Path("missing.svf")}, "x\n");
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("Path invalid!"), std::string::npos) << r.err;

  // Eject pulls the stick; then it is not listed.
  ASSERT_EQ(Ctl({"eject", stick_}).rc, 0);
  r = Ctl({"list", "--json"});
  EXPECT_EQ(r.out.find("\"" + stick_ + "\""), std::string::npos) << r.out;
  // Nothing is left mounted, so no daemon stays.
  EXPECT_NE(access(Path("lib/Sarvo.service").c_str(), F_OK), 0);
}

TEST_F(SarvoctlTest, KeyDerivationIsChosenShownAndUpgraded) {
  Result r = Ctl({"stick-create", Path("stick.img"), "--size", "96M"});
  ASSERT_EQ(r.rc, 0) << r.err;
  stick_ = r.out.substr(0, r.out.find('\n'));
  ASSERT_EQ(Ctl({"convert", stick_, "--yes"}).rc, 0);
  // One legacy partition (as before), one with the daemon's derivation.
  r = Ctl({"--kdf", "legacy", "--password-fd", "0", "add", stick_, "--size", "20M", "--format"},
          "Alpha-pw-1\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  ASSERT_TRUE(IsMountPoint(Drive('Z')));
  std::ofstream(Drive('Z') + "/kept.txt") << "legacy data";
  ASSERT_EQ(Ctl({"unmount", stick_ + ":1"}).rc, 0);
  r = Ctl({"--password-fd", "0", "add", stick_, "--size", "20M"}, "Bravo-pw-2\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  r = Ctl({"list"});
  EXPECT_NE(r.out.find(stick_ + ":1  encrypted"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[legacy PBKDF2]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[argon2id t="), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("m=8192KiB"), std::string::npos) << r.out;  // the daemon's setting
  r = Ctl({"list", "--json"});
  EXPECT_NE(r.out.find("\"kdf\":{\"algorithm\":\"legacy\"}"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"kdf\":{\"algorithm\":\"argon2id\",\"time\":"), std::string::npos)
      << r.out;
  // The new one mounts; a wrong password is refused.
  EXPECT_EQ(Ctl({"--password-fd", "0", "mount", stick_ + ":2"}, "wrong-pw\n").rc, 1);
  ASSERT_EQ(Ctl({"--password-fd", "0", "mount", stick_ + ":2"}, "Bravo-pw-2\n").rc, 0);
  ASSERT_EQ(Ctl({"unmount", stick_ + ":2"}).rc, 0);

  // Upgrading keeps the password and the data; the options choose the cost.
  EXPECT_EQ(Ctl({"--password-fd", "0", "upgrade-kdf", stick_ + ":1"}, "wrong-pw\n").rc, 1);
  r = Ctl({"--kdf-memory", "4096", "--password-fd", "0", "upgrade-kdf", stick_ + ":1"},
          "Alpha-pw-1\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  r = Ctl({"list"});
  EXPECT_EQ(r.out.find("[legacy PBKDF2]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("m=4096KiB"), std::string::npos) << r.out;
  ASSERT_EQ(Ctl({"--password-fd", "0", "mount", stick_ + ":1", "--letter", "F"}, "Alpha-pw-1\n").rc,
            0);
  EXPECT_EQ(ReadAll(Drive('F') + "/kept.txt"), "legacy data");
  ASSERT_EQ(Ctl({"unmount", stick_ + ":1"}).rc, 0);
  // Images: Argon2id unless asked otherwise; a password change upgrades.
  auto minor = [&](const std::string& file) {
    const std::string bytes = ReadAll(file);
    return bytes.size() < 12 ? -1 : static_cast<int>(static_cast<uint8_t>(bytes[8]));
  };
  ASSERT_EQ(Ctl({"--password-fd", "0", "svf-create", Path("a.svf"), "--size", "8M"},
                "svf-pw-3\n").rc, 0);
  EXPECT_EQ(minor(Path("a.svf")), 2);
  ASSERT_EQ(Ctl({"--kdf", "legacy", "--password-fd", "0", "svf-create", Path("b.svf"), "--size",
                 "8M"},
                "svf-pw-3\n").rc, 0);
  EXPECT_EQ(minor(Path("b.svf")), 1);
  ASSERT_EQ(Ctl({"--password-fd", "0", "svf-passwd", Path("b.svf")}, "svf-pw-3\nAlpha-pw-1\n").rc,
            0);
  EXPECT_EQ(minor(Path("b.svf")), 2);
  ASSERT_EQ(Ctl({"--password-fd", "0", "svf-mount", Path("b.svf"), "--letter", "K"},
                "Alpha-pw-1\n").rc, 0);
  ASSERT_EQ(Ctl({"svf-eject", Path("b.svf")}).rc, 0);
  EXPECT_EQ(Ctl({"--kdf", "scrypt", "list"}).rc, 2);
  EXPECT_EQ(Ctl({"--kdf-time", "0", "list"}).rc, 2);
}

// Space trimmed in a mounted image goes back to the host; compaction then
// cuts the file, only while the image is not mounted and with its password.
TEST_F(SarvoctlTest, SvfCompactCutsTheImageAfterTrim) {
  if (access("/usr/sbin/fstrim", X_OK) != 0 && access("/sbin/fstrim", X_OK) != 0) {
    GTEST_SKIP() << "needs fstrim (util-linux)";
  }
  const std::string image = Path("c.svf");
  Result r = Ctl({"--password-fd", "0", "svf-create", image, "--size", "48M", "--mount"},
                 "svf-pw-7\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  const std::string drive = Drive('Z');
  ASSERT_TRUE(IsMountPoint(drive));
  std::ofstream(drive + "/keep.txt") << "kept text";
  {
    const auto junk = test::PseudoRandomBytes(16 << 20, 3);
    std::ofstream(drive + "/junk.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(junk.data()), static_cast<std::streamsize>(junk.size()));
  }
  ASSERT_EQ(system("sync"), 0);
  ASSERT_EQ(unlink((drive + "/junk.bin").c_str()), 0);
  ASSERT_EQ(system(("sync && fstrim " + drive).c_str()), 0);
  r = Ctl({"--password-fd", "0", "svf-compact", image}, "svf-pw-7\n");
  EXPECT_EQ(r.rc, 5) << r.err;
  EXPECT_NE(r.err.find("is mounted; unmount it to compact it"), std::string::npos) << r.err;
  ASSERT_EQ(Ctl({"svf-unmount", image}).rc, 0);
  struct stat st {};
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  const off_t before = st.st_size;
  r = Ctl({"--password-fd", "0", "svf-compact", image}, "wrong-pw\n");
  EXPECT_NE(r.rc, 0);
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, before) << "nothing moved without the password";
  r = Ctl({"--password-fd", "0", "svf-compact", image}, "svf-pw-7\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.err.find(" blocks"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Compacted "), std::string::npos) << r.out;
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  EXPECT_LT(st.st_size + (12 << 20), before) << "the trimmed blocks are cut off";
  r = Ctl({"--password-fd", "0", "svf-mount", image, "--letter", "K"}, "svf-pw-7\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(ReadAll(Drive('K') + "/keep.txt"), "kept text");
  ASSERT_EQ(Ctl({"svf-eject", image}).rc, 0);
}

// A host with less room than an image: creation warns and asks; once the
// host is full the write that needed a new block fails alone, list says so,
// and what was synced before stays.
TEST_F(SarvoctlTest, AFullHostIsToldAndLosesNothingSynced) {
  const std::string small = Path("small");
  ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
  ASSERT_EQ(system(("mount -t tmpfs -o size=40m sarvo-small " + small).c_str()), 0);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  const std::string image = small + "/f.svf";
  Result r = Ctl({"--password-fd", "0", "svf-create", image, "--size", "64M"}, "svf-pw-8\n");
  EXPECT_EQ(r.rc, 1) << r.err;
  EXPECT_NE(r.err.find("warning: the file system of " + image), std::string::npos) << r.err;
  EXPECT_NE(access(image.c_str(), F_OK), 0) << "not created unconfirmed";
  r = Ctl({"--password-fd", "0", "svf-create", image, "--size", "64M", "--mount", "--yes"},
          "svf-pw-8\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  const std::string drive = Drive('Z');
  ASSERT_TRUE(IsMountPoint(drive));
  r = Ctl({"list"});
  EXPECT_NE(r.out.find("the host has"), std::string::npos) << r.out;
  const auto kept = test::PseudoRandomBytes(4 << 20, 8);
  {
    int fd = open((drive + "/kept.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, kept.data(), kept.size()), static_cast<ssize_t>(kept.size()));
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
  }
  // More than the host holds: some write or the sync after it fails.
  bool failed = false;
  {
    const auto junk = test::PseudoRandomBytes(1 << 20, 9);
    int fd = open((drive + "/junk.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 56 && !failed; ++i) {
      failed = write(fd, junk.data(), junk.size()) != static_cast<ssize_t>(junk.size());
    }
    failed = fsync(fd) != 0 || failed;
    close(fd);
  }
  EXPECT_TRUE(failed);
  r = Ctl({"list"});
  EXPECT_NE(r.out.find("the host ran out of space"), std::string::npos) << r.out;
  r = Ctl({"list", "--json"});
  EXPECT_NE(r.out.find("\"full\":true"), std::string::npos) << r.out;
  ASSERT_EQ(Ctl({"svf-eject", image}).rc, 0);
  r = Ctl({"--password-fd", "0", "svf-mount", image, "--letter", "K", "--read-only"},
          "svf-pw-8\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  const std::string back = ReadAll(Drive('K') + "/kept.bin");
  EXPECT_TRUE(back.size() == kept.size() && std::memcmp(back.data(), kept.data(), kept.size()) == 0)
      << "synced data intact";
  ASSERT_EQ(Ctl({"svf-eject", image}).rc, 0);
}

TEST_F(SarvoctlTest, WizardCreatesPartitionsInOrder) {
  Result r = Ctl({"stick-create", Path("w.img"), "--size", "80M"});
  ASSERT_EQ(r.rc, 0) << r.err;
  stick_ = r.out.substr(0, r.out.find('\n'));
  r = Ctl({"--password-fd", "0", "create", stick_, "16M", "12M:plain", "20M:encrypted", "--yes"},
          "Alpha-pw-1\nBravo-pw-2\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  // It says what it made, under the names list uses.
  EXPECT_NE(r.out.find(stick_ + " is an encrypted disk now, with 3 partition(s):\n  " + stick_ +
                       ":1 (encrypted, 16 MiB)\n  " + stick_ + ":2 (plain, 12 MiB)\n  " + stick_ +
                       ":3 (encrypted, 20 MiB)\n"),
            std::string::npos)
      << r.out;
  r = Ctl({"list", "--json"});
  const std::string& j = r.out;
  const size_t a = j.find("\"start\":1048576,\"size\":16777216");
  const size_t b = j.find("\"kind\":\"plain\",\"start\":17825792,\"size\":12582912");
  const size_t c = j.find("\"kind\":\"encrypted\",\"start\":30408704,\"size\":20971520");
  EXPECT_NE(a, std::string::npos) << j;
  EXPECT_NE(b, std::string::npos) << j;
  EXPECT_NE(c, std::string::npos) << j;
  EXPECT_EQ(Ctl({"--password-fd", "0", "mount", stick_ + ":3"}, "Bravo-pw-2\n").rc, 0);
  // A mount stays after sarvoctl ends: its daemon goes on serving it.
  r = Ctl({"list"});
  EXPECT_NE(r.out.find(stick_ + ":3  encrypted"), std::string::npos);
  EXPECT_NE(r.out.find("Z:"), std::string::npos) << r.out;
  EXPECT_EQ(Ctl({"unmount", stick_ + ":3"}).rc, 0);
  EXPECT_EQ(Ctl({"stick-detach", stick_}).rc, 0);
  EXPECT_EQ(Ctl({"stick-detach", stick_}).rc, 4);
}

// More images than the daemon's first listing reply holds (7): the listing
// asks again with more room, and sarvoctl ending leaves every mount and the
// daemon serving them.
TEST_F(SarvoctlTest, ListingTenImagesUnmountsNothing) {
  const int kImages = 10;
  auto image = [this](int i) {
    char name[32];
    std::snprintf(name, sizeof(name), "i%d.svf", i);
    return Path(name);
  };
  for (int i = 0; i < kImages; ++i) {
    Result r = Ctl({"--password-fd", "0", "svf-create", image(i),
                    "--size", "8M", "--mount"},
                   "svf-pw-3\n");
    ASSERT_EQ(r.rc, 0) << r.err;
  }
  for (int pass = 0; pass < 2; ++pass) {
    Result r = Ctl({"list"});
    EXPECT_EQ(r.rc, 0) << r.err;
    for (int i = 0; i < kImages; ++i) {
      EXPECT_NE(r.out.find(image(i) + ":1  encrypted"),
                std::string::npos)
          << r.out;
    }
    r = Ctl({"list", "--json"});
    EXPECT_EQ(r.rc, 0) << r.err;
    for (int i = 0; i < kImages; ++i) {
      const std::string drive = Drive(static_cast<char>('Z' - i));
      EXPECT_TRUE(IsMountPoint(drive)) << drive;
    }
    CDriverClient client(Path("control"));
    ASSERT_EQ(client.Open(), nwk::S_OK) << "the daemon was stopped";
    EXPECT_EQ(client.Noop(), nwk::S_OK);
    EXPECT_EQ(access(Path("lib/Sarvo.service").c_str(), F_OK), 0);
  }
  for (int i = 0; i < kImages; ++i) {
    EXPECT_EQ(Ctl({"svf-unmount", image(i)}).rc, 0);
  }
  // The last unmount took the last mount: the daemon goes.
  EXPECT_NE(access(Path("lib/Sarvo.service").c_str(), F_OK), 0);
}

// Each refusal has its own message and exit code, comes before any
// password is asked, and changes nothing: no disk byte, no mount, no file.
// One stick: 1 encrypted and mounted as G, 2 plain, 3 encrypted, 4 free;
// one image mounted as K.
TEST_F(SarvoctlTest, RefusalsSayWhyAndChangeNothing) {
  Result r = Ctl({"stick-create", Path("r.img"), "--size", "64M"});
  ASSERT_EQ(r.rc, 0) << r.err;
  stick_ = r.out.substr(0, r.out.find('\n'));
  const std::string s = stick_;
  r = Ctl({"--password-fd", "0", "create", s, "12M", "12M:plain", "12M", "--yes"},
          "Alpha-pw-1\nBravo-pw-2\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  ASSERT_EQ(Ctl({"--password-fd", "0", "mount", s + ":1", "--letter", "G"}, "Alpha-pw-1\n").rc, 0);
  ASSERT_EQ(Ctl({"--password-fd", "0", "svf-create", Path("m.svf"), "--size", "8M"}, "svf-pw-3\n").rc,
            0);
  ASSERT_EQ(Ctl({"--password-fd", "0", "svf-mount", Path("m.svf"), "--letter", "K"}, "svf-pw-3\n").rc,
            0);
  std::ofstream(Path("old.svf")) << "old contents";
  std::ofstream(Path("loose.svf")) << "not mounted";
  ASSERT_EQ(symlink(Path("m.svf").c_str(), Path("link.svf").c_str()), 0);
  ASSERT_EQ(symlink(Path("loose.svf").c_str(), Path("loose-link.svf").c_str()), 0);
  mkdir(Path("folder").c_str(), 0755);
  mkdir(Path(std::string(200, 'd')).c_str(), 0755);
  const std::string long_path = Path(std::string(200, 'd') + "/" + std::string(60, 'n') + ".svf");

  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string message;
    std::string must_not_exist;  // a file a refusal must not leave
  };
  const Case cases[] = {
      {{"unmount", s + ":3"}, 3, s + ":3 is not mounted", ""},
      {{"mount", s + ":1"}, 3, s + ":1 is already mounted as G: at " + Drive('G'), ""},
      {{"mount", s + ":2"}, 4, s + ":2 is a plain partition", ""},
      {{"mount", s + ":4"}, 4, s + ":4 is free space, not a partition", ""},
      {{"unmount", s + ":2"}, 4, s + ":2 is a plain partition", ""},
      {{"mount", s + ":3", "--letter", "G"}, 5, "the letter G: is in use (by " + s + ":1)", ""},
      {{"svf-mount", Path("loose.svf"), "--letter", "K"}, 5,
       "the letter K: is in use (by " + Path("m.svf") + ":1)", ""},
      {{"svf-mount", Path("m.svf")}, 3, Path("m.svf") + " is already mounted as K:", ""},
      {{"svf-mount", Path("link.svf")}, 3, "link.svf is already mounted as K:", ""},
      {{"svf-mount", Path("loose-link.svf"), "--letter", "L"}, 4,
       Path("loose-link.svf") + " is a link; give the path of the image itself", ""},
      {{"svf-passwd", Path("loose-link.svf")}, 4,
       Path("loose-link.svf") + " is a link; give the path of the image itself", ""},
      {{"svf-unmount", Path("loose.svf")}, 3, Path("loose.svf") + " is not mounted", ""},
      {{"svf-create", Path("missing/x.svf"), "--size", "8M"}, 4,
       "the folder " + Path("missing") + " does not exist", Path("missing")},
      {{"svf-create", Path("folder"), "--size", "8M"}, 4, "is a folder; give the path of a file",
       Path("folder/.svf")},
      {{"svf-create", Path("folder/"), "--size", "8M"}, 4, "is a folder; give the path of a file",
       ""},
      {{"svf-create", "/dev/null", "--size", "8M"}, 4,
       "/dev/null is a character device, not a regular file", ""},
      {{"svf-create", long_path, "--size", "8M"}, 4, "is too long (at most 259 characters)",
       long_path},
      {{"svf-create", Path("old.svf"), "--size", "8M"}, 1,
       "Overwrite the existing file " + Path("old.svf") + " (12 B)? Everything in it is lost.", ""},
      {{"svf-create", Path("m.svf"), "--size", "8M", "--yes"}, 5,
       Path("m.svf") + " is a mounted image (K:); unmount it first", ""},
      {{"svf-create", Path("link.svf"), "--size", "8M", "--yes"}, 4,
       Path("link.svf") + " is a link; give the path of the file itself", ""},
      {{"stick-create", Path("old.svf"), "--size", "16M"}, 5, "old.svf exists", ""},
      {{"stick-create", Path("missing/s.img"), "--size", "16M"}, 4,
       "the folder " + Path("missing") + " does not exist", Path("missing")},
      {{"stick-detach", Path("loose.svf")}, 4, "loose.svf is not an emulated stick", ""},
      {{"svf-create", Path("r.img"), "--size", "8M", "--yes"}, 5,
       Path("r.img") + " is in use as the disk " + s + "; pull it out first", ""},
      {{"stick-attach", Path("r.img")}, 5, "r.img is plugged in already, as " + s, ""},
      {{"svf-mount", Path("r.img")}, 5, "r.img is in use as the disk " + s, ""},
  };
  ::sync();
  const std::string disk_before = ReadAll(Path("r.img"));
  const std::string image_before = ReadAll(Path("m.svf"));
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a.substr(0, 60) + " ";
    SCOPED_TRACE(line);
    // A password is never read: a refusal comes first.
    std::vector<std::string> args = {"--password-fd", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = Ctl(args, "Alpha-pw-1\nAlpha-pw-1\n");
    EXPECT_EQ(r.rc, c.rc) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Abnormal operation"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    if (!c.must_not_exist.empty()) {
      EXPECT_NE(access(c.must_not_exist.c_str(), F_OK), 0) << c.must_not_exist;
    }
  }
  ::sync();
  EXPECT_EQ(ReadAll(Path("old.svf")), "old contents");
  EXPECT_EQ(ReadAll(Path("loose.svf")), "not mounted");
  EXPECT_EQ(ReadAll(Path("r.img")) == disk_before, true) << "the stick was written";
  EXPECT_EQ(ReadAll(Path("m.svf")) == image_before, true) << "the image was written";
  struct stat st {};
  EXPECT_EQ(lstat(Path("state/letters/G").c_str(), &st), 0) << "G: is gone";
  EXPECT_EQ(lstat(Path("state/letters/K").c_str(), &st), 0) << "K: is gone";

  // Confirmed, an existing file is replaced by a new image.
  r = Ctl({"--password-fd", "0", "svf-create", Path("old.svf"), "--size", "8M", "--yes"},
          "svf-pw-3\n");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("Created " + Path("old.svf") + " (8 MiB)."), std::string::npos) << r.out;
  EXPECT_NE(ReadAll(Path("old.svf")).substr(0, 12), "old contents");
  r = Ctl({"--password-fd", "0", "svf-mount", Path("old.svf"), "--letter", "H"}, "svf-pw-3\n");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(Ctl({"svf-unmount", Path("old.svf")}).rc, 0);
  EXPECT_EQ(Ctl({"svf-unmount", Path("m.svf")}).rc, 0);
  EXPECT_EQ(Ctl({"unmount", s + ":1"}).rc, 0);
}

// Questions before data is lost name what is lost; without a terminal and
// without --yes the answer is no and the disk stays as it was.
TEST_F(SarvoctlTest, QuestionsNameWhatIsLost) {
  Result r = Ctl({"stick-create", Path("q.img"), "--size", "64M"});
  ASSERT_EQ(r.rc, 0) << r.err;
  stick_ = r.out.substr(0, r.out.find('\n'));
  const std::string s = stick_;
  ASSERT_EQ(Ctl({"--password-fd", "0", "create", s, "12M", "12M:plain", "--yes"}, "Alpha-pw-1\n").rc,
            0);
  const std::string enc1 = s + ":1 (encrypted, 12 MiB)";
  const std::string plain2 = s + ":2 (plain, 12 MiB)";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> said;      // in the question
    std::vector<std::string> not_said;  // must not be there
  };
  const Case on_encrypted_disk[] = {
      {{"convert", s},
       {"Lost with their data: the encrypted partitions " + enc1,
        "the plain partitions " + plain2, "Convert it?"},
       {}},
      {{"create", s, "20M"}, {"the encrypted partitions " + enc1, "the plain partitions " + plain2}, {}},
      {{"restore", s},
       {"Lost with their data: the encrypted partitions " + enc1, "the plain partitions " + plain2 +
        "; their data becomes unreachable"},
       {"Kept"}},
      {{"restore", s, "--keep-plain"},
       {"the encrypted partitions " + enc1, "Kept: the plain partitions " + plain2},
       {"Lost: the partition table"}},
      {{"restore-mbr", s}, {"the encrypted partitions " + enc1}, {}},
      {{"delete", s + ":1"}, {"Delete the partition " + enc1 + "?", "Lost: everything in it."}, {}},
      {{"delete", s + ":2"}, {"Delete the partition " + plain2 + "?"}, {}},
  };
  ::sync();
  const std::string before = ReadAll(Path("q.img"));
  auto check = [&](const Case& c) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    Result q = Ctl(c.args);
    EXPECT_EQ(q.rc, 1);
    for (const std::string& text : c.said) EXPECT_NE(q.err.find(text), std::string::npos) << q.err;
    for (const std::string& text : c.not_said) {
      EXPECT_EQ(q.err.find(text), std::string::npos) << q.err;
    }
    EXPECT_NE(q.err.find("not confirmed; nothing was changed"), std::string::npos) << q.err;
  };
  for (const Case& c : on_encrypted_disk) check(c);
  ::sync();
  EXPECT_EQ(ReadAll(Path("q.img")) == before, true) << "an unconfirmed command wrote to the stick";

  // A plain disk: converting loses the table of its plain partitions (kept
  // for restore-mbr); there is nothing encrypted to lose.
  ASSERT_EQ(Ctl({"restore", s, "--keep-plain", "--yes"}).rc, 0);
  const std::string plain1 = s + ":2 (plain, 12 MiB)";  // after the free space it lies in
  check({{"convert", s},
         {"Lost: the partition table holding the plain partitions " + plain1,
          "a copy is kept for restore-mbr"},
         {"encrypted partitions"}});
}

// A stick pulled out and plugged in again may come back under another loop
// name; its image path names it (and its volumes) either way.
TEST_F(SarvoctlTest, StableNamesSurviveReplugging) {
  Result r = Ctl({"stick-create", Path("a.img"), "--size", "48M"});
  ASSERT_EQ(r.rc, 0) << r.err;
  stick_ = r.out.substr(0, r.out.find('\n'));
  const std::string image = Path("a.img");
  ASSERT_EQ(symlink(image.c_str(), Path("other-name.img").c_str()), 0);
  ASSERT_EQ(Ctl({"convert", image, "--yes"}).rc, 0);
  ASSERT_EQ(Ctl({"--password-fd", "0", "add", image, "--size", "20M"}, "Alpha-pw-1\n").rc, 0);
  r = Ctl({"list"});
  EXPECT_NE(r.out.find(stick_ + "  Disk"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("also: " + image + "\n"), std::string::npos) << r.out;
  r = Ctl({"list", "--json"});
  EXPECT_NE(r.out.find("\"disk\":\"" + stick_ + "\",\"stable\":\"" + image + "\""), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"volume\":\"" + stick_ + ":1\",\"stableVolume\":\"" + image + ":1\""),
            std::string::npos)
      << r.out;
  // The names alone, one a line (what shell completion offers).
  r = Ctl({"list", "--names"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find(stick_ + "\n" + image + "\n" + stick_ + ":1\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(' '), std::string::npos) << r.out;

  // Out by its image, another stick in, this one back.
  r = Ctl({"stick-detach", image});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("Stick " + stick_ + " pulled out."), std::string::npos) << r.out;
  std::ofstream(Path("b.img")).close();
  ASSERT_EQ(truncate(Path("b.img").c_str(), 16 << 20), 0);
  r = Ctl({"stick-attach", Path("b.img")});
  ASSERT_EQ(r.rc, 0) << r.err;
  const std::string other = r.out.substr(0, r.out.find('\n'));
  r = Ctl({"stick-attach", image});
  ASSERT_EQ(r.rc, 0) << r.err;
  stick_ = r.out.substr(0, r.out.find('\n'));

  r = Ctl({"--password-fd", "0", "mount", image + ":1", "--letter", "F"}, "Alpha-pw-1\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("Mounted " + image + ":1 as F:"), std::string::npos) << r.out;
  r = Ctl({"list"});
  EXPECT_NE(r.out.find(stick_ + ":1  encrypted"), std::string::npos) << r.out;
  // Another spelling of the image (a link to it) is the same stick.
  r = Ctl({"unmount", Path("other-name.img") + ":1"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(Ctl({"unmount", image + ":1"}).rc, 3);
  EXPECT_EQ(Ctl({"stick-detach", other}).rc, 0);
}

// The stable name of a real disk: its /dev/disk/by-id link (a usb- one
// first, never a partition's), else the serial of the device it sits on.
TEST(SarvoctlStableName, ByIdLinkElseSerial) {
  test::TempDir dir;
  const std::string& d = dir.path();
  PluginSettings settings;
  settings.dev_root = d + "/dev";
  settings.sys_root = d + "/sys";
  settings.emulated_dir = d + "/emulated";
  settings.control_socket = d + "/control";
  const std::string usb = d + "/sys/devices/pci0/usb1/1-1";
  ASSERT_EQ(std::system(("mkdir -p " + d + "/dev/disk/by-id " + d + "/sys/block " + usb +
                         "/1-1:1.0/host6/target6:0:0/6:0:0:0")
                            .c_str()),
            0);
  std::ofstream(d + "/dev/sdz").close();
  std::ofstream(d + "/dev/sdz1").close();
  std::ofstream(d + "/dev/sdy").close();
  std::ofstream(usb + "/serial") << "AA0011223344\n";
  mkdir((d + "/sys/block/sdz").c_str(), 0755);
  ASSERT_EQ(symlink((usb + "/1-1:1.0/host6/target6:0:0/6:0:0:0").c_str(),
                    (d + "/sys/block/sdz/device").c_str()),
            0);
  for (const auto& [link, target] : std::vector<std::pair<std::string, std::string>>{
           {"ata-Other_Name", "../../sdz"},
           {"usb-Vendor_Stick_AA0011223344-0:0", "../../sdz"},
           {"usb-Vendor_Stick_AA0011223344-0:0-part1", "../../sdz1"},
           {"usb-Another_Disk-0:0", "../../sdy"}}) {
    ASSERT_EQ(symlink(target.c_str(), (d + "/dev/disk/by-id/" + link).c_str()), 0);
  }
  cli::CSession session(settings);
  CVolumeSpace space(settings);
  DiskRecord record;
  record.diskName = u"sdz";
  CDiskInfoEx disk(record, space);
  EXPECT_EQ(session.StableName(disk), "usb-Vendor_Stick_AA0011223344-0:0");
  // Without udev's links: the serial of the USB device.
  ASSERT_EQ(std::system(("rm -r " + d + "/dev/disk").c_str()), 0);
  EXPECT_EQ(session.StableName(disk), "serial:AA0011223344");
  record.diskName = u"sdy";  // neither
  CDiskInfoEx bare(record, space);
  EXPECT_EQ(session.StableName(bare), "");
  DiskRecord svf;
  svf.isSvf = 1;
  svf.imagePath = u"/images/x.svf";
  CDiskInfoEx image(svf, space);
  EXPECT_EQ(session.StableName(image), "/images/x.svf");
}

// sarvoctl with a pseudo-terminal as its controlling terminal; the test
// keeps the terminal open to look at its settings afterwards.
class TerminalRun {
 public:
  ~TerminalRun() {
    if (m_pid > 0 && !m_waited) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_slave >= 0) close(m_slave);
    if (m_master >= 0) close(m_master);
  }
  bool Start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) return false;
    const std::string name = ptsname(m_master);
    m_slave = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_slave < 0 || tcgetattr(m_slave, &m_before) != 0) return false;
    m_pid = fork();
    if (m_pid == 0) {
      setsid();
      int tty = open(name.c_str(), O_RDWR);  // becomes the controlling terminal
      dup2(tty, 0);
      dup2(tty, 1);
      dup2(tty, 2);
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv{const_cast<char*>(SARVOCTL_PATH)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return m_pid > 0;
  }
  // Reads what sarvoctl writes until text shows (up to 30 s).
  bool WaitFor(const std::string& text) {
    char buffer[256];
    for (int i = 0; i < 300 && m_seen.find(text) == std::string::npos; ++i) {
      pollfd p{m_master, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        ssize_t n = read(m_master, buffer, sizeof(buffer));
        if (n > 0) m_seen.append(buffer, static_cast<size_t>(n));
      }
    }
    return m_seen.find(text) != std::string::npos;
  }
  // Reads what is there, until nothing comes for ms milliseconds.
  void Drain(int ms) {
    char buffer[256];
    pollfd p{m_master, POLLIN, 0};
    while (poll(&p, 1, ms) > 0) {
      ssize_t n = read(m_master, buffer, sizeof(buffer));
      if (n <= 0) break;
      m_seen.append(buffer, static_cast<size_t>(n));
    }
  }
  bool Type(const std::string& text) {
    return write(m_master, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // The wait status, once sarvoctl ended (what it wrote is read meanwhile).
  int Wait() {
    int status = 0;
    for (;;) {
      Drain(50);
      pid_t done = waitpid(m_pid, &status, WNOHANG);
      if (done == m_pid) break;
      if (done < 0) return -1;
    }
    m_waited = true;
    Drain(50);
    return status;
  }
  termios Settings() const {
    termios t {};
    tcgetattr(m_slave, &t);
    return t;
  }
  const termios& before() const { return m_before; }
  pid_t pid() const { return m_pid; }
  const std::string& seen() const { return m_seen; }

 private:
  int m_master = -1, m_slave = -1;
  pid_t m_pid = -1;
  bool m_waited = false;
  termios m_before {};
  std::string m_seen;
};

// Ctrl-C (or SIGTERM, SIGHUP) while a password is typed on a terminal:
// sarvoctl ends by that signal, and the terminal echoes again.
TEST_F(SarvoctlTest, SignalAtPasswordPromptRestoresEcho) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    TerminalRun run;
    ASSERT_TRUE(run.Start({"svf-create", Path("sig.svf"), "--size", "8M"}, env_));
    ASSERT_NE(run.before().c_lflag & ECHO, 0u);
    ASSERT_TRUE(run.WaitFor("New password")) << run.seen();
    termios during {};
    for (int i = 0; i < 50; ++i) {  // the echo goes off around the prompt
      during = run.Settings();
      if ((during.c_lflag & ECHO) == 0) break;
      usleep(20000);
    }
    EXPECT_EQ(during.c_lflag & ECHO, 0u) << "no echo while the password is typed";
    ASSERT_TRUE(run.Type("half"));
    if (sig == SIGINT) {
      ASSERT_TRUE(run.Type("\x03"));  // Ctrl-C
    } else {
      kill(run.pid(), sig);
    }
    const int status = run.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    const termios after = run.Settings();
    EXPECT_NE(after.c_lflag & ECHO, 0u) << "echo left off";
    EXPECT_EQ(after.c_lflag, run.before().c_lflag);
    EXPECT_NE(access(Path("sig.svf").c_str(), F_OK), 0) << "nothing is created";
  }
}

// Creating an image over an existing file asks on the terminal; no (the
// default) leaves the file alone, yes replaces it.
TEST_F(SarvoctlTest, OverwritingAFileAsksOnTheTerminal) {
  std::ofstream(Path("over.svf")) << "keep me";
  for (const char* answer : {"\n", "n\n", "maybe\n"}) {
    TerminalRun run;
    ASSERT_TRUE(run.Start({"svf-create", Path("over.svf"), "--size", "8M"}, env_));
    ASSERT_TRUE(run.WaitFor("Overwrite the existing file " + Path("over.svf") +
                            " (7 B)? Everything in it is lost. [y/N] "))
        << run.seen();
    ASSERT_TRUE(run.Type(answer));
    const int status = run.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(run.seen().find("not confirmed; nothing was changed"), std::string::npos)
        << run.seen();
    EXPECT_EQ(run.seen().find("New password"), std::string::npos) << run.seen();
    EXPECT_EQ(ReadAll(Path("over.svf")), "keep me");
  }
  TerminalRun run;
  ASSERT_TRUE(run.Start({"svf-create", Path("over.svf"), "--size", "8M"}, env_));
  ASSERT_TRUE(run.WaitFor("[y/N] ")) << run.seen();
  ASSERT_TRUE(run.Type("y\n"));
  ASSERT_TRUE(run.WaitFor("New password")) << run.seen();
  ASSERT_TRUE(run.Type("svf-pw-3\n"));
  ASSERT_TRUE(run.WaitFor("Repeat the password")) << run.seen();
  ASSERT_TRUE(run.Type("svf-pw-3\n"));
  const int status = run.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << run.seen();
  EXPECT_NE(run.seen().find("Created " + Path("over.svf") + " (8 MiB)."), std::string::npos)
      << run.seen();
  EXPECT_EQ(run.seen().find("svf-pw-3"), std::string::npos) << "the password was echoed";
  EXPECT_NE(ReadAll(Path("over.svf")).substr(0, 7), "keep me");
}

// The header of a stick image: 2 MiB before its end.
std::string HeaderOf(const std::string& image) {
  std::string all = ReadAll(image);
  return all.size() < 2 * 1048576 ? "" : all.substr(all.size() - 2 * 1048576, 32768);
}

void WriteAt(const std::string& path, uint64_t offset, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(fsync(fd), 0);
  close(fd);
}

TEST_F(SarvoctlTest, HeaderCopiesVersionsBackupsAndUncleanRemoval) {
  const uint64_t size = 64 * 1048576;
  Result r = Ctl({"stick-create", Path("h.img"), "--size", "64M"});
  ASSERT_EQ(r.rc, 0) << r.err;
  stick_ = r.out.substr(0, r.out.find('\n'));
  ASSERT_EQ(Ctl({"convert", stick_, "--yes"}).rc, 0);
  ASSERT_EQ(Ctl({"--password-fd", "0", "add", stick_, "--size", "16M", "--format"},
                "Alpha-pw-1\n").rc, 0);
  std::ofstream(Drive('Z') + "/one.txt") << "first partition";
  ASSERT_EQ(Ctl({"unmount", stick_ + ":1"}).rc, 0);
  ASSERT_EQ(Ctl({"--password-fd", "0", "add", stick_ + ":2", "--size", "16M", "--format"},
                "Bravo-pw-2\n").rc, 0);
  std::ofstream(Drive('Z') + "/two.txt") << "second partition";
  ASSERT_EQ(Ctl({"unmount", stick_ + ":2"}).rc, 0);

  // Off-disk backup: 0600, never over a file without a yes, never through a link.
  r = Ctl({"header-backup", stick_, Path("hdr.bin")});
  ASSERT_EQ(r.rc, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(stat(Path("hdr.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32768);
  ::sync();
  EXPECT_EQ(ReadAll(Path("hdr.bin")), HeaderOf(Path("h.img")));
  std::ofstream(Path("other.txt")) << "keep me";
  r = Ctl({"header-backup", stick_, Path("other.txt")});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("--yes"), std::string::npos) << r.err;
  ASSERT_EQ(symlink(Path("other.txt").c_str(), Path("link.bin").c_str()), 0);
  EXPECT_EQ(Ctl({"header-backup", stick_, Path("link.bin"), "--yes"}).rc, 1);
  EXPECT_EQ(ReadAll(Path("other.txt")), "keep me");

  // A torn primary header (a sector of it overwritten): every partition
  // still mounts, and the primary is whole again.
  WriteAt(Path("h.img"), size - 2 * 1048576 + 8192, std::string(512, '\x5a'));
  ASSERT_NE(HeaderOf(Path("h.img")), ReadAll(Path("hdr.bin")));
  r = Ctl({"--password-fd", "0", "mount", stick_ + ":1", "--letter", "F"}, "Alpha-pw-1\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(ReadAll(Drive('F') + "/one.txt"), "first partition");
  r = Ctl({"--password-fd", "0", "mount", stick_ + ":2", "--letter", "G"}, "Bravo-pw-2\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(ReadAll(Drive('G') + "/two.txt"), "second partition");
  ::sync();
  EXPECT_EQ(HeaderOf(Path("h.img")), ReadAll(Path("hdr.bin"))) << "primary repaired";

  // Versions: shown and put back for the password of a partition in them;
  // refused while mounted; the header before an add comes back, and the
  // one it replaced after it.
  ASSERT_EQ(Ctl({"unmount", stick_ + ":2"}).rc, 0);
  r = Ctl({"header-list", stick_, "--json"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out.find("\"current\":false"), std::string::npos) << "no password: " << r.out;
  r = Ctl({"--password-fd", "0", "header-list", stick_, "--json"}, "Alpha-pw-1\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("\"current\":false"), std::string::npos) << r.out;
  r = Ctl({"--password-fd", "0", "header-restore", stick_, "--version", "1", "--yes"},
          "Alpha-pw-1\n");
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("mounted"), std::string::npos) << r.err;
  ASSERT_EQ(Ctl({"unmount", stick_ + ":1"}).rc, 0);
  r = Ctl({"--password-fd", "0", "header-list", stick_}, "Alpha-pw-1\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  // "version N (current) ... 2 partitions", then the one with one partition.
  const size_t current = r.out.find("(current)");
  ASSERT_NE(current, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 partitions:", current), std::string::npos) << r.out;
  const size_t with_one = r.out.find("1 partition:");
  ASSERT_NE(with_one, std::string::npos) << r.out;
  const size_t at = r.out.rfind("version ", with_one);
  const std::string version = r.out.substr(at + 8, r.out.find(' ', at + 8) - at - 8);
  r = Ctl({"--password-fd", "0", "header-restore", stick_, "--version", version},
          "Alpha-pw-1\n");
  EXPECT_EQ(r.rc, 1) << "not confirmed";
  r = Ctl({"--password-fd", "0", "header-restore", stick_, "--version", version, "--yes"},
          "Bravo-pw-2\n");
  EXPECT_EQ(r.rc, 1) << "a password of no partition in it";
  r = Ctl({"--password-fd", "0", "header-restore", stick_, "--version", version, "--yes"},
          "Alpha-pw-1\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  r = Ctl({"list", "--json"});
  EXPECT_EQ(r.out.find("\"kind\":\"encrypted\",\"start\":17825792"), std::string::npos)
      << r.out;
  r = Ctl({"--password-fd", "0", "header-list", stick_}, "Bravo-pw-2\n");
  const size_t two = r.out.find("2 partitions:");
  ASSERT_NE(two, std::string::npos) << r.out;
  const size_t at2 = r.out.rfind("version ", two);
  const std::string both = r.out.substr(at2 + 8, r.out.find(' ', at2 + 8) - at2 - 8);
  r = Ctl({"--password-fd", "0", "header-restore", stick_, "--version", both, "--yes"},
          "Bravo-pw-2\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  r = Ctl({"--password-fd", "0", "mount", stick_ + ":2", "--letter", "G"}, "Bravo-pw-2\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(ReadAll(Drive('G') + "/two.txt"), "second partition");
  ASSERT_EQ(Ctl({"unmount", stick_ + ":2"}).rc, 0);
  // A deleted partition is forgotten by every kept version.
  ASSERT_EQ(Ctl({"delete", stick_ + ":2", "--yes"}).rc, 0);
  r = Ctl({"--password-fd", "0", "header-list", stick_}, "Alpha-pw-1\n");
  EXPECT_EQ(r.out.find("2 partitions:"), std::string::npos) << r.out;
  // And the off-disk backup, with the password it holds.
  ASSERT_EQ(Ctl({"delete", stick_ + ":1", "--yes"}).rc, 0);
  r = Ctl({"--password-fd", "0", "header-restore", stick_, "--from", Path("hdr.bin"), "--yes"},
          "Alpha-pw-1\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  r = Ctl({"list", "--json"});
  EXPECT_NE(r.out.find("\"kind\":\"encrypted\",\"start\":1048576"), std::string::npos) << r.out;

  // The stick is pulled while a partition is mounted and written.
  r = Ctl({"--password-fd", "0", "mount", stick_ + ":1", "--letter", "F"}, "Alpha-pw-1\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.err.find("not unmounted cleanly"), std::string::npos) << r.err;
  std::ofstream(Drive('F') + "/late.txt") << "written before the pull";
  ::sync();
  ASSERT_EQ(Ctl({"stick-detach", stick_}).rc, 0);
  for (int i = 0; i < 100 && IsMountPoint(Drive('F')); ++i) usleep(100000);
  ASSERT_FALSE(IsMountPoint(Drive('F')));
  // The pulled stick's loop device goes once the daemon has let go of it;
  // until then it is truthfully "plugged in already" (exit 5).
  r = Ctl({"stick-attach", Path("h.img")});
  for (int i = 0; i < 100 && r.rc == 5; ++i) {
    usleep(100000);
    r = Ctl({"stick-attach", Path("h.img")});
  }
  ASSERT_EQ(r.rc, 0) << r.err;
  stick_ = r.out.substr(0, r.out.find('\n'));
  // No terminal to ask and no --fsck, --no-fsck or --yes: not mounted
  // read-write unchecked, but attached without its file system (exit 6),
  // as the page leaves it, with what to do next.
  r = Ctl({"--password-fd", "0", "mount", stick_ + ":1", "--letter", "F"}, "Alpha-pw-1\n");
  EXPECT_EQ(r.rc, 6) << r.err;
  EXPECT_NE(r.err.find("was not unmounted cleanly"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("no terminal to ask"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("stays attached as F: without its file system"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("(device " + Path("state/letters/F") + ")"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--fsck"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Running fsck"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Mounted"), std::string::npos) << r.out;
  EXPECT_FALSE(IsMountPoint(Drive('F')));
  EXPECT_EQ(access(Path("state/letters/F").c_str(), F_OK), 0) << "attached under its letter";
  r = Ctl({"list", "--json"});
  EXPECT_NE(r.out.find("\"letter\":\"F\""), std::string::npos) << r.out;
  // Unmounted while unchecked, it stays marked: mounting again is not a way
  // around the check.
  ASSERT_EQ(Ctl({"unmount", stick_ + ":1"}).rc, 0);
  r = Ctl({"--password-fd", "0", "mount", stick_ + ":1", "--letter", "F"}, "Alpha-pw-1\n");
  EXPECT_EQ(r.rc, 6) << r.err;
  EXPECT_NE(r.err.find("was not unmounted cleanly"), std::string::npos) << r.err;
  EXPECT_FALSE(IsMountPoint(Drive('F')));
  // Pulled again while attached so: the mark is still there at the next
  // mount, which checks it first with --fsck.
  ASSERT_EQ(Ctl({"stick-detach", stick_}).rc, 0);
  struct stat letter_st {};
  for (int i = 0; i < 100 && lstat(Path("state/letters/F").c_str(), &letter_st) == 0; ++i) {
    usleep(100000);
  }
  r = Ctl({"stick-attach", Path("h.img")});
  for (int i = 0; i < 100 && r.rc == 5; ++i) {
    usleep(100000);
    r = Ctl({"stick-attach", Path("h.img")});
  }
  ASSERT_EQ(r.rc, 0) << r.err;
  stick_ = r.out.substr(0, r.out.find('\n'));
  r = Ctl({"--password-fd", "0", "mount", stick_ + ":1", "--letter", "F", "--fsck"},
          "Alpha-pw-1\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.err.find("was not unmounted cleanly"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Running fsck -y"), std::string::npos) << r.err;
  // e2fsck replays the journal of the file system left mounted.
  EXPECT_TRUE(r.err.find("fsck: no errors") != std::string::npos ||
              r.err.find("fsck: errors corrected") != std::string::npos)
      << r.err;
  EXPECT_EQ(ReadAll(Drive('F') + "/late.txt"), "written before the pull");
  ASSERT_EQ(Ctl({"unmount", stick_ + ":1"}).rc, 0);
  // Unmounted cleanly: nothing to report next time.
  r = Ctl({"--password-fd", "0", "mount", stick_ + ":1", "--letter", "F"}, "Alpha-pw-1\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.err.find("not unmounted cleanly"), std::string::npos) << r.err;
  ASSERT_EQ(Ctl({"unmount", stick_ + ":1"}).rc, 0);
}

// A stop of the daemon (SIGTERM, as systemd sends) unmounts each volume as
// an unmount does: the next daemon mounts it without an unclean-removal mark.
// A volume with files open at the stop is not unmounted and keeps its mark.
TEST_F(SarvoctlTest, AStopUnmountsCleanlyButLeavesABusyVolumeMarked) {
  Result r = Ctl({"stick-create", Path("stop.img"), "--size", "48M"});
  ASSERT_EQ(r.rc, 0) << r.err;
  stick_ = r.out.substr(0, r.out.find('\n'));
  ASSERT_EQ(Ctl({"convert", stick_, "--yes"}).rc, 0);
  ASSERT_EQ(Ctl({"--password-fd", "0", "add", stick_, "--size", "16M", "--format"},
                "Alpha-pw-1\n").rc, 0);
  std::ofstream(Drive('Z') + "/kept.txt") << "written before the stop";
  ASSERT_TRUE(test::StopDaemonAt(Path("control")));
  EXPECT_FALSE(IsMountPoint(Drive('Z')));
  r = Ctl({"--password-fd", "0", "mount", stick_ + ":1", "--letter", "F"}, "Alpha-pw-1\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.err.find("not unmounted cleanly"), std::string::npos) << r.err;
  EXPECT_EQ(ReadAll(Drive('F') + "/kept.txt"), "written before the stop");

  // Busy at the stop: left to the lazy detach, so still marked.
  const int busy = open((Drive('F') + "/kept.txt").c_str(), O_RDONLY);
  ASSERT_GE(busy, 0);
  ASSERT_TRUE(test::StopDaemonAt(Path("control")));
  close(busy);
  r = Ctl({"--password-fd", "0", "mount", stick_ + ":1", "--letter", "F"}, "Alpha-pw-1\n");
  EXPECT_EQ(r.rc, 6) << r.err;
  EXPECT_NE(r.err.find("was not unmounted cleanly"), std::string::npos) << r.err;
  ASSERT_EQ(Ctl({"unmount", stick_ + ":1"}).rc, 0);
}

// A daemon left running by an earlier run (its service marked for
// deletion) is stopped only when a complete listing found nothing mounted
// and the daemon, asked again at the end, confirms it serves nothing. The
// daemon here is a stand-in in a child process that answers from a script
// and dies by the SIGTERM a stop sends.
TEST_F(SarvoctlTest, AnErasedOrDamagedHeaderIsNotAnEmptyDisk) {
  const uint64_t size = 64 * 1048576;
  const uint64_t header = size - 2 * 1048576;
  Result r = Ctl({"stick-create", Path("e.img"), "--size", "64M"});
  ASSERT_EQ(r.rc, 0) << r.err;
  stick_ = r.out.substr(0, r.out.find('\n'));
  ASSERT_EQ(Ctl({"convert", stick_, "--yes"}).rc, 0);
  ASSERT_EQ(Ctl({"--password-fd", "0", "add", stick_, "--size", "16M", "--format"},
                "Alpha-pw-1\n").rc, 0);
  std::ofstream(Drive('Z') + "/kept.txt") << "still here";
  ASSERT_EQ(Ctl({"unmount", stick_ + ":1"}).rc, 0);
  ::sync();

  // A damaged first sector: the copy is the header, the partition mounts.
  WriteAt(Path("e.img"), header, std::string(512, '\xff'));
  r = Ctl({"--password-fd", "0", "mount", stick_ + ":1", "--letter", "F"}, "Alpha-pw-1\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(ReadAll(Drive('F') + "/kept.txt"), "still here");
  ASSERT_EQ(Ctl({"unmount", stick_ + ":1"}).rc, 0);

  // Erased by another program (all zeros): offered, not used; converting
  // names the partition and asks; the copy comes back with its password.
  WriteAt(Path("e.img"), header, std::string(32768, '\0'));
  r = Ctl({"list"});
  EXPECT_NE(r.out.find("header erased; a copy from"), std::string::npos) << r.out;
  r = Ctl({"header-list", stick_});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("header erased; a copy from"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 partition:"), std::string::npos) << r.out;
  r = Ctl({"convert", stick_, "--yes"}, "");
  EXPECT_EQ(r.rc, 1) << r.out;
  r = Ctl({"convert", stick_});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(HeaderOf(Path("e.img")), std::string(32768, '\0')) << "nothing written";
  r = Ctl({"--password-fd", "0", "header-restore", stick_, "--copy", "--yes"}, "Bravo-pw-2\n");
  EXPECT_EQ(r.rc, 1) << "a password of no partition in it";
  r = Ctl({"--password-fd", "0", "header-restore", stick_, "--copy", "--yes"}, "Alpha-pw-1\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  r = Ctl({"--password-fd", "0", "mount", stick_ + ":1", "--letter", "F"}, "Alpha-pw-1\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(ReadAll(Drive('F') + "/kept.txt"), "still here");
  ASSERT_EQ(Ctl({"unmount", stick_ + ":1"}).rc, 0);
}

TEST_F(SarvoctlTest, TheDaemonIsStoppedOnlyWhenSureNothingIsMounted) {
  struct Case {
    const char* what;
    bool listing_fails;         // GetAllSvfInfos fails
    bool image_at_second_ask;   // an image appears after the first listing
    bool cannot_unload;         // QueryCanUnload says no
    int rc;
    bool stopped;
  } cases[] = {
      {"nothing mounted: stopped", false, false, false, 0, true},
      {"the listing fails", true, false, false, 1, false},
      {"an image mounted meanwhile", false, true, false, 0, false},
      {"the daemon cannot unload", false, false, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mkdir(Path("lib").c_str(), 0755);
    const std::string record = "BinaryPath=" + Path("lib/gone-sarvod") + "\nDeleteFlag=1\n";
    std::ofstream(Path("lib/Sarvo.service")) << record;
    unlink(Path("control").c_str());
    // The stand-in listens itself: a client takes the listener's process
    // for the daemon's.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t daemon = fork();
    if (daemon == 0) {
      int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, Path("control").c_str(), sizeof(addr.sun_path) - 1);
      if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
          listen(listener, 8) != 0 || write(ready[1], "r", 1) != 1) {
        _exit(1);
      }
      // Several connections are open at once: one thread each.
      std::atomic<int> svf_asks{0};
      auto serve = [&](int fd) {
        uint8_t head[12];
        while (recv(fd, head, 12, MSG_WAITALL) == 12) {
          std::vector<uint8_t> in(LoadLE32(head + 4));
          if (!in.empty() &&
              recv(fd, in.data(), in.size(), MSG_WAITALL) != static_cast<ssize_t>(in.size())) {
            break;
          }
          const uint32_t code = LoadLE32(head);
          std::vector<uint8_t> data(4, 0);
          NtStatus result = 0;
          if (code == kCodeGetAllSvfInfos) {
            const int ask = ++svf_asks;
            if (c.listing_fails) {
              result = 0xC0000001;
            } else if (c.image_at_second_ask && ask >= 2) {
              std::vector<uint8_t> entry(530, 0);
              StoreLE16(entry.data(), u'/');
              StoreLE16(entry.data() + 2, u'x');
              StoreLE16(entry.data() + 520, u'K');
              StoreLE64(entry.data() + 522, 1 << 20);
              data.insert(data.end(), entry.begin(), entry.end());
            }
          } else if (code == kCodeQueryCanUnload) {
            result = c.cannot_unload ? 0xC0000001 : 0;
          } else if (code != kCodeNoop && code != kCodeQueryMountedPart) {
            result = 0xC0000001;
          }
          StoreLE32(data.data(), result);
          std::vector<uint8_t> reply(8);
          StoreLE32(reply.data() + 4, static_cast<uint32_t>(data.size()));
          reply.insert(reply.end(), data.begin(), data.end());
          if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(reply.size())) {
            break;
          }
        }
        close(fd);
      };
      for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) _exit(0);
        std::thread(serve, fd).detach();
      }
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the stand-in does not listen";
    close(ready[0]);
    Result r = Ctl({"list"});
    EXPECT_EQ(r.rc, c.rc) << r.err;
    if (c.listing_fails) {
      EXPECT_NE(r.err.find("could not be listed"), std::string::npos) << r.err;
    }
    // A stopped stand-in has died by SIGTERM (give it a moment).
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 40 && done == 0; ++i) {
      done = waitpid(daemon, &status, WNOHANG);
      if (done == 0) usleep(25000);
    }
    EXPECT_EQ(done == daemon && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM, c.stopped)
        << done << " " << status;
    if (done == 0) {
      kill(daemon, SIGKILL);
      waitpid(daemon, nullptr, 0);
    }
    // Kept running, it stays registered for the next run.
    EXPECT_EQ(access(Path("lib/Sarvo.service").c_str(), F_OK) == 0, !c.stopped);
    unlink(Path("lib/Sarvo.service").c_str());
  }
}

TEST_F(SarvoctlTest, DemoShowsTheImageHoldsNoPlaintext) {
  Result r = RunCtl({"demo", "--dir", Path("demo")}, {"LANG=C"});
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("the raw image holds no plaintext"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The raw image stays at " + Path("demo/stick.img")), std::string::npos);
  EXPECT_NE(r.out.find("refused"), std::string::npos);
  // It cleans up after itself: no daemon, no stick.
  EXPECT_NE(access(Path("demo/lib/Sarvo.service").c_str(), F_OK), 0);
}

// A folder given to the demo that someone else can write (one they made
// beforehand, or their own) is never used: a link they put where the
// image goes would have root truncate and grow the file it names.
TEST_F(SarvoctlTest, DemoRefusesAFolderSomeoneElseCanWrite) {
  std::string why;
  auto user = test::TempUser::Make("sdm", {}, &why);
  if (user == nullptr) GTEST_SKIP() << why;
  ASSERT_EQ(chmod(dir_->path().c_str(), 0755), 0);
  const std::string victim = Path("root-file");
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
  };
  const Case cases[] = {
      {"theirs", user->uid(), 0755},  // the user's own folder
      {"open", 0, 0777},              // root's, but anyone may write in it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream out(victim, std::ios::trunc);
      out << "root's own";
    }
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    const std::string folder = Path(c.name);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(symlink(victim.c_str(), (folder + "/stick.img").c_str()), 0);
    ASSERT_EQ(lchown((folder + "/stick.img").c_str(), user->uid(), user->gid()), 0);
    ASSERT_EQ(chown(folder.c_str(), c.owner, c.owner == 0 ? 0 : user->gid()), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
    Result r = RunCtl({"demo", "--dir", folder}, {"LANG=C"});
    EXPECT_NE(r.rc, 0) << r.out << r.err;
    EXPECT_NE(r.err.find(folder), std::string::npos) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 10);
    EXPECT_EQ(access((folder + "/state").c_str(), F_OK), -1);
  }
}

// Listing looks and changes nothing: a stick's plain file system is not
// mapped or mounted by `list` (or any command that does not ask for it),
// and nothing of sarvoctl's stays behind after it.
// A stick as it comes: one ext4 partition at 1 MiB, 16 MiB long.
void MakePlainStickImage(const std::string& image) {
  int fd = open(image.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
  uint8_t mbr[512] = {};
  mbr[446 + 4] = 0x83;
  const uint32_t lba = 2048, count = 32768;
  std::memcpy(mbr + 446 + 8, &lba, 4);
  std::memcpy(mbr + 446 + 12, &count, 4);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  ASSERT_EQ(pwrite(fd, mbr, 512, 0), 512);
  close(fd);
  LoopAttachOptions options;
  options.offset = 1 << 20;
  options.size_limit = 16 << 20;
  std::string device;
  ASSERT_EQ(AttachLoopDevice(image, options, &device), STATUS_SUCCESS);
  const int rc = std::system(("mkfs.ext4 -q -F " + device + " >/dev/null 2>&1").c_str());
  DetachLoopDevice(device);
  ASSERT_EQ(rc, 0);
}

TEST_F(SarvoctlTest, ListingMountsNothing) {
  if (access("/sbin/mkfs.ext4", X_OK) != 0 && access("/usr/sbin/mkfs.ext4", X_OK) != 0) {
    GTEST_SKIP() << "needs mkfs.ext4 (e2fsprogs)";
  }
  const std::string image = Path("plain.img");
  MakePlainStickImage(image);
  if (HasFatalFailure()) return;
  Result r = Ctl({"stick-attach", image});
  ASSERT_EQ(r.rc, 0) << r.err;
  stick_ = r.out.substr(0, r.out.find('\n'));

  // Mounts of anything of this test, and loop devices over the stick.
  auto ours = [&] {
    std::vector<std::string> found;
    std::istringstream mounts(ReadAll("/proc/self/mountinfo"));
    for (std::string line; std::getline(mounts, line);) {
      if (line.find(" " + dir_->path() + "/") != std::string::npos) found.push_back(line);
    }
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block")) {
      const std::string backing = ReadAll(entry.path().string() + "/loop/backing_file");
      if (backing.rfind("/dev/" + stick_ + "\n", 0) == 0) found.push_back(backing);
    }
    return found;
  };
  ASSERT_TRUE(ours().empty());
  r = Ctl({"list"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find(stick_ + ":1  plain"), std::string::npos) << r.out;
  EXPECT_EQ(ours(), std::vector<std::string>{}) << "list mapped or mounted something";
  r = Ctl({"list", "--json"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("\"kind\":\"plain\""), std::string::npos) << r.out;
  EXPECT_EQ(ours(), std::vector<std::string>{});
  // A command that does not mount either.
  r = Ctl({"--password-fd", "0", "mount", stick_ + ":1", "--letter", "Q"}, "x\n");
  EXPECT_EQ(ours(), std::vector<std::string>{});
}

// A plain partition of a stick under a letter (as a listing that maps plain
// volumes leaves it: a loop device over the stick at the partition's offset
// when the kernel made no partition device, mounted) is taken away when the
// stick is pulled out: the stick's loop device really goes.
TEST_F(SarvoctlTest, DetachingAStickTakesItsPlainVolumesAlong) {
  if (access("/sbin/mkfs.ext4", X_OK) != 0 && access("/usr/sbin/mkfs.ext4", X_OK) != 0) {
    GTEST_SKIP() << "needs mkfs.ext4 (e2fsprogs)";
  }
  const std::string image = Path("plain.img");
  MakePlainStickImage(image);
  if (HasFatalFailure()) return;
  Result r = Ctl({"stick-attach", image});
  ASSERT_EQ(r.rc, 0) << r.err;
  stick_ = r.out.substr(0, r.out.find('\n'));
  PluginSettings settings;
  settings.control_socket = Path("control");
  settings.state_dir = Path("state");
  settings.drives_root = Path("drives");
  settings.emulated_dir = Path("emulated");
  // The daemon maps it (as a listing has it do), with this run's folders.
  auto daemon = std::make_unique<test::DaemonProcess>(
      SARVOD_PATH, std::vector<std::string>{"--control", settings.control_socket, "--state-dir",
                                            settings.state_dir, "--drives-root",
                                            settings.drives_root, "--emulated-dir",
                                            settings.emulated_dir});
  ASSERT_TRUE(daemon->started());
  CVolumeSpace space(settings);
  ASSERT_EQ(space.MapPlainVolume(stick_, 1 << 20, 16 << 20, u'P'), nwk::S_OK);
  const std::string device = space.LetterDevice(u'P');
  ASSERT_FALSE(device.empty());
  ASSERT_TRUE(IsMountPoint(space.MountPoint(u'P'))) << "ext4 is mounted under the letter";
  const std::string device_name = device.substr(device.find_last_of('/') + 1);
  const std::string stick = stick_;
  // Every block device still over the stick (its loop devices, its
  // partitions) and the stick's own attachment.
  auto left = [&] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block")) {
      const std::string name = entry.path().filename().string();
      const std::string backing = ReadAll(entry.path().string() + "/loop/backing_file");
      if (backing.rfind("/dev/" + stick + "\n", 0) == 0) found.push_back(name);
      if (name == stick && !backing.empty()) found.push_back(name + " (the stick)");
    }
    return found;
  };
  ASSERT_FALSE(left().empty());
  r = Ctl({"stick-detach", stick_});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(left(), std::vector<std::string>{});
  EXPECT_FALSE(IsMountPoint(space.MountPoint(u'P')));
  EXPECT_TRUE(space.LetterDevice(u'P').empty()) << "the letter is free again";
  if (left().empty()) stick_.clear();
}

// Partitions that do not fit the stick are refused before anything is
// written, with the size message.
TEST_F(SarvoctlTest, CreateThatDoesNotFitChangesNothing) {
  Result r = Ctl({"stick-create", Path("small.img"), "--size", "64M"});
  ASSERT_EQ(r.rc, 0) << r.err;
  stick_ = r.out.substr(0, r.out.find('\n'));
  auto image = [&] {
    std::ifstream in(Path("small.img"), std::ios::binary);
    std::string bytes(64 << 20, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
  };
  const std::string before = image();
  ASSERT_EQ(before.size(), size_t{64} << 20);
  r = Ctl({"--password-fd", "0", "create", stick_, "40M", "40M", "--yes"},
          "Alpha-pw-1\nBravo-pw-2\n");
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("Please enter appropriate partition size."), std::string::npos) << r.err;
  EXPECT_TRUE(image() == before) << "the stick changed";
}

// A conversion refused for a header kept on the disk changes nothing, not
// even the copy of sector 0 that restore-mbr puts back: the table saved by
// the first conversion stays.
TEST_F(SarvoctlTest, ARefusedConversionKeepsTheSavedPartitionTable) {
  const uint64_t size = 64 * 1048576;
  const uint64_t header = size - 2 * 1048576;
  Result r = Ctl({"stick-create", Path("t.img"), "--size", "64M"});
  ASSERT_EQ(r.rc, 0) << r.err;
  stick_ = r.out.substr(0, r.out.find('\n'));
  // A table with one plain partition, 20 MiB from 1 MiB.
  std::string mbr(512, '\0');
  mbr[440] = 0x11;
  mbr[446 + 4] = 0x0c;
  StoreLE32(reinterpret_cast<uint8_t*>(mbr.data()) + 446 + 8, 2048);
  StoreLE32(reinterpret_cast<uint8_t*>(mbr.data()) + 446 + 12, 40960);
  mbr[510] = 0x55;
  mbr[511] = static_cast<char>(0xAA);
  WriteAt(Path("t.img"), 0, mbr);
  ASSERT_EQ(Ctl({"convert", stick_, "--yes"}).rc, 0);
  ASSERT_EQ(ReadAll(Path("t.img")).substr(header - 512, 512), mbr) << "saved for restore-mbr";
  ASSERT_EQ(Ctl({"--password-fd", "0", "add", stick_, "--size", "16M"}, "Alpha-pw-1\n").rc, 0);
  // Another program erases the header; its copy stays. Creating partitions
  // is refused, and says why.
  WriteAt(Path("t.img"), header, std::string(32768, '\0'));
  r = Ctl({"--password-fd", "0", "create", stick_, "16M", "--yes"}, "Bravo-pw-2\n");
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("still records encrypted partitions"), std::string::npos) << r.err;
  EXPECT_EQ(ReadAll(Path("t.img")).substr(header - 512, 512), mbr) << "the saved table stays";
  // Converting, not confirmed for the kept partitions: likewise.
  r = Ctl({"convert", stick_, "--yes"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(ReadAll(Path("t.img")).substr(header - 512, 512), mbr) << "the saved table stays";
  EXPECT_EQ(HeaderOf(Path("t.img")), std::string(32768, '\0'));
  // Putting the copy back without a password says what is missing.
  r = Ctl({"--password-fd", "0", "header-restore", stick_, "--copy", "--yes"}, "\n");
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("A password is needed!"), std::string::npos) << r.err;
  // A FIFO named as the backup is refused at once (no writer waited for).
  ASSERT_EQ(mkfifo(Path("fifo.hdr").c_str(), 0600), 0);
  std::atomic<bool> answered{false}, unblocked{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 200 && !answered; ++i) usleep(100000);
    if (answered) return;
    unblocked = true;
    int fd = open(Path("fifo.hdr").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) close(fd);
  });
  r = Ctl({"--password-fd", "0", "header-restore", stick_, "--copy", "--from", Path("fifo.hdr"),
           "--yes"},
          "Alpha-pw-1\n");
  EXPECT_EQ(r.rc, 2) << "one source only";
  r = Ctl({"--password-fd", "0", "header-restore", stick_, "--from", Path("fifo.hdr"), "--yes"},
          "Alpha-pw-1\n");
  answered = true;
  watchdog.join();
  EXPECT_EQ(r.rc, 1);
  EXPECT_FALSE(unblocked) << "header-restore waited for a writer of the FIFO";
  EXPECT_EQ(HeaderOf(Path("t.img")), std::string(32768, '\0'));
  // restore-mbr still puts back the table from before the first conversion.
  r = Ctl({"restore-mbr", stick_, "--yes"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(ReadAll(Path("t.img")).substr(0, 512), mbr);
}

// Loop devices whose backing file is path (from sysfs).
int LoopsOver(const std::string& path) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block")) {
    std::ifstream in(entry.path() / "loop" / "backing_file");
    std::string backing;
    if (std::getline(in, backing) && backing == path) ++count;
  }
  return count;
}

// A stick is made only of a regular file named by itself: a link (here to
// a 0600 file of root's) or anything else is refused and nothing is
// attached, by sarvoctl and by the attach itself, which a name swapped
// after sarvoctl looked would reach.
// Run as root into a folder a user controls, svf-create and header-backup
// make their file only where the path leads through root's own folder
// links: a link the user planted on the way (to a folder of root's) is not
// followed, and nothing is made behind it.
TEST_F(SarvoctlTest, NewFilesAreNotMadeThroughAnotherUsersFolderLink) {
  std::string why;
  auto user = test::TempUser::Make("sfl", {}, &why);
  if (!user) GTEST_SKIP() << why;
  Result r = Ctl({"stick-create", Path("f.img"), "--size", "48M"});
  ASSERT_EQ(r.rc, 0) << r.err;
  stick_ = r.out.substr(0, r.out.find('\n'));
  ASSERT_EQ(Ctl({"convert", stick_, "--yes"}).rc, 0);
  ASSERT_EQ(mkdir(Path("rootonly").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(Path("user").c_str(), 0755), 0);
  ASSERT_EQ(chown(Path("user").c_str(), user->uid(), user->gid()), 0);
  ASSERT_EQ(symlink(Path("rootonly").c_str(), Path("user/in").c_str()), 0);
  ASSERT_EQ(lchown(Path("user/in").c_str(), user->uid(), user->gid()), 0);
  r = Ctl({"header-backup", stick_, Path("user/in/hdr.bin")});
  EXPECT_NE(r.rc, 0) << r.out;
  r = Ctl({"--password-fd", "0", "svf-create", Path("user/in/new.svf"), "--size", "8M"},
          "svf-pw-3\nsvf-pw-3\n");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_NE(access(Path("rootonly/hdr.bin").c_str(), F_OK), 0) << "made behind the link";
  EXPECT_NE(access(Path("rootonly/new.svf").c_str(), F_OK), 0) << "made behind the link";
  // The same link of root's own is followed.
  ASSERT_EQ(lchown(Path("user/in").c_str(), 0, 0), 0);
  r = Ctl({"header-backup", stick_, Path("user/in/hdr.bin")});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(access(Path("rootonly/hdr.bin").c_str(), F_OK), 0);
}

TEST_F(SarvoctlTest, StickAttachTakesOnlyARegularFileNamedByItself) {
  const std::string secret = Path("root-only.img");
  {
    std::ofstream out(secret);
    out << "root's own file";
  }
  ASSERT_EQ(truncate(secret.c_str(), 16 << 20), 0);
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  const std::string before = ReadAll(secret);
  ASSERT_EQ(symlink(secret.c_str(), Path("link.img").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(Path("folder").c_str(), 0755), 0);
  // A folder on the way that is another user's link: they choose where it
  // leads (here to root's own folder), whatever name root gave.
  std::string why;
  auto user = test::TempUser::Make("ssa", {}, &why);
  if (user == nullptr) GTEST_SKIP() << why;
  ASSERT_EQ(symlink(dir_->path().c_str(), Path("theirs").c_str()), 0);
  ASSERT_EQ(lchown(Path("theirs").c_str(), user->uid(), user->gid()), 0);
  const struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {Path("link.img"), Path("link.img") + " is a link; give the path of the image itself"},
      {Path("theirs/root-only.img"),
       Path("theirs") + " is a link of another user's; give the path of the image itself"},
      {Path("fifo"), Path("fifo") + " is not a regular file"},
      {Path("folder"), Path("folder") + " is not a regular file"},
      {"/dev/null", "/dev/null is not a regular file"},
  };
  PluginSettings settings;
  settings.emulated_dir = Path("emulated");
  for (const Case& c : cases) {
    Result r = Ctl({"stick-attach", c.path});
    EXPECT_EQ(r.rc, 4) << c.path << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    std::string disk;
    EXPECT_EQ(AttachEmulatedDisk(settings, c.path, &disk), nwk::E_INVALIDARG) << c.path;
    EXPECT_EQ(disk, "") << c.path;
  }
  EXPECT_EQ(LoopsOver(secret), 0) << "no stick was made of root's file";
  EXPECT_TRUE(ReadAll(secret) == before);
}

}  // namespace
}  // namespace sarvo
