// Packing files and folders into a new archive: entries deflated at level
// 6, names in UTF-8, each entry's modification time kept. A given file
// becomes an entry named by its last path component; a given folder a
// directory entry "name/" followed by everything below it under that name
// (sorted, so the same tree always gives the same entry order). Symbolic
// links found inside a folder are left out, never followed.
#ifndef SARVO_SHELL_PLUGINS_ZIP_ZIP_PACK_H_
#define SARVO_SHELL_PLUGINS_ZIP_ZIP_PACK_H_

#include <cstddef>
#include <string>
#include <vector>

#include "nwk/com.h"
#include "shell/plugins/zip/zip_progress.h"

namespace sarvo::shell {

inline constexpr int kZipDeflateLevel = 6;

// Where a finished archive goes when it is not a file.
class IArchiveSink {
 public:
  // Appends size bytes; false stops packing with E_FAIL.
  virtual bool Write(const void* data, size_t size) = 0;

 protected:
  ~IArchiveSink() = default;
};

// Packs sources into the file dest. An existing dest is replaced only with
// overwrite (else the errno HRESULT of EEXIST); the archive is written
// under a temporary name and renamed into place when complete, so a failed
// job leaves no file and an old archive stays whole until then. E_FAIL for
// a source that does not exist, a stop from OnBlock (reported after every
// block read from a source file) or a failed write. progress may be null.
nwk::HRESULT PackToFile(const std::vector<std::string>& sources, const std::string& dest,
                        bool overwrite, IZipProgress* progress);
// The same into sink (the archive is built in memory, then written to the
// sink in blocks).
nwk::HRESULT PackToSink(const std::vector<std::string>& sources, IArchiveSink* sink,
                        IZipProgress* progress);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_ZIP_ZIP_PACK_H_
