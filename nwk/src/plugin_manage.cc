// Plug-in registry, loader and per-window manager.
#include "nwk/plugin_manage.h"

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace nwk {
namespace {

// Loads plug-in libraries into one process-wide registry and creates their objects window by
// window. ScanPluginFolder walks a folder tree and hands the .so files to LoadPluginFile, which
// checks the ELF header, loads the library and registers its name, factory and flags. A
// CPluginManage then finds a name in that registry, calls the factory for an IPlugin and remembers
// the id it gave the name. Unless the flags ask for a new object per access, it also keeps the
// instance until Clear. Attach has to come before creation, because new plug-ins are initialized
// with the core and browser set there.
std::atomic<DISPID> g_plugin_counter{-6000};

// A BSTR-free string copy helper.
std::u16string FromBstr(BSTR s) {
  return s == nullptr ? std::u16string() : std::u16string(s, SysStringLen(s));
}

}  // namespace

// The decrement comes before the read, so the first id is -6001 and the next -6002. The counter is
// atomic, so two threads cannot draw the same id.
DISPID NextPluginId() { return --g_plugin_counter; }

CPluginRegistry& CPluginRegistry::Instance() {
  static CPluginRegistry registry;
  return registry;
}

bool CPluginRegistry::Register(const std::u16string& name, PluginFactory factory,
                               uint32_t flags) {
  // emplace leaves an existing entry alone: the first plug-in to claim a name keeps it, and a
  // later one gets false.
  return m_table.emplace(name, PluginRegistration{factory, flags}).second;
}

// The result points into the table itself, so it must not be used after ResetForTest.
const PluginRegistration* CPluginRegistry::Find(const std::u16string& name) const {
  auto it = m_table.find(name);
  return it == m_table.end() ? nullptr : &it->second;
}

void CPluginRegistry::ResetForTest() {
  m_table.clear();
  m_modules.clear();
}

bool IsLoadablePluginImage(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return false;
  Elf64_Ehdr hdr;
  // A file shorter than an ELF header fails here, before any header field is looked at.
  const bool read = std::fread(&hdr, 1, sizeof(hdr), f) == sizeof(hdr);
  std::fclose(f);
  return read && std::memcmp(hdr.e_ident, ELFMAG, SELFMAG) == 0 &&
         hdr.e_ident[EI_CLASS] == ELFCLASS64 && hdr.e_ident[EI_DATA] == ELFDATA2LSB &&
         hdr.e_machine == EM_X86_64 && hdr.e_type == ET_DYN;
}

HRESULT LoadPluginFile(const std::string& path) {
  // An ELF of another machine or class is skipped without being loaded.
  if (!IsLoadablePluginImage(path)) return E_FAIL;
  // RTLD_NOW resolves functions at load time, so a missing one makes dlopen fail here instead of
  // at some later call. RTLD_LOCAL keeps the symbols of one plug-in out of the lookups of others.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return E_FAIL;
  auto factory = reinterpret_cast<PluginFactory>(dlsym(handle, "CreateInterface"));
  // From here on a library that does not fit is unloaded and reported as S_OK; E_FAIL is for files
  // that could not be loaded at all.
  if (factory == nullptr) {
    dlclose(handle);
    return S_OK;
  }
  IVersion* version = nullptr;
  if (FAILED(factory(IID_IVersion, reinterpret_cast<void**>(&version))) || version == nullptr) {
    dlclose(handle);
    return S_OK;
  }
  int32_t major = 0, minor = 0;
  if (FAILED(version->GetVersion(&major, &minor)) ||
      major != static_cast<int32_t>(kPluginMajorVersion)) {
    // Release runs code inside the library, so it must come before dlclose.
    version->Release();
    dlclose(handle);
    return S_OK;
  }
  uint32_t flags = 0;
  version->GetFlags(&flags);  // the result code is ignored
  BSTR name = nullptr;
  if (SUCCEEDED(version->GetName(&name))) {
    CPluginRegistry::Instance().Register(FromBstr(name), factory, flags);
  }
  SysFreeString(name);
  // The library stays loaded because the registered factory is an address inside it.
  CPluginRegistry::Instance().AddModule(handle);
  version->Release();
  return S_OK;
}

static void ScanFolder(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    // Without this test the recursion would enter the same folder again through "." and climb out
    // through "..".
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ScanFolder(path);
    } else if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) {
      // The result is dropped so that one bad file does not end the scan.
      LoadPluginFile(path);
    }
  }
  closedir(dir);
}

void ScanPluginFolder(const std::string& folder) {
  // Once a module is held, later calls return at once; a scan that found none is repeated on the
  // next call.
  if (!CPluginRegistry::Instance().modules().empty()) return;
  ScanFolder(folder);
}

