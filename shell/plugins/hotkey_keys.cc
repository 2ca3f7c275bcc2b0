// Hot-key parsing and the X registration: XGrabKey on the root window for
// every combination of Lock and NumLock with the wanted modifiers, inside an
// error trap (another program holding the key answers BadAccess); a GDK
// filter turns the grabbed key presses into WM_HOTKEY for the window.
#include "shell/plugins/hotkey_keys.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <vector>

#include "shell/plugins/desktop_messages.h"

namespace sarvo::shell {

namespace {

// Turns a hot-key text into modifier flags and a virtual key, maps that key to an X keysym, and
// grabs it on the root window for one program window. ParseHotkey and KeysymOfVk are plain
// conversions without shared state. CXHotkeys keeps a record of each successful grab in m_grabs,
// which the event filter searches to find the window that receives WM_HOTKEY. Register adds a
// record only after the X server has accepted the grabs, and the Unregister methods release both
// the grab and the record. HotkeySystem returns this implementation unless a test has put another
// in its place.
char16_t Lower(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// Only the text is folded to lower case, so prefix must be given in lower case. Text shorter than
// the prefix does not match.
bool StartsWithNoCase(const std::u16string& text, const char* prefix) {
  size_t i = 0;
  for (; prefix[i]; ++i) {
    if (i >= text.size() || Lower(text[i]) != static_cast<char16_t>(prefix[i])) return false;
  }
  return true;
}

// Equal length turns the prefix test into a comparison of the whole name.
bool EqualsNoCase(const std::u16string& text, const char* name) {
  return text.size() == strlen(name) && StartsWithNoCase(text, name);
}

struct NamedKey {
  const char* name;
  unsigned vk;
};
const NamedKey kNamedKeys[] = {
    {"esc", 27},   {"pause", 3},     {"print", 44},  {"scroll", 145}, {"insert", 45},
    {"delete", 46}, {"pageup", 33},  {"pagedown", 34}, {"home", 36},  {"end", 35},
    {"up", 38},    {"down", 40},     {"left", 37},   {"right", 39},   {"tab", 9},
    {"back", 8},   {"return", 13},
};

}  // namespace

// Letters of either case give the capital's code, so 'a' and 'A' both return 65. Shifted and
// unshifted signs of one key also agree: ';' and ':' both return 0xBA.
unsigned VkOfChar(char16_t c) {
  if (c >= u'a' && c <= u'z') return c - u'a' + 'A';
  if (c >= u'A' && c <= u'Z') return c;
  if (c >= u'0' && c <= u'9') return c;
  if (c == u' ') return 0x20;
  static const struct {
    const char16_t* chars;
    unsigned vk;
  } kKeys[] = {
      {u")", '0'}, {u"!", '1'}, {u"@", '2'}, {u"#", '3'}, {u"$", '4'},
      {u"%", '5'}, {u"^", '6'}, {u"&", '7'}, {u"*", '8'}, {u"(", '9'},
      {u";:", 0xBA}, {u"=+", 0xBB}, {u",<", 0xBC}, {u"-_", 0xBD}, {u".>", 0xBE},
      {u"/?", 0xBF}, {u"`~", 0xC0}, {u"[{", 0xDB}, {u"\\|", 0xDC}, {u"]}", 0xDD},
      {u"'\"", 0xDE},
  };
  for (const auto& k : kKeys) {
    for (const char16_t* p = k.chars; *p; ++p) {
      if (*p == c) return k.vk;
    }
  }
  return 0;
}

// The outputs are written only on success. "Ctrl+Alt+F5" splits into three parts, sets the control
// and alt flags and yields key 116.
bool ParseHotkey(const std::u16string& text, unsigned* modifiers, unsigned* vk) {
  std::vector<std::u16string> parts;
  size_t start = 0;
  // Each plus sign separates, so it cannot be the key itself: "ctrl++" gives "ctrl" and two empty
  // parts, and the empty middle one is refused. The same key can be written as "ctrl+=".
  for (;;) {
    const size_t plus = text.find(u'+', start);
    parts.push_back(text.substr(start, plus == std::u16string::npos ? plus : plus - start));
    if (plus == std::u16string::npos) break;
    start = plus + 1;
  }
  unsigned mods = 0;
  // The bound i + 1 leaves out the last part, which is the key. It also makes a text without a
  // plus sign valid, with no modifiers.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // Only the start of the part is compared, so "ctrlx" passes as well, while "control" does not.
    if (StartsWithNoCase(parts[i], "ctrl")) {
      mods |= kModControl;
    } else if (StartsWithNoCase(parts[i], "shift")) {
      mods |= kModShift;
    } else if (StartsWithNoCase(parts[i], "alt")) {
      mods |= kModAlt;
    } else if (StartsWithNoCase(parts[i], "win")) {
      mods |= kModWin;
    } else {
      return false;
    }
  }
  const std::u16string& key = parts.back();
  unsigned code = 0;
  if (key.size() == 1) {
    code = VkOfChar(key[0]);
  } else if (key.size() >= 2 && Lower(key[0]) == u'f' && key.size() <= 3) {
    // The key has at most three characters here, so n is built from no more than two digits and
    // cannot overflow.
    unsigned n = 0;
    bool digits = true;
    for (size_t i = 1; i < key.size(); ++i) {
      if (key[i] < u'0' || key[i] > u'9') digits = false;
      n = n * 10 + (key[i] - u'0');
    }
    // F1 is 112, so "f12" gives 111 + 12 = 123. "f05" is refused for its leading zero and "f13"
    // for its range; both then fail the name lookup too.
    if (digits && key[1] != u'0' && n >= 1 && n <= 12) code = 111 + n;
  }
  if (code == 0 && key.size() > 1) {
    for (const NamedKey& k : kNamedKeys) {
      if (EqualsNoCase(key, k.name)) code = k.vk;
    }
  }
  if (code == 0) return false;
  *modifiers = mods;
  *vk = code;
  return true;
}

// Letters map to the lower-case keysyms, because Shift travels separately as a modifier. Register
// treats 0 as a key that cannot be grabbed.
unsigned long KeysymOfVk(unsigned vk) {
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= 112 && vk <= 123) return XK_F1 + (vk - 112);
  switch (vk) {
    case 0x20: return XK_space;
    case 27: return XK_Escape;
    case 3:  // the table's "pause" (VK_CANCEL) is the Pause key
    case 19: return XK_Pause;
    case 44: return XK_Print;
    case 145: return XK_Scroll_Lock;
    case 45: return XK_Insert;
    case 46: return XK_Delete;
    case 33: return XK_Prior;
    case 34: return XK_Next;
    case 36: return XK_Home;
    case 35: return XK_End;
    case 38: return XK_Up;
    case 40: return XK_Down;
    case 37: return XK_Left;
    case 39: return XK_Right;
    case 9: return XK_Tab;
    case 8: return XK_BackSpace;
    case 13: return XK_Return;
    case 0xBA: return XK_semicolon;
    case 0xBB: return XK_equal;
    case 0xBC: return XK_comma;
    case 0xBD: return XK_minus;
    case 0xBE: return XK_period;
    case 0xBF: return XK_slash;
    case 0xC0: return XK_grave;
    case 0xDB: return XK_bracketleft;
    case 0xDC: return XK_backslash;
    case 0xDD: return XK_bracketright;
    case 0xDE: return XK_apostrophe;
    default: return 0;
  }
}

