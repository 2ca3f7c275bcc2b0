// Shell windows: the GtkWindow, its web view, the external object and the
// answers to the view's questions.
#include "shell/core/browser_window.h"

#include <unistd.h>

#include <cmath>
#include <cstring>

#include "common/utf.h"
#include "nwk/dispatch.h"
#include "nwk/script_object.h"
#include "shell/core/opener.h"
#include "shell/core/paths.h"
#include "shell/core/plugin_trust.h"
#include "shell/core/shell_app.h"
#include "shell/core/ui_thread.h"

namespace sarvo::shell {

using namespace nwk;

// A window answers to this id with its ICore pointer, the same one it gives for IID_IUnknown.
const IID IID_CBrowserWindow = {0x0B6D4E8A, 0x53C1, 0x4F72,
                                {0x9A, 0x0E, 0x7D, 0x2C, 0x1B, 0x5F, 0x3E, 0x96}};

namespace {

// These two ids are fixed for the built-in methods. GetMemberKind and Invoke take other ids for
// plug-ins known to the manager.
constexpr DISPID kDispLoadPlugin = -6999;
constexpr DISPID kDispCreateWindow = -6998;
constexpr int kMaxCrashReloads = 3;
constexpr int kBusyMarkSize = 36;
constexpr int kBusyMarkMargin = 12;
// Twelve phases of 80 ms make one turn of the busy mark last 960 ms.
constexpr guint kBusyTickMs = 80;
constexpr int kBusyPhases = 12;

// The length comes from the BSTR itself, so text with embedded nulls is kept whole; a null BSTR
// becomes an empty string.
std::u16string FromBstr(BSTR s) { return s ? std::u16string(s, SysStringLen(s)) : u""; }
BSTR ToBstr(const std::u16string& s) { return SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }

}  // namespace

// window.external: loadPlugin, createWindow and the plug-ins by name.
class CExternal final : public IDispatch, public IMemberKinds {
 public:
  // The back pointer holds no reference, since the window itself owns this object and a counted
  // pointer would keep both alive for good. OnDestroy must therefore call Disconnect before the
  // window goes.
  explicit CExternal(CBrowserWindow* window) : m_window(window) {}
  // A page or plug-in may hold this object longer than the window lives. From here on names are
  // unknown and Invoke fails, instead of reaching a freed window.
  void Disconnect() { m_window = nullptr; }

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *object = static_cast<IDispatch*>(this);
    } else if (riid == IID_IMemberKinds) {
      *object = static_cast<IMemberKinds*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    const ULONG n = --m_refs;
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count == nullptr) return E_INVALIDARG;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }

  // Only the first name is resolved, whatever the count. The built-in names are tested before the
  // plug-ins, so a plug-in called loadPlugin or createWindow could not be reached from here.
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (ids == nullptr) return E_INVALIDARG;
    if (names == nullptr || count == 0 || names[0] == nullptr || m_window == nullptr) {
      return DISP_E_UNKNOWNNAME;
    }
    const std::u16string name = FromBstr(names[0]);
    if (name.empty()) return DISP_E_UNKNOWNNAME;
    if (name == u"loadPlugin") {
      ids[0] = kDispLoadPlugin;
      return S_OK;
    }
    if (name == u"createWindow") {
      ids[0] = kDispCreateWindow;
      return S_OK;
    }
    CPluginManage& manager = m_window->plugins();
    DISPID id = 0;
    switch (manager.LookUp(name, &id)) {
      case CPluginManage::Lookup::kFound:
        ids[0] = id;
        return S_OK;
      // A plug-in may be created by the mere lookup of its name. If that fails, its own error is
      // returned and not DISP_E_UNKNOWNNAME, so the caller can tell a broken plug-in from a
      // missing one.
      case CPluginManage::Lookup::kCreatePending: {
        HRESULT hr = manager.CreateWithCatchUp(name, &id);
        if (FAILED(hr)) return hr;
        ids[0] = id;
        return S_OK;
      }
      case CPluginManage::Lookup::kNotFound:
        break;
    }
    return DISP_E_UNKNOWNNAME;
  }

  // Any id other than the two methods counts as a readable property; whether a plug-in still
  // stands behind it is found out only in Invoke.
  HRESULT GetMemberKind(DISPID id, MemberKind* kind) override {
    if (kind == nullptr) return DISP_E_MEMBERNOTFOUND;
    *kind = id == kDispLoadPlugin || id == kDispCreateWindow ? MemberKind::kMethod
                                                              : MemberKind::kGet;
    return S_OK;
  }

  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO*, UINT*) override {
    if (m_window == nullptr) return E_FAIL;
    CArgs args(params);
    // The method flag is tested first, so a call carrying both the method and the get flag is
    // treated as a method call. A plug-in's id then ends in E_NOTIMPL, because plug-ins are read
    // as properties.
    if (flags & DISPATCH_METHOD) {
      if (id == kDispLoadPlugin) {
        if (args.count() < 1 || args[0].vt != VT_BSTR) return E_INVALIDARG;
        // A refused or failed load is reported as the value false, not as a failed call: Invoke
        // returns S_OK either way, and only a missing or non-string argument is an error.
        const HRESULT hr = CBrowserWindow::LoadPluginChecked(
            sarvo::Utf16ToUtf8(FromBstr(args[0].bstrVal)));
        if (result) *result = MakeBoolVariant(SUCCEEDED(hr));
        return S_OK;
      }
      if (id == kDispCreateWindow) {
        if (args.count() < 1 || args[0].vt != VT_DISPATCH || args[0].pdispVal == nullptr) {
          return E_INVALIDARG;
        }
        IDispatch* param = args[0].pdispVal;
        // The options are read into local variants that must be cleared on the way out, on failure
        // too. Properties of an unexpected type are tolerated: a url that is not a string is
        // passed on as null.
        VARIANT url, callback, context;
        VariantInit(&url);
        VariantInit(&callback);
        VariantInit(&context);
        GetProperty(param, u"url", &url);
        const bool inherit = GetBoolProperty(param, u"inherit");
        GetProperty(param, u"callback", &callback);
        GetProperty(param, u"context", &context);
        IDispatch* window = nullptr;
        m_window->AddRef();
        const HRESULT hr = m_window->CreateBrowserWindow(
            url.vt == VT_BSTR ? url.bstrVal : nullptr, inherit ? VARIANT_TRUE : VARIANT_FALSE,
            &callback, &context, result ? &window : nullptr);
        m_window->Release();
        VariantClear(&url);
        VariantClear(&callback);
        VariantClear(&context);
        if (FAILED(hr)) return hr;
        if (result) {
          VariantInit(result);
          if (window) *result = MakeDispatchVariant(window);
        }
        return S_OK;
      }
      return E_NOTIMPL;
    }
    if (!(flags & DISPATCH_PROPERTYGET)) return E_NOTIMPL;
    if (result == nullptr) return E_INVALIDARG;
    IPlugin* plugin = nullptr;
    if (FAILED(m_window->plugins().GetById(id, &plugin)) || plugin == nullptr) {
      return S_OK;  // a name that names no plug-in any more: empty
    }
    VariantInit(result);
    // The result takes over the reference GetById handed out, so there is no Release here;
    // clearing the variant drops it.
    result->vt = VT_UNKNOWN;
    result->punkVal = plugin;
    return S_OK;
  }

 private:
  // Private, so the object can end only through Release and cannot be placed on the stack.
  ~CExternal() = default;
  std::atomic<ULONG> m_refs{1};
  CBrowserWindow* m_window;
};

