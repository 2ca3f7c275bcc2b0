// The settings store behind the "registry" and "config" plug-ins: keys and
// typed values addressed like the Windows registry, kept in one text file
// per root key.
//
// A root's file holds every key under it as "[path]" lines followed by its
// values, each as "name"=hex(type):bytes, so a value keeps its type and raw
// bytes exactly (a string of odd length or without its NUL reads back as
// written). Key and value names compare case-insensitively and keep the
// case they were created with. Key paths only ever select lines inside the
// root's file: no part of a key path reaches the file system.
//
// Every change re-reads the file under an exclusive lock, edits it and
// replaces it through a temporary file, fsync and rename, so two processes
// never lose each other's changes and a power cut leaves the old or the new
// file. Readers need no lock: they see one whole file or the other.
#ifndef SARVO_SHELL_PLUGINS_REGISTRY_REGISTRY_STORE_H_
#define SARVO_SHELL_PLUGINS_REGISTRY_REGISTRY_STORE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sarvo::shell {

// Value types (the registry's numbers).
inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegQword = 11;

// Win32 error codes the store answers with (0 is success).
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorBadPathname = 161;
inline constexpr uint32_t kErrorNoMoreItems = 259;
inline constexpr uint32_t kErrorRegistryCorrupt = 1015;
inline constexpr uint32_t kErrorRegistryIoFailed = 1016;

// Longest key name and value name, in UTF-16 units.
inline constexpr size_t kMaxKeyNameLength = 255;
inline constexpr size_t kMaxValueNameLength = 16383;

enum class RegRoot { kClassesRoot, kCurrentConfig, kCurrentUser, kLocalMachine, kUsers };
const char* RootName(RegRoot root);

struct RegValue {
  uint32_t type = kRegNone;
  std::string data;  // raw bytes
};

// Where the root files live, and how they are read and replaced.
class IRegistryFiles {
 public:
  virtual ~IRegistryFiles() = default;
  // The root's file text; a missing file reads as empty. 0 or a Win32
  // error. Thread-safe.
  virtual uint32_t Read(RegRoot root, std::string* text) = 0;
  // Under the root's exclusive lock: reads the text, calls edit, and when
  // edit succeeded and set *write, replaces the file with the edited text.
  // edit's error is returned as is. Thread-safe.
  virtual uint32_t Update(RegRoot root,
                          const std::function<uint32_t(std::string* text, bool* write)>& edit) = 0;
};

// Files in two folders: the current user's root in user_dir, the machine
// roots in machine_dir, named after the root ("HKEY_CURRENT_USER.reg"),
// with a lock file beside each (".HKEY_CURRENT_USER.lock"). Folders are made
// on the first write (the user's mode 0700, the machine's 0755).
class CPosixRegistryFiles final : public IRegistryFiles {
 public:
  CPosixRegistryFiles(std::string machine_dir, std::string user_dir);
  // SARVO_REGISTRY_DIR or /var/lib/sarvo/registry for the machine,
  // $XDG_CONFIG_HOME/sarvo/registry (~/.config by default) for the user.
  static std::unique_ptr<CPosixRegistryFiles> FromEnvironment();

  uint32_t Read(RegRoot root, std::string* text) override;
  uint32_t Update(RegRoot root,
                  const std::function<uint32_t(std::string* text, bool* write)>& edit) override;

 private:
  std::string Folder(RegRoot root) const;
  std::string m_machine_dir;
  std::string m_user_dir;
};

// One root's keys in memory, with the text form of its file.
struct RegKey {
  std::u16string name;
  std::map<std::u16string, RegKey> subkeys;  // by folded name
  struct NamedValue {
    std::u16string name;
    RegValue value;
  };
  std::map<std::u16string, NamedValue> values;  // by folded name
};
// The text of a root file; kErrorRegistryCorrupt for text that is not one.
uint32_t ParseRegistryText(const std::string& text, RegKey* root);
std::string FormatRegistryText(const RegKey& root);
// The case-insensitive form of a name.
std::u16string FoldName(const std::u16string& name);

// The registry operations over a file store. Key paths are relative to the
// root, elements separated by "\"; "" is the root key itself. Every call is
// one read or one locked update of the root's file. Thread-safe.
class CRegistryStore {
 public:
  explicit CRegistryStore(IRegistryFiles* files) : m_files(files) {}

  // Creates the key and any missing parents; an existing key is success.
  uint32_t CreateKey(RegRoot root, const std::u16string& path);
  // 0 when the key exists, kErrorFileNotFound when not.
  uint32_t OpenKey(RegRoot root, const std::u16string& path);
  // The key must exist.
  uint32_t SetValue(RegRoot root, const std::u16string& path, const std::u16string& name,
                    const RegValue& value);
  uint32_t QueryValue(RegRoot root, const std::u16string& path, const std::u16string& name,
                      RegValue* value);
  uint32_t DeleteValue(RegRoot root, const std::u16string& path, const std::u16string& name);
  // Name of subkey number index (in name order); kErrorNoMoreItems past the
  // end.
  uint32_t EnumKey(RegRoot root, const std::u16string& path, uint32_t index,
                   std::u16string* name);
  // Deletes the subkey name of path; kErrorAccessDenied while it has
  // subkeys of its own.
  uint32_t DeleteKey(RegRoot root, const std::u16string& path, const std::u16string& name);
  // Deletes the subkey with everything under it: subkey 0 is deleted
  // recursively until none is left, then the key itself. The first
  // failure ends the walk.
  uint32_t DeleteTree(RegRoot root, const std::u16string& path, const std::u16string& name);

 private:
  uint32_t Load(RegRoot root, RegKey* tree);
  uint32_t Edit(RegRoot root, const std::function<uint32_t(RegKey* tree, bool* write)>& edit);
  IRegistryFiles* m_files;
};

// Splits a key path into its elements; kErrorBadPathname for an empty
// element (one trailing "\" is allowed) or an element over the length
// limit.
uint32_t SplitKeyPath(const std::u16string& path, std::vector<std::u16string>* elements);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_REGISTRY_REGISTRY_STORE_H_
