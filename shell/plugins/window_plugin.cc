// The "window" plug-in: the page's control over the top-level window that
// shows it. Showing, moving and sizing, frame, caption and border resizing,
// a shape from a bitmap, taskbar progress, message boxes and file choosers,
// single-instance detection, messages between windows and the window's
// event callbacks. Window events reach it as window messages through its
// subclass hook (the GTK window translates them), so the page's vetoes work
// the same for every source of a message.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>

#include <memory>
#include <string>
#include <vector>

#include "common/utf.h"
#include "shell/core/browser_window.h"
#include "shell/core/shell_app.h"
#include "shell/plugins/builtin_base.h"
#include "shell/plugins/desktop_messages.h"
#include "shell/plugins/menu_plugin.h"
#include "shell/plugins/session_end.h"
#include "shell/plugins/taskbar_progress.h"
#include "shell/plugins/window_dialogs.h"
#include "shell/plugins/window_ipc.h"
#include "shell/plugins/window_messages.h"
#include "shell/plugins/window_shape.h"

namespace sarvo::shell {

using namespace nwk;

namespace {

// Three runs of these numbers are used as array indexes, so their order matters: kWidth to kTop
// index the values of GetFrame, kMinWidth to kMaxHeight index m_limits, and kOnClosed to
// kOnShutdown index m_events. A number put inside one of these runs shifts the entries after it.
enum : DISPID {
  kShow = -10000,
  kClose = -9999,
  kQuit = -9998,
  kMinimize = -9997,
  kCenterWindow = -9996,
  kSetTaskbarProgress = -9995,
  kSetTaskbarProgressState = -9994,
  kIsSupportTaskbarProgress = -9993,
  kSelectFile = -9992,
  kSelectFolder = -9991,
  kIsUniqueWindow = -9990,
  kShowExistedWindow = -9989,
  kMessageBox = -9988,
  kIsVisible = -9987,
  kIsForeWindow = -9986,
  kSetWindowPos = -9985,
  kWidth = -9984,
  kHeight = -9983,
  kLeft = -9982,
  kTop = -9981,
  kWorkAreaWidth = -9980,
  kWorkAreaHeight = -9979,
  kTitle = -9978,
  kMinimizeBox = -9977,
  kMaximizeBox = -9976,
  kSysMenu = -9975,
  kCaption = -9974,
  kTopMost = -9973,
  kMinWidth = -9972,
  kMinHeight = -9971,
  kMaxWidth = -9970,
  kMaxHeight = -9969,
  kResize = -9968,
  kShapeImage = -9967,
  kMenu = -9966,
  kMsg = -9965,
  kOnClosed = -9964,
  kOnClose = -9963,
  kOnMinimize = -9962,
  kOnMaximize = -9961,
  kOnRestore = -9960,
  kOnActivate = -9959,
  kOnInactivate = -9958,
  kOnShutdown = -9957,
};

// Ties each script name to its number and to the way it may be used. Call looks at the put flag
// for width, height, left, top, title and menu, where one number serves both reading and writing.
const MemberEntry kMembers[] = {
    {kShow, u"show", MemberKind::kMethod},
    {kClose, u"close", MemberKind::kMethod},
    {kQuit, u"quit", MemberKind::kMethod},
    {kMinimize, u"minimize", MemberKind::kMethod},
    {kCenterWindow, u"centerWindow", MemberKind::kMethod},
    {kSetTaskbarProgress, u"setTaskbarProgress", MemberKind::kMethod},
    {kSetTaskbarProgressState, u"setTaskbarProgressState", MemberKind::kMethod},
    {kIsSupportTaskbarProgress, u"isSupportTaskbarProgress", MemberKind::kMethod},
    {kSelectFile, u"selectFile", MemberKind::kMethod},
    {kSelectFolder, u"selectFolder", MemberKind::kMethod},
    {kIsUniqueWindow, u"isUniqueWindow", MemberKind::kMethod},
    {kShowExistedWindow, u"showExistedWindow", MemberKind::kMethod},
    {kMessageBox, u"messageBox", MemberKind::kMethod},
    {kIsVisible, u"isVisible", MemberKind::kMethod},
    {kIsForeWindow, u"isForeWindow", MemberKind::kMethod},
    {kSetWindowPos, u"setWindowPos", MemberKind::kMethod},
    {kWidth, u"width", MemberKind::kGetPut},
    {kHeight, u"height", MemberKind::kGetPut},
    {kLeft, u"left", MemberKind::kGetPut},
    {kTop, u"top", MemberKind::kGetPut},
    {kWorkAreaWidth, u"workAreaWidth", MemberKind::kGet},
    {kWorkAreaHeight, u"workAreaHeight", MemberKind::kGet},
    {kTitle, u"title", MemberKind::kGetPut},
    {kMinimizeBox, u"minimizeBox", MemberKind::kPut},
    {kMaximizeBox, u"maximizeBox", MemberKind::kPut},
    {kSysMenu, u"sysMenu", MemberKind::kPut},
    {kCaption, u"caption", MemberKind::kPut},
    {kTopMost, u"topMost", MemberKind::kPut},
    {kMinWidth, u"minWidth", MemberKind::kPut},
    {kMinHeight, u"minHeight", MemberKind::kPut},
    {kMaxWidth, u"maxWidth", MemberKind::kPut},
    {kMaxHeight, u"maxHeight", MemberKind::kPut},
    {kResize, u"resize", MemberKind::kPut},
    {kShapeImage, u"shapeImage", MemberKind::kPut},
    {kMenu, u"menu", MemberKind::kGetPut},
    {kMsg, u"msg", MemberKind::kGet},
    {kOnClosed, u"onClosed", MemberKind::kPut},
    {kOnClose, u"onClose", MemberKind::kPut},
    {kOnMinimize, u"onMinimize", MemberKind::kPut},
    {kOnMaximize, u"onMaximize", MemberKind::kPut},
    {kOnRestore, u"onRestore", MemberKind::kPut},
    {kOnActivate, u"onActivate", MemberKind::kPut},
    {kOnInactivate, u"onInactivate", MemberKind::kPut},
    {kOnShutdown, u"onShutdown", MemberKind::kPut},
};

// Event callbacks, indexed from kOnClosed down.
enum Event { kEvClosed, kEvClose, kEvMinimize, kEvMaximize, kEvRestore, kEvActivate,
             // The order must match kOnClosed to kOnShutdown, because the slot is id - kOnClosed:
             // kOnMinimize gives -9962 + 9964 = 2, which is kEvMinimize. kEventCount comes last
             // and sizes m_events.
             kEvInactivate, kEvShutdown, kEventCount };

constexpr int kBorder = 6;  // the resize border of a window without caption

// The length comes from the BSTR itself, so embedded zero characters are kept. A null string and a
// value of another type both give an empty string, so a caller that must tell them apart has to
// check vt as well.
std::u16string Str16(const VARIANT& v) {
  return v.vt == VT_BSTR && v.bstrVal ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal))
                                      : std::u16string();
}
std::string Utf8Of(const VARIANT& v) { return sarvo::Utf16ToUtf8(Str16(v)); }