// The browser object plug-ins receive: an IUnknown whose IDispatch is the
// page's global object (what the page-array routine builds arrays with).
class CBrowserObject final : public IUnknown {
 public:
  explicit CBrowserObject(CBrowserWindow* window) : m_window(window) {}
  void Disconnect() { m_window = nullptr; }
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (riid == IID_IUnknown) {
      *object = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    // The IDispatch returned is a different object from this one: the global object of the page
    // attached at this moment. Before a page is attached, or after Disconnect, the request ends in
    // E_NOINTERFACE, so callers should ask again and not assume one answer lasts.
    if (riid == IID_IDispatch && m_window && m_window->connection() &&
        m_window->connection()->attached()) {
      // Global returns a counted reference, which passes straight to the caller without another
      // AddRef.
      IDispatch* global = m_window->connection()->Global();
      if (global == nullptr) return E_FAIL;
      *object = global;
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    const ULONG n = --m_refs;
    if (n == 0) delete this;
    return n;
  }

 private:
  ~CBrowserObject() = default;
  std::atomic<ULONG> m_refs{1};
  CBrowserWindow* m_window;
};

// The file is judged against the effective user before any of it is loaded. The reason for a
// refusal goes to stderr and the caller sees plain E_FAIL; otherwise the loader's own result is
// passed on.
HRESULT CBrowserWindow::LoadPluginChecked(const std::string& path) {
  std::string why;
  if (!IsTrustedPluginFile(path, geteuid(), &why)) {
    fprintf(stderr, "sarvo: plug-in refused: %s\n", why.c_str());
    return E_FAIL;
  }
  return LoadPluginFile(path);
}

// The caller gets one reference and must release it. The window outlives that release because
// Build takes a second reference for the GtkWindow. Null means that no page was found or the
// window could not be built.
CBrowserWindow* CBrowserWindow::Create(const std::u16string& creation_param,
                                       CBrowserWindow* owner) {
  CShellApp& app = CShellApp::Get();
  char cwd[4096];
  PageChoice choice;
  choice.creation_param = sarvo::Utf16ToUtf8(creation_param);
  choice.f_option = sarvo::Utf16ToUtf8(app.Option(u"f"));
  // getcwd fails when the folder is gone or its path does not fit the buffer; the search then
  // starts from the root.
  choice.working_folder = getcwd(cwd, sizeof(cwd)) ? cwd : "/";
  choice.program_folder = app.program_folder();
  const std::optional<PageResult> page = ChoosePage(choice);
  if (!page) {
    app.trace().Trace(16, __LINE__, "CBrowserWindow::OnCreate", "not found index.html");
    return nullptr;
  }
  // The working folder belongs to the whole process, so this change also affects the getcwd of
  // windows created later and relative paths used elsewhere.
  if (!page->change_folder.empty() && chdir(page->change_folder.c_str()) != 0) {
    // The page was found there; relative plug-in paths simply stay relative.
  }
  auto* window = new CBrowserWindow();
  if (!window->Build(page->uri, owner)) {
    window->Destroy();
    window->Release();
    return nullptr;
  }
  return window;
}

// The order matters: the message handle, the external object and the plug-in manager are ready
// before the view exists, because the signal handlers use them without null checks. Loading comes
// last, when all handlers are connected.
bool CBrowserWindow::Build(const std::string& uri, CBrowserWindow* owner) {
  CShellApp& app = CShellApp::Get();
  m_handle = CWindowHandle::New(
      [this](UINT_MSG msg, WPARAM w, LPARAM l) { return OwnMessage(msg, w, l); });
  m_external = new CExternal(this);
  m_browser = new CBrowserObject(this);
  // The object behind this pointer implements only the three IUnknown methods, despite the
  // IWebBrowser2 type. Whoever receives it must start with QueryInterface; calling an IWebBrowser2
  // method directly would run past its method table.
  m_plugins.Attach(this, reinterpret_cast<IWebBrowser2*>(static_cast<IUnknown*>(m_browser)));
  app.ScanPluginsOnce();

  m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(m_window), 800, 600);
  // An owned window is transient for its owner, so the window manager normally keeps it above that
  // window.
  if (owner != nullptr) gtk_window_set_transient_for(GTK_WINDOW(m_window), owner->gtk_window());
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The dialog look: no text selection outside editable fields.
  WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
      "*{-webkit-user-select:none;user-select:none}"
      "input,textarea,[contenteditable],[contenteditable] *{-webkit-user-select:text;"
      "user-select:text}",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(content, sheet);
  webkit_user_style_sheet_unref(sheet);
  m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context(),
                                        "user-content-manager", content, nullptr));
  // The view holds its own reference to the content manager, as the manager does to the style
  // sheet, so the local ones are dropped.
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(m_view);
  // Script in a file page may read other file URLs but not other origins. Scripts may open windows
  // without a click; such requests still end in OnDecidePolicy or OnCreate, neither of which makes
  // a shell window.
  g_object_set(settings, "allow-file-access-from-file-urls", TRUE,
               "allow-universal-access-from-file-urls", FALSE, "enable-developer-extras", FALSE,
               "javascript-can-open-windows-automatically", TRUE,
               "enable-write-console-messages-to-stdout", FALSE, "hardware-acceleration-policy",
               WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
  // The view fills the window; the busy mark floats over its corner and
  // lets the mouse through.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(m_view));
  m_busy_mark = gtk_drawing_area_new();
  gtk_widget_set_size_request(m_busy_mark, kBusyMarkSize, kBusyMarkSize);
  gtk_widget_set_halign(m_busy_mark, GTK_ALIGN_END);
  gtk_widget_set_valign(m_busy_mark, GTK_ALIGN_END);
  gtk_widget_set_margin_end(m_busy_mark, kBusyMarkMargin);
  gtk_widget_set_margin_bottom(m_busy_mark, kBusyMarkMargin);
  // Keeps a gtk_widget_show_all on the window from revealing the mark, which is shown and hidden
  // by ShowBusy alone.
  gtk_widget_set_no_show_all(m_busy_mark, TRUE);
  g_signal_connect(m_busy_mark, "draw", G_CALLBACK(OnDrawBusy), this);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), m_busy_mark);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), m_busy_mark, TRUE);
  gtk_container_add(GTK_CONTAINER(m_window), overlay);
  // The view and the overlay are made visible here but the top-level window is not, so building a
  // window does not yet put it on the screen.
  gtk_widget_show(GTK_WIDGET(m_view));
  gtk_widget_show(overlay);

  // The handlers receive a raw pointer to this object. The reference taken below for the GtkWindow
  // keeps it valid until OnDestroy has run.
  g_signal_connect(m_window, "delete-event", G_CALLBACK(OnDeleteEvent), this);
  g_signal_connect(m_window, "destroy", G_CALLBACK(OnDestroy), this);
  g_signal_connect(m_window, "key-press-event", G_CALLBACK(OnKeyPress), this);
  g_signal_connect(m_window, "window-state-event", G_CALLBACK(OnWindowState), this);
  g_signal_connect(m_window, "notify::is-active", G_CALLBACK(OnActiveChanged), this);
  // Before the view's own handlers: the press a window drag starts from.
  g_signal_connect(m_view, "button-press-event", G_CALLBACK(OnButton), this);
  g_signal_connect(m_view, "button-release-event", G_CALLBACK(OnButton), this);
  g_signal_connect(m_view, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(m_view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(m_view, "context-menu", G_CALLBACK(OnContextMenu), this);
  g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), this);
  g_signal_connect(m_view, "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(m_view, "drag-motion", G_CALLBACK(OnDragMotion), this);
  g_signal_connect(m_view, "drag-drop", G_CALLBACK(OnDragDrop), this);
  g_signal_connect(m_view, "drag-data-received", G_CALLBACK(OnDragDataReceived), this);

  app.AddWindow(this);
  AddRef();  // the GtkWindow's reference, dropped at destroy
  webkit_web_view_load_uri(m_view, uri.c_str());
  return true;
}

