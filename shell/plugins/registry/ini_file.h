// Initialisation files with the profile-string rules the config plug-in's
// file store relies on: "[section]" headers and "key=value" lines, sections
// and keys compared case-insensitively, the first match wins, blanks around
// names and values ignored, one pair of matching quotes around a value
// dropped, values read into a 10240-character buffer (at most 10239
// characters come back). Files are UTF-8 (a byte-order mark is skipped);
// line ends are kept as found.
//
// Writes re-read the file under a lock on its folder and replace it through
// a temporary file, fsync and rename; lines they do not touch (comments,
// other sections) stay as they were.
#ifndef SARVO_SHELL_PLUGINS_REGISTRY_INI_FILE_H_
#define SARVO_SHELL_PLUGINS_REGISTRY_INI_FILE_H_

#include <cstdint>
#include <optional>
#include <string>

namespace sarvo::shell {

inline constexpr size_t kProfileBufferLength = 10240;

// The edit of one profile text: returns the changed text.
// key absent: the section goes; value absent: the key goes; else the key is
// set (added at the end of its section, or in a new section at the end).
std::string EditProfileText(const std::string& text, const std::u16string& section,
                            const std::optional<std::u16string>& key,
                            const std::optional<std::u16string>& value);
// The value of key in section, or nothing when either is missing.
std::optional<std::u16string> LookupProfileText(const std::string& text,
                                                const std::u16string& section,
                                                const std::u16string& key);

// The file forms. Read: the value, or nothing when the file, section or key
// is missing (or the file cannot be read). Write: 0 or an errno value; a
// path that is a symbolic link or not a regular file is refused (EPERM).
std::optional<std::u16string> GetProfileString(const std::string& path,
                                               const std::u16string& section,
                                               const std::u16string& key);
int WriteProfileString(const std::string& path, const std::u16string& section,
                       const std::optional<std::u16string>& key,
                       const std::optional<std::u16string>& value);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_REGISTRY_INI_FILE_H_
