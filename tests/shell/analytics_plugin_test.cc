// The "ga" plug-in through IDispatch: hit bodies and argument rules with
// the endpoint unset (nothing sent, the hit only traced), failures that drop
// a hit, the derived client id, and real posts to a local HTTPS collector
// when an endpoint is configured.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "shell/core/shell_app.h"
#include "shell/plugins/analytics/analytics_plugin.h"
#include "shell/plugins/http/curl_session.h"
#include "tests/shell/http_server.h"
#include "tests/shell/plugin_call.h"
#include "tests/support/test_util.h"

// GCC 12 warns wrongly about "literal" + std::string (its bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

namespace sarvo::test {
namespace {

using namespace nwk;
using namespace sarvo::shell;

// Calls the plug-in by method name and judges it by two outputs: the shell's trace text and what a
// local collector says it received. MakeGa builds the plug-in around a FakeEnvironment,
// TraceCapture gathers the trace, and Unsent cuts hit bodies out of it. Tests that trace open the
// capture first and release the plug-in while it is still open, so output from the plug-in's
// worker is caught. A successful set has to come before a page hit can be formed.
constexpr char kMachineId[] = "0123456789abcdef0123456789abcdef";

// The fields are read on each call, so a test that keeps the pointer from MakeGa can change an
// answer after the plug-in is built.
struct FakeEnvironment : IAnalyticsEnvironment {
  HRESULT machine_result = S_OK;
  std::string endpoint;
  HRESULT MachineId(std::string* id) override {
    if (FAILED(machine_result)) return machine_result;
    *id = kMachineId;
    return S_OK;
  }
  std::string Language() override { return "de-DE"; }
  void ScreenSize(int* w, int* h) override {
    *w = 1920;
    *h = 1080;
  }
  std::string Endpoint() override { return endpoint; }
};

// Collects the shell trace while it lives.
class TraceCapture {
 public:
  // The sink captures this and belongs to the one shared shell app, so captures must not overlap:
  // the first to end would clear the sink for both.
  TraceCapture() {
    CShellApp::Get().trace().SetMask(0xFF);
    CShellApp::Get().trace().SetDebugSink([this](const std::u16string& line) {
      // The sink can run on the plug-in's worker while the test thread reads the text, so both
      // sides take the lock.
      std::lock_guard<std::mutex> lock(m_mutex);
      m_text += Utf16ToUtf8(line);
    });
  }
  ~TraceCapture() {
    CShellApp::Get().trace().SetMask(0);
    // Clearing the sink drops the lambda that points at this object; a line traced later would
    // otherwise write into a dead capture.
    CShellApp::Get().trace().SetDebugSink(nullptr);
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_text;
  }
  // The bodies of hits traced as not sent, in order.
  std::vector<std::string> Unsent() {
    std::vector<std::string> out;
    // Searches one copy, so lines that arrive meanwhile cannot shift the positions.
    const std::string t = text();
    const std::string mark = "not sent (no endpoint): ";
    for (size_t pos = t.find(mark); pos != std::string::npos; pos = t.find(mark, pos + 1)) {
      const size_t start = pos + mark.size();
      // A hit runs from the end of the mark to the line break. If there is none, find gives npos
      // and substr stops at the end of the text.
      out.push_back(t.substr(start, t.find('\n', start) - start));
    }
    return out;
  }

