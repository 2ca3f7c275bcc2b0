/*
 * Keeps a message queue and a set of hooks behind one mutex. Posters append and wake the pump,
 * which hands each message to the hooks, newest first, until one sets handled. Hooks run with the
 * mutex released, so they may post messages or change the hooks themselves. Destruction is final:
 * afterwards posting and hooking fail.
 */
#include "nwk/window.h"

#include <chrono>
#include <vector>

namespace nwk {

CMessageWindow::~CMessageWindow() { Destroy(); }

bool CMessageWindow::PostMessage(UINT_MSG msg, WPARAM wparam, LPARAM lparam) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_destroyed) return false;
    m_queue.push_back({msg, wparam, lparam});
  }
  m_posted.notify_all();
  return true;
}

uintptr_t CMessageWindow::AddSubclass(SubclassProc proc, void* context) {
  if (proc == nullptr) return 0;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_destroyed) return 0;
  uintptr_t id = m_next_hook++;
  m_hooks[id] = {proc, context};
  return id;
}

void CMessageWindow::RemoveSubclass(uintptr_t id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_hooks.erase(id);
}

void CMessageWindow::Deliver(const Message& message) {
  std::vector<std::pair<uintptr_t, Hook>> hooks;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    hooks.assign(m_hooks.rbegin(), m_hooks.rend());
  }
  for (const auto& [id, hook] : hooks) {
    {
      // A hook removed by an earlier one sees nothing more.
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_hooks.count(id) == 0) continue;
    }
    bool handled = false;
    hook.proc(hook.context, message.msg, message.wparam, message.lparam, &handled);
    if (handled) return;
  }
}

int CMessageWindow::Pump(int timeout_ms) {
  std::deque<Message> batch;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_posted.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [this] { return !m_queue.empty() || m_destroyed; });
    // Takes the whole queue at once, so a message a hook posts during delivery waits for the next
    // Pump. After a timeout the batch is empty and the result 0.
    batch.swap(m_queue);
  }
  for (const Message& message : batch) Deliver(message);
  return static_cast<int>(batch.size());
}

void CMessageWindow::Destroy() {
  std::vector<Hook> hooks;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_destroyed) return;
    // Set before the hooks run, so a second Destroy, such as the destructor's, returns at once and
    // no hook gets WM_NCDESTROY twice.
    m_destroyed = true;
    m_queue.clear();
    for (auto it = m_hooks.rbegin(); it != m_hooks.rend(); ++it) hooks.push_back(it->second);
    m_hooks.clear();
  }
  m_posted.notify_all();
  for (const Hook& hook : hooks) {
    bool handled = false;
    hook.proc(hook.context, WM_NCDESTROY, 0, 0, &handled);
  }
}

}  // namespace nwk
