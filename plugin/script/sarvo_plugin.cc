#include "plugin/script/sarvo_plugin.h"

#include <climits>
#include <cstdlib>
#include <string>

#include "common/utf.h"
#include "nwk/script_object.h"
#include "nwk/trusted_env.h"
#include "plugin/disk/device_monitor.h"
#include "plugin/disk/disk_manager.h"
#include "plugin/driver_client.h"
#include "plugin/error_info.h"
#include "plugin/plugin_trace.h"

namespace sarvo {

namespace {

using namespace nwk;

constexpr MemberEntry kMembers[] = {
    {kDispInit, u"init", MemberKind::kMethod},
    {kDispRestoreMbr, u"restoreMbr", MemberKind::kMethod},
    {kDispGetAllInfos, u"getAllInfos", MemberKind::kMethod},
    {kDispMount, u"mount", MemberKind::kMethod},
    {kDispUnmount, u"unmount", MemberKind::kMethod},
    {kDispCreateSvf, u"createSvf", MemberKind::kMethod},
    {kDispMountSvf, u"mountSvf", MemberKind::kMethod},
    {kDispAddVol, u"addVol", MemberKind::kMethod},
    {kDispDelVol, u"delVol", MemberKind::kMethod},
    {kDispInitWizard, u"initWizard", MemberKind::kMethod},
    {kDispChangePwd, u"changePwd", MemberKind::kMethod},
    {kDispInitDisk, u"initDisk", MemberKind::kMethod},
    {kDispRestoreDisk, u"restoreDisk", MemberKind::kMethod},
    {kDispEject, u"eject", MemberKind::kMethod},
    {kDispOpen, u"open", MemberKind::kMethod},
    {kDispUnmountAll, u"unmountAll", MemberKind::kMethod},
    {kDispRefresh, u"refresh", MemberKind::kMethod},
    {kDispGetErrorInfo, u"getErrorInfo", MemberKind::kMethod},
    {kDispGetUsableLetters, u"getUsableLetters", MemberKind::kMethod},
    {kDispRefreshCallback, u"refreshCallback", MemberKind::kPut},
    {kDispTrace, u"trace", MemberKind::kPut},
    {kDispSOk, u"S_OK", MemberKind::kGet},
    {kDispEAbort, u"E_ABORT", MemberKind::kGet},
};
constexpr size_t kMemberCount = sizeof(kMembers) / sizeof(kMembers[0]);

// The argument count of each method.
UINT ArgCount(DISPID id) {
  switch (id) {
    case kDispInit: case kDispGetAllInfos: case kDispUnmountAll: case kDispRefresh:
    case kDispGetUsableLetters:
      return 0;
    case kDispRestoreMbr: case kDispUnmount: case kDispDelVol: case kDispInitDisk:
    case kDispEject: case kDispOpen: case kDispGetErrorInfo:
      return 1;
    case kDispInitWizard: case kDispRestoreDisk:
      return 2;
    case kDispChangePwd:
      return 3;
    case kDispMount: case kDispCreateSvf: case kDispMountSvf:
      return 4;
    case kDispAddVol:
      return 5;
    default:
      return UINT_MAX;
  }
}

std::u16string Str(const VARIANT& v) {
  if (v.vt != VT_BSTR || v.bstrVal == nullptr) return u"";
  return std::u16string(v.bstrVal, SysStringLen(v.bstrVal));
}

bool IsString(const VARIANT& v) { return v.vt == VT_BSTR; }
bool IsStringOrEmpty(const VARIANT& v) {
  return v.vt == VT_BSTR || v.vt == VT_EMPTY || v.vt == VT_NULL;
}
bool IsBool(const VARIANT& v) { return v.vt == VT_BOOL; }
bool BoolOf(const VARIANT& v) { return v.boolVal == VARIANT_TRUE; }

HRESULT Number(const VARIANT& v, int32_t* value) {
  VARIANT converted;
  VariantInit(&converted);
  HRESULT hr = VariantChangeType(&converted, &v, 0, VT_I4);
  if (FAILED(hr)) return hr;
  *value = converted.lVal;
  return S_OK;
}

char16_t LetterOf(const VARIANT& v) {
  std::u16string text = Str(v);
  return text.empty() ? 0 : text[0];
}

// Puts a member on a script object made by the host (created on demand).
HRESULT SetMember(IDispatch* object, const char16_t* name, VARIANT value) {
  IDispatchEx* ex = nullptr;
  HRESULT hr = object->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&ex));
  DISPID id = DISPID_UNKNOWN;
  if (SUCCEEDED(hr)) {
    BSTR bname = SysAllocString(name);
    hr = ex->GetDispID(bname, fdexNameEnsure | fdexNameCaseSensitive, &id);
    SysFreeString(bname);
    ex->Release();
  }
  if (SUCCEEDED(hr)) hr = PutProperty(object, id, value);
  VariantClear(&value);
  return hr;
}

