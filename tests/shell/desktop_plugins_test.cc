// Unit tests of the menu, tray and hot-key plug-ins without a display: the
// plug-ins are hosted by a message window (messages posted to it as the
// desktop side would post them), the hot-key system and the notification
// area are recording stand-ins.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/keysym.h>

#include <csignal>
#include <cstring>

#include <functional>
#include <string>
#include <vector>

#include "nwk/dispatch.h"
#include "nwk/script_object.h"
#include "nwk/window.h"
#include "shell/core/bundle.h"
#include "shell/plugins/builtin_base.h"
#include "shell/plugins/desktop_messages.h"
#include "shell/plugins/hotkey_keys.h"
#include "shell/plugins/menu_plugin.h"
#include "shell/plugins/status_notifier.h"
#include "shell/plugins/taskbar_progress.h"
#include "shell/plugins/tray_plugin.h"

namespace sarvo::shell {
namespace {

using namespace nwk;

// A script function that records its calls.
class Recorder final : public CDispatchBase {
 public:
  // The new object's reference belongs to the caller, so each test gives it back with one Release
  // at its end.
  static Recorder* New() { return new Recorder(); }
  std::vector<std::vector<std::u16string>> calls;  // arguments as text

 protected:
  // The member number and the flags are ignored, so whatever way the plug-in calls the object
  // counts as one call. Arguments are turned into text, which lets the tests compare them as plain
  // strings.
  HRESULT OnInvoke(DISPID, WORD, DISPPARAMS* params, VARIANT*) override {
    CArgs args(params);
    std::vector<std::u16string> call;
    for (UINT i = 0; i < args.count(); ++i) {
      VARIANT t;
      VariantInit(&t);
      if (SUCCEEDED(VariantChangeType(&t, &args[i], 0, VT_BSTR))) {
        // The length comes from the BSTR itself, so a zero character inside the text would not cut
        // it short.
        call.emplace_back(t.bstrVal, SysStringLen(t.bstrVal));
      } else {
        // An argument without a text form still takes its place in the list, so the number of
        // arguments stays right.
        call.emplace_back(u"?");
      }
      VariantClear(&t);
    }
    calls.push_back(call);
    return S_OK;
  }
};

// A core whose window is a message window; paths resolve to themselves.
class FakeCore final : public ICore {
 public:
  // The core only borrows the window; the test that made the window destroys it.
  explicit FakeCore(HWND window) : m_window(window) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown) {
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are constant because the core is a fixture member or a local variable: no Release
  // may ever delete it, however often a plug-in takes and drops references.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateBrowserWindow(BSTR, VARIANT_BOOL, VARIANT*, VARIANT*, IDispatch**) override {
    return E_NOTIMPL;
  }
  HWND GetWindowHandle() override { return m_window; }
  HRESULT GetPlugin(BSTR, IDispatch**) override { return E_NOTIMPL; }
  // The result is a fresh string that the caller must free, never the argument itself.
  HRESULT ResolvePath(BSTR path, BSTR* resolved) override {
    *resolved = SysAllocStringLen(path, SysStringLen(path));
    return S_OK;
  }
  HRESULT CreateObject(BSTR, IDispatch**) override { return E_NOTIMPL; }

 private:
  HWND m_window;
};

// The address of a static int serves as a browser pointer that is not null. There is no object
// behind it, so a plug-in under test may keep or compare the pointer but must not call through it.
IWebBrowser2* SomeBrowser() {
  static int browser;
  return reinterpret_cast<IWebBrowser2*>(&browser);
}

// Calls a member by name; the result (cleared by the caller) and the HRESULT.
HRESULT CallMember(IDispatch* object, const char16_t* name, std::vector<VARIANT> args,
                   VARIANT* result, WORD flags = DISPATCH_METHOD) {
  // GetIDsOfNames needs the name only during the call, so the string is freed before the result is
  // looked at.
  BSTR b = SysAllocString(name);
  LPOLESTR names[1] = {b};
  DISPID id = 0;
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  SysFreeString(b);
  if (FAILED(hr)) return hr;
  // DISPPARAMS holds its arguments last first: for enable("eject", true) the entry at index 0 is
  // true and the one at index 1 is "eject". The copies are shallow and share strings and objects
  // with args, so only args is cleared later.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  // In a property put the new value has to be marked as the named argument DISPID_PROPERTYPUT;
  // automation servers expect this form.
  if (flags & DISPATCH_PROPERTYPUT) {
    params.rgdispidNamedArgs = &put;
    params.cNamedArgs = 1;
  }
  if (result) VariantInit(result);
  hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, nullptr,
                      nullptr);
  // The call uses up the arguments it was given. A caller that wants to keep an object must add a
  // reference before putting it into a VARIANT, as Obj and PutCallback do.
  for (VARIANT& v : args) VariantClear(&v);
  return hr;
}

// Creates a plug-in and initializes it with the core and the placeholder browser, as every test
// needs it. The returned reference is the caller's to release.
IPlugin* NewPlugin(HRESULT (*factory)(REFIID, void**), ICore* core) {
  IPlugin* plugin = nullptr;
  EXPECT_EQ(factory(IID_IPlugin, reinterpret_cast<void**>(&plugin)), S_OK);
  EXPECT_EQ(plugin->Initialize(core, SomeBrowser()), S_OK);
  return plugin;
}

// QueryInterface adds a reference, so the result is released separately from the pointer it was
// asked from.
IDispatch* AsDispatch(IUnknown* u) {
  IDispatch* d = nullptr;
  u->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d));
  return d;
}

// ---- menus ----

class MenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_plugin = NewPlugin(CreateMenuPlugin, &m_core);
    m_menu = AsDispatch(m_plugin);
    // The chosen item is remembered outside the fixture, so it is reset here to keep one test's
    // choice from reaching the next.
    ForgetChosenMenuItem();
  }
  // Both references to the plug-in are dropped while its window still exists; the window goes
  // last.
  void TearDown() override {
    m_menu->Release();
    m_plugin->Release();
    m_window.Destroy();
  }

  // Without a kind the call carries no argument at all, which tests the default kind. The
  // reference in the result passes to the caller, who releases the menu.
  IDispatch* Create(const char16_t* kind = nullptr) {
    VARIANT r;
    std::vector<VARIANT> args;
    if (kind) args.push_back(MakeBstrVariant(kind));
    EXPECT_EQ(CallMember(m_menu, u"createMenu", args, &r), S_OK);
    EXPECT_EQ(r.vt, VT_DISPATCH);
    return r.pdispVal;
  }

  // appendMenu with a description made of (name, value) pairs.
  static bool Append(IDispatch* menu, std::vector<std::pair<const char16_t*, VARIANT>> props) {
    CObject* d = CObject::New();
    // Each value is cleared once the description has taken it, so Append uses up the values in
    // props. With Obj(x) the caller's own reference to x is untouched.
    for (auto& [name, value] : props) {
      d->Put(name, value);
      VariantClear(&value);
    }
    VARIANT r;
    // Two references are needed here: the argument's, which CallMember clears, and this function's
    // own, released after the call.
    d->AddRef();
    EXPECT_EQ(CallMember(menu, u"appendMenu", {MakeDispatchVariant(d)}, &r), S_OK);
    d->Release();
    // A refused item shows as a false result while the call itself still succeeds with S_OK, so
    // callers test this value and not an HRESULT.
    return r.vt == VT_BOOL && r.boolVal == VARIANT_TRUE;
  }
  // Wraps an object for use as an argument. The added reference is the one that CallMember or
  // Append later clears.
  static VARIANT Obj(IDispatch* object) {
    object->AddRef();
    return MakeDispatchVariant(object);
  }
  static int32_t Count(IDispatch* menu) {
    VARIANT r;
    EXPECT_EQ(CallMember(menu, u"getItemCount", {}, &r), S_OK);
    return r.lVal;
  }

  // The window must stay declared before the core: members are initialized in declaration order,
  // and the core reads the window's handle.
  CMessageWindow m_window;
  FakeCore m_core{m_window.handle()};
  IPlugin* m_plugin = nullptr;
  IDispatch* m_menu = nullptr;
};

TEST_F(MenuTest, CreateMenuKindsAndErrors) {
  VARIANT r;
  // An unknown kind and an argument of the wrong type give different errors: E_NOTIMPL for the
  // text "bogus", E_INVALIDARG for a number.
  EXPECT_EQ(CallMember(m_menu, u"createMenu", {MakeBstrVariant(u"bogus")}, &r), E_NOTIMPL);
  EXPECT_EQ(CallMember(m_menu, u"createMenu", {MakeI4Variant(1)}, &r), E_INVALIDARG);
  // With no place for the result the new menu could not be handed over, so the call is refused.
  EXPECT_EQ(CallMember(m_menu, u"createMenu", {}, nullptr), E_INVALIDARG);
  EXPECT_EQ(CallMember(m_menu, u"createMenu", {}, &r, DISPATCH_PROPERTYGET), E_NOTIMPL);
  // The kind is matched without regard to case; another test creates the same bar with
  // "windowMenu".
  IDispatch* bar = Create(u"WINDOWMENU");
  EXPECT_TRUE(Append(bar, {{u"name", MakeBstrVariant(u"File")}}));
  // The bar has an item by now, so the false result comes from its kind and not from its being
  // empty.
  EXPECT_EQ(CallMember(bar, u"popup", {}, &r), S_OK);
  EXPECT_EQ(r.boolVal, VARIANT_FALSE) << "a menu bar does not pop up";
  IDispatch* empty = Create();
  EXPECT_EQ(CallMember(empty, u"popup", {}, &r), S_OK);
  EXPECT_EQ(r.boolVal, VARIANT_FALSE) << "an empty menu does not pop up";
  EXPECT_EQ(CallMember(empty, u"popup", {}, &r, DISPATCH_PROPERTYGET), E_NOTIMPL);
  bar->Release();
  empty->Release();
}

TEST_F(MenuTest, SubMenuCyclesAreRefused) {
  // top > mid > leaf; neither leaf itself nor an ancestor may open from leaf.
  IDispatch* top = Create();
  IDispatch* mid = Create();
  IDispatch* leaf = Create();
  // The chain is built from the bottom: mid already holds leaf when top takes mid. The refusals
  // below therefore have to look through more than one level.
  ASSERT_TRUE(Append(mid, {{u"name", MakeBstrVariant(u"leaf")}, {u"subMenu", Obj(leaf)}}));
  ASSERT_TRUE(Append(top, {{u"name", MakeBstrVariant(u"mid")}, {u"subMenu", Obj(mid)}}));
  // Three loops are tried: leaf in itself, leaf opening its grandparent top, and mid opening its
  // parent top. A menu that reached itself would make any recursive walk over its items endless.
  EXPECT_FALSE(Append(leaf, {{u"name", MakeBstrVariant(u"self")}, {u"subMenu", Obj(leaf)}}));
  EXPECT_FALSE(Append(leaf, {{u"name", MakeBstrVariant(u"up")}, {u"subMenu", Obj(top)}}));
  EXPECT_FALSE(Append(mid, {{u"name", MakeBstrVariant(u"up")}, {u"subMenu", Obj(top)}}));
  // A refused append leaves no item behind: leaf stays empty and mid keeps just its link to leaf.
  EXPECT_EQ(Count(leaf), 0);
  EXPECT_EQ(Count(mid), 1);
  // The same sub-menu twice, and under two parents, is no cycle.
  EXPECT_TRUE(Append(top, {{u"name", MakeBstrVariant(u"leaf again")}, {u"subMenu", Obj(leaf)}}));
  EXPECT_TRUE(Append(top, {{u"name", MakeBstrVariant(u"leaf again")}, {u"subMenu", Obj(leaf)}}));
  // A search for a number nobody has ends.
  IMenu* menu = nullptr;
  // At this point leaf can be reached from top by three paths, once through mid and twice
  // directly, so the search may meet it repeatedly and still has to finish.
  ASSERT_EQ(top->QueryInterface(IID_IMenu, reinterpret_cast<void**>(&menu)), S_OK);
  EXPECT_EQ(menu->RunCommand(1), S_FALSE);
  menu->Release();
  // Something that is not a menu object does not open as one.
  CObject* other = CObject::New();
  // The refusal must come from the object's type, since the description is otherwise complete.
  EXPECT_FALSE(Append(top, {{u"name", MakeBstrVariant(u"x")}, {u"subMenu", Obj(other)}}));
  other->Release();
  top->Release();
  mid->Release();
  leaf->Release();
}

