// The session's end as window messages: logind's shutdown and the session
// manager's end posted to CSessionEnd with a recording port and windows;
// then the D-Bus side against stand-ins for logind and the session manager
// on a private bus.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/core/window_handle.h"
#include "shell/plugins/session_end.h"

namespace sarvo::shell {
namespace {

using namespace nwk;

// Records what reaches the desktop's services and the windows, in order.
class Recorder final : public ISessionEndPort {
 public:
  void TakeShutdownDelay() override { log.push_back("take"); }
  void ReleaseShutdownDelay() override { log.push_back("release"); }
  void AnswerEndSession() override { log.push_back("answer"); }
  void Window(UINT_MSG msg, WPARAM wparam, LPARAM lparam) {
    const std::string why = lparam == ENDSESSION_LOGOFF ? "logoff" : lparam == 0 ? "" : "?";
    if (msg == WM_QUERYENDSESSION) log.push_back("query " + why);
    if (msg == WM_ENDSESSION) log.push_back((wparam ? "end " : "cancel ") + why);
  }
  std::vector<std::string> log;
};

enum Event { kShutdown, kShutdownUndone, kQuery, kEnd, kCancel, kStop };

void Post(CSessionEnd* end, Event e) {
  switch (e) {
    case kShutdown: end->OnPrepareForShutdown(true); break;
    case kShutdownUndone: end->OnPrepareForShutdown(false); break;
    case kQuery: end->OnQueryEndSession(); break;
    case kEnd: end->OnEndSession(); break;
    case kCancel: end->OnCancelEndSession(); break;
    case kStop: end->OnStop(); break;
  }
}

TEST(SessionEndTest, EventsBecomeWindowMessagesOnceEachAndTheEndGoesOn) {
  struct Case {
    const char* what;
    std::vector<Event> events;
    std::vector<std::string> log;  // after "take" from Start
  } cases[] = {
      {"machine shuts down: the windows answer before the lock goes",
       {kShutdown},
       {"query ", "end ", "release"}},
      {"log off: asked, ended, then told to exit",
       {kQuery, kEnd, kStop},
       {"query logoff", "answer", "end logoff", "answer", "quit"}},
      {"shutdown from the desktop: the session manager first, logind after",
       {kQuery, kEnd, kShutdown},
       {"query logoff", "answer", "end logoff", "answer", "release"}},
      {"a cancelled log off is told, the next one asked anew",
       {kQuery, kCancel, kQuery},
       {"query logoff", "answer", "cancel logoff", "query logoff", "answer"}},
      {"a forced end is still asked first", {kEnd}, {"query logoff", "end logoff", "answer"}},
      {"a shutdown called off takes the lock again and is told anew",
       {kShutdown, kShutdownUndone, kShutdown},
       {"query ", "end ", "release", "take", "query ", "end ", "release"}},
      {"a cancel with nothing asked tells nothing", {kCancel}, {}},
  };
  for (const Case& c : cases) {
    Recorder r;
    CSessionEnd end(
        &r, [&r](UINT_MSG m, WPARAM w, LPARAM l) { r.Window(m, w, l); },
        [&r] { r.log.push_back("quit"); });
    end.Start();
    for (Event e : c.events) Post(&end, e);
    std::vector<std::string> expect = {"take"};
    expect.insert(expect.end(), c.log.begin(), c.log.end());
    EXPECT_EQ(r.log, expect) << c.what;
  }
}

TEST(SessionEndTest, AnEndArrivingWhileThePagesAnswerIsNotAskedTwice) {
  // A page's handler runs a nested loop (a message box) in which the
  // session manager's EndSession arrives.
  Recorder r;
  CSessionEnd* self = nullptr;
  int queries = 0;
  CSessionEnd end(
      &r,
      [&](UINT_MSG m, WPARAM w, LPARAM l) {
        r.Window(m, w, l);
        if (m == WM_QUERYENDSESSION && ++queries == 1) self->OnEndSession();
      },
      nullptr);
  self = &end;
  end.OnQueryEndSession();
  end.OnStop();  // no quit given: nothing happens
  EXPECT_EQ(r.log, (std::vector<std::string>{"query logoff", "end logoff", "answer", "answer"}));
  EXPECT_EQ(queries, 1);
}

// logind and the session manager on one private bus, served in this
// process: the delay lock is a pipe whose other end is watched.
class FakeDesktop {
 public:
  ~FakeDesktop() {
    if (m_bus) {
      for (guint id : m_objects) g_dbus_connection_unregister_object(m_bus, id);
      for (guint id : m_names) g_bus_unown_name(id);
      g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
      g_object_unref(m_bus);
    }
    for (int fd : lock_ends) close(fd);
    if (m_daemon > 0) {
      kill(m_daemon, SIGTERM);
      waitpid(m_daemon, nullptr, 0);
      g_spawn_close_pid(m_daemon);
    }
    if (m_out >= 0) close(m_out);
    if (m_info) g_dbus_node_info_unref(m_info);
  }

