// The "http" plug-in through IDispatch against the local fixture server:
// downloads (lengths, failures, redirects, time-outs, cancel, TLS) with the
// callbacks on the UI thread, and the request object of createXmlHttp.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "nwk/script_object.h"
#include "nwk/ui_dispatcher.h"
#include "shell/core/shell_app.h"
#include "shell/plugins/builtin_base.h"
#include "shell/plugins/http/curl_session.h"
#include "tests/shell/http_server.h"
#include "tests/shell/plugin_call.h"
#include "tests/shell/zip_test_support.h"
#include "tests/support/test_util.h"

// GCC 12 warns wrongly about "literal" + std::string (its bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

namespace sarvo::test {
namespace {

using namespace nwk;
using namespace sarvo::shell;

// Runs downloads and request objects of the plug-in against a local server and checks callbacks,
// status values and the files left on disk. HttpTest owns the server, a temporary folder, the UI
// queue and one client; its Download builds the options, starts the transfer and pumps the queue
// until the callbacks are let go, then returns an Outcome to compare. The thread that runs the
// test is also the UI thread, so asynchronous callbacks arrive only while it pumps. XmlHttpTest
// reuses the fixture for request objects, and the TLS test sets up its own server because that one
// needs a certificate first.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  // readdir gives no fixed order, so the names are sorted to make them comparable with an expected
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// Byte i is i % 251, so byte 250 is 250, byte 251 is 0 again and byte 256 is 5. As 251 is prime,
// the pattern does not line up with blocks of a power of two, and a lost or repeated block shows
// up in the comparison. The fixture server must produce the same bytes.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// Puts value into the object and clears the caller's copy.
void Put(CObject* object, const char16_t* name, VARIANT value) {
  object->Put(name, value);
  VariantClear(&value);
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server's constructor reports no error; a failed start shows only as port 0.
    ASSERT_GT(m_server.port(), 0) << "fixture server did not start";
    m_core.set_base(m_dir.path());
    m_plugin = MakePlugin(CreateHttpPlugin, &m_core);
    ASSERT_NE(m_plugin, nullptr);
    Var client;
    ASSERT_EQ(Method(m_plugin, u"createClient", {}, &client), S_OK);
    ASSERT_EQ(client.v.vt, VT_DISPATCH);
    m_client = client.v.pdispVal;
    // The local variant releases its reference when SetUp returns, so the member needs its own.
    m_client->AddRef();
  }
  void TearDown() override {
    // TearDown also runs when an assertion ended SetUp early, so either pointer may still be null.
    if (m_client) m_client->Release();
    if (m_plugin) m_plugin->Release();
    m_ui.Shutdown();
    // The environment belongs to the whole process, and a value left here would change the tests
    // that follow.
    unsetenv("SARVO_HTTP_RECEIVE_TIMEOUT_MS");
    unsetenv("SARVO_HTTP_CAFILE");
  }

  // What one download did, as seen from the callbacks. The code is that of the first fail call,
  // and the two byte counts are those of the last progress call.
  struct Outcome {
    bool started = false;
    size_t successes = 0, failures = 0, progress_calls = 0;
    HRESULT code = S_OK;
    uint32_t last_received = 0, last_total = 0;
    bool on_ui = true;
  };

