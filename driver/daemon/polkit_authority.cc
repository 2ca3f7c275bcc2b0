// polkit over GDBus, with bounded waits everywhere: connecting to the bus,
// asking whether polkit is there, and the question itself.
#include "driver/daemon/polkit_authority.h"

#include <gio/gio.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <thread>

#include "driver/base/driver_trace.h"

namespace sarvo {
namespace {

constexpr char kPolkitName[] = "org.freedesktop.PolicyKit1";
constexpr char kPolkitPath[] = "/org/freedesktop/PolicyKit1/Authority";
constexpr char kPolkitInterface[] = "org.freedesktop.PolicyKit1.Authority";
constexpr uint32_t kAllowUserInteraction = 1;
// Bounds of the bus's own questions and of connecting to it.
constexpr int kBusCallMs = 2000;
constexpr auto kConnectWait = std::chrono::seconds(5);
// After a failed connection the fallback answers this long before the
// next try, so a missing bus costs no time per request.
constexpr auto kReconnectPause = std::chrono::seconds(5);

// Cancels a GCancellable when the time is up, unless ended before.
class CancelAfter {
 public:
  // GIO's connect calls take no timeout of their own, so a helper thread sleeps for the wait and
  // then trips the cancellable. The cancellable is only borrowed and must outlive this object.
  CancelAfter(GCancellable* cancellable, std::chrono::milliseconds wait)
      : m_thread([this, cancellable, wait] {
          std::unique_lock<std::mutex> lock(m_mutex);
          // The predicate covers both an early end and a spurious wakeup: wait_for returns false
          // only if the time ran out with m_done still false.
          if (!m_cv.wait_for(lock, wait, [this] { return m_done; })) {
            g_cancellable_cancel(cancellable);
          }
        }) {}
  ~CancelAfter() {
    {
      // Setting the flag under the mutex keeps the wakeup from falling between the thread's test
      // of m_done and its sleep, which would make the join last the full wait.
      std::lock_guard<std::mutex> lock(m_mutex);
      m_done = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_done = false;  // guarded by m_mutex
  // Declared last on purpose: members are built in order, and the thread uses the mutex, the
  // condition variable and the flag as soon as it starts.
  std::thread m_thread;
};

GDBusConnection* ConnectSystemBus() {
  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* bus = nullptr;
  {
    // One bound covers both the address lookup and the connection, 5 s together. The inner block
    // ends it, joining its thread, before the cancellable is released below.
    CancelAfter bound(cancellable, kConnectWait);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancellable, &error);
    if (address != nullptr) {
      // A connection of our own: a shared one would end the process when
      // the bus goes away.
      bus = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, cancellable, &error);
      g_free(address);
    }
    if (error != nullptr) g_error_free(error);
  }
  g_object_unref(cancellable);
  if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

// True when polkit owns its name on the bus or the bus can start it.
bool PolkitPresent(GDBusConnection* bus) {
  // A failed or late call counts as "no" in both questions, so with 2000 ms for each this function
  // takes about 4 s at most.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", kPolkitName), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, kBusCallMs, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  if (owned) return true;
  // A polkit that is installed but not yet running has no owner for its name. It still counts as
  // present, because the bus starts it when the question is sent.
  reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
      kBusCallMs, nullptr, nullptr);
  bool activatable = false;
  if (reply != nullptr) {
    GVariantIter* names = nullptr;
    const gchar* name = nullptr;
    g_variant_get(reply, "(as)", &names);
    // "&s" lends a pointer into the reply's data, so no name is freed here; the iterator itself is
    // heap-allocated and is freed after the loop.
    while (g_variant_iter_loop(names, "&s", &name)) {
      if (g_strcmp0(name, kPolkitName) == 0) activatable = true;
    }
    g_variant_iter_free(names);
    g_variant_unref(reply);
  }
  return activatable;
}

// The polkit went away between the check and the question.
bool PolkitGone(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

}  // namespace

// The fallback is kept by reference and must outlive this object.
CPolkitAuthority::CPolkitAuthority(IAuthority& fallback, std::string fallback_note,
                                   std::chrono::milliseconds wait)
    : m_fallback(fallback), m_fallback_note(std::move(fallback_note)), m_wait(wait) {}

CPolkitAuthority::~CPolkitAuthority() {
  if (m_bus != nullptr) g_object_unref(m_bus);
}

GDBusConnection* CPolkitAuthority::Connection() {
  // Held through the connection attempt, so callers that arrive together wait for one attempt
  // instead of each starting their own.
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_bus != nullptr && g_dbus_connection_is_closed(m_bus)) {
    g_object_unref(m_bus);
    m_bus = nullptr;
  }
  const auto now = std::chrono::steady_clock::now();
  if (m_bus == nullptr && now >= m_next_connect) {
    m_bus = ConnectSystemBus();
    if (m_bus == nullptr) m_next_connect = now + kReconnectPause;
  }
  // The caller gets its own reference because another thread may drop or replace m_bus while this
  // caller is still waiting on a call.
  return m_bus != nullptr ? static_cast<GDBusConnection*>(g_object_ref(m_bus)) : nullptr;
}

void CPolkitAuthority::DropConnection(GDBusConnection* bus) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Compared first, so a late failure on an old connection does not discard a newer one made by
  // another thread. Only the member's reference is released; the caller still holds its own.
  if (m_bus == bus) {
    g_object_unref(m_bus);
    m_bus = nullptr;
  }
}

