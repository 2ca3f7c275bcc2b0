// The "http" plug-in (new per access): createClient gives a download client
// whose downloadToFile fetches a URL into a file on a worker thread with
// progress, success and fail callbacks; createXmlHttp gives a request object
// of our own with the usual XMLHTTP members.
#include "shell/plugins/http/http_download.h"

#include <thread>

#include "common/utf.h"
#include "nwk/trace_logger.h"
#include "nwk/ui_dispatcher.h"
#include "shell/core/shell_app.h"
#include "shell/plugins/builtin_base.h"
#include "shell/plugins/table_dispatch.h"
#include "shell/plugins/http/xml_http_request.h"

namespace sarvo::shell {

using namespace nwk;

namespace {

// Offers script a file download client and an XMLHTTP-like request object. CHttpPlugin creates
// both and hands them the core or its UI dispatcher. A download starts in CClientDispatch, which
// reads the options object on the calling thread and packs request and callbacks into a
// DownloadTask. RunTask owns that task on a worker, runs the blocking transfer and reports through
// the cross-thread callbacks.
enum : DISPID {
  kCreateClient = -10000,
  kCreateXmlHttp = -9999,
};
const MemberEntry kPluginMembers[] = {
    {kCreateClient, u"createClient", MemberKind::kMethod},
    {kCreateXmlHttp, u"createXmlHttp", MemberKind::kMethod},
};

enum : DISPID {
  kDownloadToFile = -9900,
  kSOk = -9899,
  kEAbort = -9898,
  kEAccessDenied = -9897,
  kEFileNotFound = -9896,
};
const MemberEntry kClientMembers[] = {
    {kDownloadToFile, u"downloadToFile", MemberKind::kMethod},
    {kSOk, u"S_OK", MemberKind::kGet},
    {kEAbort, u"E_ABORT", MemberKind::kGet},
    {kEAccessDenied, u"E_ACCESSDENIED", MemberKind::kGet},
    {kEFileNotFound, u"E_FILENOTFOUND", MemberKind::kGet},
};
constexpr HRESULT kEAccessDeniedValue = MakeHresult(0x80070005);
constexpr HRESULT kEFileNotFoundValue = MakeHresult(0x80070002);  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)

// The caller must release the result. Null is a valid answer: downloads then start on a plain
// thread and XMLHTTP requests run synchronously.
IUiDispatcher* DispatcherOf(ICore* core) {
  if (core == nullptr) return nullptr;
  void* ui = nullptr;
  if (FAILED(core->QueryInterface(IID_IUiDispatcher, &ui))) return nullptr;
  return static_cast<IUiDispatcher*>(ui);
}

// Gives null when the property is missing or not an object, as the variant then does not hold
// VT_DISPATCH. A non-null result carries a reference the caller must release.
IDispatch* FunctionProperty(IDispatch* object, const char16_t* name) {
  VARIANT v;
  VariantInit(&v);
  GetProperty(object, name, &v);
  IDispatch* f = nullptr;
  if (v.vt == VT_DISPATCH && v.pdispVal != nullptr) {
    f = v.pdispVal;
    // Taken before VariantClear, which drops the reference the variant holds.
    f->AddRef();
  }
  VariantClear(&v);
  return f;
}

// One download, from downloadToFile to the end of its worker. The
// callbacks are prepared on the UI thread and run there.
struct DownloadTask {
  DownloadRequest request;
  // Each may wrap a null function when script left that option out; RunTask asks the progress one
  // whether it is empty before using it.
  std::unique_ptr<CCrossThreadCallback> progress, success, fail;
};

void RunTask(void* context) {
  // Ownership passes to the worker at once, so the task is freed on every way out.
  std::unique_ptr<DownloadTask> task(static_cast<DownloadTask*>(context));
  CCrossThreadCallback* progress = task->progress.get();
  // The lambda keeps a bare pointer, which holds because the task outlives RunDownload.
  task->request.progress = [progress](uint64_t received, uint64_t total) -> HRESULT {
    if (progress->empty()) return S_OK;
    VARIANT got, all, answer;
    VariantInit(&got);
    VariantInit(&all);
    VariantInit(&answer);
    got.vt = all.vt = VT_UI4;
    got.ulVal = static_cast<uint32_t>(received);
    all.ulVal = static_cast<uint32_t>(total);
    const HRESULT hr = progress->Call({got, all}, CCrossThreadCallback::Context::kLast, &answer);
    // Only an explicit boolean false cancels. A callback without a return value, or one that
    // returns 0, lets the download go on.
    const bool cancel = answer.vt == VT_BOOL && answer.boolVal == VARIANT_FALSE;
    VariantClear(&answer);
    if (FAILED(hr)) return hr;
    return cancel ? S_FALSE : S_OK;
  };
  const HRESULT code = RunDownload(task->request);
  // An outcome of E_ABORT, as after a cancel from the progress callback, calls neither success nor
  // fail.
  if (SUCCEEDED(code)) {
    task->success->Call({}, CCrossThreadCallback::Context::kLast, nullptr);
  } else if (code != E_ABORT) {
    task->fail->Call({MakeI4Variant(code)}, CCrossThreadCallback::Context::kLast, nullptr);
  }
  // The task and its callbacks go here; the callbacks are released on the
  // UI thread.
}

}  // namespace

