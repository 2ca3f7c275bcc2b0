// The shell's and the plug-ins' trace file.
#include "nwk/trace_logger.h"

#include "common/utf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace nwk {

CTraceLogger::~CTraceLogger() {
  if (m_fd >= 0) close(m_fd);
}

void CTraceLogger::SetMask(uint32_t mask) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_mask = mask;
}

uint32_t CTraceLogger::mask() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_mask;
}

void CTraceLogger::SetClock(std::function<time_t()> clock) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_clock = std::move(clock);
}

void CTraceLogger::SetDebugSink(std::function<void(const std::u16string&)> sink) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_sink = std::move(sink);
}

bool CTraceLogger::OpenFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  // The file sits in a shared folder and we may run as root: a link planted
  // there, or a file someone else made (or linked), would take our lines
  // where they should not go; a FIFO would block every line. Only a regular
  // file of our own, never through a link, and never blocking on open.
  const int fd =
      open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
    close(fd);
    return false;
  }
  m_fd = fd;
  if (st.st_size == 0) {
    const unsigned char bom[2] = {0xFF, 0xFE};
    if (write(m_fd, bom, 2) != 2) return false;
  }
  return true;
}

void CTraceLogger::Trace(uint32_t level, int line, const char* function, const char* fmt, ...) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if ((m_mask & level) == 0) return;
  char prefix[64] = "";
  if (m_mask & kTimeStamp) {
    time_t now = m_clock ? m_clock() : time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    std::snprintf(prefix, sizeof(prefix), "[%04d-%02d-%02d %02d:%02d:%02d] ",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec);
  }
  std::string text = std::string(prefix);
  char head[512];
  std::snprintf(head, sizeof(head), "(%04d) %s", line, function ? function : "");
  text += head;
  if (fmt != nullptr) {
    va_list args;
    va_start(args, fmt);
    std::vector<char> message(2048);
    std::vsnprintf(message.data(), message.size(), fmt, args);
    va_end(args);
    text += " ";
    text += message.data();
  }
  text += "\n";
  const std::u16string wide = sarvo::Utf8ToUtf16(text);
  if (m_mask & kToFile) {
    if (m_fd < 0) return;
    std::vector<unsigned char> bytes;
    for (char16_t c : wide) {
      bytes.push_back(static_cast<unsigned char>(c));
      bytes.push_back(static_cast<unsigned char>(c >> 8));
    }
    if (write(m_fd, bytes.data(), bytes.size()) < 0) return;  // a failed write is ignored
  } else if (m_sink) {
    m_sink(wide);
  } else {
    std::fputs(text.c_str(), stderr);
  }
}

}  // namespace nwk