TEST_F(MenuTest, CommandIdsAreSharedAndThirdLevelItemsRunWithTheirContext) {
  Recorder* cb = Recorder::New();
  Recorder* plain = Recorder::New();
  IDispatch* first = Create();
  // Reading the next number does not use it up; only appending does. All numbers below are counted
  // from this value, as earlier tests have already moved the counter.
  const uint32_t start = NextMenuCommandId();
  // These five items take start to start + 4, so the item "deep" gets start + 5.
  for (int i = 0; i < 5; ++i) {
    Append(first, {{u"name", MakeBstrVariant(u"n")}, {u"callback", Obj(plain)}});
  }
  IDispatch* top = Create();
  IDispatch* l2 = Create();
  IDispatch* l3 = Create();
  ASSERT_TRUE(Append(l3, {{u"name", MakeBstrVariant(u"deep")},
                          {u"callback", Obj(cb)},
                          {u"context", MakeBstrVariant(u"ctx:3")}}));
  // Five items in one menu and one in another: the next free number is start + 6.
  EXPECT_EQ(NextMenuCommandId(), start + 6) << "the counter is shared by all menus";
  ASSERT_TRUE(Append(l2, {{u"name", MakeBstrVariant(u"l3")}, {u"subMenu", Obj(l3)}}));
  ASSERT_TRUE(Append(top, {{u"name", MakeBstrVariant(u"l2")}, {u"subMenu", Obj(l2)}}));
  ASSERT_TRUE(Append(top, {{u"name", MakeBstrVariant(u"plain")}, {u"callback", Obj(plain)}}));
  // A failing append takes a number too.
  EXPECT_FALSE(Append(top, {{u"name", MakeBstrVariant(u"")}}));
  // The numbers run on: "l3" has start + 6, "l2" start + 7, "plain" start + 8, and the refused
  // item with the empty name used start + 9.
  EXPECT_EQ(NextMenuCommandId(), start + 10);

  IMenu* menu = nullptr;
  ASSERT_EQ(top->QueryInterface(IID_IMenu, reinterpret_cast<void**>(&menu)), S_OK);
  // The item sits two levels below the menu that is asked, so RunCommand has to search the
  // sub-menus. It takes 16 bits, as many as WM_COMMAND carries for a menu item, hence the cast.
  EXPECT_EQ(menu->RunCommand(static_cast<uint16_t>(start + 5)), S_OK);
  ASSERT_EQ(cb->calls.size(), 1u);
  EXPECT_EQ(cb->calls[0], std::vector<std::u16string>{u"ctx:3"});
  // The same callback also hangs on the five items of the first menu; exactly one call shows that
  // only the item asked for ran.
  EXPECT_EQ(menu->RunCommand(static_cast<uint16_t>(start + 8)), S_OK);
  ASSERT_EQ(plain->calls.size(), 1u);
  EXPECT_TRUE(plain->calls[0].empty()) << "no context: no arguments";
  // S_FALSE means that the number was not found below this menu. It does exist, but in the menu
  // first, which top does not lead to.
  EXPECT_EQ(menu->RunCommand(static_cast<uint16_t>(start)), S_FALSE) << "another menu's item";
  menu->Release();
  for (IDispatch* d : {first, top, l2, l3}) d->Release();
  cb->Release();
  plain->Release();
}

