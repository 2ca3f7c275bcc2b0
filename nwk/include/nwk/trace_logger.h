// CTraceLogger: the trace file of the shell and the plug-ins. Lines are
// "[YYYY-MM-DD hh:mm:ss] (line) function message\n" (local time) or the
// forms without time stamp or message, written as UTF-16LE to a file that
// starts with a byte-order mark. Thread-safe.
#ifndef NWK_TRACE_LOGGER_H_
#define NWK_TRACE_LOGGER_H_

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

namespace nwk {

class CTraceLogger {
 public:
  static constexpr uint32_t kToFile = 0x1000;
  static constexpr uint32_t kTimeStamp = 0x2000;
  static constexpr uint32_t kAll = 0x30FF;

  CTraceLogger() = default;
  ~CTraceLogger();
  CTraceLogger(const CTraceLogger&) = delete;
  CTraceLogger& operator=(const CTraceLogger&) = delete;

  void SetMask(uint32_t mask);
  uint32_t mask() const;
  // Opens (or creates) the file for appending; a new, empty file gets the
  // byte-order mark FF FE. False when it cannot be opened (lines are lost),
  // and for anything but a regular file of this process's user with one
  // link, or a path whose last part is a symbolic link.
  bool OpenFile(const std::string& path);
  void Trace(uint32_t level, int line, const char* function, const char* fmt, ...)
      __attribute__((format(printf, 5, 6)));
  // Replaces the clock (tests).
  void SetClock(std::function<time_t()> clock);
  // Without the file bit lines go here (standard error by default).
  void SetDebugSink(std::function<void(const std::u16string&)> sink);

 private:
  mutable std::mutex m_mutex;
  uint32_t m_mask = 0;           // guarded by m_mutex
  int m_fd = -1;                 // guarded by m_mutex
  std::function<time_t()> m_clock;
  std::function<void(const std::u16string&)> m_sink;
};

}  // namespace nwk

#endif  // NWK_TRACE_LOGGER_H_
