// CZipPlugin, script name "minizip" (new per access): `unzip` extracts an
// archive (the last one of a file by default, so the shell can unpack the
// bundle appended to its own program file) and `zip` packs files and
// folders, each on a worker thread, reporting through the progress,
// success and fail callbacks of the options object.
//
// Options are read on the calling thread (the UI thread): paths, the
// archive bytes of "buffer"/"length" (copied here, so the caller's memory
// may go as soon as the call returns), and the callbacks. The worker then
// touches no script object: callbacks run on the UI thread through the
// host's IUiDispatcher (queried from the ICore given to Initialize), and
// everything is released there. Without a dispatcher (a host that has no
// UI thread yet, as during start-up, and that passes free-threaded native
// callbacks) the worker calls them directly.
//
// CreateZipPlugin is the factory: the shell registers it as a built-in, and
// the module build exports it as CreateInterface.
#ifndef SARVO_SHELL_PLUGINS_ZIP_ZIP_PLUGIN_H_
#define SARVO_SHELL_PLUGINS_ZIP_ZIP_PLUGIN_H_

#include <atomic>

#include "nwk/dispatch.h"
#include "nwk/plugin.h"
#include "nwk/ui_dispatcher.h"

namespace sarvo::shell {

inline constexpr const char16_t* kZipPluginName = u"minizip";
inline constexpr uint32_t kZipPluginFlags = nwk::kPluginFlagNewPerAccess;

enum ZipDispId : nwk::DISPID {
  kDispUnzip = -6999,
  kDispZip = -6998,
};

// {ED8550FC-4519-42A9-8B4A-2AC8A12030D9}
extern const nwk::IID IID_IZipContext;

// Gives the native plug-in object behind a script reference.
struct IZipContext : nwk::IUnknown {
  virtual void* GetNativeObject() = 0;

 protected:
  ~IZipContext() = default;
};

class CZipVersion final : public nwk::IVersion {
 public:
  CZipVersion() = default;
  nwk::HRESULT QueryInterface(nwk::REFIID riid, void** object) override;
  nwk::ULONG AddRef() override { return ++m_refs; }
  nwk::ULONG Release() override;
  nwk::HRESULT GetVersion(int32_t* major, int32_t* minor) override;
  nwk::HRESULT GetName(nwk::BSTR* name) override;
  nwk::HRESULT GetFlags(uint32_t* flags) override;

 private:
  ~CZipVersion() = default;
  std::atomic<nwk::ULONG> m_refs{1};
};

class CZipPlugin final : public nwk::IPluginImpl<nwk::IPlugin>,
                         public nwk::IDispatch,
                         public IZipContext {
 public:
  CZipPlugin();

  nwk::HRESULT QueryInterface(nwk::REFIID riid, void** object) override;
  nwk::ULONG AddRef() override { return ++m_refs; }
  nwk::ULONG Release() override;

  // Keeps the core (for paths relative to the page) and its dispatcher.
  nwk::HRESULT Initialize(nwk::ICore* core, nwk::IWebBrowser2* browser) override;

  nwk::HRESULT GetTypeInfoCount(nwk::UINT* count) override;
  nwk::HRESULT GetTypeInfo(nwk::UINT, nwk::LCID, nwk::ITypeInfo**) override;
  // "unzip" and "zip", compared case-sensitively; anything else (an empty
  // name too) DISP_E_UNKNOWNNAME.
  nwk::HRESULT GetIDsOfNames(nwk::REFIID, nwk::LPOLESTR* names, nwk::UINT count, nwk::LCID,
                             nwk::DISPID* ids) override;
  // S_OK once the worker is started; E_INVALIDARG without exactly one
  // object argument; DISP_E_MEMBERNOTFOUND for other ids or a call that is
  // not a method call. Never throws.
  nwk::HRESULT Invoke(nwk::DISPID id, nwk::REFIID, nwk::LCID, nwk::WORD flags,
                      nwk::DISPPARAMS* params, nwk::VARIANT* result, nwk::EXCEPINFO*,
                      nwk::UINT*) override;

  void* GetNativeObject() override { return this; }

 private:
  ~CZipPlugin();
  nwk::HRESULT StartJob(nwk::DISPID id, nwk::IDispatch* options);

  std::atomic<nwk::ULONG> m_refs{1};
  nwk::ICore* m_core = nullptr;
  nwk::IUiDispatcher* m_ui = nullptr;
  std::string m_code_page;
};

// IID_IPlugin: a new CZipPlugin; IID_IVersion: its registration ("minizip",
// 3.0, new per access). One reference each; E_NOINTERFACE for other IIDs.
nwk::HRESULT CreateZipPlugin(nwk::REFIID riid, void** object);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_ZIP_ZIP_PLUGIN_H_
