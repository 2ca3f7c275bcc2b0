// Reference counting, member tables, argument checks and callbacks.
#include "nwk/dispatch.h"

#include <vector>

#include "nwk/plugin.h"
#include "common/utf.h"
#include "nwk/trace_logger.h"

namespace nwk {

// Holds the shared machinery for calls between script and native objects, in both directions. For
// incoming calls, CMemberTable turns a name into an id and an id into its entry, CheckFlags
// compares the entry's kind with the kind of access, and CArgs::Check tests the arguments. For
// outgoing calls, free functions invoke callbacks and read or write properties of script objects.
// MakePageArray combines these helpers to build an array inside a page. Temporary VARIANTs and
// references are released before each helper returns.
const IID IID_IPlugin = {0x111EE8F2, 0x9143, 0x42CC, {0x83, 0xD2, 0x9F, 0x23, 0xC3, 0xD8, 0x44, 0x12}};
const IID IID_IVersion = {0x5DC680BA, 0x377B, 0x4E7C, {0xA7, 0x37, 0x5F, 0xED, 0xD7, 0x63, 0xA6, 0x3A}};
const IID IID_IMenu = {0x6CA55863, 0x199D, 0x4ED3, {0xBF, 0x7F, 0xE0, 0xE3, 0xE0, 0xAE, 0xE5, 0x6D}};
const IID IID_IStream = {0x92F4F789, 0x5735, 0x4852, {0xA8, 0xAC, 0xB0, 0xB5, 0xE5, 0xE2, 0xDD, 0x88}};

const IID IID_IMemberKinds = {0x4C1B7A52, 0x2E0F, 0x4F1D, {0x9B, 0x6C, 0x3A, 0x8E, 0x5D, 0x0F, 0x7C, 0x21}};
const IID IID_IWorkerCallable = {0x6F3D2B81, 0x94C7, 0x4E0A,
                                  {0xB1, 0xD5, 0x2C, 0x8A, 0x7E, 0x4F, 0x90, 0x61}};

// Both ids yield the same IDispatch pointer, so callers can compare pointers to tell whether two
// references mean one object. The caller owns the added reference.
HRESULT CUnknown::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IDispatch) {
    *object = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// The count is kept in a local because the object, m_refs included, may be gone by the return.
ULONG CUnknown::Release() {
  ULONG n = --m_refs;
  if (n == 0) delete this;
  return n;
}

HRESULT CDispatchBase::GetTypeInfoCount(UINT* count) {
  if (count == nullptr) return E_INVALIDARG;
  *count = 0;
  return S_OK;
}

// The entries are not copied, so the array must outlive this table.
CMemberTable::CMemberTable(const MemberEntry* entries, size_t count, TraceFn on_unknown)
    : m_entries(entries), m_count(count), m_on_unknown(std::move(on_unknown)) {}

// Resolves just the first name; further names, which would be argument names, are ignored and
// their ids left unset. The comparison is case-sensitive, and the first entry wins if a name
// occurs twice.
HRESULT CMemberTable::GetIDsOfNames(LPOLESTR* names, UINT count, DISPID* ids) const {
  if (ids == nullptr) return E_INVALIDARG;
  if (names == nullptr || count == 0 || names[0] == nullptr) return DISP_E_UNKNOWNNAME;
  const std::u16string name(names[0]);
  for (size_t i = 0; i < m_count; ++i) {
    if (name == m_entries[i].name) {
      ids[0] = m_entries[i].id;
      return S_OK;
    }
  }
  // Reached only for a real name that no entry matches; malformed requests return earlier without
  // a report.
  if (m_on_unknown) m_on_unknown(name);
  return DISP_E_UNKNOWNNAME;
}

// The result points into the table itself, or is nullptr for an unknown id.
const MemberEntry* CMemberTable::Find(DISPID id) const {
  for (size_t i = 0; i < m_count; ++i) {
    if (m_entries[i].id == id) return &m_entries[i];
  }
  return nullptr;
}

HRESULT CMemberTable::GetMemberKind(DISPID id, MemberKind* kind) const {
  const MemberEntry* entry = Find(id);
  if (entry == nullptr || kind == nullptr) return DISP_E_MEMBERNOTFOUND;
  *kind = entry->kind;
  return S_OK;
}

// Callers may combine flags, and one fitting bit is enough: DISPATCH_METHOD | DISPATCH_PROPERTYGET
// is accepted for a method as well as for a readable property.
HRESULT CMemberTable::CheckFlags(const MemberEntry& entry, WORD flags) {
  const bool get = flags & DISPATCH_PROPERTYGET;
  const bool put = flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF);
  const bool call = flags & DISPATCH_METHOD;
  switch (entry.kind) {
    case MemberKind::kMethod:
      return call ? S_OK : E_NOTIMPL;
    case MemberKind::kGet:
      return get ? S_OK : E_NOTIMPL;
    case MemberKind::kPut:
      return put ? S_OK : E_NOTIMPL;
    case MemberKind::kGetPut:
      return get || put ? S_OK : E_NOTIMPL;
  }
  return E_NOTIMPL;
}

