// The "tray" plug-in: one icon with a tip in the notification area, its
// clicks, double clicks and right clicks reported to script callbacks. The
// tray window (a hook on the main window) receives the icon's messages and
// adds a shown icon again when the notification area comes back.
#include "shell/plugins/tray_plugin.h"

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "common/utf.h"
#include "nwk/dispatch.h"
#include "shell/core/browser_window.h"
#include "shell/plugins/builtin_base.h"
#include "shell/plugins/desktop_messages.h"
#include "shell/plugins/status_notifier.h"

namespace sarvo::shell {

using namespace nwk;

namespace {

// These ids tie the names in kMembers to the cases in Call, so a new member needs an entry in all
// three places.
enum : DISPID {
  kAddTray = -10000,
  kShow = -9999,
  kHide = -9998,
  kOnClick = -9997,
  kOnDbClick = -9996,
  kOnRClick = -9995,
};
const MemberEntry kMembers[] = {
    {kAddTray, u"addTray", MemberKind::kMethod}, {kShow, u"show", MemberKind::kMethod},
    {kHide, u"hide", MemberKind::kMethod},       {kOnClick, u"onClick", MemberKind::kPut},
    {kOnDbClick, u"onDbClick", MemberKind::kPut}, {kOnRClick, u"onRClick", MemberKind::kPut},
};
constexpr int kSmallIcon = 16;

// Read when a plug-in first needs its area, so one that already has an area keeps it.
NotifyAreaFactory g_factory;

// Takes the length from the BSTR, so embedded NULs survive; a null BSTR becomes an empty string.
std::u16string FromBstr(BSTR s) { return s ? std::u16string(s, SysStringLen(s)) : u""; }

}  // namespace

void SetNotifyAreaFactoryForTest(NotifyAreaFactory factory) { g_factory = std::move(factory); }

// The icon and tip are kept apart from m_shown, so a hidden icon can be shown again without
// loading it anew. Script calls arrive through Call and window messages through TrayWindowProc,
// and both work on the same fields.
class CTrayPlugin final : public CBuiltinPlugin {
 public:
  CTrayPlugin() : CBuiltinPlugin(kMembers, sizeof(kMembers) / sizeof(kMembers[0])) {}

  HRESULT Initialize(ICore* core, IWebBrowser2* browser) override {
    if (core == nullptr || browser == nullptr) return E_INVALIDARG;
    // A repeated call also must not hook the window twice or take a second reference.
    if (m_core != nullptr) return S_OK;  // the first core wins
    m_core = core;
    m_core->AddRef();
    m_main = core->GetWindowHandle();
    // The hook gets a bare pointer to this object, so it needs a reference of its own for as long
    // as the window can call back.
    if (m_main != nullptr && WindowFromHandle(m_main)->AddSubclass(TrayWindowProc, this) != 0) {
      AddRef();  // the tray window's reference, dropped when the window is gone
      m_hooked = true;
    }
    return S_OK;
  }

