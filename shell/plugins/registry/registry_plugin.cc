// The "registry" plug-in (new per access): keys and values of the settings
// store addressed by "ROOT\key path[\value name]", and the 32/64-bit view
// setting. This platform keeps a single view, so the view is remembered
// and reported but selects the same keys.
#include <cmath>
#include <memory>

#include "shell/plugins/builtin_base.h"
#include "shell/plugins/registry/registry_store.h"
#include "shell/plugins/registry/registry_values.h"

namespace sarvo::shell {

using namespace nwk;

namespace {

// Call dispatches on these ids, so a new one needs both a row in kMembers and a branch in Call.
enum : DISPID {
  kCreateKey = -10000,
  kDeleteKey = -9999,
  kSetValue = -9998,
  kDeleteValue = -9997,
  kQueryValue = -9996,
  kIsKeyExist = -9995,
  kIsValueExist = -9994,
  kMode = -9993,
};

const MemberEntry kMembers[] = {
    {kCreateKey, u"createKey", MemberKind::kMethod},
    {kDeleteKey, u"deleteKey", MemberKind::kMethod},
    {kSetValue, u"setValue", MemberKind::kMethod},
    {kDeleteValue, u"deleteValue", MemberKind::kMethod},
    {kQueryValue, u"queryValue", MemberKind::kMethod},
    {kIsKeyExist, u"isKeyExist", MemberKind::kMethod},
    {kIsValueExist, u"isValueExist", MemberKind::kMethod},
    {kMode, u"mode", MemberKind::kGetPut},
};

// Uses the store's own folding, so mode names match by the same rule as key names: "Force32" and
// "FORCE32" both select 32.
bool EqualsNoCase(const std::u16string& a, const char16_t* b) {
  return FoldName(a) == FoldName(b);
}

// Script value to registry data; false for a type that is not stored.
bool ToRegValue(const VARIANT& v, RegValue* out) {
  // The variant's type alone picks the registry type: 32-bit integers become a dword, 64-bit
  // integers and doubles a qword, strings a string value. The casts keep the bit pattern, so a
  // VT_I4 of -1 is handed on as 4294967295.
  switch (v.vt) {
    case VT_I4:
      *out = RegDword(static_cast<uint32_t>(v.lVal));
      return true;
    case VT_I8:
      *out = RegQword(static_cast<uint64_t>(v.llVal));
      return true;
    case VT_R8: {
      // Truncated toward zero; a number no signed 64-bit integer holds (or
      // NaN) is refused rather than converted to whatever the CPU makes of it.
      const double t = std::trunc(v.dblVal);
      // The upper bound is exclusive because 2^63 itself does not fit, while -2^63 does. 3.9
      // passes as 3 and -3.9 as -3. The test must come before the cast below, which is undefined
      // for a double out of range.
      if (!std::isfinite(t) || t < -9223372036854775808.0 || t >= 9223372036854775808.0) {
        return false;
      }
      *out = RegQword(static_cast<uint64_t>(static_cast<int64_t>(t)));
      return true;
    }
    case VT_BSTR:
      *out = RegString(BstrText(v));
      return true;
    default:
      return false;
  }
}

}  // namespace

class CRegistryPlugin final : public CBuiltinPlugin {
 public:
  CRegistryPlugin()
      : CBuiltinPlugin(kMembers, sizeof(kMembers) / sizeof(kMembers[0])),
        m_files(CPosixRegistryFiles::FromEnvironment()),
        m_store(m_files.get()) {}

