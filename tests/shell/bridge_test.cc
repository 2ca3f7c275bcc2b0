// The shell's end of the bridge over a socket pair, with this thread as the
// UI thread and a second thread playing the page: attach refusal, member
// kinds, value round trips, nested calls back into the page, releases, and
// a page that goes away mid-call; natives whose methods run on a worker
// while the UI thread serves its loop.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  void ShowBusy(bool on) override { busy_changes.push_back(on); }
  std::vector<std::u16string> errors;
  std::vector<bool> busy_changes;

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


// A native with three methods: hold() blocks until released (at most 10 s,
// then E_ABORT), note(text) records text, callBack(fn) calls the page's
// function fn. Each records the thread it ran on. With worker_callable it
// gives the marker that lets the bridge run its methods on a worker.
class Recorder final : public IDispatch {
 public:
  explicit Recorder(bool worker_callable) : m_worker_callable(worker_callable) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch ||
        (m_worker_callable && riid == IID_IWorkerCallable)) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    const ULONG n = --m_refs;
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetTypeInfoCount(UINT* c) override {
    *c = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
    const std::u16string name = names[0];
    *ids = name == u"hold" ? 1 : name == u"note" ? 2 : name == u"callBack" ? 3 : -1;
    return *ids < 0 ? DISP_E_UNKNOWNNAME : S_OK;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 UINT*) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      threads.push_back(std::this_thread::get_id());
    }
    if (id == 1) {
      Note("hold-start");
      held = true;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!release && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      Note("hold-end");
      return release ? S_OK : E_ABORT;
    }
    if (id == 2 && params->cArgs == 1 && params->rgvarg[0].vt == VT_BSTR) {
      const std::u16string text = params->rgvarg[0].bstrVal;
      Note(std::string(text.begin(), text.end()));
      return S_OK;
    }
    if (id == 3 && params->cArgs == 1 && params->rgvarg[0].vt == VT_DISPATCH) {
      return CallBack(params->rgvarg[0].pdispVal, {}, result);
    }
    return E_INVALIDARG;
  }
  std::vector<std::string> notes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_notes;
  }
  std::vector<std::thread::id> ran_on() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return threads;
  }

  std::atomic<bool> held{false};
  std::atomic<bool> release{false};

 private:
  ~Recorder() = default;
  void Note(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_notes.push_back(text);
  }
  std::atomic<ULONG> m_refs{1};
  const bool m_worker_callable;
  std::mutex m_mutex;
  std::vector<std::string> m_notes;
  std::vector<std::thread::id> threads;
};

std::vector<uint8_t> Call(uint32_t object, const std::u16string& name,
                          const std::function<void(CWireWriter&)>& args = nullptr,
                          uint32_t argc = 0) {
  CWireWriter w;
  w.U8(static_cast<uint8_t>(PageOp::kCall));
  w.U32(object);
  w.String(name);
  w.U32(argc);
  if (args) args(w);
  return w.buffer();
}

HRESULT ReplyHr(const std::vector<uint8_t>& reply) {
  if (reply.size() < 4) return E_UNEXPECTED;
  CWireReader r(reply.data(), reply.size());
  return r.I32();
}

// The page's external object is an array: [0] "x", then the natives the
// test pushes. Attaches and gives the native id of element index.
uint32_t AttachAndGet(Page& p, int index) {
  auto reply = p.Request(Attach(u"file:///app/index.html"));
  CWireReader r(reply.data(), reply.size());
  EXPECT_EQ(r.I32(), S_OK);
  r.U8();
  const uint32_t external = r.U32();
  const std::string i = std::to_string(index);
  reply = p.Request(Get(external, std::u16string(i.begin(), i.end())));
  CWireReader r2(reply.data(), reply.size());
  EXPECT_EQ(r2.I32(), S_OK);
  EXPECT_EQ(r2.U8(), static_cast<uint8_t>(Tag::kNative));
  return r2.U32();
}

class WorkerCallTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    m_slow = new Recorder(true);
    m_plain = new Recorder(false);
    PushNative(m_slow);
    PushNative(m_plain);
  }
  void TearDown() override {
    BridgeTest::TearDown();
    m_slow->Release();
    m_plain->Release();
  }
  void PushNative(IDispatch* object) {
    VARIANT v;
    v.vt = VT_DISPATCH;
    v.pdispVal = object;
    m_external->Push(v);
  }
  // Serves the loop until done() or 15 s; then the pages are cut off so
  // nothing hangs.
  void ServeUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "no progress within 15 s";
        m_slow->release = true;
        for (auto& c : m_connections) c->Close();
        m_connection->Close();
        return;
      }
      g_main_context_iteration(nullptr, FALSE);
    }
  }
  Recorder* m_slow = nullptr;
  Recorder* m_plain = nullptr;
  std::vector<std::shared_ptr<CPageConnection>> m_connections;
};

