/*
 * Turns what a page's script passes in into native values, and gives a background job its way of
 * reporting back. Strings, paths, functions and streams are read from variants or object
 * properties, with an empty string or null for what does not fit. A job's callbacks are read in
 * two steps, ReadFailAndContext before ReadRest, because the second uses the dispatcher and
 * context that the first has stored. Finish then picks the callback that the job's result calls
 * for.
 */
#include "shell/plugins/service_common.h"

#include <thread>

#include "common/utf.h"

namespace sarvo::shell {

using namespace nwk;

std::u16string TextOf(const VARIANT& v) {
  if (v.vt != VT_BSTR || v.bstrVal == nullptr) return u"";
  return std::u16string(v.bstrVal, SysStringLen(v.bstrVal));
}

// An empty result can also mean that a relative path could not be resolved.
std::string ResolvedPath(ICore* core, const std::u16string& path) {
  if (path.empty() || IsUrl(path) || path[0] == u'/' || core == nullptr) {
    return sarvo::Utf16ToUtf8(path);
  }
  BSTR in = SysAllocStringLen(path.data(), static_cast<UINT>(path.size()));
  BSTR out = nullptr;
  std::string resolved;
  if (in != nullptr && SUCCEEDED(core->ResolvePath(in, &out)) && out != nullptr) {
    resolved = sarvo::Utf16ToUtf8(std::u16string(out, SysStringLen(out)));
  }
  SysFreeString(in);
  SysFreeString(out);
  return resolved;
}

std::string PathProperty(IDispatch* object, const char16_t* name, ICore* core) {
  return ResolvedPath(core, StringProperty(object, name));
}

std::u16string StringProperty(IDispatch* object, const char16_t* name) {
  VARIANT v;
  VariantInit(&v);
  GetProperty(object, name, &v);
  std::u16string s = TextOf(v);
  VariantClear(&v);
  return s;
}

IDispatch* FunctionProperty(IDispatch* object, const char16_t* name) {
  VARIANT v;
  VariantInit(&v);
  GetProperty(object, name, &v);
  IDispatch* f = nullptr;
  if (v.vt == VT_DISPATCH && v.pdispVal != nullptr) {
    // Takes the caller's own reference before VariantClear gives up the variant's.
    f = v.pdispVal;
    f->AddRef();
  }
  VariantClear(&v);
  return f;
}

// An errno of 0 becomes E_FAIL, so that a failure without an error number does not look like
// success.
HRESULT ErrnoResult(int error) { return error == 0 ? E_FAIL : HresultFromErrno(error); }

IUiDispatcher* UiDispatcherOf(ICore* core) {
  if (core == nullptr) return nullptr;
  IUiDispatcher* ui = nullptr;
  if (FAILED(core->QueryInterface(IID_IUiDispatcher, reinterpret_cast<void**>(&ui)))) {
    return nullptr;
  }
  return ui;
}

IStream* StreamOf(const VARIANT& v) {
  // A VT_DISPATCH object can be read through punkVal, as IDispatch derives from IUnknown and both
  // pointers share the variant's union.
  if ((v.vt != VT_DISPATCH && v.vt != VT_UNKNOWN) || v.punkVal == nullptr) return nullptr;
  IStream* stream = nullptr;
  if (FAILED(v.punkVal->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream)))) {
    return nullptr;
  }
  return stream;
}

void JobCallbacks::ReadFailAndContext(IUiDispatcher* dispatcher, IDispatch* options) {
  ui = dispatcher;
  if (ui) ui->AddRef();
  VariantInit(&context);
  GetProperty(options, u"context", &context);
  IDispatch* f = FunctionProperty(options, u"fail");
  if (f != nullptr) {
    // With fail in place this early, an error found before ReadRest can still reach the script.
    fail = std::make_unique<CCrossThreadCallback>(ui, f, context);
    f->Release();
  }
}

void JobCallbacks::ReadRest(IUiDispatcher*, IDispatch* options) {
  IDispatch* p = FunctionProperty(options, u"progress");
  if (p != nullptr) {
    progress = std::make_unique<CCrossThreadCallback>(ui, p, context);
    p->Release();
  }
  IDispatch* s = FunctionProperty(options, u"success");
  if (s != nullptr) {
    success = std::make_unique<CCrossThreadCallback>(ui, s, context);
    s->Release();
  }
  VariantClear(&context);  // the callbacks hold their own copies
}

void JobCallbacks::Fail(HRESULT code) {
  if (fail) {
    VARIANT c = MakeI4Variant(code);
    fail->Call({c}, CCrossThreadCallback::Context::kLast, nullptr);
  }
}

void JobCallbacks::Finish(HRESULT code) {
  // Only S_OK itself counts as success; S_FALSE, for one, goes to Fail.
  if (code == S_OK) {
    if (success) success->Call({}, CCrossThreadCallback::Context::kLast, nullptr);
  } else if (code != E_ABORT) {
    Fail(code);
  }
}

HRESULT StartJobThread(IUiDispatcher* ui, UiTask task, void* context) {
  if (ui != nullptr) return ui->StartWorker(task, context);
  try {
    // When the thread cannot be started, task has not run and will not touch context.
    std::thread(task, context).detach();
  } catch (...) {
    return E_FAIL;
  }
  return S_OK;
}

}  // namespace sarvo::shell
