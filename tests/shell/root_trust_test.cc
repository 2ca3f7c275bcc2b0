// A root shell trusts only what root alone can change: settings from the
// environment of the user it acts for, pages and folders given with -d and
// -f, and the bundle folder (a name made in advance never gets in the way).
// Folders and files here belong to a real account made for the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "nwk/trusted_env.h"
#include "shell/core/bundle.h"
#include "shell/core/startup.h"
#include "shell/plugins/builtin_base.h"
#include "shell/plugins/registry/registry_store.h"
#include "tests/support/bounded_run.h"
#include "tests/support/temp_user.h"

namespace sarvo::shell {
namespace {

void WriteText(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

class RootTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    m_user = test::TempUser::Make("srvtr", {}, &why);
    if (!m_user) GTEST_SKIP() << why;
    char tmpl[] = "/tmp/sarvo-root-trust-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_base = tmpl;
    chmod(m_base.c_str(), 0755);
    // Root's: a tree with a page; the user's: a folder with a page.
    Folder("root", 0, 0755);
    Folder("root/resource", 0, 0755);
    WriteText(Path("root/resource/index.html"), "<p>root</p>", 0644);
    Folder("user", m_user->uid(), 0755);
    Folder("user/resource", m_user->uid(), 0755);
    WriteText(Path("user/resource/index.html"), "<p>user</p>", 0644);
    lchown(Path("user/resource/index.html").c_str(), m_user->uid(), m_user->gid());
    Folder("user/roots", 0, 0755);  // root's, in the user's folder
    Folder("open", 0, 0777);
    WriteText(Path("root.pem"), "x", 0644);
    WriteText(Path("open.pem"), "x", 0666);
    WriteText(Path("user.pem"), "x", 0644);
    chown(Path("user.pem").c_str(), m_user->uid(), m_user->gid());
    symlink(Path("root").c_str(), Path("root-link").c_str());   // root's link to root's
    symlink(Path("user").c_str(), Path("to-user").c_str());     // root's link to the user's
    symlink("root/resource/..", Path("root-rel").c_str());       // root's, relative
    symlink(Path("loop").c_str(), Path("loop").c_str());
    symlink(Path("root").c_str(), Path("user-link").c_str());   // the user's link
    lchown(Path("user-link").c_str(), m_user->uid(), m_user->gid());
  }
  void TearDown() override {
    for (const std::string& name : m_env_set) unsetenv(name.c_str());
    if (!m_base.empty()) RemoveFolderTree(m_base);
  }

