// Root uses a drivers folder only when root alone can change it, all the
// way up; a user's environment cannot name one. With a real account.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "plugin/service/driver_manager.h"
#include "plugin/settings.h"
#include "tests/support/temp_user.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Root trusts a drivers folder only when root alone can change it and every
// folder above it: a folder of a real user's is refused before anything is
// written, read, run or deleted there, and the user's environment cannot
// name one.
TEST(DriverFolderTrustTest, ADriversFolderOfAUsersIsNeverUsed) {
  test::TempDir dir_;
  PluginSettings settings_;
  settings_.control_socket = dir_.path() + "/control";
  settings_.state_dir = dir_.path() + "/state";
  settings_.drives_root = dir_.path() + "/drives";
  std::string why;
  auto user = test::TempUser::Make("srvdm", {}, &why);
  if (!user) GTEST_SKIP() << why;
  chmod(dir_.path().c_str(), 0755);
  const std::string theirs = dir_.path() + "/theirs";
  mkdir(theirs.c_str(), 0755);
  ASSERT_EQ(chown(theirs.c_str(), user->uid(), user->gid()), 0);
  const std::string victim = dir_.path() + "/victim";
  std::ofstream(victim) << "keep";
  struct Case {
    const char* what;
    std::string folder;
  } cases[] = {
      {"the user's folder", theirs},
      {"root's folder in the user's", theirs + "/lib"},
  };
  for (const Case& c : cases) {
    mkdir(c.folder.c_str(), 0755);
    std::ofstream(c.folder + "/Sarvo.service") << "BinaryPath=" << c.folder
                                                << "/sarvod\nDeleteFlag=1\n";
    symlink(victim.c_str(), (c.folder + "/sarvod").c_str());
    settings_.driver_dir = c.folder;
    CDriverManager manager(settings_, EmbeddedDriverImage());
    manager.SetPolling(50, 2000);
    DriverState state;
    EXPECT_NE(EnsureDriver(&manager, &state), nwk::S_OK) << c.what;
    TeardownDriver(&manager, &state, false);
    EXPECT_EQ(manager.InstallDriver(), kErrorSystemPath) << c.what;
    EXPECT_FALSE(Exists(settings_.control_socket)) << c.what << ": a daemon was started";
    EXPECT_TRUE(Exists(victim)) << c.what;
    EXPECT_TRUE(Exists(c.folder + "/Sarvo.service")) << c.what;
  }
  // Nothing is made inside the user's folder either.
  settings_.driver_dir = theirs + "/new/lib";
  CDriverManager manager(settings_, EmbeddedDriverImage());
  EXPECT_EQ(manager.InstallDriver(), kErrorSystemPath);
  EXPECT_FALSE(Exists(theirs + "/new"));
  // Through the environment of a root process acting for that user.
  const char* saved_pkexec = getenv("PKEXEC_UID");
  setenv("PKEXEC_UID", std::to_string(user->uid()).c_str(), 1);
  setenv("SARVO_DRIVER_DIR", theirs.c_str(), 1);
  setenv("SARVO_GROUP", "users", 1);
  const PluginSettings from_env = PluginSettings::FromEnvironment();
  EXPECT_EQ(from_env.driver_dir, PluginSettings().driver_dir);
  EXPECT_EQ(from_env.group, PluginSettings().group);
  setenv("SARVO_DRIVER_DIR", (dir_.path() + "/lib").c_str(), 1);  // root's: honoured
  EXPECT_EQ(PluginSettings::FromEnvironment().driver_dir, dir_.path() + "/lib");
  unsetenv("SARVO_DRIVER_DIR");
  unsetenv("SARVO_GROUP");
  if (saved_pkexec) {
    setenv("PKEXEC_UID", saved_pkexec, 1);
  } else {
    unsetenv("PKEXEC_UID");
  }
}

}  // namespace
}  // namespace sarvo