TEST_F(MenuTest, GetSubMenuAndEnableTakeTheFirstMatchIgnoringCase) {
  IDispatch* top = Create();
  IDispatch* a = Create();
  IDispatch* b = Create();
  // Two names that differ only in case may stand side by side. Position decides between them, so
  // "DISK" finds a and never b.
  Append(top, {{u"name", MakeBstrVariant(u"Disk")}, {u"subMenu", Obj(a)}});
  Append(top, {{u"name", MakeBstrVariant(u"disk")}, {u"subMenu", Obj(b)}});
  Append(top, {{u"name", MakeBstrVariant(u"Eject")}});
  VARIANT r;
  EXPECT_EQ(CallMember(top, u"getSubMenu", {MakeBstrVariant(u"DISK")}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_DISPATCH);
  EXPECT_EQ(r.pdispVal, a);
  // The result holds a reference of its own to the sub-menu, apart from the one this test holds in
  // a.
  VariantClear(&r);
  // A name that is not found is no error: the call succeeds and the result stays empty.
  EXPECT_EQ(CallMember(top, u"getSubMenu", {MakeBstrVariant(u"none")}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_EMPTY);
  EXPECT_EQ(CallMember(top, u"enable", {MakeBstrVariant(u"eject"), MakeBoolVariant(true)}, &r),
            S_OK);
  EXPECT_EQ(r.boolVal, VARIANT_TRUE);
  // An empty name matches no item, so nothing is enabled and the answer is false.
  EXPECT_EQ(CallMember(top, u"enable", {MakeBstrVariant(u""), MakeBoolVariant(true)}, &r), S_OK);
  EXPECT_EQ(r.boolVal, VARIANT_FALSE);
  // The flag must be a real boolean; the number 1 is not accepted in its place.
  EXPECT_EQ(CallMember(top, u"enable", {MakeBstrVariant(u"eject"), MakeI4Variant(1)}, &r),
            E_INVALIDARG);
  for (IDispatch* d : {top, a, b}) d->Release();
}

// Menus rebuilt on every right click push the shared counter past 16 bits:
// a menu-bar item whose number equals an older item's in its low 16 bits
// must run itself, not the older item.
TEST_F(MenuTest, ChosenMenuBarItemRunsAsItselfAfterNumbersWrap) {
  Recorder* old_cb = Recorder::New();
  Recorder* new_cb = Recorder::New();
  IDispatch* bar = Create(u"windowMenu");
  IDispatch* file = Create();
  ASSERT_TRUE(Append(bar, {{u"name", MakeBstrVariant(u"File")}, {u"subMenu", Obj(file)}}));
  // This is the number the item "Old" is about to take.
  const uint32_t old_id = NextMenuCommandId();
  ASSERT_TRUE(Append(file, {{u"name", MakeBstrVariant(u"Old")}, {u"callback", Obj(old_cb)}}));
  {
    IDispatch* scratch = Create();
    // Each separator uses up one number. Old took old_id, so after 65535 separators the counter
    // stands at old_id + 65536. With old_id 12 the item "New" gets 65548, and 65548 & 0xFFFF is 12
    // again.
    while ((NextMenuCommandId() & 0xFFFF) != (old_id & 0xFFFF)) {
      Append(scratch, {{u"separator", MakeBoolVariant(true)}});
    }
    // Releasing the menu does not turn the counter back, so the next item still gets the colliding
    // number.
    scratch->Release();
  }
  ASSERT_TRUE(Append(file, {{u"name", MakeBstrVariant(u"New")}, {u"callback", Obj(new_cb)}}));

  // The window plug-in's part: WM_COMMAND runs the command of its menu.
  IMenu* menu = nullptr;
  ASSERT_EQ(bar->QueryInterface(IID_IMenu, reinterpret_cast<void**>(&menu)), S_OK);
  struct Hook {
    IMenu* menu;
    std::vector<WPARAM> commands;
  } hook{menu, {}};
  // The lambda captures nothing and gets its state through the context pointer. The hook therefore
  // has to outlive every Pump below, and the menu pointer in it must not be released before the
  // last one.
  m_window.AddSubclass(
      [](void* c, UINT_MSG msg, WPARAM w, LPARAM, bool* handled) -> LRESULT {
        auto* h = static_cast<Hook*>(c);
        if (msg != WM_COMMAND) return 0;
        // The raw value is kept to show below which number really travelled in the message.
        h->commands.push_back(w);
        *handled = h->menu->RunCommand(static_cast<uint16_t>(w)) == S_OK;
        return 0;
      },
      &hook);
  // Choosing an item only posts WM_COMMAND; the callback runs when Pump delivers that message, and
  // the count of 1 shows that nothing else was posted.
  ASSERT_TRUE(ActivateMenuItemForTest(bar, u"New"));
  EXPECT_EQ(m_window.Pump(1000), 1);
  ASSERT_EQ(hook.commands.size(), 1u);
  // The message carries just the shared 16 bits, so it cannot tell the two items apart. Which one
  // was chosen has to be known from elsewhere.
  EXPECT_EQ(hook.commands[0], old_id & 0xFFFF);
  EXPECT_EQ(new_cb->calls.size(), 1u) << "the chosen item ran";
  EXPECT_EQ(old_cb->calls.size(), 0u) << "not the older item with the same 16-bit number";
  // The older one, chosen itself, still runs.
  ASSERT_TRUE(ActivateMenuItemForTest(bar, u"Old"));
  m_window.Pump(1000);
  EXPECT_EQ(old_cb->calls.size(), 1u);
  EXPECT_EQ(new_cb->calls.size(), 1u);
  menu->Release();
  bar->Release();
  file->Release();
  old_cb->Release();
  new_cb->Release();
}

// ---- hot keys ----

TEST(HotkeyTextTest, ParsesModifiersAndKeys) {
  // Function keys count up from F1 = 112, so F5 is 112 + 4 = 116 and F12 is 123; F0 and F13 lie
  // outside the range. A key alone is valid with no modifiers, but a modifier needs a key after
  // it. "!" stands for the key that bears it, the digit 1.
  struct Case {
    const char16_t* text;
    bool ok;
    unsigned mods;
    unsigned vk;
  } cases[] = {
      {u"ctrl+alt+f5", true, kModControl | kModAlt, 116},
      {u"CTRL+Shift+F12", true, kModControl | kModShift, 123},
      {u"ctrl+a", true, kModControl, 65},
      {u"win+E", true, kModWin, 69},
      {u"alt+pause", true, kModAlt, 3},
      {u"shift+PageDown", true, kModShift, 34},
      {u"ctrl+!", true, kModControl, '1'},
      {u"ctrl+-", true, kModControl, 0xBD},
      {u"controlx+esc", false, 0, 0},
      {u"ctrlx+esc", true, kModControl, 27},
      {u"f1", true, 0, 112},
      {u"ctrl+foo", false, 0, 0},
      {u"hyper+a", false, 0, 0},
      {u"ctrl+", false, 0, 0},
      {u"ctrl+f13", false, 0, 0},
      {u"ctrl+f0", false, 0, 0},
      {u"ctrl+\u00e9", false, 0, 0},
      {u"", false, 0, 0},
  };
  for (const Case& c : cases) {
    // The start value 99 occurs in no expected result, so an output that the parser forgets to set
    // is noticed, even where 0 is expected.
    unsigned mods = 99, vk = 99;
    const bool ok = ParseHotkey(c.text, &mods, &vk);
    EXPECT_EQ(ok, c.ok) << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
    // The outputs are compared only after a success; for refused text the test makes no demand on
    // what they hold.
    if (ok && c.ok) {
      EXPECT_EQ(mods, c.mods);
      EXPECT_EQ(vk, c.vk);
    }
  }
  // The way back, from key code to X11 keysym. Letters give the lower-case keysym, and a code
  // without a keysym gives 0.
  EXPECT_EQ(KeysymOfVk(116), static_cast<unsigned long>(XK_F5));
  EXPECT_EQ(KeysymOfVk('A'), static_cast<unsigned long>(XK_a));
  EXPECT_EQ(KeysymOfVk(3), static_cast<unsigned long>(XK_Pause));
  EXPECT_EQ(KeysymOfVk(0xBD), static_cast<unsigned long>(XK_minus));
  EXPECT_EQ(KeysymOfVk(0xFF), 0ul);
}

class FakeHotkeys final : public IHotkeySystem {
 public:
  struct Reg {
    HWND window;
    int id;
    unsigned mods;
    unsigned vk;
  };
  bool Register(HWND window, int id, unsigned mods, unsigned vk) override {
    // The attempt is noted before the refusal, so the list also shows numbers spent on keys that
    // were not granted.
    attempts.push_back(id);
    if (refuse) return false;
    regs.push_back({window, id, mods, vk});
    return true;
  }
  bool Unregister(HWND window, int id) override {
    for (auto it = regs.begin(); it != regs.end(); ++it) {
      // The window and the number must both match, since another window may use the same number.
      if (it->window == window && it->id == id) {
        // Erasing makes the iterator invalid, so the function returns at once and does not go on
        // with the loop.
        regs.erase(it);
        return true;
      }
    }
    return false;
  }
  void UnregisterAll(HWND window) override {
    ++all_calls;
    std::erase_if(regs, [&](const Reg& r) { return r.window == window; });
  }
  // When set, Register behaves as if another program already held the key.
  bool refuse = false;
  int all_calls = 0;
  std::vector<int> attempts;
  std::vector<Reg> regs;
};

TEST(HotkeyPluginTest, SetClearAndTheHotkeyMessage) {
  FakeHotkeys keys;
  // The plug-in reaches this object through a global pointer. It is declared outside the inner
  // block so that it is still there when the window is destroyed and the keys are given back.
  SetHotkeySystemForTest(&keys);
  {
    CMessageWindow window;
    FakeCore core(window.handle());
    IPlugin* plugin = NewPlugin(CreateHotkeyPlugin, &core);
    IDispatch* hotkey = AsDispatch(plugin);
    Recorder* cb = Recorder::New();
    auto set = [&](const char16_t* text, std::vector<VARIANT> extra = {}) {
      std::vector<VARIANT> args{MakeBstrVariant(text), MakeDispatchVariant(cb)};
      // CallMember clears its arguments, so each call needs a reference of its own to the
      // callback.
      cb->AddRef();
      for (VARIANT& v : extra) args.push_back(v);
      VARIANT r;
      EXPECT_EQ(CallMember(hotkey, u"set", args, &r), S_OK);
      return r.boolVal == VARIANT_TRUE;
    };
    EXPECT_TRUE(set(u"ctrl+alt+f5", {MakeBstrVariant(u"ctx")}));
    ASSERT_EQ(keys.regs.size(), 1u);
    EXPECT_EQ(keys.regs[0].mods, kModControl | kModAlt);
    EXPECT_EQ(keys.regs[0].vk, 116u);
    EXPECT_EQ(keys.regs[0].id, 1000);
    // The comparison ignores case. Neither this try nor the unknown key after it reaches the
    // hot-key system, as the list of attempts below shows.
    EXPECT_FALSE(set(u"CTRL+ALT+F5")) << "bound already";
    EXPECT_FALSE(set(u"ctrl+foo"));
    keys.refuse = true;  // another program holds it
    EXPECT_FALSE(set(u"ctrl+b"));
    keys.refuse = false;
    EXPECT_TRUE(set(u"ctrl+a"));
    // The first key took 1000, the refused ctrl+b 1001 and ctrl+a 1002.
    EXPECT_EQ(keys.attempts, (std::vector<int>{1000, 1001, 1002})) << "a refused try takes a number";

    // WM_HOTKEY: lParam holds the modifiers and the key.
    window.PostMessage(WM_HOTKEY, 1000, kModControl | kModAlt | (116 << 16));
    // Neither the number nor the combination belongs to a bound key, so the callback must not run
    // a second time.
    window.PostMessage(WM_HOTKEY, 5, kModShift | (116 << 16));  // not bound: passed on
    window.Pump(1000);
    ASSERT_EQ(cb->calls.size(), 1u);
    EXPECT_EQ(cb->calls[0], std::vector<std::u16string>{u"ctx"});

    VARIANT r;
    EXPECT_EQ(CallMember(hotkey, u"clear", {MakeBstrVariant(u"ctrl+alt+f5")}, &r), S_OK);
    EXPECT_EQ(r.boolVal, VARIANT_TRUE);
    // Clearing a key that is no longer bound is not an error; the result just says that nothing
    // was cleared.
    EXPECT_EQ(CallMember(hotkey, u"clear", {MakeBstrVariant(u"ctrl+alt+f5")}, &r), S_OK);
    EXPECT_EQ(r.boolVal, VARIANT_FALSE);
    EXPECT_TRUE(set(u"ctrl+alt+f5")) << "free again";
    // A call with too few arguments and a call with wrong types are told apart by their errors.
    EXPECT_EQ(CallMember(hotkey, u"set", {MakeBstrVariant(u"ctrl+a")}, &r), E_NOTIMPL);
    EXPECT_EQ(CallMember(hotkey, u"set", {MakeI4Variant(1), MakeI4Variant(2)}, &r),
              E_INVALIDARG);

    hotkey->Release();
    plugin->Release();  // the keys stay until the window goes
    // The two keys left are ctrl+a and ctrl+alt+f5, which was bound anew after the clear.
    EXPECT_EQ(keys.regs.size(), 2u);
    window.Destroy();
    // The window's end gives back all its keys in one call, not key by key.
    EXPECT_EQ(keys.all_calls, 1);
    EXPECT_TRUE(keys.regs.empty());
    cb->Release();
  }
  // The pointer to the local object is taken back, or later code would use it after its end.
  SetHotkeySystemForTest(nullptr);
}

// ---- tray ----

class FakeArea final : public INotifyArea {
 public:
  // The log is kept apart from the area because the plug-in holds the area object, while the test
  // has to read the entries whenever it likes.
  struct Log {
    std::vector<std::u16string> adds;
    int deletes = 0;
    int icon_width = 0;
  };
  explicit FakeArea(Log* log) : m_log(log) {}
  HRESULT Add(const std::u16string& tip, GdkPixbuf* icon) override {
    m_log->adds.push_back(tip);
    // A width of 0 stands for an area that was given no icon.
    m_log->icon_width = icon ? gdk_pixbuf_get_width(icon) : 0;
    return S_OK;
  }
  void Delete() override { ++m_log->deletes; }

 private:
  Log* m_log;
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a string constant.
    char tmpl[] = "/tmp/sarvo-tray-unit-XXXXXX";
    m_dir = mkdtemp(tmpl);
    m_icon = m_dir + "/icon.png";
    // The picture is 48 pixels wide, more than the tray shows, so a missing reduction to 16 would
    // be seen.
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 48, 48);
    gdk_pixbuf_fill(p, 0xff0000ff);
    ASSERT_TRUE(gdk_pixbuf_save(p, m_icon.c_str(), "png", nullptr, nullptr));
    g_object_unref(p);
    // The factory has to be in place before the plug-in can show an icon. It captures the fixture,
    // so TearDown removes it while the fixture still exists.
    SetNotifyAreaFactoryForTest([this](HWND) { return new FakeArea(&m_log); });
    m_plugin = NewPlugin(CreateTrayPlugin, &m_core);
    m_tray = AsDispatch(m_plugin);
  }
  void TearDown() override {
    m_tray->Release();
    m_plugin->Release();
    m_window.Destroy();
    SetNotifyAreaFactoryForTest(nullptr);
    RemoveFolderTree(m_dir);
  }
  // The path is widened character by character, which is right only for plain ASCII paths such as
  // the ones made here.
  HRESULT AddTray(const std::u16string& tip, const std::string& icon) {
    VARIANT r;
    return CallMember(m_tray, u"addTray",
                      {MakeBstrVariant(tip), MakeBstrVariant(std::u16string(icon.begin(), icon.end()))},
                      &r);
  }
  void PutCallback(const char16_t* name, Recorder* cb) {
    // The argument's reference is cleared by CallMember, so the test keeps its own and can release
    // it at the end.
    cb->AddRef();
    EXPECT_EQ(CallMember(m_tray, name, {MakeDispatchVariant(cb)}, nullptr, DISPATCH_PROPERTYPUT),
              S_OK);
  }

  std::string m_dir, m_icon;
  FakeArea::Log m_log;
  CMessageWindow m_window;
  FakeCore m_core{m_window.handle()};
  IPlugin* m_plugin = nullptr;
  IDispatch* m_tray = nullptr;
};

