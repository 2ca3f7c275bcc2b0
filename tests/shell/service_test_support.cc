#include "tests/shell/service_test_support.h"

#include "common/utf.h"
#include "nwk/dispatch.h"
#include "nwk/script_object.h"

namespace sarvo::test {

using namespace nwk;

// Takes the length from SysStringLen, so embedded nulls survive. A value of another type is not
// converted: a VT_I4 of 5 gives an empty string.
std::u16string Value::Text() const {
  if (v.vt != VT_BSTR || v.bstrVal == nullptr) return u"";
  return std::u16string(v.bstrVal, SysStringLen(v.bstrVal));
}

std::string Value::Utf8() const { return Utf16ToUtf8(Text()); }

// Takes over args: they are cleared even when the name lookup fails, so a caller must not clear or
// reuse them.
HRESULT CallMember(IDispatch* object, const char16_t* name, std::vector<VARIANT> args,
                   VARIANT* result, WORD flags) {
  std::u16string n(name);
  BSTR b = SysAllocString(n.c_str());
  LPOLESTR names[1] = {b};
  DISPID id = 0;
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  SysFreeString(b);
  if (SUCCEEDED(hr)) {
    // DISPPARAMS wants the last argument first, so {a, b} goes out as {b, a}. These are bitwise
    // copies sharing strings and objects with args, which is why only args is cleared below.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    // A property put must name its value with DISPID_PROPERTYPUT.
    DISPID named = DISPID_PROPERTYPUT;
    const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), put ? &named : nullptr,
                      static_cast<UINT>(reversed.size()), put ? 1u : 0u};
    hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, nullptr,
                        nullptr);
  }
  for (auto& v : args) VariantClear(&v);
  return hr;
}

HRESULT GetMember(IDispatch* object, const char16_t* name, VARIANT* result) {
  return CallMember(object, name, {}, result, DISPATCH_PROPERTYGET);
}

HRESULT PutMember(IDispatch* object, const char16_t* name, VARIANT value) {
  return CallMember(object, name, {value}, nullptr, DISPATCH_PROPERTYPUT);
}

VARIANT S(const std::string& utf8) { return MakeBstrVariant(Utf8ToUtf16(utf8)); }
VARIANT I4(int32_t v) { return MakeI4Variant(v); }
VARIANT UI4(uint32_t v) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_UI4;
  r.ulVal = v;
  return r;
}
VARIANT R8(double v) { return MakeR8Variant(v); }
VARIANT B(bool v) { return MakeBoolVariant(v); }
VARIANT D(IDispatch* object) {
  // This reference is the one CallMember or MakeOptions gives back on clearing; the caller keeps
  // its own.
  if (object) object->AddRef();
  return MakeDispatchVariant(object);
}

namespace {

// The page's "Array" constructor: constructs an nwk script array.
struct ArrayConstructor final : CDispatchBase {
  HRESULT OnInvoke(DISPID id, WORD flags, DISPPARAMS*, VARIANT* result) override {
    if (id != DISPID_VALUE || !(flags & DISPATCH_CONSTRUCT) || result == nullptr) {
      return DISP_E_MEMBERNOTFOUND;
    }
    *result = MakeDispatchVariant(CArray::New());
    return S_OK;
  }
};

// The page's global object: only "Array".
struct FakeGlobal final : CDispatchBase {
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
    if (std::u16string(names[0]) != u"Array") return DISP_E_UNKNOWNNAME;
    ids[0] = 1;
    return S_OK;
  }
  HRESULT OnInvoke(DISPID id, WORD flags, DISPPARAMS*, VARIANT* result) override {
    if (id != 1 || !(flags & DISPATCH_PROPERTYGET) || result == nullptr) {
      return DISP_E_MEMBERNOTFOUND;
    }
    *result = MakeDispatchVariant(new ArrayConstructor());
    return S_OK;
  }
};

// Stands in for the page's browser object: its IDispatch is the global.
struct FakeBrowser final : IUnknown {
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IDispatch) {
      *out = static_cast<IDispatch*>(new FakeGlobal());
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Fixed counts, because the one instance is static and must never be deleted by a Release.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
};
FakeBrowser g_browser;

}  // namespace

IDispatch* MakePlugin(PluginFactory factory, ICore* core) {
  IPlugin* plugin = nullptr;
  if (FAILED(factory(IID_IPlugin, reinterpret_cast<void**>(&plugin))) || plugin == nullptr) {
    return nullptr;
  }
  // Only the three IUnknown methods exist behind this pointer, so a plugin under test may call
  // nothing else on it.
  plugin->Initialize(core, reinterpret_cast<IWebBrowser2*>(&g_browser));
  IDispatch* d = nullptr;
  plugin->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d));
  plugin->Release();
  return d;
}

IDispatch* MakeOptions(std::vector<std::pair<std::u16string, VARIANT>> properties) {
  CObject* o = CObject::New();
  for (auto& [name, value] : properties) {
    o->Put(name, value);
    // The values belong to this function, so callers must not clear them again.
    VariantClear(&value);
  }
  return o;
}

IDispatch* ServiceFixture::JobOptions(
    std::vector<std::pair<std::u16string, VARIANT>> properties) {
  properties.emplace_back(u"success", D(&m_success));
  properties.emplace_back(u"fail", D(&m_fail));
  return MakeOptions(std::move(properties));
}

JobEnd ServiceFixture::RunJob(IDispatch* plugin, const char16_t* member, IDispatch* options,
                              bool* started) {
  // Earlier jobs may have left counts behind. With 1 success and 0 failures before, a failing job
  // gives 1 and 1, so only failed is set.
  const size_t successes = m_success.count();
  const size_t failures = m_fail.count();
  Value r;
  const HRESULT hr = CallMember(plugin, member, {D(options)}, &r.v);
  EXPECT_EQ(hr, S_OK);
  if (started) *started = r.IsTrue();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The job ends by releasing its callbacks (on this thread).
  while ((m_success.refs() > 2 || m_fail.refs() > 2) &&
         std::chrono::steady_clock::now() < deadline) {
    // More than two references on either callback keeps this loop going, so an extra one held
    // elsewhere would run it to the deadline.
    m_ui.Pump(20);
  }
  EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "the job did not end";
  EXPECT_LE(m_success.count() + m_fail.count(), successes + failures + 1)
      << "at most one final callback";
  EXPECT_TRUE(m_success.AllOnThread(std::this_thread::get_id()));
  EXPECT_TRUE(m_fail.AllOnThread(std::this_thread::get_id()));
  JobEnd end;
  if (m_success.count() > successes) end.succeeded = true;
  if (m_fail.count() > failures) {
    end.failed = true;
    // The newest failure is at count - 1, and its first argument carries the error code.
    VARIANT code = m_fail.Arg(m_fail.count() - 1, 0);
    EXPECT_EQ(code.vt, VT_I4);
    end.error = code.lVal;
    VariantClear(&code);
  }
  return end;
}

}  // namespace sarvo::test
