// The command-line parser and its look-up rule.
#include "nwk/command_line.h"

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

std::u16string Unmarked(const std::u16string& s) { return IsMarked(s) ? s.substr(1) : s; }

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

std::u16string FromUtf8(const char* s) {
  std::u16string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p != 0) {
    char32_t cp = 0xFFFD;
    int len = 1;
    if (*p < 0x80) {
      cp = *p;
    } else if ((*p >> 5) == 6 && p[1] != 0) {
      cp = ((*p & 0x1F) << 6) | (p[1] & 0x3F);
      len = 2;
    } else if ((*p >> 4) == 14 && p[1] != 0 && p[2] != 0) {
      cp = ((*p & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      len = 3;
    } else if ((*p >> 3) == 30 && p[1] != 0 && p[2] != 0 && p[3] != 0) {
      cp = ((*p & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      len = 4;
    }
    p += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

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
      // name=value pair of its own ("-trace a=b" is a switch and a pair).
      std::u16string next_name, next_value;
      if (i + 1 < m_args.size() && !IsMarked(m_args[i + 1]) &&
          !SplitPair(m_args[i + 1], &next_name, &next_value)) {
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
  for (int i = 0; i < argc; ++i) args.push_back(FromUtf8(argv[i]));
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