HRESULT PushItem(IDispatch* array, VARIANT value) {
  LPOLESTR name = const_cast<LPOLESTR>(u"push");
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = array->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id);
  if (SUCCEEDED(hr)) {
    DISPPARAMS params{&value, nullptr, 1, 0};
    hr = array->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr,
                       nullptr, nullptr);
  }
  VariantClear(&value);
  return hr;
}

std::string TempFolder() {
  const char* tmp = nwk::TrustedGetenv("TMPDIR");
  return (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
}

std::u16string NormalisePath(const std::u16string& path) {
  char resolved[PATH_MAX];
  if (realpath(Utf16ToUtf8(path).c_str(), resolved) == nullptr) return path;
  return Utf8ToUtf16(resolved);
}

}  // namespace

// CVersion

HRESULT CVersion::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IVersion) {
    *object = static_cast<IVersion*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG CVersion::Release() {
  ULONG n = --m_refs;
  if (n == 0) delete this;
  return n;
}

HRESULT CVersion::GetVersion(int32_t* major, int32_t* minor) {
  *major = 3;
  *minor = 1;
  return S_OK;
}

HRESULT CVersion::GetName(BSTR* name) {
  *name = SysAllocString(u"Sarvo");
  return S_OK;
}

HRESULT CVersion::GetFlags(uint32_t* flags) {
  *flags = 0;
  return S_OK;
}

// CSarvoPlugin

CSarvoPlugin::CSarvoPlugin() : m_settings(PluginSettings::FromEnvironment()) {}

CSarvoPlugin::~CSarvoPlugin() {
  if (m_monitor) m_monitor->Stop();
  if (m_disks) m_disks->WaitForFormats();
  if (m_driver_checked) {
    TeardownDriver(m_driver_manager.get(), &m_driver, m_disks && m_disks->AnythingMounted());
  }
  if (m_refresh) m_refresh->Release();
  if (m_core) m_core->Release();
  m_monitor.reset();
  m_disks.reset();
}

HRESULT CSarvoPlugin::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IPlugin) {
    *object = static_cast<IPlugin*>(this);
  } else if (riid == IID_IDispatch) {
    *object = static_cast<IDispatch*>(this);
  } else if (riid == IID_IWorkerCallable) {
    // Methods may run on a worker: the disk list has its own lock, script
    // objects are reached through the host, and the window hook and the
    // properties (UI thread) share nothing with the methods but the
    // window-gone flag, which is atomic.
    *object = static_cast<IPlugin*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CSarvoPlugin::Release() {
  ULONG n = --m_refs;
  if (n == 0) delete this;
  return n;
}

HRESULT CSarvoPlugin::Initialize(ICore* core, IWebBrowser2* browser) {
  if (browser == nullptr) return E_INVALIDARG;
  m_browser = browser;
  if (core != nullptr && core != m_core) {
    core->AddRef();
    if (m_core) m_core->Release();
    m_core = core;
  }
  m_window = m_core ? m_core->GetWindowHandle() : nullptr;
  return S_OK;
}

HRESULT CSarvoPlugin::GetTypeInfoCount(UINT*) {
  PTRACE(kTraceInfo, "CSarvoPlugin::GetTypeInfoCount", "%s", "");
  return E_NOTIMPL;
}

HRESULT CSarvoPlugin::GetTypeInfo(UINT, LCID, ITypeInfo**) {
  PTRACE(kTraceInfo, "CSarvoPlugin::GetTypeInfo", "%s", "");
  return E_NOTIMPL;
}

HRESULT CSarvoPlugin::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  CMemberTable table(kMembers, kMemberCount,
                     UnknownNameTrace(PluginTrace(), "CSarvoPlugin::GetIDsOfNames"));
  return table.GetIDsOfNames(names, count, ids);
}