TEST_F(TrayTest, ClicksReachTheirCallbacks) {
  ASSERT_EQ(AddTray(u"tip", m_icon), S_OK);
  EXPECT_EQ(m_log.adds, std::vector<std::u16string>{u"tip"});
  EXPECT_EQ(m_log.icon_width, 16) << "the small icon size";
  Recorder* click = Recorder::New();
  Recorder* dbl = Recorder::New();
  Recorder* right = Recorder::New();
  PutCallback(u"onClick", click);
  PutCallback(u"onDbClick", dbl);
  // No right-click callback yet: a right click does nothing.
  m_window.PostMessage(kTrayMessage, kTrayIconId, WM_RBUTTONUP);
  m_window.Pump(1000);
  PutCallback(u"onRClick", right);
  // Of these five messages two are left clicks, one is a double click and one a right click; 0x201
  // must reach no callback. The counts below follow from that.
  for (LPARAM l : {WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP, WM_RBUTTONUP, 0x201u}) {
    m_window.PostMessage(kTrayMessage, kTrayIconId, l);
  }
  m_window.PostMessage(kTrayMessage, 7, WM_LBUTTONUP);  // another icon's: answered -1
  m_window.Pump(1000);
  EXPECT_EQ(click->calls.size(), 2u);
  EXPECT_EQ(dbl->calls.size(), 1u);
  ASSERT_EQ(right->calls.size(), 1u);
  EXPECT_TRUE(right->calls[0].empty()) << "called without arguments";
  for (Recorder* r : {click, dbl, right}) r->Release();
}

