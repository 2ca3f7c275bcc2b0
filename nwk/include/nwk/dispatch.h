// Helpers for native dispatch objects: reference counting (CUnknown), event
// sinks (CDispatchBase), member tables with their name look-up and flag and
// argument rules, and calling script callbacks.
#ifndef NWK_DISPATCH_H_
#define NWK_DISPATCH_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>

#include "nwk/com.h"

namespace nwk {

// Counts references; deletes the object at zero. QueryInterface answers
// IUnknown and IDispatch only. Derive and implement IDispatch.
class CUnknown : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override;

 protected:
  CUnknown() = default;
  virtual ~CUnknown() = default;

 private:
  std::atomic<ULONG> m_refs{1};
};

// Native event sinks: no type information, every name unknown
// (DISP_E_UNKNOWNINTERFACE), every Invoke handed to OnInvoke.
class CDispatchBase : public CUnknown {
 public:
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return DISP_E_BADINDEX; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return DISP_E_UNKNOWNINTERFACE;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO*, UINT*) override {
    return OnInvoke(id, flags, params, result);
  }

 protected:
  virtual HRESULT OnInvoke(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result) = 0;
};

enum class MemberKind {
  kMethod,       // called
  kGet,          // property, read only
  kPut,          // property, write only
  kGetPut,       // property, read and write
};

// How a member is reached from script. A script bridge asks objects for it
// (IMemberKinds) so that reading a property never calls a method.
// {4C1B7A52-2E0F-4F1D-9B6C-3A8E5D0F7C21}
extern const IID IID_IMemberKinds;
struct IMemberKinds : IUnknown {
  // S_OK with *kind for a known id; DISP_E_MEMBERNOTFOUND otherwise.
  virtual HRESULT GetMemberKind(DISPID id, MemberKind* kind) = 0;

 protected:
  ~IMemberKinds() = default;
};

// A marker an object gives on QueryInterface (any IUnknown) when its
// methods may run on a worker thread. A script bridge then runs its method
// calls (Invoke with DISPATCH_METHOD) off the user-interface thread, one at
// a time per object (a call made from inside that call's own callbacks into
// script excepted), so the window keeps painting while a long member runs.
// Property gets and puts, GetIDsOfNames and member kinds stay on the UI
// thread and may come while a method runs. Such an object touches windows
// and script objects only through the host's marshalling (IUiDispatcher,
// page-object proxies) and keeps what its window hooks and properties share
// with its methods safe across threads.
// {6F3D2B81-94C7-4E0A-B1D5-2C8A7E4F9061}
extern const IID IID_IWorkerCallable;

struct MemberEntry {
  DISPID id;
  const char16_t* name;
  MemberKind kind;
};

// A fixed member table. The error trace of an unknown name goes to the
// logger the owner gives ("Not implement name: %s", level 16).
class CMemberTable {
 public:
  using TraceFn = std::function<void(const std::u16string& name)>;
  CMemberTable(const MemberEntry* entries, size_t count, TraceFn on_unknown = nullptr);

  // First name only, compared case-sensitively; DISP_E_UNKNOWNNAME (traced)
  // for a miss, E_INVALIDARG for a NULL id pointer.
  HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, DISPID* ids) const;
  const MemberEntry* Find(DISPID id) const;
  // The IMemberKinds answer for an id of this table.
  HRESULT GetMemberKind(DISPID id, MemberKind* kind) const;
  // Whether the flags suit the member: a method must be called, a property
  // read or written as its kind allows. E_NOTIMPL otherwise.
  static HRESULT CheckFlags(const MemberEntry& entry, WORD flags);
  // True when the call reads the value (a property get).
  static bool IsGet(WORD flags) { return (flags & DISPATCH_PROPERTYGET) != 0; }

 private:
  const MemberEntry* m_entries;
  size_t m_count;
  TraceFn m_on_unknown;
};

class CTraceLogger;
// The standard unknown-name trace of a member table: "Not implement name:
// %s" at level 16 under function, into logger.
CMemberTable::TraceFn UnknownNameTrace(CTraceLogger& logger, const char* function);

// Arguments of a call in the order script wrote them (DISPPARAMS holds them
// reversed). Check gives E_NOTIMPL for a wrong count and E_INVALIDARG for a
// wrong type (VT_EMPTY in types accepts anything).
class CArgs {
 public:
  explicit CArgs(const DISPPARAMS* params) : m_params(params) {}
  UINT count() const { return m_params ? m_params->cArgs : 0; }
  const VARIANT& operator[](UINT i) const { return m_params->rgvarg[count() - 1 - i]; }
  HRESULT Check(std::initializer_list<VARTYPE> types) const;

 private:
  const DISPPARAMS* m_params;
};

// Calls a script function object: Invoke on DISPID_VALUE with
// DISPATCH_METHOD, arguments given in script order (placed reversed).
HRESULT CallBack(IDispatch* function, std::initializer_list<VARIANT> args,
                 VARIANT* result = nullptr);

}  // namespace nwk

#endif  // NWK_DISPATCH_H_

namespace nwk {

struct ICore;

// Property readers for argument objects that script passes in.
// Reads name with GetIDsOfNames + property get; a missing property leaves
// *value empty and is not an error (S_OK).
HRESULT GetProperty(IDispatch* object, const char16_t* name, VARIANT* value);
// True only for VT_BOOL true.
bool GetBoolProperty(IDispatch* object, const char16_t* name);
// A string property as a path: empty stays empty, a URL stays as it is,
// anything else goes through core->ResolvePath. Not a string: empty.
std::u16string GetPathProperty(IDispatch* object, const char16_t* name, ICore* core);
// Property put by reference first for objects and by-reference values,
// then a plain put, with the named argument DISPID_PROPERTYPUT.
HRESULT PutProperty(IDispatch* object, DISPID id, const VARIANT& value);
// True for "scheme:..." with a scheme of two or more characters.
bool IsUrl(const std::u16string& path);

struct IWebBrowser2;
// The page-array routine: a real Array of the page's script engine holding
// copies of values, built by constructing the page's "Array" and ensuring
// the members "0", "1", ... The browser is the one Initialize received; its
// IDispatch (QueryInterface on it as IUnknown) is the page's global object.
// DISP_E_TYPEMISMATCH when Array or the constructed value is not an object;
// otherwise the first failing step's error.
HRESULT MakePageArray(IWebBrowser2* browser, const VARIANT* values, size_t count,
                      IDispatch** out);

}  // namespace nwk
