// What extraction and packing report while they run, and how the caller
// answers (the plug-in turns these into script callbacks).
#ifndef SARVO_SHELL_PLUGINS_ZIP_ZIP_PROGRESS_H_
#define SARVO_SHELL_PLUGINS_ZIP_ZIP_PROGRESS_H_

#include <cstdint>
#include <string>

namespace sarvo::shell {

enum class EntryAnswer { kContinue, kSkip, kStop };

class IZipProgress {
 public:
  // Before an entry is extracted: go on, skip it, or stop the job (E_ABORT).
  virtual EntryAnswer OnEntry(const std::u16string& name) = 0;
  // After each block written: false stops the job (E_FAIL).
  virtual bool OnBlock(const std::u16string& name, uint64_t total, uint64_t done) = 0;

 protected:
  ~IZipProgress() = default;
};

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_ZIP_ZIP_PROGRESS_H_
