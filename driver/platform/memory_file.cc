// Memory files with injectable faults.
#include "driver/platform/memory_file.h"

#include <algorithm>
#include <cstring>

namespace sarvo {

// Keeps files as byte vectors and lets tests make chosen operations fail. The file system maps
// names to shared MemoryFileData, and each CMemoryFile opened on a name works on that same data,
// so faults set through Get act on files already open. Changes first pass the writes_left counter,
// then alter the bytes, and with track_flushes are also logged with the number of flushes before
// them. Flush copies the bytes aside, so a test can combine that copy with the log to build the
// states a crash could leave. The name map and each file's data have separate mutexes.
CMemoryFile::CMemoryFile(std::shared_ptr<MemoryFileData> data)
    : m_data(std::move(data)) {}

NtStatus CMemoryFile::SetSize(uint64_t size) {
  std::lock_guard<std::mutex> lock(m_data->mutex);
  if (m_data->writes_left == 0) return STATUS_DEVICE_DATA_ERROR;
  // Counted before the size check, so a call refused as too large still uses up one of the
  // remaining writes. A negative value is left alone and means no limit.
  if (m_data->writes_left > 0) --m_data->writes_left;
  // Caps the size at 1 TiB, so a wild value gives a status rather than a huge allocation.
  if (size > (uint64_t{1} << 40)) return STATUS_DISK_FULL;
  m_data->bytes.resize(size);
  if (m_data->track_flushes) {
    m_data->changes.push_back({size, {}, true, m_data->flushes});
  }
  return STATUS_SUCCESS;
}

NtStatus CMemoryFile::GetIdentity(FileIdentity* identity) {
  identity->device = 0;
  identity->inode = m_data->inode;
  return STATUS_SUCCESS;
}

NtStatus CMemoryFile::ReadAt(uint64_t offset, void* buf, size_t len,
                             size_t* done) {
  std::lock_guard<std::mutex> lock(m_data->mutex);
  *done = 0;
  if (m_data->fail_reads) return STATUS_DEVICE_DATA_ERROR;
  // Overlap of two half-open ranges: with a bad stretch of [4096, 4608), a 512-byte read at 3584
  // ends at 4096 and passes, while one at 3585 fails. The default 0, 0 matches nothing, as no
  // offset is below 0.
  if (offset < m_data->bad_end && offset + len > m_data->bad_begin) {
    return STATUS_DEVICE_DATA_ERROR;
  }
  const auto& b = m_data->bytes;
  // Reading at or past the end succeeds with a count of 0; this also keeps the subtraction below
  // from wrapping.
  if (offset >= b.size()) return STATUS_SUCCESS;
  size_t n = static_cast<size_t>(std::min<uint64_t>(len, b.size() - offset));
  if (m_data->max_read_chunk != 0) n = std::min(n, m_data->max_read_chunk);
  std::memcpy(buf, b.data() + offset, n);
  *done = n;
  return STATUS_SUCCESS;
}

NtStatus CMemoryFile::WriteAt(uint64_t offset, const void* buf, size_t len,
                              size_t* done) {
  std::lock_guard<std::mutex> lock(m_data->mutex);
  *done = 0;
  if (m_data->writes_left == 0) return STATUS_DEVICE_DATA_ERROR;
  if (m_data->writes_left > 0) --m_data->writes_left;
  size_t n = len;
  bool fail = false;
  // With a budget of 1000, a first write of 600 leaves 400; a second stores 400 bytes, reports
  // that count and returns STATUS_DISK_FULL. The budget is then 0 and further non-empty writes
  // store nothing.
  if (m_data->write_budget >= 0 &&
      static_cast<uint64_t>(m_data->write_budget) < len) {
    n = static_cast<size_t>(m_data->write_budget);
    fail = true;
  }
  if (offset > (uint64_t{1} << 40)) return STATUS_DISK_FULL;
  auto& b = m_data->bytes;
  if (n != 0) {
    // A write beyond the end fills the gap with zeros, as a sparse file would read.
    if (b.size() < offset + n) b.resize(offset + n);
    std::memcpy(b.data() + offset, buf, n);
    if (m_data->track_flushes) {
      const auto* p = static_cast<const uint8_t*>(buf);
      m_data->changes.push_back({offset, std::vector<uint8_t>(p, p + n), false, m_data->flushes});
    }
  }
  // n never exceeds the budget here, so it stops at 0 and cannot drift to -1, which would mean
  // unlimited.
  if (m_data->write_budget >= 0) m_data->write_budget -= static_cast<int64_t>(n);
  *done = n;
  return fail ? STATUS_DISK_FULL : STATUS_SUCCESS;
}

NtStatus CMemoryFile::PunchHole(uint64_t offset, uint64_t len) {
  std::lock_guard<std::mutex> lock(m_data->mutex);
  if (m_data->writes_left == 0) return STATUS_DEVICE_DATA_ERROR;
  if (m_data->writes_left > 0) --m_data->writes_left;
  auto& b = m_data->bytes;
  if (offset >= b.size()) return STATUS_SUCCESS;
  // Clamped to the current end, so punching never grows the file.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(len, b.size() - offset));
  std::memset(b.data() + offset, 0, n);
  if (m_data->track_flushes) {
    // Logged as an ordinary write of zeros, so replaying the log needs no special case for holes.
    m_data->changes.push_back({offset, std::vector<uint8_t>(n, 0), false, m_data->flushes});
  }
  return STATUS_SUCCESS;
}

NtStatus CMemoryFile::Reserve(uint64_t offset, uint64_t len) {
  std::lock_guard<std::mutex> lock(m_data->mutex);
  const uint64_t end = offset + len;
  // Only checks the range; bytes, size and the write counters stay as they are. With a limit of
  // 4096, 96 bytes at 4000 fit and 97 do not.
  if (m_data->space_limit >= 0 && end > static_cast<uint64_t>(m_data->space_limit)) {
    return STATUS_DISK_FULL;
  }
  if (end > (uint64_t{1} << 40)) return STATUS_DISK_FULL;
  return STATUS_SUCCESS;
}

NtStatus CMemoryFile::Append(const void* buf, size_t len) {
  uint64_t size;
  {
    // The lock ends with this block because WriteAt takes the same mutex, which one thread cannot
    // lock twice.
    std::lock_guard<std::mutex> lock(m_data->mutex);
    size = m_data->bytes.size();
  }
  size_t done;
  return WriteAt(size, buf, len, &done);
}

NtStatus CMemoryFile::GetSize(uint64_t* size) {
  std::lock_guard<std::mutex> lock(m_data->mutex);
  if (m_data->fail_size) return STATUS_DEVICE_DATA_ERROR;
  *size = m_data->bytes.size();
  return STATUS_SUCCESS;
}

NtStatus CMemoryFile::Flush() {
  std::lock_guard<std::mutex> lock(m_data->mutex);
  if (m_data->fail_flush) return STATUS_DEVICE_DATA_ERROR;
  if (m_data->cut_flushes && m_data->writes_left == 0) return STATUS_DEVICE_DATA_ERROR;
  // A failed flush returns before this, leaving the previous copy and count in place. Logged
  // changes whose after_flushes equals the current count are the ones not yet in this copy.
  m_data->flushed = m_data->bytes;
  ++m_data->flushes;
  return STATUS_SUCCESS;
}

std::shared_ptr<MemoryFileData> CMemoryFileSystem::NewFile() {
  auto data = std::make_shared<MemoryFileData>();
  // The caller must hold m_mutex, which guards the counter. Numbers start at 1, leaving 0 to mean
  // "not numbered yet" in Put.
  data->inode = m_next_inode++;
  return data;
}

std::shared_ptr<MemoryFileData> CMemoryFileSystem::Get(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto& slot = m_files[path];
  if (!slot) slot = NewFile();
  return slot;
}

bool CMemoryFileSystem::Exists(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_files.count(path) != 0;
}

bool CMemoryFileSystem::Link(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_files.find(from);
  if (it == m_files.end() || m_files.count(to) != 0) return false;
  // Both names share one data object, so they report the same inode and see each other's writes.
  m_files.emplace(to, it->second);
  return true;
}

void CMemoryFileSystem::Put(const std::string& path,
                            std::shared_ptr<MemoryFileData> data) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Data that already has a number keeps it, so putting it under a second path leaves its identity
  // unchanged.
  if (data->inode == 0) data->inode = m_next_inode++;
  m_files[path] = std::move(data);
}

