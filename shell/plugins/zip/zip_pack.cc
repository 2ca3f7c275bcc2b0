/*
 * Builds a zip archive from files and folders on disk, either straight into a file or through a
 * memory buffer into a sink. Both entry points first turn the sources into a flat list of items,
 * then register one entry per item with libzip. Registering reads no file content: libzip pulls it
 * during zip_close, calling back into a per-file source that opens, reads and closes its file.
 * These sources share one PackState, which must therefore outlive the archive handle.
 */
#include "shell/plugins/zip/zip_pack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/utf.h"

namespace sarvo::shell {

namespace {

using nwk::E_FAIL;
using nwk::FAILED;
using nwk::HRESULT;
using nwk::HresultFromErrno;
using nwk::S_OK;

constexpr size_t kSinkBlock = 64 * 1024;
constexpr uint32_t kDosDirectoryBit = 0x10;

// One future entry, recorded before the archive is opened. The size feeds only the progress total;
// what gets packed is whatever the later reads return.
struct Item {
  std::string path;  // on disk
  std::string name;  // in the archive
  bool directory = false;
  bool nofollow = false;  // found inside a folder: never open through a link
  uint64_t size = 0;
  time_t mtime = 0;
  mode_t mode = 0;
};

// Trailing slashes go first, so "/data/docs//" gives "docs". The root "/" keeps its single slash
// in the loop and comes out as an empty string, which CollectItems refuses.
std::string LastComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Everything below folder (sorted by name), under prefix.
HRESULT Enumerate(const std::string& folder, const std::string& prefix,
                  std::vector<Item>* items) {
  // All names are read and the directory is closed before any recursion, so a deep tree never
  // holds more than one directory handle open.
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return HresultFromErrno(errno);
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto& child : names) {
    Item item;
    item.path = folder + "/" + child;
    // The prefix already ends in "/": "docs/" and "a.txt" give "docs/a.txt".
    item.name = prefix + child;
    item.nofollow = true;
    struct stat st;
    // lstat reports a link as a link, so it matches neither branch below and is dropped. A child
    // that vanished since readdir fails the whole job.
    if (lstat(item.path.c_str(), &st) != 0) return HresultFromErrno(errno);
    item.mtime = st.st_mtime;
    item.mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      item.directory = true;
      item.name += "/";
      // The folder's own entry goes in before its contents, so an empty folder is kept too.
      items->push_back(item);
      HRESULT hr = Enumerate(item.path, item.name, items);
      if (FAILED(hr)) return hr;
    } else if (S_ISREG(st.st_mode)) {
      item.size = static_cast<uint64_t>(st.st_size);
      items->push_back(item);
    }
    // Links, devices, sockets and pipes are not packed.
  }
  return S_OK;
}

HRESULT CollectItems(const std::vector<std::string>& sources, std::vector<Item>* items,
                     uint64_t* total) {
  for (const auto& source : sources) {
    struct stat st;
    // Unlike the lstat in Enumerate, stat follows links: a source that is itself a link is packed
    // as its target, under the link's own name.
    if (source.empty() || stat(source.c_str(), &st) != 0) return E_FAIL;
    Item item;
    item.path = source;
    item.name = LastComponent(source);
    if (item.name.empty() || item.name == "/" || item.name == "." || item.name == "..") {
      return E_FAIL;
    }
    item.mtime = st.st_mtime;
    item.mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      item.directory = true;
      item.name += "/";
      items->push_back(item);
      HRESULT hr = Enumerate(source, item.name, items);
      if (FAILED(hr)) return hr;
    } else if (S_ISREG(st.st_mode)) {
      item.size = static_cast<uint64_t>(st.st_size);
      items->push_back(item);
    } else {
      return E_FAIL;
    }
  }
  *total = 0;
  for (const auto& item : *items) *total += item.size;
  return S_OK;
}

// Shared by the file sources of one job: the total, the bytes read so far
// and whether the caller stopped the job.
struct PackState {
  IZipProgress* progress = nullptr;
  uint64_t total = 0;
  uint64_t done = 0;
  // Never reset within a job: later reads fail at once, and CloseArchive then reports E_FAIL
  // whatever error libzip holds.
  bool stopped = false;
};

// A libzip source reading one file from disk and reporting progress after
// every block.
class CFileSource {
 public:
  // The item is copied, but state is only borrowed. Objects are made with new, and once libzip has
  // a source for them they delete themselves on ZIP_SOURCE_FREE.
  CFileSource(const Item& item, PackState* state) : m_item(item), m_state(state) {
    zip_error_init(&m_error);
  }
  ~CFileSource() {
    if (m_fd >= 0) close(m_fd);
    zip_error_fini(&m_error);
  }

