// CDriverTrace: the driver's trace log. A level mask selects which lines are
// produced and whether they go to the trace file or to standard error (the
// daemon's stand-in for the kernel debugger output). Lines for the file go
// through a bounded queue that one writer thread drains, so a slow trace
// file never holds up the thread that traces (a disk worker); when the queue
// is full, lines are dropped and their number is written once it drains.
#ifndef SARVO_DRIVER_BASE_DRIVER_TRACE_H_
#define SARVO_DRIVER_BASE_DRIVER_TRACE_H_

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "driver/base/nt_status.h"
#include "driver/platform/file.h"

namespace sarvo {

class CDriverTrace {
 public:
  // Mask bits.
  static constexpr uint32_t kLevelProgress = 0x0001;
  static constexpr uint32_t kLevelIo = 0x0002;
  static constexpr uint32_t kLevelDevice = 0x0008;
  static constexpr uint32_t kLevelError = 0x0010;
  static constexpr uint32_t kToFile = 0x1000;
  static constexpr uint32_t kTimeStamp = 0x2000;

  static constexpr size_t kMaxLine = 1023;
  // Lines kept while file writes are not allowed; more are dropped.
  static constexpr size_t kMaxPending = 1 << 20;
  // Bytes of lines waiting for the writer thread; more are dropped.
  static constexpr size_t kMaxQueued = 1 << 20;

  CDriverTrace();
  ~CDriverTrace();
  CDriverTrace(const CDriverTrace&) = delete;
  CDriverTrace& operator=(const CDriverTrace&) = delete;

  // The daemon's trace object.
  static CDriverTrace& Global();

  // Formats and emits one line when the mask shares a bit with level.
  // fmt may be null (no message). Never fails its caller. Thread-safe:
  // lines are serialised and never interleave.
  void Trace(uint32_t level, int point, const char* function, const char* fmt,
             ...) __attribute__((format(printf, 5, 6)));
  void TraceV(uint32_t level, int point, const char* function, const char* fmt,
              va_list args);

  // Takes effect at once. Thread-safe.
  void SetMask(uint32_t mask) { m_mask.store(mask, std::memory_order_relaxed); }
  uint32_t mask() const { return m_mask.load(std::memory_order_relaxed); }

  // Closes any open trace file and opens path for appending (created when
  // absent, contents kept). On failure no file stays open. Thread-safe.
  NtStatus OpenFile(IFileSystem& fs, const std::string& path);
  // Waits until every queued line has been handed to the file. Thread-safe.
  void Flush();
  // Writes what is queued, stops the writer thread, closes the file and
  // drops pending text.
  void Release();

  // Replaces the clock (seconds since 1970, UTC) and the output used when
  // the file bit is clear; for tests.
  void SetClock(std::function<time_t()> clock);
  void SetDebugSink(std::function<void(const std::string&)> sink);

  size_t pending_size() const;
  // Lines dropped since the writer last caught up (not yet reported).
  uint64_t dropped_lines() const;

 private:
  void Queue(const std::string& text);  // m_mutex held
  void Emit(const std::string& line);
  void WriterLoop();

  std::atomic<uint32_t> m_mask{0};
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;                      // work for the writer
  std::condition_variable m_idle;                      // the writer caught up
  std::shared_ptr<IFile> m_file;                       // guarded by m_mutex
  std::string m_pending;                               // guarded by m_mutex
  // Lines waiting for the writer, each run with the file it goes to (a file
  // replaced meanwhile still gets the lines traced while it was set).
  struct QueuedRun {
    std::shared_ptr<IFile> file;
    std::string text;
  };
  std::deque<QueuedRun> m_queue;                       // guarded by m_mutex
  size_t m_queued_bytes = 0;                           // guarded by m_mutex
  uint64_t m_dropped = 0;                              // guarded by m_mutex
  bool m_writing = false;                              // guarded by m_mutex
  bool m_stop = false;                                 // guarded by m_mutex
  std::thread m_writer;                                // guarded by m_mutex
  std::function<time_t()> m_clock;                     // guarded by m_mutex
  std::function<void(const std::string&)> m_debug_sink;  // guarded by m_mutex
};

// While one of these lives on a thread, that thread's trace lines are kept
// as pending text instead of being written to the file (as in contexts where
// file I/O must not happen); they go out with the next line traced without.
class CTraceDeferScope {
 public:
  CTraceDeferScope();
  ~CTraceDeferScope();
  CTraceDeferScope(const CTraceDeferScope&) = delete;
  CTraceDeferScope& operator=(const CTraceDeferScope&) = delete;
  static bool active();
};

}  // namespace sarvo

// Trace point number is the source line of the call.
#define SARVO_TRACE(level, function) \
  ::sarvo::CDriverTrace::Global().Trace((level), __LINE__, (function), nullptr)
#define SARVO_TRACE_MSG(level, function, ...) \
  ::sarvo::CDriverTrace::Global().Trace((level), __LINE__, (function), __VA_ARGS__)
// The line of a failing step: "Marten: Error:%08X".
#define SARVO_TRACE_ERROR(function, status)                                   \
  ::sarvo::CDriverTrace::Global().Trace(::sarvo::CDriverTrace::kLevelError,  \
                                        __LINE__, (function),                 \
                                        "Marten: Error:%08X",                 \
                                        static_cast<unsigned>(status))

#endif  // SARVO_DRIVER_BASE_DRIVER_TRACE_H_
