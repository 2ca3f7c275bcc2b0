// Starts sarvod in the foreground with its own folders and socket, and stops
// it with SIGTERM, as tests and tools do. Several can run side by side.
#ifndef SARVO_TESTS_SUPPORT_DAEMON_FIXTURE_H_
#define SARVO_TESTS_SUPPORT_DAEMON_FIXTURE_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace sarvo::test {

class DaemonProcess {
 public:
  // Starts the daemon; extra arguments are appended (a --control,
  // --state-dir or --drives-root among them replaces the fixture's own).
  // started() tells.
  explicit DaemonProcess(const std::string& binary,
                         std::vector<std::string> extra = {});
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  bool started() const { return m_started; }
  pid_t pid() const { return m_pid; }
  bool alive();
  // SIGTERM and wait; the exit status (-1 when killed by a signal).
  int Stop();
  // SIGKILL and wait, as a crash or the OOM killer ends it.
  void Kill();

  const std::string& socket_path() const { return m_socket; }
  const std::string& state_dir() const { return m_state; }
  const std::string& drives_root() const { return m_drives; }
  // Where emulated sticks are registered (--emulated-dir).
  const std::string& emulated_dir() const { return m_emulated; }
  // Registers a loop device over image as an emulated stick, as the
  // plug-in does when it plugs one in; false when the link cannot be made.
  bool RegisterStick(const std::string& loop_device, const std::string& image) const;
  const std::string& dir() const { return m_dir.path(); }

 private:
  TempDir m_dir;
  std::string m_socket, m_state, m_drives, m_emulated;
  pid_t m_pid = -1;
  bool m_started = false;
};

// Takes down whatever a test left under dir: mounts (FUSE connections are
// aborted first, so nothing hangs), and loop devices whose backing file lies
// under dir. Returns how many things it had to clean.
int CleanUpUnder(const std::string& dir);

// Stops (SIGTERM, then waits up to 10 s) whatever daemon answers on the
// control socket; false when none does.
bool StopDaemonAt(const std::string& socket_path);

// True once the process has exited; a zombie counts (no one may reap an
// orphan in a container).
bool ProcessGone(int pid);

// Runs fn in a child process with the given uid and gid (and no
// supplementary groups); returns fn's result, or -1 when the child could not
// take the identity or died.
int RunAs(uid_t uid, gid_t gid, int (*fn)(void*), void* arg);

}  // namespace sarvo::test

#endif  // SARVO_TESTS_SUPPORT_DAEMON_FIXTURE_H_