  static zip_int64_t Callback(void* user, void* data, zip_uint64_t length,
                              zip_source_cmd_t command) {
    return static_cast<CFileSource*>(user)->Handle(data, length, command);
  }

 private:
  zip_int64_t Fail(int zip_code, int system_code) {
    zip_error_set(&m_error, zip_code, system_code);
    return -1;
  }

  // Answers libzip's source commands. A failure returns -1 and leaves its cause in m_error, which
  // libzip fetches with ZIP_SOURCE_ERROR.
  zip_int64_t Handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_OPEN:
        // Time passes between the lstat in Enumerate and this open. With O_NOFOLLOW, a link that
        // has taken the file's place since then makes the open fail instead of being read.
        m_fd = open(m_item.path.c_str(), O_RDONLY | O_CLOEXEC | (m_item.nofollow ? O_NOFOLLOW : 0));
        return m_fd < 0 ? Fail(ZIP_ER_OPEN, errno) : 0;
      case ZIP_SOURCE_READ: {
        if (m_state->stopped) return Fail(ZIP_ER_CANCELLED, 0);
        ssize_t n;
        do {
          n = read(m_fd, data, static_cast<size_t>(std::min<zip_uint64_t>(length, SSIZE_MAX)));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return Fail(ZIP_ER_READ, errno);
        // Zero bytes means end of file and is passed on without a report, so an empty file never
        // reaches OnBlock.
        if (n > 0) {
          m_state->done += static_cast<uint64_t>(n);
          if (m_state->progress != nullptr &&
              !m_state->progress->OnBlock(Utf8ToUtf16(m_item.path), m_state->total,
                                          m_state->done)) {
            m_state->stopped = true;
            return Fail(ZIP_ER_CANCELLED, 0);
          }
        }
        return n;
      }
      case ZIP_SOURCE_CLOSE:
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
        return 0;
      case ZIP_SOURCE_STAT: {
        if (length < sizeof(zip_stat_t)) return Fail(ZIP_ER_INVAL, 0);
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        // Only the time is marked valid. No size is promised, so the end of the file is where a
        // read returns 0.
        st->mtime = m_item.mtime;
        st->valid |= ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&m_error, data, length);
      case ZIP_SOURCE_FREE:
        delete this;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
      default:
        return Fail(ZIP_ER_OPNOTSUPP, 0);
    }
  }

  Item m_item;
  PackState* m_state;
  int m_fd = -1;
  zip_error_t m_error;
};

HRESULT AddItems(zip_t* za, const std::vector<Item>& items, PackState* state) {
  for (const auto& item : items) {
    zip_int64_t index;
    if (item.directory) {
      index = zip_dir_add(za, item.name.c_str(), ZIP_FL_ENC_UTF_8);
      if (index < 0) return E_FAIL;
      // The Unix mode sits in the upper 16 bits: a folder with mode 0755 is 040755, or 0x41ED,
      // giving 0x41ED0010 with the DOS bit. A file with mode 0644 gives 0x81A40000 below.
      zip_file_set_external_attributes(za, index, 0, ZIP_OPSYS_UNIX,
                                       ((S_IFDIR | item.mode) << 16) | kDosDirectoryBit);
    } else {
      zip_error_t error;
      zip_error_init(&error);
      auto* reader = new CFileSource(item, state);
      zip_source_t* source = zip_source_function_create(CFileSource::Callback, reader, &error);
      zip_error_fini(&error);
      // Without a source there will be no ZIP_SOURCE_FREE, so reader has to be deleted by hand
      // here.
      if (source == nullptr) {
        delete reader;
        return E_FAIL;
      }
      // On success the archive owns source; on failure it is still ours, and freeing it also
      // deletes reader. No overwrite flag is given, so with "a/x.txt" and "b/x.txt" as sources the
      // second "x.txt" fails the job.
      index = zip_file_add(za, item.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (index < 0) {
        zip_source_free(source);
        return E_FAIL;
      }
      if (zip_set_file_compression(za, index, ZIP_CM_DEFLATE, kZipDeflateLevel) != 0) {
        return E_FAIL;
      }
      zip_file_set_external_attributes(za, index, 0, ZIP_OPSYS_UNIX,
                                       (S_IFREG | item.mode) << 16);
    }
    if (zip_file_set_mtime(za, index, item.mtime, 0) != 0) return E_FAIL;
  }
  return S_OK;
}

// An archive without entries is only its end record (libzip writes no file
// for it).
constexpr uint8_t kEmptyArchive[22] = {0x50, 0x4B, 0x05, 0x06};

HRESULT CloseArchive(zip_t* za, const PackState& state) {
  // A failed zip_close leaves za open, so it still has to be discarded. The error belongs to za
  // and must be read before that.
  if (zip_close(za) == 0) return S_OK;
  const zip_error_t* error = zip_get_error(za);
  HRESULT hr = E_FAIL;
  if (!state.stopped && zip_error_code_zip(error) == ZIP_ER_WRITE &&
      zip_error_code_system(error) != 0) {
    hr = HresultFromErrno(zip_error_code_system(error));
  }
  zip_discard(za);
  return hr;
}

}  // namespace

