// Entry names that are not flagged as UTF-8 are in a code page (CP437 by
// default, the SARVO_ZIP_CODEPAGE setting otherwise); iconv turns them into
// UTF-8.
#ifndef SARVO_SHELL_PLUGINS_ZIP_CODE_PAGE_H_
#define SARVO_SHELL_PLUGINS_ZIP_CODE_PAGE_H_

#include <string>

namespace sarvo::shell {

inline constexpr const char* kDefaultZipCodePage = "CP437";

// The code page names are read in: SARVO_ZIP_CODEPAGE when set and known to
// iconv, else CP437.
std::string ZipCodePageFromEnvironment();

// bytes in code_page as UTF-8. A byte sequence the code page does not
// define becomes U+FFFD; an unknown code page gives false.
bool CodePageToUtf8(const std::string& bytes, const std::string& code_page, std::string* out);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_ZIP_CODE_PAGE_H_
