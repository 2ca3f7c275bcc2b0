// Native calls that run on a worker thread while the UI thread keeps
// serving its main loop, so the window paints, moves and answers the window
// manager and quit while a long plug-in member runs. The UI thread waits in
// a nested loop (ended by a quit like the program's other nested loops).
//
// Calls with the same key (one native object) run one at a time. A call
// made while the key is held waits, serving the loop, unless it is made on
// behalf of the holder (from inside the holder's own calls back to the UI
// thread, directly or through further calls): the holder's worker is
// blocked then, so the call runs at once, as it would on one thread. The key
// is free again as soon as the worker is done, before the UI thread's wait
// unwinds, so waits nested in each other never wait on one another.
//
// UI thread only, except where said.
#ifndef SARVO_SHELL_CORE_OFF_UI_CALL_H_
#define SARVO_SHELL_CORE_OFF_UI_CALL_H_

#include <functional>

namespace sarvo::shell {

// A call that has run this long shows a sign of life.
inline constexpr int kBusySignAfterMs = 1000;

class COffUiCall {
 public:
  enum class Outcome {
    kDone,       // fn ran to its end
    kAbandoned,  // a quit ended the wait: fn may still run, owning what it captured
  };

  // Runs fn on a new worker thread (on this thread when none can be made),
  // waiting first for key as said above. busy(true) once the wait has lasted
  // kBusySignAfterMs, busy(false) when it ends after that; busy may be
  // empty. fn is destroyed on the UI thread; it must not throw.
  static Outcome Run(const void* key, std::function<void()> fn,
                     const std::function<void(bool)>& busy);

  // At the end of the process, on the UI thread after its loop: waits up
  // to timeout_ms for calls still running (abandoned by the quit) and
  // frees them here. True when none is left.
  static bool FinishAll(int timeout_ms);
  // Calls running or not yet freed. Thread-safe.
  static int Outstanding();
};

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_CORE_OFF_UI_CALL_H_