HRESULT PackToFile(const std::vector<std::string>& sources, const std::string& dest,
                   bool overwrite, IZipProgress* progress) {
  if (dest.empty()) return nwk::E_INVALIDARG;
  std::vector<Item> items;
  PackState state;
  state.progress = progress;
  HRESULT hr = CollectItems(sources, &items, &state.total);
  if (FAILED(hr)) return hr;
  // Each source adds at least one item or fails, so an empty list means that sources itself was
  // empty.
  if (items.empty()) {
    int fd = open(dest.c_str(),
                  O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL),
                  0666);
    if (fd < 0) return errno == ELOOP ? E_FAIL : HresultFromErrno(errno);
    const bool ok = write(fd, kEmptyArchive, sizeof(kEmptyArchive)) ==
                    static_cast<ssize_t>(sizeof(kEmptyArchive));
    // close stands first in the condition so that it runs even after a short write.
    return close(fd) == 0 && ok ? S_OK : E_FAIL;
  }
  int error = 0;
  zip_t* za = zip_open(dest.c_str(), ZIP_CREATE | (overwrite ? ZIP_TRUNCATE : ZIP_EXCL), &error);
  if (za == nullptr) {
    if (error == ZIP_ER_EXISTS) return HresultFromErrno(EEXIST);
    return E_FAIL;
  }
  hr = AddItems(za, items, &state);
  if (FAILED(hr)) {
    zip_discard(za);
    return hr;
  }
  return CloseArchive(za, state);
}

HRESULT PackToSink(const std::vector<std::string>& sources, IArchiveSink* sink,
                   IZipProgress* progress) {
  if (sink == nullptr) return nwk::E_INVALIDARG;
  std::vector<Item> items;
  PackState state;
  state.progress = progress;
  HRESULT hr = CollectItems(sources, &items, &state.total);
  if (FAILED(hr)) return hr;
  if (items.empty()) {
    return sink->Write(kEmptyArchive, sizeof(kEmptyArchive)) ? S_OK : E_FAIL;
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_error_fini(&error);
  if (buffer == nullptr) return nwk::E_OUTOFMEMORY;
  zip_source_keep(buffer);  // read back after the archive is closed
  // There are two references now: zip_open_from_source takes one on success and the end of the
  // archive drops it, while this one keeps the buffer alive until the function returns.
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> keep(buffer, zip_source_free);
  zip_error_init(&error);
  zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  zip_error_fini(&error);
  if (za == nullptr) {
    zip_source_free(buffer);  // the reference zip_open_from_source did not take
    return E_FAIL;
  }
  hr = AddItems(za, items, &state);
  if (FAILED(hr)) {
    zip_discard(za);
    return hr;
  }
  hr = CloseArchive(za, state);
  if (FAILED(hr)) return hr;
  // The sink has seen nothing up to here, so a job that fails while packing writes nothing to it.
  if (zip_source_open(buffer) != 0) return E_FAIL;
  std::vector<char> block(kSinkBlock);
  for (;;) {
    // An archive of 150 KiB arrives as 65536, 65536 and 22528 bytes; the 0 after that ends the
    // loop.
    const zip_int64_t n = zip_source_read(buffer, block.data(), block.size());
    if (n < 0) hr = E_FAIL;
    if (n <= 0) break;
    if (!sink->Write(block.data(), static_cast<size_t>(n))) {
      hr = E_FAIL;
      break;
    }
  }
  zip_source_close(buffer);
  return hr;
}

}  // namespace sarvo::shell
