// The tray icon on the desktop: a StatusNotifierItem of our own over GDBus
// (the indicator library cannot tell a click, a double click and a right
// click apart). Host requests become the tray window's messages: Activate
// is WM_LBUTTONUP (a second one within the double-click time adds
// WM_LBUTTONDBLCLK before it), ContextMenu is WM_RBUTTONUP; a watcher that
// (re)appears is "TaskbarCreated". UI thread only.
#ifndef SARVO_SHELL_PLUGINS_STATUS_NOTIFIER_H_
#define SARVO_SHELL_PLUGINS_STATUS_NOTIFIER_H_

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <sys/types.h>

#include <string>

#include "nwk/com.h"
#include "nwk/window.h"
#include "shell/plugins/desktop_bus.h"

namespace sarvo::shell {

// The notification area as the tray plug-in sees it.
class INotifyArea {
 public:
  virtual ~INotifyArea() = default;
  // Shows (or updates) the icon with its tip; S_OK also when no host is
  // there yet (the icon appears when one comes). An error when the desktop
  // session cannot be reached.
  virtual nwk::HRESULT Add(const std::u16string& tip, GdkPixbuf* icon) = 0;
  virtual void Delete() = 0;
};

// The tip as it is shown: at most 127 UTF-16 units, a surrogate pair kept whole.
std::u16string TrayTip(const std::u16string& tip);

class CStatusNotifier final : public INotifyArea {
 public:
  // Notifications go to window (kTrayMessage, kTaskbarCreated).
  explicit CStatusNotifier(nwk::HWND window);
  ~CStatusNotifier() override;
  CStatusNotifier(const CStatusNotifier&) = delete;
  CStatusNotifier& operator=(const CStatusNotifier&) = delete;

  nwk::HRESULT Add(const std::u16string& tip, GdkPixbuf* icon) override;
  void Delete() override;

 private:
  bool Connect();
  void Register();
  void Emit(const char* signal);
  GVariant* Property(const char* name);
  void OnMethod(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation);

  static void OnWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void OnWatcherVanished(GDBusConnection*, const gchar*, gpointer self);
  static void OnNameAcquired(GDBusConnection*, const gchar*, gpointer self);
  static void OnNameLost(GDBusConnection*, const gchar*, gpointer self);
  static void MethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* method, GVariant* parameters,
                         GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* GetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* name, GError**, gpointer self);

  nwk::HWND m_window;
  GDBusConnection* m_bus = nullptr;
  std::string m_name;       // our well-known bus name
  guint m_watch = 0;        // the watcher's name
  guint m_own = 0;          // our name while shown
  guint m_object = 0;       // the exported item while shown
  bool m_acquired = false;
  bool m_watcher = false;
  std::string m_tip;
  GdkPixbuf* m_icon = nullptr;
  gint64 m_last_activate = 0;  // monotonic microseconds; 0: none pending
};

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_STATUS_NOTIFIER_H_