TEST_F(TrayTest, TaskbarCreatedAddsAShownIconAgainOnly) {
  ASSERT_EQ(AddTray(u"tip", m_icon), S_OK);
  // kTaskbarCreated tells that the notification area was made anew, and with it the icons in it
  // were lost. The plug-in must therefore add its icon again with the same tip.
  m_window.PostMessage(kTaskbarCreated, 0, 0);
  m_window.Pump(1000);
  EXPECT_EQ(m_log.adds, (std::vector<std::u16string>{u"tip", u"tip"}));
  VARIANT r;
  EXPECT_EQ(CallMember(m_tray, u"hide", {}, &r), S_OK);
  EXPECT_EQ(m_log.deletes, 1);
  m_window.PostMessage(kTaskbarCreated, 0, 0);
  m_window.Pump(1000);
  EXPECT_EQ(m_log.adds.size(), 2u) << "a hidden icon stays hidden";
  // After hide the tip and the icon are still known, so show needs no arguments and leads to a
  // third Add.
  EXPECT_EQ(CallMember(m_tray, u"show", {}, &r), S_OK);
  EXPECT_EQ(m_log.adds.size(), 3u);
}

TEST_F(TrayTest, AMissingIconFailsTheCall) {
  // The reason from the file system is passed on as an HRESULT, and the area is not touched before
  // the icon has loaded.
  EXPECT_EQ(AddTray(u"tip", m_dir + "/none.png"), HresultFromErrno(ENOENT));
  EXPECT_TRUE(m_log.adds.empty());
  VARIANT r;
  EXPECT_EQ(CallMember(m_tray, u"show", {}, &r), S_OK) << "show never fails";
  EXPECT_TRUE(m_log.adds.empty());
  EXPECT_EQ(CallMember(m_tray, u"addTray", {MakeI4Variant(3)}, &r), E_INVALIDARG);
  // A callback must be an object; a number is refused when it is set, not first when a click
  // arrives.
  EXPECT_EQ(CallMember(m_tray, u"onClick", {MakeI4Variant(3)}, nullptr, DISPATCH_PROPERTYPUT),
            E_INVALIDARG);
}

TEST(TrayTipTest, AtMost127UnitsAndNoHalfPair) {
  EXPECT_EQ(TrayTip(u"short"), u"short");
  const std::u16string long_tip(200, u'x');
  EXPECT_EQ(TrayTip(long_tip).size(), 127u);
  // The emoji takes two units, here the 127th and the 128th. A cut at 127 would leave half a pair,
  // so the whole pair is dropped and 126 units remain.
  std::u16string pair(126, u'x');
  pair += u"\U0001F600tail";
  EXPECT_EQ(TrayTip(pair), std::u16string(126, u'x'));
}

