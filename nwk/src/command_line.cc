// The command-line parser and its look-up rule.
#include "nwk/command_line.h"

#include "common/utf.h"

namespace nwk {
namespace {

// What "%[^=]=%[^\r\n]" with 100-character buffers accepts: a non-empty
// name of at most 99 characters before the first '=', and a non-empty value
// of at most 99 characters up to the first CR or LF.
bool SplitPair(const std::u16string& arg, std::u16string* name, std::u16string* value) {
  const size_t eq = arg.find(u'=');
  if (eq == std::u16string::npos || eq == 0 || eq > 99) return false;
  size_t end = arg.find_first_of(u"\r\n", eq + 1);
  if (end == std::u16string::npos) end = arg.size();
  const size_t len = end - (eq + 1);
  if (len == 0 || len > 99) return false;
  *name = arg.substr(0, eq);
  *value = arg.substr(eq + 1, len);
  return true;
}

bool IsMarked(const std::u16string& s) {
  return !s.empty() && (s[0] == u'-' || s[0] == u'/');
}

// A pair of its own after an option: its name is a word (letters, digits,
// '_'), as "a" in "-trace a=b". A value that merely holds a '=' later on
// ("page.html?x=1", "C:\\a=b.txt") is not a name=value pair.
bool IsOwnPair(const std::u16string& arg) {
  std::u16string name, value;
  if (!SplitPair(arg, &name, &value)) return false;
  for (char16_t c : name) {
    const bool word = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                      (c >= u'0' && c <= u'9') || c == u'_';
    if (!word) return false;
  }
  return true;
}

std::u16string Unmarked(const std::u16string& s) { return IsMarked(s) ? s.substr(1) : s; }

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

}  // namespace

bool CaseInsensitiveLess::operator()(const std::u16string& a, const std::u16string& b) const {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    char16_t x = Lower(a[i]), y = Lower(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

CCommandLine::CCommandLine(std::vector<std::u16string> args) : m_args(std::move(args)) {
  for (size_t i = 1; i < m_args.size(); ++i) {
    const std::u16string& arg = m_args[i];
    std::u16string name, value;
    if (SplitPair(arg, &name, &value)) {
      m_pairs.emplace(name, value);  // the first value stays
    } else if (IsMarked(arg)) {
      name = arg.substr(1);
      // The next argument is the value unless it is marked itself or is a
      // name=value pair of its own ("-trace a=b" is a switch and a pair;
      // "-f page.html?x=1" is the pair f).
      if (i + 1 < m_args.size() && !IsMarked(m_args[i + 1]) && !IsOwnPair(m_args[i + 1])) {
        m_pairs.emplace(name, m_args[i + 1]);
        ++i;
      } else {
        m_switches.insert(name);
      }
    } else {
      m_switches.insert(arg);
    }
  }
}

CCommandLine CCommandLine::FromArgv(int argc, const char* const* argv) {
  std::vector<std::u16string> args;
  for (int i = 0; i < argc; ++i) args.push_back(sarvo::Utf8ToUtf16(argv[i]));
  return CCommandLine(std::move(args));
}

bool CCommandLine::HasSwitch(const std::u16string& name) const {
  return m_switches.count(Unmarked(name)) != 0;
}

std::optional<std::u16string> CCommandLine::Value(const std::u16string& name) const {
  auto it = m_pairs.find(Unmarked(name));
  if (it == m_pairs.end()) return std::nullopt;
  return it->second;
}

}  // namespace nwk