NtStatus CMemoryFileSystem::Open(const std::string& path, FileOpenMode mode,
                                 std::unique_ptr<IFile>* file) {
  if (path.empty()) return STATUS_INVALID_PARAMETER;
  std::shared_ptr<MemoryFileData> data;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_files.find(path);
    if (it == m_files.end()) {
      if (mode == FileOpenMode::kOpenExisting) return STATUS_OBJECT_NAME_NOT_FOUND;
      // Reached for kCreateNew and kAppend; an existing file opened with kAppend keeps its
      // contents.
      it = m_files.emplace(path, NewFile()).first;
    } else if (mode == FileOpenMode::kCreateNew) {
      return STATUS_OBJECT_NAME_COLLISION;
    }
    data = it->second;
  }
  file->reset(new CMemoryFile(data));
  return STATUS_SUCCESS;
}

NtStatus CMemoryFileSystem::Identify(const std::string& path,
                                     FileIdentity* identity) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_files.find(path);
  if (it == m_files.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  identity->device = 0;
  identity->inode = it->second->inode;
  return STATUS_SUCCESS;
}

NtStatus CMemoryFileSystem::RemoveIfSame(const std::string& path,
                                         const FileIdentity& identity) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_files.find(path);
  if (it == m_files.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  // Device 0 is what GetIdentity and Identify report here, so an identity with another device
  // cannot match.
  if (identity.device != 0 || it->second->inode != identity.inode) {
    return STATUS_OBJECT_NAME_COLLISION;
  }
  // Removes just this name: open files and other links hold the data through their own shared
  // pointers.
  m_files.erase(it);
  return STATUS_SUCCESS;
}

}  // namespace sarvo
