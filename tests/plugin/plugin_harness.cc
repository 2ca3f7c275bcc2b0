/*
 * Builds argument variants, calls script objects by name and unpacks what comes back, so a test
 * can act like a page. InvokeByName carries the calls: it finds the id, turns the arguments round,
 * invokes and clears them; CallCode reduces its result to one integer. The text, number and item
 * readers share Read and hold the value in a Var, which clears it on return. They ignore the
 * HRESULT, so a read without a fitting value shows up as a default: empty text, -1 or null.
 */
#include "tests/plugin/plugin_harness.h"

#include <string>

#include "nwk/dispatch.h"
#include "nwk/script_object.h"

namespace sarvo::test {

using namespace nwk;

HRESULT FakeCore::QueryInterface(REFIID riid, void** out) {
  if (riid == IID_IUnknown) {
    *out = this;
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

HRESULT FakeCore::CreateObject(BSTR type, IDispatch** object) {
  return nwk::CreateObject(type, object);
}

VARIANT S(const std::u16string& text) { return MakeBstrVariant(text); }

VARIANT B(bool value) { return MakeBoolVariant(value); }

VARIANT I(int32_t value) { return MakeI4Variant(value); }

VARIANT D(IDispatch* object) {
  // The variant needs a reference of its own, because InvokeByName clears it afterwards and that
  // releases one.
  if (object) object->AddRef();
  return MakeDispatchVariant(object);
}

VARIANT Null() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_NULL;
  return v;
}

HRESULT InvokeByName(IDispatch* object, const char16_t* name, WORD flags,
                     std::vector<VARIANT> args, VARIANT* result) {
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  DISPID id = 0;
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  IDispatchEx* ex = nullptr;
  // An object without IDispatchEx keeps the failure of the name lookup, and Invoke is then
  // skipped.
  if (FAILED(hr) && (flags & DISPATCH_PROPERTYPUT) &&
      SUCCEEDED(object->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&ex)))) {
    // A script object gets a new member on a put.
    BSTR bname = SysAllocString(name);
    hr = ex->GetDispID(bname, fdexNameEnsure, &id);
    SysFreeString(bname);
    ex->Release();
  }
  if (SUCCEEDED(hr)) {
    // DISPPARAMS takes the last argument first: {a, b} goes out as {b, a}. These bitwise copies
    // own nothing, so clearing args below frees each string or object once.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    if (flags & DISPATCH_PROPERTYPUT) {
      params.rgdispidNamedArgs = &named;
      params.cNamedArgs = 1;
    }
    hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, nullptr,
                        nullptr);
  }
  for (VARIANT& arg : args) VariantClear(&arg);
  return hr;
}

int32_t CallCode(IDispatch* object, const char16_t* name, std::vector<VARIANT> args) {
  Var result;
  HRESULT hr = InvokeByName(object, name, DISPATCH_METHOD, std::move(args), &result.v);
  if (FAILED(hr)) return hr;
  // 0xDEADBEEF marks a call that succeeded but left no VT_I4.
  return result.v.vt == VT_I4 ? result.v.lVal : static_cast<int32_t>(0xDEADBEEF);
}

namespace {

HRESULT Read(IDispatch* object, const char16_t* name, VARIANT* value) {
  return GetProperty(object, name, value);
}

}  // namespace

std::u16string StrProp(IDispatch* object, const char16_t* name) {
  Var value;
  Read(object, name, &value.v);
  if (value.v.vt != VT_BSTR || value.v.bstrVal == nullptr) return u"";
  return std::u16string(value.v.bstrVal, SysStringLen(value.v.bstrVal));
}

double NumProp(IDispatch* object, const char16_t* name) {
  Var value;
  Read(object, name, &value.v);
  if (value.v.vt == VT_R8) return value.v.dblVal;
  if (value.v.vt == VT_I4) return value.v.lVal;
  if (value.v.vt == VT_UI4) return value.v.ulVal;
  return -1;
}

bool BoolProp(IDispatch* object, const char16_t* name) { return GetBoolProperty(object, name); }

IDispatch* Item(IDispatch* array, int i) {
  std::string index = std::to_string(i);
  std::u16string name(index.begin(), index.end());
  Var value;
  Read(array, name.c_str(), &value.v);
  if (value.v.vt != VT_DISPATCH || value.v.pdispVal == nullptr) return nullptr;
  IDispatch* item = value.v.pdispVal;
  // value drops its own reference on return, so the caller needs this one.
  item->AddRef();
  return item;
}

// An object without a numeric length gives -1, which differs from an empty array's 0 and still
// ends a counting loop at once.
int Length(IDispatch* array) { return static_cast<int>(NumProp(array, u"length")); }

}  // namespace sarvo::test
