// Calling a plug-in through IDispatch the way the script bridge does: the
// name looked up with GetIDsOfNames, arguments given in script order.
#ifndef SARVO_TESTS_SHELL_PLUGIN_CALL_H_
#define SARVO_TESTS_SHELL_PLUGIN_CALL_H_

#include <string>
#include <vector>

#include "common/utf.h"
#include "nwk/com.h"
#include "nwk/dispatch.h"
#include "nwk/plugin.h"

namespace sarvo::test {

// A variant that clears itself.
struct Var {
  nwk::VARIANT v;
  Var() { nwk::VariantInit(&v); }
  // Takes over the contents of x without copying what they point to, so the caller must not clear
  // x as well.
  explicit Var(const nwk::VARIANT& x) { v = x; }
  ~Var() { nwk::VariantClear(&v); }
  // Two copies would both clear the same string or object.
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
  // Lets &r be passed directly where a call expects a result slot.
  nwk::VARIANT* operator&() { return &v; }
  // The length comes from the string itself, so characters after an inner NUL are kept. A null
  // string counts as not a string, not as empty.
  std::string str() const {
    return v.vt == nwk::VT_BSTR && v.bstrVal
               ? sarvo::Utf16ToUtf8(std::u16string(v.bstrVal, nwk::SysStringLen(v.bstrVal)))
               : std::string("<not a string>");
  }
  bool boolean() const { return v.vt == nwk::VT_BOOL && v.boolVal == nwk::VARIANT_TRUE; }
};

inline nwk::VARIANT S(const std::string& s) { return nwk::MakeBstrVariant(sarvo::Utf8ToUtf16(s)); }
inline nwk::VARIANT I4(int32_t n) { return nwk::MakeI4Variant(n); }
inline nwk::VARIANT R8(double d) { return nwk::MakeR8Variant(d); }
inline nwk::VARIANT B(bool b) { return nwk::MakeBoolVariant(b); }
inline nwk::VARIANT I8(int64_t n) {
  nwk::VARIANT v;
  nwk::VariantInit(&v);
  v.vt = nwk::VT_I8;
  v.llVal = n;
  return v;
}
// Takes a reference for the variant to give back when cleared; the caller keeps its own.
inline nwk::VARIANT Obj(nwk::IDispatch* d) {
  d->AddRef();
  return nwk::MakeDispatchVariant(d);
}

// Invokes name on object; the arguments are consumed (cleared).
inline nwk::HRESULT CallMember(nwk::IDispatch* object, const char16_t* name, nwk::WORD flags,
                               std::vector<nwk::VARIANT> args, nwk::VARIANT* result) {
  nwk::LPOLESTR names[1] = {const_cast<nwk::LPOLESTR>(name)};
  nwk::DISPID id = 0;
  nwk::HRESULT hr = object->GetIDsOfNames(nwk::IID_NULL, names, 1, 0, &id);
  if (nwk::SUCCEEDED(hr)) {
    // DISPPARAMS holds the arguments last first: ("a", "b") is passed as "b", "a". These are plain
    // copies of the variants, so only args is cleared below.
    std::vector<nwk::VARIANT> reversed(args.rbegin(), args.rend());
    nwk::DISPID put = nwk::DISPID_PROPERTYPUT;
    // A property put must name its value argument DISPID_PROPERTYPUT.
    const bool is_put = flags & nwk::DISPATCH_PROPERTYPUT;
    nwk::DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), is_put ? &put : nullptr,
                           static_cast<nwk::UINT>(reversed.size()), is_put ? 1u : 0u};
    hr = object->Invoke(id, nwk::IID_NULL, 0, flags, &params, result, nullptr, nullptr);
  }
  // Also reached when the name is unknown, so the caller hands over its arguments in either case.
  for (auto& a : args) nwk::VariantClear(&a);
  return hr;
}

inline nwk::HRESULT Method(nwk::IDispatch* object, const char16_t* name,
                           std::vector<nwk::VARIANT> args, nwk::VARIANT* result) {
  return CallMember(object, name, nwk::DISPATCH_METHOD, std::move(args), result);
}

// A built-in plug-in from its factory, initialised with core, as IDispatch.
inline nwk::IDispatch* MakePlugin(nwk::PluginFactory factory, nwk::ICore* core) {
  void* p = nullptr;
  if (nwk::FAILED(factory(nwk::IID_IPlugin, &p))) return nullptr;
  auto* plugin = static_cast<nwk::IPlugin*>(p);
  plugin->Initialize(core, nullptr);
  void* d = nullptr;
  plugin->QueryInterface(nwk::IID_IDispatch, &d);
  // Drops the factory's reference; the one from QueryInterface goes to the caller.
  plugin->Release();
  return static_cast<nwk::IDispatch*>(d);
}

}  // namespace sarvo::test

#endif  // SARVO_TESTS_SHELL_PLUGIN_CALL_H_
