// Cross-thread calls to the UI thread: the callback record and the queue
// dispatcher.
#include "nwk/ui_dispatcher.h"

#include <chrono>
#include <new>
#include <system_error>


namespace nwk {

// Lets worker threads run code on the UI thread, and wraps a script callback so that it is called
// and released there. CQueueUiDispatcher takes the thread that constructs it as its owner;
// RunOnUiThread on another thread queues a record and blocks until Pump has run it or Shutdown has
// cancelled it. CCrossThreadCallback puts its work into a lambda and sends it through RunOnUi. The
// owner therefore has to keep pumping while workers wait for answers.
const IID IID_IUiDispatcher = {0x05BA7754, 0x8057, 0x4A9A,
                               {0x9B, 0x89, 0xAC, 0xD6, 0x58, 0xA9, 0xCA, 0x8E}};

// CCrossThreadCallback

CCrossThreadCallback::CCrossThreadCallback(IUiDispatcher* ui, IDispatch* callback,
                                           const VARIANT& context)
    : m_ui(ui), m_callback(callback) {
  VariantInit(&m_context);
  if (m_callback) m_callback->AddRef();
  if (m_ui) m_ui->AddRef();
  // If the copy fails the context is left empty, and the callback can still be called.
  if (FAILED(VariantCopy(&m_context, &context))) VariantInit(&m_context);
}

CCrossThreadCallback::~CCrossThreadCallback() {
  auto release = [this] {
    if (m_callback) m_callback->Release();
    m_callback = nullptr;
    VariantClear(&m_context);
  };
  // When the UI thread is gone it runs no script any more; releasing here
  // cannot race with it.
  if (FAILED(RunOnUi(m_ui, release))) release();
  // The dispatcher was needed for the release above, so its reference goes last.
  if (m_ui) m_ui->Release();
}

HRESULT CCrossThreadCallback::Call(std::initializer_list<VARIANT> args, Context context,
                                   VARIANT* result) {
  if (result) VariantClear(result);
  if (m_callback == nullptr) return S_FALSE;
  // This value remains if the lambda does not get to run.
  HRESULT call_hr = E_FAIL;
  // The lambda captures locals by reference, so this function must not return before it has
  // finished. RunOnUiThread ensures that by waiting.
  auto call = [&] {
    VARIANT answer;
    VariantInit(&answer);
    std::vector<VARIANT> all;
    // IDispatch expects the last argument first: with arguments a and b and the context in front,
    // the list is context, a, b and is passed as b, a, context.
    if (context == Context::kFirst) all.push_back(m_context);
    all.insert(all.end(), args.begin(), args.end());
    if (context == Context::kLast) all.push_back(m_context);
    // CallBack copies the arguments (here, on the UI thread).
    std::vector<VARIANT> reversed(all.rbegin(), all.rend());
    std::vector<VARIANT> copies(reversed.size());
    call_hr = S_OK;
    for (size_t i = 0; i < reversed.size(); ++i) {
      // Each copy is initialized even after an earlier one failed, because the cleanup below
      // clears them all.
      VariantInit(&copies[i]);
      if (SUCCEEDED(call_hr)) call_hr = VariantCopy(&copies[i], &reversed[i]);
    }
    if (SUCCEEDED(call_hr)) {
      DISPPARAMS params{copies.empty() ? nullptr : copies.data(), nullptr,
                        static_cast<UINT>(copies.size()), 0};
      call_hr = m_callback->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                   &params, &answer, nullptr, nullptr);
    }
    for (auto& v : copies) VariantClear(&v);
    // Objects and references are dropped while still on the UI thread; the caller then receives an
    // empty value.
    if (answer.vt == VT_DISPATCH || answer.vt == VT_UNKNOWN || (answer.vt & VT_BYREF)) {
      VariantClear(&answer);
    }
    if (result) {
      *result = answer;  // scalar or string: safe to hand over
    } else {
      VariantClear(&answer);
    }
  };
  HRESULT hr = RunOnUi(m_ui, call);
  // A failure to reach the UI thread takes precedence; otherwise the callback's own result is
  // returned.
  return FAILED(hr) ? hr : call_hr;
}

// CQueueUiDispatcher

CQueueUiDispatcher::CQueueUiDispatcher() : m_owner(std::this_thread::get_id()) {}

CQueueUiDispatcher::~CQueueUiDispatcher() { Shutdown(); }

HRESULT CQueueUiDispatcher::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IUiDispatcher) {
    *object = static_cast<IUiDispatcher*>(this);
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

HRESULT CQueueUiDispatcher::RunOnUiThread(UiTask task, void* context) {
  if (task == nullptr) return E_INVALIDARG;
  // On the UI thread the task runs directly: queued, it would wait for a Pump that this very
  // thread is blocking.
  if (IsUiThread()) {
    task(context);
    return S_OK;
  }
  // The record lives on this stack and the queue holds only its address, so the wait below may end
  // only once the record is done or cancelled.
  Call call{task, context};
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_stopped) return RPC_E_DISCONNECTED;
  m_queue.push_back(&call);
  // Pump and the waiting callers share one condition variable, so all are woken and each tests its
  // own condition.
  m_changed.notify_all();
  m_changed.wait(lock, [&] { return call.done || call.cancelled; });
  return call.done ? S_OK : RPC_E_DISCONNECTED;
}

HRESULT CQueueUiDispatcher::StartWorker(UiTask task, void* context) {
  if (task == nullptr) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_stopped) return RPC_E_DISCONNECTED;
  // A thread that cannot be started is reported as a result code, so no exception crosses the
  // interface.
  try {
    m_workers.emplace_back(task, context);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::system_error&) {
    return E_FAIL;
  }
  return S_OK;
}

int CQueueUiDispatcher::Pump(int timeout_ms) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The wait ends early when work arrives or Shutdown begins; after a plain timeout the result is
  // 0.
  m_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                     [this] { return !m_queue.empty() || m_stopped; });
  int ran = 0;
  while (!m_queue.empty()) {
    Call* call = m_queue.front();
    m_queue.pop_front();
    // The record has left the queue, so a nested Pump cannot run it twice. The lock is released
    // because the task may use this dispatcher itself, and other threads must be able to queue.
    lock.unlock();
    call->task(call->context);  // may post and pump again (nested calls)
    lock.lock();
    // Once the lock is free again the waiting thread may return and its record vanish, so call
    // must not be touched after this iteration.
    call->done = true;
    m_changed.notify_all();
    ++ran;
  }
  return ran;
}

void CQueueUiDispatcher::Shutdown() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    // Only queued records are cancelled. One that Pump has already taken out still runs to its end
    // and is reported as done.
    for (Call* call : m_queue) call->cancelled = true;
    m_queue.clear();
    // Taking the list out means a second Shutdown, such as the destructor's, finds no thread to
    // join again.
    workers.swap(m_workers);
  }
  m_changed.notify_all();
  // The joins happen without the lock, since a cancelled worker needs it to return from its wait.
  for (auto& worker : workers) {
    if (worker.joinable()) worker.join();
  }
}

}  // namespace nwk