namespace {

class CXHotkeys final : public IHotkeySystem {
 public:
  bool Register(nwk::HWND window, int id, unsigned modifiers, unsigned vk) override {
    Display* dpy = XDisplay();
    if (dpy == nullptr) return false;
    const KeySym sym = KeysymOfVk(vk);
    // XKeysymToKeycode gives 0 when no key of the current keyboard map produces the keysym, and
    // the registration is then refused.
    const KeyCode code = sym ? XKeysymToKeycode(dpy, sym) : 0;
    if (code == 0) return false;
    const unsigned xmods = XModifiers(modifiers);
    // X reports BadAccess only for grabs of other clients, so a clash within this program must be
    // found here. Key codes are compared because two virtual keys can share one: 3 and 19 both
    // mean Pause.
    for (const Grab& g : m_grabs) {
      if (g.code == code && g.xmods == xmods) return false;  // another window has it
    }
    InstallFilterOnce();
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    // A grab matches the modifier state exactly, so with only the plain combination the hot key
    // would stop working while Caps Lock or NumLock is on.
    for (unsigned extra : LockVariants(dpy)) {
      XGrabKey(dpy, code, xmods | extra, DefaultRootWindow(dpy), False, GrabModeAsync,
               GrabModeAsync);
    }
    // Grab errors come back asynchronously. The sync brings them in while the trap is still set,
    // so the pop below can see them.
    XSync(dpy, False);
    if (gdk_x11_display_error_trap_pop(display) != 0) {
      // Held by another program (BadAccess): leave nothing half grabbed.
      Ungrab(dpy, code, xmods);
      return false;
    }
    // Both forms of the modifiers are stored: the filter matches on xmods and sends the original
    // flags in the message.
    m_grabs.push_back({window, id, modifiers, vk, code, xmods});
    return true;
  }

  bool Unregister(nwk::HWND window, int id) override {
    for (auto it = m_grabs.begin(); it != m_grabs.end(); ++it) {
      if (it->window == window && it->id == id) {
        if (Display* dpy = XDisplay()) Ungrab(dpy, it->code, it->xmods);
        // erase invalidates the iterator, so the loop must be left at once. The record goes even
        // when there is no display to ungrab on.
        m_grabs.erase(it);
        return true;
      }
    }
    return false;
  }

