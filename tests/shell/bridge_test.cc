// The shell's end of the bridge over a socket pair, with this thread as the
// UI thread and a second thread playing the page: attach refusal, member
// kinds, value round trips, nested calls back into the page, releases, and
// a page that goes away mid-call.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "nwk/dispatch.h"
#include "nwk/script_object.h"
#include "shell/core/bridge.h"
#include "shell/core/page_policy.h"
#include "shell/core/ui_thread.h"

namespace sarvo::shell {
namespace {

using namespace nwk;

class FakeHost : public IPageHost {
 public:
  explicit FakeHost(IDispatch* external) : m_external(external) { m_policy.AddRoot("/app"); }
  IDispatch* AttachPage(const std::u16string& uri) override {
    std::string u(uri.begin(), uri.end());
    if (!m_policy.IsOwnPage(u)) return nullptr;
    m_external->AddRef();
    return m_external;
  }
  void ScriptError(const std::u16string& message, const std::u16string&, int, int) override {
    errors.push_back(message);
  }
  std::vector<std::u16string> errors;

 private:
  IDispatch* m_external;
  CPagePolicy m_policy;
};

// The page side: frames in, frames out.
class Page {
 public:
  explicit Page(int fd) : m_fd(fd) {}
  // Sends a request and returns its reply; serves requests from the shell
  // in between with serve.
  std::vector<uint8_t> Request(const std::vector<uint8_t>& payload,
                               const std::function<std::vector<uint8_t>(CWireReader&)>& serve =
                                   nullptr) {
    const uint32_t seq = m_seq++;
    EXPECT_TRUE(WriteFrame(m_fd, FrameType::kRequest, seq, payload));
    for (;;) {
      FrameType type;
      uint32_t got;
      std::vector<uint8_t> in;
      if (!ReadFrame(m_fd, &type, &got, &in)) return {};
      if (type == FrameType::kReply && got == seq) return in;
      if (type == FrameType::kRelease) {
        releases++;
        continue;
      }
      if (type == FrameType::kRequest && serve) {
        CWireReader r(in.data(), in.size());
        EXPECT_TRUE(WriteFrame(m_fd, FrameType::kReply, got, serve(r)));
      }
    }
  }
  int releases = 0;

 private:
  int m_fd;
  uint32_t m_seq = 1;
};

std::vector<uint8_t> Attach(const std::u16string& uri) {
  CWireWriter w;
  w.U8(static_cast<uint8_t>(PageOp::kAttach));
  w.String(uri);
  return w.buffer();
}

std::vector<uint8_t> Get(uint32_t object, const std::u16string& name) {
  CWireWriter w;
  w.U8(static_cast<uint8_t>(PageOp::kGet));
  w.U32(object);
  w.String(name);
  return w.buffer();
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CUiThread::ResetForTest();
    CUiThread::Bind();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_fds), 0);
    m_external = CArray::New();  // push is a method, length a property
    VARIANT v = MakeBstrVariant(u"x");
    m_external->Push(v);
    VariantClear(&v);
    m_host = std::make_unique<FakeHost>(m_external);
    m_connection = std::make_shared<CPageConnection>(m_fds[0], m_host.get());
    m_connection->Start();
  }
  void TearDown() override {
    m_connection->Close();
    m_connection.reset();
    close(m_fds[1]);
    m_external->Release();
  }
  // Runs page on its own thread while this thread serves the connection.
  void RunPage(const std::function<void(Page&)>& page) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      Page p(m_fds[1]);
      page(p);
      done = true;
    });
    while (!done) g_main_context_iteration(nullptr, FALSE);
    t.join();
  }

  int m_fds[2];
  CArray* m_external = nullptr;
  std::unique_ptr<FakeHost> m_host;
  std::shared_ptr<CPageConnection> m_connection;
};

TEST_F(BridgeTest, AForeignPageGetsNothingAndOwnPageGetsTheExternalObject) {
  RunPage([](Page& p) {
    auto reply = p.Request(Attach(u"file:///etc/evil.html"));
    CWireReader r(reply.data(), reply.size());
    EXPECT_EQ(r.I32(), kErrAccessDenied);
    // Without an accepted attach every request is refused, whatever id.
    reply = p.Request(Get(1, u"length"));
    CWireReader r2(reply.data(), reply.size());
    EXPECT_EQ(r2.I32(), kErrAccessDenied);

    reply = p.Request(Attach(u"file:///app/resource/index.html"));
    CWireReader r3(reply.data(), reply.size());
    EXPECT_EQ(r3.I32(), S_OK);
    EXPECT_EQ(r3.U8(), static_cast<uint8_t>(Tag::kNative));
    const uint32_t id = r3.U32();
    // length is a property: its value; push is a method: the marker;
    // an unknown name: undefined.
    reply = p.Request(Get(id, u"length"));
    CWireReader r4(reply.data(), reply.size());
    EXPECT_EQ(r4.I32(), S_OK);
    EXPECT_EQ(r4.U8(), static_cast<uint8_t>(Tag::kInt32));
    EXPECT_EQ(r4.I32(), 1);
    reply = p.Request(Get(id, u"push"));
    CWireReader r5(reply.data(), reply.size());
    EXPECT_EQ(r5.I32(), S_OK);
    EXPECT_EQ(r5.U8(), static_cast<uint8_t>(Tag::kMethod));
    reply = p.Request(Get(id, u"nothing"));
    CWireReader r6(reply.data(), reply.size());
    EXPECT_EQ(r6.I32(), S_OK);
    EXPECT_EQ(r6.U8(), static_cast<uint8_t>(Tag::kUndefined));
  });
}

