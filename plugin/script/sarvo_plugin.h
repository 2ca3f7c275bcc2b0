// CSarvoPlugin: the disk plug-in's script object. Script reaches every disk
// operation through its 23 IDispatch members; a subclass of the host window
// brings change notifications onto the window thread and calls the page's
// refresh callback. CVersion registers the plug-in as "Sarvo" 3.1.
#ifndef SARVO_PLUGIN_SCRIPT_SARVO_PLUGIN_H_
#define SARVO_PLUGIN_SCRIPT_SARVO_PLUGIN_H_

#include <atomic>
#include <memory>

#include "nwk/dispatch.h"
#include "nwk/plugin.h"
#include "nwk/window.h"
#include "plugin/service/driver_manager.h"
#include "plugin/settings.h"

namespace sarvo {

class CDiskManager;
class CDeviceMonitor;

// Posted to the host window when the disk list changed; wParam is -1 or the
// index of the disk whose letters changed.
inline constexpr nwk::UINT_MSG WM_DISKS_CHANGED = 0x720;

enum SarvoDispId : nwk::DISPID {
  kDispInit = -10000,
  kDispRestoreMbr = -9999,
  kDispGetAllInfos = -9998,
  kDispMount = -9997,
  kDispUnmount = -9996,
  kDispCreateSvf = -9995,
  kDispMountSvf = -9994,
  kDispAddVol = -9993,
  kDispDelVol = -9992,
  kDispInitWizard = -9991,
  kDispChangePwd = -9990,
  kDispInitDisk = -9989,
  kDispRestoreDisk = -9988,
  kDispEject = -9987,
  kDispOpen = -9986,
  kDispUnmountAll = -9985,
  kDispRefresh = -9984,
  kDispGetErrorInfo = -9983,
  kDispGetUsableLetters = -9982,
  kDispRefreshCallback = -9981,
  kDispTrace = -9980,
  kDispSOk = -9979,
  kDispEAbort = -9978,
};

class CVersion final : public nwk::IVersion {
 public:
  CVersion() = default;
  nwk::HRESULT QueryInterface(nwk::REFIID riid, void** object) override;
  nwk::ULONG AddRef() override { return ++m_refs; }
  nwk::ULONG Release() override;
  nwk::HRESULT GetVersion(int32_t* major, int32_t* minor) override;
  nwk::HRESULT GetName(nwk::BSTR* name) override;
  nwk::HRESULT GetFlags(uint32_t* flags) override;

 private:
  ~CVersion() = default;
  std::atomic<nwk::ULONG> m_refs{1};
};

class CSarvoPlugin final : public nwk::IPluginImpl<nwk::IPlugin>, public nwk::IDispatch {
 public:
  CSarvoPlugin();

  // IUnknown
  nwk::HRESULT QueryInterface(nwk::REFIID riid, void** object) override;
  nwk::ULONG AddRef() override { return ++m_refs; }
  nwk::ULONG Release() override;

  // IPlugin
  nwk::HRESULT Initialize(nwk::ICore* core, nwk::IWebBrowser2* browser) override;

  // IDispatch
  nwk::HRESULT GetTypeInfoCount(nwk::UINT* count) override;
  nwk::HRESULT GetTypeInfo(nwk::UINT, nwk::LCID, nwk::ITypeInfo**) override;
  nwk::HRESULT GetIDsOfNames(nwk::REFIID, nwk::LPOLESTR* names, nwk::UINT count, nwk::LCID,
                             nwk::DISPID* ids) override;
  nwk::HRESULT Invoke(nwk::DISPID id, nwk::REFIID, nwk::LCID, nwk::WORD flags,
                      nwk::DISPPARAMS* params, nwk::VARIANT* result, nwk::EXCEPINFO*,
                      nwk::UINT*) override;

  // The disk manager (after init); for the command-line front end.
  CDiskManager* disk_manager() { return m_disks.get(); }

 private:
  ~CSarvoPlugin();

  static nwk::LRESULT SubclassProc(void* context, nwk::UINT_MSG msg, nwk::WPARAM wparam,
                                   nwk::LPARAM lparam, bool* handled);

  nwk::HRESULT Init();
  nwk::HRESULT CallMethod(nwk::DISPID id, const nwk::CArgs& args, nwk::VARIANT* result,
                          bool* has_code, nwk::HRESULT* code);
  nwk::HRESULT GetAllInfos(nwk::VARIANT* result);
  nwk::HRESULT ReadWizardList(nwk::IDispatch* list, std::vector<struct WizardEntry>* entries);
  nwk::HRESULT NewObject(const char16_t* type, nwk::IDispatch** object);
  void SetTrace(bool on);
  void RefreshDisk(const std::u16string& disk_id);
  void PostChanged(int argument);

  std::atomic<nwk::ULONG> m_refs{1};
  PluginSettings m_settings;
  nwk::ICore* m_core = nullptr;
  nwk::IWebBrowser2* m_browser = nullptr;
  nwk::HWND m_window = nullptr;
  std::atomic<bool> m_window_gone{false};  // set at WM_NCDESTROY; workers stop posting
  std::unique_ptr<CDriverManager> m_driver_manager;
  DriverState m_driver;
  bool m_driver_checked = false;
  std::unique_ptr<CDiskManager> m_disks;
  std::unique_ptr<CDeviceMonitor> m_monitor;
  uintptr_t m_subclass = 0;
  nwk::IUnknown* m_self = nullptr;  // kept while the subclass is installed
  nwk::IDispatch* m_refresh = nullptr;
  bool m_chinese = false;
};

}  // namespace sarvo

#endif  // SARVO_PLUGIN_SCRIPT_SARVO_PLUGIN_H_
