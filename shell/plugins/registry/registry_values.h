// Script values and registry data, both ways, for the "registry" and
// "config" plug-ins, and the parsing of registry paths.
#ifndef SARVO_SHELL_PLUGINS_REGISTRY_REGISTRY_VALUES_H_
#define SARVO_SHELL_PLUGINS_REGISTRY_REGISTRY_VALUES_H_

#include <string>

#include "nwk/com.h"
#include "shell/plugins/registry/registry_store.h"

namespace sarvo::shell {

// "HKEY_...<one character>rest": the first of the five root names that is
// a case-insensitive prefix wins; one character after it is skipped.
// False when no root name matches.
bool ParseRegistryPath(const std::u16string& path, RegRoot* root, std::u16string* rest);
// rest split at its last "\" into key path and value name; without one the
// key path is empty.
void SplitValuePath(const std::u16string& rest, std::u16string* key, std::u16string* name);

// A string value's text: false for data of odd length or without a
// terminating NUL; the text ends at the first NUL.
bool RegStringText(const RegValue& value, std::u16string* text);
RegValue RegString(const std::u16string& text);  // REG_SZ with its NUL
RegValue RegDword(uint32_t value);
RegValue RegQword(uint64_t value);
// The little-endian number of a REG_DWORD/REG_QWORD; false when the data
// is longer than the type holds (shorter data reads zero-extended).
bool RegNumber(const RegValue& value, size_t width, uint64_t* number);

// The wrapped string of a VT_BSTR (a NULL BSTR is empty).
std::u16string BstrText(const nwk::VARIANT& v);
void SetBoolResult(nwk::VARIANT* result, bool value);
void SetNullResult(nwk::VARIANT* result);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_REGISTRY_REGISTRY_VALUES_H_
