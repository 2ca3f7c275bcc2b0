// The "fileIO" plug-in through IDispatch: open modes, synchronous reads and
// writes through streams, seek and size, and the block workers (chunks in
// new streams, cancel, start failures, and close/open during a transfer).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "shell/plugins/fileio_plugin.h"
#include "shell/plugins/stream_plugin.h"
#include "tests/shell/service_test_support.h"

namespace sarvo::test {
namespace {

using namespace nwk;
using shell::CreateFileIOPlugin;
using shell::CreateStreamPlugin;

// The i / 65536 term makes each 64 KiB chunk differ from the one before it: with seed 1, byte 0 is
// 1 and byte 65536 is 2. Chunks that are swapped, lost or repeated in a transfer therefore change
// the result.
std::string Pattern(size_t n, int seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + seed + i / 65536);
  return s;
}

// Holds one file object per test. Opening another file on it replaces the one it had, which the
// tests use freely, so no close is needed between two Open calls.
class FileIOTest : public ServiceFixture {
 protected:
  void SetUp() override { m_io = MakePlugin(CreateFileIOPlugin, &m_core); }
  void TearDown() override {
    if (m_io) m_io->Release();
  }
  // A refused open is not an error of the call: it returns S_OK with a result of false. The helper
  // checks the first and returns the second.
  bool Open(const std::string& path, const std::string& mode, IDispatch* io = nullptr) {
    Value r;
    EXPECT_EQ(CallMember(io ? io : m_io, u"open", {S(path), S(mode)}, &r.v), S_OK);
    return r.IsTrue();
  }
  // The caller owns the returned reference and must release it.
  IDispatch* NewStream(const std::string& bytes = "") {
    IDispatch* s = MakePlugin(CreateStreamPlugin, nullptr);
    IStream* st = nullptr;
    s->QueryInterface(IID_IStream, reinterpret_cast<void**>(&st));
    uint32_t wrote = 0;
    if (!bytes.empty()) st->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &wrote);
    uint64_t pos = 0;
    // Back to the start, or a reader would begin behind the last byte written and find nothing.
    st->Seek(0, 0, &pos);
    st->Release();
    return s;
  }
  // Takes the bytes from the stream's memory and not by reading, so the result does not depend on
  // the position, which stands at the end after a transfer into the stream.
  static std::string Contents(IDispatch* stream) {
    IStream* st = nullptr;
    stream->QueryInterface(IID_IStream, reinterpret_cast<void**>(&st));
    std::string s(static_cast<char*>(st->Data()), st->Size());
    st->Release();
    return s;
  }

  IDispatch* m_io = nullptr;
};

