// The queue dispatcher and the cross-thread callback record: calls from
// workers run on the owning thread, calls on it run at once, and quitting
// fails pending calls instead of leaving workers waiting.
#include "nwk/ui_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "nwk/dispatch.h"

namespace nwk {
namespace {

// A script function that records its arguments and its thread.
class Recorder final : public CDispatchBase {
 public:
  static Recorder* New() { return new Recorder(); }
  std::vector<std::u16string> args;
  std::thread::id thread;
  int calls = 0;

 protected:
  HRESULT OnInvoke(DISPID, WORD, DISPPARAMS* params, VARIANT* result) override {
    ++calls;
    thread = std::this_thread::get_id();
    args.clear();
    CArgs a(params);
    for (UINT i = 0; i < a.count(); ++i) {
      args.push_back(a[i].vt == VT_BSTR ? std::u16string(a[i].bstrVal) : u"?");
    }
    if (result) *result = MakeBstrVariant(u"answer");
    return S_OK;
  }
};

TEST(UiDispatcherTest, WorkerCallsRunOnTheOwningThread) {
  CQueueUiDispatcher ui;
  const auto ui_thread = std::this_thread::get_id();
  std::atomic<bool> ran_here{false};
  // On the owning thread: at once.
  EXPECT_EQ(RunOnUi(&ui, [&] { ran_here = std::this_thread::get_id() == ui_thread; }), S_OK);
  EXPECT_TRUE(ran_here);

  Recorder* function = Recorder::New();
  VARIANT context = MakeBstrVariant(u"ctx");
  auto* callback = new CCrossThreadCallback(&ui, function, context);
  VariantClear(&context);
  function->Release();  // the record keeps its own reference

  std::atomic<bool> finished{false};
  HRESULT call_hr = E_FAIL;
  VARIANT answer;
  VariantInit(&answer);
  std::thread worker([&] {
    VARIANT a = MakeBstrVariant(u"a");
    call_hr = callback->Call({a}, CCrossThreadCallback::Context::kFirst, &answer);
    VariantClear(&a);
    delete callback;  // releases on the owning thread
    finished = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!finished && std::chrono::steady_clock::now() < deadline) ui.Pump(20);
  worker.join();
  EXPECT_EQ(call_hr, S_OK);
  ASSERT_EQ(answer.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(answer.bstrVal), u"answer");
  VariantClear(&answer);
}

TEST(UiDispatcherTest, ContextPlacementAndThread) {
  CQueueUiDispatcher ui;
  Recorder* function = Recorder::New();
  VARIANT context = MakeBstrVariant(u"ctx");
  {
    CCrossThreadCallback callback(&ui, function, context);
    std::thread worker([&] {
      VARIANT a = MakeBstrVariant(u"a");
      VARIANT b = MakeBstrVariant(u"b");
      EXPECT_EQ(callback.Call({a, b}, CCrossThreadCallback::Context::kLast, nullptr), S_OK);
      VariantClear(&a);
      VariantClear(&b);
    });
    while (function->calls == 0) ui.Pump(20);
    worker.join();
    EXPECT_EQ(function->args, (std::vector<std::u16string>{u"a", u"b", u"ctx"}));
    EXPECT_EQ(function->thread, std::this_thread::get_id());
  }
  VariantClear(&context);
  function->Release();
}

TEST(UiDispatcherTest, ShutdownFailsPendingCallsAndJoinsWorkers) {
  auto ui = std::make_unique<CQueueUiDispatcher>();
  std::atomic<HRESULT> pending{S_OK};
  std::atomic<bool> started{false};
  struct Context {
    CQueueUiDispatcher* ui;
    std::atomic<HRESULT>* pending;
    std::atomic<bool>* started;
  } ctx{ui.get(), &pending, &started};
  ASSERT_EQ(ui->StartWorker(
                [](void* p) {
                  auto* c = static_cast<Context*>(p);
                  *c->started = true;
                  int ran = 0;
                  *c->pending = RunOnUi(c->ui, [&] { ++ran; });
                },
                &ctx),
            S_OK);
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ui->Shutdown();  // never pumped: the worker's call is pending or not yet queued
  EXPECT_EQ(pending.load(), RPC_E_DISCONNECTED);
  EXPECT_EQ(ui->StartWorker([](void*) {}, nullptr), RPC_E_DISCONNECTED);
}

}  // namespace
}  // namespace nwk