void CPolkitAuthority::NoteState(bool present) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const int state = present ? 1 : 0;
  // m_state starts at -1, which matches neither value, so the first call always reports.
  if (m_state == state) return;
  m_state = state;
  static const char kFn[] = "CPolkitAuthority";
  if (present) {
    std::fprintf(stderr, "sarvod: polkit decides what users other than root may do\n");
    SARVO_TRACE_MSG(CDriverTrace::kLevelProgress, kFn, "polkit on the system bus");
  } else {
    std::fprintf(stderr, "sarvod: no polkit on the system bus: %s\n", m_fallback_note.c_str());
    SARVO_TRACE_MSG(CDriverTrace::kLevelError, kFn, "no polkit on the system bus");
  }
}

bool CPolkitAuthority::Probe() {
  GDBusConnection* bus = Connection();
  const bool present = bus != nullptr && PolkitPresent(bus);
  if (bus != nullptr) g_object_unref(bus);
  NoteState(present);
  return present;
}

AuthDecision CPolkitAuthority::Check(const RequestCaller& caller, AuthAction action) {
  const AuthActionInfo& info = ActionInfo(action);
  // Such actions are refused before the bus is touched, and the fallback is not asked either.
  if (!info.ask_polkit) return AuthDecision::kDenied;
  GDBusConnection* bus = Connection();
  // Presence is asked again for each question, so polkit may come or go while the daemon runs.
  // m_mutex is not held during the calls, so a long password dialog does not block other callers.
  if (bus == nullptr || !PolkitPresent(bus)) {
    if (bus != nullptr) g_object_unref(bus);
    NoteState(false);
    return m_fallback.Check(caller, action);
  }
  NoteState(true);
  // Without its start time the process can not be named safely.
  if (caller.start_time == 0 || caller.pid <= 0) {
    g_object_unref(bus);
    return AuthDecision::kDenied;
  }
  GVariantBuilder subject;
  g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
  // Each value is boxed in the D-Bus type polkit expects for its key: pid as unsigned 32-bit,
  // start-time as unsigned 64-bit, uid as signed 32-bit.
  g_variant_builder_add(&subject, "{sv}", "pid",
                        g_variant_new_uint32(static_cast<uint32_t>(caller.pid)));
  g_variant_builder_add(&subject, "{sv}", "start-time", g_variant_new_uint64(caller.start_time));
  g_variant_builder_add(&subject, "{sv}", "uid",
                        g_variant_new_int32(static_cast<int32_t>(caller.uid)));
  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
  // Names this one question so that it can be cancelled alone: in process 812 the first is
  // "sarvod-812-1", the next "sarvod-812-2". The counter is atomic, so concurrent checks never
  // share an id.
  const std::string cancel_id =
      "sarvod-" + std::to_string(getpid()) + "-" + std::to_string(m_next_cancel++);
  GError* error = nullptr;
  // g_variant_new consumes both builders, so neither is cleared afterwards. The wait goes in as
  // milliseconds: the default 300 s becomes 300000.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kPolkitName, kPolkitPath, kPolkitInterface, "CheckAuthorization",
      g_variant_new("((sa{sv})sa{ss}us)", "unix-process", &subject, info.polkit_id, &details,
                    kAllowUserInteraction, cancel_id.c_str()),
      G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(m_wait.count()), nullptr, &error);
  // Stays denied unless a branch below changes it, so an error that none of them matches refuses
  // the request.
  AuthDecision decision = AuthDecision::kDenied;
  if (reply != nullptr) {
    gboolean authorized = FALSE, challenge = FALSE;
    g_variant_get(reply, "((bb@a{ss}))", &authorized, &challenge, nullptr);
    g_variant_unref(reply);
    // Authorized wins over challenge: (true, false) allows, (false, true) means authentication was
    // needed but not achieved, and (false, false) is a plain refusal.
    decision = authorized ? AuthDecision::kAllowed
                          : challenge ? AuthDecision::kChallengeFailed : AuthDecision::kDenied;
  } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    // No answer in time: the dialog, if any, goes away too.
    GVariant* cancelled = g_dbus_connection_call_sync(
        bus, kPolkitName, kPolkitPath, kPolkitInterface, "CancelCheckAuthorization",
        g_variant_new("(s)", cancel_id.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kBusCallMs,
        nullptr, nullptr);
    // The outcome of the cancel does not change the decision; it can only add up to 2 s to the
    // wait.
    if (cancelled != nullptr) g_variant_unref(cancelled);
    decision = AuthDecision::kNoAnswer;
  } else if (PolkitGone(error)) {
    // The same request is answered by the fallback, just as if polkit had been absent at the first
    // check.
    NoteState(false);
    decision = m_fallback.Check(caller, action);
  } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
    // This request stays denied; only a later one gets a new connection.
    DropConnection(bus);
  }
  if (error != nullptr) {
    SARVO_TRACE_MSG(CDriverTrace::kLevelError, "CPolkitAuthority::Check", "%s: %s",
                    info.polkit_id, error->message);
    g_error_free(error);
  }
  g_object_unref(bus);
  return decision;
}

}  // namespace sarvo
