// Helpers shared by the service plug-ins (system, file, stream, fileIO):
// reading string and path arguments, errno as HRESULT, the UI dispatcher of
// a core, the stream behind a script value, and the callbacks of an
// asynchronous job with their common ending.
#ifndef SARVO_SHELL_PLUGINS_SERVICE_COMMON_H_
#define SARVO_SHELL_PLUGINS_SERVICE_COMMON_H_

#include <memory>
#include <string>

#include "nwk/dispatch.h"
#include "nwk/plugin.h"
#include "nwk/ui_dispatcher.h"

namespace sarvo::shell {

// The text of a VT_BSTR (empty for a NULL BSTR or another type).
std::u16string TextOf(const nwk::VARIANT& v);
// A path given by script: empty, absolute paths and URLs stay as they are,
// a relative path is resolved against the page through the core. UTF-8.
std::string ResolvedPath(nwk::ICore* core, const std::u16string& path);
// The same for a string property of an argument object.
std::string PathProperty(nwk::IDispatch* object, const char16_t* name, nwk::ICore* core);
// A string property (empty when absent or not a string).
std::u16string StringProperty(nwk::IDispatch* object, const char16_t* name);
// A function-object property (new reference) or null.
nwk::IDispatch* FunctionProperty(nwk::IDispatch* object, const char16_t* name);

// errno as an HRESULT (HRESULT_FROM_WIN32 of the error number).
nwk::HRESULT ErrnoResult(int error);

// The core's UI dispatcher (one reference) or null.
nwk::IUiDispatcher* UiDispatcherOf(nwk::ICore* core);
// The native stream behind a script value (one reference) or null.
nwk::IStream* StreamOf(const nwk::VARIANT& v);

// The callbacks of a worker job: progress, success, fail and the context,
// prepared on the UI thread.
struct JobCallbacks {
  JobCallbacks() = default;
  // Callbacks are released on the UI thread (CCrossThreadCallback).
  ~JobCallbacks() {
    progress.reset();
    success.reset();
    fail.reset();
    nwk::VariantClear(&context);
    if (ui) ui->Release();
  }
  JobCallbacks(const JobCallbacks&) = delete;
  JobCallbacks& operator=(const JobCallbacks&) = delete;

  // Reads fail and context first, then (ReadRest) progress and success.
  void ReadFailAndContext(nwk::IUiDispatcher* ui, nwk::IDispatch* options);
  void ReadRest(nwk::IUiDispatcher* ui, nwk::IDispatch* options);
  // fail(code, context) when there is a fail callback (start failures).
  void Fail(nwk::HRESULT code);
  // The worker's ending: success on S_OK, nothing on E_ABORT, fail else.
  void Finish(nwk::HRESULT code);

  nwk::IUiDispatcher* ui = nullptr;
  nwk::VARIANT context{};
  std::unique_ptr<nwk::CCrossThreadCallback> progress;
  std::unique_ptr<nwk::CCrossThreadCallback> success;
  std::unique_ptr<nwk::CCrossThreadCallback> fail;
};

// True only for VT_BOOL false: a progress answer that cancels.
inline bool IsExactlyFalse(const nwk::VARIANT& v) {
  return v.vt == nwk::VT_BOOL && v.boolVal == nwk::VARIANT_FALSE;
}

// Starts task(context) as a worker of the dispatcher (joined by the host at
// quit), or as a detached thread when there is none.
nwk::HRESULT StartJobThread(nwk::IUiDispatcher* ui, nwk::UiTask task, void* context);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_SERVICE_COMMON_H_
