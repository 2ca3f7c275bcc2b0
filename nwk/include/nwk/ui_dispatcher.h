// Running work on the user-interface thread from a plug-in's worker thread.
//
// Script objects and callbacks live on the one UI thread. A worker that must
// call script posts the call to that thread and waits for it to finish
// (IUiDispatcher::RunOnUiThread); a call made on the UI thread itself runs at
// once. The host (the shell's window core) implements IUiDispatcher and gives
// it out through QueryInterface on its ICore, so a plug-in that received an
// ICore in Initialize can ask for it. The host also starts the workers
// (StartWorker) so that it can join them at quit before plug-ins are
// unloaded; once the host shuts down, pending and later calls fail with
// RPC_E_DISCONNECTED instead of waiting for ever.
//
// CCrossThreadCallback is the record by which a script callback and its
// context travel to a worker and back. CQueueUiDispatcher is a dispatcher
// without a screen: a queue served by whichever thread owns it (tests and
// hosts without a main loop).
#ifndef NWK_UI_DISPATCHER_H_
#define NWK_UI_DISPATCHER_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "nwk/com.h"

namespace nwk {

// The UI thread no longer runs calls (the host is quitting).
inline constexpr HRESULT RPC_E_DISCONNECTED = MakeHresult(0x80010108);

// {05BA7754-8057-4A9A-9B89-ACD658A9CA8E}
extern const IID IID_IUiDispatcher;

using UiTask = void (*)(void* context);

struct IUiDispatcher : IUnknown {
  // Runs task(context) on the UI thread and returns when it has run: S_OK.
  // On the UI thread itself the task runs directly. RPC_E_DISCONNECTED when
  // the UI thread has stopped serving calls; the task has not run then.
  // Thread-safe.
  virtual HRESULT RunOnUiThread(UiTask task, void* context) = 0;
  // Starts task(context) on a new thread that the host joins at quit,
  // before it unloads plug-ins. S_OK once started; RPC_E_DISCONNECTED while
  // quitting; E_OUTOFMEMORY or E_FAIL when no thread can be made.
  // Thread-safe.
  virtual HRESULT StartWorker(UiTask task, void* context) = 0;

 protected:
  ~IUiDispatcher() = default;
};

// Runs a callable through RunOnUiThread; the callable's own result is
// separate. Returns what RunOnUiThread returned.
template <class F>
HRESULT RunOnUi(IUiDispatcher* ui, F&& f) {
  auto trampoline = [](void* context) { (*static_cast<std::remove_reference_t<F>*>(context))(); };
  if (ui == nullptr) {
    f();
    return S_OK;
  }
  return ui->RunOnUiThread(trampoline, &f);
}

// A script callback with its context, prepared on the UI thread and called
// from a worker. Every call, every copy of the context and every release
// happens on the UI thread, so script objects are never touched elsewhere.
// Without a dispatcher (a host whose callbacks are free-threaded native
// objects, as during start-up) the calls are made directly.
class CCrossThreadCallback {
 public:
  // On the UI thread. callback may be null (Call then does nothing and
  // gives S_FALSE); context is copied.
  CCrossThreadCallback(IUiDispatcher* ui, IDispatch* callback, const VARIANT& context);
  // Releases the callback and the context on the UI thread, or here when
  // the UI thread has stopped (it then touches no script object any more).
  ~CCrossThreadCallback();
  CCrossThreadCallback(const CCrossThreadCallback&) = delete;
  CCrossThreadCallback& operator=(const CCrossThreadCallback&) = delete;

  bool empty() const { return m_callback == nullptr; }

  // Where the context goes among the arguments of a call.
  enum class Context { kNone, kFirst, kLast };

  // callback(args...) with the context placed as asked, on the UI thread.
  // The arguments are copied there; the caller clears its own. *result (may
  // be null) gets a scalar or string answer; an object answer is dropped on
  // the UI thread and reads as VT_EMPTY. Returns the callback's HRESULT,
  // S_FALSE without a callback, RPC_E_DISCONNECTED when the UI thread no
  // longer serves calls. Thread-safe.
  HRESULT Call(std::initializer_list<VARIANT> args, Context context, VARIANT* result);

 private:
  IUiDispatcher* m_ui;
  IDispatch* m_callback = nullptr;
  VARIANT m_context;
};

// A dispatcher served by the thread that created it: that thread is the
// "UI thread", runs queued calls in Pump and ends with Shutdown. Not
// reference counted: it lives as long as its owner, and Shutdown joins
// every worker it started, so no worker outlives it.
class CQueueUiDispatcher final : public IUiDispatcher {
 public:
  CQueueUiDispatcher();
  ~CQueueUiDispatcher();
  CQueueUiDispatcher(const CQueueUiDispatcher&) = delete;
  CQueueUiDispatcher& operator=(const CQueueUiDispatcher&) = delete;

  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT RunOnUiThread(UiTask task, void* context) override;
  HRESULT StartWorker(UiTask task, void* context) override;

  // On the owning thread: runs the queued calls; waits up to timeout_ms for
  // the first when none is queued. Returns how many ran.
  int Pump(int timeout_ms);
  // On the owning thread: pending and later calls fail with
  // RPC_E_DISCONNECTED, then every worker is joined.
  void Shutdown();
  bool IsUiThread() const { return std::this_thread::get_id() == m_owner; }

 private:
  struct Call {
    UiTask task;
    void* context;
    bool done = false;
    bool cancelled = false;
  };

  const std::thread::id m_owner;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Call*> m_queue;              // guarded by m_mutex
  std::vector<std::thread> m_workers;     // guarded by m_mutex
  bool m_stopped = false;                 // guarded by m_mutex
};

}  // namespace nwk

#endif  // NWK_UI_DISPATCHER_H_