 protected:
  HRESULT Call(DISPID id, WORD, const CArgs& args, VARIANT* result) override {
    switch (id) {
      case kAddTray: {
        if (args.count() < 1 || args.count() > 2) return E_NOTIMPL;
        // Both types are checked before loading starts, so a bad call leaves the present icon
        // alone.
        if (args[0].vt != VT_BSTR || (args.count() == 2 && args[1].vt != VT_BSTR)) {
          return E_INVALIDARG;
        }
        GdkPixbuf* icon = nullptr;
        HRESULT hr = args.count() == 2 ? LoadIconFile(FromBstr(args[1].bstrVal), &icon)
                                       : LoadProgramIcon(&icon);
        if (FAILED(hr)) return hr;
        // Reached only once the new icon is loaded, so a failed load keeps the old icon and tip.
        if (m_icon) g_object_unref(m_icon);  // a new icon replaces the old
        m_icon = icon;
        m_tip = FromBstr(args[0].bstrVal);
        // When this fails the icon and tip stay stored, and a later show tries again.
        hr = AddIcon();
        if (FAILED(hr)) return hr;
        if (result) *result = MakeBoolVariant(true);
        return S_OK;
      }
      case kShow:
        if (args.count() != 0) return E_NOTIMPL;
        // Before a successful load by addTray there is no icon, and show does nothing.
        if (m_icon != nullptr) AddIcon();  // whatever the result
        return S_OK;
      case kHide:
        if (args.count() != 0) return E_NOTIMPL;
        // m_icon stays for a later show, while the cleared m_shown keeps kTaskbarCreated from
        // bringing the icon back.
        if (m_area) m_area->Delete();
        m_shown = false;
        return S_OK;
      case kOnClick:
      case kOnDbClick:
      case kOnRClick: {
        HRESULT hr = args.Check({VT_DISPATCH});
        if (FAILED(hr)) return hr;
        // A reference to the member pointer, so the lines below serve all three callbacks.
        IDispatch*& slot = id == kOnClick ? m_on_click : id == kOnDbClick ? m_on_dbclick
                                                                          : m_on_rclick;
        // The new callback is referenced before the old one is released, so setting the same
        // object again cannot destroy it in between. A null object clears the slot.
        if (args[0].pdispVal) args[0].pdispVal->AddRef();
        if (slot) slot->Release();
        slot = args[0].pdispVal;
        return S_OK;
      }
      default:
        return E_NOTIMPL;
    }
  }

 private:
  ~CTrayPlugin() override {
    DropCallbacks();
    m_area.reset();
    if (m_icon) g_object_unref(m_icon);
    if (m_core) m_core->Release();
  }

  void DropCallbacks() {
    for (IDispatch** slot : {&m_on_click, &m_on_dbclick, &m_on_rclick}) {
      if (*slot) (*slot)->Release();
      *slot = nullptr;
    }
  }

  // Creates the area on first use and owns it. The result is null without a main window, which
  // AddIcon reports as E_FAIL.
  INotifyArea* Area() {
    if (!m_area && m_main != nullptr) {
      m_area.reset(g_factory ? g_factory(m_main) : new CStatusNotifier(m_main));
    }
    return m_area.get();
  }

  HRESULT AddIcon() {
    INotifyArea* area = Area();
    if (area == nullptr) return E_FAIL;
    const HRESULT hr = area->Add(m_tip, m_icon);
    if (SUCCEEDED(hr)) m_shown = true;
    return hr;
  }

  // The core turns the name into a full path first. The image is fitted into 16 by 16 with its
  // proportions kept, so 64 by 32 becomes 16 by 8. On success the caller owns the pixbuf.
  HRESULT LoadIconFile(const std::u16string& file, GdkPixbuf** out) {
    BSTR in = SysAllocStringLen(file.data(), static_cast<UINT>(file.size()));
    BSTR resolved = nullptr;
    HRESULT hr = m_core ? m_core->ResolvePath(in, &resolved) : E_FAIL;
    SysFreeString(in);
    if (FAILED(hr)) return hr;
    const std::string path = sarvo::Utf16ToUtf8(FromBstr(resolved));
    SysFreeString(resolved);
    GError* error = nullptr;
    *out = gdk_pixbuf_new_from_file_at_size(path.c_str(), kSmallIcon, kSmallIcon, &error);
    if (*out != nullptr) return S_OK;
    // A missing file gets its own error code; other load failures, such as an unknown image
    // format, become E_FAIL.
    const bool missing = error && error->domain == G_FILE_ERROR && error->code == G_FILE_ERROR_NOENT;
    g_clear_error(&error);
    return missing ? HresultFromErrno(ENOENT) : E_FAIL;
  }

