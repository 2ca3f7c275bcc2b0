// The "hotkey" plug-in: system-wide hot keys described by text, each with a
// callback and a context. The hot-key window (a hook on the main window)
// answers WM_HOTKEY; its keys end with the main window.
#include <map>
#include <string>

#include "nwk/dispatch.h"
#include "shell/plugins/builtin_base.h"
#include "shell/plugins/desktop_messages.h"
#include "shell/plugins/hotkey_keys.h"

namespace sarvo::shell {

using namespace nwk;

namespace {

// Registers system hot keys from text and runs a script callback when one fires. Initialize must
// come first, as it stores the main window and hooks its messages. Set then registers the parsed
// keys and files the callback under a number built from them. Clear looks that number up to undo
// the registration, and HotkeyWindowProc rebuilds it from WM_HOTKEY to find the callback. The end
// of the window empties the map and makes later calls to Set fail.
constexpr DISPID kSet = -10000;
constexpr DISPID kClear = -9999;
const MemberEntry kMembers[] = {
    {kSet, u"set", MemberKind::kMethod},
    {kClear, u"clear", MemberKind::kMethod},
};

std::u16string FromBstr(BSTR s) { return s ? std::u16string(s, SysStringLen(s)) : u""; }

}  // namespace

class CHotkeyPlugin final : public CBuiltinPlugin {
 public:
  CHotkeyPlugin() : CBuiltinPlugin(kMembers, 2) {}

  HRESULT Initialize(ICore* core, IWebBrowser2* browser) override {
    if (core == nullptr || browser == nullptr) return E_INVALIDARG;
    // A repeated call leaves the first window in place, so the hook and its reference are not
    // taken twice.
    if (m_main != nullptr) return S_OK;
    m_main = core->GetWindowHandle();
    if (m_main == nullptr) return E_INVALIDARG;
    if (WindowFromHandle(m_main)->AddSubclass(HotkeyWindowProc, this) != 0) {
      AddRef();  // the hot-key window keeps the plug-in until the window is gone
      m_hooked = true;
    }
    return S_OK;
  }

 protected:
  HRESULT Call(DISPID id, WORD, const CArgs& args, VARIANT* result) override {
    if (id == kSet) {
      // A wrong count gives E_NOTIMPL and a wrong type E_INVALIDARG. Keys that cannot be parsed or
      // registered are no error: the call gives S_OK with false.
      if (args.count() < 2 || args.count() > 3) return E_NOTIMPL;
      if (args[0].vt != VT_BSTR || args[1].vt != VT_DISPATCH) return E_INVALIDARG;
      const bool ok = Set(FromBstr(args[0].bstrVal), args[1].pdispVal,
                          args.count() == 3 ? &args[2] : nullptr);
      if (result) *result = MakeBoolVariant(ok);
      return S_OK;
    }
    if (id == kClear) {
      HRESULT hr = args.Check({VT_BSTR});
      if (FAILED(hr)) return hr;
      const bool ok = Clear(FromBstr(args[0].bstrVal));
      if (result) *result = MakeBoolVariant(ok);
      return S_OK;
    }
    return E_NOTIMPL;
  }

 private:
  struct Binding {
    int id = 0;
    IDispatch* callback = nullptr;
    VARIANT context{};
  };

  // With the hook in place the map is already empty here, since WM_NCDESTROY drops the bindings
  // before it gives up the hook's reference.
  ~CHotkeyPlugin() override {
    for (auto& [key, b] : m_bindings) Drop(b);
  }
  // The released pointer stays in the entry, so the caller must erase the entry or let the map go
  // right after.
  static void Drop(Binding& b) {
    if (b.callback) b.callback->Release();
    VariantClear(&b.context);
  }

  bool Set(const std::u16string& text, IDispatch* callback, const VARIANT* context) {
    unsigned mods = 0, vk = 0;
    if (!ParseHotkey(text, &mods, &vk) || m_main == nullptr || m_gone) return false;
    // Same layout as the lParam of WM_HOTKEY, key in the high word and modifiers in the low one:
    // vk 0x41 with mods 2 gives 0x410002.
    const uint32_t key = (vk << 16) | mods;
    // A taken combination keeps its first callback; script has to clear it before setting another.
    if (m_bindings.count(key)) return false;
    const int id = m_next_id++;  // consumed even when the registration fails
    if (!HotkeySystem().Register(m_main, id, mods, vk)) return false;
    Binding b;
    b.id = id;
    b.callback = callback;
    if (callback) callback->AddRef();
    VariantInit(&b.context);
    if (context) VariantCopy(&b.context, context);
    // Binding has no destructor, so this plain copy hands the callback reference and the context
    // over to the map.
    m_bindings[key] = b;
    return true;
  }

  bool Clear(const std::u16string& text) {
    unsigned mods = 0, vk = 0;
    if (!ParseHotkey(text, &mods, &vk)) return false;
    auto it = m_bindings.find((vk << 16) | mods);
    if (it == m_bindings.end()) return false;
    HotkeySystem().Unregister(m_main, it->second.id);
    Drop(it->second);
    m_bindings.erase(it);
    return true;
  }

  static LRESULT HotkeyWindowProc(void* context, UINT_MSG msg, WPARAM, LPARAM lparam,
                                  bool* handled) {
    auto* self = static_cast<CHotkeyPlugin*>(context);
    if (msg == WM_HOTKEY) {
      const uint32_t mods = static_cast<uint32_t>(lparam) & 0xFFFF;
      const uint32_t vk = (static_cast<uint32_t>(lparam) >> 16) & 0xFFFF;
      auto it = self->m_bindings.find((vk << 16) | mods);
      if (it == self->m_bindings.end() || it->second.callback == nullptr) return 0;
      IDispatch* cb = it->second.callback;
      VARIANT ctx;
      VariantInit(&ctx);
      // The callback may clear this very hot key or close the window, so the call works on its own
      // copy of the context and its own references, not on the map entry.
      VariantCopy(&ctx, &it->second.context);
      cb->AddRef();
      self->AddRef();
      CallBack(cb, {ctx});
      self->Release();
      cb->Release();
      VariantClear(&ctx);
      *handled = true;
      return 0;
    }
    if (msg == WM_NCDESTROY) {
      // The keys end with the main window.
      self->m_gone = true;
      HotkeySystem().UnregisterAll(self->m_main);
      for (auto& [key, b] : self->m_bindings) Drop(b);
      self->m_bindings.clear();
      if (self->m_hooked) {
        self->m_hooked = false;
        // Possibly the last reference: nothing below may touch self.
        self->Release();
      }
    }
    return 0;
  }

  HWND m_main = nullptr;
  bool m_hooked = false;
  bool m_gone = false;
  int m_next_id = 1000;
  std::map<uint32_t, Binding> m_bindings;
};

HRESULT CreateHotkeyPlugin(REFIID riid, void** object) {
  return CreateBuiltin<CHotkeyPlugin>(riid, object);
}

}  // namespace sarvo::shell