// The two values are still held here if no page was ever attached to take them; clearing an empty
// variant does nothing.
CBrowserWindow::~CBrowserWindow() {
  VariantClear(&m_pending_context);
  VariantClear(&m_pending_callback);
}

HRESULT CBrowserWindow::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  // Both ids are answered through the ICore base, so that repeated requests for IUnknown give the
  // same pointer. IUiDispatcher is a separate base with its own address and needs its own cast.
  if (riid == IID_IUnknown || riid == IID_CBrowserWindow) {
    *object = static_cast<ICore*>(this);
    AddRef();
    return S_OK;
  }
  if (riid == IID_IUiDispatcher) {
    *object = static_cast<IUiDispatcher*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// The last release deletes the object at once. Handlers that run page or plug-in code and touch
// members afterwards therefore hold a reference of their own meanwhile.
ULONG CBrowserWindow::Release() {
  const ULONG n = --m_refs;
  if (n == 0) delete this;
  return n;
}

// S_OK says only that the task was run, not how it ended; RPC_E_DISCONNECTED means the UI thread
// did not take it. The context is handed over as a bare pointer, whose lifetime is the caller's
// business.
HRESULT CBrowserWindow::RunOnUiThread(UiTask task, void* context) {
  if (task == nullptr) return E_INVALIDARG;
  return CUiThread::Call(nullptr, [task, context] { task(context); }) ? S_OK
                                                                       : RPC_E_DISCONNECTED;
}

HRESULT CBrowserWindow::StartWorker(UiTask task, void* context) {
  if (task == nullptr) return E_INVALIDARG;
  return CShellApp::Get().StartWorker(task, context) ? S_OK : RPC_E_DISCONNECTED;
}

// With a GtkWindow, destroying it leads to OnDestroy. Without one that signal can never come, so
// the links back to this object are cut here. Once m_destroyed is set neither branch applies, and
// a repeated call does nothing.
void CBrowserWindow::Destroy() {
  if (m_window != nullptr && !m_destroyed) {
    gtk_widget_destroy(m_window);  // OnDestroy does the rest
  } else if (m_window == nullptr && !m_destroyed) {
    m_destroyed = true;
    m_plugins.Clear();
    if (m_external) m_external->Disconnect();
    if (m_handle) m_handle->Destroy();
  }
}

void CBrowserWindow::OnDestroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<CBrowserWindow*>(data);
  // GTK may emit destroy more than once for a widget, and handlers called below may ask for
  // destruction again. The flag lets the teardown run a single time.
  if (self->m_destroyed) return;
  self->m_destroyed = true;
  // A reference for the length of this function: RemoveWindow and the release of the GtkWindow's
  // reference could otherwise free the object while it is still in use.
  self->AddRef();
  // The timer holds a raw pointer to this object and draws on the busy mark, so it must stop
  // before either is gone.
  if (self->m_busy_tick != 0) g_source_remove(self->m_busy_tick);
  self->m_busy_tick = 0;
  if (self->m_cursor_before) g_object_unref(self->m_cursor_before);
  self->m_cursor_before = nullptr;
  // The page hears about it first (onClosed), then loses its bridge.
  self->m_handle->Send(WM_DESTROY, 0, 0);
  if (self->m_connection) self->m_connection->Close();
  self->m_plugins.Clear();  // Detach: every plug-in of the window released
  self->m_handle->Destroy();
  // Disconnect comes before Release because others may still hold references; the object then
  // lives on without pointing to this window. The browser object below follows the same order.
  self->m_external->Disconnect();
  self->m_external->Release();
  self->m_external = nullptr;
  self->m_browser->Disconnect();
  self->m_browser->Release();
  self->m_browser = nullptr;
  self->m_connection.reset();
  self->m_window = nullptr;
  CShellApp::Get().RemoveWindow(self);
  self->Release();  // the GtkWindow's reference
  self->Release();
}

