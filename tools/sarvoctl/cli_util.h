// Helpers of the terminal front end: sizes, passwords, confirmations and
// JSON text.
#ifndef SARVO_TOOLS_SARVOCTL_CLI_UTIL_H_
#define SARVO_TOOLS_SARVOCTL_CLI_UTIL_H_

#include <cstdint>
#include <string>

namespace sarvo::cli {

// "100M", "2G", "512K", "1T", "64MiB", "3 g"; a bare number is MiB. False
// for anything else, zero, or an overflow.
bool ParseSize(const std::string& text, uint64_t* bytes);
// "128 MiB", "1.5 GiB".
std::string FormatSize(uint64_t bytes);

// Where passwords come from: a file descriptor (one line each, in the
// order asked), else the terminal without echo.
class CPasswordSource {
 public:
  explicit CPasswordSource(int fd = -1) : m_fd(fd) {}
  // False when no password can be read (no terminal, end of input). The
  // terminal's echo is off while it is typed, and comes back also when a
  // signal ends or stops the program meanwhile.
  bool Read(const std::string& prompt, std::u16string* password);
  // A new password: asked twice on a terminal (they must match), once from
  // a descriptor. Returns 0, or the result code of the failure
  // (0xE0030005 mismatch, 0xE0030006 empty).
  uint32_t ReadNew(const std::string& what, std::u16string* password);

 private:
  bool ReadLine(int fd, std::string* line);
  int m_fd;
};

// Asks "question [y/N]" on the terminal: yes only for y or yes. False
// without a terminal (*no_terminal then set).
bool Confirm(const std::string& question, bool* no_terminal = nullptr);

// A JSON string literal of UTF-8 text.
std::string JsonString(const std::string& text);

// Overwrites a string's characters before it is released.
void Wipe(std::string* text);
void Wipe(std::u16string* text);

}  // namespace sarvo::cli

#endif  // SARVO_TOOLS_SARVOCTL_CLI_UTIL_H_
