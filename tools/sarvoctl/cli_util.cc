/*
 * Turns sizes to and from text, reads passwords and yes/no answers, quotes strings for JSON and
 * blanks buffers that held secrets. A new password goes through ReadNew, which calls Read once or
 * twice; Read takes a line from a given descriptor or, with none, from /dev/tty with echo off. The
 * terminal state sits in file-level variables shared with a signal handler, so only one
 * CQuietTerminal may be live at a time.
 */
#include "tools/sarvoctl/cli_util.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <cstring>

#include "common/utf.h"

namespace sarvo::cli {

// Digits, optional spaces, then a unit in either case; no unit means MiB, so "24" and "24M" both
// give 24 << 20 = 25165824. A fraction such as "1.5G" fails because ".5G" is no unit. *bytes is
// written only on success.
bool ParseSize(const std::string& text, uint64_t* bytes) {
  size_t i = 0;
  uint64_t value = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    // Checked before multiplying: at the limit, value * 10 + 9 still fits in 64 bits.
    if (value > (UINT64_MAX - 9) / 10) return false;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    ++i;
  }
  if (i == 0) return false;
  while (i < text.size() && text[i] == ' ') ++i;
  std::string unit;
  for (; i < text.size(); ++i) unit += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
  int shift;
  if (unit.empty() || unit == "M" || unit == "MB" || unit == "MIB") {
    shift = 20;
  } else if (unit == "K" || unit == "KB" || unit == "KIB") {
    shift = 10;
  } else if (unit == "G" || unit == "GB" || unit == "GIB") {
    shift = 30;
  } else if (unit == "T" || unit == "TB" || unit == "TIB") {
    shift = 40;
  } else {
    return false;
  }
  // Refuses zero and sizes whose shift would lose high bits: with T the largest number accepted is
  // 16777215.
  if (value == 0 || value > (UINT64_MAX >> shift)) return false;
  *bytes = value << shift;
  return true;
}

// Divides by 1024 up to TiB at most; whole results print without a decimal: 1024 gives "1 KiB",
// 1536 gives "1.5 KiB".
std::string FormatSize(uint64_t bytes) {
  static const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  if (value == static_cast<uint64_t>(value)) {
    std::snprintf(text, sizeof(text), "%llu %s", static_cast<unsigned long long>(value),
                  kUnits[unit]);
  } else {
    std::snprintf(text, sizeof(text), "%.1f %s", value, kUnits[unit]);
  }
  return text;
}

// Reads one byte at a time so that nothing after the newline is consumed and the next call gets
// the next line. A last line without a newline still counts; end of input before any byte returns
// false.
bool CPasswordSource::ReadLine(int fd, std::string* line) {
  line->clear();
  char c;
  bool any = false;
  while (read(fd, &c, 1) == 1) {
    any = true;
    if (c == '\n') return true;
    if (c != '\r') line->push_back(c);
  }
  return any;
}