TEST(TrayBusTest, RootUsesTheDesktopUsersBusOnlyWhenItIsTheirs) {
  char tmpl[] = "/tmp/sarvo-bus-unit-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  const std::string folder = root + "/4242";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string path = folder + "/bus";
  // bind alone creates the socket file and nothing ever listens on it, so the cases also show that
  // choosing a bus needs no connection.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Only root can give the socket to user 4242. Without that right the file belongs to the wrong
  // user, and every case then expects no address.
  const bool can_chown = geteuid() == 0 && lchown(path.c_str(), 4242, 4242) == 0;

  struct Case {
    uid_t euid;
    const char* pkexec;
    const char* sudo;
    bool user_bus;
  } cases[] = {
      {1000, nullptr, "4242", false},   // not root: its own bus
      {0, nullptr, nullptr, false},     // root without a desktop user
      {0, nullptr, "4242", true},
      {0, "4242", "77", true},          // PKEXEC_UID first
      {0, nullptr, "77", false},        // no bus for that user
      {0, nullptr, "0", false},         // never root's "desktop user"
  };
  // The user id is passed in as a parameter, so the cases for root can be tried by any user. In
  // the fourth case both variables are set: 4242 from pkexec wins over 77 from sudo, for which no
  // folder exists.
  for (const Case& c : cases) {
    const SessionBusChoice choice = ChooseSessionBus(c.euid, c.pkexec, c.sudo, root);
    const bool expect = c.user_bus && can_chown;
    EXPECT_EQ(!choice.address.empty(), expect) << c.euid << " " << (c.sudo ? c.sudo : "-");
    if (expect) {
      EXPECT_EQ(choice.address, "unix:path=" + path);
      EXPECT_EQ(choice.uid, 4242u);
    } else {
      // When no desktop user's bus is chosen, the uid stays that of the caller and the address is
      // empty.
      EXPECT_EQ(choice.uid, c.euid);
    }
  }
  if (can_chown) {
    // A socket someone else owns is not taken for the user's.
    ASSERT_EQ(lchown(path.c_str(), 4343, 4343), 0);
    EXPECT_TRUE(ChooseSessionBus(0, nullptr, "4242", root).address.empty());
  }
  close(fd);
  RemoveFolderTree(root);
}

// Every thread's real, effective and saved uid (from /proc).
std::vector<std::string> ThreadUids() {
  std::vector<std::string> out;
  // The kernel keeps one folder per thread here. The ids belong to the single thread, so a look at
  // the main thread alone would not be enough.
  GDir* dir = g_dir_open("/proc/self/task", 0, nullptr);
  if (dir == nullptr) return out;
  while (const char* name = g_dir_read_name(dir)) {
    gchar* text = nullptr;
    const std::string path = std::string("/proc/self/task/") + name + "/status";
    // A thread may end between the listing and this read; it is then left out.
    if (g_file_get_contents(path.c_str(), &text, nullptr, nullptr)) {
      // The line break in the search text ties the match to the start of a line. The copy begins
      // after the five characters "\nUid:" and ends before the next line break, giving
      // "\t0\t0\t0\t0" for a thread that is root throughout.
      const char* uid = strstr(text, "\nUid:");
      if (uid) out.emplace_back(uid + 5, strchr(uid + 1, '\n'));
      g_free(text);
    }
  }
  g_dir_close(dir);
  return out;
}

// A desktop user's session bus: its socket at <root>/<uid>/bus, owned by
// that user, as on a desktop under /run/user. The daemon runs as root and
// lets any user in; the bus looks the user up, so a system account that
// every Debian has stands in. Root only.
class UserBus {
 public:
  // Empty when it cannot run here (why).
  std::string Start() {
    if (geteuid() != 0) return "needs root";
    // The result points to storage that a later lookup may overwrite, so the uid is copied at
    // once.
    const passwd* pw = getpwnam("daemon");
    if (pw == nullptr || pw->pw_uid == 0) return "no user daemon";
    user = pw->pw_uid;
    gchar* found = g_find_program_in_path("dbus-daemon");
    if (found == nullptr) return "dbus-daemon missing";
    g_free(found);
    char tmpl[] = "/tmp/sarvo-userbus-XXXXXX";
    root = mkdtemp(tmpl);
    // mkdtemp makes a folder that only root may enter. Mode 0711 lets the user pass through to the
    // socket without being able to list the folder.
    if (chmod(root.c_str(), 0711) != 0) return "cannot open the folder to the user";
    const std::string dir = root + "/" + std::to_string(user);
    const std::string socket = dir + "/bus";
    if (mkdir(dir.c_str(), 0700) != 0) return "cannot make the user's folder";
    address = "unix:path=" + socket;
    const std::string config = root + "/bus.conf";
    const std::string text =
        "<busconfig><type>session</type><listen>" + address + "</listen>"
        "<auth>EXTERNAL</auth><policy context='default'><allow user='*'/>"
        "<allow send_destination='*' eavesdrop='true'/><allow eavesdrop='true'/>"
        "<allow own='*'/></policy></busconfig>";
    if (!g_file_set_contents(config.c_str(), text.c_str(), -1, nullptr)) return "no config";
    const std::string config_arg = "--config-file=" + config;
    // The daemon stays in the foreground, so the process started is the bus itself and can be
    // ended by its pid. It prints its address to standard output, which the pipe below reads.
    const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--nosyslog",
                          "--print-address=1", nullptr};
    const auto flags =
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL);
    if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr, flags, nullptr,
                                  nullptr, &m_pid, nullptr, &m_out, nullptr, nullptr)) {
      return "cannot start dbus-daemon";
    }
    char line[512] = {};
    // The read blocks until the daemon prints its address. By then the socket exists and its owner
    // can be changed; an end of output means that the daemon gave up.
    if (read(m_out, line, sizeof(line) - 1) <= 0) return "the user's bus did not start";
    // The daemon runs as root and so its socket belongs to root, which would not pass as the
    // user's bus. The folder has mode 0700 and must change owner too, or the user could not reach
    // the socket.
    if (lchown(socket.c_str(), user, user) != 0 || chown(dir.c_str(), user, user) != 0) {
      return "cannot give the socket to the user";
    }
    return "";
  }
  // This also runs after a Start that stopped halfway, so each step first checks that there is
  // something to undo.
  ~UserBus() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
      g_spawn_close_pid(m_pid);
    }
    if (m_out >= 0) close(m_out);
    if (!root.empty()) RemoveFolderTree(root);
  }

  uid_t user = 0;
  std::string root;     // the stand-in for /run/user
  std::string address;

 private:
  GPid m_pid = 0;
  int m_out = -1;
};