  // Empty when it cannot run here (why).
  std::string Start() {
    gchar* found = g_find_program_in_path("dbus-daemon");
    if (found == nullptr) return "dbus-daemon missing";
    g_free(found);
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1",
                          "--address=unix:tmpdir=/tmp", nullptr};
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL);
    if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr, flags, nullptr,
                                  nullptr, &m_daemon, nullptr, &m_out, nullptr, nullptr)) {
      return "cannot start dbus-daemon";
    }
    char line[512] = {};
    if (read(m_out, line, sizeof(line) - 1) <= 0) return "the bus did not start";
    address = g_strstrip(line);
    m_bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (m_bus == nullptr) return "cannot reach the bus";
    m_info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.login1.Manager'>"
        "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='h' direction='out'/></method></interface>"
        "<interface name='org.gnome.SessionManager'><method name='RegisterClient'>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='o' direction='out'/></method></interface>"
        "<interface name='org.gnome.SessionManager.ClientPrivate'>"
        "<method name='EndSessionResponse'><arg type='b' direction='in'/>"
        "<arg type='s' direction='in'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {OnCall, nullptr, nullptr, {}};
    const char* paths[] = {"/org/freedesktop/login1", "/org/gnome/SessionManager",
                           "/org/gnome/SessionManager/Client7"};
    for (int i = 0; i < 3; ++i) {
      m_objects.push_back(g_dbus_connection_register_object(
          m_bus, paths[i], m_info->interfaces[i], &vtable, this, nullptr, nullptr));
    }
    for (const char* name : {"org.freedesktop.login1", "org.gnome.SessionManager"}) {
      m_names.push_back(g_bus_own_name_on_connection(m_bus, name, G_BUS_NAME_OWNER_FLAGS_NONE,
                                                     OnOwned, nullptr, this, nullptr));
    }
    if (!Until([this] { return owned == 2; })) return "the names were not taken";
    return "";
  }

  void Emit(const char* path, const char* interface, const char* name, GVariant* args) {
    g_dbus_connection_emit_signal(m_bus, nullptr, path, interface, name, args, nullptr);
    g_dbus_connection_flush_sync(m_bus, nullptr, nullptr);
  }

  // Serves the default main context until done() or 5 s.
  template <typename F>
  static bool Until(F done) {
    const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (!done()) {
      if (g_get_monotonic_time() > deadline) return false;
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(2000);
    }
    return true;
  }

  // Whether the holder still has the lock (its end of the pipe open).
  bool LockHeld(size_t i) const {
    pollfd p{lock_ends[i], POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }

  std::string address;
  int owned = 0;
  std::vector<int> lock_ends;      // our ends of the locks handed out
  std::vector<std::string> calls;  // "Inhibit shutdown delay", "RegisterClient sarvo", ...

 private:
  static void OnOwned(GDBusConnection*, const gchar*, gpointer data) {
    ++static_cast<FakeDesktop*>(data)->owned;
  }
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto* self = static_cast<FakeDesktop*>(data);
    const std::string m = method;
    if (m == "Inhibit") {
      const gchar *what, *who, *why, *mode;
      g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
      self->calls.push_back(m + " " + what + " " + mode);
      int pipe_fds[2];
      if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
      self->lock_ends.push_back(pipe_fds[0]);
      GUnixFDList* list = g_unix_fd_list_new_from_array(&pipe_fds[1], 1);  // takes it
      g_dbus_method_invocation_return_value_with_unix_fd_list(
          invocation, g_variant_new("(h)", 0), list);
      g_object_unref(list);
    } else if (m == "RegisterClient") {
      const gchar *app, *startup;
      g_variant_get(params, "(&s&s)", &app, &startup);
      self->calls.push_back(m + " " + app);
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(o)", "/org/gnome/SessionManager/Client7"));
    } else {
      gboolean ok = FALSE;
      const gchar* reason = nullptr;
      g_variant_get(params, "(b&s)", &ok, &reason);
      self->calls.push_back(m + (ok ? " ok" : " no"));
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  GPid m_daemon = 0;
  int m_out = -1;
  GDBusConnection* m_bus = nullptr;
  GDBusNodeInfo* m_info = nullptr;
  std::vector<guint> m_objects;
  std::vector<guint> m_names;
};

TEST(SessionEndBusTest, LogindAndTheSessionManagerReachTheWindows) {
  FakeDesktop desktop;
  const std::string why = desktop.Start();
  if (!why.empty()) GTEST_SKIP() << why;
  // The private bus is both the system bus and the desktop's session bus;
  // the environment is put back however the test ends.
  struct Env {
    struct Saved {
      const char* name;
      std::string value;
      bool set;
    };
    std::vector<Saved> saved;
    Env() {
      for (const char* name : {"DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS",
                               "PKEXEC_UID", "SUDO_UID"}) {
        const char* v = getenv(name);
        saved.push_back({name, v ? v : "", v != nullptr});
        unsetenv(name);
      }
    }
    ~Env() {
      for (const Saved& s : saved) {
        if (s.set) {
          setenv(s.name, s.value.c_str(), 1);
        } else {
          unsetenv(s.name);
        }
      }
    }
  } env;
  setenv("DBUS_SYSTEM_BUS_ADDRESS", desktop.address.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", desktop.address.c_str(), 1);

  std::vector<std::string> windows;
  bool held_while_asked = false;
  {
    CSessionEndBus bus;
    CSessionEnd end(
        &bus,
        [&](UINT_MSG m, WPARAM w, LPARAM l) {
          windows.push_back(std::to_string(m) + "/" + std::to_string(w) + "/" +
                            (l == ENDSESSION_LOGOFF ? "logoff" : std::to_string(l)));
          // The pages run while the shutdown still waits for them.
          if (m == WM_QUERYENDSESSION && l == 0) held_while_asked = desktop.LockHeld(0);
        },
        [&] { windows.push_back("quit"); });
    bus.Connect(&end);
    end.Start();
    ASSERT_TRUE(FakeDesktop::Until([&] { return desktop.calls.size() == 2; }))
        << "a delay lock and a session client";
    EXPECT_NE(std::find(desktop.calls.begin(), desktop.calls.end(), "Inhibit shutdown delay"),
              desktop.calls.end());
    EXPECT_NE(std::find(desktop.calls.begin(), desktop.calls.end(), "RegisterClient sarvo"),
              desktop.calls.end());
    auto has = [&](const std::string& call) {
      return std::count(desktop.calls.begin(), desktop.calls.end(), call);
    };
    const char* client = "/org/gnome/SessionManager/Client7";
    const char* client_interface = "org.gnome.SessionManager.ClientPrivate";
    // The session manager asks, then calls it off.
    desktop.Emit(client, client_interface, "QueryEndSession", g_variant_new("(u)", 0));
    ASSERT_TRUE(FakeDesktop::Until([&] { return has("EndSessionResponse ok") == 1; }));
    EXPECT_EQ(windows, std::vector<std::string>{"17/0/logoff"});
    desktop.Emit(client, client_interface, "CancelEndSession", nullptr);
    ASSERT_TRUE(FakeDesktop::Until([&] { return windows.size() == 2; }));
    EXPECT_EQ(windows.back(), "22/0/logoff");
    EXPECT_TRUE(desktop.LockHeld(0));
    // Anyone else on the bus saying the same is not heeded.
    GDBusConnection* other = g_dbus_connection_new_for_address_sync(
        desktop.address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    g_dbus_connection_emit_signal(other, nullptr, "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", "PrepareForShutdown",
                                  g_variant_new("(b)", TRUE), nullptr);
    g_dbus_connection_flush_sync(other, nullptr, nullptr);
    const gint64 settle = g_get_monotonic_time() + G_USEC_PER_SEC / 2;
    FakeDesktop::Until([&] { return g_get_monotonic_time() > settle; });
    g_dbus_connection_close_sync(other, nullptr, nullptr);
    g_object_unref(other);
    EXPECT_EQ(windows.size(), 2u);
    EXPECT_TRUE(desktop.LockHeld(0));
    // The machine shuts down: the windows are asked while the lock holds,
    // then it is let go.
    desktop.Emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                 "PrepareForShutdown", g_variant_new("(b)", TRUE));
    ASSERT_TRUE(FakeDesktop::Until([&] { return !desktop.LockHeld(0); })) << "let go";
    EXPECT_TRUE(held_while_asked);
    EXPECT_EQ(windows, (std::vector<std::string>{"17/0/logoff", "22/0/logoff", "17/0/0",
                                                 "22/1/0"}));
    // Called off: a new lock is taken for the next one.
    desktop.Emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                 "PrepareForShutdown", g_variant_new("(b)", FALSE));
    ASSERT_TRUE(FakeDesktop::Until([&] { return has("Inhibit shutdown delay") == 2; }));
    ASSERT_TRUE(FakeDesktop::Until([&] { return desktop.lock_ends.size() == 2; }));
    desktop.Emit(client, client_interface, "Stop", nullptr);
    ASSERT_TRUE(FakeDesktop::Until([&] { return windows.back() == "quit"; }));
    EXPECT_TRUE(desktop.LockHeld(1));
  }
  // Gone: the lock goes with it.
  EXPECT_TRUE(FakeDesktop::Until([&] { return !desktop.LockHeld(1); }));
}

}  // namespace
}  // namespace sarvo::shell
