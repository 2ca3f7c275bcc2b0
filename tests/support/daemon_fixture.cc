/*
 * Runs the daemon as a child process in a temporary folder and clears away the mounts and loop
 * devices it leaves behind. The constructor starts it and waits until its control socket answers;
 * m_pid then drives everything else and turns to -1 as soon as the child is reaped, so no later
 * call signals a pid that may have been reused. The destructor kills the daemon before cleaning
 * up. The free functions work without a fixture, on a folder, a socket path or a pid.
 */
#include "tests/support/daemon_fixture.h"

#include "driver/control/control_client.h"
#include "driver/platform/loop_device.h"

#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace sarvo::test {

// A failed start does not throw: m_started is set only once the daemon has answered.
DaemonProcess::DaemonProcess(const std::string& binary, std::vector<std::string> extra) {
  m_socket = m_dir.path() + "/control";
  m_state = m_dir.path() + "/state";
  m_drives = m_dir.path() + "/drives";
  m_emulated = m_dir.path() + "/emulated";
  mkdir(m_emulated.c_str(), 0755);
  std::vector<std::string> args = {binary,        "--foreground", "--control",
                                   m_socket,      "--state-dir",  m_state,
                                   "--drives-root", m_drives,
                                   // Small derivations: tests stay quick.
                                   "--kdf-time", "1", "--kdf-memory", "8192"};
  args.insert(args.end(), extra.begin(), extra.end());
  bool has_group = false, has_emulated = false;
  for (size_t i = 0; i < extra.size(); ++i) {
    has_group |= extra[i] == "--group";
    has_emulated |= extra[i] == "--emulated-dir";
    // Folders given in extra (the daemon takes the last of each) are the
    // ones this fixture watches.
    if (i + 1 < extra.size()) {
      // With extra {"--state-dir", "/x"}, m_state becomes "/x" and the default path goes unused.
      if (extra[i] == "--control") m_socket = extra[i + 1];
      if (extra[i] == "--state-dir") m_state = extra[i + 1];
      if (extra[i] == "--drives-root") m_drives = extra[i + 1];
      if (extra[i] == "--emulated-dir") m_emulated = extra[i + 1];
    }
  }
  if (!has_emulated) {
    args.push_back("--emulated-dir");
    args.push_back(m_emulated);
  }
  if (!has_group) {
    // Without root the daemon's own group lets this test's user in.
    args.push_back("--group");
    group* g = getgrgid(getegid());
    args.push_back(g ? g->gr_name : "root");
  }
  m_pid = fork();
  if (m_pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Never the machine's own polkit: a test that wants one names its
    // private bus; the others get the daemon's rules without polkit.
    if (getenv("DBUS_SYSTEM_BUS_ADDRESS") == nullptr) {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + m_dir.path() + "/no-system-bus").c_str(), 1);
    }
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and static destructors copied from the test process.
    _exit(127);
  }
  // Ready when the socket accepts.
  for (int i = 0; i < 500 && m_pid > 0; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, m_socket.c_str(), sizeof(addr.sun_path) - 1);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    // Started when this daemon answers, not another one on the same socket.
    ucred peer{};
    socklen_t len = sizeof(peer);
    ok = ok && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.pid == m_pid;
    close(fd);
    if (ok) {
      m_started = true;
      break;
    }
    // alive() also reaps, so a daemon that dies at once, such as a binary that cannot be executed,
    // ends the wait early.
    if (!alive()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

DaemonProcess::~DaemonProcess() {
  if (m_pid > 0) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  // Unmounting and detaching loop devices take root, so other users skip this.
  if (geteuid() == 0) CleanUpUnder(m_dir.path());
}

bool DaemonProcess::RegisterStick(const std::string& loop_device,
                                  const std::string& image) const {
  // "/dev/loop7" gives a link named "loop7"; a name without a slash is used whole.
  const std::string link = m_emulated + "/" + loop_device.substr(loop_device.rfind('/') + 1);
  // symlink fails on an existing name, so an earlier registration of the same device is removed
  // first.
  unlink(link.c_str());
  return symlink(image.c_str(), link.c_str()) == 0;
}

bool DaemonProcess::alive() {
  if (m_pid <= 0) return false;
  int status;
  // WNOHANG returns 0 while the child runs. A pid back means it has ended and is now reaped, so
  // m_pid must be forgotten.
  pid_t r = waitpid(m_pid, &status, WNOHANG);
  if (r == m_pid) {
    m_pid = -1;
    return false;
  }
  return true;
}

// Allows about 30 seconds (3000 waits of 10 ms) for an orderly end. Returns the exit code, or -1
// when nothing was running, a signal ended the daemon or it had to be killed.
int DaemonProcess::Stop() {
  if (m_pid <= 0) return -1;
  kill(m_pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 3000; ++i) {
    pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      m_pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(m_pid, SIGKILL);
  waitpid(m_pid, &status, 0);
  m_pid = -1;
  return -1;
}

void DaemonProcess::Kill() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGKILL);
  waitpid(m_pid, nullptr, 0);
  m_pid = -1;
}

