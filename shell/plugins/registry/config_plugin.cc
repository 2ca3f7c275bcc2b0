// The "config" plug-in (new per access): an application's settings under
// HKEY_CURRENT_USER\Software\<name> of the settings store, or in an
// initialisation file; the number of arguments of each call chooses the
// store form.
#include <unistd.h>

#include <memory>

#include "common/utf.h"
#include "nwk/plugin.h"
#include "shell/plugins/builtin_base.h"
#include "shell/plugins/registry/ini_file.h"
#include "shell/plugins/registry/registry_store.h"
#include "shell/plugins/registry/registry_values.h"

namespace sarvo::shell {

using namespace nwk;

namespace {

// Keeps one application's settings in one of two places, chosen by init: a key of the registry
// store or an initialisation file. Init sets either m_name or m_file and empties the other, and
// the other methods test these to see whether their form applies. Until init has succeeded they
// change nothing and give false, or null for queryValue. Wrong argument types come back as a
// failing HRESULT, while a failure in the store itself is reported in the result with S_OK.
enum : DISPID {
  kInit = -10000,
  kClear = -9999,
  kSetValue = -9998,
  kQueryValue = -9997,
  kDeleteValue = -9996,
};

const MemberEntry kMembers[] = {
    {kInit, u"init", MemberKind::kMethod},
    {kClear, u"clear", MemberKind::kMethod},
    {kSetValue, u"setValue", MemberKind::kMethod},
    {kQueryValue, u"queryValue", MemberKind::kMethod},
    {kDeleteValue, u"deleteValue", MemberKind::kMethod},
};

// A registry-form name: not empty, not beginning or ending with "\".
bool ValidName(const std::u16string& name) {
  // "ui\width" passes. "\width" would begin with an empty key part and "ui\" would end in an empty
  // value name.
  return !name.empty() && name.front() != u'\\' && name.back() != u'\\';
}

}  // namespace

class CConfigPlugin final : public CBuiltinPlugin {
 public:
  CConfigPlugin()
      : CBuiltinPlugin(kMembers, sizeof(kMembers) / sizeof(kMembers[0])),
        m_files(CPosixRegistryFiles::FromEnvironment()),
        m_store(m_files.get()) {}

  HRESULT Initialize(ICore* core, IWebBrowser2*) override {
    // The new reference is taken before the old one is dropped, so passing the same core again
    // can't destroy it in between.
    if (core != nullptr) core->AddRef();
    if (m_core != nullptr) m_core->Release();
    m_core = core;
    return S_OK;
  }

 protected:
  HRESULT Call(DISPID id, WORD, const CArgs& args, VARIANT* result) override {
    switch (id) {
      case kInit: return Init(args, result);
      case kClear: return Clear(args, result);
      case kSetValue: return SetValue(args, result);
      case kQueryValue: return QueryValue(args, result);
      case kDeleteValue: return DeleteValue(args, result);
      default: return DISP_E_MEMBERNOTFOUND;
    }
  }

 private:
  ~CConfigPlugin() override {
    if (m_core != nullptr) m_core->Release();
  }

  // Only meaningful while m_name is set; with an empty name the path would end in a backslash.
  std::u16string BaseKey() const { return u"Software\\" + m_name; }

  // The base key, opened on first use. Readers stop (kErrorFileNotFound)
  // when it does not exist; writers create it.
  uint32_t OpenBase(bool create) {
    // The flag holds for the current m_name only, so Init and a full Clear reset it.
    if (m_base_open) return 0;
    if (m_name.empty()) return kErrorFileNotFound;
    uint32_t error = m_store.OpenKey(RegRoot::kCurrentUser, BaseKey());
    if (error != 0 && create) error = m_store.CreateKey(RegRoot::kCurrentUser, BaseKey());
    m_base_open = error == 0;
    return error;
  }
  // The key of a name's subkey part ("" for none) under the base key.
  std::u16string KeyOf(const std::u16string& sub) const {
    return sub.empty() ? BaseKey() : BaseKey() + u"\\" + sub;
  }

  HRESULT Init(const CArgs& args, VARIANT* result) {
    HRESULT hr = args.count() == 2 ? args.Check({VT_BSTR, VT_BOOL}) : args.Check({VT_BSTR});
    if (FAILED(hr)) return hr;
    const std::u16string text = BstrText(args[0]);
    // An empty name is refused before anything is changed, so the earlier choice stays in force.
    if (text.empty()) {
      SetBoolResult(result, false);
      return S_OK;
    }
    // The flag described the key of the previous name.
    m_base_open = false;
    if (args.count() == 2 && args[1].boolVal != VARIANT_FALSE) {
      // If the core can't resolve the path, the text is used as it was given.
      std::u16string resolved = text;
      if (m_core != nullptr && !IsUrl(text)) {
        BSTR in = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        BSTR out = nullptr;
        if (SUCCEEDED(m_core->ResolvePath(in, &out)) && out != nullptr) {
          resolved.assign(out, SysStringLen(out));
        }
        SysFreeString(in);
        SysFreeString(out);
      }
      m_file = sarvo::Utf16ToUtf8(resolved);
      // Emptying the other name keeps the two stores exclusive; Clear relies on this, as it tests
      // m_name first.
      m_name.clear();
    } else {
      m_name = text;
      m_file.clear();
    }
    SetBoolResult(result, true);
    return S_OK;
  }