CPluginManage::~CPluginManage() {
  // The instances go before the core, which they were given in Initialize and may still use in
  // their last Release.
  Clear();
  if (m_core != nullptr) m_core->Release();
}

void CPluginManage::Attach(ICore* core, IWebBrowser2* browser) {
  // AddRef comes first so that attaching the same core again cannot drop its last reference in
  // between.
  if (core != nullptr) core->AddRef();
  if (m_core != nullptr) m_core->Release();
  m_core = core;
  m_browser = browser;
}

CPluginManage::Lookup CPluginManage::LookUp(const std::u16string& name, DISPID* id) const {
  auto it = m_names.find(name);
  if (it != m_names.end()) {
    *id = it->second;
    return Lookup::kFound;
  }
  // A registered plug-in without an id in this window is only pending, and *id is left untouched.
  return CPluginRegistry::Instance().Find(name) ? Lookup::kCreatePending : Lookup::kNotFound;
}

HRESULT CPluginManage::Instantiate(const PluginRegistration& reg, IPlugin** plugin) {
  IPlugin* p = nullptr;
  HRESULT hr = reg.factory(IID_IPlugin, reinterpret_cast<void**>(&p));
  if (FAILED(hr)) return hr;
  if (p == nullptr) return E_FAIL;
  p->Initialize(m_core, m_browser);  // a failure is ignored
  *plugin = p;
  return S_OK;
}

HRESULT CPluginManage::Create(const std::u16string& name, IPlugin** plugin, DISPID* id) {
  const PluginRegistration* reg = CPluginRegistry::Instance().Find(name);
  if (reg == nullptr) return E_FAIL;
  IPlugin* p = nullptr;
  HRESULT hr = Instantiate(*reg, &p);
  if (FAILED(hr)) return hr;
  const DISPID fresh = NextPluginId();
  // A second Create under one name moves the name to the new id; an instance kept earlier stays
  // reachable by its old id until Clear.
  m_names[name] = fresh;
  if (id != nullptr) *id = fresh;
  if ((reg->flags & kPluginFlagNewPerAccess) == 0) {
    m_instances[fresh] = p;  // the table keeps the creation reference
    if (plugin != nullptr) {
      // The caller gets a reference of its own, apart from the one the table gives up in Clear.
      p->AddRef();
      *plugin = p;
    }
  } else if (plugin != nullptr) {
    *plugin = p;
  } else {
    // Nobody asked for this object, but its id is now known, and GetById makes a fresh object from
    // it.
    p->Release();
  }
  return S_OK;
}

HRESULT CPluginManage::GetById(DISPID id, IPlugin** plugin) {
  if (plugin == nullptr) return E_INVALIDARG;
  auto cached = m_instances.find(id);
  if (cached != m_instances.end()) {
    cached->second->AddRef();
    *plugin = cached->second;
    return S_OK;
  }
  // No kept instance has this id, so it may belong to a per-access plug-in: its name is searched
  // for and each call creates another object.
  for (const auto& [name, known] : m_names) {
    if (known != id) continue;
    const PluginRegistration* reg = CPluginRegistry::Instance().Find(name);
    if (reg == nullptr) return E_FAIL;
    return Instantiate(*reg, plugin);
  }
  return E_FAIL;
}

HRESULT CPluginManage::CreateWithCatchUp(const std::u16string& name, DISPID* id) {
  const PluginRegistration* reg = CPluginRegistry::Instance().Find(name);
  IPlugin* p = nullptr;
  HRESULT hr = Create(name, &p, id);
  if (FAILED(hr)) return hr;
  // A kept plug-in created late has missed the window's events, so they are replayed in order: at
  // state 1 it gets the first, at state 2 both.
  if (reg != nullptr && (reg->flags & kPluginFlagNewPerAccess) == 0) {
    if (m_navigation_state >= 1) p->OnNavigateComplete(nullptr);
    if (m_navigation_state >= 2) p->OnDocumentComplete(nullptr);
  }
  // This drops the reference taken through Create; a kept instance lives on by the table's
  // reference.
  p->Release();
  return S_OK;
}

// Per-access objects are not in m_instances and so are not notified.
void CPluginManage::NotifyAll(Notification which) {
  for (const auto& [id, p] : m_instances) {
    if (which == Notification::kNavigateComplete) {
      p->OnNavigateComplete(nullptr);
    } else {
      p->OnDocumentComplete(nullptr);
    }
  }
}

void CPluginManage::Clear() {
  for (auto& [id, p] : m_instances) p->Release();
  m_instances.clear();
  m_names.clear();
}

}  // namespace nwk