// The close button asks the page first, as SC_CLOSE. If nobody handles it, FALSE lets GTK go on to
// destroy the window, which brings OnDestroy.
gboolean CBrowserWindow::OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<CBrowserWindow*>(data);
  bool handled = false;
  self->AddRef();
  self->m_handle->Send(WM_SYSCOMMAND, SC_CLOSE, 0, &handled);
  self->Release();
  return handled ? TRUE : FALSE;  // handled: the page keeps the window
}

namespace {

// The last button press of a web view, kept on the view.
constexpr char kLastPress[] = "sarvo-last-press";

struct LastPress {
  GdkEvent* event;
  gint64 when;  // monotonic, microseconds
};

// GObject calls this when a newer press replaces the stored one and when the view itself is
// finalised, so the event copy is freed exactly once.
void FreeLastPress(gpointer data) {
  auto* press = static_cast<LastPress*>(data);
  gdk_event_free(press->event);
  delete press;
}

}  // namespace

// The caller owns the returned copy and frees it with gdk_event_free. With a limit of 500000, a
// press made 600000 microseconds ago gives null, while one exactly 500000 old is still returned.
GdkEvent* CBrowserWindow::RecentPress(GtkWidget* view, gint64 max_age_us) {
  if (view == nullptr) return nullptr;
  auto* press = static_cast<LastPress*>(g_object_get_data(G_OBJECT(view), kLastPress));
  if (press == nullptr || g_get_monotonic_time() - press->when > max_age_us) return nullptr;
  return gdk_event_copy(press->event);
}

gboolean CBrowserWindow::OnButton(GtkWidget* view, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<CBrowserWindow*>(data);
  // GDK reports double and triple clicks as event types of their own, after the plain press, so
  // they change nothing here.
  if (event->type == GDK_BUTTON_PRESS) {
    g_object_set_data_full(G_OBJECT(view), kLastPress,
                           new LastPress{gdk_event_copy(reinterpret_cast<GdkEvent*>(event)),
                                         g_get_monotonic_time()},
                           FreeLastPress);
    self->m_press = *event;
    // The struct was copied without taking references, so these pointers could outlive what they
    // point to. DragWindow needs only the button, the root position and the time.
    self->m_press.window = nullptr;
    self->m_press.device = nullptr;
    self->m_press_held = true;
  } else if (event->type == GDK_BUTTON_RELEASE) {
    self->m_press_held = false;
  }
  // FALSE lets the press travel on to the engine; this handler only takes notes.
  return FALSE;
}

// Works only while the left button is held. The move starts from where and when the button went
// down, so the window does not jump to the pointer's present position.
void CBrowserWindow::DragWindow() {
  if (m_window == nullptr || !m_press_held || m_press.button != 1) return;
  // The view may never see the release once the window manager has grabbed the pointer, so the
  // flag is cleared by hand. One press starts one move at most.
  m_press_held = false;  // the window manager has the pointer now
  gtk_window_begin_move_drag(GTK_WINDOW(m_window), static_cast<gint>(m_press.button),
                             static_cast<gint>(m_press.x_root), static_cast<gint>(m_press.y_root),
                             m_press.time);
}

// For one second OnWindowState keeps state changes from the page. The span is needed because the
// window manager answers later, after change has returned; the deadline is set first in case an
// event arrives during the call. A change by the user within that second goes unreported too.
void CBrowserWindow::ChangeStateQuietly(const std::function<void()>& change) {
  m_quiet_until = g_get_monotonic_time() + G_USEC_PER_SEC;
  change();
}