TEST_F(FileIOTest, MembersConstantsAndArgumentRules) {
  const std::pair<const char16_t*, int32_t> constants[] = {
      {u"BEGIN", 0}, {u"CURRENT", 1}, {u"END", 2}, {u"S_OK", 0}, {u"E_ABORT", E_ABORT}};
  // The constants are properties: getting them works, while calling one, as is done with BEGIN
  // below, gives E_NOTIMPL.
  for (auto [name, value] : constants) {
    Value v;
    ASSERT_EQ(GetMember(m_io, name, &v.v), S_OK);
    EXPECT_EQ(v.vt(), VT_I4);
    EXPECT_EQ(v.v.lVal, value);
  }
  Value v;
  EXPECT_EQ(CallMember(m_io, u"BEGIN", {}, &v.v), E_NOTIMPL);
  EXPECT_EQ(GetMember(m_io, u"size", nullptr), E_INVALIDARG);
  EXPECT_EQ(CallMember(m_io, u"open", {S("a")}, &v.v), E_NOTIMPL);
  EXPECT_EQ(CallMember(m_io, u"open", {S("a"), I4(1)}, &v.v), E_INVALIDARG);
  // The origin has to be an integer. The offset may be a double, as later tests use for -10.
  EXPECT_EQ(CallMember(m_io, u"seek", {I4(0), R8(0)}, &v.v), E_INVALIDARG);
  IDispatch* stream = NewStream();
  EXPECT_EQ(CallMember(m_io, u"read", {D(stream), I4(0)}, &v.v), E_INVALIDARG);
  EXPECT_EQ(CallMember(m_io, u"read", {I4(1), I4(10)}, &v.v), E_INVALIDARG);
  IDispatch* options = MakeOptions({});
  // Being an object is not enough; it has to be a stream.
  EXPECT_EQ(CallMember(m_io, u"write", {D(options), I4(10)}, &v.v), E_INVALIDARG);
  options->Release();
  // Without an open file: counts of 0, size 0, seek without a result.
  Value n;
  EXPECT_EQ(CallMember(m_io, u"read", {D(stream), I4(10)}, &n.v), S_OK);
  // The type tells the cases apart: a count of 0 without a transfer is VT_I4, while a real
  // transfer returns VT_UI4.
  EXPECT_EQ(n.vt(), VT_I4);
  EXPECT_EQ(n.v.lVal, 0);
  Value size;
  EXPECT_EQ(GetMember(m_io, u"size", &size.v), S_OK);
  EXPECT_EQ(size.vt(), VT_R8);
  EXPECT_EQ(size.v.dblVal, 0);
  Value pos;
  EXPECT_EQ(CallMember(m_io, u"seek", {I4(0), I4(0)}, &pos.v), S_OK);
  EXPECT_EQ(pos.vt(), VT_EMPTY);
  stream->Release();
  // Initialising without a browser object fails.
  IPlugin* p = nullptr;
  ASSERT_EQ(CreateFileIOPlugin(IID_IPlugin, reinterpret_cast<void**>(&p)), S_OK);
  EXPECT_EQ(p->Initialize(&m_core, nullptr), E_INVALIDARG);
  p->Release();
}

TEST_F(FileIOTest, OpenModes) {
  const std::string existing = Path("existing");
  // A mode is judged by its effect on a file that exists and on one that does not. "rn" opens only
  // a missing file, "wo" opens either and keeps the content, and "wc" opens either and empties it.
  // In "wce" the last letter cancels the creating and emptying of "c". Capitals count like small
  // letters.
  struct Case {
    const char* mode;
    bool on_existing;       // opens an existing file
    bool on_missing;        // opens (creates) a missing one
    bool truncates;
  } cases[] = {
      {"rw", true, false, false}, {"r", true, false, false},   {"", true, false, false},
      {"wc", true, true, true},   {"RWC", true, true, true},   {"rn", false, true, false},
      {"wo", true, true, false},  {"wce", true, false, false},  // later letters win
      {"nc", true, true, true},   {"r?x!", true, false, false},  // others ignored
  };
  for (const Case& c : cases) {
    // Both files are put back before each case, since the case before may have emptied the one and
    // created the other.
    WriteFile(existing, "data");
    unlink(Path("missing").c_str());
    EXPECT_EQ(Open(existing, c.mode), c.on_existing) << c.mode;
    EXPECT_EQ(ReadFileOr(existing), c.truncates ? "" : "data") << c.mode;
    EXPECT_EQ(Open(Path("missing"), c.mode), c.on_missing) << c.mode;
    // A refused open must not leave a new file behind.
    EXPECT_EQ(Exists(Path("missing")), c.on_missing) << c.mode;
  }
  // Relative paths are taken against the page folder.
  WriteFile(existing, "data");
  EXPECT_TRUE(Open("existing", "r"));
  // Only regular files: a FIFO (which would block the page) and a folder
  // are refused.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(Open(Path("fifo"), "r"));
  EXPECT_FALSE(Open(m_tmp.path(), "r"));
  EXPECT_FALSE(Open("", "r"));
}

