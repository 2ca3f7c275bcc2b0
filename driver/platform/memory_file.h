// In-memory IFile and IFileSystem with fault injection, for tests, fuzzers
// and the formats demo.
#ifndef SARVO_DRIVER_PLATFORM_MEMORY_FILE_H_
#define SARVO_DRIVER_PLATFORM_MEMORY_FILE_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/platform/file.h"

namespace sarvo {

// One write (or size change) that has not been flushed yet.
struct MemoryFileWrite {
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;
  bool set_size = false;  // a size change to offset, bytes empty
  int after_flushes = 0;  // successful flushes before it
};

// The bytes of a memory file plus the faults to inject. Shared between the
// file system and every IFile opened on it. Thread-safe.
struct MemoryFileData {
  std::mutex mutex;
  std::vector<uint8_t> bytes;           // guarded by mutex
  uint64_t inode = 0;                   // its identity; set by the file system
  // Faults: writes fail once this many bytes have been written in total
  // (the failing write stores the part that still fits); -1 = never.
  int64_t write_budget = -1;            // guarded by mutex
  // Writes (and size changes) that still succeed; the next one fails
  // having stored nothing, and so does every later one. -1 = all succeed.
  int64_t writes_left = -1;             // guarded by mutex
  // With writes_left at 0, flushes fail too: a cut lands right after the
  // last write that succeeded, before any flush that would follow it.
  bool cut_flushes = false;             // guarded by mutex
  // What a crash could leave besides flushed: with track_flushes every
  // change is kept here in order, tagged with the flushes before it.
  bool track_flushes = false;             // guarded by mutex
  std::vector<MemoryFileWrite> changes;   // guarded by mutex

  bool fail_reads = false;              // guarded by mutex
  // A bad stretch of the medium: reads touching [bad_begin, bad_end) fail.
  uint64_t bad_begin = 0;               // guarded by mutex
  uint64_t bad_end = 0;                 // guarded by mutex
  bool fail_size = false;               // guarded by mutex
  // Reserve fails (STATUS_DISK_FULL) for a range reaching past this size;
  // -1 = no limit.
  int64_t space_limit = -1;             // guarded by mutex
  size_t max_read_chunk = 0;            // short reads when non-zero
  bool fail_flush = false;              // guarded by mutex
  int flushes = 0;                      // guarded by mutex: Flush calls that succeeded
  // The bytes as of the last successful Flush: what a crash would keep
  // at the least.
  std::vector<uint8_t> flushed;         // guarded by mutex
};

class CMemoryFile final : public IFile {
 public:
  explicit CMemoryFile(std::shared_ptr<MemoryFileData> data);
  NtStatus SetSize(uint64_t size) override;
  NtStatus GetIdentity(FileIdentity* identity) override;
  NtStatus ReadAt(uint64_t offset, void* buf, size_t len,
                  size_t* done) override;
  NtStatus WriteAt(uint64_t offset, const void* buf, size_t len,
                   size_t* done) override;
  NtStatus Append(const void* buf, size_t len) override;
  // Zeros the range inside the file (a change like a write: it counts
  // against writes_left and is tracked).
  NtStatus PunchHole(uint64_t offset, uint64_t len) override;
  // Nothing to allocate in memory; fails past space_limit.
  NtStatus Reserve(uint64_t offset, uint64_t len) override;
  NtStatus GetSize(uint64_t* size) override;
  NtStatus Flush() override;

 private:
  std::shared_ptr<MemoryFileData> m_data;
};

class CMemoryFileSystem final : public IFileSystem {
 public:
  NtStatus Open(const std::string& path, FileOpenMode mode,
                std::unique_ptr<IFile>* file) override;
  NtStatus Identify(const std::string& path, FileIdentity* identity) override;
  NtStatus RemoveIfSame(const std::string& path,
                        const FileIdentity& identity) override;

  // The file's data, created empty when absent.
  std::shared_ptr<MemoryFileData> Get(const std::string& path);
  bool Exists(const std::string& path);
  // A second name for an existing file (a hard link); false when from is
  // absent or to exists.
  bool Link(const std::string& from, const std::string& to);
  // Puts data under path (replacing what was there).
  void Put(const std::string& path, std::shared_ptr<MemoryFileData> data);

 private:
  std::shared_ptr<MemoryFileData> NewFile();

  std::mutex m_mutex;
  std::map<std::string, std::shared_ptr<MemoryFileData>> m_files;  // guarded
  uint64_t m_next_inode = 1;                                       // guarded
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_PLATFORM_MEMORY_FILE_H_
