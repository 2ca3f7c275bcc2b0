// CTableDispatch: the frame of a native script object that a plug-in hands
// out (a hash object, a download client, a request object): reference
// counting, IDispatch over a fixed member table with the unknown-name trace,
// and IMemberKinds from the same table, so the script bridge calls methods
// and reads properties as the table says.
#ifndef SARVO_SHELL_PLUGINS_TABLE_DISPATCH_H_
#define SARVO_SHELL_PLUGINS_TABLE_DISPATCH_H_

#include "nwk/dispatch.h"
#include "shell/core/shell_app.h"

namespace sarvo::shell {

class CTableDispatch : public nwk::CUnknown, public nwk::IMemberKinds {
 public:
  nwk::HRESULT QueryInterface(nwk::REFIID riid, void** object) override {
    if (object == nullptr) return nwk::E_POINTER;
    if (riid == nwk::IID_IMemberKinds) {
      *object = static_cast<nwk::IMemberKinds*>(this);
      AddRef();
      return nwk::S_OK;
    }
    return CUnknown::QueryInterface(riid, object);
  }
  nwk::ULONG AddRef() override { return CUnknown::AddRef(); }
  nwk::ULONG Release() override { return CUnknown::Release(); }

  nwk::HRESULT GetTypeInfoCount(nwk::UINT* count) override {
    if (count == nullptr) return nwk::E_INVALIDARG;
    *count = 0;
    return nwk::S_OK;
  }
  nwk::HRESULT GetTypeInfo(nwk::UINT, nwk::LCID, nwk::ITypeInfo**) override {
    return nwk::E_NOTIMPL;
  }
  nwk::HRESULT GetIDsOfNames(nwk::REFIID, nwk::LPOLESTR* names, nwk::UINT count, nwk::LCID,
                             nwk::DISPID* ids) override {
    return m_table.GetIDsOfNames(names, count, ids);
  }
  nwk::HRESULT GetMemberKind(nwk::DISPID id, nwk::MemberKind* kind) override {
    return m_table.GetMemberKind(id, kind);
  }

 protected:
  // function names the object in the unknown-name trace.
  CTableDispatch(const nwk::MemberEntry* members, size_t count, const char* function)
      : m_table(members, count, nwk::UnknownNameTrace(CShellApp::Get().trace(), function)) {}
  const nwk::CMemberTable& table() const { return m_table; }

 private:
  nwk::CMemberTable m_table;
};

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_TABLE_DISPATCH_H_
