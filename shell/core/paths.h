// Path rules of the shell: lexical joining (Linux does not collapse
// "file/../x" when file is not a folder, so paths are joined and cleaned as
// text), resolving a plug-in's relative path against the current page, and
// the page location rule of a new window.
#ifndef SARVO_SHELL_CORE_PATHS_H_
#define SARVO_SHELL_CORE_PATHS_H_

#include <optional>
#include <string>

namespace sarvo::shell {

// Collapses "//", "." and ".." as text; ".." at the root stays at the root.
// A relative path stays relative (leading ".." kept).
std::string NormalizeLexical(const std::string& path);
// rel when it is absolute, else base/rel; both cleaned lexically.
std::string JoinLexical(const std::string& base, const std::string& rel);
// True when path is root or lies below it (both absolute and clean).
bool IsUnder(const std::string& path, const std::string& root);
// The folder part of an absolute path ("/a/b" -> "/a", "/a" -> "/").
std::string DirName(const std::string& path);
// True for "scheme:..." with a scheme of two or more letters.
bool IsUrl(const std::string& s);
// Decodes %XX escapes; invalid escapes stay as they are.
std::string PercentDecode(const std::string& s);

// A relative path given by a plug-in, resolved against the page location:
// URLs and absolute paths unchanged; a file: page gives the page's folder
// joined with path (query and fragment play no part); an http(s) page gives
// an empty string; any other location gives path unchanged.
std::string ResolveAgainstPage(const std::string& path, const std::string& page_location);

// Inputs of the page location rule.
struct PageChoice {
  std::string creation_param;  // empty: none
  std::string f_option;        // empty: none
  std::string working_folder;  // absolute
  std::string program_folder;  // absolute
};
struct PageResult {
  std::string uri;             // what the view loads
  std::string change_folder;   // non-empty: make this the working folder first
};
// The page of a new window, or nothing when the chosen page is a path and
// the part before its first '#' is not an existing file.
std::optional<PageResult> ChoosePage(const PageChoice& choice);
// A file path (with an optional #fragment) as a file: URI.
std::string FileUri(const std::string& path_with_fragment);

// The folder of the web-process extension: SARVO_WEBEXT_DIR when set, the
// installed one for a program in the installed program folder, else the
// folder "webext" beside the program (a build tree, an unpacked copy).
std::string WebExtensionFolder(const std::string& program_folder);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_CORE_PATHS_H_
