// The desktop session's message bus as this process uses it: the tray, the
// taskbar's progress and the session manager are reached there. A root
// shell (started by pkexec or sudo from a desktop) uses the desktop user's
// bus, connected as that user; everyone else its own session bus.
#ifndef SARVO_SHELL_PLUGINS_DESKTOP_BUS_H_
#define SARVO_SHELL_PLUGINS_DESKTOP_BUS_H_

#include <gio/gio.h>
#include <sys/types.h>

#include <string>

namespace sarvo::shell {

// Which session bus a process uses: a root process uses the desktop user's
// (PKEXEC_UID, SUDO_UID) when that user's bus socket exists under
// runtime_root ("/run/user"); everyone else its own. An empty address
// means the process's own session bus.
struct SessionBusChoice {
  std::string address;
  uid_t uid;
};
SessionBusChoice ChooseSessionBus(uid_t euid, const char* pkexec_uid, const char* sudo_uid,
                                  const std::string& runtime_root);

// Connects to the message bus at address as uid: a root process switches
// only the calling thread's ids while it connects, so the peer credentials
// and the EXTERNAL authentication name that user and no other thread ever
// runs as them. Null (reported on stderr under purpose) on failure.
GDBusConnection* ConnectSessionBusAs(const std::string& address, uid_t uid,
                                     const char* purpose = "tray");

// A new connection of our own (one reference) to the process's bus of the
// given type (its address from the environment as GLib reads it), or null,
// reported on stderr under purpose.
GDBusConnection* OpenOwnBus(GBusType type, const char* purpose);

// A new connection (one reference) to the bus ChooseSessionBus picks for
// this process, or null, reported on stderr under purpose. only_running:
// the own session bus is taken only when it is there (its address is set or
// $XDG_RUNTIME_DIR/bus exists), never started for the purpose.
GDBusConnection* OpenDesktopSessionBus(const char* purpose, bool only_running,
                                       const std::string& runtime_root = "/run/user");

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_DESKTOP_BUS_H_
