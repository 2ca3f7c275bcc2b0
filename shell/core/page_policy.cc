/*
 * Tells the program's own pages from others by comparing a URI, as text, with the start page and
 * the stored roots. No symbolic link is followed.
 */
#include "shell/core/page_policy.h"

#include <glib.h>

#include "shell/core/paths.h"

namespace sarvo::shell {

std::string StripQueryAndFragment(const std::string& uri) {
  return uri.substr(0, uri.find_first_of("?#"));
}

void CPagePolicy::AddRoot(const std::string& folder) {
  if (!folder.empty() && folder[0] == '/') m_roots.push_back(NormalizeLexical(folder));
}

void CPagePolicy::SetStartPage(const std::string& uri) { m_start = StripQueryAndFragment(uri); }

bool CPagePolicy::IsOwnPage(const std::string& uri) const {
  const std::string bare = StripQueryAndFragment(uri);
  if (bare.empty()) return false;
  if (!m_start.empty() && bare == m_start) return true;
  if (g_ascii_strncasecmp(bare.c_str(), "file://", 7) != 0) return false;
  // Decoding comes before cleaning: "%2e%2e" turns into ".." here and is collapsed before the
  // comparison with the roots.
  gchar* file = g_filename_from_uri(bare.c_str(), nullptr, nullptr);
  if (file == nullptr) return false;
  const std::string path = NormalizeLexical(file);
  g_free(file);
  for (const std::string& root : m_roots) {
    if (IsUnder(path, root)) return true;
  }
  return false;
}

}  // namespace sarvo::shell
