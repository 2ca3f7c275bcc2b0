// The taskbar's progress indicator of the program's launcher entry: the
// com.canonical.Unity.LauncherEntry "Update" signal on the session bus for
// sarvo.desktop, which docks and task bars of several desktops show.
// Supported when the desktop's session bus is reached (a root shell's is
// the desktop user's, desktop_bus.h).
#ifndef SARVO_SHELL_PLUGINS_TASKBAR_PROGRESS_H_
#define SARVO_SHELL_PLUGINS_TASKBAR_PROGRESS_H_

#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <utility>

namespace sarvo::shell {

class CTaskbarProgress {
 public:
  enum class State { kNone, kIndeterminate, kNormal, kError, kPaused };

  // runtime_root: where users' bus sockets are ("/run/user"; tests).
  explicit CTaskbarProgress(std::string runtime_root = "/run/user")
      : m_runtime_root(std::move(runtime_root)) {}
  ~CTaskbarProgress();
  CTaskbarProgress(const CTaskbarProgress&) = delete;
  CTaskbarProgress& operator=(const CTaskbarProgress&) = delete;

  // Connects on first use; never starts a bus of its own.
  bool supported();
  // completed of total (total not 0); the bar shows once a value is set.
  void SetValue(int64_t completed, int64_t total);
  void SetState(State state);
  // "none", "cycle", "normal", "error", "pause" (any case); false otherwise.
  static bool ParseState(const std::string& word, State* state);

 private:
  void Emit();
  std::string m_runtime_root;
  GDBusConnection* m_bus = nullptr;
  bool m_tried = false;
  double m_progress = 0;
  State m_state = State::kNone;
};

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_TASKBAR_PROGRESS_H_