// Matching is by string prefix, so dir must be a specific absolute folder: an empty one would
// match every mount. The result counts what was found and acted on, without checking that each
// step worked.
int CleanUpUnder(const std::string& dir) {
  int cleaned = 0;
  // Mounts, deepest first: "id parent major:minor root mountpoint ..."
  std::vector<std::pair<std::string, std::string>> mounts;  // point, dev
  {
    FILE* f = fopen("/proc/self/mountinfo", "re");
    char line[4096];
    while (f != nullptr && fgets(line, sizeof(line), f) != nullptr) {
      char dev[64], point[2048];
      // From "36 35 0:52 / /tmp/x/drives rw" this takes dev "0:52" and point "/tmp/x/drives".
      if (sscanf(line, "%*s %*s %63s %*s %2047s", dev, point) == 2 &&
          std::string(point).rfind(dir, 0) == 0) {
        mounts.emplace_back(point, dev);
      }
    }
    if (f != nullptr) fclose(f);
  }
  // A mount inside another has the longer path, so sorting by length puts it before its parent.
  std::sort(mounts.begin(), mounts.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [point, dev] : mounts) {
    // A FUSE connection whose server is gone would hang the unmount. FUSE
    // file systems have anonymous numbers (0:N, N the connection); a mount
    // of a block device (7:N) names no connection.
    std::string minor = dev.substr(dev.find(':') + 1);
    // "0:52" leads to connections/52/abort, while "7:3" is left alone. For other anonymous file
    // systems there is normally no such entry, fopen fails and only the unmount follows.
    FILE* abort_file = dev.rfind("0:", 0) != 0 ? nullptr
        : fopen(("/sys/fs/fuse/connections/" + minor + "/abort").c_str(), "we");
    if (abort_file != nullptr) {
      fputs("1", abort_file);
      fclose(abort_file);
    }
    // MNT_DETACH takes the mount out of the tree even while something still uses it.
    umount2(point.c_str(), MNT_DETACH);
    ++cleaned;
  }
  // Loop devices over files under dir, and first the loop devices stacked
  // on those (plain partitions mapped at their offset).
  std::vector<std::string> under;
  for (int i = 0; i < 256; ++i) {
    std::string dev = "/dev/loop" + std::to_string(i);
    std::string backing = LoopBackingFile(dev);
    if (!backing.empty() && backing.rfind(dir, 0) == 0) under.push_back(dev);
  }
  // If loop4 lies over an image under dir and loop5 over /dev/loop4, the first pass finds loop4
  // and this one finds loop5. loop5 goes first because it holds loop4 open.
  for (int i = 0; i < 256; ++i) {
    std::string dev = "/dev/loop" + std::to_string(i);
    std::string backing = LoopBackingFile(dev);
    if (std::find(under.begin(), under.end(), backing) != under.end()) {
      DetachLoopDevice(dev);
      ++cleaned;
    }
  }
  for (const std::string& dev : under) {
    DetachLoopDevice(dev);
    ++cleaned;
  }
  return cleaned;
}

// True means SIGTERM was sent. The wait ends after about ten seconds either way, so a caller that
// needs the process gone should ask ProcessGone.
bool StopDaemonAt(const std::string& socket_path) {
  CControlClient client;
  if (client.Connect(socket_path) != STATUS_SUCCESS) return false;
  const int pid = client.PeerPid();
  client.Close();
  // A pid of 0 or below must not reach kill, which would signal a whole process group or more.
  if (pid <= 0 || kill(pid, SIGTERM) != 0) return false;
  for (int i = 0; i < 200 && !ProcessGone(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A zombie counts as gone: it has ended, but kill still finds it until its parent reaps it.
bool ProcessGone(int pid) {
  if (kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The name in parentheses may itself contain some, so the last one counts. In "812 (a) b) Z 1"
  // the state is two characters after it.
  size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// fn runs in a forked child, so its changes to memory are lost and only the low 8 bits of its
// result come back. 255 is reserved for a failed switch of user, so fn should return 0 to 254.
int RunAs(uid_t uid, gid_t gid, int (*fn)(void*), void* arg) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(255);
    _exit(fn(arg));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

}  // namespace sarvo::test
