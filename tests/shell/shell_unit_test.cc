// Unit tests of the shell's pieces that need no display: path rules, the
// page policy, frame decoding, the bundle folder's removal, the opener's
// user, the plug-in ownership check and the UI-thread call path.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/defaults.h"
#include "shell/core/bundle.h"
#include "shell/core/opener.h"
#include "shell/core/page_policy.h"
#include "shell/core/paths.h"
#include "shell/core/plugin_trust.h"
#include "shell/core/ui_thread.h"
#include "shell/core/wire.h"

namespace sarvo::shell {
namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/sarvo-shell-unit-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { RemoveFolderTree(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(PathsTest, NormalizeAndJoinAreLexical) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/a//b/./c", "/a/b/c"}, {"/a/b/../c", "/a/c"}, {"/../x", "/x"},
               {"a/../../b", "../b"},   {"/", "/"},           {"/a/b/", "/a/b"}};
  for (const auto& c : cases) EXPECT_EQ(NormalizeLexical(c.in), c.out) << c.in;
  EXPECT_EQ(JoinLexical("/app/resource", "../plugins/x.so"), "/app/plugins/x.so");
  EXPECT_EQ(JoinLexical("/app", "/etc/passwd"), "/etc/passwd");
}

TEST(PathsTest, ResolveAgainstPage) {
  struct Case {
    const char* path;
    const char* location;
    const char* out;
  } cases[] = {
      {"img/a.png", "file:///app/resource/index.html", "/app/resource/img/a.png"},
      {"img/a.png", "file:///app/resource/index.html?x=/y#frag", "/app/resource/img/a.png"},
      {"../lang/en.txt", "file:///app/resource/index.html#a/b", "/app/lang/en.txt"},
      {"a b.txt", "file:///app/my%20pages/p.html", "/app/my pages/a b.txt"},
      {"/abs/x", "file:///app/resource/index.html", "/abs/x"},
      {"http://h/x", "file:///app/index.html", "http://h/x"},
      {"rel.txt", "https://example.com/p.html", ""},
      {"rel.txt", "about:blank", "rel.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveAgainstPage(c.path, c.location), c.out) << c.path << " @ " << c.location;
  }
}

TEST(PathsTest, ChoosePageFollowsTheLocationRule) {
  TempDir dir;
  mkdir((dir.path() + "/resource").c_str(), 0755);
  Touch(dir.path() + "/resource/index.html");
  Touch(dir.path() + "/page2.html");
  PageChoice choice;
  choice.working_folder = dir.path();
  choice.program_folder = "/nonexistent";
  auto page = ChoosePage(choice);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->uri, "file://" + dir.path() + "/resource/index.html");
  EXPECT_TRUE(page->change_folder.empty());
  choice.f_option = "page2.html";
  page = ChoosePage(choice);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->uri, "file://" + dir.path() + "/page2.html");
  choice.f_option = "resource/index.html#/disks";
  page = ChoosePage(choice);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->uri, "file://" + dir.path() + "/resource/index.html#/disks");
  choice.f_option = "missing.html";
  EXPECT_FALSE(ChoosePage(choice));
  choice.creation_param = "http://example.com/x";
  page = ChoosePage(choice);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->uri, "http://example.com/x");
  PageChoice none;
  none.working_folder = dir.path() + "/resource";  // no resource folder below it
  none.program_folder = "/nonexistent";
  EXPECT_FALSE(ChoosePage(none));
}

TEST(PathsTest, WebExtensionFolderOfInstalledAndBuiltPrograms) {
  unsetenv("SARVO_WEBEXT_DIR");
  // The installed program finds the installed extension, never one in the
  // program folder (bin holds no extension).
  EXPECT_EQ(WebExtensionFolder(kInstalledBinDir), kInstalledWebextDir);
  EXPECT_EQ(WebExtensionFolder("/work/build/shell"), "/work/build/shell/webext");
  EXPECT_EQ(WebExtensionFolder("/opt/x/../sarvo"), "/opt/sarvo/webext");
  setenv("SARVO_WEBEXT_DIR", "/tmp/ext", 1);
  EXPECT_EQ(WebExtensionFolder(kInstalledBinDir), "/tmp/ext");
  setenv("SARVO_WEBEXT_DIR", "", 1);
  EXPECT_EQ(WebExtensionFolder(kInstalledBinDir), kInstalledWebextDir);
  unsetenv("SARVO_WEBEXT_DIR");
}

