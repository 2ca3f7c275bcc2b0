// Script objects and arrays.
#include "nwk/script_object.h"

#include <new>

namespace nwk {
namespace {

// Implements script objects whose members come into being by name at run time, and an array built
// on top of them. CObject keeps two tables in step: m_names leads from a name to an id, m_values
// from the id to the name and value. A script first turns a name into an id with GetIDsOfNames or
// GetDispID, then Invoke or InvokeEx passes the id to InvokeMember, which reads or writes the
// value. CArray answers push and length itself under reserved ids and leaves the rest to CObject.
// Native code can use Put and Get with names directly.
std::atomic<DISPID> g_member_counter{-6000};

// A null pointer gives the empty name.
std::u16string FromOle(const OLECHAR* s) {
  std::u16string out;
  if (s != nullptr) {
    while (*s != 0) out += *s++;
  }
  return out;
}

bool EqualsIgnoreCase(const OLECHAR* a, const char* b) {
  if (a == nullptr) return false;
  for (; *a != 0 && *b != 0; ++a, ++b) {
    // Only ASCII letters are folded: 'A' is 65 and becomes 97, 'a'. Other characters must match
    // exactly.
    char16_t x = *a >= u'A' && *a <= u'Z' ? static_cast<char16_t>(*a + 32) : *a;
    char16_t y = static_cast<char16_t>(*b >= 'A' && *b <= 'Z' ? *b + 32 : *b);
    if (x != y) return false;
  }
  // Both strings must end together, otherwise "arr" would match "array".
  return *a == 0 && *b == 0;
}

}  // namespace

// One counter serves all objects, so an id taken from one object is not found in the member table
// of another.
DISPID NextMemberId() { return --g_member_counter; }

CObject* CObject::New() { return new (std::nothrow) CObject(); }

CObject::~CObject() {
  // The members own their values, so strings and object references are given back here.
  for (auto& [id, member] : m_values) VariantClear(&member.value);
}

HRESULT CObject::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  // These three share one pointer, as COM compares objects by their IUnknown address. IMemberKinds
  // is a separate base and needs its own cast.
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IDispatchEx) {
    *object = static_cast<IDispatchEx*>(this);
    AddRef();
    return S_OK;
  }
  if (riid == IID_IMemberKinds) {
    *object = static_cast<IMemberKinds*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG CObject::AddRef() { return ++m_refs; }

ULONG CObject::Release() {
  // The count is copied first because m_refs no longer exists after the delete.
  ULONG n = --m_refs;
  if (n == 0) delete this;
  return n;
}

HRESULT CObject::GetTypeInfoCount(UINT* count) {
  if (count == nullptr) return E_INVALIDARG;
  *count = 1;
  return S_OK;
}

HRESULT CObject::GetTypeInfo(UINT, LCID, ITypeInfo**) { return E_NOTIMPL; }

HRESULT CObject::EnsureMember(const std::u16string& name, bool ensure, DISPID* id) {
  auto it = m_names.find(name);
  if (it != m_names.end()) {
    *id = it->second;
    return S_OK;
  }
  // A plain lookup of an unknown name changes nothing and leaves *id as it was.
  if (!ensure) return DISP_E_UNKNOWNNAME;
  const DISPID fresh = NextMemberId();
  Member member{name, {}};
  VariantInit(&member.value);
  // The value is still empty when the Member is copied into the table, so no string or reference
  // ends up with two owners.
  m_values.emplace(fresh, member);
  m_names.emplace(name, fresh);
  *id = fresh;
  return S_OK;
}

HRESULT CObject::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  if (ids == nullptr) return E_INVALIDARG;
  if (names == nullptr || count == 0) return DISP_E_UNKNOWNNAME;
  // Only the first name is resolved, and a lookup through this method does not create the member.
  return EnsureMember(FromOle(names[0]), false, ids);
}

HRESULT CObject::GetDispID(BSTR name, DWORD flags, DISPID* id) {
  if (id == nullptr) return E_INVALIDARG;
  // With fdexNameEnsure an unknown name becomes a new empty member, which is how a script
  // assignment can add a property.
  return EnsureMember(FromOle(name), (flags & fdexNameEnsure) != 0, id);
}

HRESULT CObject::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                        VARIANT* result, EXCEPINFO*, UINT*) {
  return InvokeMember(id, flags, params, result);
}

HRESULT CObject::InvokeEx(DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                          EXCEPINFO*, IServiceProvider*) {
  return InvokeMember(id, flags, params, result);
}

HRESULT CObject::InvokeMember(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result) {
  auto it = m_values.find(id);
  if (it == m_values.end()) return E_INVALIDARG;
  // The read is tested first, so a call flagged as both method and property get returns the value.
  // A call flagged as method alone falls through to E_NOTIMPL.
  if (flags & DISPATCH_PROPERTYGET) {
    if (result == nullptr) return E_INVALIDARG;
    return VariantCopy(result, &it->second.value);
  }
  if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
    if (params == nullptr || params->cArgs == 0) return DISP_E_BADPARAMCOUNT;
    // VariantCopy frees the old value and makes the member own its copy, so the caller may clear
    // its argument afterwards. Arguments are stored last first, which puts the value being
    // assigned at index 0.
    return VariantCopy(&it->second.value, &params->rgvarg[0]);
  }
  return E_NOTIMPL;
}

