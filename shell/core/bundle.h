// The resource bundle: a ZIP appended to the program file, unpacked at
// start-up into $TMPDIR/WK%08X through the ZIP plug-in's unzip, and the
// folder's removal at exit (recursive, never following a link).
#ifndef SARVO_SHELL_CORE_BUNDLE_H_
#define SARVO_SHELL_CORE_BUNDLE_H_

#include <cstdint>
#include <string>

namespace sarvo::shell {

// "<tmp>/WK%08X" with the tick printed as eight upper-case hex digits.
std::string BundleFolderName(const std::string& tmp, uint32_t tick);
// Milliseconds since boot, as a 32-bit count.
uint32_t TickCount();
// The temporary folder: $TMPDIR, else /tmp.
std::string TempFolder();

// Creates folder (0700) and unpacks the last ZIP archive of program into
// it with the "minizip" plug-in. Returns true on success. On failure a
// folder this call created is removed again; an existing folder is left
// alone and counts as no bundle.
bool ExtractBundle(const std::string& program, const std::string& folder);

// Removes path and everything below it without following symbolic links
// (a link is removed, never its target). True when path is gone.
bool RemoveFolderTree(const std::string& path);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_CORE_BUNDLE_H_