TEST(TrayBusTest, RootConnectsToTheUsersBusAsTheUserOnlyWhileConnecting) {
  UserBus user_bus;
  const std::string why = user_bus.Start();
  if (!why.empty()) GTEST_SKIP() << why;
  const uid_t user = user_bus.user;

  // The connection is made under the user's ids, because with EXTERNAL authentication the bus
  // takes the identity from the process at the other end of the socket.
  GDBusConnection* bus = ConnectSessionBusAs(user_bus.address, user);
  ASSERT_NE(bus, nullptr);
  EXPECT_EQ(getuid(), 0u);
  EXPECT_EQ(geteuid(), 0u);
  // The connection may bring worker threads with it, and none of them may be left with the user's
  // ids. The four numbers are the real, effective, saved and file system uid.
  for (const std::string& uids : ThreadUids()) {
    EXPECT_EQ(uids, "\t0\t0\t0\t0") << "a thread kept the user's ids";
  }
  // The bus itself is asked which user it recorded for this connection. That was fixed when
  // connecting, so it still names the user although the process is root again.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixUser", g_variant_new("(s)", g_dbus_connection_get_unique_name(bus)),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  guint32 seen = 0;
  g_variant_get(reply, "(u)", &seen);
  EXPECT_EQ(seen, user) << "the bus sees the desktop user";
  g_variant_unref(reply);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

// Sets environment variables for one test and puts them back.
class EnvGuard {
 public:
  ~EnvGuard() {
    // Putting values back in reverse order makes the oldest one win when a name was set twice.
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
      // A variable that was missing is removed again and not left empty, as programs may treat the
      // two differently.
      if (it->second.first) {
        setenv(it->first.c_str(), it->second.second.c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  void Set(const char* name, const char* value) {
    const char* old = getenv(name);
    // The old text is copied before the change, since setenv and unsetenv may make the pointer
    // from getenv invalid. A null value removes the variable.
    m_saved.push_back({name, {old != nullptr, old ? old : ""}});
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }

 private:
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> m_saved;
};

TEST(TaskbarProgressTest, RootShowsProgressOnTheDesktopUsersBus) {
  UserBus user_bus;
  const std::string why = user_bus.Start();
  if (!why.empty()) GTEST_SKIP() << why;
  // Root started from the user's desktop, without a session bus of its own.
  EnvGuard env;
  // PKEXEC_UID is the only hint left that points to a bus; with the other variables removed,
  // progress can reach the dock only by way of the desktop user.
  const std::string user = std::to_string(user_bus.user);
  env.Set("PKEXEC_UID", user.c_str());
  env.Set("SUDO_UID", nullptr);
  env.Set("DBUS_SESSION_BUS_ADDRESS", nullptr);
  env.Set("XDG_RUNTIME_DIR", nullptr);

  // A dock on the user's bus, listening for the launcher entry.
  GDBusConnection* dock = ConnectSessionBusAs(user_bus.address, user_bus.user);
  ASSERT_NE(dock, nullptr);
  // The start values differ from what is expected, so a field missing from the signal makes the
  // test fail.
  struct Seen {
    std::vector<std::string> uris;
    double progress = -1;
    bool visible = false;
  } seen;
  // The lambda captures nothing, as GLib needs a plain function pointer; the data pointer leads to
  // seen.
  auto on_update = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, gpointer data) {
    auto* s = static_cast<Seen*>(data);
    const gchar* uri = nullptr;
    GVariant* props = nullptr;
    // "&s" lends the text without a copy, so it is copied into the list, while "@a{sv}" gives a
    // reference that has to be dropped below.
    g_variant_get(parameters, "(&s@a{sv})", &uri, &props);
    s->uris.push_back(uri);
    g_variant_lookup(props, "progress", "d", &s->progress);
    // The lookup writes a gboolean, which is wider than bool, so it cannot write straight into the
    // field.
    gboolean visible = FALSE;
    g_variant_lookup(props, "progress-visible", "b", &visible);
    s->visible = visible;
    g_variant_unref(props);
  };
  const guint subscription = g_dbus_connection_signal_subscribe(
      dock, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_update, &seen, nullptr);
  // The match rule stands before the signal is sent.
  GVariant* ping = g_dbus_connection_call_sync(
      dock, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  // The reply itself does not matter. Subscribing does not wait for the bus, but messages of one
  // connection are handled in order, so an answered GetId means that the match rule is in force.
  if (ping) g_variant_unref(ping);
  {
    // The folder of the test's bus takes the place of /run/user, below which <uid>/bus is looked
    // for.
    CTaskbarProgress progress(user_bus.root);
    EXPECT_TRUE(progress.supported());
    // 3 of 4 has to arrive at the dock as the fraction 0.75, together with the flag that makes it
    // visible.
    progress.SetValue(3, 4);
    const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    // The signal is delivered only while the main context runs. The iteration does not block, so
    // the loop ends at the deadline even when nothing arrives, and progress stays alive until
    // then.
    while (seen.uris.empty() && g_get_monotonic_time() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(10000);
    }
  }
  ASSERT_EQ(seen.uris.size(), 1u) << "the dock saw the progress";
  EXPECT_EQ(seen.uris[0], "application://sarvo.desktop");
  EXPECT_DOUBLE_EQ(seen.progress, 0.75);
  EXPECT_TRUE(seen.visible);
  for (const std::string& uids : ThreadUids()) {
    EXPECT_EQ(uids, "\t0\t0\t0\t0") << "a thread kept the user's ids";
  }
  // The callback writes into a local variable, so the subscription ends before that variable does.
  g_dbus_connection_signal_unsubscribe(dock, subscription);
  g_dbus_connection_close_sync(dock, nullptr, nullptr);
  g_object_unref(dock);

  // Without a desktop user's bus and without a bus of its own: unsupported.
  env.Set("PKEXEC_UID", nullptr);
  CTaskbarProgress none(user_bus.root);
  EXPECT_FALSE(none.supported());
}

}  // namespace
}  // namespace sarvo::shell
