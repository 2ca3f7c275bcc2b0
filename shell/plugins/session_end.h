// The end of the session as the shell's windows see it: WM_QUERYENDSESSION
// (the window plug-in calls the page's onShutdown) and then WM_ENDSESSION,
// sent to every window when the system shuts down (logind's
// PrepareForShutdown, held back by a delay lock until the windows have
// answered) or the desktop session ends (the session manager's
// QueryEndSession and EndSession, answered after the windows). The answer
// is always "go on": a page cannot stop the end. One end is told once, as
// both sources report a shutdown from the desktop.
#ifndef SARVO_SHELL_PLUGINS_SESSION_END_H_
#define SARVO_SHELL_PLUGINS_SESSION_END_H_

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <string>

#include "nwk/window.h"

namespace sarvo::shell {

inline constexpr nwk::UINT_MSG WM_ENDSESSION = 0x0016;
// lParam of both messages when the user logs off rather than the machine
// shutting down.
inline constexpr nwk::LPARAM ENDSESSION_LOGOFF = static_cast<nwk::LPARAM>(0x80000000u);

// What the session's end needs of the desktop's services (D-Bus); tests
// stand in for it.
class ISessionEndPort {
 public:
  virtual ~ISessionEndPort() = default;
  // A delay lock on the system's shutdown, held until released (logind
  // gives up waiting after its own limit).
  virtual void TakeShutdownDelay() = 0;
  virtual void ReleaseShutdownDelay() = 0;
  // The session manager's question is answered (always "ok").
  virtual void AnswerEndSession() = 0;
};

// Events of the session's end turned into window messages. UI thread.
class CSessionEnd {
 public:
  // broadcast(msg, wparam, lparam) sends to every window and returns when
  // all have handled it; quit ends the program.
  using Broadcast = std::function<void(nwk::UINT_MSG, nwk::WPARAM, nwk::LPARAM)>;
  CSessionEnd(ISessionEndPort* port, Broadcast broadcast, std::function<void()> quit);

  // Takes the delay lock; events are expected after it.
  void Start();

  // logind: the machine is about to shut down (start) or that was undone.
  void OnPrepareForShutdown(bool start);
  // The session manager: the desktop session is to end, ends, the end was
  // cancelled, or this program is to exit now.
  void OnQueryEndSession();
  void OnEndSession();
  void OnCancelEndSession();
  void OnStop();

 private:
  void Query(nwk::LPARAM why);
  void End(nwk::LPARAM why);
  void Cancel(nwk::LPARAM why);

  ISessionEndPort* m_port;
  Broadcast m_broadcast;
  std::function<void()> m_quit;
  bool m_queried = false;  // WM_QUERYENDSESSION sent for the end under way
  bool m_ended = false;    // WM_ENDSESSION(TRUE) sent
};

// The D-Bus side: logind on the system bus, the GNOME session manager (when
// one runs) on the desktop's session bus (desktop_bus.h). Events go to the
// CSessionEnd given to Connect.
class CSessionEndBus final : public ISessionEndPort {
 public:
  CSessionEndBus() = default;
  ~CSessionEndBus() override;
  CSessionEndBus(const CSessionEndBus&) = delete;
  CSessionEndBus& operator=(const CSessionEndBus&) = delete;

  // Subscribes to both sources (each only when its bus is reached).
  void Connect(CSessionEnd* sink);

  void TakeShutdownDelay() override;
  void ReleaseShutdownDelay() override;
  void AnswerEndSession() override;

 private:
  static void OnLogind(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* signal, GVariant* parameters, gpointer self);
  static void OnClient(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* signal, GVariant* parameters, gpointer self);
  static void OnInhibited(GObject* source, GAsyncResult* result, gpointer self);
  static void OnRegistered(GObject* source, GAsyncResult* result, gpointer self);

  CSessionEnd* m_sink = nullptr;
  GDBusConnection* m_system = nullptr;
  GDBusConnection* m_session = nullptr;
  guint m_logind_signal = 0;
  guint m_client_signal = 0;
  std::string m_client_path;  // our client of the session manager
  int m_delay_fd = -1;
  bool m_delay_pending = false;
  bool m_release_pending = false;  // released while the lock was being taken
  GCancellable* m_cancel = nullptr;
};

// The program's one CSessionEnd, started at the first call (a page set
// onShutdown): every shell window gets the messages.
void StartSessionEndWatch();

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_SESSION_END_H_
