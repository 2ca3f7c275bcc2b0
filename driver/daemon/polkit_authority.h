// CPolkitAuthority: asks polkit on the system bus (the address in
// DBUS_SYSTEM_BUS_ADDRESS when set) whether a caller may take an action:
// CheckAuthorization for the caller's process (pid, start time and uid, so
// a later process given the same pid borrows nothing), allowing a password
// dialog, and waiting a bounded time. While no polkit is on the bus (no
// bus, or nobody owns or can start org.freedesktop.PolicyKit1) the
// fallback authority answers instead; each change between the two is said
// once on standard error and in the trace.
#ifndef SARVO_DRIVER_DAEMON_POLKIT_AUTHORITY_H_
#define SARVO_DRIVER_DAEMON_POLKIT_AUTHORITY_H_

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "driver/control/authorization.h"

typedef struct _GDBusConnection GDBusConnection;

namespace sarvo {

// How long a question to polkit may take: a person may be typing a
// password into its dialog.
inline constexpr std::chrono::seconds kDefaultPolkitWait{300};

class CPolkitAuthority final : public IAuthority {
 public:
  // fallback_note says what the fallback grants, for the message.
  CPolkitAuthority(IAuthority& fallback, std::string fallback_note,
                   std::chrono::milliseconds wait = kDefaultPolkitWait);
  ~CPolkitAuthority() override;
  CPolkitAuthority(const CPolkitAuthority&) = delete;
  CPolkitAuthority& operator=(const CPolkitAuthority&) = delete;

  // True when polkit can be asked now; says which authority answers.
  bool Probe();
  // Thread-safe; ends within the wait (plus a few seconds to reach the bus).
  AuthDecision Check(const RequestCaller& caller, AuthAction action) override;

 private:
  // A reference to the bus connection (made when there is none, at most
  // every few seconds), or nullptr. Unref it after use.
  GDBusConnection* Connection();
  // The connection failed: the next question connects again.
  void DropConnection(GDBusConnection* bus);
  void NoteState(bool present);

  IAuthority& m_fallback;
  const std::string m_fallback_note;
  const std::chrono::milliseconds m_wait;
  std::atomic<uint64_t> m_next_cancel{1};

  std::mutex m_mutex;
  GDBusConnection* m_bus = nullptr;                      // guarded by m_mutex
  std::chrono::steady_clock::time_point m_next_connect;  // guarded by m_mutex
  int m_state = -1;  // guarded by m_mutex: -1 not yet said, 0 fallback, 1 polkit
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_DAEMON_POLKIT_AUTHORITY_H_
