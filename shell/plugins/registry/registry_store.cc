// The file-backed registry: text form, key tree, locked atomic updates.
#include "shell/plugins/registry/registry_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nwk/secure_path.h"
#include "nwk/trusted_env.h"

namespace sarvo::shell {

namespace {

// The first line must equal this exactly. A carriage return before the line feed is already enough
// for the file to be reported as corrupt.
constexpr char kHeader[] = "SARVO REGISTRY 1";
// A root file larger than this is not read (nor overwritten).
constexpr off_t kMaxFileSize = 64 << 20;

// Indexed by the numeric value of RegRoot, so the order must follow that enum. The names also form
// the file names, so renaming one would leave the existing file unread.
const char* const kRootNames[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_CONFIG", "HKEY_CURRENT_USER",
                                  "HKEY_LOCAL_MACHINE", "HKEY_USERS"};

// Narrows errno to the few codes callers tell apart; whatever is not listed counts as an I/O
// failure.
uint32_t ErrorFromErrno(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrorAccessDenied;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    default:
      return kErrorRegistryIoFailed;
  }
}

// --- names in the text form -------------------------------------------------
// Printable ASCII (except the characters the syntax uses) and other BMP
// characters are written as they are (UTF-8); everything else, lone
// surrogates included, as %uXXXX per UTF-16 unit.

void AppendUtf8(std::string* out, uint32_t cp) {
  // Picks the shortest form for the code point. U+0416 takes two bytes: 0xC0 | 0x10 gives D0 and
  // 0x80 | 0x16 gives 96.
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Escapes what would break the line format: a quote would end a value name, a backslash would
// split a key path and a line feed would end the line. DecodeName is the inverse, so the two must
// change together.
std::string EncodeName(const std::u16string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    const bool high = c >= 0xD800 && c < 0xDC00;
    // A valid surrogate pair is joined into one code point. D83D DE00 gives 0x10000 + (0x3D << 10)
    // + 0x200 = 0x1F600. The extra ++i skips the low half.
    if (high && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] < 0xE000) {
      AppendUtf8(&out, 0x10000 + ((c - 0xD800) << 10) + (name[i + 1] - 0xDC00));
      ++i;
    } else if ((c >= 0x20 && c < 0x7F && c != '%' && c != '"' && c != '\\' && c != '[' &&
                c != ']') ||
               (c >= 0xA0 && (c < 0xD800 || c >= 0xE000))) {
      AppendUtf8(&out, c);
    } else {
      // An escape is six characters, such as %u005B for "[", and with the NUL it fits the buffer.
      char buf[8];
      std::snprintf(buf, sizeof(buf), "%%u%04X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

// Returns false at the first malformed byte, leaving name partly filled, so callers must not use
// it then. Characters that EncodeName would have escaped are refused when they appear raw.
bool DecodeName(const std::string& text, std::u16string* name) {
  name->clear();
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // The length test keeps the reads below inside the text: "%u00" at the end of a name is
      // refused. Only upper-case hex digits are accepted, as EncodeName writes them.
      if (i + 6 > text.size() || text[i + 1] != 'u') return false;
      unsigned value = 0;
      for (size_t k = i + 2; k < i + 6; ++k) {
        const char h = text[k];
        value <<= 4;
        if (h >= '0' && h <= '9') value |= h - '0';
        else if (h >= 'A' && h <= 'F') value |= h - 'A' + 10;
        else return false;
      }
      *name += static_cast<char16_t>(value);
      i += 6;
      continue;
    }
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\' || c == '[' || c == ']') return false;
    uint32_t cp;
    size_t len;
    // The lead byte gives both the sequence length and the top bits of the code point; a stray
    // continuation byte matches none of the forms.
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
    else return false;
    // A sequence cut off by the end of the text is refused before its continuation bytes are read.
    if (i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char t = static_cast<unsigned char>(text[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    if (cp >= 0x10000) {
      if (cp > 0x10FFFF) return false;
      // Splits the code point back into a pair: 0x1F600 leaves 0xF600, whose upper bits give D83D
      // and lower ten bits DE00.
      cp -= 0x10000;
      *name += static_cast<char16_t>(0xD800 + (cp >> 10));
      *name += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      *name += static_cast<char16_t>(cp);
    }
    i += len;
  }
  return true;
}

// Maps one unit to one unit, so folding never changes a name's length. Letters outside the listed
// ranges stay as they are and therefore compare case-sensitively.
char16_t FoldUnit(char16_t c) {
  if (c >= u'a' && c <= u'z') return c - 32;
  if (c < 0x80) return c;
  // Latin-1, Greek and Cyrillic lower-case letters: the ranges names use.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 32;
  // 0x3C2, the final sigma, is left out because no capital letter sits 32 below it.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  // This Cyrillic block lies 80 above its capitals, not 32: 0x451 becomes 0x401.
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}

// The bytes 01 AB become "01,ab". ParseHex reads this form back.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

bool HexValue(char c, unsigned* v) {
  if (c >= '0' && c <= '9') *v = c - '0';
  else if (c >= 'a' && c <= 'f') *v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') *v = c - 'A' + 10;
  else return false;
  return true;
}

// Each round takes two digits and then needs either the end of the text or a comma. "01,ab" ends
// in the second round at i = 3, while "01," fails there because no digits follow. Empty text means
// a value with no data.
bool ParseHex(const std::string& text, std::string* bytes) {
  bytes->clear();
  if (text.empty()) return true;
  for (size_t i = 0;; i += 3) {
    unsigned hi, lo;
    if (i + 2 > text.size() || !HexValue(text[i], &hi) || !HexValue(text[i + 1], &lo)) {
      return false;
    }
    *bytes += static_cast<char>((hi << 4) | lo);
    if (i + 2 == text.size()) return true;
    if (text[i + 2] != ',') return false;
  }
}

// Writes a key's header, then its values, then its subkeys. The header is written even for a key
// without values, otherwise an empty key would vanish on the next load. Maps iterate by folded
// name, so equal trees give equal text.
void FormatKey(const RegKey& key, const std::string& path, std::string* out) {
  out->append("\n[").append(path).append("]\n");
  for (const auto& [folded, v] : key.values) {
    char type[32];
    std::snprintf(type, sizeof(type), "=hex(%x):", v.value.type);
    out->append("\"").append(EncodeName(v.name)).append("\"").append(type);
    out->append(Hex(v.value.data)).append("\n");
  }
  for (const auto& [folded, sub] : key.subkeys) {
    // The path is already encoded and only the new element is encoded here; encoding the whole
    // again would turn each "%" into an escape. The root has the empty path "[]", so its subkeys
    // get no leading backslash.
    FormatKey(sub, path.empty() ? EncodeName(sub.name) : path + "\\" + EncodeName(sub.name), out);
  }
}

// Walks (and with create, makes) the key at elements under root.
RegKey* Find(RegKey* root, const std::vector<std::u16string>& elements, bool create) {
  // With no elements this returns root itself. The pointer leads into the tree and stays valid
  // while other keys are added, because std::map does not move its nodes.
  RegKey* key = root;
  for (const auto& element : elements) {
    const std::u16string folded = FoldName(element);
    auto it = key->subkeys.find(folded);
    if (it == key->subkeys.end()) {
      if (!create) return nullptr;
      it = key->subkeys.emplace(folded, RegKey{}).first;
      // The spelling used at creation is kept for display, while lookups go by the folded map key.
      // Opening "software" later leaves a key made as "Software" unchanged.
      it->second.name = element;
    }
    key = &it->second;
  }
  return key;
}

bool ReadAll(int fd, std::string* text) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  // EINVAL is this function's sign for content that cannot be a root file, and ReadFileText turns
  // it into kErrorRegistryCorrupt instead of an I/O error.
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) {
    errno = EINVAL;
    return false;
  }
  text->clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    text->append(buf, static_cast<size_t>(n));
    // Checked again while reading, because the file may have grown since fstat.
    if (text->size() > static_cast<size_t>(kMaxFileSize)) {
      errno = EINVAL;
      return false;
    }
  }
}

uint32_t ReadFileText(const std::string& path, std::string* text) {
  // O_NOFOLLOW makes a symbolic link at the last component fail with ELOOP, reported below as
  // access denied. O_NONBLOCK keeps the open from hanging on a FIFO, which ReadAll then rejects as
  // not a regular file.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // A root that was never written is not an error: the text is empty and ParseRegistryText makes
    // an empty tree of it.
    if (errno == ENOENT) {
      text->clear();
      return 0;
    }
    return errno == ELOOP ? kErrorAccessDenied : ErrorFromErrno(errno);
  }
  const bool ok = ReadAll(fd, text);
  // Saved before close, which may overwrite errno.
  const int error = errno;
  close(fd);
  if (!ok) return error == EINVAL ? kErrorRegistryCorrupt : ErrorFromErrno(error);
  return 0;
}

// Creates each prefix of the path in turn: for "/a/b" first "/a", then the whole string once find
// returns npos. Folders that already exist keep their mode.
bool MakeFolders(const std::string& dir, mode_t mode) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    // EEXIST is accepted because another process may make the same folder at the same moment. It
    // may also mean a plain file, so the end result is checked with stat.
    if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

const char* RootName(RegRoot root) { return kRootNames[static_cast<int>(root)]; }

std::u16string FoldName(const std::u16string& name) {
  std::u16string out(name);
  for (char16_t& c : out) c = FoldUnit(c);
  return out;
}

uint32_t ParseRegistryText(const std::string& text, RegKey* root) {
  *root = RegKey{};
  // Only wholly empty text is accepted without the header; this is how a missing file arrives.
  if (text.empty()) return 0;
  size_t pos = 0;
  bool first = true;
  RegKey* current = nullptr;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The last line may lack its line feed.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (first) {
      if (line != kHeader) return kErrorRegistryCorrupt;
      first = false;
      continue;
    }
    if (line.empty()) continue;
    if (line.front() == '[') {
      // A lone "[" fails here too, since its last character is not "]", so the substr below has at
      // least two characters to work on.
      if (line.back() != ']') return kErrorRegistryCorrupt;
      const std::string path = line.substr(1, line.size() - 2);
      std::vector<std::u16string> elements;
      size_t start = 0;
      // "[]" has an empty path, skips this loop and selects the root key.
      while (!path.empty()) {
        const size_t slash = path.find('\\', start);
        std::u16string element;
        if (!DecodeName(path.substr(start, slash == std::string::npos ? std::string::npos
                                                                      : slash - start),
                        &element) ||
            element.empty() || element.size() > kMaxKeyNameLength) {
          return kErrorRegistryCorrupt;
        }
        elements.push_back(element);
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      // Missing parents are created, so headers may come in any order, and a repeated header adds
      // to the same key.
      current = Find(root, elements, true);
      continue;
    }
    // A value line before the first header has no key to belong to.
    if (line.front() != '"' || current == nullptr) return kErrorRegistryCorrupt;
    // The first quote after the opening one ends the name, since quotes inside names are stored as
    // %u0022.
    const size_t close = line.find('"', 1);
    if (close == std::string::npos || line.compare(close + 1, 5, "=hex(") != 0) {
      return kErrorRegistryCorrupt;
    }
    std::u16string name;
    if (!DecodeName(line.substr(1, close - 1), &name) || name.size() > kMaxValueNameLength) {
      return kErrorRegistryCorrupt;
    }
    // Skips the quote and the five characters of "=hex(".
    const size_t type_start = close + 6;
    const size_t type_end = line.find("):", type_start);
    // At most eight digits, so the type cannot overflow 32 bits. "hex(b)" gives 11, which is
    // kRegQword.
    if (type_end == std::string::npos || type_end == type_start || type_end - type_start > 8) {
      return kErrorRegistryCorrupt;
    }
    uint32_t type = 0;
    for (size_t k = type_start; k < type_end; ++k) {
      unsigned v;
      if (!HexValue(line[k], &v)) return kErrorRegistryCorrupt;
      type = (type << 4) | v;
    }
    RegKey::NamedValue value{name, {type, {}}};
    if (!ParseHex(line.substr(type_end + 2), &value.value.data)) return kErrorRegistryCorrupt;
    // When two lines name the same value, apart from case, the later one wins.
    current->values[FoldName(name)] = std::move(value);
  }
  return first ? kErrorRegistryCorrupt : 0;
}

std::string FormatRegistryText(const RegKey& root) {
  std::string out = kHeader;
  out += "\n";
  FormatKey(root, "", &out);
  return out;
}

// "A\B\" gives A and B, and "" gives no elements, meaning the root. A lone "\" or a doubled one is
// refused. On failure elements may hold the parts found so far.
uint32_t SplitKeyPath(const std::u16string& path, std::vector<std::u16string>* elements) {
  elements->clear();
  std::u16string rest = path;
  if (!rest.empty() && rest.back() == u'\\') rest.pop_back();
  if (rest.empty()) return path.empty() ? 0 : kErrorBadPathname;
  size_t start = 0;
  for (;;) {
    const size_t slash = rest.find(u'\\', start);
    std::u16string element =
        rest.substr(start, slash == std::u16string::npos ? std::u16string::npos : slash - start);
    if (element.empty() || element.size() > kMaxKeyNameLength) return kErrorBadPathname;
    elements->push_back(std::move(element));
    if (slash == std::u16string::npos) return 0;
    start = slash + 1;
  }
}

// --- files ------------------------------------------------------------------

CPosixRegistryFiles::CPosixRegistryFiles(std::string machine_dir, std::string user_dir)
    : m_machine_dir(std::move(machine_dir)), m_user_dir(std::move(user_dir)) {}

std::unique_ptr<CPosixRegistryFiles> CPosixRegistryFiles::FromEnvironment() {
  // A root process acting for another user takes none of these from that
  // user's environment unless root owns them (see nwk/trusted_env.h).
  const char* machine = nwk::TrustedGetenv("SARVO_REGISTRY_DIR");
  std::string machine_dir = machine ? machine : "/var/lib/sarvo/registry";
  std::string user_dir;
  const char* xdg = nwk::TrustedGetenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, because it would make the location depend on the
  // current directory.
  if (xdg && *xdg == '/') {
    user_dir = std::string(xdg) + "/sarvo/registry";
  } else {
    const char* home = nwk::TrustedGetenv("HOME");
    // The account database is asked only when HOME gives nothing, and by effective user id, the
    // identity the files are opened under.
    const passwd* pw = home ? nullptr : getpwuid(geteuid());
    std::string base = home ? home : pw && pw->pw_dir ? pw->pw_dir : "/";
    user_dir = base + "/.config/sarvo/registry";
  }
  return std::make_unique<CPosixRegistryFiles>(machine_dir, user_dir);
}

std::string CPosixRegistryFiles::Folder(RegRoot root) const {
  return root == RegRoot::kCurrentUser ? m_user_dir : m_machine_dir;
}

namespace {

// A root process keeps its settings only in a folder root alone can change
// (owned by root, not writable by group or others, and so every folder
// above it), so that nobody else can plant or swap what it reads and
// writes. A missing folder is fine where only root could make it.
uint32_t CheckRootFolder(const std::string& dir) {
  // Processes not running as root skip the check and rely on ordinary file permissions.
  if (geteuid() != 0) return 0;
  std::string why;
  return nwk::IsTrustedOrCreatableFolder(dir, &why) ? 0 : kErrorAccessDenied;
}

}  // namespace

uint32_t CPosixRegistryFiles::Read(RegRoot root, std::string* text) {
  if (const uint32_t refused = CheckRootFolder(Folder(root))) return refused;
  return ReadFileText(Folder(root) + "/" + RootName(root) + ".reg", text);
}

uint32_t CPosixRegistryFiles::Update(
    RegRoot root, const std::function<uint32_t(std::string* text, bool* write)>& edit) {
  const std::string dir = Folder(root);
  const bool user = root == RegRoot::kCurrentUser;
  const mode_t file_mode = user ? 0600 : 0644;
  // Checked on both sides of MakeFolders: first so that root creates nothing inside a folder
  // others can change, then again on the folder that now really exists.
  if (const uint32_t refused = CheckRootFolder(dir)) return refused;
  if (!MakeFolders(dir, user ? 0700 : 0755)) return ErrorFromErrno(errno);
  if (const uint32_t refused = CheckRootFolder(dir)) return refused;
  // The lock is a file of its own because rename puts a new inode at the .reg path. A lock on the
  // .reg file would stay with the replaced inode, and two writers could each hold one.
  const std::string lock_path = dir + "/." + RootName(root) + ".lock";
  const int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, file_mode);
  if (lock < 0) return ErrorFromErrno(errno);
  // flock can be interrupted by a signal while waiting, so only other errors give up.
  while (flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int error = errno;
      close(lock);
      return ErrorFromErrno(error);
    }
  }
  const std::string path = dir + "/" + RootName(root) + ".reg";
  std::string text;
  // Read only after the lock is held, so that the edit starts from the last writer's result.
  uint32_t result = ReadFileText(path, &text);
  bool write = false;
  if (result == 0) result = edit(&text, &write);
  if (result == 0 && write) {
    // In the same folder as the target, since rename replaces atomically only within one file
    // system. mkostemp fills in the X's in place, so temp then holds the real name.
    std::string temp = dir + "/." + RootName(root) + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
      result = ErrorFromErrno(errno);
    } else {
      // mkostemp creates the file as 0600. fchmod sets the final mode regardless of the umask, so
      // that other users can read the machine roots.
      bool ok = fchmod(fd, file_mode) == 0;
      size_t done = 0;
      // write may take only part of the text; the loop goes on from done until everything is out.
      while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
      }
      // The data must be on disk before the rename, or a power cut could leave the new name
      // pointing at incomplete contents.
      ok = ok && fsync(fd) == 0;
      int error = errno;
      // A close error counts only if nothing failed earlier, so the first cause is the one
      // reported.
      if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
      }
      if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
      }
      if (!ok) {
        unlink(temp.c_str());
        result = ErrorFromErrno(error);
      } else {
        // Makes the rename itself durable. A failure here is not reported, because the new file is
        // already in place.
        const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
          fsync(dfd);
          close(dfd);
        }
      }
    }
  }
  close(lock);  // releases the lock
  return result;
}