// The variant starts empty, so a property that yields no string reads as "". The text is copied
// before VariantClear frees the value.
std::string StringProperty(IDispatch* options, const char16_t* name) {
  VARIANT v;
  VariantInit(&v);
  GetProperty(options, name, &v);
  std::string s = Utf8Of(v);
  VariantClear(&v);
  return s;
}

// A value converted to a 32-bit integer; false when it does not convert.
bool ToInt(const VARIANT& v, int32_t* out) {
  VARIANT t;
  VariantInit(&t);
  // On failure *out stays untouched. On success t holds a plain integer and needs no VariantClear.
  if (FAILED(VariantChangeType(&t, &v, 0, VT_I4))) return false;
  *out = t.lVal;
  return true;
}

// A caller that ignores the return value may pass no result, hence the null check.
void SetResult(VARIANT* result, bool value) {
  if (result) *result = MakeBoolVariant(value);
}

// Asks the window manager to activate w as a pager would (source 2), which
// focus-stealing prevention lets through.
void Activate(GtkWindow* w) {
  gtk_window_present(w);
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  // Without an X11 window, before realize or on another GDK backend, gtk_window_present is all
  // that is done.
  if (gw == nullptr || !GDK_IS_X11_WINDOW(gw)) return;
  Display* dpy = GDK_WINDOW_XDISPLAY(gw);
  XEvent e{};
  e.xclient.type = ClientMessage;
  // The event names the window to activate but is sent to the root window, where the window
  // manager listens for such requests; the substructure masks in XSendEvent are what route it
  // there.
  e.xclient.window = GDK_WINDOW_XID(gw);
  e.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;
  e.xclient.data.l[1] = 0;  // CurrentTime
  XSendEvent(dpy, DefaultRootWindow(dpy), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &e);
  // Xlib buffers its requests; the flush sends this one now and not at some later X call.
  XFlush(dpy);
}

}  // namespace

// Joins one browser window to the script object that controls it. Script calls arrive in Call and
// act on the GTK window; window messages arrive in SubclassProc, which fires the page's callbacks
// and may swallow the message. Initialize ties the two together, and WM_NCDESTROY undoes it: from
// then on Call fails, even though a script may still hold a reference to the object.
class CWindowPlugin final : public CBuiltinPlugin {
 public:
  CWindowPlugin() : CBuiltinPlugin(kMembers, sizeof(kMembers) / sizeof(kMembers[0])) {}

  HRESULT Initialize(ICore* core, IWebBrowser2* browser) override {
    if (core == nullptr || browser == nullptr) return E_INVALIDARG;
    // A second call succeeds and changes nothing, so the hook and the signal handlers are not
    // installed twice.
    if (m_window != nullptr) return S_OK;
    CBrowserWindow* window = nullptr;
    if (FAILED(core->QueryInterface(IID_CBrowserWindow, reinterpret_cast<void**>(&window)))) {
      return E_INVALIDARG;
    }
    m_window = window;  // one reference, dropped when the window is gone
    m_browser = browser;
    reinterpret_cast<IUnknown*>(m_browser)->AddRef();
    // The callback holds a bare this, which is sound because the plug-in owns m_messages and so
    // outlives it.
    m_messages = std::make_unique<CWindowMessages>([this](int code) { ShowCode(code); });
    CWindowHandle* handle = window->window_handle();
    // Messages from the socket are sent through the window handle and so pass through the window's
    // hooks; SubclassProc then gives them to OnMessage, the same route as for a message sent to
    // the window directly.
    m_messages->set_sender(
        [handle](UINT_MSG msg, WPARAM w, LPARAM l) { return handle->Send(msg, w, l); });
    m_subclass = handle->AddSubclass(SubclassProc, this);
    AddRef();  // the subclass keeps the plug-in while the window lives
    GtkWidget* view = GTK_WIDGET(window->view());
    // GTK delivers motion events to a widget only if its event mask asks for them, and
    // OnViewMotion depends on them for the border cursors.
    gtk_widget_add_events(view, GDK_POINTER_MOTION_MASK);
    // The handlers get a bare this as their data. Their ids are kept so that WM_NCDESTROY can
    // disconnect them before the plug-in may be freed.
    m_view_signals[0] = g_signal_connect(view, "button-press-event", G_CALLBACK(OnViewPress), this);
    m_view_signals[1] = g_signal_connect(view, "motion-notify-event", G_CALLBACK(OnViewMotion), this);
    m_realize_signal = g_signal_connect(window->gtk_window(), "realize", G_CALLBACK(OnRealize), this);
    return S_OK;
  }

