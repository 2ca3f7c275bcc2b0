// Script values and registry data.
#include "shell/plugins/registry/registry_values.h"

namespace sarvo::shell {

using namespace nwk;

namespace {
const RegRoot kRoots[] = {RegRoot::kClassesRoot, RegRoot::kCurrentConfig, RegRoot::kCurrentUser,
                          RegRoot::kLocalMachine, RegRoot::kUsers};

// Folds only ASCII a to z; other characters come back unchanged.
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? c - 32 : c; }
}  // namespace

bool ParseRegistryPath(const std::u16string& path, RegRoot* root, std::u16string* rest) {
  for (RegRoot r : kRoots) {
    const std::string name = RootName(r);
    if (path.size() < name.size()) continue;
    bool match = true;
    for (size_t i = 0; i < name.size() && match; ++i) {
      // Only the path's character is folded; the name is compared as RootName gives it, so a
      // lower-case letter there could not match.
      match = Upper(path[i]) == static_cast<char16_t>(name[i]);
    }
    if (!match) continue;
    *root = r;
    *rest = path.size() > name.size() ? path.substr(name.size() + 1) : std::u16string();
    return true;
  }
  return false;
}

// The last backslash decides: "A\B\C" gives key "A\B" and name "C", while a trailing one, as in
// "A\B\", gives an empty name.
void SplitValuePath(const std::u16string& rest, std::u16string* key, std::u16string* name) {
  const size_t slash = rest.rfind(u'\\');
  if (slash == std::u16string::npos) {
    key->clear();
    *name = rest;
  } else {
    *key = rest.substr(0, slash);
    *name = rest.substr(slash + 1);
  }
}

// On false, text keeps what it held. The bytes 41 00 00 00 give "A"; a lone 00 00 gives an empty
// text and still returns true.
bool RegStringText(const RegValue& value, std::u16string* text) {
  const std::string& d = value.data;
  if (d.size() % 2 != 0 || d.size() < 2) return false;
  if (d[d.size() - 1] != 0 || d[d.size() - 2] != 0) return false;
  text->clear();
  for (size_t i = 0; i + 1 < d.size(); i += 2) {
    // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended into the
    // upper bits.
    const char16_t c = static_cast<char16_t>(static_cast<unsigned char>(d[i]) |
                                             (static_cast<unsigned char>(d[i + 1]) << 8));
    if (c == 0) break;
    *text += c;
  }
  return true;
}

RegValue RegString(const std::u16string& text) {
  RegValue v{kRegSz, {}};
  for (char16_t c : text) {
    v.data += static_cast<char>(c & 0xFF);
    v.data += static_cast<char>(c >> 8);
  }
  v.data.append(2, '\0');
  return v;
}

RegValue RegDword(uint32_t value) {
  RegValue v{kRegDword, std::string(4, '\0')};
  // Lowest byte first: 0x12345678 is stored as 78 56 34 12, whatever the machine's own byte order.
  for (int i = 0; i < 4; ++i) v.data[i] = static_cast<char>(value >> (8 * i));
  return v;
}

RegValue RegQword(uint64_t value) {
  RegValue v{kRegQword, std::string(8, '\0')};
  for (int i = 0; i < 8; ++i) v.data[i] = static_cast<char>(value >> (8 * i));
  return v;
}

// The width is in bytes and must not exceed 8, or the shift would reach the number's 64 bits. With
// width 4, the data 34 12 reads as 0x1234, empty data as 0, and five bytes fail with number
// untouched.
bool RegNumber(const RegValue& value, size_t width, uint64_t* number) {
  if (value.data.size() > width) return false;
  *number = 0;
  for (size_t i = 0; i < value.data.size(); ++i) {
    *number |= static_cast<uint64_t>(static_cast<unsigned char>(value.data[i])) << (8 * i);
  }
  return true;
}

std::u16string BstrText(const VARIANT& v) {
  if (v.vt != VT_BSTR || v.bstrVal == nullptr) return {};
  return std::u16string(v.bstrVal, SysStringLen(v.bstrVal));
}

void SetBoolResult(VARIANT* result, bool value) {
  if (result == nullptr) return;
  // Frees what the variant held, so result has to be initialised before the call.
  VariantClear(result);
  *result = MakeBoolVariant(value);
}

void SetNullResult(VARIANT* result) {
  if (result == nullptr) return;
  VariantClear(result);
  result->vt = VT_NULL;
}

}  // namespace sarvo::shell
