// A shell window: a GtkWindow holding one WebKitWebView whose page reaches
// the window's plug-ins through window.external. The window is the page's
// NWK::ICore; its external object looks plug-ins up in the window's plug-in
// manager. It also answers what the view asks of its host: navigation
// policy, context menus, keys, drops and script errors.
#ifndef SARVO_SHELL_CORE_BROWSER_WINDOW_H_
#define SARVO_SHELL_CORE_BROWSER_WINDOW_H_

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "nwk/plugin.h"
#include "nwk/plugin_manage.h"
#include "nwk/ui_dispatcher.h"
#include "shell/core/bridge.h"
#include "shell/core/window_handle.h"

namespace sarvo::shell {

class CExternal;
class CBrowserObject;

// {0B6D4E8A-53C1-4F72-9A0E-7D2C1B5F3E96}: ICore of a shell window answers
// with the CBrowserWindow itself (built-in plug-ins only).
extern const nwk::IID IID_CBrowserWindow;

class CBrowserWindow final : public nwk::ICore, public nwk::IUiDispatcher, public IPageHost {
 public:
  // A hidden window showing the page chosen by the page location rule
  // (creation_param first), owned by owner when given; one reference for
  // the caller. Null when no page is found: nothing is left behind.
  static CBrowserWindow* Create(const std::u16string& creation_param, CBrowserWindow* owner);

  // IUnknown
  nwk::HRESULT QueryInterface(nwk::REFIID riid, void** object) override;
  nwk::ULONG AddRef() override { return ++m_refs; }
  nwk::ULONG Release() override;
  // ICore
  nwk::HRESULT CreateBrowserWindow(nwk::BSTR url, nwk::VARIANT_BOOL inherit,
                                   nwk::VARIANT* callback, nwk::VARIANT* context,
                                   nwk::IDispatch** window) override;
  nwk::HWND GetWindowHandle() override { return m_handle->handle(); }
  nwk::HRESULT GetPlugin(nwk::BSTR name, nwk::IDispatch** plugin) override;
  nwk::HRESULT ResolvePath(nwk::BSTR path, nwk::BSTR* resolved) override;
  nwk::HRESULT CreateObject(nwk::BSTR type, nwk::IDispatch** object) override;
  // IUiDispatcher: plug-in workers reach script through the UI thread.
  nwk::HRESULT RunOnUiThread(nwk::UiTask task, void* context) override;
  nwk::HRESULT StartWorker(nwk::UiTask task, void* context) override;
  // IPageHost
  nwk::IDispatch* AttachPage(const std::u16string& uri) override;
  void ScriptError(const std::u16string& message, const std::u16string& source, int line,
                   int column) override;
  void DragWindow() override;
  void ShowBusy(bool busy) override;

  // Runs a minimise, maximise or restore of the program's own (not routed
  // through the page's vetoes).
  void ChangeStateQuietly(const std::function<void()>& change);
  // The last button press on the view, while the button is still down.
  const GdkEventButton* held_press() const { return m_press_held ? &m_press : nullptr; }
  // A copy of the last button press a window's web view received (the
  // event behind a page's contextmenu), or null when there was none within
  // max_age_us. Free it with gdk_event_free.
  static GdkEvent* RecentPress(GtkWidget* view, gint64 max_age_us);

  // A page of this view connected (its web process may be new).
  void AdoptConnection(int fd);
  guint64 page_id() const;
  GtkWindow* gtk_window() { return GTK_WINDOW(m_window); }
  WebKitWebView* view() { return m_view; }
  CWindowHandle* window_handle() { return m_handle; }
  CPageConnection* connection() { return m_connection.get(); }
  nwk::CPluginManage& plugins() { return m_plugins; }
  // The member of window.external with that name, as IDispatch.
  nwk::HRESULT GetExternalObject(const std::u16string& name, nwk::IDispatch** out);
  // Destroys the window (plug-ins released, page closed).
  void Destroy();

  // Loads one plug-in file (path as given by script), with the ownership
  // check as root. S_OK or E_FAIL as the loader reports.
  static nwk::HRESULT LoadPluginChecked(const std::string& path);

 private:
  CBrowserWindow() = default;
  ~CBrowserWindow();
  bool Build(const std::string& uri, CBrowserWindow* owner);
  void OnNavigated();
  nwk::LRESULT OwnMessage(nwk::UINT_MSG msg, nwk::WPARAM wparam, nwk::LPARAM lparam);
  void SetPendingGlobals();
  std::string Location() const;

  static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
  static void OnDestroy(GtkWidget*, gpointer self);
  static gboolean OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean OnButton(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void OnActiveChanged(GObject*, GParamSpec*, gpointer self);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                WebKitHitTestResult*, gpointer self);
  static void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                     gpointer self);
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static gboolean OnDrawBusy(GtkWidget* widget, cairo_t* cr, gpointer self);
  static gboolean OnBusyTick(gpointer self);
  static gboolean OnDragMotion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time,
                               gpointer self);
  static gboolean OnDragDrop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time,
                             gpointer self);
  static void OnDragDataReceived(GtkWidget*, GdkDragContext* context, gint x, gint y,
                                 GtkSelectionData* data, guint info, guint time, gpointer self);

  bool IsExternalDrag(GdkDragContext* context);
  // The dragfile binding for the element at (x, y), or null.
  nwk::IDispatch* DropBinding(int x, int y);

  std::atomic<nwk::ULONG> m_refs{1};
  GtkWidget* m_window = nullptr;
  WebKitWebView* m_view = nullptr;
  // The sign of life while a page's call runs long: a turning mark in the
  // corner over the page and the busy cursor.
  GtkWidget* m_busy_mark = nullptr;
  int m_busy = 0;
  guint m_busy_tick = 0;
  int m_busy_phase = 0;
  GdkCursor* m_cursor_before = nullptr;
  CWindowHandle* m_handle = nullptr;
  nwk::CPluginManage m_plugins;
  CExternal* m_external = nullptr;
  CBrowserObject* m_browser = nullptr;
  std::shared_ptr<CPageConnection> m_connection;
  bool m_nav_notified = false;
  bool m_destroyed = false;
  int m_crashes = 0;
  GdkEventButton m_press{};
  bool m_press_held = false;
  gint64 m_quiet_until = 0;  // state changes of our own until then (monotonic us)
  bool m_was_active = false;
  nwk::VARIANT m_pending_context{};
  nwk::VARIANT m_pending_callback{};
};

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_CORE_BROWSER_WINDOW_H_
