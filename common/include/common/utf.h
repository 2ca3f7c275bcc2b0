// UTF-8 and UTF-16 conversion, shared by the driver (UTF-16LE names in
// command records), the plug-in ABI (BSTRs) and the tools. Invalid input
// becomes U+FFFD.
#ifndef SARVO_COMMON_UTF_H_
#define SARVO_COMMON_UTF_H_

#include <string>

namespace sarvo {

std::u16string Utf8ToUtf16(const std::string& s);
std::string Utf16ToUtf8(const std::u16string& s);

}  // namespace sarvo

#endif  // SARVO_COMMON_UTF_H_
