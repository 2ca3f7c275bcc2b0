/*
 * Decides what plug-in code a root process loads, from the owner and mode of the resolved path and
 * of each folder up to "/". The scan applies the folder check at every level it enters and the
 * file check to each ".so" it finds, and reports refusals on stderr. For other users both checks
 * answer true at once and leave *why untouched.
 */
#include "shell/core/plugin_trust.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "nwk/plugin_manage.h"
#include "shell/core/paths.h"

namespace sarvo::shell {
namespace {

// Callers pass a resolved path, so a symbolic link found by lstat here appeared after resolving;
// it fails either type test.
bool SafeEntry(const std::string& path, bool folder, std::string* why) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    *why = path + ": cannot be read";
    return false;
  }
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    *why = path + (folder ? ": not a folder" : ": not a regular file");
    return false;
  }
  if (st.st_uid != 0) {
    *why = path + ": not owned by root";
    return false;
  }
  // In a sticky folder, users cannot rename or delete entries that others own, so mode 1777 passes
  // where 0775 fails.
  const bool sticky = folder && (st.st_mode & S_ISVTX);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky) {
    *why = path + ": writable by group or others";
    return false;
  }
  return true;
}

bool SafeAncestors(const std::string& resolved, std::string* why) {
  // The path is absolute, so DirName reaches "/" in the end; "/" itself is checked before the loop
  // returns.
  for (std::string dir = DirName(resolved);; dir = DirName(dir)) {
    if (!SafeEntry(dir, true, why)) return false;
    if (dir == "/") return true;
  }
}

std::string Resolve(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

}  // namespace

bool IsTrustedPluginFile(const std::string& path, unsigned euid, std::string* why) {
  if (euid != 0) return true;
  const std::string resolved = Resolve(path);
  if (resolved.empty()) {
    *why = path + ": cannot be resolved";
    return false;
  }
  return SafeEntry(resolved, false, why) && SafeAncestors(resolved, why);
}

bool IsTrustedFolder(const std::string& path, unsigned euid, std::string* why) {
  if (euid != 0) return true;
  const std::string resolved = Resolve(path);
  if (resolved.empty()) {
    *why = path + ": cannot be resolved";
    return false;
  }
  return SafeEntry(resolved, true, why) && (resolved == "/" || SafeAncestors(resolved, why));
}

void ScanTrustedPluginFolder(const std::string& folder) {
  std::string why;
  if (!IsTrustedFolder(folder, geteuid(), &why)) {
    // A folder that does not exist is passed over silently.
    if (access(folder.c_str(), F_OK) == 0) fprintf(stderr, "sarvo: plug-ins refused: %s\n", why.c_str());
    return;
  }
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat st {};
    // lstat keeps the scan from descending into linked folders, and so from looping. A link named
    // "*.so" is still offered, and the check looks at its target.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ScanTrustedPluginFolder(path);
    } else if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) {
      if (IsTrustedPluginFile(path, geteuid(), &why)) {
        nwk::LoadPluginFile(path);
      } else {
        fprintf(stderr, "sarvo: plug-in refused: %s\n", why.c_str());
      }
    }
  }
  closedir(dir);
}

}  // namespace sarvo::shell