LRESULT CSarvoPlugin::SubclassProc(void* context, UINT_MSG msg, WPARAM wparam, LPARAM,
                                   bool* handled) {
  auto* self = static_cast<CSarvoPlugin*>(context);
  if (msg == WM_DISKS_CHANGED) {
    *handled = true;
    if (self->m_refresh != nullptr) {
      self->m_refresh->AddRef();
      IDispatch* callback = self->m_refresh;
      CallBack(callback, {MakeI4Variant(static_cast<int32_t>(wparam))});
      callback->Release();
    }
    return 0;
  }
  if (msg == WM_NCDESTROY) {
    // The window is gone: no more messages, and the object may go.
    self->m_window_gone = true;
    self->m_subclass = 0;
    IUnknown* keep = self->m_self;
    self->m_self = nullptr;
    if (keep) keep->Release();
  }
  return 0;
}

void CSarvoPlugin::PostChanged(int argument) {
  if (m_window != nullptr && !m_window_gone) {
    WindowFromHandle(m_window)->PostMessage(WM_DISKS_CHANGED, static_cast<WPARAM>(argument), 0);
  }
}

HRESULT CSarvoPlugin::Init() {
  if (m_disks) return S_OK;  // already initialised
  m_chinese = SystemLanguageIsChinese();
  m_driver_manager = std::make_unique<CDriverManager>(m_settings, EmbeddedDriverImage());
  m_driver_checked = true;
  HRESULT hr = EnsureDriver(m_driver_manager.get(), &m_driver);
  if (hr != S_OK) return hr;
  {
    CDriverClient client(m_settings.control_socket);
    if (client.Open() != S_OK) return kErrorDriverNotReady;
  }
  auto disks = std::make_unique<CDiskManager>(m_settings);
  hr = disks->Init(m_driver.ready != 0);
  if (hr != S_OK) return hr;
  m_disks = std::move(disks);
  if (m_window != nullptr && m_subclass == 0) {
    m_subclass = WindowFromHandle(m_window)->AddSubclass(&CSarvoPlugin::SubclassProc, this);
    if (m_subclass != 0) QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&m_self));
  }
  if (m_window == nullptr) return E_FAIL;
  m_disks->SetChangeCallback([this](int argument) { PostChanged(argument); });
  m_monitor = std::make_unique<CDeviceMonitor>(m_disks.get());
  return m_monitor->Start();
}

void CSarvoPlugin::RefreshDisk(const std::u16string& disk_id) {
  CDiskInfoEx* disk = m_disks->FindDisk(disk_id);
  if (disk != nullptr) disk->RefreshPartInfos(false);
}

void CSarvoPlugin::SetTrace(bool on) {
  CTraceLogger& logger = PluginTrace();
  const std::string folder = TempFolder();
  if (on) {
    logger.SetMask(CTraceLogger::kAll);
    logger.OpenFile(folder + "/SarvoTrace.log");
  } else {
    logger.SetMask(0);
  }
  CDriverClient client(m_settings.control_socket);
  if (client.Open() != S_OK) return;
  client.SetTrace(on ? Utf8ToUtf16(folder + "/SarvoDriverTrace.log") : u"",
                  on ? CTraceLogger::kAll : 0);
}

HRESULT CSarvoPlugin::NewObject(const char16_t* type, IDispatch** object) {
  if (m_core == nullptr) return CreateObject(type, object);
  BSTR name = SysAllocString(type);
  HRESULT hr = m_core->CreateObject(name, object);
  SysFreeString(name);
  return hr;
}