 protected:
  // Runs one script member. Counts checked here answer E_NOTIMPL when wrong, values that do not
  // fit answer E_INVALIDARG, and a failure of args.Check is passed on as it is. An operation that
  // is refused but correctly called returns S_OK with false as its result.
  HRESULT Call(DISPID id, WORD flags, const CArgs& args, VARIANT* result) override {
    GtkWindow* gtk = m_window ? m_window->gtk_window() : nullptr;
    // Covers a call before Initialize has succeeded and a call after WM_NCDESTROY.
    if (gtk == nullptr || m_gone) return E_FAIL;
    const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
    if (id >= kOnClosed && id <= kOnShutdown) return PutEvent(id - kOnClosed, args, result);
    switch (id) {
      case kShow: {
        HRESULT hr = args.Check({VT_BOOL});
        if (FAILED(hr)) return hr;
        ShowCode(args[0].boolVal ? 1 /* SW_SHOWNORMAL */ : 0 /* SW_HIDE */);
        SetResult(result, true);
        return S_OK;
      }
      case kClose:
        if (args.count() != 0) return E_NOTIMPL;
        // Posted, not sent, so the script call returns before the window acts on it. SubclassProc
        // fires onClose for SC_CLOSE and has no case for WM_CLOSE itself.
        m_window->window_handle()->PostMessage(WM_CLOSE, 0, 0);
        SetResult(result, true);
        return S_OK;
      case kQuit: {
        if (args.count() > 1) return E_NOTIMPL;
        int32_t code = 0;
        if (args.count() == 1) {
          // The exit code is not converted: a value of another numeric type or a numeric string is
          // refused, unlike the sizes and positions that go through ToInt.
          if (args[0].vt != VT_I4) return E_INVALIDARG;
          code = args[0].lVal;
        }
        CShellApp::Get().Quit(code);
        return S_OK;
      }
      case kMinimize:
        if (args.count() != 0) return E_NOTIMPL;
        ShowCode(6 /* SW_MINIMIZE */);
        SetResult(result, true);
        return S_OK;
      case kCenterWindow:
        if (args.count() != 0) return E_NOTIMPL;
        Center(gtk);
        SetResult(result, true);
        return S_OK;
      case kSetTaskbarProgress: {
        if (args.count() != 2) return E_NOTIMPL;
        int32_t done = 0, total = 0;
        // A total of zero is refused because progress is a share of it.
        if (!ToInt(args[0], &done) || !ToInt(args[1], &total) || total == 0) return E_INVALIDARG;
        m_taskbar.SetValue(done, total);
        SetResult(result, true);
        return S_OK;
      }
      case kSetTaskbarProgressState: {
        HRESULT hr = args.Check({VT_BSTR});
        if (FAILED(hr)) return hr;
        CTaskbarProgress::State state;
        // state is filled by ParseState and used only when ok holds. An unknown state name or a
        // desktop without taskbar progress gives the script false, not an error.
        const bool ok = CTaskbarProgress::ParseState(Utf8Of(args[0]), &state) &&
                        m_taskbar.supported();
        if (ok) m_taskbar.SetState(state);
        SetResult(result, ok);
        return S_OK;
      }
      case kIsSupportTaskbarProgress:
        if (args.count() != 0) return E_NOTIMPL;
        SetResult(result, m_taskbar.supported());
        return S_OK;
      case kSelectFile:
      case kSelectFolder:
        return Choose(id, gtk, args, result);
      case kIsUniqueWindow: {
        if (args.count() != 1) return E_NOTIMPL;
        const std::u16string name = Str16(args[0]);
        // Str16 gives an empty string for a non-string too; the separate vt test spells out the
        // type rule. Both cases are traced and answer false without touching the lock or the
        // remembered name.
        if (args[0].vt != VT_BSTR || name.empty()) {
          CShellApp::Get().trace().Trace(16, __LINE__, "CWindowPlugin::isUniqueWindow",
                                         "Args or pResult is NULL.");
          SetResult(result, false);
          return S_OK;
        }
        // The name is stored before the lock is tried, because showExistedWindow needs it just
        // when another instance holds the lock. m_another is reset so that an earlier answer for
        // another name does not linger.
        m_unique_name = name;
        m_another = false;
        bool other = false;
        const std::string dir = ipc::RuntimeDir();
        // Only a lock held by someone else makes the answer false. If Acquire fails with other
        // still false, the window counts as unique and is marked below.
        if (!m_lock.Acquire(dir, name, &other) && other) {
          m_another = true;
          SetResult(result, false);
          return S_OK;
        }
        // The marker is how a later instance finds this window: the name demo sets
        // demo_UniquePropName to kUniqueMarker.
        m_messages->SetProperty(name + u"_UniquePropName", kUniqueMarker);
        SetResult(result, true);
        return S_OK;
      }
      case kShowExistedWindow:
        if (args.count() != 0) return E_NOTIMPL;
        // Without an earlier isUniqueWindow that found another holder, the short circuit answers
        // false and no request is sent.
        SetResult(result, m_another && !m_unique_name.empty() &&
                              CWindowMessages::ShowExisting(m_unique_name));
        return S_OK;
      case kMessageBox: {
        HRESULT hr = args.Check({VT_DISPATCH});
        if (FAILED(hr)) return hr;
        // MessageBox returns once the box has been answered and the matching callback has run, so
        // the script gets its result after both.
        MessageBox(gtk, args[0].pdispVal);
        SetResult(result, true);
        return S_OK;
      }
      case kIsVisible:
        if (args.count() != 0) return E_NOTIMPL;
        SetResult(result, gtk_widget_get_visible(GTK_WIDGET(gtk)));
        return S_OK;
      case kIsForeWindow:
        if (args.count() != 0) return E_NOTIMPL;
        SetResult(result, gtk_window_is_active(gtk));
        return S_OK;
      case kSetWindowPos: {
        if (args.count() != 4) return E_NOTIMPL;
        int32_t v[4];
        for (int i = 0; i < 4; ++i) {
          if (!ToInt(args[i], &v[i])) return E_INVALIDARG;
        }
        // Zero is refused, but a negative size passes and ends as a client size of 1 through the
        // std::max below.
        if (v[2] == 0 || v[3] == 0) return E_INVALIDARG;
        const Frame f = GetFrame(gtk);
        gtk_window_move(gtk, v[0], v[1]);
        // The script's size includes the frame while gtk_window_resize takes the client size. With
        // extra_w 10, a width of 800 becomes 790.
        gtk_window_resize(gtk, std::max(1, v[2] - f.extra_w), std::max(1, v[3] - f.extra_h));
        SetResult(result, true);
        return S_OK;
      }
      case kWidth:
      case kHeight:
      case kLeft:
      case kTop: {
        const Frame f = GetFrame(gtk);
        if (!put) {
          if (result == nullptr) return E_INVALIDARG;
          // The order follows kWidth, kHeight, kLeft, kTop: id kLeft gives index 2, which is f.x.
          const int values[] = {f.w, f.h, f.x, f.y};
          *result = MakeI4Variant(values[id - kWidth]);
          return S_OK;
        }
        if (args.count() != 1) return E_NOTIMPL;
        int32_t v = 0;
        if (!ToInt(args[0], &v)) return E_INVALIDARG;
        if (id == kWidth || id == kHeight) {
          // Checked before the shape, so a zero size is an error for a shaped window too, while
          // another size is turned down with false.
          if (v == 0) return E_INVALIDARG;
          if (m_shaped) {
            SetResult(result, false);
            return S_OK;
          }
          // gtk_window_resize needs both dimensions, so the one not being set is passed back at
          // its present client size. With f.w 810 and extra_w 10, setting the height keeps cw at
          // 800.
          const int cw = f.w - f.extra_w, ch = f.h - f.extra_h;
          gtk_window_resize(gtk, id == kWidth ? std::max(1, v - f.extra_w) : cw,
                            id == kHeight ? std::max(1, v - f.extra_h) : ch);
        } else {
          // Moving also takes both coordinates; the other one is the frame's present position.
          gtk_window_move(gtk, id == kLeft ? v : f.x, id == kTop ? v : f.y);
        }
        SetResult(result, true);
        return S_OK;
      }
      case kWorkAreaWidth:
      case kWorkAreaHeight: {
        if (result == nullptr) return E_INVALIDARG;
        const GdkRectangle area = WorkArea(gtk);
        *result = MakeI4Variant(id == kWorkAreaWidth ? area.width : area.height);
        return S_OK;
      }
      case kTitle: {
        if (!put) {
          if (result == nullptr) return E_INVALIDARG;
          const char* t = gtk_window_get_title(gtk);
          std::u16string title = sarvo::Utf8ToUtf16(t ? t : "");
          // At most 1000 UTF-16 units are returned; the title of the window itself is not
          // shortened.
          if (title.size() > 1000) title.resize(1000);
          *result = MakeBstrVariant(title);
          return S_OK;
        }
        HRESULT hr = args.Check({VT_BSTR});
        if (FAILED(hr)) return hr;
        gtk_window_set_title(gtk, Utf8Of(args[0]).c_str());
        SetResult(result, true);
        return S_OK;
      }
      case kMinimizeBox:
      case kMaximizeBox:
      case kSysMenu:
      case kTopMost: {
        HRESULT hr = args.Check({VT_BOOL});
        if (FAILED(hr)) return hr;
        const bool on = args[0].boolVal != VARIANT_FALSE;
        // Staying on top is a request GTK makes to the window manager, not a Motif hint, so it
        // goes around ApplyFrameHints.
        if (id == kTopMost) {
          gtk_window_set_keep_above(gtk, on ? TRUE : FALSE);
        } else {
          (id == kMinimizeBox ? m_min_box : id == kMaximizeBox ? m_max_box : m_sys_menu) = on;
          // From here on the plug-in writes its own hints. Until it is set, ApplyFrameHints leaves
          // the frame as GTK made it.
          m_hints_set = true;
          ApplyFrameHints();
        }
        SetResult(result, true);
        return S_OK;
      }
      case kMinWidth:
      case kMinHeight:
      case kMaxWidth:
      case kMaxHeight: {
        if (args.count() != 1) return E_NOTIMPL;
        int32_t v = 0;
        if (!ToInt(args[0], &v) || v == 0) return E_INVALIDARG;
        // The limits are kept as the script gave them, frame included, so they can be recalculated
        // when the frame changes. kMaxWidth gives index -9970 + 9972 = 2.
        m_limits[id - kMinWidth] = v;
        ApplyLimits();
        SetResult(result, true);
        return S_OK;
      }
      case kCaption: {
        HRESULT hr = args.Check({VT_BOOL});
        if (FAILED(hr)) return hr;
        // A shaped window has lost its caption for good, so the request is turned down with false.
        if (m_shaped) {
          SetResult(result, false);
          return S_OK;
        }
        m_caption = args[0].boolVal != VARIANT_FALSE;
        // GTK writes decorations of its own here, so ApplyResize has to come after it to put the
        // plug-in's hints back. ApplyLimits follows because the limits count the frame, which has
        // just changed.
        gtk_window_set_decorated(gtk, m_caption ? TRUE : FALSE);
        ApplyResize();
        ApplyLimits();
        SetResult(result, true);
        return S_OK;
      }
      case kResize: {
        HRESULT hr = args.Check({VT_BOOL});
        if (FAILED(hr)) return hr;
        if (m_shaped) {
          SetResult(result, false);
          return S_OK;
        }
        m_resize = args[0].boolVal != VARIANT_FALSE;
        ApplyResize();
        SetResult(result, true);
        return S_OK;
      }
      case kShapeImage: {
        HRESULT hr = args.Check({VT_BSTR});
        if (FAILED(hr)) return hr;
        // The true below says that the argument was accepted; Shape reports nothing back, and an
        // image it cannot read leaves the window as it was.
        Shape(gtk, Str16(args[0]));
        SetResult(result, true);
        return S_OK;
      }
      case kMenu: {
        if (!put) {
          if (result == nullptr) return E_INVALIDARG;
          // With no menu set the script reads an empty value.
          VariantInit(result);
          if (m_menu) {
            // This reference goes to the caller with the result; m_menu keeps its own.
            m_menu->AddRef();
            *result = MakeDispatchVariant(static_cast<IDispatch*>(m_menu));
          }
          return S_OK;
        }
        if (args.count() != 1) return E_NOTIMPL;
        IMenu* menu = nullptr;
        if (args[0].vt == VT_DISPATCH && args[0].pdispVal != nullptr &&
            SUCCEEDED(args[0].pdispVal->QueryInterface(IID_IMenu,
                                                       reinterpret_cast<void**>(&menu)))) {
          // Another kind of object changes nothing.
          if (m_menu) m_menu->Release();
          // The reference from QueryInterface becomes m_menu's. It was taken before the old one
          // was released, so assigning the same menu again does not free it.
          m_menu = menu;
          SetWindowMenuBar(gtk, m_menu);
        }
        SetResult(result, true);
        return S_OK;
      }
      case kMsg:
        if (result == nullptr) return E_INVALIDARG;
        // Made on first use and then shared by later reads. It holds a bare pointer to m_messages,
        // which ReleaseAll cuts before that object can go.
        if (m_msg == nullptr) m_msg = new CMsgDispatch(m_messages.get());
        m_msg->AddRef();
        *result = MakeDispatchVariant(m_msg);
        return S_OK;
      default:
        return E_NOTIMPL;
    }
  }