// The download client: downloadToFile and the result constants.
class CClientDispatch final : public CTableDispatch {
 public:
  explicit CClientDispatch(ICore* core)
      : CTableDispatch(kClientMembers, sizeof(kClientMembers) / sizeof(kClientMembers[0]),
                       "CClientDispatch::GetIDsOfNames"),
        m_core(core) {
    if (m_core) m_core->AddRef();
  }

  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO*, UINT*) override {
    const MemberEntry* entry = table().Find(id);
    if (entry == nullptr) return DISP_E_MEMBERNOTFOUND;
    HRESULT hr = CMemberTable::CheckFlags(*entry, flags);
    if (FAILED(hr)) return hr;
    const CArgs args(params);
    if (id == kDownloadToFile) {
      hr = args.Check({VT_DISPATCH});
      if (FAILED(hr)) return hr;
      // True means that the worker was started, not that the file has arrived; the callbacks tell
      // the outcome.
      const bool started = Download(args[0].pdispVal);
      if (result) {
        VariantClear(result);
        *result = MakeBoolVariant(started);
      }
      return S_OK;
    }
    // What is left are the constants, which make no sense without a place for the value. They come
    // back as signed numbers: E_ACCESSDENIED, 0x80070005, reads as -2147024891 in script.
    if (result == nullptr) return E_INVALIDARG;
    VariantClear(result);
    *result = MakeI4Variant(id == kSOk             ? S_OK
                            : id == kEAbort        ? E_ABORT
                            : id == kEAccessDenied ? kEAccessDeniedValue
                                                   : kEFileNotFoundValue);
    return S_OK;
  }

 private:
  ~CClientDispatch() override {
    if (m_core) m_core->Release();
  }

  // Checks the options and starts the worker. When that fails, script gets both the fail callback,
  // called before this method returns, and the result false.
  bool Download(IDispatch* options) {
    if (options == nullptr) return false;
    IUiDispatcher* ui = DispatcherOf(m_core);
    // Fetched before anything is checked, since the error path at the end needs it even when no
    // task was made.
    IDispatch* fail = FunctionProperty(options, u"fail");
    VARIANT context;
    VariantInit(&context);
    GetProperty(options, u"context", &context);
    const std::string dest = Utf16ToUtf8(GetPathProperty(options, u"destPath", m_core));
    VARIANT url;
    VariantInit(&url);
    GetProperty(options, u"url", &url);
    const std::string address =
        url.vt == VT_BSTR && url.bstrVal ? Utf16ToUtf8(std::u16string(url.bstrVal, SysStringLen(url.bstrVal))) : "";
    VariantClear(&url);
    HRESULT hr = S_OK;
    // The destination must be a file path of its own (a URL is no place
    // to write to).
    if (address.empty() || dest.empty() || dest[0] != '/') hr = E_INVALIDARG;
    if (SUCCEEDED(hr)) {
      auto task = std::make_unique<DownloadTask>();
      task->request.url = address;
      task->request.dest = dest;
      // Read again for each download, so a changed environment applies from the next one on.
      task->request.settings = HttpSettings::FromEnvironment();
      IDispatch* progress = FunctionProperty(options, u"progress");
      IDispatch* success = FunctionProperty(options, u"success");
      task->progress = std::make_unique<CCrossThreadCallback>(ui, progress, context);
      task->success = std::make_unique<CCrossThreadCallback>(ui, success, context);
      task->fail = std::make_unique<CCrossThreadCallback>(ui, fail, context);
      // Balances the references FunctionProperty took; fail is kept until the error path is done
      // with it.
      if (progress) progress->Release();
      if (success) success->Release();
      // From here a started worker owns the task and may already have freed it, so raw may be
      // deleted only when the start failed.
      DownloadTask* raw = task.release();
      if (ui != nullptr) {
        hr = ui->StartWorker(RunTask, raw);
        if (FAILED(hr)) delete raw;
      } else {
        try {
          // The constructor throws when no thread can be made; the catch turns that into an error
          // code, so no exception leaves the method.
          std::thread(RunTask, raw).detach();
        } catch (...) {
          delete raw;
          hr = E_OUTOFMEMORY;
        }
      }
    }
    if (FAILED(hr) && fail != nullptr) CallBack(fail, {MakeI4Variant(hr), context});
    if (fail) fail->Release();
    VariantClear(&context);
    if (ui) ui->Release();
    return SUCCEEDED(hr);
  }

  ICore* m_core;
};

class CHttpPlugin final : public CBuiltinPlugin {
 public:
  // Sets libcurl up before script can get hold of a client or request from this plug-in.
  CHttpPlugin() : CBuiltinPlugin(kPluginMembers, 2) { EnsureCurl(); }

  HRESULT Initialize(ICore* core, IWebBrowser2*) override {
    // The new core is referenced before the old one is released, so passing the same core again
    // cannot destroy it in between.
    if (core) core->AddRef();
    if (m_core) m_core->Release();
    m_core = core;
    return S_OK;
  }

 protected:
  HRESULT Call(DISPID id, WORD, const CArgs& args, VARIANT* result) override {
    // Both methods take no arguments, so one check serves them.
    if (args.count() != 0) return E_NOTIMPL;
    // Without a place for the result no object is created, yet the call still succeeds.
    if (result == nullptr) {
      CShellApp::Get().trace().Trace(16, __LINE__, "CHttpPlugin::Invoke", "pResult is NULL.");
      return S_OK;
    }
    VariantClear(result);
    if (id == kCreateClient) {
      *result = MakeDispatchVariant(new CClientDispatch(m_core));
    } else {
      IUiDispatcher* ui = DispatcherOf(m_core);
      *result = MakeDispatchVariant(NewXmlHttpRequest(ui));
      // The request object took its own reference in its constructor, so the one from DispatcherOf
      // ends here.
      if (ui) ui->Release();
    }
    return S_OK;
  }

 private:
  ~CHttpPlugin() override {
    if (m_core) m_core->Release();
  }
  ICore* m_core = nullptr;
};

HRESULT CreateHttpPlugin(REFIID riid, void** object) {
  return CreateBuiltin<CHttpPlugin>(riid, object);
}

}  // namespace sarvo::shell
