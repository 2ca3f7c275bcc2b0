// The start-up folder decision and the root shell's trust in its pages.
#include "shell/core/startup.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "nwk/secure_path.h"
#include "shell/core/bundle.h"
#include "shell/core/page_policy.h"
#include "shell/core/paths.h"

namespace sarvo::shell {
namespace {

// The count covers the whole walk, folders included: entry 20001 refuses the tree.
constexpr int kMaxTreeEntries = 20000;  // an app tree is a few hundred files

// Every entry below the folder fd: root's, writable by nobody else, no
// links. Walked through descriptors, never by name from the top again.
bool TrustedBelow(int fd, const std::string& where, int* budget, std::string* why) {
  // A child folder arrives as an O_PATH descriptor, which cannot be listed, so "." is opened
  // through it for reading. This stays on the folder already checked even if its name is replaced
  // meanwhile. fdopendir takes dup_fd over and closedir releases it; it is closed by hand only
  // when fdopendir fails.
  const int dup_fd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
  if (dir == nullptr) {
    if (dup_fd >= 0) close(dup_fd);
    *why = where + ": cannot be listed";
    return false;
  }
  bool ok = true;
  while (ok) {
    dirent* e = readdir(dir);
    if (e == nullptr) break;
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    const std::string path = where + "/" + e->d_name;
    if (--*budget < 0) {
      *why = where + ": too many files to check";
      ok = false;
      break;
    }
    // O_PATH neither reads the entry nor blocks on a FIFO, and with O_NOFOLLOW it opens a link
    // itself, so fstat can report S_ISLNK. The link test comes first because a link's own mode
    // bits say nothing useful.
    const int child = openat(dirfd(dir), e->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (child < 0 || fstat(child, &st) != 0) {
      *why = path + ": cannot be read";
      ok = false;
    } else if (S_ISLNK(st.st_mode)) {
      *why = path + ": a symbolic link";
      ok = false;
    } else if (st.st_uid != 0) {
      *why = path + ": not owned by root";
      ok = false;
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      *why = path + ": writable by group or others";
      ok = false;
    } else if (S_ISDIR(st.st_mode)) {
      // child stays open during the recursion, so each level of depth holds two descriptors, this
      // one and the listing's.
      ok = TrustedBelow(child, path, budget, why);
    }
    if (child >= 0) close(child);
  }
  closedir(dir);
  return ok;
}

// Both folders stay empty in a refusal, so a caller that has unpacked a bundle must remove it
// before returning this.
StartupPlan Refuse(const std::string& message) {
  StartupPlan plan;
  plan.error = message;
  plan.exit_code = kExitUntrustedPage;
  return plan;
}

}  // namespace

bool IsTrustedPageTree(const std::string& path, std::string* why) {
  const int fd = nwk::OpenTrustedPath(path, nwk::TrustedKind::kFolder, why);
  if (fd < 0) return false;
  int budget = kMaxTreeEntries;
  // The walk starts from the descriptor just checked; the normalized path only names entries in
  // messages.
  const bool ok = TrustedBelow(fd, NormalizeLexical(path), &budget, why);
  close(fd);
  return ok;
}

std::string PageFile(const std::string& f_option, const std::string& base) {
  std::string page = StripQueryAndFragment(f_option);
  if (IsUrl(page)) {
    // The scheme is compared without regard to case. Every other URL gives "", which PlanStartup
    // treats as a refusal for root.
    if (g_ascii_strncasecmp(page.c_str(), "file:", 5) != 0) return "";
    // This also undoes percent-encoding, so %20 becomes a space and the check sees the real file
    // name.
    gchar* file = g_filename_from_uri(page.c_str(), nullptr, nullptr);
    if (file == nullptr) return "";
    page = file;
    g_free(file);
  } else {
    page = f_option.substr(0, f_option.find('#'));
  }
  return JoinLexical(base, page);
}

StartupPlan PlanStartup(const StartupInput& in) {
  StartupPlan plan;
  // Trust is checked for root only; any other user gets the folders as they are, and an empty
  // working folder means staying put.
  const bool root = in.euid == 0;
  if (!in.d_option.empty()) {
    plan.working_folder = JoinLexical(in.current_folder, in.d_option);
    std::string why;
    if (root && !IsTrustedPageTree(plan.working_folder, &why)) {
      return Refuse("sarvo: refused: as root, the folder given with -d must be root's alone (" +
                    why + ")");
    }
  } else {
    plan.bundle_folder = UnpackBundle(in.program);
    plan.working_folder = plan.bundle_folder;
    if (plan.working_folder.empty() && root) {
      // Never the current folder: it is usually the person's own.
      return Refuse(
          "sarvo: refused: as root, sarvo shows its own bundle or a folder given with -d "
          "that is root's alone; the bundle could not be unpacked");
    }
  }
  if (root && !in.f_option.empty()) {
    const std::string base = plan.working_folder.empty() ? in.current_folder : plan.working_folder;
    const std::string file = PageFile(in.f_option, base);
    // This text is shown when PageFile returns "", because the || then skips IsTrustedPath, which
    // would otherwise give the reason.
    std::string why = "only file pages";
    if (file.empty() || !nwk::IsTrustedPath(file, nwk::TrustedKind::kFile, &why)) {
      // The refusal does not carry bundle_folder, so nobody could remove the unpacked files later.
      if (!plan.bundle_folder.empty()) RemoveFolderTree(plan.bundle_folder);
      return Refuse("sarvo: refused: as root, the page given with -f must be root's alone (" +
                    why + ")");
    }
  }
  return plan;
}

}  // namespace sarvo::shell