  // downloadToFile(url -> dest) and waits until the worker has released
  // every callback. cancel_at: the progress call (1-based) that answers
  // false; 0 never.
  Outcome Download(const std::string& url, const std::string& dest, int cancel_at = 0) {
    // With cancel_at 0 the counter is not touched and every answer is true. With 1 the first call
    // already answers false, and so would any later one.
    int calls = 0;
    CallbackRecorder progress([&](const std::vector<VARIANT>&) {
      return MakeBoolVariant(!(cancel_at != 0 && ++calls >= cancel_at));
    });
    CallbackRecorder success, fail;
    CObject* options = CObject::New();
    // An empty url leaves the property out altogether instead of setting it to an empty string.
    if (!url.empty()) Put(options, u"url", S(url));
    Put(options, u"destPath", S(dest));
    // Obj takes a reference for the variant and Put clears that variant, so afterwards the count
    // shows only who still holds the callback.
    Put(options, u"progress", Obj(&progress));
    Put(options, u"success", Obj(&success));
    Put(options, u"fail", Obj(&fail));
    Put(options, u"context", S("ctx"));
    Outcome out;
    Var started;
    // CallMember clears its arguments, which gives up the options object here; it must not be used
    // after this call.
    EXPECT_EQ(Method(m_client, u"downloadToFile", {MakeDispatchVariant(options)}, &started), S_OK);
    out.started = started.boolean();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Each recorder holds one reference to itself, so a count above 1 means the download still has
    // it. Waiting on counts and not on a callback also covers a cancelled download, which calls
    // neither success nor fail. Without the pump the callbacks could not run on this thread, and
    // the deadline ends the wait if they stay held.
    while ((progress.refs() > 1 || success.refs() > 1 || fail.refs() > 1) &&
           std::chrono::steady_clock::now() < deadline) {
      m_ui.Pump(20);
    }
    // Three recorders with one reference each. The recorders live on this stack frame, so a
    // callback still held after the return would point to a dead object.
    EXPECT_EQ(progress.refs() + success.refs() + fail.refs(), 3u) << "callbacks still held";
    out.successes = success.count();
    out.failures = fail.count();
    out.progress_calls = progress.count();
    if (fail.count() > 0) {
      // fail gets the code first and the context second, while success gets the context as its
      // first argument.
      Var code(fail.Arg(0, 0));
      EXPECT_EQ(code.v.vt, VT_I4);
      out.code = code.v.lVal;
      Var ctx(fail.Arg(0, 1));
      EXPECT_EQ(ctx.str(), "ctx");
    }
    if (success.count() > 0) {
      Var ctx(success.Arg(0, 0));
      EXPECT_EQ(ctx.str(), "ctx");
    }
    if (progress.count() > 0) {
      // The last progress call counts, since it must show the complete size.
      Var got(progress.Arg(progress.count() - 1, 0)), total(progress.Arg(progress.count() - 1, 1));
      EXPECT_EQ(got.v.vt, VT_UI4);
      out.last_received = got.v.ulVal;
      out.last_total = total.v.ulVal;
    }
    // This thread did the pumping, so its id is that of the UI thread.
    const auto ui = std::this_thread::get_id();
    out.on_ui = progress.AllOnThread(ui) && success.AllOnThread(ui) && fail.AllOnThread(ui);
    return out;
  }

