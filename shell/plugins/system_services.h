// What the system plug-in asks of the operating system, behind one class so
// tests can replace a part (the administrator answer, ending the process):
// the administrator check (effective uid 0), starting programs with an argv
// (posix_spawn, never a shell) and documents with the desktop's opener as
// the desktop user (never root), power and lock through logind on the
// system bus, the monitor off through DPMS, the XDG folders and locales.
#ifndef SARVO_SHELL_PLUGINS_SYSTEM_SERVICES_H_
#define SARVO_SHELL_PLUGINS_SYSTEM_SERVICES_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace sarvo::shell {

// Settings (environment): the elevation command (default "pkexec") and the
// desktop's opener (default "xdg-open").
inline constexpr const char* kElevateCommandSetting = "SARVO_ELEVATE_COMMAND";
inline constexpr const char* kOpenerSetting = "SARVO_URL_OPENER";

enum class PowerAction { kReboot, kPowerOff, kSuspend, kHibernate };

class CSystemServices {
 public:
  virtual ~CSystemServices() = default;

  // Whether this process has administrator rights (effective uid 0).
  virtual bool IsAdministrator();
  // Ends the process after an elevated copy was started (the shell quits
  // its main loop with code 0).
  virtual void EndProcess();

  // Starts argv[0] (a path, or a name looked up in PATH) with argv and the
  // working folder (empty: this one), in env ("NAME=value" entries; nullptr:
  // this process's environment). The pid, or -1 with errno set.
  virtual pid_t SpawnProgram(const std::vector<std::string>& argv, const std::string& folder,
                             const std::vector<std::string>* env = nullptr);
  // Opens a document or URL with the desktop's opener, run as the desktop
  // user when this process is root. The opener's pid, or -1.
  virtual pid_t OpenDocument(const std::string& target, const std::string& folder);
  // Calls done(exit code) on the UI thread's main context when pid ends
  // (the child is reaped in any case). Signals give 128 + the number.
  virtual void WatchChild(pid_t pid, std::function<void(uint32_t code)> done);

  // logind (org.freedesktop.login1) on the system bus; false when the call
  // fails or no bus answers.
  virtual bool Power(PowerAction action);
  // Session.Lock of this process's session (XDG_SESSION_ID, else the
  // session of this pid).
  virtual bool LockSession();
  // DPMS off on the X display when the extension is there.
  virtual bool MonitorOff();

  // The desktop user's home, and one of its XDG user folders ("DESKTOP",
  // "DOCUMENTS") from user-dirs.dirs with the usual fallbacks. Empty when
  // unknown.
  virtual std::string DesktopUserHome();
  std::string UserFolder(const char* key);
  // The owner a file written for the desktop user gets (-1: leave as is).
  virtual uid_t DesktopUserId();
};

// The parts of a POSIX locale name as "ll-CC" ("zh_CN.UTF-8" -> "zh-CN");
// empty when it has no country ("C", "POSIX", "en").
std::string LanguageTag(const std::string& locale);
// The locale of the system (LANG of /etc/default/locale or /etc/locale.conf)
// and of the user (LC_ALL, LC_MESSAGES, LANG).
std::string SystemLocaleName();
std::string UserLocaleName();

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_SYSTEM_SERVICES_H_
