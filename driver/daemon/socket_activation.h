// Socket activation by systemd: the service manager binds the control
// socket itself and hands it over as file descriptor 3 with LISTEN_PID and
// LISTEN_FDS in the environment.
#ifndef SARVO_DRIVER_DAEMON_SOCKET_ACTIVATION_H_
#define SARVO_DRIVER_DAEMON_SOCKET_ACTIVATION_H_

#include <string>

namespace sarvo {

inline constexpr int kNoActivatedSocket = -1;
// A socket was handed over but is not a listening Unix stream socket bound
// to the expected path.
inline constexpr int kWrongActivatedSocket = -2;

// The handed-over socket when it is meant for this process and is the
// control socket at path; kNoActivatedSocket when none was handed over.
// LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES are removed from the
// environment either way, so programs the daemon runs never see them.
// first_fd is 3 outside tests.
int TakeActivatedSocket(const std::string& path, int first_fd = 3);

}  // namespace sarvo

#endif  // SARVO_DRIVER_DAEMON_SOCKET_ACTIVATION_H_