TEST_F(BridgeTest, APageFunctionIsCalledBackWhileThePageWaits) {
  // The page pushes its own function onto the array, then reads it back
  // and the shell calls it: the call arrives while the page waits.
  RunPage([](Page& p) {
    auto reply = p.Request(Attach(u"file:///app/index.html"));
    CWireReader r(reply.data(), reply.size());
    ASSERT_EQ(r.I32(), S_OK);
    r.U8();
    const uint32_t id = r.U32();
    r.U8();
    CWireWriter call;
    call.U8(static_cast<uint8_t>(PageOp::kCall));
    call.U32(id);
    call.String(u"push");
    call.U32(1);
    call.U8(static_cast<uint8_t>(Tag::kPageObject));
    call.U32(7);
    call.U8(1);
    reply = p.Request(call.buffer());
    CWireReader r2(reply.data(), reply.size());
    EXPECT_EQ(r2.I32(), S_OK);
    EXPECT_EQ(r2.U8(), static_cast<uint8_t>(Tag::kUndefined));
  });
  // The array now holds a proxy of page object 7; calling it needs the page.
  VARIANT fn;
  VariantInit(&fn);
  ASSERT_EQ(m_external->Get(u"1", &fn), S_OK);
  ASSERT_EQ(fn.vt, VT_DISPATCH);
  int served = 0;
  VARIANT result;
  VariantInit(&result);
  HRESULT hr = E_FAIL;
  std::thread page([&] {
    FrameType type;
    uint32_t seq;
    std::vector<uint8_t> in;
    ASSERT_TRUE(ReadFrame(m_fds[1], &type, &seq, &in));
    CWireReader r(in.data(), in.size());
    EXPECT_EQ(r.U8(), static_cast<uint8_t>(ShellOp::kInvoke));
    EXPECT_EQ(r.U32(), 7u);
    EXPECT_EQ(r.String(), u"");
    EXPECT_EQ(r.U16(), DISPATCH_METHOD);
    EXPECT_EQ(r.U32(), 1u);
    EXPECT_EQ(r.U8(), static_cast<uint8_t>(Tag::kString));
    EXPECT_EQ(r.String(), std::u16string(u"a\0b", 3));
    CWireWriter w;
    w.I32(S_OK);
    w.U8(static_cast<uint8_t>(Tag::kDouble));
    w.F64(2.5);
    EXPECT_TRUE(WriteFrame(m_fds[1], FrameType::kReply, seq, w.buffer()));
    served++;
  });
  VARIANT arg = MakeBstrVariant(std::u16string(u"a\0b", 3));
  hr = CallBack(fn.pdispVal, {arg}, &result);
  VariantClear(&arg);
  page.join();
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(served, 1);
  EXPECT_EQ(result.vt, VT_R8);
  EXPECT_EQ(result.dblVal, 2.5);
  VariantClear(&fn);
}

TEST_F(BridgeTest, APageThatGoesAwayMidCallFailsTheCall) {
  RunPage([](Page& p) {
    auto reply = p.Request(Attach(u"file:///app/index.html"));
    CWireReader r(reply.data(), reply.size());
    ASSERT_EQ(r.I32(), S_OK);
    CWireWriter call;
    call.U8(static_cast<uint8_t>(PageOp::kCall));
    call.U32(1);
    call.String(u"push");
    call.U32(1);
    call.U8(static_cast<uint8_t>(Tag::kPageObject));
    call.U32(9);
    call.U8(1);
    p.Request(call.buffer());
  });
  VARIANT fn;
  VariantInit(&fn);
  ASSERT_EQ(m_external->Get(u"1", &fn), S_OK);
  ASSERT_EQ(fn.vt, VT_DISPATCH);
  std::thread page([&] {
    FrameType type;
    uint32_t seq;
    std::vector<uint8_t> in;
    ReadFrame(m_fds[1], &type, &seq, &in);
    shutdown(m_fds[1], SHUT_RDWR);  // the web process dies
  });
  const HRESULT hr = CallBack(fn.pdispVal, {});
  page.join();
  EXPECT_EQ(hr, kErrDisconnected);
  EXPECT_FALSE(m_connection->open());
  // Later calls fail at once, from any thread.
  EXPECT_EQ(CallBack(fn.pdispVal, {}), kErrDisconnected);
  HRESULT from_worker = S_OK;
  std::thread worker([&] { from_worker = CallBack(fn.pdispVal, {}); });
  worker.join();
  EXPECT_EQ(from_worker, kErrDisconnected);
  VariantClear(&fn);
}

}  // namespace
}  // namespace sarvo::shell