// Minimise, maximise and restore reach the page as the system commands; a
// veto puts the window back, since the change has already happened.
gboolean CBrowserWindow::OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<CBrowserWindow*>(data);
  const auto kinds = static_cast<GdkWindowState>(GDK_WINDOW_STATE_ICONIFIED |
                                                 GDK_WINDOW_STATE_MAXIMIZED);
  if ((event->changed_mask & kinds) == 0 || self->m_destroyed) return FALSE;
  if (g_get_monotonic_time() < self->m_quiet_until) return FALSE;
  const GdkWindowState now = event->new_window_state;
  // Flipping the changed bits gives back the earlier state. With iconified as 2 and maximised as
  // 4, a maximised window brought back from the taskbar has now 4 and changed 2, hence before 6:
  // it was both.
  const GdkWindowState before = static_cast<GdkWindowState>(now ^ event->changed_mask);
  const bool iconified = (now & GDK_WINDOW_STATE_ICONIFIED) != 0;
  const bool was_iconified = (before & GDK_WINDOW_STATE_ICONIFIED) != 0;
  const bool maximized = (now & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  const bool was_maximized = (before & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  WPARAM command = 0;
  // Minimising is tested first, and maximising counts only for a window not iconified. Going from
  // iconified straight to newly maximised is thus a maximise, while coming back to an already
  // maximised window is a restore. Gaining the maximised bit while iconified matches nothing and
  // is not reported.
  if (iconified && !was_iconified) {
    command = SC_MINIMIZE;
  } else if (maximized && !was_maximized && !iconified) {
    command = SC_MAXIMIZE;
  } else if ((was_iconified && !iconified) || (was_maximized && !maximized)) {
    command = SC_RESTORE;
  } else {
    return FALSE;
  }
  bool vetoed = false;
  self->AddRef();
  self->m_handle->Send(WM_SYSCOMMAND, command, 0, &vetoed);
  // The handler may have destroyed the window during Send, which leaves m_window null; the
  // reference taken above is what still allows this test.
  if (vetoed && self->m_window != nullptr) {
    GtkWindow* w = GTK_WINDOW(self->m_window);
    self->ChangeStateQuietly([&] {
      if (command == SC_MINIMIZE) {
        gtk_window_deiconify(w);
        gtk_window_present(w);
      } else if (command == SC_MAXIMIZE) {
        gtk_window_unmaximize(w);
      } else {
        // A restore can have undone either state, so each one the window had before is set again.
        if (was_iconified) gtk_window_iconify(w);
        if (was_maximized) gtk_window_maximize(w);
      }
    });
  }
  self->Release();
  return FALSE;
}

void CBrowserWindow::OnActiveChanged(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<CBrowserWindow*>(data);
  if (self->m_destroyed || self->m_window == nullptr) return;
  const bool active = gtk_window_is_active(GTK_WINDOW(self->m_window));
  // The notification can arrive without a new value; comparing with the last one sent gives the
  // page one message per real change.
  if (active == self->m_was_active) return;
  self->m_was_active = active;
  self->AddRef();
  self->m_handle->Send(WM_NCACTIVATE, active ? 1 : 0, 0);
  self->Release();
}

// This closing path destroys the window directly. It raises no delete-event, so the page is not
// asked and cannot refuse; OnDestroy still tells it with WM_DESTROY. Other messages are answered
// with 0.
LRESULT CBrowserWindow::OwnMessage(UINT_MSG msg, WPARAM, LPARAM) {
  if (msg == WM_CLOSE && m_window != nullptr) gtk_widget_destroy(m_window);
  return 0;
}

// The handler sits on the top-level window and sees keys before the view does; TRUE swallows them.
// Keys are compared in lower case, so Shift or Caps Lock does not let Ctrl+L through. F5 is
// stopped with or without Ctrl.
gboolean CBrowserWindow::OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer) {
  // The page cannot be reloaded, zoomed or replaced by the usual keys.
  const bool ctrl = (event->state & GDK_CONTROL_MASK) != 0;
  const guint key = gdk_keyval_to_lower(event->keyval);
  if (key == GDK_KEY_F5) return TRUE;
  if (!ctrl) return FALSE;
  switch (key) {
    case GDK_KEY_l:
    case GDK_KEY_o:
    case GDK_KEY_m:
    case GDK_KEY_0:
    case GDK_KEY_parenright:  // shifted 0
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_equal:
    case GDK_KEY_plus:
      return TRUE;
    default:
      return FALSE;
  }
}

// Called on commit, on attaching the page and on finish, whichever comes first; the later calls do
// nothing until the next load starts. Plug-ins thus hear of each navigation once.
void CBrowserWindow::OnNavigated() {
  if (m_nav_notified) return;
  m_nav_notified = true;
  // The state is only ever raised here: after a first finished load it stays 2 during the next
  // navigation.
  if (m_plugins.navigation_state() < 1) m_plugins.set_navigation_state(1);
  AddRef();
  m_plugins.NotifyAll(CPluginManage::Notification::kNavigateComplete);
  Release();
}

void CBrowserWindow::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<CBrowserWindow*>(data);
  if (self->m_destroyed) return;
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      self->m_nav_notified = false;
      break;
    case WEBKIT_LOAD_COMMITTED: {
      // A committed document that is not the program's own loses the bridge.
      const char* uri = webkit_web_view_get_uri(self->m_view);
      // A missing address counts as foreign, so in doubt the bridge is taken away.
      if (self->m_connection && !(uri && CShellApp::Get().policy().IsOwnPage(uri))) {
        self->m_connection->Detach();
      }
      self->OnNavigated();
      break;
    }
    case WEBKIT_LOAD_FINISHED:
      // Makes sure that the navigation notice precedes the document notice even if no commit was
      // seen. The state is set to 2 before plug-ins are told, so they read the new value when they
      // ask.
      self->OnNavigated();
      self->m_plugins.set_navigation_state(2);
      self->AddRef();
      self->m_plugins.NotifyAll(CPluginManage::Notification::kDocumentComplete);
      self->Release();
      break;
    default:
      break;
  }
}

gboolean CBrowserWindow::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer) {
  // This test must come first: a response decision is not a navigation decision, and the cast
  // below would not fit it. FALSE leaves responses to the engine.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Never a new shell window: http, https and mailto open outside.
    webkit_policy_decision_ignore(decision);
    OpenOutside(target);
    return TRUE;
  }
  // Blank, srcdoc and data pages may load inside the view, but that gives them no bridge:
  // AttachPage judges the page's address separately.
  if (CShellApp::Get().policy().IsOwnPage(target) || target == "about:blank" ||
      target == "about:srcdoc" || g_str_has_prefix(target.c_str(), "data:")) {
    return FALSE;  // the engine's default: load it
  }
  webkit_policy_decision_ignore(decision);
  // A foreign address is handed outside only after a click or key of the user; a redirect or
  // script going there by itself is dropped.
  if (webkit_navigation_action_is_user_gesture(action)) OpenOutside(target);
  return TRUE;
}

GtkWidget* CBrowserWindow::OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri) OpenOutside(uri);
  // Null refuses the new view, so the script that asked for a window gets none.
  return nullptr;
}

gboolean CBrowserWindow::OnContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                       WebKitHitTestResult*, gpointer) {
  // The editing menu in text fields, no menu anywhere else.
  GVariant* tag = webkit_context_menu_get_user_data(menu);
  // The tag is tested for presence and type first, since reading a string from another kind of
  // variant is an error in GLib. Without a usable tag the menu is suppressed.
  if (tag != nullptr && g_variant_is_of_type(tag, G_VARIANT_TYPE_STRING)) {
    const char* name = g_variant_get_string(tag, nullptr);
    if (strcmp(name, "INPUT") == 0 || strcmp(name, "TEXTAREA") == 0) return FALSE;
  }
  return TRUE;
}

