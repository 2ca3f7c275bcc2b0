// Lexical paths, relative-path resolution and the page location rule.
#include "shell/core/paths.h"

#include <glib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "common/defaults.h"
#include "nwk/trusted_env.h"

namespace sarvo::shell {

// Keeps a stack of parts, which ".." pops: "/a/./b//../c" pushes a and b, drops b, pushes c and
// gives "/a/c". The file system is not asked, so links are not followed.
std::string NormalizeLexical(const std::string& path) {
  if (path.empty()) return path;
  const bool absolute = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // i may equal the size once, after a trailing slash; that last part is empty and is skipped.
  // Otherwise j + 1 steps past the end and stops the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      // A ".." already kept cannot be popped, so "../../x" keeps both, while "/../x" drops its
      // ".." and gives "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // "a/.." leaves no part and becomes "."; an empty input has already been returned as empty.
  return out.empty() ? "." : out;
}

std::string JoinLexical(const std::string& base, const std::string& rel) {
  if (!rel.empty() && rel[0] == '/') return NormalizeLexical(rel);
  // base must not be empty: with "x" it would give the absolute "/x".
  return NormalizeLexical(base + "/" + rel);
}

bool IsUnder(const std::string& path, const std::string& root) {
  if (root.empty() || path.empty()) return false;
  if (root == "/") return path[0] == '/';
  // The '/' after the root's length keeps "/a/bc" from counting as below "/a/b". The root "/"
  // needs its own case above, since it already ends in that slash.
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// Only cuts the text: "/a/b/" gives "/a/b", so clean the path first where that matters. "/" gives
// itself, which a walk upwards can use as its end.
std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsUrl(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (g_ascii_isalnum(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  return i >= 2 && i < s.size() && s[i] == ':' && g_ascii_isalpha(s[0]);
}

std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string, so a final "%4" stays as it is. "%41" gives 4 * 16 +
    // 1 = 65, an 'A'. Decoded text is not decoded again: "%2541" ends as "%41".
    if (s[i] == '%' && i + 2 < s.size() && g_ascii_isxdigit(s[i + 1]) &&
        g_ascii_isxdigit(s[i + 2])) {
      out += static_cast<char>(g_ascii_xdigit_value(s[i + 1]) * 16 +
                               g_ascii_xdigit_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string ResolveAgainstPage(const std::string& path, const std::string& page_location) {
  if (IsUrl(path) || (!path.empty() && path[0] == '/')) return path;
  const std::string location = PercentDecode(page_location);
  if (g_ascii_strncasecmp(location.c_str(), "file://", 7) == 0) {
    std::string file = location.substr(7);
    const size_t cut = file.find_first_of("?#");
    if (cut != std::string::npos) file = file.substr(0, cut);
    // file://host/path: only the local host is ours.
    if (file.empty() || file[0] != '/') return std::string();
    return JoinLexical(DirName(NormalizeLexical(file)), path);
  }
  if (g_ascii_strncasecmp(location.c_str(), "http://", 7) == 0 ||
      g_ascii_strncasecmp(location.c_str(), "https://", 8) == 0) {
    return std::string();
  }
  return path;
}

// The fragment is set aside first, because g_filename_to_uri would escape its '#' as "%23". That
// call also fails on a relative path, which gives an empty string here.
std::string FileUri(const std::string& path_with_fragment) {
  const size_t hash = path_with_fragment.find('#');
  const std::string file = path_with_fragment.substr(0, hash);
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  if (uri == nullptr) return std::string();
  std::string out = uri;
  g_free(uri);
  if (hash != std::string::npos) out += path_with_fragment.substr(hash);
  return out;
}

static bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first source that applies decides alone. If the working folder has a "resource" folder
// without an index.html, the result is nothing; the program folder is not tried after that.
std::optional<PageResult> ChoosePage(const PageChoice& choice) {
  PageResult result;
  std::string page;
  std::string base = choice.working_folder;
  if (!choice.creation_param.empty()) {
    page = choice.creation_param;
  } else if (!choice.f_option.empty()) {
    page = choice.f_option;
  } else if (IsFolder(JoinLexical(choice.working_folder, "resource"))) {
    page = JoinLexical(choice.working_folder, "resource/index.html");
  } else {
    page = JoinLexical(choice.program_folder, "resource/index.html");
    result.change_folder = choice.program_folder;
    base = choice.program_folder;
  }
  // A URL is returned as given, with no test that it exists.
  if (IsUrl(page)) {
    result.uri = page;
    return result;
  }
  const size_t hash = page.find('#');
  std::string file = JoinLexical(base, page.substr(0, hash));
  struct stat st {};
  if (stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  if (hash != std::string::npos) file += page.substr(hash);
  result.uri = FileUri(file);
  if (result.uri.empty()) return std::nullopt;
  return result;
}

std::string WebExtensionFolder(const std::string& program_folder) {
  const char* setting = nwk::TrustedGetenv("SARVO_WEBEXT_DIR");
  if (setting != nullptr) return setting;
  if (program_folder == kInstalledBinDir) return kInstalledWebextDir;
  return JoinLexical(program_folder, "webext");
}

}  // namespace sarvo::shell
