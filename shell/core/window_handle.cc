/*
 * Delivers window messages to a chain of hooks and then to the window's handler. Posts may come
 * from any thread and are passed through CUiThread to Send on the UI thread, while Destroy ends
 * delivery but leaves the object in a process-wide list until FreeAll. Each handle's mutex guards
 * its hooks and destroyed flag and is released before any hook or handler runs, so these may call
 * back into the handle.
 */
#include "shell/core/window_handle.h"

#include <vector>

#include "shell/core/ui_thread.h"

namespace sarvo::shell {

using namespace nwk;

namespace {
std::mutex g_all_mutex;
std::vector<CWindowHandle*>& All() {
  static auto* all = new std::vector<CWindowHandle*>();
  return *all;
}
}  // namespace

CWindowHandle* CWindowHandle::New(Handler handler) {
  auto* h = new CWindowHandle(std::move(handler));
  std::lock_guard<std::mutex> lock(g_all_mutex);
  All().push_back(h);
  return h;
}

// Queued posts hold plain pointers to handles, so none may run after this. Hooks still attached
// get no WM_NCDESTROY from here; only Destroy sends it.
void CWindowHandle::FreeAll() {
  std::lock_guard<std::mutex> lock(g_all_mutex);
  for (CWindowHandle* h : All()) delete h;
  All().clear();
}

bool CWindowHandle::PostMessage(UINT_MSG msg, WPARAM wparam, LPARAM lparam) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_destroyed) return false;
  }
  CUiThread::Post([this, msg, wparam, lparam] { Send(msg, wparam, lparam); });
  return true;
}

uintptr_t CWindowHandle::AddSubclass(SubclassProc proc, void* context) {
  if (proc == nullptr) return 0;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_destroyed) return 0;
  // Ids only grow and start at 1, so 0 can mean failure and the map's order is the order of
  // adding.
  const uintptr_t id = m_next_hook++;
  m_hooks[id] = {proc, context};
  return id;
}

void CWindowHandle::RemoveSubclass(uintptr_t id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_hooks.erase(id);
}

LRESULT CWindowHandle::Send(UINT_MSG msg, WPARAM wparam, LPARAM lparam, bool* handled) {
  std::vector<std::pair<uintptr_t, Hook>> hooks;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_destroyed) {
      if (handled) *handled = false;
      return 0;
    }
    // A copy, newest first, lets hooks add or remove hooks during delivery; one added now first
    // sees the next message.
    hooks.assign(m_hooks.rbegin(), m_hooks.rend());
  }
  for (const auto& [id, hook] : hooks) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_hooks.count(id) == 0) continue;  // removed by an earlier hook
    }
    bool taken = false;
    const LRESULT r = hook.proc(hook.context, msg, wparam, lparam, &taken);
    if (taken) {
      if (handled) *handled = true;
      return r;
    }
  }
  if (handled) *handled = false;
  // A hook may have called Destroy, which clears the handler, hence the test.
  return m_handler ? m_handler(msg, wparam, lparam) : 0;
}

void CWindowHandle::Destroy() {
  std::vector<Hook> hooks;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_destroyed) return;
    // Set before the hooks run, so a Send or second Destroy from inside one returns at once.
    m_destroyed = true;
    for (auto it = m_hooks.rbegin(); it != m_hooks.rend(); ++it) hooks.push_back(it->second);
    m_hooks.clear();
  }
  m_handler = nullptr;
  for (const Hook& hook : hooks) {
    bool handled = false;
    hook.proc(hook.context, WM_NCDESTROY, 0, 0, &handled);
  }
}

}  // namespace sarvo::shell
