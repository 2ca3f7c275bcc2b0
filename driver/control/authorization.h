// Who may run which command: every control code belongs to one action
// class, and an authority answers per caller and class. Root is always
// allowed without asking; the global class is root's alone; a code not in
// the table is refused to everyone else.
//
//   read         lists and infos
//   mount        mounting and unmounting one's own volumes and images
//   layout       changing a disk's layout, passwords, names or header
//   other-users  unmounting or removing what another user mounted
//   global       settings of the whole daemon (the trace)
#ifndef SARVO_DRIVER_CONTROL_AUTHORIZATION_H_
#define SARVO_DRIVER_CONTROL_AUTHORIZATION_H_

#include <cstdint>

#include "driver/device/device_base.h"

namespace sarvo {

enum class AuthAction : uint8_t { kRead, kMount, kLayout, kOtherUsers, kGlobal };

struct AuthActionInfo {
  AuthAction action;
  const char* polkit_id;  // the polkit action asked for this class
  bool ask_polkit;        // false: root only, whatever polkit says
  bool without_polkit;    // granted to group members when no polkit runs
};

// The one table of action classes (kAuthActions[i].action == i).
inline constexpr AuthActionInfo kAuthActions[] = {
    {AuthAction::kRead, "org.sarvo.sarvod.read", true, true},
    {AuthAction::kMount, "org.sarvo.sarvod.mount", true, true},
    {AuthAction::kLayout, "org.sarvo.sarvod.layout", true, false},
    {AuthAction::kOtherUsers, "org.sarvo.sarvod.other-users", true, false},
    {AuthAction::kGlobal, "org.sarvo.sarvod.global", false, false},
};
const AuthActionInfo& ActionInfo(AuthAction action);

// The class of a control code; false for a code the table does not know.
// Unmounting and removing (plain volumes too) and checking start as kMount:
// whose volume it is decides whether kOtherUsers is asked as well.
// Formatting starts as kLayout; formatting an image the caller mounted is
// kMount (the file is the caller's own), another user's volume needs
// kOtherUsers as well.
bool ActionOfCode(uint32_t code, AuthAction* action);

enum class AuthDecision : uint8_t {
  kAllowed,
  kDenied,
  kChallengeFailed,  // polkit wanted a password that was not given
  kNoAnswer,         // the authority did not answer in time
};

// Answers for one non-root caller and one class. Implementations are
// called from several connection threads at once and must be thread-safe;
// one may wait for a person (a password dialog) but must end in bounded
// time.
class IAuthority {
 public:
  virtual ~IAuthority() = default;
  virtual AuthDecision Check(const RequestCaller& caller, AuthAction action) = 0;
};

// The daemon's rule around an authority: nullptr caller (a request made
// inside the daemon) and uid 0 are allowed without asking; the global
// class and a missing authority refuse everyone else.
AuthDecision Authorize(IAuthority* authority, const RequestCaller* caller, AuthAction action);

// True when the caller's primary or a supplementary group is gid.
bool CallerInGroup(const RequestCaller& caller, long gid);

// Without polkit: members of the daemon's group get the classes marked
// without_polkit (reading, their own mounts); nothing else.
class CGroupAuthority final : public IAuthority {
 public:
  explicit CGroupAuthority(long allowed_gid) : m_gid(allowed_gid) {}
  AuthDecision Check(const RequestCaller& caller, AuthAction action) override;

 private:
  long m_gid;  // -1: no group
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_CONTROL_AUTHORIZATION_H_