namespace {

// The terminal whose echo is off while a password is read, and its
// settings to put back: a signal that ends or stops the program first
// turns the echo on again.
int g_quiet_tty = -1;
termios g_saved_tty {};
termios g_quiet_settings {};
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void OnSignalWhileQuiet(int sig) {
  const int saved_errno = errno;
  if (g_quiet_tty >= 0) {
    tcsetattr(g_quiet_tty, TCSAFLUSH, &g_saved_tty);
    if (write(g_quiet_tty, "\n", 1) < 0) {
    }
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  // The signal is blocked while its own handler runs; without this, raise() would stay pending
  // until the handler returned.
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);  // ends the program, or stops it (Ctrl-Z)
  // Continued after a stop: reading goes on without echo.
  struct sigaction again {};
  again.sa_handler = OnSignalWhileQuiet;
  sigemptyset(&again.sa_mask);
  sigaction(sig, &again, nullptr);
  if (g_quiet_tty >= 0) tcsetattr(g_quiet_tty, TCSAFLUSH, &g_quiet_settings);
  errno = saved_errno;
}

// Echo off on a terminal for as long as it lives, with the signal
// handlers that put it back.
class CQuietTerminal {
 public:
  explicit CQuietTerminal(int tty) {
    if (tcgetattr(tty, &g_saved_tty) != 0) return;
    g_quiet_settings = g_saved_tty;
    g_quiet_settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Still echoes the Enter key, so later output starts on a new line.
    g_quiet_settings.c_lflag |= ECHONL;
    struct sigaction action {};
    action.sa_handler = OnSignalWhileQuiet;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kEndSignals); ++i) sigaction(kEndSignals[i], &action, &m_old[i]);
    sigaction(SIGTSTP, &action, &m_old_tstp);
    // Set after the settings are saved but before echo goes off, so a signal at any point from
    // here on can restore the terminal.
    g_quiet_tty = tty;
    tcsetattr(tty, TCSAFLUSH, &g_quiet_settings);
  }
  ~CQuietTerminal() {
    if (g_quiet_tty < 0) return;
    tcsetattr(g_quiet_tty, TCSAFLUSH, &g_saved_tty);
    g_quiet_tty = -1;
    for (size_t i = 0; i < std::size(kEndSignals); ++i) sigaction(kEndSignals[i], &m_old[i], nullptr);
    sigaction(SIGTSTP, &m_old_tstp, nullptr);
  }
  CQuietTerminal(const CQuietTerminal&) = delete;
  CQuietTerminal& operator=(const CQuietTerminal&) = delete;

 private:
  struct sigaction m_old[std::size(kEndSignals)] {};
  struct sigaction m_old_tstp {};
};

}  // namespace

bool CPasswordSource::Read(const std::string& prompt, std::u16string* password) {
  std::string line;
  bool ok = false;
  if (m_fd >= 0) {
    ok = ReadLine(m_fd, &line);
  } else {
    int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) return false;
    {
      // The inner scope makes the destructor restore echo before tty is closed.
      CQuietTerminal quiet(tty);
      if (write(tty, prompt.data(), prompt.size()) < 0) {
      }
      ok = ReadLine(tty, &line);
    }
    close(tty);
  }
  if (ok) *password = Utf8ToUtf16(line);
  Wipe(&line);
  return ok;
}

// Returns 0 only with a non-empty password. One from m_fd is not asked for twice; at the terminal
// a failed or differing repeat wipes the first entry.
uint32_t CPasswordSource::ReadNew(const std::string& what, std::u16string* password) {
  if (!Read("New password for " + what + ": ", password)) return 0x80004004;  // cancelled
  if (password->empty()) return 0xE0030006;
  if (m_fd >= 0) return 0;
  std::u16string again;
  if (!Read("Repeat the password: ", &again)) {
    Wipe(password);
    return 0x80004004;
  }
  const bool same = again == *password;
  Wipe(&again);
  if (!same) {
    Wipe(password);
    return 0xE0030005;
  }
  return 0;
}

// Anything but the four accepted answers, end of input included, means no; *no_terminal tells a
// missing terminal from a refusal.
bool Confirm(const std::string& question, bool* no_terminal) {
  if (no_terminal != nullptr) *no_terminal = false;
  int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) {
    if (no_terminal != nullptr) *no_terminal = true;
    return false;
  }
  const std::string prompt = question + " [y/N] ";
  if (write(tty, prompt.data(), prompt.size()) < 0) {
  }
  std::string answer;
  char c;
  while (read(tty, &c, 1) == 1 && c != '\n') answer.push_back(c);
  close(tty);
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  // Unsigned, so UTF-8 bytes from 0x80 up don't compare as negative and get escaped as control
  // characters.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void Wipe(std::string* text) {
  // Volatile keeps the compiler from dropping the zeroing as dead writes.
  volatile char* p = text->data();
  for (size_t i = 0; i < text->size(); ++i) p[i] = 0;
  text->clear();
}

void Wipe(std::u16string* text) {
  volatile char16_t* p = text->data();
  for (size_t i = 0; i < text->size(); ++i) p[i] = 0;
  text->clear();
}

}  // namespace sarvo::cli
