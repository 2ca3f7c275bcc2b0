// Opening a link outside the shell: only http, https and mailto, handed to
// the desktop's opener (xdg-open, or SARVO_URL_OPENER) as the desktop user,
// never as root: a root shell runs it as the user from PKEXEC_UID or
// SUDO_UID, else as nobody.
#ifndef SARVO_SHELL_CORE_OPENER_H_
#define SARVO_SHELL_CORE_OPENER_H_

#include <string>
#include <sys/types.h>

namespace sarvo::shell {

// True when the URI's scheme may be opened outside.
bool IsOpenableOutside(const std::string& uri);
// The user a root process runs the opener as (from env values; empty
// values mean unset). Non-root processes run it as themselves.
uid_t DesktopUser(uid_t euid, const char* pkexec_uid, const char* sudo_uid);
// Starts the opener for uri without waiting; false when refused or it
// cannot be started.
bool OpenOutside(const std::string& uri);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_CORE_OPENER_H_
