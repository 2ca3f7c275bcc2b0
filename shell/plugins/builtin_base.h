// The common frame of the shell's built-in plug-ins: reference counting,
// IPlugin, IDispatch over a member table, and IMemberKinds from the same
// table so the script bridge knows methods from properties.
#ifndef SARVO_SHELL_PLUGINS_BUILTIN_BASE_H_
#define SARVO_SHELL_PLUGINS_BUILTIN_BASE_H_

#include <atomic>

#include "nwk/dispatch.h"
#include "nwk/plugin.h"

namespace sarvo::shell {

class CBuiltinPlugin : public nwk::IPluginImpl<nwk::IPlugin>,
                       public nwk::IDispatch,
                       public nwk::IMemberKinds {
 public:
  nwk::HRESULT QueryInterface(nwk::REFIID riid, void** object) override;
  nwk::ULONG AddRef() override { return ++m_refs; }
  nwk::ULONG Release() override;

  nwk::HRESULT GetTypeInfoCount(nwk::UINT* count) override;
  nwk::HRESULT GetTypeInfo(nwk::UINT, nwk::LCID, nwk::ITypeInfo**) override {
    return nwk::E_NOTIMPL;
  }
  nwk::HRESULT GetIDsOfNames(nwk::REFIID, nwk::LPOLESTR* names, nwk::UINT count, nwk::LCID,
                             nwk::DISPID* ids) override;
  nwk::HRESULT Invoke(nwk::DISPID id, nwk::REFIID, nwk::LCID, nwk::WORD flags,
                      nwk::DISPPARAMS* params, nwk::VARIANT* result, nwk::EXCEPINFO*,
                      nwk::UINT*) override;
  nwk::HRESULT GetMemberKind(nwk::DISPID id, nwk::MemberKind* kind) override;

 protected:
  CBuiltinPlugin(const nwk::MemberEntry* members, size_t count) : m_table(members, count) {}
  virtual ~CBuiltinPlugin() = default;
  // One member call; flags already fit the member's kind unless the plug-in
  // checks them itself (checks_flags).
  virtual nwk::HRESULT Call(nwk::DISPID id, nwk::WORD flags, const nwk::CArgs& args,
                            nwk::VARIANT* result) = 0;
  virtual bool checks_flags() const { return false; }

 private:
  std::atomic<nwk::ULONG> m_refs{1};
  nwk::CMemberTable m_table;
};

// Built-in factories (CreateInterface signature).
nwk::HRESULT CreateWindowPlugin(nwk::REFIID riid, void** object);
nwk::HRESULT CreateConsolePlugin(nwk::REFIID riid, void** object);
nwk::HRESULT CreateDragFilePlugin(nwk::REFIID riid, void** object);
nwk::HRESULT CreateMenuPlugin(nwk::REFIID riid, void** object);
nwk::HRESULT CreateTrayPlugin(nwk::REFIID riid, void** object);
nwk::HRESULT CreateMousePlugin(nwk::REFIID riid, void** object);
nwk::HRESULT CreateHotkeyPlugin(nwk::REFIID riid, void** object);
nwk::HRESULT CreateRegistryPlugin(nwk::REFIID riid, void** object);
nwk::HRESULT CreateConfigPlugin(nwk::REFIID riid, void** object);
nwk::HRESULT CreateHttpPlugin(nwk::REFIID riid, void** object);
nwk::HRESULT CreateAnalyticsPlugin(nwk::REFIID riid, void** object);
nwk::HRESULT CreateHashPlugin(nwk::REFIID riid, void** object);
// Registers the built-ins (before anything else can register a name).
void RegisterBuiltinPlugins();

template <class T>
nwk::HRESULT CreateBuiltin(nwk::REFIID riid, void** object) {
  if (object == nullptr) return nwk::E_POINTER;
  *object = nullptr;
  if (!(riid == nwk::IID_IPlugin)) return nwk::E_NOINTERFACE;
  T* plugin = new T();
  const nwk::HRESULT hr = plugin->QueryInterface(riid, object);
  plugin->Release();
  return hr;
}

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_BUILTIN_BASE_H_
