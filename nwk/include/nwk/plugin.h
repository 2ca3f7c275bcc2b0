// The plug-in interfaces between the shell and its plug-ins, and the
// export every plug-in .so provides:
//   extern "C" HRESULT CreateInterface(REFIID riid, void** object);
// giving a new NWK::IVersion for IID_IVersion and a new plug-in (queried for
// NWK::IPlugin) for IID_IPlugin, one reference each; E_NOINTERFACE else.
#ifndef NWK_PLUGIN_H_
#define NWK_PLUGIN_H_

#include <atomic>

#include "nwk/com.h"

namespace nwk {

using HWND = void*;
using HMENU = void*;
struct IWebBrowser2;  // the window's browser (opaque to plug-ins here)

// {111EE8F2-9143-42CC-83D2-9F23C3D84412}
extern const IID IID_IPlugin;
// {5DC680BA-377B-4E7C-A737-5FEDD763A63A}
extern const IID IID_IVersion;
// {6CA55863-199D-4ED3-BF7F-E0E3E0AEE56D}
extern const IID IID_IMenu;
// {92F4F789-5735-4852-A8AC-B0B5E5E2DD88}
extern const IID IID_IStream;

using PluginFactory = HRESULT (*)(REFIID riid, void** object);
inline constexpr uint32_t kPluginMajorVersion = 3;
inline constexpr uint32_t kPluginFlagNewPerAccess = 1;

struct ICore;

// Slots 3-5 after IUnknown.
struct IPlugin : IUnknown {
  virtual HRESULT Initialize(ICore* core, IWebBrowser2* browser) = 0;
  virtual HRESULT OnNavigateComplete(void* reserved) = 0;
  virtual HRESULT OnDocumentComplete(void* reserved) = 0;

 protected:
  ~IPlugin() = default;
};

struct IVersion : IUnknown {
  virtual HRESULT GetVersion(int32_t* major, int32_t* minor) = 0;
  virtual HRESULT GetName(BSTR* name) = 0;
  virtual HRESULT GetFlags(uint32_t* flags) = 0;

 protected:
  ~IVersion() = default;
};

struct ICore : IUnknown {
  virtual HRESULT CreateBrowserWindow(BSTR url, VARIANT_BOOL inherit, VARIANT* callback,
                                      VARIANT* context, IDispatch** window) = 0;
  virtual HWND GetWindowHandle() = 0;
  virtual HRESULT GetPlugin(BSTR name, IDispatch** plugin) = 0;
  virtual HRESULT ResolvePath(BSTR path, BSTR* resolved) = 0;
  virtual HRESULT CreateObject(BSTR type, IDispatch** object) = 0;

 protected:
  ~ICore() = default;
};

// Dual interfaces of built-in plug-ins: IDispatch slots 3-6, then these.
struct IMenu : IDispatch {
  virtual HRESULT InitMenu(HWND owner, HWND main, int32_t kind) = 0;
  virtual HMENU GetMenuHandle() = 0;
  virtual HRESULT RunCommand(uint16_t command) = 0;

 protected:
  ~IMenu() = default;
};

struct IStream : IDispatch {
  virtual HRESULT Read(void* buffer, uint32_t count, uint32_t* read) = 0;
  virtual HRESULT Write(const void* data, uint32_t count, uint32_t* written) = 0;
  virtual HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* position) = 0;
  virtual HRESULT CopyTo(IStream* target, uint64_t count, uint64_t* written) = 0;
  virtual HRESULT SetSize(uint64_t size) = 0;
  virtual uint64_t Size() = 0;
  virtual void* Data() = 0;

 protected:
  ~IStream() = default;
};

// Default plug-in methods: E_NOTIMPL. Plug-ins derive and override.
template <class T>
class IPluginImpl : public T {
 public:
  HRESULT Initialize(ICore*, IWebBrowser2*) override { return E_NOTIMPL; }
  HRESULT OnNavigateComplete(void*) override { return E_NOTIMPL; }
  HRESULT OnDocumentComplete(void*) override { return E_NOTIMPL; }

 protected:
  ~IPluginImpl() = default;
};

}  // namespace nwk

#endif  // NWK_PLUGIN_H_
