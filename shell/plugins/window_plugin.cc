// The "window" plug-in, the part a page needs to appear and go away:
// show, hide, close, quit, visibility, title, caption, size, centring,
// the close notifications and message boxes.
#include <gtk/gtk.h>

#include <string>

#include "common/utf.h"
#include "shell/core/browser_window.h"
#include "shell/core/shell_app.h"
#include "shell/plugins/builtin_base.h"

namespace sarvo::shell {

using namespace nwk;

namespace {

enum : DISPID {
  kShow = -10000,
  kClose = -9999,
  kQuit = -9998,
  kCenterWindow = -9996,
  kMessageBox = -9988,
  kIsVisible = -9987,
  kWidth = -9984,
  kHeight = -9983,
  kTitle = -9978,
  kCaption = -9974,
  kResize = -9968,
  kOnClosed = -9964,
  kOnClose = -9963,
};

const MemberEntry kMembers[] = {
    {kShow, u"show", MemberKind::kMethod},
    {kClose, u"close", MemberKind::kMethod},
    {kQuit, u"quit", MemberKind::kMethod},
    {kCenterWindow, u"centerWindow", MemberKind::kMethod},
    {kMessageBox, u"messageBox", MemberKind::kMethod},
    {kIsVisible, u"isVisible", MemberKind::kMethod},
    {kWidth, u"width", MemberKind::kGetPut},
    {kHeight, u"height", MemberKind::kGetPut},
    {kTitle, u"title", MemberKind::kGetPut},
    {kCaption, u"caption", MemberKind::kPut},
    {kResize, u"resize", MemberKind::kPut},
    {kOnClosed, u"onClosed", MemberKind::kPut},
    {kOnClose, u"onClose", MemberKind::kPut},
};

std::string Utf8Of(const VARIANT& v) {
  return v.vt == VT_BSTR && v.bstrVal
             ? sarvo::Utf16ToUtf8(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)))
             : std::string();
}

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
  if (FAILED(VariantChangeType(&t, &v, 0, VT_I4))) return false;
  *out = t.lVal;
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s) c = g_ascii_tolower(c);
  return s;
}

void SetResult(VARIANT* result, bool value) {
  if (result) *result = MakeBoolVariant(value);
}

}  // namespace

class CWindowPlugin final : public CBuiltinPlugin {
 public:
  CWindowPlugin() : CBuiltinPlugin(kMembers, sizeof(kMembers) / sizeof(kMembers[0])) {}

  HRESULT Initialize(ICore* core, IWebBrowser2* browser) override {
    if (core == nullptr || browser == nullptr) return E_INVALIDARG;
    if (m_window != nullptr) return S_OK;
    CBrowserWindow* window = nullptr;
    if (FAILED(core->QueryInterface(IID_CBrowserWindow, reinterpret_cast<void**>(&window)))) {
      return E_INVALIDARG;
    }
    m_window = window;  // one reference, dropped when the window is gone
    m_subclass = window->window_handle()->AddSubclass(SubclassProc, this);
    AddRef();  // the subclass keeps the plug-in while the window lives
    return S_OK;
  }