 private:
  std::mutex m_mutex;
  std::string m_text;
};

// The plug-in owns the environment; *env_out is a borrowed pointer, good only until the plug-in is
// destroyed. The caller must release the returned IDispatch.
IDispatch* MakeGa(FakeEnvironment** env_out, const std::string& endpoint = "") {
  auto env = std::make_unique<FakeEnvironment>();
  env->endpoint = endpoint;
  *env_out = env.get();
  void* p = nullptr;
  EXPECT_EQ(CreateAnalyticsPluginWith(std::move(env), IID_IPlugin, &p), S_OK);
  auto* plugin = static_cast<IPlugin*>(p);
  // E_NOTIMPL is the expected answer here and does not keep the plug-in from being used.
  EXPECT_EQ(plugin->Initialize(nullptr, nullptr), E_NOTIMPL);
  void* d = nullptr;
  plugin->QueryInterface(IID_IDispatch, &d);
  // Drops the reference from creation. The one QueryInterface added remains, so the caller's
  // single Release ends the plug-in.
  plugin->Release();
  return static_cast<IDispatch*>(d);
}

TEST(AnalyticsPlugin, HitBodiesWithoutAnEndpointAreOnlyTraced) {
  TraceCapture trace;
  FakeEnvironment* env;
  IDispatch* ga = MakeGa(&env);
  ASSERT_EQ(Method(ga, u"set", {S("UA-1"), S("Sarvo Disk&Co"), S("0.1.6")}, nullptr), S_OK);
  ASSERT_EQ(Method(ga, u"event", {S("start"), S("init success")}, nullptr), S_OK);
  // An integer is accepted as the second argument and written in decimal, giving ea=42, but not as
  // the first. Both ignored calls below still return S_OK.
  ASSERT_EQ(Method(ga, u"event", {S("disk"), I4(42)}, nullptr), S_OK);
  ASSERT_EQ(Method(ga, u"event", {S("only one")}, nullptr), S_OK);      // nothing sent
  ASSERT_EQ(Method(ga, u"event", {I4(1), S("x")}, nullptr), S_OK);     // nothing sent
  // The two UTF-8 bytes of the umlaut are escaped one by one to %C3%BC, and the slash becomes %2F.
  ASSERT_EQ(Method(ga, u"page", {S("main/\xC3\xBC")}, nullptr), S_OK);
  // The 38-character id is cut to the 36 between its braces, and the braces are put back in
  // escaped form.
  const std::string cid = "%7B" + DeriveClientId(kMachineId, "UA-1").substr(1, 36) + "%7D";
  const std::string common =
      "v=1&tid=UA-1&cid=" + cid + "&ul=de-DE&an=Sarvo%20Disk%26Co&av=0.1.6&vp=1920x1080";
  const auto hits = trace.Unsent();
  // Stops the test here if the count is off, since hits[0] to hits[2] are read next.
  ASSERT_EQ(hits.size(), 3u) << trace.text();
  EXPECT_EQ(hits[0], "t=event&ec=start&ea=init%20success&" + common);
  EXPECT_EQ(hits[1], "t=event&ec=disk&ea=42&" + common);
  EXPECT_EQ(hits[2], "t=appview&cd=main%2F%C3%BC&" + common);
  // The machine's own id appears nowhere.
  EXPECT_EQ(trace.text().find(kMachineId), std::string::npos);
  ga->Release();
}

TEST(AnalyticsPlugin, ArgumentRulesAndDroppedHits) {
  TraceCapture trace;
  FakeEnvironment* env;
  IDispatch* ga = MakeGa(&env);
  // Before set the missing name cannot be escaped: dropped and logged.
  ASSERT_EQ(Method(ga, u"page", {S("early")}, nullptr), S_OK);
  // 80070057 is E_INVALIDARG. The caller still saw S_OK, so the trace is the only sign of the lost
  // hit.
  EXPECT_NE(trace.text().find("catch: 80070057"), std::string::npos) << trace.text();
  EXPECT_TRUE(trace.Unsent().empty());
  EXPECT_EQ(Method(ga, u"set", {S("UA-1"), S("a")}, nullptr), E_FAIL);
  EXPECT_EQ(Method(ga, u"set", {S("UA-1"), I4(2), S("v")}, nullptr), E_FAIL);
  ASSERT_EQ(Method(ga, u"set", {S("UA-1"), S("app"), S("1")}, nullptr), S_OK);
  EXPECT_EQ(Method(ga, u"set", {S("UA-2"), S("other")}, nullptr), E_FAIL);  // keeps UA-1
  EXPECT_EQ(Method(ga, u"page", {I4(5)}, nullptr), E_FAIL);
  EXPECT_EQ(Method(ga, u"page", {}, nullptr), E_FAIL);
  ASSERT_EQ(Method(ga, u"page", {S("p")}, nullptr), S_OK);
  ASSERT_EQ(trace.Unsent().size(), 1u);
  // The closing ampersand makes the match exact: UA-10 would not pass as UA-1.
  EXPECT_NE(trace.Unsent()[0].find("&tid=UA-1&"), std::string::npos);
  EXPECT_NE(trace.Unsent()[0].find("&an=app&av=1&"), std::string::npos);
  // A failing machine-id query drops the hit with its code.
  env->machine_result = HresultFromErrno(2);
  ASSERT_EQ(Method(ga, u"page", {S("q")}, nullptr), S_OK);
  // The errno value 2 ends up in the low word of the code, 80070002. The count stays at 1, so the
  // hit was dropped.
  EXPECT_NE(trace.text().find("catch: 80070002"), std::string::npos);
  EXPECT_EQ(trace.Unsent().size(), 1u);
  // Call flags are not examined; names are case-sensitive.
  EXPECT_EQ(CallMember(ga, u"page", DISPATCH_PROPERTYGET, {I4(1)}, nullptr), E_FAIL);
  LPOLESTR names[1] = {const_cast<LPOLESTR>(u"Page")};
  DISPID id;
  EXPECT_EQ(ga->GetIDsOfNames(IID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);
  ga->Release();
}

TEST(AnalyticsPlugin, ClientIdIsDerivedNotTheMachineId) {
  const std::string a = DeriveClientId(kMachineId, "UA-1");
  ASSERT_EQ(a.size(), 38u);
  EXPECT_EQ(a.front(), '{');
  EXPECT_EQ(a.back(), '}');
  // Index 15 follows the brace, eight digits, a dash, four digits and a dash: 1 + 8 + 1 + 4 + 1 =
  // 15.
  EXPECT_EQ(a[15], '4');  // version 4 form
  EXPECT_EQ(a, DeriveClientId(kMachineId, "UA-1"));  // stable
  EXPECT_NE(a, DeriveClientId(kMachineId, "UA-2"));  // per tracker
  EXPECT_NE(a, DeriveClientId("fedcba9876543210fedcba9876543210", "UA-1"));
  // The machine id is in lower case, so the search must not miss a piece copied in upper case.
  std::string lower = a;
  for (char& c : lower) c = static_cast<char>(tolower(c));
  // Tries the 32 digits as four pieces of eight, at 0, 8, 16 and 24. Eight is the longest run that
  // fits the id's first group.
  for (size_t i = 0; i + 8 <= sizeof(kMachineId) - 1; i += 8) {
    EXPECT_EQ(lower.find(std::string(kMachineId).substr(i, 8)), std::string::npos);
  }
  EXPECT_EQ(DeriveClientId("", "UA-1"), "");
}

// libcurl treats a return other than the byte count it passed as a write error and ends the
// transfer.
size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::string Get(const std::string& url, const std::string& ca) {
  std::string body;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return body;
}

TEST(AnalyticsPlugin, ConfiguredEndpointGetsThePostsOverVerifiedTls) {
  TempDir dir;
  ASSERT_TRUE(MakeCertificate(dir.path()));
  HttpFixtureServer server(dir.path() + "/cert.pem", dir.path() + "/key.pem");
  ASSERT_GT(server.port(), 0);
  const std::string ca = dir.path() + "/cert.pem";
  // Gives the plug-in's HTTP code the test certificate as its authority, so it must be set before
  // the first hit.
  setenv("SARVO_HTTP_CAFILE", ca.c_str(), 1);
  {
    TraceCapture trace;
    FakeEnvironment* env;
    IDispatch* ga = MakeGa(&env, "127.0.0.1:" + std::to_string(server.port()));
    ASSERT_EQ(Method(ga, u"set", {S("UA-9"), S("Sarvo"), S("0.1.6")}, nullptr), S_OK);
    ASSERT_EQ(Method(ga, u"event", {S("start"), S("init success")}, nullptr), S_OK);
    ASSERT_EQ(Method(ga, u"page", {S("index")}, nullptr), S_OK);
    ga->Release();  // joins the worker after the hits in flight
    EXPECT_TRUE(trace.Unsent().empty());
    // C8 is hexadecimal for 200, the HTTP success status.
    EXPECT_NE(trace.text().find("CAnalytics::OnStatus 000000C8"), std::string::npos)
        << trace.text();
  }
  const std::string hits = Get(server.Url("/hits", true), ca);
  // Including the quoted key pins the match to the start of a body, so the order of the leading
  // fields is checked too.
  EXPECT_NE(hits.find("\"body\": \"t=event&ec=start&ea=init%20success&v=1&tid=UA-9&cid=%7B"),
            std::string::npos)
      << hits;
  EXPECT_NE(hits.find("\"body\": \"t=appview&cd=index&v=1&tid=UA-9&"), std::string::npos) << hits;
  EXPECT_NE(hits.find("\"type\": \"application/x-www-form-urlencoded\""), std::string::npos);
  EXPECT_NE(hits.find("\"agent\": \"Kestrin Analytics/0.1 (X11; Linux"), std::string::npos);
  // Without the certificate's authority nothing is accepted: the post
  // fails verification and only its status is traced.
  unsetenv("SARVO_HTTP_CAFILE");
  {
    TraceCapture trace;
    FakeEnvironment* env;
    // Here the endpoint is a full URL with scheme and slash; above it was only host and port.
    IDispatch* ga = MakeGa(&env, "https://127.0.0.1:" + std::to_string(server.port()) + "/");
    // The app name serves as a marker that no earlier hit carried, so finding it at the collector
    // would mean this post got through.
    ASSERT_EQ(Method(ga, u"set", {S("UA-9"), S("Untrusted"), S("1")}, nullptr), S_OK);
    ASSERT_EQ(Method(ga, u"page", {S("x")}, nullptr), S_OK);
    ga->Release();
    EXPECT_NE(trace.text().find("CAnalytics::OnStatus 80072F0D"), std::string::npos)
        << trace.text();
  }
  // Get takes the authority as an argument, so it can still read the collector after the variable
  // is unset.
  EXPECT_EQ(Get(server.Url("/hits", true), ca).find("Untrusted"), std::string::npos);
}

}  // namespace
}  // namespace sarvo::test
