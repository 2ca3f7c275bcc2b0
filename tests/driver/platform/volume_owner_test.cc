// Whom a mounted volume belongs to: the sender of the request, or the person
// a root sender acts for; the options and mkfs arguments that make it
// theirs; the folders it is mounted in.
#include "driver/platform/volume_owner.h"

#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/platform/mount_point.h"
#include "driver/platform/owned_mount.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

// Accounts 1000 (group 100) and 1001 (group 1001); no others.
bool FakeAccounts(uint32_t uid, uint32_t* gid) {
  static const std::map<uint32_t, uint32_t> kAccounts = {{1000, 100}, {1001, 1001}};
  auto it = kAccounts.find(uid);
  if (it == kAccounts.end()) return false;
  *gid = it->second;
  return true;
}

TEST(OwnerOfRequest, Table) {
  struct Case {
    const char* what;
    uint32_t peer_uid, peer_gid;
    std::vector<std::string> env;
    VolumeOwner owner;
  };
  const Case cases[] = {
      {"a user is the owner", 1000, 100, {}, {1000, 100}},
      {"a user's environment is never believed", 1001, 1001, {"PKEXEC_UID=1000"}, {1001, 1001}},
      {"not even naming root", 1001, 1001, {"SUDO_UID=0", "PKEXEC_UID=0"}, {1001, 1001}},
      {"the peer's group, not the account's", 1000, 4242, {}, {1000, 4242}},
      {"root for itself", 0, 0, {"PATH=/bin", "HOME=/root"}, {0, 0}},
      {"root through pkexec", 0, 0, {"PKEXEC_UID=1000"}, {1000, 100}},
      {"root through sudo", 0, 0, {"SUDO_UID=1001", "SUDO_GID=5"}, {1001, 1001}},
      {"pkexec before sudo", 0, 0, {"SUDO_UID=1001", "PKEXEC_UID=1000"}, {1000, 100}},
      {"pkexec for root", 0, 0, {"PKEXEC_UID=0", "SUDO_UID=1000"}, {0, 0}},
      {"an empty value is skipped", 0, 0, {"PKEXEC_UID=", "SUDO_UID=1001"}, {1001, 1001}},
      {"a value that is no uid is skipped", 0, 0, {"PKEXEC_UID=alice", "SUDO_UID=1000"},
       {1000, 100}},
      {"blank before", 0, 0, {"PKEXEC_UID= 1000"}, {0, 0}},
      {"sign", 0, 0, {"PKEXEC_UID=+1000"}, {0, 0}},
      {"negative", 0, 0, {"PKEXEC_UID=-1"}, {0, 0}},
      {"trailing text", 0, 0, {"PKEXEC_UID=1000x"}, {0, 0}},
      {"the invalid uid", 0, 0, {"PKEXEC_UID=4294967295"}, {0, 0}},
      {"beyond 32 bits", 0, 0, {"PKEXEC_UID=4294968296"}, {0, 0}},
      {"far beyond", 0, 0, {"SUDO_UID=99999999999999999999"}, {0, 0}},
      {"an account that does not exist", 0, 0, {"PKEXEC_UID=4242"}, {0, 0}},
      {"the first of two entries counts", 0, 0, {"PKEXEC_UID=1001", "PKEXEC_UID=1000"},
       {1001, 1001}},
      {"a longer name is another variable", 0, 0, {"XPKEXEC_UID=1000", "PKEXEC_UIDX=1000"},
       {0, 0}},
      {"a name without a value", 0, 0, {"PKEXEC_UID"}, {0, 0}},
  };
  for (const Case& c : cases) {
    const VolumeOwner owner = OwnerOfRequest(c.peer_uid, c.peer_gid, c.env, FakeAccounts);
    EXPECT_EQ(owner.uid, c.owner.uid) << c.what;
    EXPECT_EQ(owner.gid, c.owner.gid) << c.what;
  }
}