void CBrowserWindow::OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                            gpointer data) {
  auto* self = static_cast<CBrowserWindow*>(data);
  if (self->m_destroyed) return;
  // The other end of the connection died with the web process. The reloaded page gets a new one
  // through AdoptConnection.
  if (self->m_connection) self->m_connection->Close();
  fprintf(stderr, "sarvo: the page's web process ended\n");
  // The first three crashes each lead to a reload, the fourth closes the window. A successful load
  // in between does not reset the count.
  if (++self->m_crashes > kMaxCrashReloads) {
    // Not from inside the view's own signal: the window closes a moment later.
    self->m_handle->PostMessage(WM_CLOSE, 0, 0);
    return;
  }
  webkit_web_view_reload(self->m_view);
}

// Calls nest: true, true, false, false takes m_busy through 1, 2, 1, 0, and only the first and
// last change anything on screen. A surplus false at 0 is ignored, so it cannot spoil the next
// pair.
void CBrowserWindow::ShowBusy(bool busy) {
  if (m_destroyed || m_view == nullptr) return;
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(m_view));
  if (busy) {
    if (++m_busy != 1) return;
    if (surface != nullptr) {
      GdkCursor* before = gdk_window_get_cursor(surface);
      // GDK lends this pointer, and the window drops its hold when the new cursor is set, so a
      // reference is needed to put it back later. Null means the cursor was inherited, and
      // restoring null brings that back.
      m_cursor_before = before ? GDK_CURSOR(g_object_ref(before)) : nullptr;
      GdkDisplay* display = gdk_window_get_display(surface);
      GdkCursor* wait = gdk_cursor_new_from_name(display, "progress");
      // Cursor themes need not have a progress cursor; the classic watch stands in.
      if (wait == nullptr) wait = gdk_cursor_new_for_display(display, GDK_WATCH);
      gdk_window_set_cursor(surface, wait);
      if (wait) g_object_unref(wait);
    }
    m_busy_phase = 0;
    gtk_widget_show(m_busy_mark);
    m_busy_tick = g_timeout_add(kBusyTickMs, OnBusyTick, this);
    return;
  }
  if (m_busy == 0 || --m_busy != 0) return;
  if (m_busy_tick != 0) g_source_remove(m_busy_tick);
  m_busy_tick = 0;
  gtk_widget_hide(m_busy_mark);
  if (surface != nullptr) gdk_window_set_cursor(surface, m_cursor_before);
  if (m_cursor_before) g_object_unref(m_cursor_before);
  m_cursor_before = nullptr;
}

// The source repeats until it is removed by ShowBusy or OnDestroy.
gboolean CBrowserWindow::OnBusyTick(gpointer data) {
  auto* self = static_cast<CBrowserWindow*>(data);
  self->m_busy_phase = (self->m_busy_phase + 1) % kBusyPhases;
  gtk_widget_queue_draw(self->m_busy_mark);
  return G_SOURCE_CONTINUE;
}

gboolean CBrowserWindow::OnDrawBusy(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* self = static_cast<CBrowserWindow*>(data);
  const double size = gtk_widget_get_allocated_width(widget);
  const double c = size / 2;
  // A dark disc with twelve spokes, the brightest turning round.
  cairo_set_source_rgba(cr, 0.1, 0.1, 0.1, 0.75);
  cairo_arc(cr, c, c, c, 0, 2 * G_PI);
  cairo_fill(cr);
  cairo_set_line_width(cr, size / 12);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  for (int i = 0; i < kBusyPhases; ++i) {
    // The age says how many ticks ago spoke i was brightest; adding 12 keeps the remainder from
    // going negative. At phase 1, spoke 10 has age (1 - 10 + 12) % 12 = 3 and opacity 0.79. The
    // oldest, age 11, still has 0.23.
    const int age = (self->m_busy_phase - i + kBusyPhases) % kBusyPhases;
    const double angle = 2 * G_PI * i / kBusyPhases;
    cairo_set_source_rgba(cr, 1, 1, 1, 1.0 - age * 0.07);
    cairo_move_to(cr, c + c * 0.35 * cos(angle), c + c * 0.35 * sin(angle));
    cairo_line_to(cr, c + c * 0.7 * cos(angle), c + c * 0.7 * sin(angle));
    cairo_stroke(cr);
  }
  return TRUE;
}

guint64 CBrowserWindow::page_id() const {
  return m_view ? webkit_web_view_get_page_id(m_view) : 0;
}

// Takes ownership of the descriptor in every case: a destroyed window closes it at once, otherwise
// the connection gets it. An earlier connection is closed first, so the window talks to one page
// process at a time.
void CBrowserWindow::AdoptConnection(int fd) {
  if (m_destroyed) {
    close(fd);
    return;
  }
  if (m_connection) m_connection->Close();
  m_connection = std::make_shared<CPageConnection>(fd, this);
  m_connection->Start();
}

// Null means the page gets no bridge. Otherwise the caller receives a counted reference. Plug-ins
// hear of the navigation and the pending globals are set before the external object is handed
// over, so the page does not start with either missing.
IDispatch* CBrowserWindow::AttachPage(const std::u16string& uri) {
  if (m_destroyed || m_external == nullptr) return nullptr;
  if (!CShellApp::Get().policy().IsOwnPage(sarvo::Utf16ToUtf8(uri))) {
    fprintf(stderr, "sarvo: no bridge for %s\n", sarvo::Utf16ToUtf8(uri).c_str());
    return nullptr;
  }
  OnNavigated();
  SetPendingGlobals();
  m_external->AddRef();
  return m_external;
}

void CBrowserWindow::SetPendingGlobals() {
  if (m_pending_context.vt == VT_EMPTY && m_pending_callback.vt == VT_EMPTY) return;
  IDispatch* global = m_connection ? m_connection->Global() : nullptr;
  // Without a global object the values are kept, and the next attach tries again.
  if (global == nullptr) return;
  IDispatchEx* ex = nullptr;
  if (SUCCEEDED(global->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&ex)))) {
    const std::pair<const char16_t*, VARIANT*> globals[] = {
        {u"windowContext", &m_pending_context}, {u"windowCallback", &m_pending_callback}};
    for (const auto& [name, value] : globals) {
      if (value->vt == VT_EMPTY) continue;
      BSTR b = SysAllocString(name);
      DISPID id = 0;
      // The flag makes the script engine create the property if the global object lacks it, which
      // a plain name lookup would not do.
      if (SUCCEEDED(ex->GetDispID(b, fdexNameEnsure, &id))) PutProperty(ex, id, *value);
      SysFreeString(b);
    }
    ex->Release();
  }
  global->Release();
  // The values are meant for the first page that takes them; after clearing, a reload or a later
  // page finds nothing pending. OnDestroy does not clear them, the destructor does.
  VariantClear(&m_pending_context);
  VariantClear(&m_pending_callback);
}