  // The program's icon: the window's, else the desktop theme's.
  HRESULT LoadProgramIcon(GdkPixbuf** out) {
    *out = nullptr;
    CBrowserWindow* window = nullptr;
    if (m_core && SUCCEEDED(m_core->QueryInterface(IID_CBrowserWindow,
                                                   reinterpret_cast<void**>(&window)))) {
      // This pixbuf is borrowed from the window, but the scaled copy is a new object, so it
      // outlives the Release below.
      GdkPixbuf* own = gtk_window_get_icon(window->gtk_window());
      if (own) *out = gdk_pixbuf_scale_simple(own, kSmallIcon, kSmallIcon, GDK_INTERP_BILINEAR);
      window->Release();
    }
    if (*out == nullptr && gdk_display_get_default() != nullptr) {
      GtkIconTheme* theme = gtk_icon_theme_get_default();
      for (const char* name : {"drive-removable-media", "application-x-executable"}) {
        *out = gtk_icon_theme_load_icon(theme, name, kSmallIcon, GTK_ICON_LOOKUP_FORCE_SIZE,
                                        nullptr);
        // The first name the theme has wins; a name it lacks only leads to the next one.
        if (*out) break;
      }
    }
    return *out ? S_OK : HresultFromErrno(ENOENT);
  }

  // The script may replace the callback or drop its last reference to the plug-in while it runs,
  // so both are held until the call returns.
  void Fire(IDispatch* callback) {
    if (callback == nullptr) return;
    callback->AddRef();
    AddRef();
    CallBack(callback, {});
    Release();
    callback->Release();
  }

  static LRESULT TrayWindowProc(void* context, UINT_MSG msg, WPARAM wparam, LPARAM lparam,
                                bool* handled) {
    auto* self = static_cast<CTrayPlugin*>(context);
    if (msg == kTrayMessage) {
      *handled = true;
      // Messages for another icon id are consumed but reported as -1.
      if (wparam != kTrayIconId) return -1;
      // lparam carries the mouse message that happened on the icon.
      switch (static_cast<UINT_MSG>(lparam)) {
        case WM_LBUTTONUP: self->Fire(self->m_on_click); break;
        case WM_LBUTTONDBLCLK: self->Fire(self->m_on_dbclick); break;
        case WM_RBUTTONUP: self->Fire(self->m_on_rclick); break;
        default: break;
      }
      return 0;
    }
    if (msg == kTaskbarCreated) {
      // A new notification area knows nothing of the old icon, so it is added again, unless the
      // script has hidden it.
      if (self->m_shown) {
        self->AddIcon();
        *handled = true;
      }
      return 0;
    }
    if (msg == WM_DESTROY_MESSAGE) {
      if (self->m_shown && self->m_area) self->m_area->Delete();
      // Keeps a later kTaskbarCreated from adding the icon for a window that is going away.
      self->m_shown = false;
      return 0;
    }
    if (msg == WM_NCDESTROY) {
      if (self->m_area) self->m_area->Delete();
      self->m_shown = false;
      // Releases the script objects now, even if a script still holds the plug-in.
      self->DropCallbacks();
      if (self->m_hooked) {
        self->m_hooked = false;
        // Gives back the reference taken in Initialize. This may delete the object, so self must
        // not be used afterwards.
        self->Release();
      }
    }
    return 0;
  }

  static constexpr UINT_MSG WM_DESTROY_MESSAGE = 0x0002;

  ICore* m_core = nullptr;
  HWND m_main = nullptr;
  bool m_hooked = false;
  std::unique_ptr<INotifyArea> m_area;
  std::u16string m_tip;
  GdkPixbuf* m_icon = nullptr;
  bool m_shown = false;
  IDispatch* m_on_click = nullptr;
  IDispatch* m_on_dbclick = nullptr;
  IDispatch* m_on_rclick = nullptr;
};

HRESULT CreateTrayPlugin(REFIID riid, void** object) {
  return CreateBuiltin<CTrayPlugin>(riid, object);
}

}  // namespace sarvo::shell