  TempDir m_dir;
  HttpFixtureServer m_server;
  CQueueUiDispatcher m_ui;
  // Takes the address of m_ui, so it must stay declared after it: members are built in this order
  // and destroyed in reverse.
  ZipTestCore m_core{&m_ui};
  IDispatch* m_plugin = nullptr;
  IDispatch* m_client = nullptr;
};

TEST_F(HttpTest, DownloadOutcomes) {
  // One second lies between the two stalls in the table: 0.3 s must pass and 4 s must fail with
  // the time-out code.
  setenv("SARVO_HTTP_RECEIVE_TIMEOUT_MS", "1000", 1);
  struct Case {
    const char* name;
    std::string path;
    bool existing;            // a file is at the destination before
    bool succeeds;
    HRESULT code;             // of fail, when it fails
    std::string content;      // of the destination afterwards
  } cases[] = {
      {"whole body in pieces", "/file?size=200000", true, true, S_OK, Pattern(200000)},
      {"404 with a body is stored", "/missing", false, true, S_OK, "not here"},
      {"redirect followed", "/redirect", false, true, S_OK, Pattern(10)},
      {"slow but within the time-out", "/slow?stall=0.3", false, true, S_OK, "1234567890"},
      {"no Content-Length", "/nolength", true, false, kHrHeaderNotFound, "old"},
      {"zero length", "/zero", true, false, E_FAIL, "old"},
      {"short body", "/short", true, false, E_FAIL, "old"},
      {"stalled past the time-out", "/slow?stall=4", true, false, kHrTimeout, "old"},
      {"redirect to file: refused", "/redirect-file", true, false, kHrUnrecognizedScheme, "old"},
      {"missing, nothing before", "/nolength", false, false, kHrHeaderNotFound, "<missing>"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so the listing at the end sees only what this download left
    // behind.
    const std::string dir = m_dir.path() + "/d" + std::to_string(n++);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string dest = dir + "/out.bin";
    // The old content shows whether a failed download touched the destination: "old" must still be
    // there afterwards.
    if (c.existing) WriteFile(dest, "old");
    const Outcome o = Download(m_server.Url(c.path), dest);
    EXPECT_TRUE(o.started);
    EXPECT_EQ(o.successes, c.succeeds ? 1u : 0u);
    EXPECT_EQ(o.failures, c.succeeds ? 0u : 1u);
    if (!c.succeeds) {
      EXPECT_EQ(o.code, c.code) << std::hex << o.code;
    } else {
      EXPECT_GE(o.progress_calls, 1u);
      // Received and total must both reach the body size; for the stored 404 that is 8, the length
      // of "not here".
      EXPECT_EQ(o.last_received, c.content.size());
      EXPECT_EQ(o.last_total, c.content.size());
    }
    EXPECT_TRUE(o.on_ui);
    // "<missing>" stands for a file that does not exist, which is the expected state when a
    // download fails with nothing there before.
    EXPECT_EQ(ReadFileOr(dest), c.content);
    // Nothing else is left in the folder (no partial file).
    const auto names = Listing(dir);
    EXPECT_EQ(names.size(), c.content == "<missing>" ? 0u : 1u);
  }
}

TEST_F(HttpTest, CancelKeepsTheOldFileAndCallsNeitherSuccessNorFail) {
  const std::string dest = m_dir.path() + "/keep.bin";
  WriteFile(dest, "old");
  // The first progress call answers false. The single progress call checked below shows that no
  // further one follows a refusal.
  const Outcome o = Download(m_server.Url("/file?size=3000000"), dest, 1);
  EXPECT_TRUE(o.started);
  EXPECT_EQ(o.progress_calls, 1u);
  EXPECT_EQ(o.successes + o.failures, 0u);
  EXPECT_EQ(ReadFileOr(dest), "old");
  EXPECT_EQ(Listing(m_dir.path()), std::vector<std::string>{"keep.bin"});
}

TEST_F(HttpTest, StartFailuresAndRelativeDestinations) {
  // Without url: false, and fail(E_INVALIDARG) at once, before any pump.
  CallbackRecorder fail;
  CObject* options = CObject::New();
  Put(options, u"destPath", S("x.bin"));
  Put(options, u"fail", Obj(&fail));
  Put(options, u"context", I4(7));
  Var started;
  ASSERT_EQ(Method(m_client, u"downloadToFile", {MakeDispatchVariant(options)}, &started), S_OK);
  EXPECT_EQ(started.v.vt, VT_BOOL);
  EXPECT_FALSE(started.boolean());
  // Nothing has pumped the queue yet, so fail must have been called from inside downloadToFile.
  ASSERT_EQ(fail.count(), 1u);
  Var code(fail.Arg(0, 0)), ctx(fail.Arg(0, 1));
  EXPECT_EQ(code.v.lVal, E_INVALIDARG);
  EXPECT_EQ(ctx.v.lVal, 7);
  // A relative destination is taken against the page's folder.
  const Outcome o = Download(m_server.Url("/file?size=10"), "rel.bin");
  EXPECT_EQ(o.successes, 1u);
  EXPECT_EQ(ReadFileOr(m_dir.path() + "/rel.bin"), Pattern(10));
  // Only http and https.
  const Outcome f = Download("file:///etc/hostname", m_dir.path() + "/f.bin");
  EXPECT_EQ(f.failures, 1u);
  EXPECT_EQ(f.code, kHrUnrecognizedScheme);
  // Argument rules and the constants.
  EXPECT_EQ(Method(m_client, u"downloadToFile", {S("x")}, nullptr), E_INVALIDARG);
  EXPECT_EQ(Method(m_client, u"downloadToFile", {}, nullptr), E_NOTIMPL);
  // The codes are read as signed 32-bit numbers, so those with the top bit set are negative:
  // 0x80004004 is -2147467260.
  struct Constant {
    const char16_t* name;
    int32_t value;
  } constants[] = {{u"S_OK", 0},
                   {u"E_ABORT", static_cast<int32_t>(0x80004004)},
                   {u"E_ACCESSDENIED", static_cast<int32_t>(0x80070005)},
                   {u"E_FILENOTFOUND", static_cast<int32_t>(0x80070002)}};
  for (const auto& c : constants) {
    Var v;
    ASSERT_EQ(CallMember(m_client, c.name, DISPATCH_PROPERTYGET, {}, &v), S_OK);
    EXPECT_EQ(v.v.vt, VT_I4);
    EXPECT_EQ(v.v.lVal, c.value);
  }
  EXPECT_EQ(Method(m_plugin, u"createClient", {I4(1)}, nullptr), E_NOTIMPL);
}

TEST_F(HttpTest, NoResultSlotIsLogged) {
  std::u16string logged;
  CShellApp::Get().trace().SetMask(16);
  // The sink holds a reference to the local string and the trace outlives this test, so the sink
  // must be taken out again before the string goes.
  CShellApp::Get().trace().SetDebugSink([&](const std::u16string& line) { logged += line; });
  // The call succeeds although the new object has nowhere to go, so the log line is the only sign
  // of it.
  EXPECT_EQ(Method(m_plugin, u"createXmlHttp", {}, nullptr), S_OK);
  CShellApp::Get().trace().SetMask(0);
  CShellApp::Get().trace().SetDebugSink(nullptr);
  EXPECT_NE(Utf16ToUtf8(logged).find("pResult is NULL."), std::string::npos);
}

TEST(HttpTls, VerifiedWithTheConfiguredAuthorityOnly) {
  TempDir dir;
  ASSERT_TRUE(MakeCertificate(dir.path())) << "openssl could not make a certificate";
  HttpFixtureServer server(dir.path() + "/cert.pem", dir.path() + "/key.pem");
  ASSERT_GT(server.port(), 0);
  CQueueUiDispatcher ui;
  ZipTestCore core(&ui);
  IDispatch* plugin = MakePlugin(CreateHttpPlugin, &core);
  // Declared after ui and core, so the client is released before those two are destroyed.
  Var client;
  ASSERT_EQ(Method(plugin, u"createClient", {}, &client), S_OK);
  // The unknown authority has to come first, because the variable stays set once the second round
  // has begun. Both rounds use one client, so the setting must take effect on a client that
  // already exists.
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "unknown authority");
    if (trusted) setenv("SARVO_HTTP_CAFILE", (dir.path() + "/cert.pem").c_str(), 1);
    CallbackRecorder success, fail;
    CObject* options = CObject::New();
    // Separate destinations keep the refused round's "<missing>" check apart from the file the
    // second round writes.
    const std::string dest = dir.path() + (trusted ? "/ok.bin" : "/no.bin");
    Put(options, u"url", S(server.Url("/file?size=1000", true)));
    Put(options, u"destPath", S(dest));
    Put(options, u"success", Obj(&success));
    Put(options, u"fail", Obj(&fail));
    ASSERT_EQ(Method(client.v.pdispVal, u"downloadToFile", {MakeDispatchVariant(options)}, nullptr),
              S_OK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((success.refs() > 1 || fail.refs() > 1) && std::chrono::steady_clock::now() < deadline) {
      ui.Pump(20);
    }
    EXPECT_EQ(success.count(), trusted ? 1u : 0u);
    EXPECT_EQ(fail.count(), trusted ? 0u : 1u);
    if (!trusted && fail.count() == 1) {
      Var code(fail.Arg(0, 0));
      EXPECT_EQ(code.v.lVal, kHrInvalidCa) << std::hex << code.v.lVal;
    }
    EXPECT_EQ(ReadFileOr(dest), trusted ? Pattern(1000) : "<missing>");
  }
  unsetenv("SARVO_HTTP_CAFILE");
  plugin->Release();
  ui.Shutdown();
}

// --- createXmlHttp ----------------------------------------------------------

class XmlHttpTest : public HttpTest {
 protected:
  // The caller owns the returned reference and must release it; the variant here gives up its own.
  IDispatch* NewRequest() {
    Var r;
    EXPECT_EQ(Method(m_plugin, u"createXmlHttp", {}, &r), S_OK);
    EXPECT_EQ(r.v.vt, VT_DISPATCH);
    IDispatch* d = r.v.pdispVal;
    d->AddRef();
    return d;
  }
  // Reads lVal without checking the type, so it suits only properties that answer with a 32-bit
  // integer.
  int32_t Int(IDispatch* d, const char16_t* name) {
    Var v;
    EXPECT_EQ(CallMember(d, name, DISPATCH_PROPERTYGET, {}, &v), S_OK);
    return v.v.lVal;
  }
  std::string Text(IDispatch* d, const char16_t* name) {
    Var v;
    EXPECT_EQ(CallMember(d, name, DISPATCH_PROPERTYGET, {}, &v), S_OK);
    return v.str();
  }
};

TEST_F(XmlHttpTest, SynchronousRequests) {
  IDispatch* req = NewRequest();
  EXPECT_EQ(Int(req, u"readyState"), 0);
  // The method is given in lower case, and the echoed answer below shows that the server received
  // "POST".
  ASSERT_EQ(Method(req, u"open", {S("post"), S(m_server.Url("/echo")), B(false)}, nullptr), S_OK);
  EXPECT_EQ(Int(req, u"readyState"), 1);
  ASSERT_EQ(Method(req, u"setRequestHeader", {S("X-Test"), S("yes")}, nullptr), S_OK);
  // A line break in the value would start a header of its own, so it is refused. The open request
  // stays usable and is sent below with its first header.
  EXPECT_EQ(Method(req, u"setRequestHeader", {S("X-Bad"), S("a\r\nInjected: 1")}, nullptr),
            E_INVALIDARG);
  ASSERT_EQ(Method(req, u"send", {S("the body")}, nullptr), S_OK);
  // No pump has run since send, so a synchronous request must be complete when send returns.
  EXPECT_EQ(Int(req, u"readyState"), 4);
  EXPECT_EQ(Int(req, u"status"), 200);
  EXPECT_EQ(Text(req, u"statusText"), "OK");
  // The fixture echoes the method, the X-Test header and the body, joined by bars.
  EXPECT_EQ(Text(req, u"responseText"), "POST|yes|the body");
  Var header;
  // Header names are matched without regard to case.
  ASSERT_EQ(Method(req, u"getResponseHeader", {S("x-REPLY")}, &header), S_OK);
  EXPECT_EQ(header.str(), "one");
  Var all;
  ASSERT_EQ(Method(req, u"getAllResponseHeaders", {}, &all), S_OK);
  EXPECT_NE(all.str().find("Content-Type: text/plain"), std::string::npos);
  // A 404 is a response like any other; a refused redirect is status 0.
  ASSERT_EQ(Method(req, u"open", {S("GET"), S(m_server.Url("/missing"))}, nullptr), S_OK);
  // open had no third argument this time, and the answer is still there right after send: leaving
  // it out means synchronous.
  ASSERT_EQ(Method(req, u"send", {}, nullptr), S_OK);
  EXPECT_EQ(Int(req, u"status"), 404);
  EXPECT_EQ(Text(req, u"responseText"), "not here");
  // open on a finished object starts a new request, so one object can serve several in turn.
  ASSERT_EQ(Method(req, u"open", {S("GET"), S(m_server.Url("/redirect-file"))}, nullptr), S_OK);
  ASSERT_EQ(Method(req, u"send", {}, nullptr), S_OK);
  EXPECT_EQ(Int(req, u"readyState"), 4);
  EXPECT_EQ(Int(req, u"status"), 0);
  EXPECT_EQ(Method(req, u"send", {}, nullptr), E_FAIL);  // sent already
  req->Release();
}

TEST_F(XmlHttpTest, AsynchronousRequestReportsStatesOnTheUiThread) {
  IDispatch* req = NewRequest();
  std::vector<int32_t> states;
  // The handler runs on this thread, so it may use the local vector and the request without a
  // lock.
  CallbackRecorder handler([&](const std::vector<VARIANT>&) {
    states.push_back(Int(req, u"readyState"));
    VARIANT none;
    VariantInit(&none);
    return none;
  });
  // The handler is set before open because open itself reports state 1, the first entry expected
  // below.
  ASSERT_EQ(CallMember(req, u"onreadystatechange", DISPATCH_PROPERTYPUT, {Obj(&handler)}, nullptr),
            S_OK);
  ASSERT_EQ(Method(req, u"open", {S("GET"), S(m_server.Url("/slow?stall=0.2")), B(true)}, nullptr),
            S_OK);
  ASSERT_EQ(Method(req, u"send", {}, nullptr), S_OK);
  EXPECT_LT(Int(req, u"readyState"), 4);  // send returned before the answer
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Int(req, u"readyState") != 4 && std::chrono::steady_clock::now() < deadline) m_ui.Pump(20);
  // Each state must arrive exactly once and in order, with no repeated 3 while the body comes in.
  EXPECT_EQ(states, (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_TRUE(handler.AllOnThread(std::this_thread::get_id()));
  EXPECT_EQ(Text(req, u"responseText"), "1234567890");
  // Dropping the handler releases it; the object goes with the last
  // reference once the worker has handed it back.
  ASSERT_EQ(CallMember(req, u"onreadystatechange", DISPATCH_PROPERTYPUT, {I4(0)}, nullptr), S_OK);
  // The count is back to the recorder's own reference. The handler must not be held past this
  // point, as it lives on this stack frame.
  EXPECT_EQ(handler.refs(), 1u);
  req->Release();
}

}  // namespace
}  // namespace sarvo::test