TEST_F(FileIOTest, SynchronousReadWriteSeekAndSize) {
  const std::string data = Pattern(200000, 1);
  ASSERT_TRUE(Open(Path("f"), "rwc"));
  IDispatch* src = NewStream(data);
  Value n;
  ASSERT_EQ(CallMember(m_io, u"write", {D(src), I4(150000)}, &n.v), S_OK);
  EXPECT_EQ(n.vt(), VT_UI4);
  EXPECT_EQ(n.v.ulVal, 150000u);
  // The stream runs dry before the count: what it had.
  ASSERT_EQ(CallMember(m_io, u"write", {D(src), I4(100000)}, &n.v), S_OK);
  EXPECT_EQ(n.v.ulVal, 50000u);
  src->Release();
  // The file is still open here, so the bytes must have reached it without waiting for close.
  EXPECT_EQ(ReadFileOr(Path("f")), data);

  Value pos;
  // Ten bytes before the end of 200000 is 199990.
  CallMember(m_io, u"seek", {R8(-10), I4(2)}, &pos.v);
  EXPECT_EQ(pos.vt(), VT_R8);
  EXPECT_EQ(pos.v.dblVal, 199990);
  CallMember(m_io, u"seek", {I4(100), I4(0)}, &pos.v);
  EXPECT_EQ(pos.v.dblVal, 100);
  Value none;
  // An unknown origin leaves the result empty. The separate variable matters, as pos still holds
  // the 100 from the seek before.
  CallMember(m_io, u"seek", {I4(0), I4(7)}, &none.v);
  EXPECT_EQ(none.vt(), VT_EMPTY);
  IDispatch* dst = NewStream();
  ASSERT_EQ(CallMember(m_io, u"read", {D(dst), I4(1000000)}, &n.v), S_OK);
  // 200000 - 100: the failed seek did not move the position.
  EXPECT_EQ(n.v.ulVal, 199900u);  // up to the end of the file
  EXPECT_TRUE(Contents(dst) == data.substr(100));
  dst->Release();

  // size put: the length changes, the position stays.
  CallMember(m_io, u"seek", {I4(5000), I4(0)}, &pos.v);
  ASSERT_EQ(PutMember(m_io, u"size", R8(4096)), S_OK);
  Value size;
  GetMember(m_io, u"size", &size.v);
  EXPECT_EQ(size.v.dblVal, 4096);
  // Moving by 0 from the current position is the way to ask for it.
  CallMember(m_io, u"seek", {I4(0), I4(1)}, &pos.v);
  EXPECT_EQ(pos.v.dblVal, 5000);
  EXPECT_EQ(PutMember(m_io, u"size", R8(-1)), E_INVALIDARG);

  // Reading a file opened for writing only moves nothing.
  ASSERT_TRUE(Open(Path("f"), "w"));
  dst = NewStream();
  CallMember(m_io, u"read", {D(dst), I4(10)}, &n.v);
  EXPECT_EQ(n.vt(), VT_I4);
  EXPECT_EQ(n.v.lVal, 0);
  dst->Release();
  CallMember(m_io, u"close", {}, &none.v);
  GetMember(m_io, u"size", &size.v);
  EXPECT_EQ(size.v.dblVal, 0);
}

