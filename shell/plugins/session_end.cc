// The end of the session (see session_end.h).
#include "shell/plugins/session_end.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "shell/core/browser_window.h"
#include "shell/core/shell_app.h"
#include "shell/core/window_handle.h"
#include "shell/plugins/desktop_bus.h"

namespace sarvo::shell {

using namespace nwk;

CSessionEnd::CSessionEnd(ISessionEndPort* port, Broadcast broadcast, std::function<void()> quit)
    : m_port(port), m_broadcast(std::move(broadcast)), m_quit(std::move(quit)) {}

void CSessionEnd::Start() { m_port->TakeShutdownDelay(); }

// Query and End return only after the broadcast has, so the lock is held while the windows work.
// If the session manager has already told the windows, both calls do nothing and the lock is
// simply released.
void CSessionEnd::OnPrepareForShutdown(bool start) {
  if (start) {
    Query(0);
    End(0);
    m_port->ReleaseShutdownDelay();  // the windows have answered: go on
  } else {
    // Called off: the next shutdown is told anew, and waited for again.
    Cancel(0);
    // The lock was given up when the shutdown was announced, so a new one is needed to hold back
    // the next.
    m_port->TakeShutdownDelay();
  }
}

// The answer goes out even when Query was skipped as a repeat, since the session manager waits for
// a reply to each question.
void CSessionEnd::OnQueryEndSession() {
  Query(ENDSESSION_LOGOFF);
  m_port->AnswerEndSession();
}

void CSessionEnd::OnEndSession() {
  // Does nothing when OnQueryEndSession came first, so in the usual order the windows get the
  // question once and then the end.
  Query(ENDSESSION_LOGOFF);  // an end forced without the question
  End(ENDSESSION_LOGOFF);
  m_port->AnswerEndSession();
}

void CSessionEnd::OnCancelEndSession() { Cancel(ENDSESSION_LOGOFF); }

void CSessionEnd::OnStop() {
  if (m_quit) m_quit();
}

// The first source to report an end decides the lParam. With a logoff question followed by
// logind's signal, the windows see ENDSESSION_LOGOFF only, and the later call with 0 is dropped
// until Cancel resets the flags.
void CSessionEnd::Query(LPARAM why) {
  if (m_queried) return;
  m_queried = true;  // before the pages run: a nested event does not ask again
  m_broadcast(WM_QUERYENDSESSION, 0, why);
}

void CSessionEnd::End(LPARAM why) {
  if (m_ended) return;
  // Set before the broadcast for the same reason as in Query: an event handled while the windows
  // run must not send the message twice.
  m_ended = true;
  m_broadcast(WM_ENDSESSION, 1, why);
}

void CSessionEnd::Cancel(LPARAM why) {
  // Worked out before the flags are cleared. Windows hear of a cancellation only if they were
  // asked and not yet told that the session ends; a second cancel finds m_queried false and stays
  // silent. The flags are reset in either case, so the next end is told in full.
  const bool tell = m_queried && !m_ended;
  m_queried = false;
  m_ended = false;
  if (tell) m_broadcast(WM_ENDSESSION, 0, why);
}

namespace {

constexpr char kLogin1[] = "org.freedesktop.login1";
constexpr char kLogin1Path[] = "/org/freedesktop/login1";
constexpr char kLogin1Manager[] = "org.freedesktop.login1.Manager";
constexpr char kSessionManager[] = "org.gnome.SessionManager";
constexpr char kSessionManagerPath[] = "/org/gnome/SessionManager";
constexpr char kClientPrivate[] = "org.gnome.SessionManager.ClientPrivate";
constexpr int kCallTimeoutMs = 10000;

bool Cancelled(const GError* error) {
  return error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

}  // namespace

CSessionEndBus::~CSessionEndBus() {
  if (m_cancel) {
    // Calls still under way finish with G_IO_ERROR_CANCELLED, which is how OnInhibited and
    // OnRegistered know not to touch this object.
    g_cancellable_cancel(m_cancel);
    g_object_unref(m_cancel);
  }
  // The subscriptions carry a bare pointer to this object, so they have to go before it does, and
  // while their connections still exist.
  if (m_logind_signal) g_dbus_connection_signal_unsubscribe(m_system, m_logind_signal);
  if (m_client_signal) g_dbus_connection_signal_unsubscribe(m_session, m_client_signal);
  if (m_delay_fd >= 0) close(m_delay_fd);
  for (GDBusConnection* bus : {m_system, m_session}) {
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
  }
}

// Has to come before TakeShutdownDelay, which does nothing without m_system. Either bus may be
// missing; the other source then works alone.
void CSessionEndBus::Connect(CSessionEnd* sink) {
  m_sink = sink;
  if (m_cancel == nullptr) m_cancel = g_cancellable_new();
  m_system = OpenOwnBus(G_BUS_TYPE_SYSTEM, "shutdown");
  if (m_system != nullptr) {
    m_logind_signal = g_dbus_connection_signal_subscribe(
        m_system, kLogin1, kLogin1Manager, "PrepareForShutdown", kLogin1Path, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, OnLogind, this, nullptr);
  }
  // The desktop's session manager, when one runs: a client of it is asked
  // before the session ends.
  m_session = OpenDesktopSessionBus("session", true);
  if (m_session != nullptr) {
    // Listening before registering: the manager may ask at once, and its
    // signals must not pass before the match stands.
    m_client_signal = g_dbus_connection_signal_subscribe(
        m_session, kSessionManager, kClientPrivate, nullptr, nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, OnClient, this, nullptr);
    // An empty id is sent when the variable is not set, that is, when the program was not started
    // by the session manager.
    const char* startup = getenv("DESKTOP_AUTOSTART_ID");
    g_dbus_connection_call(m_session, kSessionManager, kSessionManagerPath, kSessionManager,
                           "RegisterClient", g_variant_new("(ss)", "sarvo", startup ? startup : ""),
                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           kCallTimeoutMs, m_cancel, OnRegistered, this);
    // Our own children are not the client that was started.
    unsetenv("DESKTOP_AUTOSTART_ID");
  }
}

// Asks logind for the lock without waiting; the descriptor arrives in OnInhibited. At most one
// lock is held or requested at a time.
void CSessionEndBus::TakeShutdownDelay() {
  // Withdraws a release noted while the request was under way. If a shutdown is announced and
  // called off before the reply comes, the lock that then arrives is kept, and no second request
  // is made.
  m_release_pending = false;
  if (m_system == nullptr || m_delay_fd >= 0 || m_delay_pending) return;
  m_delay_pending = true;
  g_dbus_connection_call_with_unix_fd_list(
      m_system, kLogin1, kLogin1Path, kLogin1Manager, "Inhibit",
      g_variant_new("(ssss)", "shutdown", "Sarvo", "Telling its windows that the system shuts down",
                    "delay"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, m_cancel,
      OnInhibited, this);
}

void CSessionEndBus::ReleaseShutdownDelay() {
  // There is no descriptor to close yet, so OnInhibited is left to close it on arrival. Without
  // this note a late lock would hold back the shutdown that it was meant to let through.
  if (m_delay_pending) m_release_pending = true;
  if (m_delay_fd >= 0) {
    close(m_delay_fd);
    m_delay_fd = -1;
  }
}

// Before OnRegistered has stored the client path there is no object to answer to. The reply to
// this call is not looked at.
void CSessionEndBus::AnswerEndSession() {
  if (m_session == nullptr || m_client_path.empty()) return;
  g_dbus_connection_call(m_session, kSessionManager, m_client_path.c_str(), kClientPrivate,
                         "EndSessionResponse", g_variant_new("(bs)", TRUE, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr,
                         nullptr);
}

void CSessionEndBus::OnInhibited(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source),
                                                                    &fds, result, &error);
  // Must be checked before data is used, as the destructor cancels the call and the object may be
  // freed by the time this runs.
  if (Cancelled(error)) {  // gone: data is no more
    g_error_free(error);
    return;
  }
  auto* self = static_cast<CSessionEndBus*>(data);
  self->m_delay_pending = false;
  int fd = -1;
  if (reply != nullptr) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    // The call returns a duplicate of the descriptor, so it stays open after the list is released
    // and is ours to close.
    if (fds != nullptr) fd = g_unix_fd_list_get(fds, index, &error);
    g_variant_unref(reply);
  }
  if (fds) g_object_unref(fds);
  if (fd < 0) {
    // The shutdown is still told, but may not wait for the pages.
    g_printerr("sarvo: shutdown: no delay lock: %s\n", error ? error->message : "no descriptor");
    g_clear_error(&error);
    return;
  }
  if (self->m_release_pending) {
    self->m_release_pending = false;
    close(fd);
    return;
  }
  // From here on the lock lasts as long as this descriptor stays open; logind sees its closing as
  // the release.
  self->m_delay_fd = fd;
}

void CSessionEndBus::OnRegistered(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  // A cancelled call ends here too, before data is touched.
  if (reply == nullptr) {
    g_clear_error(&error);  // no session manager on this desktop
    return;
  }
  auto* self = static_cast<CSessionEndBus*>(data);
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  // The "&o" format only borrows the string from reply, so it is copied before the reply is
  // released.
  self->m_client_path = path;
  g_variant_unref(reply);
}

void CSessionEndBus::OnLogind(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar*, GVariant* parameters, gpointer data) {
  auto* self = static_cast<CSessionEndBus*>(data);
  // A signal with other arguments than one boolean is ignored, as g_variant_get needs the type to
  // match its format.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")) || self->m_sink == nullptr) return;
  gboolean start = FALSE;
  g_variant_get(parameters, "(b)", &start);
  self->m_sink->OnPrepareForShutdown(start);
}

void CSessionEndBus::OnClient(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                              const gchar* signal, GVariant*, gpointer data) {
  auto* self = static_cast<CSessionEndBus*>(data);
  // Only what is said to our own client.
  if (self->m_sink == nullptr || self->m_client_path.empty() || self->m_client_path != path) {
    return;
  }
  const std::string name = signal;
  if (name == "QueryEndSession") self->m_sink->OnQueryEndSession();
  if (name == "EndSession") self->m_sink->OnEndSession();
  if (name == "CancelEndSession") self->m_sink->OnCancelEndSession();
  if (name == "Stop") self->m_sink->OnStop();
}

void StartSessionEndWatch() {
  static CSessionEndBus* bus = nullptr;
  static CSessionEnd* end = nullptr;
  if (end != nullptr) return;
  // Both live as long as the program.
  bus = new CSessionEndBus();
  end = new CSessionEnd(
      bus,
      [](UINT_MSG msg, WPARAM wparam, LPARAM lparam) {
        // Handles outlive their windows: one closed by an earlier page
        // takes the message as a dead handle.
        std::vector<CWindowHandle*> handles;
        // The handles are gathered first because a page may close windows while it handles the
        // message, which would change the list being walked.
        for (CBrowserWindow* w : CShellApp::Get().windows()) handles.push_back(w->window_handle());
        for (CWindowHandle* h : handles) h->Send(msg, wparam, lparam);
      },
      [] { CShellApp::Get().Quit(0); });
  // The order matters: Start asks for the delay lock on the bus that Connect opens.
  bus->Connect(end);
  end->Start();
}

}  // namespace sarvo::shell
