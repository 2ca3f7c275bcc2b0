// Finding a ZIP archive inside a larger file: the shell's resource bundle is
// appended after the program image, and a file may carry several archives
// one after the other. Each is found from its end record, searching back
// from the end of the file (or from the start of the archive after it).
#ifndef SARVO_SHELL_PLUGINS_ZIP_ARCHIVE_LOCATOR_H_
#define SARVO_SHELL_PLUGINS_ZIP_ARCHIVE_LOCATOR_H_

#include <cstddef>
#include <cstdint>
#include <functional>

#include "nwk/com.h"

namespace sarvo::shell {

inline constexpr uint32_t kEndRecordSignature = 0x06054B50;
inline constexpr uint64_t kEndRecordSize = 22;
// The signature starts at most this far before the end position.
inline constexpr uint64_t kEndRecordSearchSpan = 65535;

// Positioned reads of the file or buffer that holds the archives: reads
// exactly count bytes at offset, false when it cannot.
using ArchiveReader = std::function<bool(uint64_t offset, void* out, size_t count)>;

struct ArchiveSpan {
  uint64_t start = 0;   // first byte of the archive (its offsets count from here)
  uint64_t length = 0;  // through the end record and its comment
};

// Finds archive number index counted from the end (0: the last one, 1: the
// one before it, ...) in size bytes read through read. E_FAIL when there is
// no such archive, or when an end record's directory offset and size point
// before the start of the file or past the record; E_INVALIDARG for a
// negative index; a failed read gives E_FAIL. Thread-safe as far as read is.
nwk::HRESULT LocateArchive(const ArchiveReader& read, uint64_t size, int64_t index,
                           ArchiveSpan* span);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_ZIP_ARCHIVE_LOCATOR_H_