TEST_F(FileIOTest, ReadAsyncHandsOverChunksInNewStreams) {
  const std::string data = Pattern(200000, 2);
  WriteFile(Path("f"), data);
  ASSERT_TRUE(Open(Path("f"), "r"));
  std::string got;
  std::vector<uint64_t> positions;
  CallbackRecorder progress([&](const std::vector<VARIANT>& args) {
    IStream* st = nullptr;
    args[0].pdispVal->QueryInterface(IID_IStream, reinterpret_cast<void**>(&st));
    // Preset to a value other than 0, so a Seek that leaves it unset cannot pass for a position at
    // the start.
    uint64_t pos = 7;
    st->Seek(0, 1, &pos);
    positions.push_back(pos);
    got.append(static_cast<char*>(st->Data()), st->Size());
    st->Release();
    return MakeBoolVariant(true);
  });
  // Less than the file holds, so the transfer must stop at the length: 65536 + 65536 + 18928 =
  // 150000.
  IDispatch* options = JobOptions({{u"len", UI4(150000)},
                                   {u"progress", D(&progress)},
                                   {u"context", S("ctx")}});
  bool started = false;
  JobEnd end = RunJob(m_io, u"readAsync", options, &started);
  options->Release();
  EXPECT_TRUE(started);
  EXPECT_TRUE(end.succeeded);
  EXPECT_EQ(progress.count(), 3u);  // 64 KiB, 64 KiB, the rest
  // Each stream arrives rewound, so a script can read it without seeking first.
  EXPECT_EQ(positions, (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_TRUE(got == data.substr(0, 150000));
  Value ctx;
  ctx.v = progress.Arg(0, 1);
  EXPECT_EQ(ctx.Utf8(), "ctx");
  ctx.v = m_success.Arg(0, 0);
  EXPECT_EQ(ctx.Utf8(), "ctx");
  // Callbacks run on the thread of the test, which is why got and positions need no lock.
  EXPECT_TRUE(progress.AllOnThread(std::this_thread::get_id()));
  // The object's position moved with the transfer.
  Value pos;
  CallMember(m_io, u"seek", {I4(0), I4(1)}, &pos.v);
  EXPECT_EQ(pos.v.dblVal, 150000);
}

TEST_F(FileIOTest, BlockStartFailuresAndCancel) {
  WriteFile(Path("f"), Pattern(300000, 3));
  ASSERT_TRUE(Open(Path("f"), "r"));
  IDispatch* stream = NewStream("abc");
  struct Case {
    const char* what;
    const char16_t* member;
    std::vector<std::pair<std::u16string, VARIANT>> properties;
  };
  // Each case breaks one rule while a readable file is open, so the error comes from the options
  // and not from the file. "len" must be an unsigned number above 0, and "src" is required for
  // writing but refused for reading.
  std::vector<Case> cases;
  cases.push_back({"len as a plain number", u"readAsync", {{u"len", I4(10)}}});
  cases.push_back({"len 0", u"readAsync", {{u"len", UI4(0)}}});
  cases.push_back({"no len", u"readAsync", {}});
  cases.push_back({"src when reading", u"readAsync", {{u"len", UI4(10)}, {u"src", D(stream)}}});
  cases.push_back({"no src when writing", u"writeAsync", {{u"len", UI4(10)}}});
  cases.push_back({"src not a stream", u"writeAsync", {{u"len", UI4(10)}, {u"src", S("x")}}});
  for (Case& c : cases) {
    IDispatch* options = JobOptions(std::move(c.properties));
    // Starts as true, so the check below proves that the call reported false.
    bool started = true;
    JobEnd end = RunJob(m_io, c.member, options, &started);
    options->Release();
    EXPECT_FALSE(started) << c.what;
    EXPECT_TRUE(end.failed) << c.what;
    EXPECT_EQ(end.error, E_INVALIDARG) << c.what;
  }
  // No file open: the start fails too.
  IDispatch* closed = MakePlugin(CreateFileIOPlugin, &m_core);
  IDispatch* options = JobOptions({{u"len", UI4(10)}});
  bool started = true;
  JobEnd end = RunJob(closed, u"readAsync", options, &started);
  options->Release();
  closed->Release();
  EXPECT_FALSE(started);
  EXPECT_TRUE(end.failed);
  EXPECT_EQ(end.error, HresultFromErrno(EBADF));

  // A progress answer of false stops the transfer without a final callback.
  CallbackRecorder stop([](const std::vector<VARIANT>&) { return MakeBoolVariant(false); });
  options = JobOptions({{u"len", UI4(300000)}, {u"progress", D(&stop)}});
  end = RunJob(m_io, u"readAsync", options, &started);
  options->Release();
  EXPECT_TRUE(started);
  EXPECT_FALSE(end.succeeded || end.failed);
  // 300000 bytes would take five chunks, so a count of 1 shows that nothing was handed over after
  // the refusal.
  EXPECT_EQ(stop.count(), 1u);
  stream->Release();
}

TEST_F(FileIOTest, WriteAsyncFromAStream) {
  const std::string data = Pattern(140000, 4);
  ASSERT_TRUE(Open(Path("out"), "wc"));
  IDispatch* src = NewStream(data);
  CallbackRecorder progress;
  // Far more than the stream holds. Running dry ends the job with success, after chunks of 65536,
  // 65536 and 8928 bytes.
  IDispatch* options = JobOptions({{u"len", UI4(1000000)},
                                   {u"src", D(src)},
                                   {u"progress", D(&progress)},
                                   {u"context", I4(5)}});
  JobEnd end = RunJob(m_io, u"writeAsync", options);
  options->Release();
  EXPECT_TRUE(end.succeeded);
  EXPECT_EQ(progress.count(), 3u);
  EXPECT_EQ(progress.ArgCount(0), 1u);  // progress(context)
  EXPECT_TRUE(ReadFileOr(Path("out")) == data);
  src->Release();
}

// Closing and reopening the object while its worker runs: the worker keeps
// the file it started on (its own descriptor), the new file is untouched.
TEST_F(FileIOTest, CloseAndReopenDuringATransfer) {
  // With seeds 5 and 6 the two files differ at each position, so even one chunk taken from the
  // wrong file breaks the comparison.
  const std::string a = Pattern(256 * 1024, 5);
  const std::string b = Pattern(256 * 1024, 6);
  WriteFile(Path("a"), a);
  WriteFile(Path("b"), b);
  ASSERT_TRUE(Open(Path("a"), "r"));
  std::string got;
  CallbackRecorder progress([&](const std::vector<VARIANT>& args) {
    IStream* st = nullptr;
    args[0].pdispVal->QueryInterface(IID_IStream, reinterpret_cast<void**>(&st));
    got.append(static_cast<char*>(st->Data()), st->Size());
    st->Release();
    // True once, after the first of four chunks, so the switch happens while three chunks are
    // still to come.
    if (got.size() == 64 * 1024) {
      Value none;
      CallMember(m_io, u"close", {}, &none.v);
      EXPECT_TRUE(Open(Path("b"), "r"));  // the same descriptor number again
    }
    return MakeBoolVariant(true);
  });
  IDispatch* options = JobOptions({{u"len", UI4(256 * 1024)}, {u"progress", D(&progress)}});
  JobEnd end = RunJob(m_io, u"readAsync", options);
  options->Release();
  EXPECT_TRUE(end.succeeded);
  // Checked before the content, to tell a transfer that broke off from one that read the wrong
  // bytes.
  EXPECT_EQ(got.size(), a.size());
  EXPECT_TRUE(got == a) << "the worker read another file";

  // Writing: reopening the object on another file (created anew) during
  // the transfer leaves that file empty and the first one complete.
  ASSERT_TRUE(Open(Path("out1"), "wc"));
  IDispatch* src = NewStream(a);
  size_t calls = 0;
  CallbackRecorder wprogress([&](const std::vector<VARIANT>&) {
    // The progress of a write carries no data to measure, so the calls are counted to find the
    // first chunk.
    if (++calls == 1) {
      Value none;
      CallMember(m_io, u"close", {}, &none.v);
      EXPECT_TRUE(Open(Path("out2"), "wc"));
    }
    return MakeBoolVariant(true);
  });
  options = JobOptions({{u"len", UI4(256 * 1024)}, {u"src", D(src)}, {u"progress", D(&wprogress)}});
  end = RunJob(m_io, u"writeAsync", options);
  options->Release();
  src->Release();
  EXPECT_TRUE(end.succeeded);
  EXPECT_TRUE(ReadFileOr(Path("out1")) == a);
  EXPECT_EQ(ReadFileOr(Path("out2")).size(), 0u) << "the worker wrote into another file";
}

}  // namespace
}  // namespace sarvo::test