TEST(OwnerMountOptions, FileSystemsWithoutOwnersGetTheOwnersIds) {
  const VolumeOwner owner{1000, 100};
  for (const char* type : {"vfat", "msdos", "exfat", "ntfs3", "ntfs"}) {
    EXPECT_EQ(OwnerMountOptions(type, owner), "uid=1000,gid=100,fmask=0177,dmask=0077") << type;
  }
  for (const char* type : {"ext4", "ext2", "btrfs", "xfs", "", "vfat2"}) {
    EXPECT_EQ(OwnerMountOptions(type, owner), "") << type;
  }
  const std::vector<std::string> ext4 = {"-E", "root_owner=1000:100"};
  EXPECT_EQ(OwnerMkfsArguments("ext4", owner), ext4);
  EXPECT_EQ(OwnerMkfsArguments("ext2", {0, 0}),
            (std::vector<std::string>{"-E", "root_owner=0:0"}));
  EXPECT_TRUE(OwnerMkfsArguments("vfat", owner).empty());
}

// A child that waits until its pipe closes, with the environment given,
// as uid (root when 0).
struct Child {
  pid_t pid = -1;
  int hold = -1;
  Child(std::vector<std::string> env, uid_t uid) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(fds[1]);
      if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(1);
      std::vector<char*> envp;
      for (std::string& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      // The environment a process starts with is what /proc shows.
      const std::string fd = std::to_string(fds[0]);
      execle("/bin/sh", "sh", "-c", ("read x <&" + fd).c_str(), static_cast<char*>(nullptr),
             envp.data());
      _exit(127);
    }
    close(fds[0]);
    hold = fds[1];
  }
  ~Child() {
    if (hold >= 0) close(hold);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

TEST(OwnerOfPeer, ReadsTheEnvironmentOfRootPeersOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (processes of another user)";
  uint32_t nobody_gid = 0;
  if (!AccountPrimaryGroup(65534, &nobody_gid)) GTEST_SKIP() << "needs the account 65534";
  {
    Child root({"PKEXEC_UID=65534", "OTHER=1"}, 0);
    ASSERT_GT(root.pid, 0);
    // The shell must have replaced the fork's image before /proc is read.
    std::vector<std::string> env;
    for (int i = 0; i < 200; ++i) {
      if (ReadRootProcessEnvironment(root.pid, &env) &&
          std::find(env.begin(), env.end(), "OTHER=1") != env.end()) {
        break;
      }
      usleep(10000);
    }
    EXPECT_NE(std::find(env.begin(), env.end(), "PKEXEC_UID=65534"), env.end());
    const VolumeOwner owner = OwnerOfPeer(root.pid, 0, 0);
    EXPECT_EQ(owner.uid, 65534u);
    EXPECT_EQ(owner.gid, nobody_gid);
  }
  {
    // A process of another user is not read, whatever the peer claims.
    Child user({"PKEXEC_UID=65534"}, 65534);
    ASSERT_GT(user.pid, 0);
    // Once it runs as the user (until then it is a copy of this root process).
    for (int i = 0; i < 200; ++i) {
      struct stat st {};
      if (stat(("/proc/" + std::to_string(user.pid)).c_str(), &st) == 0 && st.st_uid == 65534) {
        break;
      }
      usleep(10000);
    }
    std::vector<std::string> env;
    EXPECT_FALSE(ReadRootProcessEnvironment(user.pid, &env));
    EXPECT_EQ(OwnerOfPeer(user.pid, 0, 0), VolumeOwner{});
  }
  // Nothing there.
  std::vector<std::string> env;
  EXPECT_FALSE(ReadRootProcessEnvironment(0, &env));
  EXPECT_FALSE(ReadRootProcessEnvironment(-5, &env));
}

TEST(MountPoint, OwnersFolderOnlyTheOwnerMayEnterAndItsCleanUp) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (folders given to another user)";
  test::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // the users below reach the drives root
  const std::string drives = dir.path() + "/drives";
  ASSERT_EQ(mkdir(drives.c_str(), 0755), 0);
  std::string point;
  ASSERT_EQ(MakeMountPoint(drives, {4321, 4321}, u'F', &point), 0);
  EXPECT_EQ(point, drives + "/4321/F");
  EXPECT_EQ(point, OwnedMountPoint(drives, 4321, u'F'));
  struct stat st {};
  ASSERT_EQ(lstat((drives + "/4321").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "root's, so the user cannot swap what is in it";
  EXPECT_EQ(st.st_mode & 07007, 0u) << "others nothing";
  char acl[256];
  const ssize_t n = getxattr((drives + "/4321").c_str(), "system.posix_acl_access", acl, sizeof(acl));
  if (n >= 0) {
    EXPECT_EQ(st.st_mode & 0777, 0750u) << "group bits are the list's mask";
    EXPECT_EQ(st.st_gid, 0u);
  } else {
    EXPECT_EQ(st.st_gid, 4321u) << "no access lists: the user's group";
  }
  // The folder's user reaches it, another does not (access as them).
  auto reach = [&](uid_t uid, gid_t gid) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
      _exit(access(point.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  ASSERT_EQ(chmod(point.c_str(), 0755), 0);  // as a mounted file system's root may be
  EXPECT_EQ(reach(4321, 4321), 0);
  EXPECT_EQ(reach(4322, 4321), n >= 0 ? 1 : 0) << "another user";
  EXPECT_EQ(reach(4322, 4322), 1) << "another user and group";

  // The letter is found whoever owns it; a second owner's folder too.
  EXPECT_EQ(FindMountPoint(drives, u'F'), point);
  EXPECT_EQ(FindMountPoint(drives, u'G'), "");
  EXPECT_EQ(LetterMountPoint(drives, u'G', {77, 77}), drives + "/77/G");
  std::string other;
  ASSERT_EQ(MakeMountPoint(drives, {0, 0}, u'G', &other), 0);
  ASSERT_EQ(lstat((drives + "/0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(FindMountPoint(drives, u'G'), other);
  // A link in the way is not a folder of root's; a file is not either.
  ASSERT_EQ(symlink("/", (drives + "/4321/H").c_str()), 0);
  EXPECT_EQ(MakeMountPoint(drives, {4321, 4321}, u'H', &point), EEXIST);
  EXPECT_EQ(FindMountPoint(drives, u'H'), "");
  unlink((drives + "/4321/H").c_str());
  // Names that are no uid and letters out of range are not looked at.
  ASSERT_EQ(mkdir((drives + "/x1").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((drives + "/x1/K").c_str(), 0700), 0);
  EXPECT_EQ(FindMountPoint(drives, u'K'), "");
  EXPECT_EQ(MakeMountPoint(drives, {1, 1}, u'a', &point), EINVAL);

  // Removing a letter takes its folder, and the owner's once empty.
  std::vector<std::string> removed = RemoveMountPoints(drives, u'F');
  EXPECT_NE(std::find(removed.begin(), removed.end(), drives + "/4321/F"), removed.end());
  EXPECT_NE(std::find(removed.begin(), removed.end(), drives + "/4321"), removed.end());
  EXPECT_EQ(access((drives + "/0/G").c_str(), F_OK), 0) << "another letter stays";
  // Everything left, and a folder of an earlier version's layout.
  ASSERT_EQ(mkdir((drives + "/Q").c_str(), 0755), 0);
  removed = RemoveAllMountPoints(drives);
  EXPECT_EQ(access((drives + "/0").c_str(), F_OK), -1);
  EXPECT_EQ(access((drives + "/Q").c_str(), F_OK), -1);
  EXPECT_EQ(access((drives + "/x1/K").c_str(), F_OK), 0) << "not ours: left alone";
}

}  // namespace
}  // namespace sarvo