HRESULT CSarvoPlugin::GetAllInfos(VARIANT* result) {
  IDispatch* disks = nullptr;
  HRESULT hr = NewObject(u"array", &disks);
  if (FAILED(hr)) return hr;
  if (m_disks) {
    std::lock_guard<std::recursive_mutex> guard(m_disks->lock());
    for (const auto& disk : m_disks->disks()) {
      IDispatch* object = nullptr;
      IDispatch* volumes = nullptr;
      if (FAILED(NewObject(u"object", &object))) break;
      if (FAILED(NewObject(u"array", &volumes))) {
        object->Release();
        break;
      }
      bool all_crypted = true;
      const auto& list = disk->parts.volumes;
      for (size_t i = 0; i < list.size(); ++i) {
        const VolumeRecord& volume = list[i];
        if (volume.kind == kVolumeNormal) all_crypted = false;
        char16_t letter = volume.letter;
        if (volume.kind == kVolumeCrypted) {
          auto it = disk->mounted.find(volume.start);
          letter = it == disk->mounted.end() ? 0 : it->second;
        }
        IDispatch* item = nullptr;
        if (FAILED(NewObject(u"object", &item))) continue;
        SetMember(item, u"volID", MakeBstrVariant(VolumeId(disk->id(), static_cast<int>(i))));
        SetMember(item, u"volLetter", MakeBstrVariant(letter ? std::u16string(1, letter) : u""));
        SetMember(item, u"volLabel", MakeBstrVariant(volume.label));
        SetMember(item, u"size", MakeR8Variant(static_cast<double>(volume.size)));
        SetMember(item, u"isFree", MakeBoolVariant(volume.kind == kVolumeFree));
        SetMember(item, u"isCrypted", MakeBoolVariant(volume.kind == kVolumeCrypted));
        SetMember(item, u"isNormal", MakeBoolVariant(volume.kind == kVolumeNormal));
        PushItem(volumes, MakeDispatchVariant(item));
      }
      SetMember(object, u"diskID", MakeBstrVariant(disk->DiskId()));
      SetMember(object, u"diskName", MakeBstrVariant(disk->record.displayName));
      SetMember(object, u"size", MakeR8Variant(static_cast<double>(disk->record.size)));
      SetMember(object, u"isSvf", MakeBoolVariant(disk->record.isSvf != 0));
      SetMember(object, u"isCrypted", MakeBoolVariant(disk->parts.isCrypted));
      SetMember(object, u"isFixed", MakeBoolVariant(disk->record.isFixed != 0));
      SetMember(object, u"isLocal", MakeBoolVariant(disk->record.isLocal != 0));
      SetMember(object, u"isAllCrytped", MakeBoolVariant(all_crypted));
      SetMember(object, u"volInfos", MakeDispatchVariant(volumes));
      PushItem(disks, MakeDispatchVariant(object));
    }
  }
  VariantClear(result);
  *result = MakeDispatchVariant(disks);
  return S_OK;
}

HRESULT CSarvoPlugin::ReadWizardList(IDispatch* list, std::vector<WizardEntry>* entries) {
  VARIANT value;
  VariantInit(&value);
  HRESULT hr = GetProperty(list, u"length", &value);
  if (FAILED(hr)) return hr;
  if (value.vt != VT_I4) {
    VariantClear(&value);
    return E_INVALIDARG;
  }
  const int32_t length = value.lVal;
  for (int32_t i = 0; i < length; ++i) {
    std::string index = std::to_string(i);
    std::u16string name(index.begin(), index.end());
    VARIANT element;
    VariantInit(&element);
    hr = GetProperty(list, name.c_str(), &element);
    if (FAILED(hr)) return hr;
    if (element.vt != VT_DISPATCH || element.pdispVal == nullptr) {
      VariantClear(&element);
      return E_FAIL;
    }
    IDispatch* item = element.pdispVal;
    WizardEntry entry;
    VARIANT field;
    VariantInit(&field);
    int32_t size = 0;
    hr = GetProperty(item, u"size", &field);
    if (SUCCEEDED(hr)) hr = Number(field, &size) == S_OK && size > 0 ? S_OK : E_FAIL;
    VariantClear(&field);
    if (SUCCEEDED(hr)) hr = GetProperty(item, u"isCrypt", &field);
    if (SUCCEEDED(hr) && field.vt != VT_BOOL) hr = E_FAIL;
    entry.encrypted = SUCCEEDED(hr) && field.boolVal == VARIANT_TRUE;
    VariantClear(&field);
    if (SUCCEEDED(hr) && entry.encrypted) {
      hr = GetProperty(item, u"pwd", &field);
      if (SUCCEEDED(hr) && field.vt != VT_BSTR && field.vt != VT_EMPTY) hr = E_FAIL;
      entry.password = Str(field);
      VariantClear(&field);
    }
    VariantClear(&element);
    if (FAILED(hr)) return hr;
    entry.size = static_cast<uint64_t>(size) * 1048576;
    entries->push_back(std::move(entry));
  }
  return S_OK;
}