 private:
  // The outer rectangle of the window and what its frame adds to the client. A client 800 wide in
  // a frame 810 wide gives extra_w 10; script sizes are outer sizes, so extra_w and extra_h are
  // subtracted before they reach GTK.
  struct Frame {
    int x = 0, y = 0, w = 0, h = 0;  // the window with its frame
    int extra_w = 0, extra_h = 0;    // frame minus client
  };

  // ReleaseAll has usually run already at WM_NCDESTROY, and repeating it is harmless. The window
  // and browser references are held until here, so m_window stays valid as long as the plug-in
  // exists.
  ~CWindowPlugin() override {
    ReleaseAll();
    if (m_browser) reinterpret_cast<IUnknown*>(m_browser)->Release();
    if (m_window) m_window->Release();
  }

  // Drops what ties the plug-in to the page. Each pointer is set to null after its release, which
  // is what lets both WM_NCDESTROY and the destructor call this.
  void ReleaseAll() {
    for (IDispatch*& cb : m_events) {
      if (cb) cb->Release();
      cb = nullptr;
    }
    if (m_menu) m_menu->Release();
    m_menu = nullptr;
    if (m_msg) {
      // A script may keep the msg object longer than the plug-in lives, so its pointer to
      // m_messages is cut before the plug-in's reference is given up.
      m_msg->Disconnect();
      m_msg->Release();
      m_msg = nullptr;
    }
    if (m_messages) m_messages->Clear();
    m_lock.Release();
  }

