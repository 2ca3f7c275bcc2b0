/*
 * Unpacks a ZIP archive into a folder through libzip. ExtractArchive prepares the destination,
 * opens the archive and runs a CExtractor, which takes the entries in archive order and stops at
 * the first failure. Each entry is read into an EntryInfo, its folders are opened one below the
 * other from the destination's descriptor, and a file's data goes to a temporary name that Publish
 * moves into place. The progress callback is asked before each entry's data and again after each
 * block. A failed run removes the destination if MakeFolders reported creating it.
 */
#include "shell/plugins/zip/zip_extract.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/utf.h"
#include "shell/plugins/zip/code_page.h"

namespace sarvo::shell {

namespace {

using nwk::E_ABORT;
using nwk::FAILED;
using nwk::SUCCEEDED;
using nwk::E_FAIL;
using nwk::HRESULT;
using nwk::HresultFromErrno;
using nwk::S_OK;

// Also the most that is written between two OnBlock calls: 150000 bytes read in full blocks report
// after 65536, 131072 and 150000.
constexpr size_t kBlockSize = 64 * 1024;
constexpr uint32_t kDosDirectoryBit = 0x10;

// Owns one descriptor, with -1 for none. Declaring the moves rules out copies, so no descriptor is
// closed twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) close(m_fd);
  }
  Fd(Fd&& other) noexcept : m_fd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (m_fd >= 0) close(m_fd);
      m_fd = other.release();
    }
    return *this;
  }
  int get() const { return m_fd; }
  int release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

// zip_discard closes the archive without writing anything back, and frees the source the archive
// took over.
struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Whether name inside the folder dirfd is a symbolic link.
bool IsLink(int dirfd, const std::string& name) {
  struct stat st;
  return fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens (creating when missing) the folder name inside dirfd without
// following a link. A link there is refused with E_FAIL.
HRESULT OpenChildFolder(int dirfd, const std::string& name, Fd* out) {
  // EEXIST is accepted here because the openat below decides whether what exists is a real folder.
  if (mkdirat(dirfd, name.c_str(), 0777) != 0 && errno != EEXIST) return HresultFromErrno(errno);
  int fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, since the fstatat in IsLink may overwrite errno.
    const int error = errno;
    return IsLink(dirfd, name) ? E_FAIL : HresultFromErrno(error);
  }
  *out = Fd(fd);
  return S_OK;
}

