// Shell windows as plug-ins see them. A window handle (HWND) points at an
// IWindow that the shell owns: posted messages and subclass hooks run on the
// window's own thread, in the order they were posted. A plug-in reaches the
// window through the handle alone, so it needs no symbol of the shell.
#ifndef NWK_WINDOW_H_
#define NWK_WINDOW_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "nwk/com.h"
#include "nwk/plugin.h"

namespace nwk {

using UINT_MSG = uint32_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

inline constexpr UINT_MSG WM_NULL = 0x0000;
inline constexpr UINT_MSG WM_NCDESTROY = 0x0082;
inline constexpr UINT_MSG WM_DEVICECHANGE = 0x0219;
inline constexpr UINT_MSG WM_USER = 0x0400;

// A subclass hook: sees every message before the window; *handled = true
// stops it there with the returned result.
using SubclassProc = LRESULT (*)(void* context, UINT_MSG msg, WPARAM wparam, LPARAM lparam,
                                 bool* handled);

struct IWindow {
  // Queues a message for the window's thread; false when the window is gone.
  virtual bool PostMessage(UINT_MSG msg, WPARAM wparam, LPARAM lparam) = 0;
  // Installs a hook (newest first); 0 when it cannot be installed. Every
  // hook still installed sees WM_NCDESTROY when the window is destroyed and
  // is removed then.
  virtual uintptr_t AddSubclass(SubclassProc proc, void* context) = 0;
  // Removes a hook; called on the window's thread.
  virtual void RemoveSubclass(uintptr_t id) = 0;

 protected:
  ~IWindow() = default;
};

inline IWindow* WindowFromHandle(HWND window) { return static_cast<IWindow*>(window); }

// A window without a screen: a message queue served by whichever thread
// calls Pump. The command-line front end and the tests host plug-ins in it.
class CMessageWindow final : public IWindow {
 public:
  CMessageWindow() = default;
  ~CMessageWindow();
  CMessageWindow(const CMessageWindow&) = delete;
  CMessageWindow& operator=(const CMessageWindow&) = delete;

  HWND handle() { return static_cast<IWindow*>(this); }

  bool PostMessage(UINT_MSG msg, WPARAM wparam, LPARAM lparam) override;
  uintptr_t AddSubclass(SubclassProc proc, void* context) override;
  void RemoveSubclass(uintptr_t id) override;

  // Delivers the queued messages; waits up to timeout_ms for the first one
  // when the queue is empty. Returns how many were delivered.
  int Pump(int timeout_ms);
  // Sends WM_NCDESTROY to the hooks and removes them; later posts fail.
  void Destroy();

 private:
  struct Message {
    UINT_MSG msg;
    WPARAM wparam;
    LPARAM lparam;
  };
  struct Hook {
    SubclassProc proc;
    void* context;
  };
  void Deliver(const Message& message);

  std::mutex m_mutex;
  std::condition_variable m_posted;
  std::deque<Message> m_queue;           // guarded by m_mutex
  std::map<uintptr_t, Hook> m_hooks;     // guarded by m_mutex; newest = highest id
  uintptr_t m_next_hook = 1;             // guarded by m_mutex
  bool m_destroyed = false;              // guarded by m_mutex
};

}  // namespace nwk

#endif  // NWK_WINDOW_H_
