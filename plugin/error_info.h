// The message of every result code the disk plug-in reports to script
// (getErrorInfo), in English or Simplified Chinese.
#ifndef SARVO_PLUGIN_ERROR_INFO_H_
#define SARVO_PLUGIN_ERROR_INFO_H_

#include <cstdint>
#include <string>

namespace sarvo {

// The text for code; empty for 0 and E_ABORT (nothing is to be shown).
std::u16string GetErrorInfo(uint32_t code, bool chinese);

// True when the system language is Simplified Chinese (a zh_CN locale in
// LC_ALL, LC_MESSAGES or LANG, in that order).
bool SystemLanguageIsChinese();

}  // namespace sarvo

#endif  // SARVO_PLUGIN_ERROR_INFO_H_
