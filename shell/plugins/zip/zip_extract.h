// Extracting one archive into a folder. Entry names never leave the
// folder: a name with a ".." component, an absolute name, a symbolic-link
// entry, or a path that would pass through or end in an existing link is
// refused with E_FAIL. Folders are created and files opened relative to the
// destination's descriptor without following links, and each file is
// written under a temporary name and renamed into place, so an existing
// file is either kept (without overWrite) or replaced whole, never written
// through.
#ifndef SARVO_SHELL_PLUGINS_ZIP_ZIP_EXTRACT_H_
#define SARVO_SHELL_PLUGINS_ZIP_ZIP_EXTRACT_H_

#include <zip.h>

#include <string>

#include "nwk/com.h"
#include "shell/plugins/zip/zip_progress.h"

namespace sarvo::shell {

struct ExtractOptions {
  std::string dest;              // created (with its parents) when missing
  bool overwrite = false;        // replace existing files instead of failing
  std::string code_page = "CP437";  // names without the UTF-8 flag
};

// Extracts the archive read from source (taken over, freed in every case)
// into options.dest. Returns S_OK; E_FAIL for an archive that cannot be read,
// an entry name refused as above, a stop from OnBlock or a failed write;
// E_ABORT for a stop from OnEntry; the errno HRESULT of a file or folder
// that cannot be created (EEXIST for an existing file without overwrite).
// On failure a destination folder this call created is removed again
// (without following links); files written into a folder that existed stay.
// progress may be null. Not thread-safe for one destination.
nwk::HRESULT ExtractArchive(zip_source_t* source, const ExtractOptions& options,
                            IZipProgress* progress);

// Deletes path and everything below it, never following a link (a link is
// removed, not its target). Returns 0 or an errno value.
int RemoveTree(const std::string& path);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_ZIP_ZIP_EXTRACT_H_
