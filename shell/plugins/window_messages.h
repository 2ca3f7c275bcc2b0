// A window's part in messages between windows: its message table (name to
// callback and context), its message target id and unique-window marker
// (window properties, served by its socket), messages 3024 (show request)
// and 3025 (delivery), and the script's `msg` object. Works on any
// nwk::IWindow, so tests post the messages to a CMessageWindow.
#ifndef SARVO_SHELL_PLUGINS_WINDOW_MESSAGES_H_
#define SARVO_SHELL_PLUGINS_WINDOW_MESSAGES_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "nwk/dispatch.h"
#include "nwk/window.h"
#include "shell/plugins/table_dispatch.h"
#include "shell/plugins/window_ipc.h"

namespace sarvo::shell {

inline constexpr uint32_t kUniqueMarker = 0x10101;
inline constexpr uint32_t kTargetMarker = 0x10102;

class CWindowMessages {
 public:
  // show(code) carries out a valid show code (SW_HIDE .. SW_FORCEMINIMIZE).
  explicit CWindowMessages(std::function<void(int)> show);
  ~CWindowMessages();
  CWindowMessages(const CWindowMessages&) = delete;
  CWindowMessages& operator=(const CWindowMessages&) = delete;

  // The subclass step: answers 3024 and 3025 (*handled), leaves the rest.
  nwk::LRESULT OnMessage(nwk::UINT_MSG msg, nwk::WPARAM wparam, nwk::LPARAM lparam,
                         bool* handled);

  // The message table. Register keeps the first registration of a name.
  bool Register(const std::u16string& name, nwk::IDispatch* callback,
                const nwk::VARIANT& context);
  void Unregister(const std::u16string& name);
  void Clear();

  const std::u16string& target_id() const { return m_target; }
  // Becomes the window's message target id (property id = 0x10102).
  bool SetTargetId(const std::u16string& id);
  // A window property (the unique-window marker), served by the socket.
  bool SetProperty(const std::u16string& name, uint32_t value);
  uint32_t Property(const std::u16string& name) const;

  // sendMsg: true when a window carrying target (any process, this one
  // included) answered. timeout_ms bounds the wait for each window.
  bool Send(const std::u16string& target, const std::u16string& name,
            const std::u16string& data, int timeout_ms = ipc::kDefaultTimeoutMs);
  // showExistedWindow's request: true when a window marked unique under
  // name answered 0 to the show request.
  static bool ShowExisting(const std::u16string& name);

  // Handler for the socket: messages go to the window through post_send.
  void set_sender(ipc::Handler send) { m_send = std::move(send); }

 private:
  bool EnsureEndpoint();
  nwk::LRESULT Deliver(nwk::WPARAM wparam, nwk::LPARAM lparam);

  struct Entry {
    nwk::IDispatch* callback = nullptr;
    nwk::VARIANT context{};
  };
  std::function<void(int)> m_show;
  ipc::Handler m_send;
  std::map<std::u16string, Entry> m_table;
  std::u16string m_target;
  std::map<std::u16string, uint32_t> m_props;
  std::unique_ptr<ipc::CEndpoint> m_endpoint;
  int m_depth = 0;
};

// The script's `msg` object over a window's CWindowMessages; disconnected
// when the window goes.
class CMsgDispatch final : public CTableDispatch {
 public:
  explicit CMsgDispatch(CWindowMessages* messages);
  void Disconnect() { m_messages = nullptr; }

  nwk::HRESULT Invoke(nwk::DISPID id, nwk::REFIID, nwk::LCID, nwk::WORD flags,
                      nwk::DISPPARAMS* params, nwk::VARIANT* result, nwk::EXCEPINFO*,
                      nwk::UINT*) override;

 private:
  ~CMsgDispatch() override = default;
  CWindowMessages* m_messages;
};

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_WINDOW_MESSAGES_H_
