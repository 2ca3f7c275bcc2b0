// Posting calls to the GLib main context and waiting for them.
#include "shell/core/ui_thread.h"

#include <glib.h>

#include <set>
#include <thread>

namespace sarvo::shell {
namespace {

// One value per thread: each worker has its own chain, and RunPending lends it to the UI thread
// for the length of a call.
thread_local const void* t_chain = nullptr;

// One waiting Call, shared by the worker, the pending list and the idle source, so it outlives
// whichever lets go first. done and failed are read and written under State's mutex.
struct Pending {
  const void* owner;
  const void* chain;  // the caller's
  std::function<void()> fn;
  bool done = false;
  bool failed = false;
};

struct State {
  std::mutex mutex;
  std::condition_variable cv;
  std::list<std::shared_ptr<Pending>> pending;  // guarded by mutex
  std::set<const void*> closed;                 // guarded by mutex
  bool shutdown = false;                        // guarded by mutex
  std::thread::id ui;
};

State& S() {
  static State* state = new State();  // lives for the process: workers may outlive main
  return *state;
}

gboolean RunPending(gpointer data) {
  auto* holder = static_cast<std::shared_ptr<Pending>*>(data);
  std::shared_ptr<Pending> p = *holder;
  State& s = S();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (p->failed || p->done) return G_SOURCE_REMOVE;  // failed by close or shutdown
  }
  // The call runs on behalf of the worker that waits for it.
  const void* outer = t_chain;
  // The old value is put back afterwards because calls nest: fn may run a main loop that serves
  // another worker before it returns.
  t_chain = p->chain;
  // The mutex is not held here, so fn may itself use Call, Post or CloseOwner without deadlock.
  p->fn();
  t_chain = outer;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    p->done = true;
    s.pending.remove(p);
  }
  s.cv.notify_all();
  return G_SOURCE_REMOVE;
}

void FreeHolder(gpointer data) { delete static_cast<std::shared_ptr<Pending>*>(data); }

// Marks and unlinks the matching calls, then wakes the waiters. Their idle sources stay queued,
// and RunPending skips them on seeing failed. pred runs with the mutex held, so it must not call
// back into CUiThread.
void FailWhere(const std::function<bool(const Pending&)>& pred) {
  State& s = S();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto it = s.pending.begin(); it != s.pending.end();) {
      if (pred(**it)) {
        (*it)->failed = true;
        it = s.pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  // All workers wait on one condition variable, so each must wake to test its own flags.
  s.cv.notify_all();
}

}  // namespace

// ui is not guarded by the mutex, so this must run before other threads use the class. Until then
// IsUiThread is false everywhere.
void CUiThread::Bind() { S().ui = std::this_thread::get_id(); }

bool CUiThread::IsUiThread() { return S().ui == std::this_thread::get_id(); }

bool CUiThread::Call(const void* owner, std::function<void()> fn) {
  State& s = S();
  // Queuing from the UI thread would wait for a loop that this very wait keeps from running.
  if (IsUiThread()) {
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.shutdown || (owner != nullptr && s.closed.count(owner) != 0)) return false;
    }
    fn();
    return true;
  }
  auto p = std::make_shared<Pending>();
  p->owner = owner;
  p->chain = t_chain;
  p->fn = std::move(fn);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // The test and the push share one lock: a concurrent CloseOwner or Shutdown either is seen
    // here or finds the call in the list, so none slips through and waits for ever.
    if (s.shutdown || (owner != nullptr && s.closed.count(owner) != 0)) return false;
    s.pending.push_back(p);
  }
  // Always queued (g_main_context_invoke would run it right here when no
  // thread owns the context, e.g. before the loop runs or after it ended).
  g_idle_add_full(G_PRIORITY_DEFAULT, RunPending, new std::shared_ptr<Pending>(p), FreeHolder);
  std::unique_lock<std::mutex> lock(s.mutex);
  s.cv.wait(lock, [&] { return p->done || p->failed; });
  return p->done;
}

void CUiThread::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    if (S().shutdown) return;
  }
  auto* holder = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        // Shutdown is tested again because it may have come between queuing and running.
        if (!CUiThread::shutting_down()) (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      holder, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void CUiThread::CloseOwner(const void* owner) {
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    // Closing comes before failing, so no new call of this owner can enter the list after the
    // sweep.
    S().closed.insert(owner);
  }
  FailWhere([owner](const Pending& p) { return p.owner == owner; });
}

// Without this, a new object at the same address would have its calls refused.
void CUiThread::ForgetOwner(const void* owner) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().closed.erase(owner);
}

void CUiThread::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().shutdown = true;
  }
  FailWhere([](const Pending&) { return true; });
}

bool CUiThread::shutting_down() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().shutdown;
}

const void* CUiThread::Chain() { return t_chain; }

void CUiThread::SetChain(const void* chain) { t_chain = chain; }

void CUiThread::ResetForTest() {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().shutdown = false;
  S().closed.clear();
}

}  // namespace sarvo::shell