  // Here the number of arguments says only whether one section or everything goes; the store is
  // the one that init chose.
  HRESULT Clear(const CArgs& args, VARIANT* result) {
    if (args.count() > 1) return E_NOTIMPL;
    if (args.count() == 1 && args[0].vt != VT_BSTR) return E_INVALIDARG;
    const bool with_section = args.count() == 1;
    const std::u16string section = with_section ? BstrText(args[0]) : std::u16string();
    bool ok = false;
    if (!m_name.empty()) {
      if (!with_section) {
        // The base key is about to go, so the next writer must pass through OpenBase again and
        // create it anew.
        m_base_open = false;
        const std::u16string full = BaseKey();
        std::u16string parent, leaf;
        SplitValuePath(full, &parent, &leaf);
        ok = m_store.OpenKey(RegRoot::kCurrentUser, parent) == 0 &&
             m_store.DeleteTree(RegRoot::kCurrentUser, parent, leaf) == 0;
      } else if (ValidName(section)) {
        // KeyOf of an empty section is the base key itself, so without the ValidName test above an
        // empty argument would delete all the settings.
        std::u16string parent, leaf;
        SplitValuePath(KeyOf(section), &parent, &leaf);
        ok = m_store.OpenKey(RegRoot::kCurrentUser, parent) == 0 &&
             m_store.DeleteTree(RegRoot::kCurrentUser, parent, leaf) == 0;
      }
    } else if (!m_file.empty()) {
      if (!with_section) {
        // Deleting a file that does not exist gives false, whereas removing a section from a
        // missing file below succeeds.
        ok = unlink(m_file.c_str()) == 0;
      } else if (!section.empty()) {
        // No key and no value means that the whole section is removed.
        ok = WriteProfileString(m_file, section, std::nullopt, std::nullopt) == 0;
      }
    }
    SetBoolResult(result, ok);
    return S_OK;
  }

  HRESULT SetValue(const CArgs& args, VARIANT* result) {
    if (args.count() == 3) {
      HRESULT hr = args.Check({VT_BSTR, VT_BSTR, VT_EMPTY});
      if (FAILED(hr)) return hr;
      const std::u16string section = BstrText(args[0]), key = BstrText(args[1]);
      bool ok = false;
      VARIANT text;
      // The conversion below may be skipped, and VariantClear still runs afterwards, so the
      // variant must be valid from the start.
      VariantInit(&text);
      if (!m_file.empty() && !section.empty() && !key.empty() &&
          SUCCEEDED(VariantChangeType(&text, &args[2], 0, VT_BSTR))) {
        // The file holds text only, so the number 5 is written as "5" and queryValue later returns
        // it as a string.
        ok = WriteProfileString(m_file, section, key, BstrText(text)) == 0;
      }
      VariantClear(&text);
      SetBoolResult(result, ok);
      return S_OK;
    }
    HRESULT hr = args.Check({VT_BSTR, VT_EMPTY});
    if (FAILED(hr)) return hr;
    const std::u16string name = BstrText(args[0]);
    const VARIANT& v = args[1];
    RegValue value;
    bool typed = true;
    // The bits are kept but the sign is not: -1 is stored as 0xFFFFFFFF, and queryValue returns it
    // as the unsigned 4294967295.
    if (v.vt == VT_I4) value = RegDword(static_cast<uint32_t>(v.lVal));
    else if (v.vt == VT_BSTR) value = RegString(BstrText(v));
    else if (v.vt == VT_I8) value = RegQword(static_cast<uint64_t>(v.llVal));
    else typed = false;
    bool ok = false;
    if (!m_name.empty() && ValidName(name) && OpenBase(true) == 0) {
      std::u16string sub, leaf;
      // "ui\width" is split into the subkey "ui" and the value name "width"; a plain "width"
      // leaves the subkey empty.
      SplitValuePath(name, &sub, &leaf);
      const std::u16string key = KeyOf(sub);
      uint32_t error = m_store.OpenKey(RegRoot::kCurrentUser, key);
      // The base key exists by now, but the subkey may not.
      if (error != 0) error = m_store.CreateKey(RegRoot::kCurrentUser, key);
      ok = error == 0 && typed && m_store.SetValue(RegRoot::kCurrentUser, key, leaf, value) == 0;
    }
    SetBoolResult(result, ok);
    return S_OK;
  }