 protected:
  HRESULT Call(DISPID id, WORD flags, const CArgs& args, VARIANT* result) override {
    GtkWindow* gtk = m_window ? m_window->gtk_window() : nullptr;
    if (gtk == nullptr || m_gone) return E_FAIL;
    const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
    switch (id) {
      case kShow: {
        HRESULT hr = args.Check({VT_BOOL});
        if (FAILED(hr)) return hr;
        if (args[0].boolVal) {
          gtk_widget_show(GTK_WIDGET(gtk));
          gtk_window_present(gtk);
        } else {
          gtk_widget_hide(GTK_WIDGET(gtk));
        }
        SetResult(result, true);
        return S_OK;
      }
      case kClose:
        if (args.count() != 0) return E_NOTIMPL;
        m_window->window_handle()->PostMessage(0x0010 /* WM_CLOSE */, 0, 0);
        SetResult(result, true);
        return S_OK;
      case kQuit: {
        if (args.count() > 1) return E_NOTIMPL;
        int32_t code = 0;
        if (args.count() == 1) {
          if (args[0].vt != VT_I4) return E_INVALIDARG;
          code = args[0].lVal;
        }
        CShellApp::Get().Quit(code);
        return S_OK;
      }
      case kCenterWindow:
        if (args.count() != 0) return E_NOTIMPL;
        Center(gtk);
        SetResult(result, true);
        return S_OK;
      case kMessageBox: {
        HRESULT hr = args.Check({VT_DISPATCH});
        if (FAILED(hr)) return hr;
        MessageBox(gtk, args[0].pdispVal);
        SetResult(result, true);
        return S_OK;
      }
      case kIsVisible:
        if (args.count() != 0) return E_NOTIMPL;
        SetResult(result, gtk_widget_get_visible(GTK_WIDGET(gtk)));
        return S_OK;
      case kWidth:
      case kHeight: {
        int w = 0, h = 0;
        gtk_window_get_size(gtk, &w, &h);
        if (!put) {
          if (result == nullptr) return E_INVALIDARG;
          *result = MakeI4Variant(id == kWidth ? w : h);
          return S_OK;
        }
        int32_t v = 0;
        if (args.count() != 1) return E_NOTIMPL;
        if (!ToInt(args[0], &v) || v == 0) return E_INVALIDARG;
        gtk_window_resize(gtk, id == kWidth ? v : w, id == kHeight ? v : h);
        SetResult(result, true);
        return S_OK;
      }
      case kTitle: {
        if (!put) {
          if (result == nullptr) return E_INVALIDARG;
          const char* t = gtk_window_get_title(gtk);
          std::u16string title = sarvo::Utf8ToUtf16(t ? t : "");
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
      case kCaption:
      case kResize: {
        HRESULT hr = args.Check({VT_BOOL});
        if (FAILED(hr)) return hr;
        if (id == kCaption) {
          gtk_window_set_decorated(gtk, args[0].boolVal ? TRUE : FALSE);
        } else {
          gtk_window_set_resizable(gtk, args[0].boolVal ? TRUE : FALSE);
        }
        SetResult(result, true);
        return S_OK;
      }
      case kOnClosed:
      case kOnClose: {
        HRESULT hr = args.Check({VT_DISPATCH});
        if (FAILED(hr)) return hr;
        IDispatch*& slot = id == kOnClose ? m_on_close : m_on_closed;
        if (args[0].pdispVal) args[0].pdispVal->AddRef();
        if (slot) slot->Release();
        slot = args[0].pdispVal;
        SetResult(result, true);
        return S_OK;
      }
      default:
        return E_NOTIMPL;
    }
  }

 private:
  ~CWindowPlugin() override {
    if (m_on_close) m_on_close->Release();
    if (m_on_closed) m_on_closed->Release();
    if (m_window) m_window->Release();
  }

  static LRESULT SubclassProc(void* context, UINT_MSG msg, WPARAM wparam, LPARAM,
                              bool* handled) {
    auto* self = static_cast<CWindowPlugin*>(context);
    if (msg == WM_SYSCOMMAND && wparam == SC_CLOSE && self->m_on_close != nullptr) {
      // onClose answering false keeps the window.
      VARIANT r;
      VariantInit(&r);
      IDispatch* cb = self->m_on_close;
      cb->AddRef();
      CallBack(cb, {}, &r);
      cb->Release();
      *handled = r.vt == VT_BOOL && r.boolVal == VARIANT_FALSE;
      VariantClear(&r);
      return 0;
    }
    if (msg == WM_DESTROY && self->m_on_closed != nullptr) {
      IDispatch* cb = self->m_on_closed;
      cb->AddRef();
      CallBack(cb, {});
      cb->Release();
      return 0;
    }
    if (msg == WM_NCDESTROY) {
      self->m_gone = true;
      if (self->m_on_close) self->m_on_close->Release();
      if (self->m_on_closed) self->m_on_closed->Release();
      self->m_on_close = self->m_on_closed = nullptr;
      self->Release();  // the subclass's reference
    }
    return 0;
  }

  static void Center(GtkWindow* gtk) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(gtk));
    GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(gtk));
    GdkMonitor* monitor = own ? gdk_display_get_monitor_at_window(display, own)
                              : gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) {
      gtk_window_set_position(gtk, GTK_WIN_POS_CENTER);
      return;
    }
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int w = 0, h = 0;
    gtk_window_get_size(gtk, &w, &h);
    gtk_window_move(gtk, area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
  }

  void MessageBox(GtkWindow* owner, IDispatch* options) {
    const std::string caption = StringProperty(options, u"caption");
    std::string text = StringProperty(options, u"text");
    const std::string type = Lower(StringProperty(options, u"type"));
    const std::string icon = Lower(StringProperty(options, u"icon"));
    // "\r\n" is a line break.
    std::string lines;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      lines += text[i];
    }
    text.swap(lines);
    GtkButtonsType buttons = GTK_BUTTONS_OK;
    if (type == "okcancel") buttons = GTK_BUTTONS_OK_CANCEL;
    if (type == "yesno") buttons = GTK_BUTTONS_YES_NO;
    GtkMessageType kind = buttons == GTK_BUTTONS_YES_NO ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO;
    const char* icon_name = buttons == GTK_BUTTONS_YES_NO ? "dialog-question" : "dialog-information";
    if (icon == "information") {
      kind = GTK_MESSAGE_INFO;
      icon_name = "dialog-information";
    } else if (icon == "error") {
      kind = GTK_MESSAGE_ERROR;
      icon_name = "dialog-error";
    } else if (icon == "warning") {
      kind = GTK_MESSAGE_WARNING;
      icon_name = "dialog-warning";
    } else if (icon == "question") {
      kind = GTK_MESSAGE_QUESTION;
      icon_name = "dialog-question";
    }
    GtkWidget* box = gtk_message_dialog_new(owner, GTK_DIALOG_MODAL, kind, buttons, "%s",
                                            text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
    // GTK 3 hides the icon of message dialogs; set it explicitly.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* image = gtk_image_new_from_icon_name(icon_name, GTK_ICON_SIZE_DIALOG);
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(box), image);
    gtk_widget_show(image);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
    const int answer = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    const char16_t* callback = nullptr;
    switch (answer) {
      case GTK_RESPONSE_OK: callback = u"onOk"; break;
      case GTK_RESPONSE_CANCEL:
      case GTK_RESPONSE_DELETE_EVENT:
        callback = buttons == GTK_BUTTONS_YES_NO ? nullptr
                   : buttons == GTK_BUTTONS_OK ? u"onOk" : u"onCancel";
        break;
      case GTK_RESPONSE_YES: callback = u"onYes"; break;
      case GTK_RESPONSE_NO: callback = u"onNo"; break;
      default: break;
    }
    if (callback == nullptr) return;
    VARIANT cb;
    VariantInit(&cb);
    GetProperty(options, callback, &cb);
    if (cb.vt == VT_DISPATCH && cb.pdispVal != nullptr) CallBack(cb.pdispVal, {});
    VariantClear(&cb);
  }

  CBrowserWindow* m_window = nullptr;
  uintptr_t m_subclass = 0;
  bool m_gone = false;
  IDispatch* m_on_close = nullptr;
  IDispatch* m_on_closed = nullptr;
};

HRESULT CreateWindowPlugin(REFIID riid, void** object) {
  return CreateBuiltin<CWindowPlugin>(riid, object);
}

}  // namespace sarvo::shell