std::string CBrowserWindow::Location() const {
  const char* uri = m_view ? webkit_web_view_get_uri(m_view) : nullptr;
  return uri ? uri : "";
}

namespace {

// A core call made on a plug-in's worker (a method run off the UI thread)
// is carried to the UI thread, where windows and plug-ins live.
template <class F>
bool CarriedToUi(HRESULT* hr, F fn) {
  // On the UI thread the answer is false and the caller goes on with its own body. Elsewhere fn
  // calls the same method again over there, where this test is false, so the body runs once. The
  // result is preset in case the call cannot be delivered. fn captures by reference, so it relies
  // on Call waiting for it.
  if (CUiThread::IsUiThread()) return false;
  *hr = RPC_E_DISCONNECTED;
  CUiThread::Call(nullptr, [&] { *hr = fn(); });
  return true;
}

}  // namespace

HRESULT CBrowserWindow::CreateBrowserWindow(BSTR url, VARIANT_BOOL inherit, VARIANT* callback,
                                            VARIANT* context, IDispatch** window) {
  HRESULT carried;
  if (CarriedToUi(&carried, [&] {
        return CreateBrowserWindow(url, inherit, callback, context, window);
      })) {
    return carried;
  }
  BSTR resolved = nullptr;
  std::u16string page;
  // A null or empty url skips the resolving and leaves the choice of page to Create. A url that
  // resolves to nothing is an error, so it cannot silently open the default page.
  if (url != nullptr && SysStringLen(url) > 0) {
    HRESULT hr = ResolvePath(url, &resolved);
    if (FAILED(hr)) return hr;
    page = FromBstr(resolved);
    SysFreeString(resolved);
    if (page.empty()) return E_INVALIDARG;
  }
  // inherit decides only whether this window becomes the owner of the new one.
  CBrowserWindow* created = Create(page, inherit ? this : nullptr);
  if (created == nullptr) return HresultFromErrno(ENOENT);
  // Both values wait in the new window until AttachPage sets them as globals of its page.
  if (context != nullptr) VariantCopy(&created->m_pending_context, context);
  if (callback != nullptr) VariantCopy(&created->m_pending_callback, callback);
  HRESULT hr = S_OK;
  if (window != nullptr) {
    *window = nullptr;
    // What the caller gets is the new window's plug-in named window, not the CBrowserWindow
    // itself.
    hr = created->GetExternalObject(u"window", window);
  }
  // Gives up the reference from Create; the one held for the GtkWindow keeps the new window alive
  // until it is destroyed.
  created->Release();
  return hr;
}

// Goes the same way as script does, by name and then by property get, so a plug-in still waiting
// to be created is created here too. Failed lookups are all reported as E_FAIL.
HRESULT CBrowserWindow::GetExternalObject(const std::u16string& name, IDispatch** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (m_external == nullptr) return E_FAIL;
  BSTR b = ToBstr(name);
  LPOLESTR names[1] = {b};
  DISPID id = 0;
  HRESULT hr = m_external->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  SysFreeString(b);
  if (FAILED(hr)) return E_FAIL;
  VARIANT v;
  VariantInit(&v);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  hr = m_external->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &v,
                          nullptr, nullptr);
  // Plug-ins come back as VT_UNKNOWN; the conversion in place asks them for IDispatch. On success
  // the variant's reference moves to the caller, which is why it is not cleared then.
  if (SUCCEEDED(hr)) hr = VariantChangeType(&v, &v, 0, VT_DISPATCH);
  if (SUCCEEDED(hr) && v.pdispVal != nullptr) {
    *out = v.pdispVal;
    return S_OK;
  }
  VariantClear(&v);
  return FAILED(hr) ? hr : E_FAIL;
}

HRESULT CBrowserWindow::GetPlugin(BSTR name, IDispatch** plugin) {
  if (plugin == nullptr) return E_INVALIDARG;
  HRESULT carried;
  if (CarriedToUi(&carried, [&] { return GetPlugin(name, plugin); })) return carried;
  return GetExternalObject(FromBstr(name), plugin);
}

// The path is taken relative to the address of the page now shown, so the same text can resolve
// differently after a navigation. The caller frees the returned BSTR.
HRESULT CBrowserWindow::ResolvePath(BSTR path, BSTR* resolved) {
  if (resolved == nullptr) return E_POINTER;
  HRESULT carried;
  if (CarriedToUi(&carried, [&] { return ResolvePath(path, resolved); })) return carried;
  const std::string out =
      ResolveAgainstPage(sarvo::Utf16ToUtf8(FromBstr(path)), Location());
  *resolved = ToBstr(sarvo::Utf8ToUtf16(out));
  return S_OK;
}

HRESULT CBrowserWindow::CreateObject(BSTR type, IDispatch** object) {
  return nwk::CreateObject(type ? type : u"", object);
}

