// A plug-in .so for the loader tests. Built several times with different
// definitions: TEST_PLUGIN_NAME (script name), TEST_PLUGIN_MAJOR (version),
// TEST_PLUGIN_NO_EXPORT (no CreateInterface).
#include <atomic>

#include "nwk/dispatch.h"
#include "nwk/plugin.h"

namespace {

using namespace nwk;

// Builds a small COM-style plug-in whose exported factory hands out either a version object or a
// plug-in object, each with one reference already counted for the caller. The plug-in object
// offers two script members through IDispatch: an addition and a property that reports the number
// of living plug-in objects. That number is kept in g_live, raised by the constructor and lowered
// in Release just before the object deletes itself, so a loader test can tell from script whether
// objects were let go.
std::atomic<int> g_live{0};

class TestPlugin final : public IPluginImpl<IPlugin>, public IDispatch {
 public:
  TestPlugin() { ++g_live; }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IPlugin) {
      *out = static_cast<IPlugin*>(this);
    } else if (riid == IID_IDispatch) {
      *out = static_cast<IDispatch*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    // Both bases share this one count, so a reference taken through either interface keeps the
    // whole object alive.
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    // The new value is kept in a local because the object may be gone by the return.
    ULONG n = --m_refs;
    if (n == 0) {
      --g_live;
      delete this;
    }
    return n;
  }
  HRESULT Initialize(ICore*, IWebBrowser2*) override {
    m_initialized = true;
    return S_OK;
  }
  HRESULT GetTypeInfoCount(UINT* c) override {
    *c = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    static const MemberEntry kMembers[] = {{-100, u"add", MemberKind::kMethod},
                                           {-101, u"live", MemberKind::kGet}};
    return CMemberTable(kMembers, 2).GetIDsOfNames(names, count, ids);
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO*, UINT*) override {
    CArgs args(params);
    if (id == -100) {
      // A property read of add ends here and not at the member-not-found return below.
      if (!(flags & DISPATCH_METHOD)) return E_NOTIMPL;
      HRESULT hr = args.Check({VT_I4, VT_I4});
      if (FAILED(hr)) return hr;
      result->vt = VT_I4;
      // With 3 and 4 the result is 43, and 34 if they arrive swapped.
      result->lVal = args[0].lVal + args[1].lVal * 10;  // order matters
      return S_OK;
    }
    if (id == -101 && (flags & DISPATCH_PROPERTYGET)) {
      result->vt = VT_I4;
      // One living, initialised object reads 1001; before Initialize it reads 1.
      result->lVal = g_live.load() + (m_initialized ? 1000 : 0);
      return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  ~TestPlugin() = default;
  // Starts at 1, the reference CreateInterface passes to its caller, so no AddRef follows there.
  std::atomic<ULONG> m_refs{1};
  bool m_initialized = false;
};

class TestVersion final : public IVersion {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IVersion) {
      *out = this;
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    ULONG n = --m_refs;
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetVersion(int32_t* major, int32_t* minor) override {
    *major = TEST_PLUGIN_MAJOR;
    *minor = 1;
    return S_OK;
  }
  HRESULT GetName(BSTR* name) override {
    *name = SysAllocString(TEST_PLUGIN_NAME);
    return S_OK;
  }
  HRESULT GetFlags(uint32_t* flags) override {
    *flags = 0;
    return S_OK;
  }

 private:
  ~TestVersion() = default;
  std::atomic<ULONG> m_refs{1};
};

}  // namespace

#ifndef TEST_PLUGIN_NO_EXPORT
extern "C" __attribute__((visibility("default"))) HRESULT CreateInterface(REFIID riid,
                                                                          void** object) {
  if (object == nullptr) return E_INVALIDARG;
  if (riid == IID_IVersion) {
    *object = static_cast<IVersion*>(new TestVersion());
    return S_OK;
  }
  if (riid == IID_IPlugin) {
    *object = static_cast<IPlugin*>(new TestPlugin());
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}
#endif
