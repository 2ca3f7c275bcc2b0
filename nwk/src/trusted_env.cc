// Settings from the environment, filtered for a root process acting for
// another user.
#include "nwk/trusted_env.h"

#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "nwk/secure_path.h"

namespace nwk {
namespace {

// Decides whether a setting from the environment may be used when a root process works for another
// user. TrustedGetenv gathers the process ids with CurrentOrigin and passes them to
// TrustedGetenvFor, which returns the value as it is unless ActsForAnotherUser says otherwise. In
// that case RuleOf picks the rule for the name from kRules and ValuePasses applies it, using the
// path walk of secure_path.h for files and folders. A refused value comes back as null, as if it
// were unset, and a refusal with a reason is printed once per name.
struct RuleEntry {
  const char* name;
  SettingRule rule;
};

// Every variable the shell, the plug-ins and sarvoctl read as a setting.
constexpr RuleEntry kRules[] = {
    {"SARVO_CONTROL", SettingRule::kSocket},
    {"SARVO_STATE_DIR", SettingRule::kFolderOrCreatable},
    {"SARVO_DRIVES_ROOT", SettingRule::kFolderOrCreatable},
    {"SARVO_DRIVER_DIR", SettingRule::kFolderOrCreatable},
    {"SARVO_EMULATED_DIR", SettingRule::kFolderOrCreatable},
    {"SARVO_REGISTRY_DIR", SettingRule::kFolderOrCreatable},
    {"SARVO_WEBEXT_DIR", SettingRule::kFolder},
    {"SARVO_RUNTIME_DIR", SettingRule::kFolder},
    {"SARVO_HTTP_CAFILE", SettingRule::kFile},
    {"SARVO_URL_OPENER", SettingRule::kFile},
    {"SARVO_ELEVATE_COMMAND", SettingRule::kFile},
    {"SARVO_FS_TYPE", SettingRule::kName},
    {"SARVO_ZIP_CODEPAGE", SettingRule::kName},
    {"SARVO_HTTP_RECEIVE_TIMEOUT_MS", SettingRule::kNumber},
    // Who may use the daemon, and where usage reports go: never the
    // caller's choice.
    {"SARVO_GROUP", SettingRule::kNever},
    {"SARVO_ANALYTICS_ENDPOINT", SettingRule::kNever},
    {"TMPDIR", SettingRule::kTempFolder},
    {"XDG_RUNTIME_DIR", SettingRule::kFolder},
    {"XDG_CONFIG_HOME", SettingRule::kFolderOrCreatable},
    {"HOME", SettingRule::kFolder},
};

bool ParseUid(const std::string& text, uid_t* uid) {
  if (text.empty() || text.size() > 10) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  *uid = static_cast<uid_t>(value);
  return true;
}

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "/run/x.sock" gives "/run", and "/x.sock" gives "/".
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

void SayIgnoredOnce(const char* name, const std::string& why) {
  static std::mutex mutex;
  // The set is never deleted, so it can still be used while other static objects are being
  // destroyed at exit.
  static std::set<std::string>* said = new std::set<std::string>();
  std::lock_guard<std::mutex> lock(mutex);
  // insert reports false for a name already in the set, which keeps a setting that is read often
  // from filling stderr.
  if (!said->insert(name).second) return;
  fprintf(stderr, "sarvo: %s ignored (root acting for another user): %s\n", name, why.c_str());
}

}  // namespace

ProcessOrigin CurrentOrigin() {
  ProcessOrigin origin;
  origin.euid = geteuid();
  origin.ruid = getuid();
  const char* pkexec = getenv("PKEXEC_UID");
  const char* sudo = getenv("SUDO_UID");
  // The ids are kept as text, so that ActsForAnotherUser can tell a malformed value from root's
  // own id.
  origin.pkexec_uid = pkexec ? pkexec : "";
  origin.sudo_uid = sudo ? sudo : "";
  // The kernel sets AT_SECURE when the program gained rights at exec, for example through a
  // set-user-ID bit.
  origin.secure_exec = getauxval(AT_SECURE) != 0;
  return origin;
}

bool ActsForAnotherUser(const ProcessOrigin& origin) {
  // Without root's effective id the filter is off and values pass unchecked.
  if (origin.euid != 0) return false;
  if (origin.ruid != 0 || origin.secure_exec) return true;
  // Anything in these but root's own id counts as another user: a value
  // that does not parse is not taken for root.
  uid_t uid = 0;
  if (!origin.pkexec_uid.empty() && (!ParseUid(origin.pkexec_uid, &uid) || uid != 0)) return true;
  // Under sudo both process ids are 0, so only this variable shows the caller: "1000" counts as
  // another user, "0" does not.
  if (!origin.sudo_uid.empty() && (!ParseUid(origin.sudo_uid, &uid) || uid != 0)) return true;
  return false;
}

SettingRule RuleOf(const std::string& name) {
  for (const RuleEntry& entry : kRules) {
    if (name == entry.name) return entry.rule;
  }
  // A name not in the table is refused, so a new setting needs an entry in kRules or it is ignored
  // whenever the filter is on.
  return SettingRule::kNever;
}

bool ValuePasses(SettingRule rule, const std::string& value, std::string* why) {
  why->clear();
  switch (rule) {
    case SettingRule::kFolder:
      return IsTrustedPath(value, TrustedKind::kFolder, why);
    case SettingRule::kTempFolder:
      return IsTrustedPath(value, TrustedKind::kTempFolder, why);
    case SettingRule::kFolderOrCreatable:
      return IsTrustedOrCreatableFolder(value, why);
    case SettingRule::kFile:
      return IsTrustedPath(value, TrustedKind::kFile, why);
    case SettingRule::kSocket: {
      // The folder decides who can put a socket under that name; once it
      // is trusted, the name is looked at as it is.
      if (value.empty() || value[0] != '/' || value.back() == '/') {
        *why = value + ": not an absolute path";
        return false;
      }
      // The folder may itself be missing still, as long as the folder above the gap passes the
      // walk and is not sticky.
      if (!IsTrustedOrCreatableFolder(Parent(value), why)) return false;
      struct stat st {};
      if (lstat(value.c_str(), &st) != 0) return errno == ENOENT;  // the daemon makes it
      // lstat does not follow links, so a link under this name fails the test even if it points to
      // a socket.
      if (!S_ISSOCK(st.st_mode) || st.st_uid != 0) {
        *why = value + ": not a socket made by root";
        return false;
      }
      return true;
    }
    case SettingRule::kName: {
      // The allowed characters include no slash, and a leading dot is refused, so the value cannot
      // climb out of a folder when used as a file name: "cp437" passes, "../x" does not.
      bool ok = !value.empty() && value.size() <= 64 && value[0] != '.';
      for (char c : value) {
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.');
      }
      if (!ok) *why = "not a plain name";
      return ok;
    }
    case SettingRule::kNumber: {
      // Nine digits make at most 999999999, which fits in a 32-bit int. A sign or a space fails
      // the digit test.
      bool ok = !value.empty() && value.size() <= 9;
      for (char c : value) ok = ok && c >= '0' && c <= '9';
      if (!ok) *why = "not a number";
      return ok;
    }
    case SettingRule::kNever:
      *why = "never taken from the environment here";
      return false;
  }
  // Reached only when no case matched; the value is then refused.
  return false;
}

const char* TrustedGetenvFor(const ProcessOrigin& origin, const char* name, std::string* why) {
  why->clear();
  const char* value = getenv(name);
  // Unset and empty are treated alike, and why stays empty, so TrustedGetenv prints nothing for
  // them.
  if (value == nullptr || *value == '\0') return nullptr;
  if (!ActsForAnotherUser(origin)) return value;
  // The pointer leads into the environment itself: the caller must not free it, and changing the
  // variable later may invalidate it.
  return ValuePasses(RuleOf(name), value, why) ? value : nullptr;
}

const char* TrustedGetenv(const char* name) {
  std::string why;
  const char* value = TrustedGetenvFor(CurrentOrigin(), name, &why);
  // A non-empty why tells a refused value from one that was not set.
  if (value == nullptr && !why.empty()) SayIgnoredOnce(name, why);
  return value;
}

}  // namespace nwk
