// The fuse module's FUSE-over-io_uring switch, for tests and benchmarks that
// serve a connection over io_uring: off by default, and a connection takes
// io_uring only when it is on at the connection's INIT.
#ifndef SARVO_TESTS_SUPPORT_URING_SWITCH_H_
#define SARVO_TESTS_SUPPORT_URING_SWITCH_H_

#include <fstream>
#include <string>

namespace sarvo {

inline constexpr const char* kUringParameter = "/sys/module/fuse/parameters/enable_uring";

// The kernel's FUSE-over-io_uring switch, turned on while a server starts
// (a connection takes io_uring at its INIT) and set back to what it was.
class CUringSwitch {
 public:
  // "" when on; otherwise why not.
  std::string TurnOn() {
    std::ifstream in(kUringParameter);
    if (!in) return "this kernel has no FUSE over io_uring (no " + std::string(kUringParameter) + ")";
    std::getline(in, m_before);
    if (m_before == "Y") return "";
    std::ofstream out(kUringParameter);
    out << "Y";
    out.close();
    if (!out) return "cannot write " + std::string(kUringParameter) + " (not root?)";
    m_changed = true;
    return "";
  }
  void Restore() {
    if (!m_changed) return;
    std::ofstream out(kUringParameter);
    out << m_before;
    m_changed = false;
  }
  ~CUringSwitch() { Restore(); }

 private:
  std::string m_before;
  bool m_changed = false;
};

}  // namespace sarvo

#endif  // SARVO_TESTS_SUPPORT_URING_SWITCH_H_