  // Stores a page callback in the slot for event, an index already checked against the range of
  // event numbers in Call.
  HRESULT PutEvent(int event, const CArgs& args, VARIANT* result) {
    HRESULT hr = args.Check({VT_DISPATCH});
    if (FAILED(hr)) return hr;
    IDispatch*& slot = m_events[event];
    // The new object is referenced before the old one is released, so setting the same callback
    // again cannot free it in between. A null object empties the slot.
    if (args[0].pdispVal) args[0].pdispVal->AddRef();
    if (slot) slot->Release();
    slot = args[0].pdispVal;
    // The end of the session reaches the windows once a page listens.
    if (event == kEvShutdown && slot != nullptr) StartSessionEndWatch();
    SetResult(result, true);
    return S_OK;
  }

  // Calls an event callback; true when it answered VT_BOOL false.
  bool Fire(int event) {
    IDispatch* cb = m_events[event];
    if (cb == nullptr) return false;
    // Starts empty, so a callback that returns nothing does not count as a veto.
    VARIANT r;
    VariantInit(&r);
    // The callback may replace its own event or bring the window down, which would drop the slot's
    // reference or the subclass's reference in the middle of the call. These two references keep
    // both objects alive until it returns.
    cb->AddRef();
    AddRef();
    CallBack(cb, {}, &r);
    // May free the plug-in, so the lines after it use locals only.
    Release();
    cb->Release();
    // A veto is a real boolean false. A numeric 0, null or an empty value lets the event proceed.
    const bool veto = r.vt == VT_BOOL && r.boolVal == VARIANT_FALSE;
    VariantClear(&r);
    return veto;
  }

  // Turns window messages into page events. Setting *handled stops the message here; the other
  // cases leave it to the window. The page can veto the four system commands below, while its
  // answers to activation, closing and shutdown are not looked at.
  static LRESULT SubclassProc(void* context, UINT_MSG msg, WPARAM wparam, LPARAM lparam,
                              bool* handled) {
    auto* self = static_cast<CWindowPlugin*>(context);
    switch (msg) {
      case WM_SYSCOMMAND: {
        // Stays -1 for other system commands, which then pass through untouched.
        int event = -1;
        if (wparam == SC_CLOSE) event = kEvClose;
        if (wparam == SC_MINIMIZE) event = kEvMinimize;
        if (wparam == SC_MAXIMIZE) event = kEvMaximize;
        if (wparam == SC_RESTORE) event = kEvRestore;
        if (event >= 0) *handled = self->Fire(event);  // false from the page: swallowed
        return 0;
      }
      case WM_NCACTIVATE:
        // A nonzero wparam means the window is becoming active.
        self->Fire(wparam ? kEvActivate : kEvInactivate);
        return 0;
      case WM_DESTROY:
        // The callbacks are still in place here, since ReleaseAll waits for WM_NCDESTROY; this is
        // what lets onClosed run.
        self->Fire(kEvClosed);
        return 0;
      case WM_QUERYENDSESSION:
        // The callback is told of the shutdown but cannot block it: whatever it returns, the
        // answer is 1, which agrees to the end of the session.
        self->Fire(kEvShutdown);
        *handled = true;
        return 1;
      case WM_COMMAND: {
        // Menu-bar items: the window's menu object runs the item chosen in
        // it (by item, so any number the item has is fine: numbers grow and
        // wrap when menus are rebuilt).
        IMenu* menu = nullptr;
        // The extra reference from QueryInterface keeps the menu alive if the chosen item's code
        // puts another menu in its place.
        if (self->m_menu == nullptr ||
            FAILED(self->m_menu->QueryInterface(IID_IMenu, reinterpret_cast<void**>(&menu)))) {
          return 0;
        }
        // The item's code may also close the window, so the plug-in is held until the command
        // returns. The item number is the low 16 bits of wparam, 0x10005 giving 5, and a command
        // the menu does not answer with S_OK goes on to the window.
        self->AddRef();
        *handled = menu->RunCommand(static_cast<uint16_t>(wparam)) == S_OK;
        self->Release();
        menu->Release();
        return 0;
      }
      case ipc::kMsgShow:
      case ipc::kMsgDeliver:
        return self->m_messages ? self->m_messages->OnMessage(msg, wparam, lparam, handled) : 0;
      case WM_NCDESTROY: {
        // Set first, so that a script call arriving during the cleanup gets E_FAIL.
        self->m_gone = true;
        GtkWidget* view = self->m_window ? GTK_WIDGET(self->m_window->view()) : nullptr;
        // Taken by reference so that each id is zeroed as well as disconnected.
        for (gulong& id : self->m_view_signals) {
          if (view && id) g_signal_handler_disconnect(view, id);
          id = 0;
        }
        if (self->m_window && self->m_realize_signal) {
          g_signal_handler_disconnect(self->m_window->gtk_window(), self->m_realize_signal);
        }
        self->m_realize_signal = 0;
        self->ReleaseAll();
        // Must come last: if no script holds the plug-in, this frees it, and self may not be used
        // afterwards.
        self->Release();  // the subclass's reference
        return 0;
      }
      default:
        return 0;
    }
  }