// --- operations -------------------------------------------------------------

uint32_t CRegistryStore::Load(RegRoot root, RegKey* tree) {
  std::string text;
  uint32_t result = m_files->Read(root, &text);
  if (result == 0) result = ParseRegistryText(text, tree);
  return result;
}

uint32_t CRegistryStore::Edit(RegRoot root,
                              const std::function<uint32_t(RegKey* tree, bool* write)>& edit) {
  // The tree is parsed from the text Update read under its lock and formatted back only if the
  // edit asked for it. An error or an unset write leaves the file alone.
  return m_files->Update(root, [&](std::string* text, bool* write) -> uint32_t {
    RegKey tree;
    uint32_t result = ParseRegistryText(*text, &tree);
    if (result != 0) return result;  // a damaged file is left as it is
    result = edit(&tree, write);
    if (result == 0 && *write) *text = FormatRegistryText(tree);
    return result;
  });
}

uint32_t CRegistryStore::CreateKey(RegRoot root, const std::u16string& path) {
  std::vector<std::u16string> elements;
  uint32_t result = SplitKeyPath(path, &elements);
  if (result != 0) return result;
  // The root key always exists, so this only reports whether its file can be read and parsed; no
  // file is created.
  if (elements.empty()) {
    RegKey tree;
    return Load(root, &tree);
  }
  return Edit(root, [&](RegKey* tree, bool* write) -> uint32_t {
    // Looks first without creating, so that asking for an existing key does not rewrite the file.
    if (Find(tree, elements, false) != nullptr) return 0;
    Find(tree, elements, true);
    *write = true;
    return 0;
  });
}

