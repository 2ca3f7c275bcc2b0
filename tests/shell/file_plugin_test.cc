// The "file" plug-in through IDispatch: path questions, listings, deletes,
// synchronous and worker copies and moves with progress, cancel, failures
// injected into the system calls, and trees whose links are never followed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "common/utf.h"
#include "nwk/script_object.h"
#include "shell/plugins/file_plugin.h"
#include "shell/plugins/file_transfer.h"
#include "tests/shell/service_test_support.h"

namespace sarvo::test {
namespace {

using namespace nwk;
using shell::CFileOps;
using shell::CreateFilePlugin;

// The content depends on n and seed alone, so a test can rebuild what it expects instead of
// keeping a copy. The i / 4096 term raises the values by one per 4 KiB block: with seed 1, byte 0
// is 1 and byte 4096 is 2, since 4096 * 13 is a multiple of 256.
std::string Bytes(size_t n, int seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + seed + i / 4096);
  return s;
}

// Renames across file systems fail as between devices; writes fail with
// ENOSPC once a budget is spent.
class FaultyOps final : public CFileOps {
 public:
  int Rename(int from_dir, const char* from, int to_dir, const char* to, bool replace) override {
    // Only a source named relative to the working directory fails. A rename whose source is
    // relative to an open folder descriptor still goes through, so the fault hits the move of a
    // root and leaves renames inside an open folder alone.
    if (cross_device && from_dir == AT_FDCWD) {
      errno = EXDEV;
      return -1;
    }
    return CFileOps::Rename(from_dir, from, to_dir, to, replace);
  }
  ssize_t Write(int fd, const void* data, size_t count) override {
    // A negative budget means no limit. Otherwise a write larger than what is left is cut down and
    // returns a short count, and the call after it fails. With 10 bytes left, a write of 16 stores
    // 10 and the next one gets ENOSPC, so the caller has to cope with both.
    if (write_budget >= 0) {
      if (write_budget == 0) {
        errno = ENOSPC;
        return -1;
      }
      count = std::min<size_t>(count, static_cast<size_t>(write_budget));
      write_budget -= static_cast<int64_t>(count);
    }
    return CFileOps::Write(fd, data, count);
  }
  // Set before a job starts and left alone while it runs, so a plain bool is enough.
  bool cross_device = false;
  // Atomic because the worker spends the budget while the test thread sets and resets it.
  std::atomic<int64_t> write_budget{-1};
};

// Gives each test a fresh plug-in, file operations that can be made to fail, and a folder
// "outside" holding one file. Links in the test trees point to that folder, so code that follows a
// link where it must not damages it or adds to it, which ExpectOutsideIntact detects.
class FilePluginTest : public ServiceFixture {
 protected:
  void SetUp() override {
    m_file = MakePlugin(CreateFilePlugin, &m_core);
    ASSERT_NE(m_file, nullptr);
    shell::SetFileOpsForTest(&m_ops);
    mkdir(Path("outside").c_str(), 0755);
    WriteFile(Path("outside/secret"), "keep me");
  }
  void TearDown() override {
    // The file operations are reached through a pointer to m_ops, a member of this fixture. It has
    // to be reset before the fixture is destroyed, or the next user would call into a dead object.
    shell::SetFileOpsForTest(nullptr);
    // TearDown also runs when the assertion in SetUp failed, and then there is nothing to release.
    if (m_file) m_file->Release();
  }
  // For members that answer true or false. The status and the result type are checked as well, so
  // a call that fails or leaves its result unset is reported and does not pass for an ordinary
  // false.
  bool Bool(const char16_t* member, std::vector<VARIANT> args) {
    Value r;
    EXPECT_EQ(CallMember(m_file, member, std::move(args), &r.v), S_OK) << Utf16ToUtf8(member);
    EXPECT_EQ(r.vt(), VT_BOOL);
    return r.IsTrue();
  }
  // A tree: t/a.txt, t/sub/b.bin (3 MiB), t/sub/deep/c, t/empty/, and
  // t/escape -> the outside folder.
  void MakeTree(const std::string& root) {
    mkdir(root.c_str(), 0755);
    mkdir((root + "/sub").c_str(), 0755);
    // The mode differs from that of the other folders, so ExpectTreeCopied can tell whether a copy
    // carries modes over or just uses a default.
    mkdir((root + "/sub/deep").c_str(), 0700);
    mkdir((root + "/empty").c_str(), 0755);
    WriteFile(root + "/a.txt", "alpha");
    WriteFile(root + "/sub/b.bin", Bytes(3 << 20, 1));
    WriteFile(root + "/sub/deep/c", "");
    symlink(Path("outside").c_str(), (root + "/escape").c_str());
  }
  // Works for copies and for moves, as it looks only at the destination. Its ASSERT lines leave
  // this helper but not the calling test, so later checks and clean-up there still run.
  void ExpectTreeCopied(const std::string& root) {
    EXPECT_EQ(ReadFileOr(root + "/a.txt"), "alpha");
    EXPECT_TRUE(ReadFileOr(root + "/sub/b.bin") == Bytes(3 << 20, 1));
    // ReadFileOr gives "<missing>" for an absent file, so an empty string proves that the empty
    // file was created.
    EXPECT_EQ(ReadFileOr(root + "/sub/deep/c"), "");
    struct stat st;
    // The checks use lstat because stat would follow a link and report on its target, and "escape"
    // would then look like a folder.
    ASSERT_EQ(lstat((root + "/empty").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(lstat((root + "/sub/deep").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The link is a link again, pointing where it pointed.
    ASSERT_EQ(lstat((root + "/escape").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    char target[512] = {};
    // readlink does not terminate the string. The zeroed buffer with one byte held back does that.
    readlink((root + "/escape").c_str(), target, sizeof(target) - 1);
    EXPECT_EQ(std::string(target), Path("outside"));
  }
  void ExpectOutsideIntact() {
    EXPECT_EQ(ReadFileOr(Path("outside/secret")), "keep me");
    // Comparing the whole listing also catches files that were added, which reading "secret" alone
    // would miss.
    EXPECT_EQ(shell::EnumerateNames(Path("outside/*")), std::vector<std::string>{"secret"});
  }

  IDispatch* m_file = nullptr;
  FaultyOps m_ops;
};

TEST_F(FilePluginTest, ArgumentRules) {
  Value r;
  // A wrong number of arguments, or reading a method as a property, gives E_NOTIMPL, while an
  // argument of the wrong type gives E_INVALIDARG. copyAsync takes an options object, so its
  // single string is a type error. Member names are case-sensitive: "IsDir" is unknown.
  EXPECT_EQ(CallMember(m_file, u"isDir", {}, &r.v), E_NOTIMPL);
  EXPECT_EQ(CallMember(m_file, u"isDir", {I4(1)}, &r.v), E_INVALIDARG);
  EXPECT_EQ(CallMember(m_file, u"isDir", {S("x")}, &r.v, DISPATCH_PROPERTYGET), E_NOTIMPL);
  EXPECT_EQ(CallMember(m_file, u"copy", {S("a")}, &r.v), E_NOTIMPL);
  EXPECT_EQ(CallMember(m_file, u"deleteFile", {S("a"), I4(1)}, &r.v), E_INVALIDARG);
  EXPECT_EQ(CallMember(m_file, u"copyAsync", {S("a")}, &r.v), E_INVALIDARG);
  EXPECT_EQ(CallMember(m_file, u"IsDir", {S("a")}, &r.v), DISP_E_UNKNOWNNAME);
  IPlugin* p = nullptr;
  ASSERT_EQ(CreateFilePlugin(IID_IPlugin, reinterpret_cast<void**>(&p)), S_OK);
  // The object exists even though Initialize refuses it, so the reference still has to be
  // released.
  EXPECT_EQ(p->Initialize(&m_core, nullptr), E_INVALIDARG);
  p->Release();
}

TEST_F(FilePluginTest, PathQuestions) {
  mkdir(Path("dir").c_str(), 0755);
  mkdir(Path("empty").c_str(), 0755);
  WriteFile(Path("dir/one"), "12345");
  symlink(Path("dir").c_str(), Path("dirlink").c_str());
  symlink(Path("dir/one").c_str(), Path("filelink").c_str());
  symlink(Path("nowhere").c_str(), Path("dangling").c_str());
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  // Links are judged as links: "dirlink" exists but is not a folder, "filelink" has no size, and
  // even "dangling" exists although its target does not. Only a regular file has a size. For the
  // others getSize succeeds and leaves the result empty, so a script can tell "no size" from a
  // size of 0.
  struct Case {
    const char* path;
    bool exists, dir, dir_empty;
    int64_t size;  // -1: no result
  } cases[] = {
      {"dir", true, true, false, -1},       {"empty", true, true, true, -1},
      {"dir/one", true, false, false, 5},   {"missing", false, false, false, -1},
      {"dirlink", true, false, false, -1},  {"filelink", true, false, false, -1},
      {"dangling", true, false, false, -1}, {"fifo", true, false, false, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Bool(u"isFileExist", {S(c.path)}), c.exists) << c.path;
    EXPECT_EQ(Bool(u"isDir", {S(c.path)}), c.dir) << c.path;
    EXPECT_EQ(Bool(u"isDirEmpty", {S(c.path)}), c.dir_empty) << c.path;
    Value size;  // getSize never opens the path: a FIFO cannot block it
    ASSERT_EQ(CallMember(m_file, u"getSize", {S(c.path)}, &size.v), S_OK);
    if (c.size < 0) {
      EXPECT_EQ(size.vt(), VT_EMPTY) << c.path;
    } else {
      EXPECT_EQ(size.vt(), VT_I8) << c.path;
      EXPECT_EQ(size.v.llVal, c.size) << c.path;
    }
  }
  EXPECT_TRUE(Bool(u"mkDir", {S("new")}));
  // The folder was made by a relative name and is looked up by its full path, which shows that
  // relative names are resolved against the test's folder.
  EXPECT_TRUE(Bool(u"isDirEmpty", {S(Path("new"))}));
  EXPECT_FALSE(Bool(u"mkDir", {S("new")}));
  EXPECT_FALSE(Bool(u"mkDir", {S("a/b/c")}));  // one level only
}

TEST_F(FilePluginTest, EnumFiles) {
  mkdir(Path("d").c_str(), 0755);
  // The files are created out of order, while the expected lists below are sorted. "*.*" takes in
  // names without a dot and hidden ones too, and folders are listed along with files.
  for (const char* n : {"b.txt", "a.txt", "c.log", ".hidden", "noext"}) WriteFile(Path("d/") + n, "");
  mkdir(Path("d/sub").c_str(), 0755);
  struct Case {
    const char* pattern;
    std::vector<std::string> names;  // empty: null
  } cases[] = {
      {"d/*.*", {".hidden", "a.txt", "b.txt", "c.log", "noext", "sub"}},
      {"d/*.txt", {"a.txt", "b.txt"}},
      {"d/?.log", {"c.log"}},
      {"d", {"d"}},  // a folder without wildcard: its own name
      {"d/*.none", {}},
      {"missing/*.*", {}},
  };
  for (const Case& c : cases) {
    Value r;
    ASSERT_EQ(CallMember(m_file, u"enumFiles", {S(c.pattern)}, &r.v), S_OK);
    if (c.names.empty()) {
      // No match gives null and not an empty array, also when the folder itself is missing.
      EXPECT_EQ(r.vt(), VT_NULL) << c.pattern;
      continue;
    }
    ASSERT_EQ(r.vt(), VT_DISPATCH) << c.pattern;
    std::vector<std::string> got;
    for (size_t i = 0; i < c.names.size() + 1; ++i) {
      Value item;
      GetProperty(r.v.pdispVal, Utf8ToUtf16(std::to_string(i)).c_str(), &item.v);
      if (item.vt() != VT_BSTR) break;
      got.push_back(item.Utf8());
    }
    EXPECT_EQ(got, c.names) << c.pattern;
  }
}

TEST_F(FilePluginTest, DeleteNeverFollowsLinks) {
  MakeTree(Path("t"));
  symlink(Path("outside/secret").c_str(), Path("t/sub/filelink").c_str());
  // Deleting something that is not there counts as success.
  EXPECT_TRUE(Bool(u"deleteFile", {S("missing")}));
  // The refusal must come before anything is removed, hence the look at a.txt afterwards. An
  // explicit false, as used for "f" below, acts like leaving the argument out.
  EXPECT_FALSE(Bool(u"deleteFile", {S("t"), B(true)}));  // no delete-at-restart here
  EXPECT_TRUE(Exists(Path("t/a.txt")));
  EXPECT_TRUE(Bool(u"deleteFile", {S("t")}));
  EXPECT_FALSE(Exists(Path("t")));
  ExpectOutsideIntact();
  // A link given as the path is removed itself.
  symlink(Path("outside").c_str(), Path("rootlink").c_str());
  EXPECT_TRUE(Bool(u"deleteFile", {S("rootlink")}));
  EXPECT_FALSE(Exists(Path("rootlink")));
  ExpectOutsideIntact();
  WriteFile(Path("f"), "x");
  EXPECT_TRUE(Bool(u"deleteFile", {S("f"), B(false)}));
  EXPECT_FALSE(Exists(Path("f")));
}

TEST_F(FilePluginTest, SynchronousCopyAndMove) {
  MakeTree(Path("t"));
  mkdir(Path("into").c_str(), 0755);
  // Into an existing folder, the tree goes inside it.
  EXPECT_TRUE(Bool(u"copy", {S("t"), S("into")}));
  ExpectTreeCopied(Path("into/t"));
  // Missing folders are made; existing files replaced.
  mkdir(Path("x").c_str(), 0755);
  mkdir(Path("x/y").c_str(), 0755);
  WriteFile(Path("x/y/file"), "old");
  EXPECT_TRUE(Bool(u"copy", {S("t/a.txt"), S("x/y/file")}));
  EXPECT_EQ(ReadFileOr(Path("x/y/file")), "alpha");
  // Neither "p" nor "p/q" exists yet. The synchronous copy makes them, whereas copyAsync fails
  // with ENOENT in that case.
  EXPECT_TRUE(Bool(u"copy", {S("t/a.txt"), S("p/q/r")}));
  EXPECT_EQ(ReadFileOr(Path("p/q/r")), "alpha");
  // "moved" does not exist, so it becomes the new name of the tree. Had it been a folder, as
  // "into" was for the copy, the name would mean something else.
  EXPECT_TRUE(Bool(u"move", {S("t"), S("moved")}));
  EXPECT_FALSE(Exists(Path("t")));
  ExpectTreeCopied(Path("moved"));
  EXPECT_FALSE(Bool(u"copy", {S("missing"), S("z")}));
  // Without this refusal the copy would keep meeting its own output while walking the source.
  EXPECT_FALSE(Bool(u"copy", {S("moved"), S("moved/sub/inner")}));  // into itself
  ExpectOutsideIntact();
}

TEST_F(FilePluginTest, CopyAsyncTreeWithProgress) {
  MakeTree(Path("t"));
  std::vector<std::pair<double, double>> reports;
  // The arguments are the bytes done, the total and the context. Answering true lets the copy go
  // on; false would cancel it.
  CallbackRecorder progress([&](const std::vector<VARIANT>& args) {
    EXPECT_EQ(args.size(), 3u);
    reports.emplace_back(args[0].dblVal, args[1].dblVal);
    return MakeBoolVariant(true);
  });
  IDispatch* options = JobOptions({{u"srcPath", S("t")},
                                   {u"destPath", S("copy")},
                                   {u"progress", D(&progress)},
                                   {u"context", S("ctx")}});
  bool started = false;
  JobEnd end = RunJob(m_file, u"copyAsync", options, &started);
  options->Release();
  EXPECT_TRUE(started);
  ASSERT_TRUE(end.succeeded) << std::hex << end.error;
  ExpectTreeCopied(Path("copy"));
  ExpectOutsideIntact();
  // Progress: doubles, never falling, capped at the total, ending there.
  const double total = 5 + (3 << 20);
  ASSERT_GE(reports.size(), 5u);  // 3 files; the big one in 1 MiB chunks
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].second, total);
    EXPECT_LE(reports[i].first, total);
    if (i > 0) {
      EXPECT_GE(reports[i].first, reports[i - 1].first);
    }
  }
  EXPECT_EQ(reports.back().first, total);
  Value ctx;
  ctx.v = m_success.Arg(0, 0);
  EXPECT_EQ(ctx.Utf8(), "ctx");
}

TEST_F(FilePluginTest, CopyAsyncFailuresAndReplace) {
  WriteFile(Path("src"), "new");
  WriteFile(Path("dst"), "old");
  // The table has two kinds of failure. Empty paths are rejected before a worker starts, so the
  // call returns false. The others are found by the worker after the call returned true. Both end
  // in the fail callback. The replacing case must stay last, because the earlier ones rely on
  // "dst" still being there with its old content.
  struct Case {
    const char* what;
    const char* src;
    const char* dst;
    bool replace;
    bool started;
    HRESULT error;  // 0: success
  } cases[] = {
      {"empty source", "", "dst", false, false, E_INVALIDARG},
      {"empty destination", "src", "", false, false, E_INVALIDARG},
      {"missing source", "nothing", "dst2", false, true, HresultFromErrno(ENOENT)},
      {"existing without replace", "src", "dst", false, true, HresultFromErrno(EEXIST)},
      {"destination folder missing", "src", "no/folder/file", false, true,
       HresultFromErrno(ENOENT)},
      {"existing with replace", "src", "dst", true, true, 0},
  };
  for (const Case& c : cases) {
    const std::string before = ReadFileOr(Path("dst"));
    IDispatch* options = JobOptions({{u"srcPath", S(c.src)},
                                     {u"destPath", S(c.dst)},
                                     {u"replaceExisting", B(c.replace)}});
    // Starts as the opposite of what is expected, so the check below fails if the value is never
    // filled in.
    bool started = !c.started;
    JobEnd end = RunJob(m_file, u"copyAsync", options, &started);
    options->Release();
    EXPECT_EQ(started, c.started) << c.what;
    if (c.error == 0) {
      EXPECT_TRUE(end.succeeded) << c.what;
    } else {
      EXPECT_TRUE(end.failed) << c.what;
      EXPECT_EQ(end.error, c.error) << c.what;
      EXPECT_EQ(ReadFileOr(Path("dst")), before) << c.what;
    }
  }
  EXPECT_EQ(ReadFileOr(Path("dst")), "new");
  EXPECT_FALSE(Exists(Path("no")));  // copies make no folders
  // No temporary file is left behind.
  EXPECT_EQ(shell::EnumerateNames(Path(".*")).size(), 0u);
}

TEST_F(FilePluginTest, CancelRemovesThePartialFileAndKeepsAnOldOne) {
  WriteFile(Path("big"), Bytes(5 << 20, 2));
  // The order matters: the first round needs "out" to be absent and, being cancelled, leaves it
  // absent. The second round then creates the old file that has to survive.
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replacing" : "new file");
    if (replace) WriteFile(Path("out"), "previous");
    int calls = 0;
    CallbackRecorder progress([&](const std::vector<VARIANT>& args) {
      ++calls;
      // Stop once part of the file is on disk.
      return MakeBoolVariant(args[0].dblVal < (2 << 20));
    });
    IDispatch* options = JobOptions({{u"srcPath", S("big")},
                                     {u"destPath", S("out")},
                                     {u"replaceExisting", B(replace)},
                                     {u"progress", D(&progress)}});
    JobEnd end = RunJob(m_file, u"copyAsync", options);
    options->Release();
    EXPECT_FALSE(end.succeeded || end.failed);  // cancelled: no final callback
    EXPECT_EQ(calls, 3);                        // 0, 1 MiB, 2 MiB
    EXPECT_EQ(ReadFileOr(Path("out")), replace ? "previous" : "<missing>");
    EXPECT_EQ(shell::EnumerateNames(Path(".*")).size(), 0u) << "a temporary file was left";
  }
  // While the host quits no worker starts: fail is called at once.
  m_ui.Shutdown();
  IDispatch* options = JobOptions({{u"srcPath", S("big")}, {u"destPath", S("out2")}});
  Value r;
  // Called directly and not through RunJob, since there is no worker to wait for: the fail
  // callback has already run when the call returns.
  ASSERT_EQ(CallMember(m_file, u"copyAsync", {D(options)}, &r.v), S_OK);
  options->Release();
  EXPECT_TRUE(r.IsFalse());
  ASSERT_EQ(m_fail.count(), 1u);
  Value code;
  code.v = m_fail.Arg(0, 0);
  EXPECT_EQ(code.v.lVal, RPC_E_DISCONNECTED);
  EXPECT_FALSE(Exists(Path("out2")));
}

TEST_F(FilePluginTest, WriteFailureHalfwayLeavesNothingAndKeepsTheSource) {
  MakeTree(Path("t"));
  // Both faults are needed. Without the failed rename the whole tree would move in one step and
  // write nothing, so the budget would not matter.
  m_ops.cross_device = true;
  // The budget is 1572864 bytes. a.txt takes 5 of them, and the remaining 1572859 run out about
  // halfway through the 3145728 bytes of b.bin.
  m_ops.write_budget = (3 << 20) / 2;
  IDispatch* options = JobOptions({{u"srcPath", S("t")}, {u"destPath", S("m")}});
  JobEnd end = RunJob(m_file, u"moveAsync", options);
  options->Release();
  m_ops.write_budget = -1;
  EXPECT_TRUE(end.failed);
  EXPECT_EQ(end.error, HresultFromErrno(ENOSPC));
  // Items before the failing one were moved; the failing file stays whole
  // at the source and leaves nothing at the destination.
  EXPECT_EQ(ReadFileOr(Path("m/a.txt")), "alpha");
  EXPECT_FALSE(Exists(Path("t/a.txt")));
  EXPECT_TRUE(ReadFileOr(Path("t/sub/b.bin")) == Bytes(3 << 20, 1));
  EXPECT_FALSE(Exists(Path("m/sub/b.bin")));
  EXPECT_EQ(shell::EnumerateNames(Path("m/sub/.*")).size(), 0u);
}

TEST_F(FilePluginTest, MoveAsyncRenamesWithinOneFileSystem) {
  MakeTree(Path("t"));
  CallbackRecorder progress;
  IDispatch* options = JobOptions({{u"srcPath", S("t")},
                                   {u"destPath", S("new/place/t2")},
                                   {u"progress", D(&progress)}});
  JobEnd end = RunJob(m_file, u"moveAsync", options);
  options->Release();
  EXPECT_TRUE(end.succeeded);
  // A rename transfers no data, so there is no progress to report.
  EXPECT_EQ(progress.count(), 0u);
  EXPECT_FALSE(Exists(Path("t")));
  ExpectTreeCopied(Path("new/place/t2"));
  // Not over an existing file unless replacing.
  WriteFile(Path("a"), "a");
  WriteFile(Path("b"), "b");
  options = JobOptions({{u"srcPath", S("a")}, {u"destPath", S("b")}});
  end = RunJob(m_file, u"moveAsync", options);
  options->Release();
  EXPECT_TRUE(end.failed);
  EXPECT_EQ(end.error, HresultFromErrno(EEXIST));
  EXPECT_EQ(ReadFileOr(Path("b")), "b");
}

TEST_F(FilePluginTest, MoveAsyncAcrossFileSystemsCopiesThenDeletes) {
  MakeTree(Path("t"));
  // The refused rename makes the worker fall back to copying and deleting, so progress is now
  // reported. The deleting half must not go through "escape" either, which the last check of this
  // test covers.
  m_ops.cross_device = true;  // every rename of the roots crosses devices
  CallbackRecorder progress;
  IDispatch* options = JobOptions({{u"srcPath", S("t")},
                                   {u"destPath", S("far/t")},
                                   {u"progress", D(&progress)}});
  JobEnd end = RunJob(m_file, u"moveAsync", options);
  options->Release();
  EXPECT_TRUE(end.succeeded) << std::hex << end.error;
  EXPECT_GE(progress.count(), 4u);
  EXPECT_FALSE(Exists(Path("t")));  // each folder removed after its contents
  ExpectTreeCopied(Path("far/t"));
  ExpectOutsideIntact();
}

TEST_F(FilePluginTest, MoveToAnotherRealFileSystem) {
  struct stat a, b;
  // The stat calls run from left to right before the devices are compared, so both results are
  // filled in by then. On a single device the rename would succeed and the copy would not be
  // exercised.
  if (stat("/dev/shm", &b) != 0 || stat(m_tmp.path().c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on another file system than the temporary folder";
  }
  // A writable array, because mkdtemp puts the final name into it.
  char templ[] = "/dev/shm/sarvo-file-test-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string other = templ;
  MakeTree(Path("t"));
  IDispatch* options = JobOptions({{u"srcPath", S("t")}, {u"destPath", S(other + "/t")}});
  JobEnd end = RunJob(m_file, u"moveAsync", options);
  options->Release();
  EXPECT_TRUE(end.succeeded) << std::hex << end.error;
  EXPECT_FALSE(Exists(Path("t")));
  ExpectTreeCopied(other + "/t");
  // This folder lies outside the fixture's temporary folder, so the test removes it itself.
  shell::DeleteTree(other);
}

// A destination tree whose folder is a link to elsewhere: nothing is
// written through it.
TEST_F(FilePluginTest, LinksInTheDestinationAreNotFollowed) {
  MakeTree(Path("t"));
  mkdir(Path("dest").c_str(), 0755);
  symlink(Path("outside").c_str(), Path("dest/sub").c_str());
  IDispatch* options = JobOptions({{u"srcPath", S("t")},
                                   {u"destPath", S("dest")},
                                   {u"replaceExisting", B(true)}});
  JobEnd end = RunJob(m_file, u"copyAsync", options);
  options->Release();
  EXPECT_TRUE(end.failed);
  // The failure at dest/sub also shows that copyAsync treats "dest" as the copy of the tree
  // itself; the synchronous copy would have put the tree inside as dest/t. replaceExisting does
  // not allow a folder to take the place of the link.
  EXPECT_EQ(end.error, E_FAIL);  // exists and is not a folder
  ExpectOutsideIntact();
  // A link where a file goes is replaced as a link, not written through.
  symlink(Path("outside/secret").c_str(), Path("dest/link.txt").c_str());
  options = JobOptions({{u"srcPath", S("t/a.txt")},
                        {u"destPath", S("dest/link.txt")},
                        {u"replaceExisting", B(true)}});
  end = RunJob(m_file, u"copyAsync", options);
  options->Release();
  EXPECT_TRUE(end.succeeded);
  EXPECT_EQ(ReadFileOr(Path("dest/link.txt")), "alpha");
  struct stat st;
  ASSERT_EQ(lstat(Path("dest/link.txt").c_str(), &st), 0);
  // lstat looks at the name itself, so a regular file here means the link is gone and its target
  // was not overwritten.
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ExpectOutsideIntact();
}

}  // namespace
}  // namespace sarvo::test