// The returned function keeps a reference to logger and the bare function pointer, so both must
// outlive it.
CMemberTable::TraceFn UnknownNameTrace(CTraceLogger& logger, const char* function) {
  return [&logger, function](const std::u16string& name) {
    logger.Trace(16, __LINE__, function, "Not implement name: %s", sarvo::Utf16ToUtf8(name).c_str());
  };
}

// VT_EMPTY in types accepts any argument at that place. Other types must match exactly, without
// conversion: a VT_R8 does not pass for VT_I4. A wrong count gives E_NOTIMPL, a wrong type
// E_INVALIDARG.
HRESULT CArgs::Check(std::initializer_list<VARTYPE> types) const {
  if (count() != types.size()) return E_NOTIMPL;
  UINT i = 0;
  for (VARTYPE t : types) {
    if (t != VT_EMPTY && (*this)[i].vt != t) return E_INVALIDARG;
    ++i;
  }
  return S_OK;
}

// IDispatch expects arguments last to first, so (a, b, c) is stored as c, b, a. The callee sees
// copies; the caller still clears its own arguments.
HRESULT CallBack(IDispatch* function, std::initializer_list<VARIANT> args, VARIANT* result) {
  if (function == nullptr) return E_INVALIDARG;
  std::vector<VARIANT> reversed(args.size());
  size_t i = args.size();
  for (const VARIANT& a : args) {
    VariantInit(&reversed[--i]);
    HRESULT hr = VariantCopy(&reversed[i], &a);
    if (FAILED(hr)) {
      // Slots not yet reached are zeroed, which is VT_EMPTY, so clearing the whole vector is fine
      // after a partial fill.
      for (auto& v : reversed) VariantClear(&v);
      return hr;
    }
  }
  DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr,
                    static_cast<UINT>(reversed.size()), 0};
  HRESULT hr = function->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                &params, result, nullptr, nullptr);
  for (auto& v : reversed) VariantClear(&v);
  return hr;
}

}  // namespace nwk

namespace nwk {

// value must be initialised beforehand, since its old content is cleared first. A missing property
// and a failing getter both give S_OK with VT_EMPTY; only null arguments return an error.
HRESULT GetProperty(IDispatch* object, const char16_t* name, VARIANT* value) {
  if (object == nullptr || value == nullptr) return E_INVALIDARG;
  VariantClear(value);
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
  DISPID id;
  if (FAILED(object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) {
    return S_OK;  // missing: empty
  }
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  if (FAILED(object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none,
                            value, nullptr, nullptr))) {
    // Drops whatever a failing getter may have left behind.
    VariantClear(value);
  }
  return S_OK;
}

// Only a real VARIANT_TRUE counts; a number 1, the text "true", a missing property or a null
// object all read as false.
bool GetBoolProperty(IDispatch* object, const char16_t* name) {
  VARIANT v;
  VariantInit(&v);
  GetProperty(object, name, &v);
  const bool yes = v.vt == VT_BOOL && v.boolVal == VARIANT_TRUE;
  VariantClear(&v);
  return yes;
}

bool IsUrl(const std::u16string& path) {
  size_t i = 0;
  auto alpha = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
  if (path.empty() || !alpha(path[0])) return false;
  while (i < path.size() && (alpha(path[i]) || (path[i] >= u'0' && path[i] <= u'9') ||
                             path[i] == u'+' || path[i] == u'.' || path[i] == u'-')) {
    ++i;
  }
  return i >= 2 && i < path.size() && path[i] == u':';
}

// An empty result covers a missing property, a value that is not a string and a path that core
// cannot resolve. URLs are returned unchanged, as is any path when core is null.
std::u16string GetPathProperty(IDispatch* object, const char16_t* name, ICore* core) {
  VARIANT v;
  VariantInit(&v);
  GetProperty(object, name, &v);
  std::u16string out;
  if (v.vt == VT_BSTR && v.bstrVal != nullptr) {
    std::u16string path(v.bstrVal, SysStringLen(v.bstrVal));
    if (path.empty() || IsUrl(path) || core == nullptr) {
      out = path;
    } else {
      BSTR resolved = nullptr;
      if (SUCCEEDED(core->ResolvePath(v.bstrVal, &resolved)) && resolved != nullptr) {
        out.assign(resolved, SysStringLen(resolved));
      }
      SysFreeString(resolved);
    }
  }
  VariantClear(&v);
  return out;
}

// Objects and by-reference values are first offered as a reference put, then as a plain put if
// that is refused, so one call can invoke the setter twice.
HRESULT PutProperty(IDispatch* object, DISPID id, const VARIANT& value) {
  if (object == nullptr) return E_INVALIDARG;
  VARIANT arg = value;  // the callee copies what it keeps
  // Automation requires the new value of a property put to be passed as the argument named
  // DISPID_PROPERTYPUT.
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS params{&arg, &named, 1, 1};
  HRESULT hr = E_FAIL;
  if (value.vt == VT_DISPATCH || value.vt == VT_UNKNOWN || (value.vt & VT_BYREF)) {
    hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUTREF, &params,
                        nullptr, nullptr, nullptr);
    if (SUCCEEDED(hr)) return hr;
  }
  return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params,
                        nullptr, nullptr, nullptr);
}

}  // namespace nwk