uint32_t CRegistryStore::OpenKey(RegRoot root, const std::u16string& path) {
  std::vector<std::u16string> elements;
  uint32_t result = SplitKeyPath(path, &elements);
  if (result != 0) return result;
  RegKey tree;
  result = Load(root, &tree);
  if (result != 0) return result;
  return Find(&tree, elements, false) ? 0 : kErrorFileNotFound;
}

uint32_t CRegistryStore::SetValue(RegRoot root, const std::u16string& path,
                                  const std::u16string& name, const RegValue& value) {
  if (name.size() > kMaxValueNameLength) return kErrorInvalidParameter;
  std::vector<std::u16string> elements;
  uint32_t result = SplitKeyPath(path, &elements);
  if (result != 0) return result;
  return Edit(root, [&](RegKey* tree, bool* write) -> uint32_t {
    // Parents are not created here; a missing key is an error. An empty name is allowed and is
    // stored under the empty map key.
    RegKey* key = Find(tree, elements, false);
    if (key == nullptr) return kErrorFileNotFound;
    auto& slot = key->values[FoldName(name)];
    if (slot.name.empty()) slot.name = name;  // an existing value keeps its name's case
    slot.value = value;
    *write = true;
    return 0;
  });
}

uint32_t CRegistryStore::QueryValue(RegRoot root, const std::u16string& path,
                                    const std::u16string& name, RegValue* value) {
  std::vector<std::u16string> elements;
  uint32_t result = SplitKeyPath(path, &elements);
  if (result != 0) return result;
  RegKey tree;
  result = Load(root, &tree);
  if (result != 0) return result;
  const RegKey* key = Find(&tree, elements, false);
  if (key == nullptr) return kErrorFileNotFound;
  auto it = key->values.find(FoldName(name));
  if (it == key->values.end()) return kErrorFileNotFound;
  // Copied out because the tree is local and ends with this call.
  if (value) *value = it->second.value;
  return 0;
}

