#include "tools/sarvoctl/cli_util.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/utf.h"

namespace sarvo::cli {

bool ParseSize(const std::string& text, uint64_t* bytes) {
  size_t i = 0;
  uint64_t value = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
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
  if (value == 0 || value > (UINT64_MAX >> shift)) return false;
  *bytes = value << shift;
  return true;
}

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

bool CPasswordSource::Read(const std::string& prompt, std::u16string* password) {
  std::string line;
  bool ok = false;
  if (m_fd >= 0) {
    ok = ReadLine(m_fd, &line);
  } else {
    int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) return false;
    termios saved {};
    const bool is_tty = tcgetattr(tty, &saved) == 0;
    if (is_tty) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      quiet.c_lflag |= ECHONL;
      tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    if (write(tty, prompt.data(), prompt.size()) < 0) {
    }
    ok = ReadLine(tty, &line);
    if (is_tty) tcsetattr(tty, TCSAFLUSH, &saved);
    close(tty);
  }
  if (ok) *password = Utf8ToUtf16(line);
  Wipe(&line);
  return ok;
}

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

bool Confirm(const std::string& question) {
  int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return false;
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