  // ShowWindow with a show code (already checked to be one).
  void ShowCode(int code) {
    GtkWindow* w = m_window ? m_window->gtk_window() : nullptr;
    if (w == nullptr) return;
    switch (code) {
      case 0:  // SW_HIDE
        gtk_widget_hide(GTK_WIDGET(w));
        break;
      case 2:   // SW_SHOWMINIMIZED
      case 6:   // SW_MINIMIZE
      case 7:   // SW_SHOWMINNOACTIVE
      case 11:  // SW_FORCEMINIMIZE
        // Shown first, because GTK would otherwise just remember the state of a hidden window for
        // its next show. There is no Activate here: a minimised window should not take the focus.
        gtk_widget_show(GTK_WIDGET(w));
        m_window->ChangeStateQuietly([w] { gtk_window_iconify(w); });
        break;
      case 3:  // SW_SHOWMAXIMIZED
        gtk_widget_show(GTK_WIDGET(w));
        m_window->ChangeStateQuietly([w] { gtk_window_maximize(w); });
        Activate(w);
        break;
      case 4:  // SW_SHOWNOACTIVATE
      case 8:  // SW_SHOWNA
        // Same as showing normally but without Activate, and a maximised or minimised state is
        // left as it is.
        gtk_widget_show(GTK_WIDGET(w));
        break;
      default:  // SW_SHOWNORMAL, SW_SHOW, SW_RESTORE, SW_SHOWDEFAULT
        gtk_widget_show(GTK_WIDGET(w));
        // SW_SHOW, code 5, shows the window in the state it has; the other codes that end here,
        // such as SW_SHOWNORMAL, also bring it back from minimised or maximised.
        if (code != 5) {
          m_window->ChangeStateQuietly([w] {
            gtk_window_deiconify(w);
            gtk_window_unmaximize(w);
          });
        }
        Activate(w);
        break;
    }
  }

