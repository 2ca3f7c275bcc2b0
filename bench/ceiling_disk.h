// One pass-through FUSE disk for the ceiling measurements, set up as the
// daemon sets up a partition's: a stick (a file with a direct-I/O loop
// device), the fuse_ceiling server serving it as the file "disk" of its own
// FUSE mount, and a direct-I/O loop device over that file. Used by
// mount_bench and by fuse_ceiling's own check. Everything it makes lives
// under its folder and is removed by Stop, however far Start got.
#ifndef SARVO_BENCH_CEILING_DISK_H_
#define SARVO_BENCH_CEILING_DISK_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/platform/loop_device.h"
#include "tests/support/uring_switch.h"

namespace sarvo {

struct CeilingOptions {
  std::string mode = "classic";  // classic or uring
  bool xts = false;              // encrypt on the way to the stick
  int threads = 16;              // classic: receiving threads
  std::vector<std::string> extra;  // further server options
};

class CCeilingDisk {
 public:
  CCeilingDisk() = default;
  CCeilingDisk(const CCeilingDisk&) = delete;
  CCeilingDisk& operator=(const CCeilingDisk&) = delete;
  ~CCeilingDisk() { Stop(); }

  // Makes dir (which must not exist) with a stick of bytes, starts server
  // (the fuse_ceiling binary) on it and attaches the disk's loop device.
  // False with error() set when any step fails; Stop then cleans up.
  bool Start(const std::string& server, const std::string& dir, uint64_t bytes,
             const CeilingOptions& options) {
    m_dir = dir;
    if (mkdir(dir.c_str(), 0700) != 0) return Fail("cannot make " + dir);
    m_stick = dir + "/stick.img";
    m_mount = dir + "/mnt";
    const int fd = open(m_stick.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Fail("cannot make " + m_stick);
    const bool sized = ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    close(fd);
    if (!sized) return Fail("cannot size " + m_stick);
    LoopAttachOptions direct;
    direct.direct_io = true;
    if (AttachLoopDevice(m_stick, direct, &m_stick_loop) != STATUS_SUCCESS) {
      return Fail("no loop device for the stick");
    }
    if (mkdir(m_mount.c_str(), 0700) != 0) return Fail("cannot make " + m_mount);
    CUringSwitch uring;
    if (options.mode == "uring") {
      const std::string why = uring.TurnOn();
      if (!why.empty()) return Fail(why);
    }
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return Fail("no pipe");
    std::vector<std::string> argv = {server, "serve", "--backing", m_stick_loop, "--mount", m_mount,
                                     "--size", std::to_string(bytes), "--mode", options.mode,
                                     "--threads", std::to_string(options.threads),
                                     "--ready-fd", std::to_string(ready[1])};
    if (options.xts) argv.push_back("--xts");
    argv.insert(argv.end(), options.extra.begin(), options.extra.end());
    m_pid = fork();
    if (m_pid == 0) {
      fcntl(ready[1], F_SETFD, 0);  // kept across exec
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(ready[1]);
    std::string line;
    pollfd p{ready[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline &&
           poll(&p, 1, 100) >= 0) {
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      char c[256];
      const ssize_t n = read(ready[0], c, sizeof(c));
      if (n <= 0) break;
      line.append(c, static_cast<size_t>(n));
    }
    close(ready[0]);
    uring.Restore();  // the connection has io_uring from its INIT on
    if (line.rfind("ready", 0) != 0) {
      while (!line.empty() && line.back() == '\n') line.pop_back();
      return Fail(line.empty() ? "the server did not start" : line);
    }
    LoopAttachOptions upper;
    upper.direct_io = true;
    if (AttachLoopDevice(m_mount + "/disk", upper, &m_loop) != STATUS_SUCCESS) {
      return Fail("no loop device over the FUSE file");
    }
    return true;
  }

  // Detaches the loop devices, stops the server (its mount with it) and
  // removes the folder. Safe to call again.
  void Stop() {
    if (!m_loop.empty()) DetachLoopDevice(m_loop);
    m_loop.clear();
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      bool gone = false;
      for (int i = 0; i < 100 && !gone; ++i) {
        gone = waitpid(m_pid, nullptr, WNOHANG) == m_pid;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!gone) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
      }
      m_pid = -1;
    }
    // A server that died leaves its mount behind.
    if (!m_mount.empty()) umount2(m_mount.c_str(), MNT_DETACH);
    if (!m_stick_loop.empty()) DetachLoopDevice(m_stick_loop);
    m_stick_loop.clear();
    if (!m_dir.empty()) {
      unlink(m_stick.c_str());
      rmdir(m_mount.c_str());
      rmdir(m_dir.c_str());
      m_dir.clear();
    }
  }

  const std::string& device() const { return m_loop; }        // the disk's loop device
  const std::string& stick() const { return m_stick_loop; }   // the stick's
  pid_t pid() const { return m_pid; }
  const std::string& error() const { return m_error; }

 private:
  bool Fail(const std::string& why) {
    m_error = why;
    return false;
  }

  std::string m_dir, m_stick, m_mount, m_stick_loop, m_loop, m_error;
  pid_t m_pid = -1;
};

}  // namespace sarvo

#endif  // SARVO_BENCH_CEILING_DISK_H_
