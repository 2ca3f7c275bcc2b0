// Script values made by natives: the script object CObject (IDispatchEx
// with members created on demand) and the script array CArray (adds `push`
// and `length`), created through CreateObject("object" | "array").
#ifndef NWK_SCRIPT_OBJECT_H_
#define NWK_SCRIPT_OBJECT_H_

#include <atomic>
#include <map>
#include <string>

#include "nwk/com.h"
#include "nwk/dispatch.h"

namespace nwk {

inline constexpr DISPID kDispIdArrayPush = -8999;
inline constexpr DISPID kDispIdArrayLength = -8998;

// The process-wide member id counter: starts at -6000 and is decremented
// before each use, so ids never repeat. Thread-safe.
DISPID NextMemberId();

// A reference-counted script object. Members are never deleted; stored
// values are independent copies (VT_PTR stored raw). Used on one thread.
class CObject : public IDispatchEx, public IMemberKinds {
 public:
  // A new object with one reference.
  static CObject* New();

  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                        DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                 VARIANT* result, EXCEPINFO* excep, UINT* arg_err) override;

  HRESULT GetDispID(BSTR name, DWORD flags, DISPID* id) override;
  HRESULT InvokeEx(DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excep, IServiceProvider* caller) override;
  HRESULT DeleteMemberByName(BSTR name, DWORD flags) override;
  HRESULT DeleteMemberByDispID(DISPID id) override;
  HRESULT GetMemberProperties(DISPID id, DWORD fetch, DWORD* props) override;
  HRESULT GetMemberName(DISPID id, BSTR* name) override;
  HRESULT GetNextDispID(DWORD flags, DISPID id, DISPID* next) override;
  HRESULT GetNameSpaceParent(IUnknown** parent) override;

  // Data members are properties (read and written).
  HRESULT GetMemberKind(DISPID id, MemberKind* kind) override;

  // Native helpers: put a value under a name (created when absent) and
  // read one. Get leaves *value empty for an unknown name.
  HRESULT Put(const std::u16string& name, const VARIANT& value);
  HRESULT Get(const std::u16string& name, VARIANT* value);
  size_t member_count() const { return m_values.size(); }

 protected:
  CObject() = default;
  virtual ~CObject();
  CObject(const CObject&) = delete;
  CObject& operator=(const CObject&) = delete;

  // The id of a name, created with an empty value when ensure is set.
  HRESULT EnsureMember(const std::u16string& name, bool ensure, DISPID* id);
  virtual HRESULT InvokeMember(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result);

 private:
  struct Member {
    std::u16string name;
    VARIANT value;
  };
  std::atomic<ULONG> m_refs{1};
  std::map<std::u16string, DISPID> m_names;
  std::map<DISPID, Member> m_values;  // ascending id: newest member first
};

class CArray final : public CObject {
 public:
  static CArray* New();

  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                        DISPID* ids) override;
  HRESULT GetDispID(BSTR name, DWORD flags, DISPID* id) override;
  // Appends a copy of value under the next index; the index is the current
  // member count.
  HRESULT Push(const VARIANT& value);
  // push is a method, length a read-only property.
  HRESULT GetMemberKind(DISPID id, MemberKind* kind) override;

 protected:
  HRESULT InvokeMember(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result) override;

 private:
  CArray() = default;
};

// "object" or "array" (any letter case): a new script object or array with
// one reference. Another type: E_NOINTERFACE; out NULL: E_INVALIDARG.
HRESULT CreateObject(const OLECHAR* type, IDispatch** out);

}  // namespace nwk

#endif  // NWK_SCRIPT_OBJECT_H_