uint32_t CRegistryStore::DeleteValue(RegRoot root, const std::u16string& path,
                                     const std::u16string& name) {
  std::vector<std::u16string> elements;
  uint32_t result = SplitKeyPath(path, &elements);
  if (result != 0) return result;
  return Edit(root, [&](RegKey* tree, bool* write) -> uint32_t {
    RegKey* key = Find(tree, elements, false);
    if (key == nullptr) return kErrorFileNotFound;
    // erase returns the number removed, so 0 means there was no such value and the file is not
    // rewritten.
    if (key->values.erase(FoldName(name)) == 0) return kErrorFileNotFound;
    *write = true;
    return 0;
  });
}

uint32_t CRegistryStore::EnumKey(RegRoot root, const std::u16string& path, uint32_t index,
                                 std::u16string* name) {
  std::vector<std::u16string> elements;
  uint32_t result = SplitKeyPath(path, &elements);
  if (result != 0) return result;
  RegKey tree;
  result = Load(root, &tree);
  if (result != 0) return result;
  const RegKey* key = Find(&tree, elements, false);
  if (key == nullptr) return kErrorFileNotFound;
  // A key without subkeys answers kErrorNoMoreItems already for index 0, which is how DeleteTree
  // knows it is done.
  if (index >= key->subkeys.size()) return kErrorNoMoreItems;
  auto it = key->subkeys.begin();
  // The order is that of the folded names. Each call loads the file anew, so an index may mean
  // another subkey once keys have been added or deleted.
  std::advance(it, index);
  *name = it->second.name;
  return 0;
}

