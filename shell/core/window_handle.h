// The handle plug-ins get for a shell window (nwk/window.h): messages
// posted from any thread are delivered on the UI thread to the subclass
// hooks, newest first, then to the window's own handler. Handles stay
// allocated until the process ends, so a late post from a worker finds a
// dead handle instead of freed memory.
#ifndef SARVO_SHELL_CORE_WINDOW_HANDLE_H_
#define SARVO_SHELL_CORE_WINDOW_HANDLE_H_

#include <functional>
#include <map>
#include <mutex>

#include "nwk/window.h"

namespace sarvo::shell {

inline constexpr nwk::UINT_MSG WM_DESTROY = 0x0002;
inline constexpr nwk::UINT_MSG WM_CLOSE = 0x0010;
inline constexpr nwk::UINT_MSG WM_SYSCOMMAND = 0x0112;
inline constexpr nwk::WPARAM SC_CLOSE = 0xF060;
// What the GTK window reports of itself as window messages.
inline constexpr nwk::UINT_MSG WM_NCACTIVATE = 0x0086;
inline constexpr nwk::UINT_MSG WM_QUERYENDSESSION = 0x0011;
inline constexpr nwk::WPARAM SC_MINIMIZE = 0xF020;
inline constexpr nwk::WPARAM SC_MAXIMIZE = 0xF030;
inline constexpr nwk::WPARAM SC_RESTORE = 0xF120;

class CWindowHandle final : public nwk::IWindow {
 public:
  using Handler = std::function<nwk::LRESULT(nwk::UINT_MSG, nwk::WPARAM, nwk::LPARAM)>;
  // A new handle whose unhandled messages go to handler (UI thread).
  static CWindowHandle* New(Handler handler);
  // Frees every handle (after the plug-ins are unloaded).
  static void FreeAll();

  nwk::HWND handle() { return static_cast<nwk::IWindow*>(this); }

  bool PostMessage(nwk::UINT_MSG msg, nwk::WPARAM wparam, nwk::LPARAM lparam) override;
  uintptr_t AddSubclass(nwk::SubclassProc proc, void* context) override;
  void RemoveSubclass(uintptr_t id) override;

  // Delivers at once (UI thread); *handled tells whether a hook took it.
  nwk::LRESULT Send(nwk::UINT_MSG msg, nwk::WPARAM wparam, nwk::LPARAM lparam,
                    bool* handled = nullptr);
  // WM_NCDESTROY to the hooks, which are removed; later posts fail.
  void Destroy();

 private:
  explicit CWindowHandle(Handler handler) : m_handler(std::move(handler)) {}
  struct Hook {
    nwk::SubclassProc proc;
    void* context;
  };
  std::mutex m_mutex;
  std::map<uintptr_t, Hook> m_hooks;  // guarded by m_mutex
  uintptr_t m_next_hook = 1;          // guarded by m_mutex
  bool m_destroyed = false;           // guarded by m_mutex
  Handler m_handler;                  // UI thread
};

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_CORE_WINDOW_HANDLE_H_
