// Profile strings in initialisation files.
#include "shell/plugins/registry/ini_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/utf.h"
#include "shell/plugins/registry/registry_store.h"

namespace sarvo::shell {

namespace {

// Reads and edits "[section]" and "key=value" text while leaving comments and unknown lines in
// place. Split turns the text into classified lines, FindSection and FindKey locate a position by
// folded name, and Join turns the lines back into text. EditProfileText and LookupProfileText work
// on strings alone, and GetProfileString and WriteProfileString add the file access around them. A
// write holds a lock on the folder from reading the old text until the new file has been renamed
// over it, so writers that take this lock can't lose each other's changes.
constexpr off_t kMaxIniSize = 16 << 20;

// The text is what Join writes back, while kind and name serve only for searching. Lines without a
// known form, such as comments and blanks, stay kOther.
struct Line {
  std::string text;  // without its line end
  enum class Kind { kOther, kSection, kKey } kind = Kind::kOther;
  std::u16string name;  // folded section or key name
};

std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return s.substr(a, b - a);
}

// Names from the file and names from the caller must both go through FoldName, or equal names
// would not match.
std::u16string Fold(const std::string& utf8) { return FoldName(sarvo::Utf8ToUtf16(utf8)); }

std::vector<Line> Split(const std::string& text, bool* crlf) {
  std::vector<Line> lines;
  size_t pos = 0;
  *crlf = false;
  // A UTF-8 byte order mark is skipped, as it would otherwise hide a "[" at the start of the first
  // line. Join does not write it back.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    Line line;
    line.text = text.substr(pos, end - pos);
    // One line ending in CR LF is enough to make Join end every line that way.
    if (!line.text.empty() && line.text.back() == '\r') {
      line.text.pop_back();
      *crlf = true;
    }
    pos = end + 1;
    const std::string t = Trim(line.text);
    if (!t.empty() && t[0] == '[') {
      const size_t close = t.find(']');
      line.kind = Line::Kind::kSection;
      // "[ Main ]" gives the name "Main". Without a closing bracket the rest of the line is the
      // name.
      line.name = Fold(Trim(t.substr(1, close == std::string::npos ? std::string::npos
                                                                   : close - 1)));
    } else if (!t.empty() && t[0] != ';') {
      // The first "=" ends the name, so "a=b=c" is the key "a" with the value "b=c".
      const size_t eq = t.find('=');
      if (eq != std::string::npos) {
        line.kind = Line::Kind::kKey;
        line.name = Fold(Trim(t.substr(0, eq)));
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// [first, end) of the first section of that name, the header included;
// first == lines.size() when there is none.
std::pair<size_t, size_t> FindSection(const std::vector<Line>& lines,
                                      const std::u16string& folded) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].kind == Line::Kind::kSection && lines[i].name == folded) {
      // For the lines "[a]", "x=1", "[b]", the section "a" gives {0, 2}.
      size_t end = i + 1;
      while (end < lines.size() && lines[end].kind != Line::Kind::kSection) ++end;
      return {i, end};
    }
  }
  return {lines.size(), lines.size()};
}

size_t FindKey(const std::vector<Line>& lines, std::pair<size_t, size_t> section,
               const std::u16string& folded) {
  // Starts after the header and stops at the next section, so the same key elsewhere is not found.
  // With duplicates the first one counts.
  for (size_t i = section.first + 1; i < section.second; ++i) {
    if (lines[i].kind == Line::Kind::kKey && lines[i].name == folded) return i;
  }
  return lines.size();
}

std::string Join(const std::vector<Line>& lines, bool crlf) {
  std::string out;
  for (const auto& l : lines) {
    out += l.text;
    // The last line gets an end too, even if the file had none.
    out += crlf ? "\r\n" : "\n";
  }
  return out;
}

bool ReadText(int fd, std::string* text) {
  struct stat st {};
  // Only regular files are read. The size is checked again while reading, because the file may
  // grow after this test.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxIniSize) return false;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text->append(buf, static_cast<size_t>(n));
    if (text->size() > static_cast<size_t>(kMaxIniSize)) return false;
  }
}

