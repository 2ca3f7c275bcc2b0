// The driver's trace lines: four forms, chosen by the time-stamp bit and by
// whether a message is given, written to the end of the trace file.
#include "driver/base/driver_trace.h"

#include <chrono>
#include <cstdio>
#include <vector>

namespace sarvo {
namespace {

thread_local int g_defer_depth = 0;

}  // namespace

CTraceDeferScope::CTraceDeferScope() { ++g_defer_depth; }
CTraceDeferScope::~CTraceDeferScope() { --g_defer_depth; }
bool CTraceDeferScope::active() { return g_defer_depth > 0; }

CDriverTrace::CDriverTrace() {
  m_pending.reserve(16);
  m_clock = [] { return time(nullptr); };
  m_debug_sink = [](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
}

CDriverTrace::~CDriverTrace() { Release(); }

CDriverTrace& CDriverTrace::Global() {
  static CDriverTrace* trace = new CDriverTrace();  // lives until exit
  return *trace;
}

void CDriverTrace::SetClock(std::function<time_t()> clock) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_clock = std::move(clock);
}

void CDriverTrace::SetDebugSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_debug_sink = std::move(sink);
}

size_t CDriverTrace::pending_size() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pending.size();
}

uint64_t CDriverTrace::dropped_lines() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_dropped;
}

void CDriverTrace::Trace(uint32_t level, int point, const char* function,
                         const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  TraceV(level, point, function, fmt, args);
  va_end(args);
}

void CDriverTrace::TraceV(uint32_t level, int point, const char* function,
                          const char* fmt, va_list args) {
  const uint32_t mask = m_mask.load(std::memory_order_relaxed);
  if ((mask & level) == 0) return;
  if (function == nullptr) function = "";

  char prefix[96];
  prefix[0] = '\0';
  if (mask & kTimeStamp) {
    time_t now;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      now = m_clock();
    }
    struct tm tm_utc {};
    gmtime_r(&now, &tm_utc);
    std::snprintf(prefix, sizeof(prefix), "[%04d-%02d-%02d %02d:%02d:%02d] ",
                  tm_utc.tm_year + 1900, tm_utc.tm_mon + 1, tm_utc.tm_mday,
                  tm_utc.tm_hour, tm_utc.tm_min, tm_utc.tm_sec);
  }

  // The message is expanded on its own and never used as a format, so a
  // function name can not inject directives.
  char message[kMaxLine + 1];
  message[0] = '\0';
  if (fmt != nullptr) std::vsnprintf(message, sizeof(message), fmt, args);

  char line[kMaxLine + 1];
  if (fmt != nullptr) {
    std::snprintf(line, sizeof(line), "%s(%04d) %s %s\n", prefix, point,
                  function, message);
  } else {
    std::snprintf(line, sizeof(line), "%s(%04d) %s\n", prefix, point,
                  function);
  }
  Emit(line);
}

void CDriverTrace::Emit(const std::string& line) {
  const uint32_t mask = m_mask.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(m_mutex);
  if ((mask & kToFile) == 0) {
    if (m_debug_sink) m_debug_sink(line);
    return;
  }
  if (CTraceDeferScope::active()) {
    if (m_pending.size() + line.size() <= kMaxPending) m_pending += line;
    return;
  }
  if (!m_file) return;  // no file: the line is lost
  if (!m_pending.empty()) {
    Queue(m_pending);
    m_pending.clear();
  }
  Queue(line);
}

void CDriverTrace::Queue(const std::string& text) {
  // Never waits for the file: a full queue drops and counts the lines.
  if (m_queued_bytes + text.size() > kMaxQueued) {
    for (char c : text) m_dropped += c == '\n';
    return;
  }
  if (m_queue.empty() || m_queue.back().file != m_file) m_queue.push_back({m_file, {}});
  m_queue.back().text += text;
  m_queued_bytes += text.size();
  if (!m_writer.joinable() && !m_stop) {
    m_writer = std::thread([this] { WriterLoop(); });
  }
  m_wake.notify_one();
}

void CDriverTrace::WriterLoop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [this] { return m_stop || !m_queue.empty() || m_dropped != 0; });
    if (m_queue.empty() && m_dropped == 0) break;  // stopping, nothing left
    std::deque<QueuedRun> batch;
    batch.swap(m_queue);
    m_queued_bytes = 0;
    if (m_dropped != 0) {
      char note[96];
      std::snprintf(note, sizeof(note), "(0000) CDriverTrace::Trace Dropped lines: %llu\n",
                    static_cast<unsigned long long>(m_dropped));
      if (batch.empty()) batch.push_back({m_file, {}});
      batch.back().text += note;
      m_dropped = 0;
    }
    m_writing = true;
    lock.unlock();
    for (const QueuedRun& run : batch) {
      if (run.file) run.file->Append(run.text.data(), run.text.size());  // failure loses it
    }
    batch.clear();  // a file replaced meanwhile is closed here, unlocked
    lock.lock();
    m_writing = false;
    m_idle.notify_all();
  }
  m_idle.notify_all();
}

void CDriverTrace::Flush() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_idle.wait(lock, [this] {
    return !m_writer.joinable() || (m_queue.empty() && m_dropped == 0 && !m_writing);
  });
}

NtStatus CDriverTrace::OpenFile(IFileSystem& fs, const std::string& path) {
  {
    // Lines traced so far reach the old file before the command returns,
    // unless that file is stuck: then they follow when it moves.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait_for(lock, std::chrono::seconds(2), [this] {
      return !m_writer.joinable() || (m_queue.empty() && m_dropped == 0 && !m_writing);
    });
  }
  std::unique_ptr<IFile> file;
  NtStatus status = fs.Open(path, FileOpenMode::kAppend, &file);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_file = std::move(file);
  if (status != STATUS_SUCCESS) m_file.reset();
  return status;
}

void CDriverTrace::Release() {
  std::thread writer;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
    writer.swap(m_writer);
    m_wake.notify_all();
  }
  // The writer writes what is queued before it ends.
  if (writer.joinable()) writer.join();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_file.reset();
  m_queue.clear();
  m_queued_bytes = 0;
  m_dropped = 0;
  m_stop = false;
  m_pending.clear();
  m_pending.shrink_to_fit();
}

}  // namespace sarvo
