// The plug-in registry (one per process), the .so loader and folder scan,
// and CPluginManage, the per-window manager that creates, caches, notifies
// and releases plug-in instances. Used on the user-interface thread only.
#ifndef NWK_PLUGIN_MANAGE_H_
#define NWK_PLUGIN_MANAGE_H_

#include <map>
#include <string>
#include <vector>

#include "nwk/plugin.h"

namespace nwk {

struct PluginRegistration {
  PluginFactory factory = nullptr;
  uint32_t flags = 0;
};

class CPluginRegistry {
 public:
  static CPluginRegistry& Instance();
  // Registers name; a name already present keeps its first registration.
  // Returns false in that case.
  bool Register(const std::u16string& name, PluginFactory factory, uint32_t flags);
  const PluginRegistration* Find(const std::u16string& name) const;
  // Handles of the loaded plug-in modules (freed only at process exit).
  const std::vector<void*>& modules() const { return m_modules; }
  void AddModule(void* handle) { m_modules.push_back(handle); }
  // Tests only: forget registrations and modules (modules stay loaded).
  void ResetForTest();

 private:
  std::map<std::u16string, PluginRegistration> m_table;  // ordinal order
  std::vector<void*> m_modules;
};

// Loads one plug-in .so: S_OK when it was opened (whether or not it
// registered anything), E_FAIL when it is not an ELF of this machine and
// class or cannot be loaded. No CreateInterface, an IVersion failure or a
// major version other than 3: unloaded again, S_OK.
HRESULT LoadPluginFile(const std::string& path);
// Offers every "*.so" below folder (recursively) to the loader. Skipped when
// modules are loaded already.
void ScanPluginFolder(const std::string& folder);
// True when the file is an ELF shared object for this machine and class.
bool IsLoadablePluginImage(const std::string& path);

// The process-wide plug-in dispatch id counter: -6001, -6002, ...
DISPID NextPluginId();

class CPluginManage {
 public:
  CPluginManage() = default;
  ~CPluginManage();
  CPluginManage(const CPluginManage&) = delete;
  CPluginManage& operator=(const CPluginManage&) = delete;

  // Takes references to the window's core (and browser, opaque here).
  void Attach(ICore* core, IWebBrowser2* browser);

  enum class Lookup { kFound, kCreatePending, kNotFound };
  Lookup LookUp(const std::u16string& name, DISPID* id) const;
  // Creates the plug-in, initialises it, gives it the next id and caches it
  // unless new-per-access. *plugin (optional) gets its own reference.
  HRESULT Create(const std::u16string& name, IPlugin** plugin, DISPID* id);
  // The cached instance (new reference), or a fresh uncached one for a
  // new-per-access name.
  HRESULT GetById(DISPID id, IPlugin** plugin);
  // For a plug-in created during a name look-up of the page: with the
  // navigation state 1 it gets OnNavigateComplete, with 2 also
  // OnDocumentComplete, right after Initialize (new-per-access instances
  // get none).
  HRESULT CreateWithCatchUp(const std::u16string& name, DISPID* id);
  // 0: navigating, 1: navigation complete, 2: document complete.
  void set_navigation_state(int state) { m_navigation_state = state; }
  int navigation_state() const { return m_navigation_state; }

  enum class Notification { kNavigateComplete, kDocumentComplete };
  // Every cached instance, ascending id (the most recently created first).
  void NotifyAll(Notification which);
  // Releases every cached instance and empties both tables.
  void Clear();

 private:
  HRESULT Instantiate(const PluginRegistration& reg, IPlugin** plugin);

  std::map<std::u16string, DISPID> m_names;
  std::map<DISPID, IPlugin*> m_instances;  // one reference each
  ICore* m_core = nullptr;
  IWebBrowser2* m_browser = nullptr;
  int m_navigation_state = 0;
};

}  // namespace nwk

#endif  // NWK_PLUGIN_MANAGE_H_