uint32_t CRegistryStore::DeleteKey(RegRoot root, const std::u16string& path,
                                   const std::u16string& name) {
  std::vector<std::u16string> elements;
  uint32_t result = SplitKeyPath(path, &elements);
  if (result != 0) return result;
  // The name must be a single element, as it is looked up directly in the parent's map and not
  // split.
  if (name.empty() || name.find(u'\\') != std::u16string::npos) return kErrorBadPathname;
  return Edit(root, [&](RegKey* tree, bool* write) -> uint32_t {
    RegKey* parent = Find(tree, elements, false);
    if (parent == nullptr) return kErrorFileNotFound;
    auto it = parent->subkeys.find(FoldName(name));
    if (it == parent->subkeys.end()) return kErrorFileNotFound;
    if (!it->second.subkeys.empty()) return kErrorAccessDenied;
    // The key's values go with it, since they live inside the erased node.
    parent->subkeys.erase(it);
    *write = true;
    return 0;
  });
}

uint32_t CRegistryStore::DeleteTree(RegRoot root, const std::u16string& path,
                                    const std::u16string& name) {
  if (name.empty()) return kErrorBadPathname;
  const std::u16string full = path.empty() ? name : path + u"\\" + name;
  // Reports a missing key before anything is deleted.
  uint32_t result = OpenKey(root, full);
  if (result != 0) return result;
  for (;;) {
    std::u16string sub;
    // Index 0 is right every time, because the previous subkey 0 is gone. With B and C under A,
    // the rounds delete B, then C, then find no more items.
    result = EnumKey(root, full, 0, &sub);
    if (result == kErrorNoMoreItems) break;
    if (result != 0) return result;
    result = DeleteTree(root, full, sub);
    if (result != 0) return result;
  }
  // Each step is a locked update of its own, so the whole is not atomic: a failure midway leaves
  // the subkeys deleted so far gone. If another process adds a subkey after the last check,
  // DeleteKey refuses with kErrorAccessDenied.
  return DeleteKey(root, path, name);
}

}  // namespace sarvo::shell