TEST_F(WorkerCallTest, TheLoopRunsWhileAMethodRunsOnAWorkerAndTheBusySignComesAndGoes) {
  // The release comes from the UI thread's loop, once the host was told
  // the call runs long: with the call on the UI thread neither could happen.
  std::atomic<bool> done{false};
  HRESULT held = E_FAIL;
  HRESULT plain = E_FAIL;
  std::thread page([&] {
    Page p(m_fds[1]);
    const uint32_t slow = AttachAndGet(p, 1);
    held = ReplyHr(p.Request(Call(slow, u"hold")));
    const uint32_t other = AttachAndGet(p, 2);
    plain = ReplyHr(p.Request(Call(other, u"note", [](CWireWriter& w) {
      w.U8(static_cast<uint8_t>(Tag::kString));
      w.String(u"plain");
    }, 1)));
    done = true;
  });
  struct Watch {
    FakeHost* host;
    Recorder* slow;
    bool fired;
  } watch{m_host.get(), m_slow, false};
  guint releaser = g_timeout_add(
      10,
      [](gpointer data) -> gboolean {
        auto* w = static_cast<Watch*>(data);
        if (!w->host->busy_changes.empty() && w->host->busy_changes[0]) {
          w->slow->release = true;
          w->fired = true;
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      &watch);
  ServeUntil([&] { return done.load(); });
  page.join();
  if (!watch.fired) g_source_remove(releaser);
  EXPECT_EQ(held, S_OK) << "the hold was not released from the loop";
  EXPECT_EQ(plain, S_OK);
  EXPECT_EQ(m_host->busy_changes, (std::vector<bool>{true, false}));
  ASSERT_EQ(m_slow->ran_on().size(), 1u);
  EXPECT_NE(m_slow->ran_on()[0], std::this_thread::get_id());
  ASSERT_EQ(m_plain->ran_on().size(), 1u);
  EXPECT_EQ(m_plain->ran_on()[0], std::this_thread::get_id())
      << "a plain native left the UI thread";
}

TEST_F(WorkerCallTest, ASecondCallOfTheSameObjectWaitsForTheFirst) {
  // A second page calls the object while the first page's call holds it.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto second = std::make_shared<CPageConnection>(fds[0], m_host.get());
  second->Start();
  m_connections.push_back(second);
  std::atomic<int> done{0};
  std::atomic<bool> noted_sent{false};
  HRESULT held = E_FAIL, noted = E_FAIL;
  std::thread first_page([&] {
    Page p(m_fds[1]);
    held = ReplyHr(p.Request(Call(AttachAndGet(p, 1), u"hold")));
    ++done;
  });
  std::thread second_page([&] {
    Page p(fds[1]);
    const uint32_t slow = AttachAndGet(p, 1);
    while (!m_slow->held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    noted_sent = true;
    noted = ReplyHr(p.Request(Call(slow, u"note", [](CWireWriter& w) {
      w.U8(static_cast<uint8_t>(Tag::kString));
      w.String(u"second");
    }, 1)));
    ++done;
  });
  // Released from the loop (its waits nest) once the shell has read the
  // second call (nothing left unread on its socket) and served some more.
  struct Watch {
    std::atomic<bool>* sent;
    int fd;
    Recorder* slow;
    int rounds;
    bool fired;
  } watch{&noted_sent, fds[0], m_slow, 0, false};
  guint releaser = g_timeout_add(
      5,
      [](gpointer data) -> gboolean {
        auto* w = static_cast<Watch*>(data);
        int unread = 1;
        if (*w->sent && ioctl(w->fd, FIONREAD, &unread) == 0 && unread == 0 && ++w->rounds > 20) {
          w->slow->release = true;
          w->fired = true;
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      &watch);
  ServeUntil([&] { return done == 2; });
  if (!watch.fired) g_source_remove(releaser);
  first_page.join();
  second_page.join();
  EXPECT_EQ(held, S_OK);
  EXPECT_EQ(noted, S_OK);
  EXPECT_EQ(m_slow->notes(), (std::vector<std::string>{"hold-start", "hold-end", "second"}));
  second->Close();
  close(fds[1]);
}

TEST_F(WorkerCallTest, ACallFromInsideTheCallsOwnCallbackRunsAtOnce) {
  // callBack(fn) calls the page from its worker; the page, serving it,
  // calls the same object: that call is made on the holder's behalf.
  std::atomic<bool> done{false};
  HRESULT outer = E_FAIL, inner = E_FAIL;
  std::thread page([&] {
    Page p(m_fds[1]);
    const uint32_t slow = AttachAndGet(p, 1);
    auto reply = p.Request(
        Call(slow, u"callBack", [](CWireWriter& w) {
          w.U8(static_cast<uint8_t>(Tag::kPageObject));
          w.U32(5);
          w.U8(1);
        }, 1),
        [&](CWireReader&) {
          inner = ReplyHr(p.Request(Call(slow, u"note", [](CWireWriter& w) {
            w.U8(static_cast<uint8_t>(Tag::kString));
            w.String(u"inner");
          }, 1)));
          CWireWriter w;
          w.I32(S_OK);
          w.U8(static_cast<uint8_t>(Tag::kInt32));
          w.I32(7);
          return w.buffer();
        });
    outer = ReplyHr(reply);
    done = true;
  });
  ServeUntil([&] { return done.load(); });
  page.join();
  EXPECT_EQ(outer, S_OK);
  EXPECT_EQ(inner, S_OK);
  EXPECT_EQ(m_slow->notes(), (std::vector<std::string>{"inner"}));
  const auto threads = m_slow->ran_on();
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_NE(threads[1], std::this_thread::get_id());
}

}  // namespace
}  // namespace sarvo::shell
