// The one user-interface thread and the way other threads reach it. A call
// from a worker is posted to the GLib main context and the worker waits for
// it; a call on the UI thread runs directly. Calls can be tied to an owner
// (a page connection): closing the owner fails its pending calls, and
// shutting down fails every pending and later call, so no worker waits for
// ever on a loop that no longer runs. Thread-safe.
#ifndef SARVO_SHELL_CORE_UI_THREAD_H_
#define SARVO_SHELL_CORE_UI_THREAD_H_

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace sarvo::shell {

class CUiThread {
 public:
  // Makes the calling thread the UI thread.
  static void Bind();
  static bool IsUiThread();

  // Runs fn on the UI thread and waits for it. Returns false (fn not run, or
  // its result abandoned) when the UI thread is shutting down or the owner
  // was closed. owner may be null.
  static bool Call(const void* owner, std::function<void()> fn);
  // Runs fn later on the UI thread without waiting (dropped after shutdown).
  static void Post(std::function<void()> fn);
  // Fails the pending calls of owner; its later calls fail at once.
  static void CloseOwner(const void* owner);
  // Forgets a closed owner (its address may be reused).
  static void ForgetOwner(const void* owner);
  // Fails every pending call and refuses later ones.
  static void Shutdown();
  static bool shutting_down();
  // Tests: undo Shutdown.
  static void ResetForTest();

  // The off-UI call on whose behalf this thread runs: on a worker, what it
  // set with SetChain; on the UI thread, while it serves a worker's Call, the
  // chain of that worker (else what it was). Null when none.
  static const void* Chain();
  static void SetChain(const void* chain);
};

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_CORE_UI_THREAD_H_