HRESULT CSarvoPlugin::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                             VARIANT* result, EXCEPINFO*, UINT*) {
  CArgs args(params);
  const bool call = flags & DISPATCH_METHOD;
  const bool get = flags & DISPATCH_PROPERTYGET;
  const bool put = flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF);
  switch (id) {
    case kDispSOk:
    case kDispEAbort:
      if (!get || call) return E_NOTIMPL;
      if (result) {
        VariantClear(result);
        *result = MakeI4Variant(id == kDispSOk ? 0 : static_cast<int32_t>(E_ABORT));
      }
      return S_OK;
    case kDispRefreshCallback: {
      if (!put || args.count() != 1) return E_NOTIMPL;
      const VARIANT& v = args[0];
      if (v.vt == VT_NULL || v.vt == VT_EMPTY) {
        if (m_refresh) m_refresh->Release();
        m_refresh = nullptr;
        return S_OK;
      }
      if (v.vt != VT_DISPATCH) return E_INVALIDARG;
      if (v.pdispVal) v.pdispVal->AddRef();
      if (m_refresh) m_refresh->Release();
      m_refresh = v.pdispVal;
      return S_OK;
    }
    case kDispTrace:
      if (!put || args.count() != 1) return E_NOTIMPL;
      if (!IsBool(args[0])) return E_INVALIDARG;
      SetTrace(BoolOf(args[0]));
      return S_OK;
    default:
      break;
  }
  if (ArgCount(id) == UINT_MAX || !call || args.count() != ArgCount(id)) return E_NOTIMPL;
  bool has_code = true;
  HRESULT code = S_OK;
  HRESULT hr = CallMethod(id, args, result, &has_code, &code);
  if (FAILED(hr)) return hr;
  if (has_code && result != nullptr) {
    VariantClear(result);
    *result = MakeI4Variant(static_cast<int32_t>(code));
  }
  return S_OK;
}

