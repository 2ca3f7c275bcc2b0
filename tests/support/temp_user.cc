// Accounts and groups made for one test and removed after it.
#include "tests/support/temp_user.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace sarvo::test {
namespace {

// Names unique across concurrent test processes: pid and a counter.
std::string FreshName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // The pid is cut to five digits to keep names short: svo and pid 1234567 give svo34567x0, then
  // svo34567x1. Without the x, pid 12 with counter 3 and pid 1 with counter 23 would both end in
  // 123.
  return prefix + std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
}

// argv[0] is the program, so argv must not be empty. A run that does not finish within its 60
// seconds gives -1, which callers testing for 0 treat as failure.
int RunTool(const std::vector<std::string>& argv) {
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  BoundedResult r = RunBounded(argv[0], args, {}, {}, std::chrono::seconds(60));
  return r.finished ? r.rc : -1;
}

// Looks in fixed folders, not in PATH; the first executable match wins, and an empty result means
// none was found.
std::string Tool(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/"}) {
    std::string path = std::string(dir) + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

}  // namespace

std::unique_ptr<TempUser> TempUser::Make(const std::string& prefix,
                                         const std::vector<std::string>& groups,
                                         std::string* why) {
  // Both checks come before the TempUser exists, so returning here runs no destructor and
  // therefore no tool.
  if (geteuid() != 0) {
    *why = "needs root to make a test user";
    return nullptr;
  }
  const std::string useradd = Tool("useradd");
  if (useradd.empty()) {
    *why = "needs useradd to make a test user";
    return nullptr;
  }
  std::unique_ptr<TempUser> user(new TempUser());
  user->m_name = FreshName(prefix);
  // -U gives the account a primary group of its own name, which is why the destructor looks for a
  // group called m_name.
  std::vector<std::string> argv{useradd, "-M", "-U", "-s", "/usr/sbin/nologin"};
  std::string list;
  // Groups a and b become a,b; with no groups the -G option is left out.
  for (const std::string& g : groups) list += (list.empty() ? "" : ",") + g;
  if (!list.empty()) {
    argv.push_back("-G");
    argv.push_back(list);
  }
  argv.push_back(user->m_name);
  if (RunTool(argv) != 0) {
    *why = "useradd " + user->m_name + " failed";
    return nullptr;
  }
  const passwd* pw = getpwnam(user->m_name.c_str());
  if (pw == nullptr) {
    *why = "the new user " + user->m_name + " is not known";
    RunTool({Tool("userdel"), user->m_name});
    return nullptr;
  }
  user->m_who.uid = pw->pw_uid;
  user->m_who.gid = pw->pw_gid;
  // The primary group is listed too, because a process that hands this list to setgroups ends up
  // with exactly these supplementary groups.
  user->m_who.groups.push_back(pw->pw_gid);
  for (const std::string& g : groups) {
    const group* gr = getgrnam(g.c_str());
    if (gr != nullptr) user->m_who.groups.push_back(gr->gr_gid);
  }
  return user;
}

TempUser::~TempUser() {
  // What the account left running would keep its uid alive after the name
  // is gone; end it first (pkill by uid).
  const std::string pkill = Tool("pkill");
  if (!pkill.empty()) RunTool({pkill, "-KILL", "-U", std::to_string(m_who.uid)});
  RunTool({Tool("userdel"), m_name});
  // userdel removes the user's own group when nobody else has it.
  if (getgrnam(m_name.c_str()) != nullptr) RunTool({Tool("groupdel"), m_name});
}

BoundedResult TempUser::Run(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& env, const std::string& input,
                            std::chrono::milliseconds bound) const {
  return RunBoundedAs(m_who, program, args, env, input, bound);
}

std::unique_ptr<TempGroup> TempGroup::Make(const std::string& prefix, std::string* why) {
  if (geteuid() != 0) {
    *why = "needs root to make a test group";
    return nullptr;
  }
  const std::string groupadd = Tool("groupadd");
  if (groupadd.empty()) {
    *why = "needs groupadd to make a test group";
    return nullptr;
  }
  std::unique_ptr<TempGroup> made(new TempGroup());
  made->m_name = FreshName(prefix);
  if (RunTool({groupadd, made->m_name}) != 0) {
    *why = "groupadd " + made->m_name + " failed";
    return nullptr;
  }
  const group* gr = getgrnam(made->m_name.c_str());
  if (gr == nullptr) {
    *why = "the new group is not known";
    RunTool({Tool("groupdel"), made->m_name});
    return nullptr;
  }
  made->m_gid = gr->gr_gid;
  return made;
}

// groupdel refuses a group that is some account's primary one. TempUser accounts have their own,
// so being listed as members here does not block the removal.
TempGroup::~TempGroup() { RunTool({Tool("groupdel"), m_name}); }

}  // namespace sarvo::test
