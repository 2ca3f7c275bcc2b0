// A test's child program, run with a bound on its time.
#include "tests/support/bounded_run.h"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

namespace sarvo::test {

using Clock = std::chrono::steady_clock;

// True once the child has exited (reaped) within the wait given.
bool WaitForChild(pid_t pid, std::chrono::milliseconds wait, int* status) {
  // The child is checked before the deadline is, so a wait of zero still makes one attempt.
  const auto deadline = Clock::now() + wait;
  int local = 0;
  for (;;) {
    const pid_t done = waitpid(pid, status != nullptr ? status : &local, WNOHANG);
    // ECHILD means there is no such child left to wait for, as when it was reaped earlier; *status
    // is not written then.
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

// Both public functions end here. A null who keeps the caller's user and environment, with env
// added on top.
BoundedResult Run(const RunAs* who, const std::string& program,
                  const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& input, std::chrono::milliseconds bound,
                  std::vector<pid_t>* leftovers) {
  BoundedResult result;
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return result;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child must not keep the write end of its own input, or it would never see end of file
    // there.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    setsid();
    if (who != nullptr) {
      clearenv();
      putenv(const_cast<char*>("PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"));
      // The user goes last: once root is given up, setting the groups and the group would be
      // refused.
      if (setgroups(who->groups.size(), who->groups.data()) != 0 || setgid(who->gid) != 0 ||
          setuid(who->uid) != 0) {
        // Shows up as rc 126, apart from the 127 of a program that could not be started.
        _exit(126);
      }
    }
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // With the parent's copies of the write ends closed, end of file arrives once the child side has
  // closed its own.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
  }
  close(in[1]);
  const auto deadline = Clock::now() + bound;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&result.out, &result.err};
  int open_fds = 2;
  // Both pipes are drained together, so a child filling one cannot block while the other is being
  // read. A grandchild that holds a pipe open keeps this going until the bound, even after the
  // child has exited.
  while (open_fds > 0 && Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // At least 1 ms, since a negative timeout would make poll wait without limit.
    if (poll(fds, 2, static_cast<int>(std::max<int64_t>(left.count(), 1))) < 0 && errno != EINTR) {
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        texts[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The exit shares the same bound: if output ends after 300 ms of 1000, about 700 ms remain. With
  // nothing left, one check is still made.
  result.finished = WaitForChild(pid, std::max(left, std::chrono::milliseconds(0)), &status);
  for (const pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  if (!result.finished) {
    // Output gathered so far stays in the result, and rc stays -1.
    kill(pid, SIGKILL);
    if (!WaitForChild(pid, std::chrono::seconds(2)) && leftovers != nullptr) {
      leftovers->push_back(pid);
    }
    return result;
  }
  // A child ended by a signal counts as finished, with rc -1.
  result.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace

BoundedResult RunBounded(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const std::string& input,
                         std::chrono::milliseconds bound, std::vector<pid_t>* leftovers) {
  return Run(nullptr, program, args, env, input, bound, leftovers);
}

BoundedResult RunBoundedAs(const RunAs& who, const std::string& program,
                           const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::string& input,
                           std::chrono::milliseconds bound) {
  return Run(&who, program, args, env, input, bound, nullptr);
}

}  // namespace sarvo::test