  // Measures the window in one of two ways. Once realized, position and size come from the frame
  // extents; before that no frame exists, so GTK's own position and client size are used and
  // extra_w and extra_h stay 0.
  static Frame GetFrame(GtkWindow* gtk) {
    Frame f;
    int cw = 0, ch = 0;
    gtk_window_get_size(gtk, &cw, &ch);
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(gtk));
    if (gw != nullptr && gtk_widget_get_realized(GTK_WIDGET(gtk))) {
      GdkRectangle r;
      gdk_window_get_frame_extents(gw, &r);
      f.x = r.x;
      f.y = r.y;
      f.w = r.width;
      f.h = r.height;
      // GTK's client size and the frame extents are read separately and may disagree for a moment,
      // so the difference is kept from going negative.
      f.extra_w = std::max(0, r.width - cw);
      f.extra_h = std::max(0, r.height - ch);
    } else {
      gtk_window_get_position(gtk, &f.x, &f.y);
      f.w = cw;
      f.h = ch;
    }
    return f;
  }

  // Picks the monitor the window is on, or the primary one before the window is realized. GDK may
  // know no primary monitor, hence the fallback to the first. With no monitor at all the rectangle
  // is all zeros, which Center tests for.
  static GdkRectangle WorkArea(GtkWindow* gtk) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(gtk));
    GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(gtk));
    GdkMonitor* monitor = own ? gdk_display_get_monitor_at_window(display, own)
                              : gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle area{0, 0, 0, 0};
    if (monitor) gdk_monitor_get_workarea(monitor, &area);
    return area;
  }

  static void Center(GtkWindow* gtk) {
    const GdkRectangle area = WorkArea(gtk);
    if (area.width == 0) {
      gtk_window_set_position(gtk, GTK_WIN_POS_CENTER);
      return;
    }
    const Frame f = GetFrame(gtk);
    // The area's own origin is added so that the window stays on its monitor: an area at x 1920
    // that is 1920 wide and a window 800 wide give 1920 + 560 = 2480. A window larger than the
    // area sticks out equally on both sides.
    gtk_window_move(gtk, area.x + (area.width - f.w) / 2, area.y + (area.height - f.h) / 2);
  }

  // Minimise and maximise boxes and the window menu as Motif hints.
  void ApplyFrameHints() {
    if (!m_hints_set || m_window == nullptr) return;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(m_window->gtk_window()));
    if (gw == nullptr) return;  // applied at realize
    const bool resizable = m_resize;
    // The functions are a list of what is allowed, so leaving one out forbids it. With the
    // minimise box off and the rest on, move, close, resize and maximise remain.
    int funcs = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
    if (resizable) funcs |= GDK_FUNC_RESIZE;
    if (m_min_box) funcs |= GDK_FUNC_MINIMIZE;
    // Maximising is a change of size, so a window the user may not resize does not get it either.
    if (m_max_box && resizable) funcs |= GDK_FUNC_MAXIMIZE;
    int decor = GDK_DECOR_BORDER | GDK_DECOR_TITLE;
    if (resizable) decor |= GDK_DECOR_RESIZEH;
    // Without the window menu the title bar shows no minimise or maximise button, although the
    // functions above still allow the actions.
    if (m_sys_menu) {
      decor |= GDK_DECOR_MENU;
      if (m_min_box) decor |= GDK_DECOR_MINIMIZE;
      if (m_max_box) decor |= GDK_DECOR_MAXIMIZE;
    }
    gdk_window_set_functions(gw, static_cast<GdkWMFunction>(funcs));
    // Without a caption no decoration at all is asked for, whatever the boxes are set to.
    gdk_window_set_decorations(gw, static_cast<GdkWMDecoration>(m_caption ? decor : 0));
  }

  // The size limits of the whole window as geometry hints of its client.
  void ApplyLimits() {
    if (m_window == nullptr) return;
    GtkWindow* gtk = m_window->gtk_window();
    const Frame f = GetFrame(gtk);
    GdkGeometry g{};
    int mask = 0;
    // One GDK flag covers both minimum sizes, so setting either limit means giving both. The one
    // not set becomes 1, which does not constrain: minWidth 400 with extra_w 10 gives 390 by 1.
    if (m_limits[0] > 0 || m_limits[1] > 0) {
      mask |= GDK_HINT_MIN_SIZE;
      g.min_width = std::max(1, m_limits[0] > 0 ? m_limits[0] - f.extra_w : 1);
      g.min_height = std::max(1, m_limits[1] > 0 ? m_limits[1] - f.extra_h : 1);
    }
    if (m_limits[2] > 0 || m_limits[3] > 0) {
      mask |= GDK_HINT_MAX_SIZE;
      // A maximum that is not set becomes G_MAXSHORT, in effect no limit, for the same reason.
      g.max_width = m_limits[2] > 0 ? std::max(1, m_limits[2] - f.extra_w) : G_MAXSHORT;
      g.max_height = m_limits[3] > 0 ? std::max(1, m_limits[3] - f.extra_h) : G_MAXSHORT;
    }
    if (mask == 0) return;
    gtk_window_set_geometry_hints(gtk, nullptr, &g, static_cast<GdkWindowHints>(mask));
    // A window already outside the limits is brought inside them.
    int cw = 0, ch = 0;
    gtk_window_get_size(gtk, &cw, &ch);
    int nw = cw, nh = ch;
    // The maximum is applied after the minimum and wins if they contradict: a minimum of 500 and a
    // maximum of 400 end at 400.
    if (mask & GDK_HINT_MIN_SIZE) {
      nw = std::max(nw, g.min_width);
      nh = std::max(nh, g.min_height);
    }
    if (mask & GDK_HINT_MAX_SIZE) {
      nw = std::min(nw, g.max_width);
      nh = std::min(nh, g.max_height);
    }
    if (nw != cw || nh != ch) gtk_window_resize(gtk, nw, nh);
  }

  // With a caption the window manager resizes the window; without one our
  // own border of the view does.
  // The window stays resizable for GTK, so the program can still size it; a
  // window the user may not resize says so in its Motif hints.
  void ApplyResize() {
    m_border_resize = !m_caption && m_resize;
    // A fixed size is told to the window manager through the hints, so they have to be written
    // from now on. The flag stays set, so turning resizing back on rewrites them too.
    if (!m_resize) m_hints_set = true;
    ApplyFrameHints();
  }

  // Finds which edge or corner of the view a point lies on, in the view's own coordinates. Corners
  // are tested before sides because a corner point satisfies both. In an 800 by 600 view, (797, 3)
  // is right since 797 >= 794 and top since 3 < 6, so it is north-east. When *any is false the
  // returned edge means nothing.
  static GdkWindowEdge EdgeAt(GtkWidget* view, double x, double y, bool* any) {
    GtkAllocation a;
    gtk_widget_get_allocation(view, &a);
    const bool left = x < kBorder, right = x >= a.width - kBorder;
    const bool top = y < kBorder, bottom = y >= a.height - kBorder;
    *any = left || right || top || bottom;
    if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
    if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
    if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (top) return GDK_WINDOW_EDGE_NORTH;
    if (bottom) return GDK_WINDOW_EDGE_SOUTH;
    if (left) return GDK_WINDOW_EDGE_WEST;
    return GDK_WINDOW_EDGE_EAST;
  }

  static gboolean OnViewPress(GtkWidget* view, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<CWindowPlugin*>(data);
    // Leaves the press to the page unless it is a single press of the primary button on a window
    // that does its own border resizing. GTK reports double clicks with another event type, which
    // is also let through.
    if (!self->m_border_resize || event->type != GDK_BUTTON_PRESS || event->button != 1) {
      return FALSE;
    }
    bool any = false;
    const GdkWindowEdge edge = EdgeAt(view, event->x, event->y, &any);
    if (!any) return FALSE;
    // The window manager carries out the rest of the drag, which is why it needs screen
    // coordinates and the time of the press.
    gtk_window_begin_resize_drag(self->m_window->gtk_window(), edge, 1,
                                 static_cast<gint>(event->x_root),
                                 static_cast<gint>(event->y_root), event->time);
    return TRUE;  // the page never sees a press on the border
  }

  static gboolean OnViewMotion(GtkWidget* view, GdkEventMotion* event, gpointer data) {
    auto* self = static_cast<CWindowPlugin*>(data);
    if (!self->m_border_resize) return FALSE;
    bool any = false;
    const GdkWindowEdge edge = EdgeAt(view, event->x, event->y, &any);
    // In the order of GdkWindowEdge, from north-west as 0 to south-east as 7, since the edge value
    // is the index.
    static const char* const kCursors[] = {"nw-resize", "n-resize",  "ne-resize", "w-resize",
                                           "e-resize",  "sw-resize", "s-resize",  "se-resize"};
    GdkWindow* gw = gtk_widget_get_window(view);
    if (gw == nullptr || !any) return FALSE;
    GdkCursor* cursor =
        gdk_cursor_new_from_name(gtk_widget_get_display(view), kCursors[static_cast<int>(edge)]);
    gdk_window_set_cursor(gw, cursor);
    // GDK keeps its own reference to a cursor in use, so the one created for this event is
    // released at once.
    if (cursor) g_object_unref(cursor);
    return TRUE;  // the page's cursor does not replace it on the border
  }

  // Applies hints the script set before the window had a GdkWindow, which ApplyFrameHints could
  // not write then. GTK's own realize step runs before this handler, so the GdkWindow exists by
  // now.
  static void OnRealize(GtkWidget*, gpointer data) {
    auto* self = static_cast<CWindowPlugin*>(data);
    self->ApplyFrameHints();
  }

  // Turns the window into the outline of an image: resolves the path, builds a region from the
  // image, then removes the frame and fits the window to it.
  void Shape(GtkWindow* gtk, const std::u16string& path16) {
    BSTR in = SysAllocStringLen(path16.data(), static_cast<UINT>(path16.size()));
    // Stays null if the path cannot be resolved, which leads to an empty path and no change.
    BSTR resolved = nullptr;
    m_window->ResolvePath(in, &resolved);
    SysFreeString(in);
    const std::string path =
        resolved ? sarvo::Utf16ToUtf8(std::u16string(resolved, SysStringLen(resolved))) : "";
    SysFreeString(resolved);
    int w = 0, h = 0;
    cairo_region_t* region = path.empty() ? nullptr : RegionFromImage(path, &w, &h);
    if (region == nullptr) return;  // a missing or unreadable image changes nothing
    // The frame state changes only after the image has been read, so a bad path cannot leave the
    // window half changed.
    m_caption = false;
    m_resize = false;
    gtk_window_set_decorated(gtk, FALSE);
    ApplyResize();
    gtk_window_resize(gtk, w, h);
    gtk_widget_shape_combine_region(GTK_WIDGET(gtk), region);
    cairo_region_destroy(region);
    // From now on width, height, caption and resize are turned down, since the window has to keep
    // the size of its image and stay without a frame. The flag is not cleared again.
    m_shaped = true;
  }

  // Runs the file or folder chooser and returns the choice: a path, a page array of paths when
  // multi is set, or null when nothing was chosen.
  HRESULT Choose(DISPID id, GtkWindow* gtk, const CArgs& args, VARIANT* result) {
    if (result == nullptr) {
      CShellApp::Get().trace().Trace(16, __LINE__, "CWindowPlugin::select", "pResult is NULL.");
      return E_INVALIDARG;
    }
    if (args.count() > 1) return E_NOTIMPL;
    IDispatch* options = nullptr;
    if (args.count() == 1) {
      if (args[0].vt != VT_DISPATCH) return E_INVALIDARG;
      options = args[0].pdispVal;
    }
    VariantInit(result);
    // Set before the dialog opens, so cancelling it, or failing to build the array, leaves the
    // script with null.
    result->vt = VT_NULL;
    const std::string title = options ? StringProperty(options, u"title") : "";
    const std::string init_dir =
        options ? sarvo::Utf16ToUtf8(GetPathProperty(options, u"initDir", m_window)) : "";
    GtkWindow* owner = gtk;
    // The window may go while the dialog is open, taking the subclass's reference with it. This
    // one keeps the plug-in alive, and both ways out below have to release it.
    AddRef();
    if (id == kSelectFolder) {
      std::string path;
      if (RunFolderDialog(owner, title, init_dir,
                          options && GetBoolProperty(options, u"newFolderButton"), &path)) {
        *result = MakeBstrVariant(sarvo::Utf8ToUtf16(path));
      }
      Release();
      return S_OK;
    }
    FileDialogOptions o;
    o.title = title;
    o.init_dir = init_dir;
    if (options) {
      VARIANT f;
      VariantInit(&f);
      GetProperty(options, u"filter", &f);
      o.filter = Str16(f);
      VariantClear(&f);
      o.multi = GetBoolProperty(options, u"multi");
      o.file_must_exist = GetBoolProperty(options, u"fileMustExist");
      o.overwrite_prompt = GetBoolProperty(options, u"overwritePrompt");
      o.save_mode = GetBoolProperty(options, u"saveMode");
    }
    std::vector<std::string> paths;
    HRESULT hr = S_OK;
    if (RunFileDialog(owner, o, &paths)) {
      // With multi the script gets an array even for one file, so the page can treat the result
      // alike for one choice or many.
      if (o.multi) {
        std::vector<VARIANT> values;
        for (const std::string& p : paths) values.push_back(MakeBstrVariant(sarvo::Utf8ToUtf16(p)));
        IDispatch* array = nullptr;
        hr = MakePageArray(m_browser, values.data(), values.size(), &array);
        // The strings made for the array are freed whether or not it could be built; a failure
        // reaches the caller through hr.
        for (VARIANT& v : values) VariantClear(&v);
        if (SUCCEEDED(hr) && array) *result = MakeDispatchVariant(array);
      } else {
        *result = MakeBstrVariant(sarvo::Utf8ToUtf16(paths[0]));
      }
    }
    Release();
    return hr;
  }

  void MessageBox(GtkWindow* owner, IDispatch* options) {
    // Keeps the plug-in alive while the box is open and while the callback runs, since either may
    // see the window closed.
    AddRef();
    const BoxAnswer answer = RunMessageBox(
        owner, StringProperty(options, u"caption"), StringProperty(options, u"text"),
        StringProperty(options, u"type"), StringProperty(options, u"icon"));
    const char16_t* callback = nullptr;
    switch (answer) {
      case BoxAnswer::kOk: callback = u"onOk"; break;
      case BoxAnswer::kCancel: callback = u"onCancel"; break;
      case BoxAnswer::kYes: callback = u"onYes"; break;
      case BoxAnswer::kNo: callback = u"onNo"; break;
      // No answer was given, so no callback is called.
      case BoxAnswer::kNone: break;
    }
    if (callback != nullptr) {
      VARIANT cb;
      VariantInit(&cb);
      // Read after the box has closed, so a callback changed in the meantime is the one that runs.
      // A property that is missing or not an object is skipped.
      GetProperty(options, callback, &cb);
      if (cb.vt == VT_DISPATCH && cb.pdispVal != nullptr) CallBack(cb.pdispVal, {});
      VariantClear(&cb);
    }
    Release();
  }

  CBrowserWindow* m_window = nullptr;
  IWebBrowser2* m_browser = nullptr;
  uintptr_t m_subclass = 0;
  // Set at WM_NCDESTROY and never cleared; Call refuses to work from then on.
  bool m_gone = false;
  // Each slot owns one reference or is null, in the order of the Event enum.
  IDispatch* m_events[kEventCount] = {};
  IMenu* m_menu = nullptr;
  CMsgDispatch* m_msg = nullptr;
  // Made in Initialize and kept until the plug-in is freed, so late messages find an emptied table
  // and not a freed object.
  std::unique_ptr<CWindowMessages> m_messages;
  ipc::CInstanceLock m_lock;
  std::u16string m_unique_name;
  // True when the last isUniqueWindow call with a usable name found the lock held elsewhere;
  // showExistedWindow does nothing without it.
  bool m_another = false;
  CTaskbarProgress m_taskbar;
  // Frame and sizing state.
  bool m_caption = true;
  bool m_resize = true;
  // Derived in ApplyResize from m_caption and m_resize, which starts the view's own border
  // handling when there is no caption but resizing is allowed.
  bool m_border_resize = false;
  bool m_shaped = false;
  bool m_min_box = true, m_max_box = true, m_sys_menu = true;
  bool m_hints_set = false;
  int32_t m_limits[4] = {-1, -1, -1, -1};  // min width, min height, max width, max height
  gulong m_view_signals[2] = {0, 0};
  gulong m_realize_signal = 0;
};

// The object is of use only after its Initialize has succeeded; until then Call answers E_FAIL.
HRESULT CreateWindowPlugin(REFIID riid, void** object) {
  return CreateBuiltin<CWindowPlugin>(riid, object);
}

}  // namespace sarvo::shell
