// Which pages are the program's own: file pages under its working folder or
// bundle folder, and the page it was started on with "f". Only those get
// window.external, and file requests elsewhere are refused. Used by the
// shell and by the web-process extension alike.
#ifndef SARVO_SHELL_CORE_PAGE_POLICY_H_
#define SARVO_SHELL_CORE_PAGE_POLICY_H_

#include <string>
#include <vector>

namespace sarvo::shell {

class CPagePolicy {
 public:
  // An absolute folder whose files are the program's pages.
  void AddRoot(const std::string& folder);
  // The page given with "f" (URI, fragment ignored); empty: none.
  void SetStartPage(const std::string& uri);
  const std::vector<std::string>& roots() const { return m_roots; }
  const std::string& start_page() const { return m_start; }

  // True for a file: URI under a root, or the start page. Query and
  // fragment play no part; the path is decoded and cleaned lexically.
  bool IsOwnPage(const std::string& uri) const;

 private:
  std::vector<std::string> m_roots;
  std::string m_start;
};

// uri without its query and fragment.
std::string StripQueryAndFragment(const std::string& uri);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_CORE_PAGE_POLICY_H_
