// Settings read from the environment, as a root process acting for another
// user must read them. A shell raised by pkexec or sudo, or sarvoctl run
// with sudo, keeps running for the person who started it, and that person's
// environment must not choose what root loads, runs, deletes or trusts. Such
// a process honours a setting only when its value passes the rule of its
// name (a folder or file owned by root that nobody else can write, all the
// way up; a plain name; a number) and ignores it otherwise, saying so on
// standard error once. Any other process (a user's own, root's own) reads
// the environment as it is. Thread-safe as getenv is.
#ifndef NWK_TRUSTED_ENV_H_
#define NWK_TRUSTED_ENV_H_

#include <sys/types.h>

#include <string>

namespace nwk {

// Who this process runs for.
struct ProcessOrigin {
  uid_t euid = 0;
  uid_t ruid = 0;
  std::string pkexec_uid;  // PKEXEC_UID as pkexec set it ("" without)
  std::string sudo_uid;    // SUDO_UID as sudo set it ("" without)
  bool secure_exec = false;  // the kernel's AT_SECURE (set-user-ID start)
};
ProcessOrigin CurrentOrigin();
// True for euid 0 when the real user is not root, the start was set-user-ID,
// or pkexec or sudo say a user other than root started it.
bool ActsForAnotherUser(const ProcessOrigin& origin);

// The rule a setting's value must pass in such a process.
enum class SettingRule {
  kFolder,            // a trusted folder
  kFolderOrCreatable, // a trusted folder, or one only root could make
  kTempFolder,        // a trusted folder or a root-owned sticky one
  kFile,              // a trusted regular file
  kSocket,            // in a folder only root could make; a root-owned socket if there
  kName,              // letters, digits, '-', '_', '.' (not leading), at most 64
  kNumber,            // decimal digits, at most 9
  kNever,             // never honoured
};
// The rule of a variable; every SARVO_* name not in the table is kNever.
SettingRule RuleOf(const std::string& name);
// True when value passes rule; *why says why not.
bool ValuePasses(SettingRule rule, const std::string& value, std::string* why);

// getenv(name) for this process: nullptr for an unset or empty variable,
// and for one a process acting for another user must not honour.
const char* TrustedGetenv(const char* name);
// The same decision for a given origin (tests).
const char* TrustedGetenvFor(const ProcessOrigin& origin, const char* name, std::string* why);

}  // namespace nwk

#endif  // NWK_TRUSTED_ENV_H_
