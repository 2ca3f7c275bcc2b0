// UTF-8 and UTF-16 conversion for strings crossing the ABI (BSTRs are
// UTF-16; Linux paths and arguments are UTF-8). Invalid input becomes
// U+FFFD.
#ifndef NWK_TEXT_H_
#define NWK_TEXT_H_

#include <string>

namespace nwk {

std::u16string Utf8ToUtf16(const std::string& s);
std::string Utf16ToUtf8(const std::u16string& s);

}  // namespace nwk

#endif  // NWK_TEXT_H_