  HRESULT QueryValue(const CArgs& args, VARIANT* result) {
    if (args.count() == 2) {
      HRESULT hr = args.Check({VT_BSTR, VT_BSTR});
      if (FAILED(hr)) return hr;
      if (result == nullptr) return E_INVALIDARG;
      const std::u16string section = BstrText(args[0]), key = BstrText(args[1]);
      std::optional<std::u16string> text;
      if (!m_file.empty() && !section.empty() && !key.empty()) {
        text = GetProfileString(m_file, section, key);
      }
      // Tests presence, not content: a key written as "key=" gives an empty string, a missing key
      // gives null.
      if (text) {
        VariantClear(result);
        *result = MakeBstrVariant(*text);
      } else {
        SetNullResult(result);
      }
      return S_OK;
    }
    HRESULT hr = args.Check({VT_BSTR});
    if (FAILED(hr)) return hr;
    if (result == nullptr) return E_INVALIDARG;
    const std::u16string name = BstrText(args[0]);
    // Set first, so that each early return below, and a value of another type or with unreadable
    // data, leaves null.
    SetNullResult(result);
    if (m_name.empty() || !ValidName(name) || OpenBase(false) != 0) return S_OK;
    std::u16string sub, leaf;
    SplitValuePath(name, &sub, &leaf);
    RegValue value;
    if (m_store.QueryValue(RegRoot::kCurrentUser, KeyOf(sub), leaf, &value) != 0) return S_OK;
    uint64_t n = 0;
    std::u16string text;
    if ((value.type == kRegSz || value.type == kRegExpandSz) && RegStringText(value, &text)) {
      VariantClear(result);
      *result = MakeBstrVariant(text);
    } else if (value.type == kRegDword && RegNumber(value, 4, &n)) {
      // The result is null at this point and owns nothing, so its fields can be overwritten
      // without clearing it.
      result->vt = VT_UI4;
      result->ulVal = static_cast<uint32_t>(n);
    } else if (value.type == kRegQword && RegNumber(value, 8, &n)) {
      result->vt = VT_UI8;
      result->ullVal = n;
    }
    return S_OK;
  }

  HRESULT DeleteValue(const CArgs& args, VARIANT* result) {
    if (args.count() == 2) {
      HRESULT hr = args.Check({VT_BSTR, VT_BSTR});
      if (FAILED(hr)) return hr;
      const std::u16string section = BstrText(args[0]), key = BstrText(args[1]);
      // Succeeds also when the key, the section or the file is absent, since WriteProfileString
      // then has nothing to write and returns 0.
      const bool ok = !m_file.empty() && !section.empty() && !key.empty() &&
                      WriteProfileString(m_file, section, key, std::nullopt) == 0;
      SetBoolResult(result, ok);
      return S_OK;
    }
    HRESULT hr = args.Check({VT_BSTR});
    if (FAILED(hr)) return hr;
    const std::u16string name = BstrText(args[0]);
    bool ok = false;
    if (!m_name.empty() && ValidName(name)) {
      // Opened without creating, so a deletion never leaves a new empty key behind. OpenBase gives
      // the same error for an empty m_name, which is why that is tested first.
      const uint32_t error = OpenBase(false);
      if (error == kErrorFileNotFound) {
        ok = true;  // no base key: nothing to delete
      } else if (error == 0) {
        std::u16string sub, leaf;
        SplitValuePath(name, &sub, &leaf);
        const uint32_t open = m_store.OpenKey(RegRoot::kCurrentUser, KeyOf(sub));
        // A missing subkey, like a missing value below, counts as success: the value is gone
        // either way.
        if (open == kErrorFileNotFound) {
          ok = true;
        } else if (open == 0) {
          const uint32_t gone = m_store.DeleteValue(RegRoot::kCurrentUser, KeyOf(sub), leaf);
          ok = gone == 0 || gone == kErrorFileNotFound;
        }
      }
    }
    SetBoolResult(result, ok);
    return S_OK;
  }

  // Must stay declared before m_store, which is built with this pointer and has to be destroyed
  // first.
  std::unique_ptr<CPosixRegistryFiles> m_files;
  CRegistryStore m_store;
  // Null until Initialize is given a core; one reference is held.
  ICore* m_core = nullptr;
  std::u16string m_name;  // registry store
  std::string m_file;     // file store
  bool m_base_open = false;
};

HRESULT CreateConfigPlugin(REFIID riid, void** object) {
  return CreateBuiltin<CConfigPlugin>(riid, object);
}

}  // namespace sarvo::shell
