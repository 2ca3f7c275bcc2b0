// Loop devices' answers to LOOP_GET_STATUS64 in memory, for made-up /sys
// trees: what each loop device says its backing file is, and which ones
// were asked (a loop device whose backing file lies on a file system that
// does not answer must never be).
#ifndef SARVO_TESTS_SUPPORT_FAKE_LOOPS_H_
#define SARVO_TESTS_SUPPORT_FAKE_LOOPS_H_

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <map>
#include <set>
#include <string>

#include "driver/platform/device_usage.h"

namespace sarvo::test {

class FakeLoops final : public ILoopStatus {
 public:
  bool BackingId(const std::string& name, LoopBackingId* id) const override {
    asked_.insert(name);
    auto it = answers_.find(name);
    if (it == answers_.end()) return false;
    *id = it->second;
    return true;
  }
  // The loop device says it is backed by a file (its device and inode)...
  void File(const std::string& name, const struct stat& st) {
    answers_[name] = LoopBackingId{st.st_dev, st.st_ino, 0};
  }
  // ... or by a device node (the node's own device and inode do not matter).
  void Device(const std::string& name, dev_t rdev) {
    answers_[name] = LoopBackingId{makedev(0, 5), 1000 + answers_.size(), rdev};
  }
  bool Asked(const std::string& name) const { return asked_.count(name) != 0; }
  const std::set<std::string>& asked() const { return asked_; }
  void Forget() { asked_.clear(); }

 private:
  std::map<std::string, LoopBackingId> answers_;
  mutable std::set<std::string> asked_;
};

}  // namespace sarvo::test

#endif  // SARVO_TESTS_SUPPORT_FAKE_LOOPS_H_
