// The resource bundle: a ZIP appended to the program file, unpacked at
// start-up into a fresh private folder (mkdtemp) through the ZIP plug-in's
// unzip, and the folder's removal at exit (recursive, never following a
// link). A name someone made in advance can neither make the unpack fail
// nor be used in its place.
#ifndef SARVO_SHELL_CORE_BUNDLE_H_
#define SARVO_SHELL_CORE_BUNDLE_H_

#include <string>

namespace sarvo::shell {

// The folder fresh private folders are made in: $TMPDIR when it is this
// user's and nobody else can write it, else $XDG_RUNTIME_DIR when it is this
// user's own 0700 folder, else $TMPDIR or /tmp when root owns it and it is
// sticky (a random-named 0700 folder made there can be renamed or removed
// by its owner only). For root each candidate must also be a trusted path
// (nwk/secure_path.h). "" when none qualifies.
std::string PrivateBaseFolder();
// A fresh bundle folder "<base>/WKxxxxxx" made by mkdtemp (random name,
// mode 0700, never an existing name). "" with *why when none can be made.
std::string MakeBundleFolder(std::string* why);

// Unpacks the last ZIP archive of program into folder with the "minizip"
// plug-in. folder must be an empty 0700 folder of this user's (as
// MakeBundleFolder makes it): anything else is left alone and false is
// returned. On a failed unpack the folder is removed. True on success.
bool ExtractBundle(const std::string& program, const std::string& folder);
// MakeBundleFolder then ExtractBundle: the unpacked folder, or "".
std::string UnpackBundle(const std::string& program);

// Removes path and everything below it without following symbolic links
// (a link is removed, never its target). True when path is gone.
bool RemoveFolderTree(const std::string& path);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_CORE_BUNDLE_H_