// Creates path and its missing parents (the caller's own path: links in it
// are followed). *created tells whether the last component was made here.
int MakeFolders(const std::string& path, bool* created) {
  *created = false;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  // Starting at 1 keeps a leading slash from giving an empty part: "/srv/a" tries "/srv", then
  // "/srv/a". Parents that already exist answer EEXIST and are passed over.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0777) == 0) {
      if (pos == path.size()) *created = true;
    } else if (errno != EEXIST) {
      return errno;
    }
  }
  // EEXIST may also have come from a plain file, so the final path is checked to be a folder.
  if (stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// Splits an entry name into the components of its path below the
// destination. "/" and "\" both separate (archives written on Windows use
// either); empty and "." components are dropped. Refuses absolute names and
// any ".." component.
bool SplitEntryName(const std::string& name, std::vector<std::string>* parts) {
  parts->clear();
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  std::string part;
  // Ends one component. It runs at each separator and once after the loop, so "a\b/./c" gives a,
  // b, c, while "a/../b" fails at its second component.
  auto flush = [&]() {
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts->push_back(part);
    part.clear();
    return true;
  };
  for (char c : name) {
    if (c == '/' || c == '\\') {
      if (!flush()) return false;
    } else {
      part.push_back(c);
    }
  }
  return flush();
}

// Names need only be unlikely to clash, as the caller creates them with O_EXCL and retries.
// Without random bytes the process id fills the upper half and a counter the lower: process 5 gets
// 0000000500000001 on its first such call.
std::string TempName() {
  uint64_t r = 0;
  if (getrandom(&r, sizeof(r), 0) != static_cast<ssize_t>(sizeof(r))) {
    static std::atomic<uint64_t> counter{0};
    r = (static_cast<uint64_t>(getpid()) << 32) ^ ++counter;
  }
  char name[40];
  snprintf(name, sizeof(name), ".sarvo-unzip-%016llx", static_cast<unsigned long long>(r));
  return name;
}

// write may take fewer bytes than asked or be interrupted by a signal, so it is repeated from
// where it stopped until nothing is left.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Moves the finished temporary file onto name: replacing what is there with
// overwrite, else only when nothing is there (EEXIST otherwise).
int Publish(int dirfd, const std::string& temp, const std::string& name, bool overwrite) {
  // A rename within one folder swaps the name in a single step, so readers see the old file or the
  // new one, never a part.
  if (overwrite) return renameat(dirfd, temp.c_str(), dirfd, name.c_str()) == 0 ? 0 : errno;
  if (renameat2(dirfd, temp.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // The file system cannot rename without replacing: a hard link fails
  // when the name exists.
  if (linkat(dirfd, temp.c_str(), dirfd, name.c_str(), 0) == 0) {
    unlinkat(dirfd, temp.c_str(), 0);
    return 0;
  }
  // These two errors mean that hard links are not available here; any other, EEXIST included, is
  // the answer for the caller.
  if (errno != EPERM && errno != EOPNOTSUPP) return errno;
  struct stat st;
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return renameat(dirfd, temp.c_str(), dirfd, name.c_str()) == 0 ? 0 : errno;
}

// Tries a plain unlink first, which removes files and links themselves. Only a folder goes
// further: its children are removed recursively, then the folder itself. A name that is already
// gone counts as success.
int RemoveTreeAt(int parent, const char* name) {
  if (unlinkat(parent, name, 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return errno;
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    int error = errno;
    // fdopendir takes over fd only on success, when closedir closes it.
    close(fd);
    return error;
  }
  int result = 0;
  // The names are collected before anything is deleted, so the folder does not change while
  // readdir walks it.
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  for (const auto& child : names) {
    int r = RemoveTreeAt(dirfd(dir), child.c_str());
    // The first error is kept for the result, but the remaining children are still removed.
    if (r != 0 && result == 0) result = r;
  }
  closedir(dir);
  if (unlinkat(parent, name, AT_REMOVEDIR) != 0 && result == 0) result = errno;
  return result;
}

// What one entry's headers say, filled by ReadEntry before anything is created on disk for that
// entry.
struct EntryInfo {
  std::string path_name;           // UTF-8, as the archive names it
  std::u16string script_name;      // the same for progress callbacks
  std::vector<std::string> parts;  // below the destination
  bool directory = false;
  uint64_t size = 0;
  time_t mtime = 0;
  bool has_mtime = false;
};

// Extracts all entries of one open archive. It borrows the archive, the destination descriptor,
// the options and the progress object, which must all outlive it.
class CExtractor {
 public:
  CExtractor(zip_t* za, int destfd, const ExtractOptions& options, IZipProgress* progress)
      : m_za(za), m_destfd(destfd), m_options(options), m_progress(progress) {}

  // Two passes: the first adds up the file sizes so that OnBlock can be given the full total from
  // its first call, the second extracts. Unreadable metadata in any entry thus fails the run
  // before a file is written.
  HRESULT Run() {
    const zip_int64_t count = zip_get_num_entries(m_za, 0);
    if (count < 0) return E_FAIL;
    for (zip_int64_t i = 0; i < count; ++i) {
      zip_uint8_t opsys = 0;
      zip_uint32_t attributes = 0;
      zip_stat_t st;
      if (zip_stat_index(m_za, i, 0, &st) != 0) return E_FAIL;
      if (zip_file_get_external_attributes(m_za, i, 0, &opsys, &attributes) != 0) return E_FAIL;
      if (!(attributes & kDosDirectoryBit) && (st.valid & ZIP_STAT_SIZE)) m_total += st.size;
    }
    for (zip_int64_t i = 0; i < count; ++i) {
      HRESULT hr = ExtractEntry(static_cast<zip_uint64_t>(i));
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

 private:
  HRESULT ReadEntry(zip_uint64_t index, EntryInfo* entry) {
    const char* raw = zip_get_name(m_za, index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return E_FAIL;
    const std::string raw_name(raw);
    // libzip returns the stored bytes unchanged in strict mode only when the
    // UTF-8 flag (bit 11) is set or the name is plain ASCII.
    const char* strict = zip_get_name(m_za, index, ZIP_FL_ENC_STRICT);
    if (strict == nullptr) return E_FAIL;
    if (raw_name == strict) {
      entry->path_name = raw_name;
    } else if (!CodePageToUtf8(raw_name, m_options.code_page, &entry->path_name)) {
      return E_FAIL;
    }
    entry->script_name = Utf8ToUtf16(entry->path_name);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(m_za, index, 0, &opsys, &attributes) != 0) return E_FAIL;
    // The upper 16 bits hold the Unix mode: 0xA1FF0000 gives 0xA1FF, octal 120777, which is a
    // symbolic link.
    if (opsys == ZIP_OPSYS_UNIX && S_ISLNK(attributes >> 16)) return E_FAIL;  // a link entry
    if (!SplitEntryName(entry->path_name, &entry->parts)) return E_FAIL;
    // back() needs a non-empty name, which SplitEntryName has just ensured.
    const char last = entry->path_name.back();
    entry->directory = last == '/' || last == '\\';
    // A file needs a leaf name. "." splits into no parts, and ExtractEntry would then compute
    // parts.size() - 1 from zero.
    if (!entry->directory && entry->parts.empty()) return E_FAIL;
    zip_stat_t st;
    if (zip_stat_index(m_za, index, 0, &st) != 0) return E_FAIL;
    entry->size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    entry->has_mtime = (st.valid & ZIP_STAT_MTIME) != 0;
    entry->mtime = st.mtime;
    return S_OK;
  }

  HRESULT ExtractEntry(zip_uint64_t index) {
    EntryInfo entry;
    HRESULT hr = ReadEntry(index, &entry);
    if (FAILED(hr)) return hr;

    // Every folder on the way, then (for a directory entry) the last one.
    const size_t folders = entry.directory ? entry.parts.size() : entry.parts.size() - 1;
    // A duplicate, because parent closes its descriptor whenever it moves down a level, and
    // m_destfd must stay open for the next entry.
    Fd parent(fcntl(m_destfd, F_DUPFD_CLOEXEC, 0));
    if (parent.get() < 0) return HresultFromErrno(errno);
    for (size_t k = 0; k < folders; ++k) {
      Fd child;
      hr = OpenChildFolder(parent.get(), entry.parts[k], &child);
      if (FAILED(hr)) return hr;
      parent = std::move(child);
    }

    // Asked after the folders are made, so a skipped entry still leaves them behind. Its bytes
    // stay in m_total but never reach m_written.
    if (m_progress != nullptr) {
      switch (m_progress->OnEntry(entry.script_name)) {
        case EntryAnswer::kStop:
          return E_ABORT;
        case EntryAnswer::kSkip:
          return S_OK;
        case EntryAnswer::kContinue:
          break;
      }
    }

    if (entry.directory) return SetTime(parent.get(), entry);
    return ExtractFile(index, parent.get(), entry);
  }

  HRESULT SetTime(int fd, const EntryInfo& entry) {
    if (!entry.has_mtime) return S_OK;
    const timespec times[2] = {{entry.mtime, 0}, {entry.mtime, 0}};
    return futimens(fd, times) == 0 ? S_OK : HresultFromErrno(errno);
  }

  HRESULT ExtractFile(zip_uint64_t index, int dirfd, const EntryInfo& entry) {
    const std::string& leaf = entry.parts.back();
    struct stat st;
    bool replacing = false;
    // AT_SYMLINK_NOFOLLOW examines the name itself, so a dangling link is noticed too.
    if (fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return E_FAIL;  // never write through a link
      if (!m_options.overwrite) return HresultFromErrno(EEXIST);
      // Renaming a file over a folder cannot work, so this is refused before any data is unpacked.
      if (S_ISDIR(st.st_mode)) return HresultFromErrno(EISDIR);
      replacing = true;
    }
    std::string temp;
    Fd out;
    // O_EXCL makes a name already in use fail with EEXIST, and only that is retried, up to eight
    // times.
    for (int attempt = 0; attempt < 8 && out.get() < 0; ++attempt) {
      temp = TempName();
      out = Fd(openat(dirfd, temp.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      // errno is still the one from openat: out held -1, so assigning to it closed nothing.
      if (out.get() < 0 && errno != EEXIST) return HresultFromErrno(errno);
    }
    if (out.get() < 0) return HresultFromErrno(EEXIST);
    HRESULT hr = WriteEntry(index, out.get(), entry);
    // The time is set after the last write, which would change it again, and while the descriptor
    // is still open. The rename keeps it.
    if (SUCCEEDED(hr)) hr = SetTime(out.get(), entry);
    // The old file goes only once the new one is on disk: a crash leaves
    // one or the other whole.
    if (SUCCEEDED(hr) && replacing && fdatasync(out.get()) != 0) hr = HresultFromErrno(errno);
    // release() gives up ownership so that the destructor does not close the number again. close
    // can report a late write error, so it must succeed before the file is published.
    if (SUCCEEDED(hr) && close(out.release()) != 0) hr = HresultFromErrno(errno);
    if (SUCCEEDED(hr)) {
      int error = Publish(dirfd, temp, leaf, m_options.overwrite);
      if (error != 0) hr = HresultFromErrno(error);
    }
    // Whatever step failed, the temporary file is removed and the existing file under leaf is left
    // as it was.
    if (FAILED(hr)) unlinkat(dirfd, temp.c_str(), 0);
    return hr;
  }

  HRESULT WriteEntry(zip_uint64_t index, int fd, const EntryInfo& entry) {
    if (entry.size == 0) return S_OK;
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(m_za, index, 0));
    if (!file) return E_FAIL;
    std::vector<char> block(kBlockSize);
    for (;;) {
      const zip_int64_t n = zip_fread(file.get(), block.data(), block.size());
      if (n < 0) return E_FAIL;  // damaged data or a checksum mismatch
      if (n == 0) break;
      if (!WriteAll(fd, block.data(), static_cast<size_t>(n))) return E_FAIL;
      // Counts over the whole archive, not per entry, and includes the block just written when
      // OnBlock sees it.
      m_written += static_cast<uint64_t>(n);
      if (m_progress != nullptr && !m_progress->OnBlock(entry.script_name, m_total, m_written)) {
        return E_FAIL;
      }
    }
    return S_OK;
  }

  zip_t* m_za;
  int m_destfd;
  const ExtractOptions& m_options;
  IZipProgress* m_progress;
  uint64_t m_total = 0;
  uint64_t m_written = 0;
};

}  // namespace

int RemoveTree(const std::string& path) {
  // An empty path is refused; a relative one is resolved from the working directory through
  // AT_FDCWD.
  if (path.empty()) return EINVAL;
  return RemoveTreeAt(AT_FDCWD, path.c_str());
}

HRESULT ExtractArchive(zip_source_t* source, const ExtractOptions& options,
                       IZipProgress* progress) {
  // The source belongs to this function until zip_open_from_source succeeds, so each earlier way
  // out has to free it. From then on za owns it, and freeing it here as well would be a double
  // free.
  if (source == nullptr) return E_FAIL;
  if (options.dest.empty()) {
    zip_source_free(source);
    return nwk::E_INVALIDARG;
  }
  bool created = false;
  int error = MakeFolders(options.dest, &created);
  if (error != 0) {
    zip_source_free(source);
    return HresultFromErrno(error);
  }
  HRESULT hr = S_OK;
  {
    Fd dest(open(options.dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    zip_error_t zerror;
    zip_error_init(&zerror);
    std::unique_ptr<zip_t, ZipCloser> za;
    if (dest.get() < 0) {
      hr = HresultFromErrno(errno);
      zip_source_free(source);
    } else {
      za.reset(zip_open_from_source(source, ZIP_RDONLY, &zerror));
      if (!za) {
        zip_source_free(source);
        hr = E_FAIL;
      }
    }
    zip_error_fini(&zerror);
    if (SUCCEEDED(hr)) hr = CExtractor(za.get(), dest.get(), options, progress).Run();
  }
  if (FAILED(hr) && created) RemoveTree(options.dest);
  return hr;
}

}  // namespace sarvo::shell