std::string Folder(const std::string& path) {
  // "conf/a.ini" gives "conf", "/a.ini" gives "/" and a bare "a.ini" gives the current folder.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string EditProfileText(const std::string& text, const std::u16string& section,
                            const std::optional<std::u16string>& key,
                            const std::optional<std::u16string>& value) {
  bool crlf = false;
  std::vector<Line> lines = Split(text, &crlf);
  const auto where = FindSection(lines, FoldName(section));
  // The two optional arguments choose the edit: no key removes the section, a key without a value
  // removes that key, and both together set it.
  if (!key) {
    if (where.first < lines.size()) {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(where.first),
                  lines.begin() + static_cast<std::ptrdiff_t>(where.second));
    }
    return Join(lines, crlf);
  }
  const size_t at = where.first < lines.size() ? FindKey(lines, where, FoldName(*key))
                                               : lines.size();
  if (!value) {
    if (at < lines.size()) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
    return Join(lines, crlf);
  }
  Line line;
  line.kind = Line::Kind::kKey;
  line.text = sarvo::Utf16ToUtf8(*key) + "=" + sarvo::Utf16ToUtf8(*value);
  if (at < lines.size()) {
    // The key keeps the spelling it was first written with.
    const std::string& old = lines[at].text;
    // Spaces around the name are dropped, so "Width = 5" set to 7 becomes "Width=7".
    lines[at].text = Trim(old.substr(0, old.find('=')));
    lines[at].text += "=";
    lines[at].text += sarvo::Utf16ToUtf8(*value);
  } else if (where.first < lines.size()) {
    // After the section's last line that is not blank.
    size_t insert = where.second;
    while (insert > where.first + 1 && Trim(lines[insert - 1].text).empty()) --insert;
    // For "[a]", "x=1", "", "[b]" the range ends at 3 and steps back over the blank to 2, so the
    // new key follows "x=1" and the blank line still separates the sections.
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert), line);
  } else {
    Line header;
    header.kind = Line::Kind::kSection;
    header.text = "[";
    header.text += sarvo::Utf16ToUtf8(section);
    header.text += "]";
    lines.push_back(header);
    lines.push_back(line);
  }
  return Join(lines, crlf);
}

std::optional<std::u16string> LookupProfileText(const std::string& text,
                                                const std::u16string& section,
                                                const std::u16string& key) {
  bool crlf = false;
  const std::vector<Line> lines = Split(text, &crlf);
  const auto where = FindSection(lines, FoldName(section));
  if (where.first >= lines.size()) return std::nullopt;
  const size_t at = FindKey(lines, where, FoldName(key));
  if (at >= lines.size()) return std::nullopt;
  const std::string& t = lines[at].text;
  std::string v = Trim(t.substr(t.find('=') + 1));
  // One matching pair of quotes is removed, which lets a value keep outer spaces. A single quote
  // mark alone is shorter than 2 and stays.
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) {
    v = v.substr(1, v.size() - 2);
  }
  std::u16string out = sarvo::Utf8ToUtf16(v);
  // Longer values are cut to one UTF-16 unit less than kProfileBufferLength.
  if (out.size() > kProfileBufferLength - 1) {
    out.resize(kProfileBufferLength - 1);
    // Never end on half a surrogate pair.
    if (!out.empty() && out.back() >= 0xD800 && out.back() < 0xDC00) out.pop_back();
  }
  return out;
}

std::optional<std::u16string> GetProfileString(const std::string& path,
                                               const std::u16string& section,
                                               const std::u16string& key) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which ReadText then rejects.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  const bool ok = ReadText(fd, &text);
  close(fd);
  if (!ok) return std::nullopt;
  return LookupProfileText(text, section, key);
}

int WriteProfileString(const std::string& path, const std::u16string& section,
                       const std::optional<std::u16string>& key,
                       const std::optional<std::u16string>& value) {
  const std::string dir = Folder(path);
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return errno;
  // The folder is locked rather than the file, because the rename below replaces the file and a
  // lock on the old one would no longer keep other writers out.
  while (flock(dfd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int error = errno;
      close(dfd);
      return error;
    }
  }
  int error = 0;
  std::string text;
  mode_t mode = 0644;
  // A symbolic link is refused with ELOOP; the rename would otherwise replace the link instead of
  // its target.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0) {
    struct stat st {};
    if (fstat(fd, &st) == 0) mode = st.st_mode & 07777;
    if (!ReadText(fd, &text)) error = EPERM;  // not a regular file, or too large
    close(fd);
  } else if (errno == ELOOP) {
    error = EPERM;
  } else if (errno != ENOENT) {
    error = errno;
  }
  // The descriptor is closed, but its number still tells a missing file from an empty one, as both
  // leave text empty.
  const bool existed = fd >= 0;
  std::string edited;
  if (error == 0) edited = EditProfileText(text, section, key, value);
  // A removal from a missing file, or an edit that changes nothing, writes
  // nothing.
  if (error == 0 && !(existed ? edited == text : (!key || !value))) {
    // The temporary file lies in the same folder, so the rename stays within one file system and
    // readers see either the old or the new text, never a part.
    std::string temp = path + ".XXXXXX";
    const int out = mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) {
      error = errno;
    } else {
      // mkostemp creates the file for its owner only, so the old file's mode, or 0644 for a new
      // file, is set here.
      bool ok = fchmod(out, mode) == 0;
      size_t done = 0;
      while (ok && done < edited.size()) {
        const ssize_t n = write(out, edited.data() + done, edited.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
      }
      // The data must reach the disk before the rename, or a crash could leave the final name on
      // an incomplete file.
      ok = ok && fsync(out) == 0;
      // A write that returns 0 need not set errno, so EIO stands in when it is 0.
      if (!ok) error = errno ? errno : EIO;
      if (close(out) != 0 && ok) {
        ok = false;
        error = errno;
      }
      if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
      }
      if (!ok) {
        unlink(temp.c_str());
      } else {
        // Makes the rename itself durable. Its result is not checked, as the new text is already
        // in place.
        fsync(dfd);
      }
    }
  }
  // Closing the descriptor also releases the lock.
  close(dfd);
  return error;
}

}  // namespace sarvo::shell
