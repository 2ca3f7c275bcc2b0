/*
 * Carries a script call to a plug-in: a name becomes an id through the member table, Invoke looks
 * that id up in the same table, and the derived class's Call does the work. An object starts with
 * one reference and deletes itself when the count reaches zero. A separate function binds the
 * script names to their factories and flags.
 */
#include "shell/plugins/builtin_base.h"

#include "nwk/plugin_manage.h"
#include "shell/plugins/file_plugin.h"
#include "shell/plugins/fileio_plugin.h"
#include "shell/plugins/stream_plugin.h"
#include "shell/plugins/system_plugin.h"
#include "shell/plugins/zip/zip_plugin.h"

namespace sarvo::shell {

using namespace nwk;

HRESULT CBuiltinPlugin::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  // The object has several interface bases, each with its own address. IUnknown is answered with
  // the IPlugin pointer each time, because COM compares identities by that one address.
  if (riid == IID_IUnknown || riid == IID_IPlugin) {
    *object = static_cast<IPlugin*>(this);
  } else if (riid == IID_IDispatch) {
    *object = static_cast<IDispatch*>(this);
  } else if (riid == IID_IMemberKinds) {
    *object = static_cast<IMemberKinds*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CBuiltinPlugin::Release() {
  // The new count is kept in a local, since m_refs is gone once delete has run.
  const ULONG n = --m_refs;
  if (n == 0) delete this;
  return n;
}

HRESULT CBuiltinPlugin::GetTypeInfoCount(UINT* count) {
  if (count == nullptr) return E_INVALIDARG;
  *count = 0;
  return S_OK;
}

HRESULT CBuiltinPlugin::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  return m_table.GetIDsOfNames(names, count, ids);
}

HRESULT CBuiltinPlugin::GetMemberKind(DISPID id, MemberKind* kind) {
  return m_table.GetMemberKind(id, kind);
}

HRESULT CBuiltinPlugin::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                               VARIANT* result, EXCEPINFO*, UINT*) {
  // An id outside the table stops here, so Call only sees ids that the derived class listed.
  const MemberEntry* entry = m_table.Find(id);
  if (entry == nullptr) return DISP_E_MEMBERNOTFOUND;
  if (!checks_flags()) {
    HRESULT hr = CMemberTable::CheckFlags(*entry, flags);
    if (FAILED(hr)) return hr;
  }
  AddRef();  // a callback may drop the last outside reference
  const HRESULT hr = Call(id, flags, CArgs(params), result);
  // This may delete the object, so the result already sits in a local and no member is touched
  // afterwards.
  Release();
  return hr;
}

void RegisterBuiltinPlugins() {
  CPluginRegistry& registry = CPluginRegistry::Instance();
  registry.Register(u"window", CreateWindowPlugin, 0);
  registry.Register(u"console", CreateConsolePlugin, 0);
  registry.Register(kZipPluginName, CreateZipPlugin, kZipPluginFlags);
  registry.Register(u"dragfile", CreateDragFilePlugin, 0);
  registry.Register(u"menu", CreateMenuPlugin, 0);
  registry.Register(u"tray", CreateTrayPlugin, 0);
  registry.Register(u"mouse", CreateMousePlugin, 0);
  registry.Register(u"hotkey", CreateHotkeyPlugin, 0);
  registry.Register(u"stream", CreateStreamPlugin, kPluginFlagNewPerAccess);
  registry.Register(u"fileIO", CreateFileIOPlugin, kPluginFlagNewPerAccess);
  registry.Register(u"file", CreateFilePlugin, 0);
  registry.Register(u"system", CreateSystemPlugin, 0);
  registry.Register(u"registry", CreateRegistryPlugin, kPluginFlagNewPerAccess);
  registry.Register(u"config", CreateConfigPlugin, kPluginFlagNewPerAccess);
  registry.Register(u"http", CreateHttpPlugin, kPluginFlagNewPerAccess);
  registry.Register(u"ga", CreateAnalyticsPlugin, 0);
  registry.Register(u"hash", CreateHashPlugin, 0);
}

}  // namespace sarvo::shell