  std::string Path(const std::string& rel) const { return m_base + "/" + rel; }
  void Folder(const std::string& rel, uid_t uid, mode_t mode) {
    mkdir(Path(rel).c_str(), mode);
    chmod(Path(rel).c_str(), mode);
    chown(Path(rel).c_str(), uid, uid == 0 ? 0 : m_user->gid());
  }
  void SetEnv(const std::string& name, const std::string& value) {
    m_env_set.insert(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  nwk::ProcessOrigin ForTheUser() const {
    nwk::ProcessOrigin origin;
    origin.pkexec_uid = std::to_string(m_user->uid());
    return origin;
  }

  std::unique_ptr<test::TempUser> m_user;
  std::string m_base;
  std::set<std::string> m_env_set;
};

TEST(ProcessOriginTest, WhoCountsAsAnotherUser) {
  struct Case {
    uid_t euid, ruid;
    const char* pkexec;
    const char* sudo;
    bool secure;
    bool another;
  } cases[] = {
      {1000, 1000, "", "", false, false},  // a user's own process
      {0, 0, "", "", false, false},        // root's own
      {0, 0, "1000", "", false, true},     // pkexec from a user
      {0, 0, "", "1000", false, true},     // sudo from a user
      {0, 0, "0", "0", false, false},      // root raised by root
      {0, 1000, "", "", false, true},      // set-user-ID
      {0, 0, "", "", true, true},
      {0, 0, "12x", "", false, true},      // unreadable: not taken for root
  };
  for (const Case& c : cases) {
    nwk::ProcessOrigin o;
    o.euid = c.euid;
    o.ruid = c.ruid;
    o.pkexec_uid = c.pkexec;
    o.sudo_uid = c.sudo;
    o.secure_exec = c.secure;
    EXPECT_EQ(nwk::ActsForAnotherUser(o), c.another)
        << c.euid << " " << c.ruid << " " << c.pkexec << " " << c.sudo << " " << c.secure;
  }
}

TEST_F(RootTrustTest, SettingsOfTheUserAreHonouredOnlyWhenRootAloneControlsThem) {
  struct Case {
    const char* name;
    std::string value;
    bool honoured;
  } cases[] = {
      {"SARVO_WEBEXT_DIR", Path("root"), true},
      {"SARVO_WEBEXT_DIR", Path("user"), false},
      {"SARVO_WEBEXT_DIR", Path("user/roots"), false},  // root's, in the user's folder
      {"SARVO_WEBEXT_DIR", Path("open"), false},
      {"SARVO_WEBEXT_DIR", Path("root-link"), true},
      {"SARVO_WEBEXT_DIR", Path("to-user"), false},
      {"SARVO_WEBEXT_DIR", Path("user-link"), false},
      {"SARVO_WEBEXT_DIR", Path("missing"), false},
      {"SARVO_WEBEXT_DIR", Path("root/resource/../../root"), true},
      {"SARVO_WEBEXT_DIR", Path("user/../root"), false},  // through the user's folder
      {"SARVO_WEBEXT_DIR", Path("root-rel"), true},       // root's relative link
      {"SARVO_WEBEXT_DIR", Path("loop"), false},          // a link to itself
      {"SARVO_WEBEXT_DIR", "relative/dir", false},
      {"SARVO_DRIVER_DIR", Path("user"), false},
      {"SARVO_DRIVER_DIR", Path("root/lib"), true},  // only root can make it
      {"SARVO_DRIVER_DIR", Path("user/lib"), false},
      {"SARVO_DRIVER_DIR", "/tmp/sarvo-anyone-may-make-this", false},
      {"SARVO_STATE_DIR", Path("open/state"), false},
      {"SARVO_REGISTRY_DIR", Path("user"), false},
      {"SARVO_RUNTIME_DIR", Path("user"), false},
      {"SARVO_HTTP_CAFILE", Path("root.pem"), true},
      {"SARVO_HTTP_CAFILE", Path("user.pem"), false},
      {"SARVO_HTTP_CAFILE", Path("open.pem"), false},
      {"SARVO_ELEVATE_COMMAND", Path("user.pem"), false},
      {"SARVO_URL_OPENER", Path("user.pem"), false},
      {"SARVO_CONTROL", Path("root/control"), true},
      {"SARVO_CONTROL", Path("user/control"), false},
      {"SARVO_CONTROL", Path("root.pem"), false},  // there, and not a socket
      {"SARVO_GROUP", "users", false},
      {"SARVO_ANALYTICS_ENDPOINT", "https://example.org/", false},
      {"SARVO_SOMETHING_NEW", Path("root"), false},
      {"SARVO_FS_TYPE", "ext4", true},
      {"SARVO_FS_TYPE", "../../tmp/x", false},
      {"SARVO_ZIP_CODEPAGE", "CP936", true},
      {"SARVO_HTTP_RECEIVE_TIMEOUT_MS", "5000", true},
      {"SARVO_HTTP_RECEIVE_TIMEOUT_MS", "5e3", false},
      {"TMPDIR", "/tmp", true},
      {"TMPDIR", Path("user"), false},
      {"XDG_CONFIG_HOME", Path("user"), false},
      {"HOME", Path("user"), false},
  };
  nwk::ProcessOrigin own;  // root's own process: the environment as it is
  for (const Case& c : cases) {
    SetEnv(c.name, c.value);
    std::string why;
    const char* got = nwk::TrustedGetenvFor(ForTheUser(), c.name, &why);
    EXPECT_EQ(got != nullptr, c.honoured) << c.name << "=" << c.value << ": " << why;
    if (!c.honoured) {
      EXPECT_FALSE(why.empty()) << c.name << "=" << c.value;
    }
    const char* as_is = nwk::TrustedGetenvFor(own, c.name, &why);
    ASSERT_NE(as_is, nullptr) << c.name;
    EXPECT_EQ(std::string(as_is), c.value);
  }
}

TEST_F(RootTrustTest, RootRefusesPagesAndFoldersOfTheUser) {
  WriteText(Path("root/mixed.html"), "x", 0644);
  Folder("mixed", 0, 0755);
  WriteText(Path("mixed/theirs.html"), "x", 0644);
  chown(Path("mixed/theirs.html").c_str(), m_user->uid(), m_user->gid());
  Folder("linked", 0, 0755);
  symlink(Path("user").c_str(), Path("linked/out").c_str());
  struct Case {
    std::string d, f;
    unsigned euid;
    bool refused;
  } cases[] = {
      {Path("user"), "", 0, true},
      {Path("user/roots"), "", 0, true},
      {Path("mixed"), "", 0, true},   // a file of the user's inside
      {Path("linked"), "", 0, true},  // a link out of the tree
      {Path("open"), "", 0, true},
      {Path("root"), "", 0, false},
      {Path("root"), Path("user/resource/index.html"), 0, true},
      {Path("root"), "file://" + Path("user/resource/index.html"), 0, true},
      {Path("root"), "file://" + Path("user/resource/index.html") + "#x", 0, true},
      {Path("root"), "https://example.org/page.html", 0, true},
      {Path("root"), "../user/resource/index.html", 0, true},
      {Path("root"), "resource/index.html", 0, false},
      {Path("root"), "file://" + Path("root/resource/index.html") + "?a#b", 0, false},
      // A user's own shell may show what it likes.
      {Path("user"), Path("user/resource/index.html"), 1000, false},
  };
  for (const Case& c : cases) {
    StartupInput in;
    in.d_option = c.d;
    in.f_option = c.f;
    in.program = "/proc/self/exe";
    in.current_folder = Path("user");
    in.euid = c.euid;
    const StartupPlan plan = PlanStartup(in);
    EXPECT_EQ(!plan.error.empty(), c.refused) << c.d << " " << c.f << ": " << plan.error;
    if (c.refused) {
      EXPECT_EQ(plan.exit_code, kExitUntrustedPage);
    } else {
      EXPECT_EQ(plan.working_folder, c.d);
    }
  }
}

TEST_F(RootTrustTest, TheRootProgramExitsBeforeShowingAUsersPage) {
  // The real program, as root without a display: it must refuse before it
  // gets anywhere near a window.
  const test::RunAs root{0, 0, {0}};
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"-d", Path("user")}},
      {{"-d", Path("root"), "-f", "file://" + Path("user/resource/index.html")}},
      {{"-d", Path("root"), "-f", Path("user/resource/index.html")}},
  };
  for (const Case& c : cases) {
    const test::BoundedResult r =
        test::RunBoundedAs(root, SARVO_SHELL_PATH, c.args, {"TMPDIR=" + Path("root")}, {},
                           std::chrono::seconds(60));
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.rc, kExitUntrustedPage) << c.args.back() << "\n" << r.err;
    EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
  }
}

