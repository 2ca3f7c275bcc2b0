// sarvoctl as a user runs it: help for every command, sizes, usage errors,
// and (as root, on emulated sticks) every command with its messages and
// exit codes, passwords from a descriptor, and the demo.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "driver/platform/loop_device.h"
#include "driver/platform/volume_probe.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/test_util.h"
#include "tools/sarvoctl/cli_util.h"

namespace sarvo {
namespace {

struct Result {
  int rc = -1;
  std::string out, err;
};

std::string Drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Runs sarvoctl with the environment given; input goes to its standard
// input (passwords are read from descriptor 0 with --password-fd 0).
Result RunCtl(const std::vector<std::string>& args, const std::vector<std::string>& env,
           const std::string& input = "") {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    setsid();  // no controlling terminal: questions cannot be answered
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv{const_cast<char*>(SARVOCTL_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
  }
  close(in[1]);
  Result result;
  result.out = Drain(out[0]);
  result.err = Drain(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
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
                            "stick-create", "stick-attach", "stick-detach", "demo"};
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
            "SARVO_EMULATED_DIR=" + d + "/emulated", "SARVO_FS_TYPE=ext4", "LANG=C"};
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
  ASSERT_TRUE(IsMountPoint(Path("drives/Z")));
  std::ofstream(Path("drives/Z/note.txt")) << "cli secret text 31337";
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
  EXPECT_EQ(ReadAll(Path("drives/F/note.txt")), "cli secret text 31337");
  r = Ctl({"list"});
  EXPECT_NE(r.out.find(stick_ + ":1  encrypted"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("F:  " + Path("drives/F")), std::string::npos) << r.out;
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
  ASSERT_TRUE(IsMountPoint(Path("drives/Z")));
  std::ofstream(Path("drives/Z/in.txt")) << "image text";
  ASSERT_EQ(Ctl({"svf-unmount", Path("v.svf")}).rc, 0);
  r = Ctl({"list"});
  EXPECT_EQ(r.out.find("v.svf"), std::string::npos) << r.out;  // gone with its daemon
  r = Ctl({"--password-fd", "0", "svf-mount", Path("v.svf"), "--letter", "K"}, "svf-pw-3\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(ReadAll(Path("drives/K/in.txt")), "image text");
  r = Ctl({"--password-fd", "0", "svf-mount", Path("v.svf")}, "svf-pw-3\n");
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("The SVF file has been mounted!"), std::string::npos) << r.err;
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

TEST_F(SarvoctlTest, WizardCreatesPartitionsInOrder) {
  Result r = Ctl({"stick-create", Path("w.img"), "--size", "80M"});
  ASSERT_EQ(r.rc, 0) << r.err;
  stick_ = r.out.substr(0, r.out.find('\n'));
  r = Ctl({"--password-fd", "0", "create", stick_, "16M", "12M:plain", "20M:encrypted", "--yes"},
          "Alpha-pw-1\nBravo-pw-2\n");
  ASSERT_EQ(r.rc, 0) << r.err;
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
  EXPECT_EQ(Ctl({"stick-detach", stick_}).rc, 1);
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

// Listing looks and changes nothing: a stick's plain file system is not
// mapped or mounted by `list` (or any command that does not ask for it),
// and nothing of sarvoctl's stays behind after it.
TEST_F(SarvoctlTest, ListingMountsNothing) {
  if (access("/sbin/mkfs.ext4", X_OK) != 0 && access("/usr/sbin/mkfs.ext4", X_OK) != 0) {
    GTEST_SKIP() << "needs mkfs.ext4 (e2fsprogs)";
  }
  // A stick as it comes: one ext4 partition at 1 MiB.
  const std::string image = Path("plain.img");
  {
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

}  // namespace
}  // namespace sarvo