HRESULT CSarvoPlugin::CallMethod(DISPID id, const CArgs& args, VARIANT* result, bool* has_code,
                                 HRESULT* code) {
  // Argument types first: a wrong type changes nothing.
  int32_t size_mib = 0;
  switch (id) {
    case kDispRestoreMbr: case kDispUnmount: case kDispDelVol: case kDispInitDisk:
    case kDispEject: case kDispOpen:
      if (!IsString(args[0])) return E_INVALIDARG;
      break;
    case kDispMount: case kDispMountSvf:
      if (!IsString(args[0]) || !IsStringOrEmpty(args[1]) || !IsString(args[2]) ||
          !IsBool(args[3])) {
        return E_INVALIDARG;
      }
      break;
    case kDispCreateSvf: {
      if (!IsString(args[0]) || !IsStringOrEmpty(args[1]) || !IsBool(args[3])) {
        return E_INVALIDARG;
      }
      HRESULT hr = Number(args[2], &size_mib);
      if (FAILED(hr)) return hr;
      // Sizes below one MiB are meaningless; negative ones would wrap.
      if (size_mib <= 0) return E_INVALIDARG;
      break;
    }
    case kDispAddVol: {
      if (!IsString(args[0]) || !IsStringOrEmpty(args[1]) || !IsBool(args[2]) ||
          !IsBool(args[4])) {
        return E_INVALIDARG;
      }
      HRESULT hr = Number(args[3], &size_mib);
      if (FAILED(hr)) return hr;
      if (size_mib <= 0) return E_INVALIDARG;
      break;
    }
    case kDispInitWizard:
      if (!IsString(args[0]) || args[1].vt != VT_DISPATCH) return E_INVALIDARG;
      break;
    case kDispChangePwd:
      if (!IsString(args[0]) || !IsStringOrEmpty(args[1]) || !IsStringOrEmpty(args[2])) {
        return E_INVALIDARG;
      }
      break;
    case kDispRestoreDisk:
      if (!IsString(args[0]) || !IsBool(args[1])) return E_INVALIDARG;
      break;
    case kDispGetErrorInfo:
      if (args[0].vt != VT_I4) return E_INVALIDARG;
      break;
    default:
      break;
  }

  switch (id) {
    case kDispInit:
      *code = Init();
      return S_OK;
    case kDispGetErrorInfo: {
      *has_code = false;
      const uint32_t value = static_cast<uint32_t>(args[0].lVal);
      if (result == nullptr || value == static_cast<uint32_t>(E_ABORT)) return S_OK;
      VariantClear(result);
      *result = MakeBstrVariant(GetErrorInfo(value, m_chinese));
      return S_OK;
    }
    case kDispGetUsableLetters: {
      *has_code = false;
      if (result == nullptr) {
        PTRACE(kTraceError, "CSarvoPlugin::getUsableLetters", "pResult is NULL.");
        return E_INVALIDARG;
      }
      IDispatch* letters = nullptr;
      HRESULT hr = NewObject(u"array", &letters);
      if (FAILED(hr)) return hr;
      CVolumeSpace space(m_settings);
      for (char16_t letter : space.UsableLetters()) PushItem(letters, MakeBstrVariant(std::u16string(1, letter)));
      VariantClear(result);
      *result = MakeDispatchVariant(letters);
      return S_OK;
    }
    case kDispGetAllInfos:
      *has_code = false;
      if (result == nullptr) return E_INVALIDARG;
      return GetAllInfos(result);
    default:
      break;
  }

  // Everything below works on the disk list.
  if (!m_disks) {
    *code = kErrorDriverNotReady;
    if (id == kDispUnmountAll) {
      *has_code = false;
      if (result) {
        VariantClear(result);
        *result = MakeBoolVariant(true);
      }
    }
    return S_OK;
  }
  std::lock_guard<std::recursive_mutex> guard(m_disks->lock());
  CDiskInfoEx* disk = nullptr;
  size_t index = 0;
  auto find_disk = [&]() {
    disk = m_disks->FindDisk(Str(args[0]));
    return disk != nullptr;
  };
  auto find_volume = [&]() { return m_disks->FindVolume(Str(args[0]), &disk, &index); };

  switch (id) {
    case kDispRestoreMbr:
      *code = find_disk() ? m_disks->RestoreMbr(disk) : E_FAIL;
      return S_OK;
    case kDispMount: {
      if (!find_volume()) return *code = E_FAIL, S_OK;
      const char16_t letter = LetterOf(args[2]);
      const uint64_t start = disk->parts.volumes[index].start;
      *code = m_disks->MountPartition(disk, Str(args[1]), start, letter, BoolOf(args[3]));
      std::u16string label;
      if (*code == S_OK) {
        PTRACE(kTraceInfo, "CSarvoPlugin::Mount", "%c", letter ? static_cast<char>(letter) : '-');
        if (letter != 0 && m_disks->space().QueryVolumeLabel(letter, 260, &label)) {
          OpenFolder(m_disks->space().MountPoint(letter));
        }
      }
      return S_OK;
    }
    case kDispUnmount:
      if (!find_volume()) return *code = E_FAIL, S_OK;
      *code = m_disks->UnmountPartition(disk, disk->parts.volumes[index].start);
      return S_OK;
    case kDispCreateSvf: {
      const bool mount_and_format = BoolOf(args[3]);
      *code = m_disks->CreateSVF(Str(args[0]), Str(args[1]),
                                 static_cast<uint64_t>(size_mib) * 1048576, mount_and_format);
      if (*code == S_OK && mount_and_format) PostChanged(-1);
      return S_OK;
    }
    case kDispMountSvf: {
      const std::u16string path = NormalisePath(Str(args[0]));
      if (access(Utf16ToUtf8(path).c_str(), F_OK) != 0) return *code = kErrorPathInvalid, S_OK;
      if (m_disks->FindSvf(path) != nullptr) return *code = kErrorSvfMounted, S_OK;
      const char16_t letter = LetterOf(args[2]);
      *code = m_disks->MountSVF(path, Str(args[1]), letter, BoolOf(args[3]));
      std::u16string label;
      if (*code == S_OK && letter != 0 &&
          m_disks->space().QueryVolumeLabel(letter, 260, &label)) {
        OpenFolder(m_disks->space().MountPoint(letter));
      }
      return S_OK;
    }
    case kDispAddVol: {
      if (!find_volume()) return *code = E_FAIL, S_OK;
      if (size_mib <= 9) return *code = E_FAIL, S_OK;
      const std::u16string disk_id = disk->DiskId();
      *code = m_disks->AddPartiton(disk, disk->parts.volumes[index].start, BoolOf(args[2]),
                                   static_cast<uint64_t>(size_mib) * 1048576, Str(args[1]),
                                   BoolOf(args[4]));
      RefreshDisk(disk_id);
      return S_OK;
    }
    case kDispDelVol: {
      if (!find_volume()) return *code = E_FAIL, S_OK;
      const VolumeRecord volume = disk->parts.volumes[index];
      *code = m_disks->DeletePartiton(disk, volume);
      RefreshDisk(disk->DiskId());
      return S_OK;
    }
    case kDispInitWizard: {
      if (!find_disk()) return *code = E_FAIL, S_OK;
      std::vector<WizardEntry> entries;
      HRESULT hr = ReadWizardList(args[1].pdispVal, &entries);
      if (hr != S_OK) {
        *code = hr;
      } else {
        *code = m_disks->InitWizard(disk, entries);
      }
      for (WizardEntry& entry : entries) {
        std::fill(entry.password.begin(), entry.password.end(), u'\0');
      }
      return S_OK;
    }
    case kDispChangePwd:
      if (!find_volume()) return *code = E_FAIL, S_OK;
      *code = m_disks->ChangePartPassword(disk, disk->parts.volumes[index].start, Str(args[1]),
                                          Str(args[2]));
      return S_OK;
    case kDispInitDisk:
      if (!find_disk()) return *code = E_FAIL, S_OK;
      *code = m_disks->InitCryptDisk(disk);
      RefreshDisk(disk->DiskId());
      return S_OK;
    case kDispRestoreDisk:
      if (!find_disk()) return *code = E_FAIL, S_OK;
      *code = m_disks->RestoreDisk(disk, BoolOf(args[1]));
      RefreshDisk(disk->DiskId());
      return S_OK;
    case kDispEject:
      if (!find_disk()) return *code = E_FAIL, S_OK;
      *code = disk->record.isSvf ? m_disks->EjectSVF(disk) : m_disks->EjectDisk(disk);
      return S_OK;
    case kDispOpen: {
      if (!find_volume()) return *code = E_FAIL, S_OK;
      const VolumeRecord& volume = disk->parts.volumes[index];
      char16_t letter = volume.letter;
      if (volume.kind == kVolumeCrypted) {
        auto it = disk->mounted.find(volume.start);
        letter = it == disk->mounted.end() ? 0 : it->second;
      }
      if (letter == 0) return *code = E_INVALIDARG, S_OK;
      OpenFolder(m_disks->space().MountPoint(letter));
      *code = S_OK;
      return S_OK;
    }
    case kDispUnmountAll: {
      *has_code = false;
      bool all = true;
      std::vector<CDiskInfoEx*> list;
      for (const auto& entry : m_disks->disks()) list.push_back(entry.get());
      for (CDiskInfoEx* item : list) {
        HRESULT hr = item->record.isSvf ? (item->mounted.empty() ? S_OK
                                                                  : m_disks->UnmountSvf(item, false))
                                        : m_disks->UnmountAllOfDisk(item, true);
        if (hr != S_OK) all = false;
      }
      if (result) {
        VariantClear(result);
        *result = MakeBoolVariant(all);
      }
      return S_OK;
    }
    case kDispRefresh:
      for (const auto& entry : m_disks->disks()) entry->RefreshPartInfos(false);
      *code = S_OK;
      return S_OK;
    default:
      return E_NOTIMPL;
  }
}

}  // namespace sarvo

extern "C" __attribute__((visibility("default"))) nwk::HRESULT CreateInterface(
    nwk::REFIID riid, void** object) {
  using namespace nwk;
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  IUnknown* created = nullptr;
  if (riid == IID_IVersion) {
    created = static_cast<IVersion*>(new sarvo::CVersion());
  } else if (riid == IID_IPlugin) {
    created = static_cast<IPlugin*>(new sarvo::CSarvoPlugin());
  } else {
    return E_NOINTERFACE;
  }
  HRESULT hr = created->QueryInterface(riid, object);
  created->Release();
  return hr;
}