void CBrowserWindow::ScriptError(const std::u16string& message, const std::u16string& source,
                                 int line, int column) {
  const std::string text = sarvo::Utf16ToUtf8(message);
  const std::string where = sarvo::Utf16ToUtf8(source);
  bool dialog = false;
  DISPID id = 0;
  // Only a console plug-in that already exists is asked; reporting an error does not create one.
  // Without it, or without its showJsError set, the error goes to stderr.
  if (m_plugins.LookUp(u"console", &id) == CPluginManage::Lookup::kFound) {
    IPlugin* console = nullptr;
    if (SUCCEEDED(m_plugins.GetById(id, &console)) && console != nullptr) {
      IDispatch* d = nullptr;
      if (SUCCEEDED(console->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)))) {
        dialog = GetBoolProperty(d, u"showJsError");
        d->Release();
      }
      console->Release();
    }
  }
  if (!dialog) {
    fprintf(stderr, "sarvo: script error: %s (%s:%d:%d)\n", text.c_str(), where.c_str(), line,
            column);
    return;
  }
  // The message is passed as an argument and not as the format, so percent signs in it are shown
  // as they are.
  GtkWidget* box = gtk_message_dialog_new(m_window ? GTK_WINDOW(m_window) : nullptr,
                                          GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                          "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), "Script Error");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s, line %d, column %d",
                                           where.c_str(), line, column);
  // Keeps this object alive should the window be destroyed while the dialog is up.
  AddRef();
  CShellApp::Get().RunDialog(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
  gtk_widget_destroy(box);
  Release();
}

bool CBrowserWindow::IsExternalDrag(GdkDragContext* context) {
  // GTK knows the source widget only for drags begun in this process, so a drag from another shell
  // window also counts as internal.
  return gtk_drag_get_source_widget(context) == nullptr;
}

// Asks the dragfile plug-in's get method about each element id under the point, in the order the
// page lists them; the first one that yields an object wins. The caller releases it. Null means
// nothing there accepts files.
IDispatch* CBrowserWindow::DropBinding(int x, int y) {
  if (!m_connection || !m_connection->attached()) return nullptr;
  DISPID id = 0;
  if (m_plugins.LookUp(u"dragfile", &id) != CPluginManage::Lookup::kFound) return nullptr;
  IDispatch* dragfile = nullptr;
  if (FAILED(GetExternalObject(u"dragfile", &dragfile)) || dragfile == nullptr) return nullptr;
  IDispatch* binding = nullptr;
  for (const std::u16string& element : m_connection->DropTargetIds(x, y)) {
    BSTR getname = SysAllocString(u"get");
    LPOLESTR names[1] = {getname};
    DISPID get = 0;
    HRESULT hr = dragfile->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &get);
    SysFreeString(getname);
    if (FAILED(hr)) break;
    VARIANT arg = MakeBstrVariant(element);
    DISPPARAMS params{&arg, nullptr, 1, 0};
    VARIANT result;
    VariantInit(&result);
    hr = dragfile->Invoke(get, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result,
                          nullptr, nullptr);
    VariantClear(&arg);
    if (SUCCEEDED(hr) && result.vt == VT_DISPATCH && result.pdispVal != nullptr) {
      // The reference moves from the result to the caller, so this result is not cleared, unlike
      // those that held no object.
      binding = result.pdispVal;
      break;
    }
    VariantClear(&result);
  }
  dragfile->Release();
  return binding;
}

gboolean CBrowserWindow::OnDragMotion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                      guint time, gpointer data) {
  auto* self = static_cast<CBrowserWindow*>(data);
  if (!self->IsExternalDrag(context)) return FALSE;  // drags inside the page: the engine's
  // Files from outside never reach the engine, so the page never navigates to one.
  IDispatch* binding = self->DropBinding(x, y);
  (void)widget;
  // Action 0 shows the user that a drop is refused here. TRUE is returned in both cases, to keep
  // the drag away from the engine.
  gdk_drag_status(context, binding ? GDK_ACTION_COPY : static_cast<GdkDragAction>(0), time);
  if (binding) binding->Release();
  return TRUE;
}

gboolean CBrowserWindow::OnDragDrop(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                    guint time, gpointer data) {
  auto* self = static_cast<CBrowserWindow*>(data);
  if (!self->IsExternalDrag(context)) return FALSE;
  GdkAtom uris = gdk_atom_intern_static_string("text/uri-list");
  bool offered = false;
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uris) offered = true;
  }
  if (!offered) {
    // Each drop must be finished by someone. Without a file list it is ended here as failed;
    // otherwise OnDragDataReceived does it when the requested data arrives.
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
  }
  gtk_drag_get_data(widget, context, uris, time);
  return TRUE;
}

void CBrowserWindow::OnDragDataReceived(GtkWidget* widget, GdkDragContext* context, gint x,
                                        gint y, GtkSelectionData* data, guint, guint time,
                                        gpointer user) {
  auto* self = static_cast<CBrowserWindow*>(user);
  if (!self->IsExternalDrag(context)) return;
  // Keeps the view's own handler from also receiving the data and acting on the drop.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  IDispatch* binding = self->DropBinding(x, y);
  gchar** uris = gtk_selection_data_get_uris(data);
  bool done = false;
  if (binding != nullptr && uris != nullptr) {
    CArray* files = CArray::New();
    for (gchar** u = uris; *u; ++u) {
      // Addresses that are not local files give null and are skipped, so the list may be shorter
      // than the drop, or even empty; the callback is called all the same.
      gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
      if (path == nullptr) continue;
      VARIANT v = MakeBstrVariant(sarvo::Utf8ToUtf16(path));  // full path, never cut
      files->Push(v);
      VariantClear(&v);
      g_free(path);
    }
    VARIANT callback, context_value;
    VariantInit(&callback);
    VariantInit(&context_value);
    GetProperty(binding, u"callback", &callback);
    GetProperty(binding, u"context", &context_value);
    if (callback.vt == VT_DISPATCH && callback.pdispVal != nullptr) {
      VARIANT list;
      VariantInit(&list);
      list.vt = VT_DISPATCH;
      list.pdispVal = files;
      // The variant needs a reference of its own, because it is cleared before the array's first
      // reference is released.
      files->AddRef();
      VARIANT ctx;
      VariantInit(&ctx);
      VariantCopy(&ctx, &context_value);
      self->AddRef();
      CallBack(callback.pdispVal, {list, ctx});
      self->Release();
      VariantClear(&list);
      VariantClear(&ctx);
      done = true;
    }
    VariantClear(&callback);
    VariantClear(&context_value);
    files->Release();
  }
  g_strfreev(uris);
  if (binding) binding->Release();
  // Success is reported only if a callback was called. The delete flag stays FALSE, so the source
  // is never told to remove its files.
  gtk_drag_finish(context, done ? TRUE : FALSE, FALSE, time);
}

}  // namespace sarvo::shell
