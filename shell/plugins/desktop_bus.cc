// The desktop session's bus (see desktop_bus.h).
#include "shell/plugins/desktop_bus.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "shell/core/opener.h"

namespace sarvo::shell {

// For euid 0, a DesktopUser result of 1000 and the root /run/user, the candidate is
// /run/user/1000/bus. If it passes the checks, the result is unix:path=/run/user/1000/bus with uid
// 1000; otherwise the address is empty and the uid is the caller's.
SessionBusChoice ChooseSessionBus(uid_t euid, const char* pkexec_uid, const char* sudo_uid,
                                  const std::string& runtime_root) {
  if (euid == 0) {
    const uid_t user = DesktopUser(0, pkexec_uid, sudo_uid);
    if (user != 65534) {
      const std::string path = runtime_root + "/" + std::to_string(user) + "/bus";
      struct stat st;
      // lstat does not follow a symbolic link, so a link at this path fails the socket test. The
      // socket must also belong to the user whose ids will be taken on.
      if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == user) {
        return {"unix:path=" + path, user};
      }
    }
  }
  return {"", euid};
}

GDBusConnection* ConnectSessionBusAs(const std::string& address, uid_t uid, const char* purpose) {
  const bool switch_user = geteuid() == 0 && uid != 0;
  // GDBus's worker thread starts with its first connection and would keep
  // the ids of the thread that started it: start it as ourselves first, on
  // a connection to nobody, held until the real one stands.
  GDBusConnection* warm = nullptr;
  int pair[2];
  if (switch_user && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
    GSocket* socket = g_socket_new_from_fd(pair[0], nullptr);
    if (socket != nullptr) {
      GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
      // Without an authentication flag GDBus performs no handshake, so this returns although
      // nobody answers at the other end.
      warm = g_dbus_connection_new_sync(G_IO_STREAM(stream), nullptr, G_DBUS_CONNECTION_FLAGS_NONE,
                                        nullptr, nullptr, nullptr);
      g_object_unref(stream);
      g_object_unref(socket);
    } else {
      // A GSocket owns the descriptor once it is created; only when that failed is it still ours
      // to close.
      close(pair[0]);
    }
    close(pair[1]);
  }
  // The raw system call changes the calling thread alone, whereas the C library's setresuid
  // applies to all threads. The saved id stays 0, which is what permits the switch back to root
  // below.
  if (switch_user && syscall(SYS_setresuid, uid, uid, 0) != 0) {
    if (warm) g_object_unref(warm);
    return nullptr;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (switch_user && syscall(SYS_setresuid, 0, 0, 0) != 0) abort();  // never stay the user
  if (warm) {
    g_dbus_connection_close_sync(warm, nullptr, nullptr);
    g_object_unref(warm);
  }
  if (bus == nullptr) {
    g_printerr("sarvo: %s: %s\n", purpose, error ? error->message : "no session bus");
    g_clear_error(&error);
  }
  return bus;
}

GDBusConnection* OpenOwnBus(GBusType type, const char* purpose) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(type, nullptr, &error);
  GDBusConnection* bus = nullptr;
  if (address != nullptr) {
    // This runs only when the address lookup succeeded, so error is still null here and later
    // describes whichever step failed.
    bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  if (bus == nullptr) {
    g_printerr("sarvo: %s: %s\n", purpose, error ? error->message : "no message bus");
  }
  g_clear_error(&error);
  return bus;
}

GDBusConnection* OpenDesktopSessionBus(const char* purpose, bool only_running,
                                       const std::string& runtime_root) {
  const SessionBusChoice choice =
      ChooseSessionBus(geteuid(), getenv("PKEXEC_UID"), getenv("SUDO_UID"), runtime_root);
  // A non-empty address means the socket was just found, so only_running needs no check on this
  // path.
  if (!choice.address.empty()) return ConnectSessionBusAs(choice.address, choice.uid, purpose);
  if (only_running) {
    const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    const bool socket_there =
        runtime != nullptr && stat((std::string(runtime) + "/bus").c_str(), &st) == 0;
    // With neither an address nor a socket, GLib may try to launch a bus, so the call ends here.
    // An empty variable counts as unset.
    if ((address == nullptr || address[0] == '\0') && !socket_there) return nullptr;
  }
  // A new connection of our own: the caller may close it.
  return OpenOwnBus(G_BUS_TYPE_SESSION, purpose);
}

}  // namespace sarvo::shell