namespace nwk {

// Uses the page's own Array constructor, so the result is a native array of that page's script. On
// success the caller owns the reference in *out; values stay the caller's.
HRESULT MakePageArray(IWebBrowser2* browser, const VARIANT* values, size_t count,
                      IDispatch** out) {
  if (browser == nullptr || out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  IDispatch* window = nullptr;
  HRESULT hr = reinterpret_cast<IUnknown*>(browser)->QueryInterface(
      IID_IDispatch, reinterpret_cast<void**>(&window));
  if (FAILED(hr) || window == nullptr) return FAILED(hr) ? hr : E_FAIL;
  VARIANT ctor;
  VariantInit(&ctor);
  hr = GetProperty(window, u"Array", &ctor);
  window->Release();
  if (FAILED(hr)) return hr;
  if (ctor.vt != VT_DISPATCH || ctor.pdispVal == nullptr) {
    VariantClear(&ctor);
    return DISP_E_TYPEMISMATCH;
  }
  VARIANT made;
  VariantInit(&made);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  IDispatchEx* ctor_ex = nullptr;
  // Prefers InvokeEx, the IDispatchEx way to construct, and falls back to Invoke with the same
  // flag. No arguments are passed, so the array starts empty.
  if (SUCCEEDED(ctor.pdispVal->QueryInterface(IID_IDispatchEx,
                                              reinterpret_cast<void**>(&ctor_ex)))) {
    hr = ctor_ex->InvokeEx(DISPID_VALUE, LOCALE_USER_DEFAULT, DISPATCH_CONSTRUCT, &none, &made,
                           nullptr, nullptr);
    ctor_ex->Release();
  } else {
    hr = ctor.pdispVal->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_CONSTRUCT,
                               &none, &made, nullptr, nullptr);
  }
  VariantClear(&ctor);
  if (FAILED(hr)) return hr;
  if (made.vt != VT_DISPATCH || made.pdispVal == nullptr) {
    VariantClear(&made);
    return DISP_E_TYPEMISMATCH;
  }
  IDispatchEx* array = nullptr;
  hr = made.pdispVal->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&array));
  // The array reference was taken just before, so clearing made does not destroy the new object.
  VariantClear(&made);
  if (FAILED(hr)) return hr;
  for (size_t i = 0; i < count; ++i) {
    const std::string index = std::to_string(i);
    std::u16string name(index.begin(), index.end());
    BSTR b = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
    DISPID id = 0;
    // An empty array has no member "0" yet; fdexNameEnsure creates it, so that PutProperty has an
    // id to write to.
    hr = array->GetDispID(b, fdexNameEnsure, &id);
    SysFreeString(b);
    if (SUCCEEDED(hr)) hr = PutProperty(array, id, values[i]);
    if (FAILED(hr)) {
      // A partly filled array is dropped here, and *out remains null.
      array->Release();
      return hr;
    }
  }
  *out = array;
  return S_OK;
}

}  // namespace nwk