  void UnregisterAll(nwk::HWND window) override {
    // Unregister shortens the list by one entry. Counting down keeps the index valid and leaves no
    // entry of the window unvisited.
    for (size_t i = m_grabs.size(); i-- > 0;) {
      if (m_grabs[i].window == window) Unregister(window, m_grabs[i].id);
    }
  }

 private:
  struct Grab {
    nwk::HWND window;
    int id;
    unsigned modifiers;
    unsigned vk;
    KeyCode code;
    unsigned xmods;
  };

  static Display* XDisplay() {
    GdkDisplay* display = gdk_display_get_default();
    // GDK may be running on another backend such as Wayland, where XGrabKey cannot be used.
    // Register then returns false.
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    return GDK_DISPLAY_XDISPLAY(display);
  }

  static unsigned XModifiers(unsigned modifiers) {
    unsigned x = 0;
    if (modifiers & kModAlt) x |= Mod1Mask;
    if (modifiers & kModControl) x |= ControlMask;
    if (modifiers & kModShift) x |= ShiftMask;
    if (modifiers & kModWin) x |= Mod4Mask;
    return x;
  }

  // The modifier bit of NumLock in the current keyboard map.
  static unsigned NumLockMask(Display* dpy) {
    unsigned mask = 0;
    XModifierKeymap* map = XGetModifierMapping(dpy);
    const KeyCode num = XKeysymToKeycode(dpy, XK_Num_Lock);
    if (map != nullptr && num != 0) {
      // The map holds eight rows, one per modifier bit, with max_keypermod key codes each. With
      // four per row, NumLock at entry 16 lies in row 4, giving mask 1 << 4 = 16, which is
      // Mod2Mask.
      for (int m = 0; m < 8; ++m) {
        for (int k = 0; k < map->max_keypermod; ++k) {
          if (map->modifiermap[m * map->max_keypermod + k] == num) mask = 1u << m;
        }
      }
    }
    if (map) XFreeModifiermap(map);
    return mask;
  }

  static std::vector<unsigned> LockVariants(Display* dpy) {
    const unsigned num = NumLockMask(dpy);
    std::vector<unsigned> v{0, LockMask};
    // With no NumLock modifier the two extra variants would only repeat the first two.
    if (num != 0) {
      v.push_back(num);
      v.push_back(num | LockMask);
    }
    return v;
  }

  static void Ungrab(Display* dpy, KeyCode code, unsigned xmods) {
    GdkDisplay* display = gdk_display_get_default();
    // Some variants may not be grabbed, as after a half-failed Register, so errors from the server
    // are ignored here.
    gdk_x11_display_error_trap_push(display);
    for (unsigned extra : LockVariants(dpy)) {
      XUngrabKey(dpy, code, xmods | extra, DefaultRootWindow(dpy));
    }
    gdk_x11_display_error_trap_pop_ignored(display);
  }

  void InstallFilterOnce() {
    if (m_filter) return;
    m_filter = true;
    // A null window makes GDK pass events of all windows through the filter, including those of
    // the root window, where the grabs report. A second installation would run the filter twice
    // for each event.
    gdk_window_add_filter(nullptr, Filter, this);
  }

  static GdkFilterReturn Filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<CXHotkeys*>(data);
    auto* e = static_cast<XEvent*>(xevent);
    if (e->type != KeyPress && e->type != KeyRelease) return GDK_FILTER_CONTINUE;
    // Key events for other windows are ordinary typing and must pass on unchanged.
    if (e->xkey.window != DefaultRootWindow(e->xkey.display)) return GDK_FILTER_CONTINUE;
    // Lock, NumLock and mouse button bits are left out of the comparison, so one record matches
    // each of the grabbed lock variants.
    const unsigned relevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
    for (const Grab& g : self->m_grabs) {
      if (g.code != e->xkey.keycode || (e->xkey.state & relevant) != g.xmods) continue;
      // Only the press sends a message. A matching release is swallowed too, so GTK does not see a
      // release without its press. In lParam the key sits above the flags: F5, 116, contributes
      // 116 << 16 = 7602176.
      if (e->type == KeyPress) {
        nwk::WindowFromHandle(g.window)->PostMessage(
            WM_HOTKEY, static_cast<nwk::WPARAM>(g.id),
            static_cast<nwk::LPARAM>(g.modifiers | (g.vk << 16)));
      }
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }

  std::vector<Grab> m_grabs;  // UI thread
  bool m_filter = false;
};

IHotkeySystem* g_test_system = nullptr;

}  // namespace

IHotkeySystem& HotkeySystem() {
  // The object is never destroyed, so the pointer handed to the GDK filter stays valid until the
  // process ends. Creating it does not touch X, so this works without a display even when a test
  // system is set.
  static auto* x = new CXHotkeys();
  return g_test_system ? *g_test_system : *x;
}

void SetHotkeySystemForTest(IHotkeySystem* system) { g_test_system = system; }

}  // namespace sarvo::shell
