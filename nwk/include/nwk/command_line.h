// CCommandLine: a command line turned into switches and name/value pairs.
// "name=value" arguments are pairs (name as written); "-name value" and
// "/name value" are pairs unless the next argument starts with - or / or is
// a name=value pair itself, in which case (or at the end) the name is a
// switch; anything else is a
// switch. Names are case-insensitive; the first value stored wins.
// Look-ups drop one leading - or / of the asked name.
#ifndef NWK_COMMAND_LINE_H_
#define NWK_COMMAND_LINE_H_

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nwk {

struct CaseInsensitiveLess {
  bool operator()(const std::u16string& a, const std::u16string& b) const;
};

class CCommandLine {
 public:
  // args[0] is the program, as argv gives it.
  explicit CCommandLine(std::vector<std::u16string> args);
  // From argc/argv in UTF-8.
  static CCommandLine FromArgv(int argc, const char* const* argv);

  bool HasSwitch(const std::u16string& name) const;
  std::optional<std::u16string> Value(const std::u16string& name) const;
  const std::vector<std::u16string>& args() const { return m_args; }

 private:
  std::vector<std::u16string> m_args;
  std::map<std::u16string, std::u16string, CaseInsensitiveLess> m_pairs;
  std::set<std::u16string, CaseInsensitiveLess> m_switches;
};

}  // namespace nwk

#endif  // NWK_COMMAND_LINE_H_