TEST(PagePolicyTest, OnlyTheProgramsOwnPages) {
  CPagePolicy policy;
  policy.AddRoot("/tmp/WK0000ABCD");
  policy.SetStartPage("https://start.example/page.html#x");
  struct Case {
    const char* uri;
    bool own;
  } cases[] = {
      {"file:///tmp/WK0000ABCD/resource/index.html", true},
      {"file:///tmp/WK0000ABCD/resource/index.html?q#f", true},
      {"file:///tmp/WK0000ABCD/../etc/passwd", false},
      {"file:///tmp/WK0000ABCD/resource/%2e%2e/%2e%2e/x.html", false},
      {"file:///tmp/WK0000ABCD/resource/%2e%2e/x.html", true},
      {"file:///tmp/WK0000ABCD/%2e%2e/x.html", false},
      {"file:///tmp/WK0000ABCDE/index.html", false},
      {"file:///etc/hostname", false},
      {"https://start.example/page.html", true},
      {"https://start.example/other.html", false},
      {"http://evil.example/", false},
      {"data:text/html,x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(policy.IsOwnPage(c.uri), c.own) << c.uri;
}

TEST(WireTest, ReaderNeverReadsPastTheEnd) {
  CWireWriter w;
  w.U32(3);
  w.Raw(u"ab", 4);  // claims three units, carries two
  CWireReader r(w.buffer().data(), w.buffer().size());
  EXPECT_TRUE(r.String().empty());
  EXPECT_TRUE(r.failed());
  CWireWriter ok;
  ok.String(u"a\0b", 3);
  ok.I32(-5);
  CWireReader r2(ok.buffer().data(), ok.buffer().size());
  EXPECT_EQ(r2.String(), std::u16string(u"a\0b", 3));
  EXPECT_EQ(r2.I32(), -5);
  EXPECT_FALSE(r2.failed());
  EXPECT_EQ(r2.U8(), 0);
  EXPECT_TRUE(r2.failed());
}

TEST(WireTest, FramesRoundTripAndAbsurdLengthsAreRefused) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ASSERT_TRUE(WriteFrame(fds[0], FrameType::kRequest, 7, {1, 2, 3}));
  FrameType type;
  uint32_t seq;
  std::vector<uint8_t> payload;
  ASSERT_TRUE(ReadFrame(fds[1], &type, &seq, &payload));
  EXPECT_EQ(type, FrameType::kRequest);
  EXPECT_EQ(seq, 7u);
  EXPECT_EQ(payload, (std::vector<uint8_t>{1, 2, 3}));
  const uint32_t huge[3] = {0x7FFFFFFF, 0x01, 0};
  ASSERT_EQ(write(fds[0], huge, sizeof(huge)), static_cast<ssize_t>(sizeof(huge)));
  EXPECT_FALSE(ReadFrame(fds[1], &type, &seq, &payload));
  close(fds[0]);
  close(fds[1]);
}

TEST(BundleTest, RemovalNeverFollowsLinks) {
  TempDir outside;
  Touch(outside.path() + "/keep.txt");
  TempDir bundle;
  mkdir((bundle.path() + "/resource").c_str(), 0700);
  Touch(bundle.path() + "/resource/index.html");
  ASSERT_EQ(symlink(outside.path().c_str(), (bundle.path() + "/resource/link").c_str()), 0);
  ASSERT_EQ(symlink((outside.path() + "/keep.txt").c_str(), (bundle.path() + "/f").c_str()), 0);
  EXPECT_TRUE(RemoveFolderTree(bundle.path()));
  struct stat st {};
  EXPECT_NE(lstat(bundle.path().c_str(), &st), 0);
  EXPECT_EQ(stat((outside.path() + "/keep.txt").c_str(), &st), 0) << "followed a link";
}

TEST(BundleTest, AnExistingFolderMeansNoBundleAndIsLeftAlone) {
  TempDir dir;
  Touch(dir.path() + "/theirs");
  EXPECT_FALSE(ExtractBundle("/proc/self/exe", dir.path()));
  struct stat st {};
  EXPECT_EQ(stat((dir.path() + "/theirs").c_str(), &st), 0);
}

TEST(OpenerTest, SchemesAndTheDesktopUser) {
  EXPECT_TRUE(IsOpenableOutside("https://x"));
  EXPECT_TRUE(IsOpenableOutside("HTTP://x"));
  EXPECT_TRUE(IsOpenableOutside("mailto:a@b"));
  EXPECT_FALSE(IsOpenableOutside("file:///usr/bin/xterm"));
  EXPECT_FALSE(IsOpenableOutside("javascript:alert(1)"));
  EXPECT_FALSE(IsOpenableOutside("/usr/bin/xterm"));
  EXPECT_EQ(DesktopUser(1000, nullptr, nullptr), 1000u);
  EXPECT_EQ(DesktopUser(0, "1001", "1002"), 1001u);
  EXPECT_EQ(DesktopUser(0, nullptr, "1002"), 1002u);
  EXPECT_EQ(DesktopUser(0, "0", "0"), 65534u);
  EXPECT_EQ(DesktopUser(0, "12x", nullptr), 65534u);
}

TEST(PluginTrustTest, RootLoadsOnlyRootOwnedUnwritableFiles) {
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  const std::string file = dir.path() + "/p.so";
  Touch(file);
  chmod(file.c_str(), 0644);
  std::string why;
  EXPECT_TRUE(IsTrustedPluginFile(file, 1000, &why));  // not root: anything
  if (geteuid() != 0) GTEST_SKIP() << "ownership cases need root";
  EXPECT_TRUE(IsTrustedPluginFile(file, 0, &why)) << why;
  chmod(file.c_str(), 0666);
  EXPECT_FALSE(IsTrustedPluginFile(file, 0, &why));
  chmod(file.c_str(), 0644);
  ASSERT_EQ(chown(file.c_str(), 1000, 1000), 0);
  EXPECT_FALSE(IsTrustedPluginFile(file, 0, &why));
  ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
  chmod(dir.path().c_str(), 0775);
  EXPECT_FALSE(IsTrustedPluginFile(file, 0, &why)) << "group-writable folder";
  chmod(dir.path().c_str(), 01777);
  EXPECT_TRUE(IsTrustedPluginFile(file, 0, &why)) << "root-owned sticky folder: " << why;
  chmod(dir.path().c_str(), 0755);
  const std::string link = dir.path() + "/l.so";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  EXPECT_TRUE(IsTrustedPluginFile(link, 0, &why)) << "a link is judged by its target";
}

TEST(UiThreadTest, WorkersRunOnTheUiThreadAndFailAfterShutdown) {
  CUiThread::ResetForTest();
  CUiThread::Bind();
  GMainContext* ctx = g_main_context_default();
  std::thread::id ran_on;
  bool worker_ok = false;
  std::thread worker([&] {
    worker_ok = CUiThread::Call(nullptr, [&] { ran_on = std::this_thread::get_id(); });
  });
  while (!worker_ok) {
    g_main_context_iteration(ctx, FALSE);
    std::this_thread::yield();
    if (ran_on != std::thread::id()) break;
  }
  worker.join();
  EXPECT_TRUE(worker_ok);
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // A closed owner: the pending call fails and the worker goes on.
  int owner = 0;
  bool result = true;
  std::thread blocked([&] { result = CUiThread::Call(&owner, [] {}); });
  usleep(50000);
  CUiThread::CloseOwner(&owner);
  blocked.join();
  EXPECT_FALSE(result);
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  CUiThread::ForgetOwner(&owner);

  // Shutdown: pending and later calls fail instead of hanging.
  bool pending = true;
  std::thread late([&] { pending = CUiThread::Call(nullptr, [] {}); });
  usleep(50000);
  CUiThread::Shutdown();
  late.join();
  EXPECT_FALSE(pending);
  EXPECT_FALSE(CUiThread::Call(nullptr, [] {}));
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  CUiThread::ResetForTest();
}

}  // namespace
}  // namespace sarvo::shell
