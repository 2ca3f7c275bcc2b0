// Runs a program as a test's child with a bound on its time: its output is
// collected while it runs, and a child still running at the bound is killed.
#ifndef SARVO_TESTS_SUPPORT_BOUNDED_RUN_H_
#define SARVO_TESTS_SUPPORT_BOUNDED_RUN_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace sarvo::test {

struct BoundedResult {
  bool finished = false;  // ended within the bound
  int rc = -1;            // its exit code when it ended by exiting
  std::string out, err;
};

// True once the child has exited (reaped) within the wait given.
bool WaitForChild(pid_t pid, std::chrono::milliseconds wait, int* status = nullptr);

// Runs program with args and the extra environment entries (NAME=value),
// input on its standard input, in a session of its own (no controlling
// terminal: questions cannot be answered). A child still running after
// bound is killed; one that cannot die (stuck in the kernel) goes to
// *leftovers when given, to be reaped later.
BoundedResult RunBounded(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const std::string& input,
                         std::chrono::milliseconds bound, std::vector<pid_t>* leftovers = nullptr);

// Whom a child runs as: groups, group and user are set before it starts
// (the caller must be root); the environment is emptied but for env.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// RunBounded as another user: the child has only PATH and the given env.
BoundedResult RunBoundedAs(const RunAs& who, const std::string& program,
                           const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::string& input,
                           std::chrono::milliseconds bound);

}  // namespace sarvo::test

#endif  // SARVO_TESTS_SUPPORT_BOUNDED_RUN_H_