 protected:
  // Failures come back in two ways: a bad argument list is an HRESULT error, while a path that
  // does not parse or a store error is S_OK with false, or null for queryValue.
  HRESULT Call(DISPID id, WORD flags, const CArgs& args, VARIANT* result) override {
    if (id == kMode) {
      // Only a put without the get flag changes the mode. A call carrying both flags is answered
      // as a read.
      if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF) &&
          !(flags & DISPATCH_PROPERTYGET)) {
        HRESULT hr = args.Check({VT_BSTR});
        if (FAILED(hr)) return hr;
        const std::u16string mode = BstrText(args[0]);
        // An unknown name returns E_INVALIDARG and leaves the current view as it was.
        if (EqualsNoCase(mode, u"default")) m_view = 0;
        else if (EqualsNoCase(mode, u"force32")) m_view = 32;
        else if (EqualsNoCase(mode, u"force64")) m_view = 64;
        else return E_INVALIDARG;
        return S_OK;
      }
      HRESULT hr = args.Check({});
      if (FAILED(hr)) return hr;
      if (result != nullptr) {
        VariantClear(result);
        *result = MakeBstrVariant(m_view == 32 ? u"force32" : m_view == 64 ? u"force64" : u"default");
      }
      return S_OK;
    }
    // Handled before the common path below because it takes two arguments where the other methods
    // take one.
    if (id == kSetValue) {
      HRESULT hr = args.Check({VT_BSTR, VT_EMPTY});
      if (FAILED(hr)) return hr;
      SetBoolResult(result, SetValue(BstrText(args[0]), args[1]));
      return S_OK;
    }
    HRESULT hr = args.Check({VT_BSTR});
    if (FAILED(hr)) return hr;
    const std::u16string path = BstrText(args[0]);
    RegRoot root;
    std::u16string rest, key, name;
    const bool parsed = ParseRegistryPath(path, &root, &rest);
    // Split off from the switch because its result is a value or null, not a boolean. A path that
    // did not parse stops at !parsed, so root is not used unset.
    if (id == kQueryValue) {
      RegValue value;
      SplitValuePath(rest, &key, &name);
      if (!parsed || m_store.QueryValue(root, key, name, &value) != 0) {
        SetNullResult(result);
        return S_OK;
      }
      SetQueried(value, result);
      return S_OK;
    }
    bool ok = false;
    if (parsed) {
      switch (id) {
        case kCreateKey:
          ok = m_store.CreateKey(root, rest) == 0;
          break;
        case kDeleteKey:
          SplitValuePath(rest, &key, &name);
          // The name must not be empty, so a path that gives only a root cannot delete that root.
          // DeleteTree also removes whatever lies below the key.
          ok = !name.empty() && m_store.OpenKey(root, key) == 0 &&
               m_store.DeleteTree(root, key, name) == 0;
          break;
        case kDeleteValue:
          SplitValuePath(rest, &key, &name);
          ok = m_store.OpenKey(root, key) == 0 && m_store.DeleteValue(root, key, name) == 0;
          break;
        case kIsKeyExist:
          ok = m_store.OpenKey(root, rest) == 0;
          break;
        case kIsValueExist:
          SplitValuePath(rest, &key, &name);
          // The null output asks QueryValue only whether the value is there; nothing is copied.
          ok = m_store.QueryValue(root, key, name, nullptr) == 0;
          break;
        default:
          return DISP_E_MEMBERNOTFOUND;
      }
    }
    SetBoolResult(result, ok);
    return S_OK;
  }

 private:
  // Private, so code outside the class can neither delete an instance nor put one on the stack.
  ~CRegistryPlugin() override = default;

  // Does not create the key: the store answers kErrorFileNotFound for a missing one, which becomes
  // false here. Scripts have to call createKey first.
  bool SetValue(const std::u16string& path, const VARIANT& v) {
    RegRoot root;
    std::u16string rest, key, name;
    if (!ParseRegistryPath(path, &root, &rest)) return false;
    SplitValuePath(rest, &key, &name);
    RegValue value;
    if (!ToRegValue(v, &value)) return false;
    return m_store.SetValue(root, key, name, value) == 0;
  }

  static void SetQueried(const RegValue& value, VARIANT* result) {
    if (result == nullptr) return;
    uint64_t n = 0;
    std::u16string text;
    // The type and the helper must both agree. Data the helper cannot read as its declared type
    // falls through to the last branch and gives null, as do types without a branch, such as
    // kRegBinary.
    if ((value.type == kRegSz || value.type == kRegExpandSz) && RegStringText(value, &text)) {
      VariantClear(result);
      *result = MakeBstrVariant(text);
    } else if (value.type == kRegDword && RegNumber(value, 4, &n)) {
      VariantClear(result);
      result->vt = VT_UI4;
      result->ulVal = static_cast<uint32_t>(n);
    } else if (value.type == kRegQword && RegNumber(value, 8, &n)) {
      // A double holds integers exactly only up to 2^53, so larger qwords may be rounded:
      // 9007199254740993 comes back as 9007199254740992.
      VariantClear(result);
      *result = MakeR8Variant(static_cast<double>(n));
    } else {
      SetNullResult(result);
    }
  }

  // Must stay declared before m_store, which keeps a raw pointer to it. Members are built in this
  // order and destroyed in reverse, so the files outlive the store.
  std::unique_ptr<CPosixRegistryFiles> m_files;
  CRegistryStore m_store;
  int m_view = 0;  // 0, 32 or 64
};

HRESULT CreateRegistryPlugin(REFIID riid, void** object) {
  return CreateBuiltin<CRegistryPlugin>(riid, object);
}

}  // namespace sarvo::shell
