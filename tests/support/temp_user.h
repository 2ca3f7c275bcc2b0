// A real non-root account made for one test and removed after it, for tests
// of who may do what. Needs root and useradd; Make says why it could not.
#ifndef SARVO_TESTS_SUPPORT_TEMP_USER_H_
#define SARVO_TESTS_SUPPORT_TEMP_USER_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/bounded_run.h"

namespace sarvo::test {

class TempUser {
 public:
  // A new account named <prefix><number> without home or login shell, in
  // the named supplementary groups (which must exist). nullptr and *why
  // when it cannot be made (not root, no useradd, no such group).
  static std::unique_ptr<TempUser> Make(const std::string& prefix,
                                        const std::vector<std::string>& groups,
                                        std::string* why);
  // Ends what still runs as the account, then removes it and its group.
  ~TempUser();
  TempUser(const TempUser&) = delete;
  TempUser& operator=(const TempUser&) = delete;

  const std::string& name() const { return m_name; }
  uid_t uid() const { return m_who.uid; }
  gid_t gid() const { return m_who.gid; }
  const RunAs& who() const { return m_who; }

  // Runs program as this account (environment: PATH and env only).
  BoundedResult Run(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {}, const std::string& input = {},
                    std::chrono::milliseconds bound = std::chrono::minutes(2)) const;

 private:
  TempUser() = default;
  std::string m_name;
  RunAs m_who;
};

// Makes a group for a test and removes it after (groupadd/groupdel).
class TempGroup {
 public:
  static std::unique_ptr<TempGroup> Make(const std::string& prefix, std::string* why);
  ~TempGroup();
  TempGroup(const TempGroup&) = delete;
  TempGroup& operator=(const TempGroup&) = delete;
  const std::string& name() const { return m_name; }
  gid_t gid() const { return m_gid; }

 private:
  TempGroup() = default;
  std::string m_name;
  gid_t m_gid = 0;
};

}  // namespace sarvo::test

#endif  // SARVO_TESTS_SUPPORT_TEMP_USER_H_