HRESULT CObject::DeleteMemberByName(BSTR, DWORD) { return E_NOTIMPL; }
HRESULT CObject::DeleteMemberByDispID(DISPID) { return E_NOTIMPL; }
HRESULT CObject::GetMemberKind(DISPID id, MemberKind* kind) {
  // Every id in the table counts as readable and writable, since InvokeMember accepts both on it.
  if (kind == nullptr || m_values.count(id) == 0) return DISP_E_MEMBERNOTFOUND;
  *kind = MemberKind::kGetPut;
  return S_OK;
}

HRESULT CObject::GetMemberProperties(DISPID, DWORD, DWORD*) { return E_NOTIMPL; }
HRESULT CObject::GetNameSpaceParent(IUnknown**) { return E_NOTIMPL; }

// The caller owns the returned BSTR and frees it.
HRESULT CObject::GetMemberName(DISPID id, BSTR* name) {
  if (name == nullptr) return E_INVALIDARG;
  auto it = m_values.find(id);
  if (it == m_values.end()) return DISP_E_UNKNOWNNAME;
  *name = SysAllocStringLen(it->second.name.data(),
                            static_cast<UINT>(it->second.name.size()));
  return *name != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT CObject::GetNextDispID(DWORD, DISPID id, DISPID* next) {
  if (next == nullptr) return E_INVALIDARG;
  // The caller passes the id it got last, and upper_bound finds the one after it even if that id
  // is not in the table. The push and length of an array are not stored in m_values, so they are
  // not enumerated.
  auto it = id == DISPID_STARTENUM ? m_values.begin() : m_values.upper_bound(id);
  if (it == m_values.end()) {
    *next = DISPID_UNKNOWN;
    return S_FALSE;
  }
  *next = it->first;
  return S_OK;
}

HRESULT CObject::Put(const std::u16string& name, const VARIANT& value) {
  DISPID id;
  // A missing member is created first, so Put serves for both adding and replacing.
  HRESULT hr = EnsureMember(name, true, &id);
  if (FAILED(hr)) return hr;
  return VariantCopy(&m_values[id].value, &value);
}

HRESULT CObject::Get(const std::u16string& name, VARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  auto it = m_names.find(name);
  if (it == m_names.end()) {
    // An unknown name is no error here: the caller gets an empty value and S_OK, where
    // GetIDsOfNames would report DISP_E_UNKNOWNNAME.
    VariantClear(value);
    return S_OK;
  }
  return VariantCopy(value, &m_values[it->second].value);
}

CArray* CArray::New() { return new (std::nothrow) CArray(); }

HRESULT CArray::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                              DISPID* ids) {
  if (ids != nullptr && names != nullptr && count != 0) {
    const std::u16string n = FromOle(names[0]);
    // The built-in names are tested before the member table, so they win over a stored member of
    // the same name.
    if (n == u"push") return *ids = kDispIdArrayPush, S_OK;
    if (n == u"length") return *ids = kDispIdArrayLength, S_OK;
  }
  return CObject::GetIDsOfNames(riid, names, count, lcid, ids);
}

HRESULT CArray::GetDispID(BSTR name, DWORD flags, DISPID* id) {
  if (id != nullptr) {
    const std::u16string n = FromOle(name);
    if (n == u"push") return *id = kDispIdArrayPush, S_OK;
    if (n == u"length") return *id = kDispIdArrayLength, S_OK;
  }
  return CObject::GetDispID(name, flags, id);
}

HRESULT CArray::GetMemberKind(DISPID id, MemberKind* kind) {
  if (kind != nullptr && id == kDispIdArrayPush) {
    *kind = MemberKind::kMethod;
    return S_OK;
  }
  // length is reported as read-only, in line with InvokeMember, which refuses to set it.
  if (kind != nullptr && id == kDispIdArrayLength) {
    *kind = MemberKind::kGet;
    return S_OK;
  }
  return CObject::GetMemberKind(id, kind);
}

HRESULT CArray::Push(const VARIANT& value) {
  // The element's name is the member count in decimal: with "0" and "1" present, the new value
  // goes in under "2". Digits are ASCII, so widening them one by one gives valid UTF-16.
  const std::string index = std::to_string(member_count());
  return Put(std::u16string(index.begin(), index.end()), value);
}

HRESULT CArray::InvokeMember(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result) {
  if (id == kDispIdArrayPush) {
    if (params == nullptr || params->cArgs == 0) return DISP_E_BADPARAMCOUNT;
    // Arguments arrive in reverse order: the first is the last element.
    return Push(params->rgvarg[params->cArgs - 1]);
  }
  if (id == kDispIdArrayLength) {
    if (!(flags & DISPATCH_PROPERTYGET) || result == nullptr) return E_INVALIDARG;
    // The old content is cleared first, because writing vt and ulVal directly would lose a string
    // or reference held there.
    VariantClear(result);
    result->vt = VT_UI4;
    result->ulVal = static_cast<uint32_t>(member_count());
    return S_OK;
  }
  return CObject::InvokeMember(id, flags, params, result);
}

HRESULT CreateObject(const OLECHAR* type, IDispatch** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  CObject* object = nullptr;
  if (EqualsIgnoreCase(type, "object")) {
    object = CObject::New();
  } else if (EqualsIgnoreCase(type, "array")) {
    object = CArray::New();
  } else {
    return E_NOINTERFACE;
  }
  // Both New methods allocate without throwing, so lack of memory shows up as a null pointer.
  if (object == nullptr) return E_OUTOFMEMORY;
  *out = static_cast<IDispatchEx*>(object);
  return S_OK;
}

}  // namespace nwk