TEST_F(RootTrustTest, RootKeepsSettingsOnlyInFoldersOfRootsAlone) {
  struct Case {
    std::string machine;
    bool usable;
  } cases[] = {
      {Path("root/registry"), true},         // made by root, in root's folder
      {Path("user"), false},
      {Path("user/roots"), false},
      {Path("user/registry"), false},        // the user could make it first
      {Path("to-user/registry"), false},
  };
  WriteText(Path("user/HKEY_LOCAL_MACHINE.reg"), "planted", 0644);
  for (const Case& c : cases) {
    CPosixRegistryFiles files(c.machine, Path("root/user-registry"));
    const uint32_t wrote = files.Update(RegRoot::kLocalMachine, [](std::string* text, bool* write) {
      *text = "written";
      *write = true;
      return 0u;
    });
    std::string text;
    const uint32_t read = files.Read(RegRoot::kLocalMachine, &text);
    if (c.usable) {
      EXPECT_EQ(wrote, 0u) << c.machine;
      EXPECT_EQ(read, 0u) << c.machine;
      EXPECT_EQ(text, "written") << c.machine;
    } else {
      EXPECT_EQ(wrote, kErrorAccessDenied) << c.machine;
      EXPECT_EQ(read, kErrorAccessDenied) << c.machine;
      EXPECT_NE(text, "planted") << c.machine;
    }
  }
  std::ifstream in(Path("user/HKEY_LOCAL_MACHINE.reg"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "planted");
  struct stat st {};
  EXPECT_NE(lstat(Path("user/registry").c_str(), &st), 0) << "made in the user's folder";
}

TEST_F(RootTrustTest, PreparedBundleNamesNeitherBlockNorReplaceTheBundle) {
  RegisterBuiltinPlugins();
  // Every name the program would once have chosen in the next seconds is
  // there already: folders with a page of the user's, and links to the
  // user's folder.
  Folder("tmp", 0, 0700);
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint32_t now = static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
  std::set<std::string> planted;
  for (uint32_t tick = now; tick < now + 8000; ++tick) {
    char name[16];
    snprintf(name, sizeof(name), "WK%08X", tick);
    const std::string path = Path("tmp/") + name;
    if (tick % 2 == 0) {
      mkdir(path.c_str(), 0777);
      chown(path.c_str(), m_user->uid(), m_user->gid());
    } else {
      symlink(Path("user").c_str(), path.c_str());
    }
    planted.insert(name);
  }
  SetEnv("TMPDIR", Path("tmp"));
  // A page of the user's in the folder the program starts in.
  StartupInput in;
  in.program = SARVO_TEST_BUNDLE_PATH;
  in.current_folder = Path("user");
  in.euid = 0;
  const StartupPlan plan = PlanStartup(in);
  ASSERT_TRUE(plan.error.empty()) << plan.error;
  ASSERT_FALSE(plan.bundle_folder.empty());
  EXPECT_EQ(plan.working_folder, plan.bundle_folder);
  EXPECT_EQ(plan.bundle_folder.substr(0, Path("tmp/").size()), Path("tmp/"));
  EXPECT_EQ(planted.count(BaseName(plan.bundle_folder)), 0u) << plan.bundle_folder;
  struct stat st {};
  ASSERT_EQ(lstat(plan.bundle_folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(stat((plan.bundle_folder + "/resource/index.html").c_str(), &st), 0);
  RemoveFolderTree(plan.bundle_folder);

  // A program without a bundle: a root shell refuses rather than show the
  // page of the folder it was started in.
  WriteText(Path("root/no-bundle"), "#!/bin/sh\n", 0755);
  in.program = Path("root/no-bundle");
  const StartupPlan none = PlanStartup(in);
  EXPECT_FALSE(none.error.empty());
  EXPECT_EQ(none.exit_code, kExitUntrustedPage);
  EXPECT_TRUE(none.working_folder.empty());
}

}  // namespace
}  // namespace sarvo::shell
