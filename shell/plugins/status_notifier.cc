// StatusNotifierItem over GDBus (see status_notifier.h).
#include "shell/plugins/status_notifier.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "common/utf.h"
#include "shell/plugins/desktop_messages.h"

namespace sarvo::shell {

using namespace nwk;

namespace {

constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";

// Each property declared here needs a branch in Property that returns exactly the type given, and
// each signal sent through Emit should be listed. GDBus uses this description to check incoming
// calls before they reach MethodCall or GetProperty.
constexpr char kItemXml[] =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<method name='ContextMenu'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='Activate'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='Scroll'><arg name='delta' type='i' direction='in'/>"
    "<arg name='orientation' type='s' direction='in'/></method>"
    "<signal name='NewTitle'/><signal name='NewIcon'/><signal name='NewToolTip'/>"
    "<signal name='NewStatus'><arg name='status' type='s'/></signal>"
    "</interface></node>";

GDBusNodeInfo* ItemInfo() {
  // Parsed once and kept for the life of the program, as registered objects refer to its interface
  // description.
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  return info;
}

// Tells apart several icons of one process; see the constructor.
std::atomic<int> g_item_serial{0};

// The icon's pixels as the protocol wants them: ARGB, big-endian.
GVariant* PixmapOf(GdkPixbuf* icon) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (icon != nullptr) {
    // Ensures four bytes per pixel, which the x * 4 below relies on. Both branches give a
    // reference of our own, so one unref at the end fits either.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(icon) ? g_object_ref(icon)
                                                     : gdk_pixbuf_add_alpha(icon, FALSE, 0, 0, 0);
    const int w = gdk_pixbuf_get_width(rgba), h = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    GByteArray* bytes = g_byte_array_sized_new(static_cast<guint>(w * h * 4));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Rows are found by the stride, since a row may be padded beyond w * 4 bytes.
        const guchar* p = pixels + y * stride + x * 4;
        // GdkPixbuf stores R, G, B, A. An opaque red pixel FF 00 00 FF becomes FF FF 00 00.
        const guchar argb[4] = {p[3], p[0], p[1], p[2]};
        g_byte_array_append(bytes, argb, 4);
      }
    }
    // Copies the pixels, so bytes can be released right after. The "@ay" below takes over the
    // floating array.
    GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes->data, bytes->len, 1);
    g_variant_builder_add(&list, "(ii@ay)", w, h, data);
    g_byte_array_unref(bytes);
    g_object_unref(rgba);
  }
  // Without an icon this is an empty array, still of the type that the property declares.
  return g_variant_builder_end(&list);
}

}  // namespace

// Limits the tip to 127 UTF-16 units. If unit 127 is the first half of a surrogate pair, the cut
// falls before it and 126 units remain, so that the conversion to UTF-8 does not meet half a
// character.
std::u16string TrayTip(const std::u16string& tip) {
  if (tip.size() <= 127) return tip;
  size_t n = 127;
  if (tip[n - 1] >= 0xD800 && tip[n - 1] <= 0xDBFF) --n;  // no half of a pair
  return tip.substr(0, n);
}

CStatusNotifier::CStatusNotifier(HWND window) : m_window(window) {
  // Process id and serial make the bus name unique: the second icon of process 4321 would be
  // org.kde.StatusNotifierItem-4321-2.
  m_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
           std::to_string(++g_item_serial);
}

CStatusNotifier::~CStatusNotifier() {
  // Has to run while m_bus is still there, since it unregisters the object from that connection.
  // The name watch also ends before the connection is closed.
  Delete();
  if (m_watch) g_bus_unwatch_name(m_watch);
  if (m_bus) {
    g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
    g_object_unref(m_bus);
  }
  if (m_icon) g_object_unref(m_icon);
}

// Opens the connection on the first use and keeps it across Delete, so that the watcher stays
// observed while no icon is shown. After a failure m_bus is still null, and the next Add tries
// again.
bool CStatusNotifier::Connect() {
  if (m_bus != nullptr) return true;
  m_bus = OpenDesktopSessionBus("tray", false);
  if (m_bus == nullptr) return false;
  // Losing the session bus must not end the whole program, which GIO would otherwise do on a
  // connection with this flag set.
  g_dbus_connection_set_exit_on_close(m_bus, FALSE);
  m_watch = g_bus_watch_name_on_connection(m_bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           OnWatcherAppeared, OnWatcherVanished, this, nullptr);
  return true;
}

// Serves both to show the icon and to change it. The object is exported before the name is
// requested, so whoever sees the name can already read the properties.
HRESULT CStatusNotifier::Add(const std::u16string& tip, GdkPixbuf* icon) {
  if (!Connect()) return HresultFromErrno(ECONNREFUSED);
  m_tip = sarvo::Utf16ToUtf8(TrayTip(tip));
  if (icon != m_icon) {
    // The notifier holds its own reference to the icon, because PixmapOf reads it later, whenever
    // the property is asked for.
    if (icon) g_object_ref(icon);
    if (m_icon) g_object_unref(m_icon);
    m_icon = icon;
  }
  if (m_object == 0) {
    static const GDBusInterfaceVTable vtable = {MethodCall, GetProperty, nullptr, {}};
    GError* error = nullptr;
    m_object = g_dbus_connection_register_object(m_bus, kItemPath, ItemInfo()->interfaces[0],
                                                 &vtable, this, nullptr, &error);
    if (m_object == 0) {
      g_printerr("sarvo: tray: %s\n", error ? error->message : "cannot export the icon");
      g_clear_error(&error);
      return E_FAIL;
    }
  } else {
    // The signals carry no values; a listener reads the changed properties again through Property.
    Emit("NewIcon");
    Emit("NewToolTip");
    Emit("NewTitle");
  }
  // On the first call registration waits for OnNameAcquired. Later calls register at once, which
  // is how an icon gets back to a watcher that has been restarted.
  if (m_own == 0) {
    m_acquired = false;
    m_own = g_bus_own_name_on_connection(m_bus, m_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                         OnNameAcquired, OnNameLost, this, nullptr);
  } else {
    Register();
  }
  return S_OK;
}

void CStatusNotifier::Delete() {
  // The watcher drops an item whose name goes away.
  if (m_own) g_bus_unown_name(m_own);
  m_own = 0;
  // Keeps Register quiet until a new name request has been granted.
  m_acquired = false;
  if (m_object) g_dbus_connection_unregister_object(m_bus, m_object);
  m_object = 0;
  // A click before the removal must not pair up with one on the icon shown next.
  m_last_activate = 0;
}

// Needs both the acquired name and a running watcher, which can come in either order. If the name
// comes first, this call does nothing, and the message posted by OnWatcherAppeared leads to
// another Add.
void CStatusNotifier::Register() {
  if (!m_acquired || !m_watcher || m_bus == nullptr) return;
  g_dbus_connection_call(m_bus, kWatcherName, kWatcherPath, kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", m_name.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

// Goes to every listener on the bus, as no destination is given. It passes no parameters, so it
// suits only signals declared without arguments.
void CStatusNotifier::Emit(const char* signal) {
  if (m_bus == nullptr) return;
  g_dbus_connection_emit_signal(m_bus, nullptr, kItemPath, kItemInterface, signal, nullptr,
                                nullptr);
}

void CStatusNotifier::OnWatcherAppeared(GDBusConnection*, const gchar*, const gchar*,
                                        gpointer data) {
  auto* self = static_cast<CStatusNotifier*>(data);
  self->m_watcher = true;
  // The notification area came (back): the tray window adds a shown icon.
  WindowFromHandle(self->m_window)->PostMessage(kTaskbarCreated, 0, 0);
}

void CStatusNotifier::OnWatcherVanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<CStatusNotifier*>(data)->m_watcher = false;
}

void CStatusNotifier::OnNameAcquired(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<CStatusNotifier*>(data);
  self->m_acquired = true;
  self->Register();
}

void CStatusNotifier::OnNameLost(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<CStatusNotifier*>(data)->m_acquired = false;
}

void CStatusNotifier::MethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* method, GVariant* parameters,
                                 GDBusMethodInvocation* invocation, gpointer data) {
  static_cast<CStatusNotifier*>(data)->OnMethod(method, parameters, invocation);
}

// Turns clicks reported over D-Bus into the mouse messages of a tray icon. They are posted, not
// sent, so the caller gets its reply without waiting for the window to handle them. Methods
// without a branch here, such as Scroll, get the same empty reply and have no effect.
void CStatusNotifier::OnMethod(const char* method, GVariant*, GDBusMethodInvocation* invocation) {
  IWindow* window = WindowFromHandle(m_window);
  if (strcmp(method, "Activate") == 0) {
    const gint64 now = g_get_monotonic_time();
    // Used when there are no GTK settings to ask. It is in milliseconds, while the monotonic clock
    // counts microseconds, hence the factor of 1000 below.
    int double_ms = 400;
    if (GtkSettings* settings = gtk_settings_get_default()) {
      g_object_get(settings, "gtk-double-click-time", &double_ms, nullptr);
    }
    // As a mouse reports it: the second click of a pair is a double click,
    // followed by its button-up.
    if (m_last_activate != 0 && now - m_last_activate <= static_cast<gint64>(double_ms) * 1000) {
      // Zero means that no first click is waiting, so a third quick click starts a new pair. With
      // 400 ms, clicks at 1000, 1300 and 1500 ms give button-up, double click with button-up, and
      // a plain button-up.
      m_last_activate = 0;
      window->PostMessage(kTrayMessage, kTrayIconId, WM_LBUTTONDBLCLK);
    } else {
      m_last_activate = now;
    }
    window->PostMessage(kTrayMessage, kTrayIconId, WM_LBUTTONUP);
  } else if (strcmp(method, "ContextMenu") == 0) {
    window->PostMessage(kTrayMessage, kTrayIconId, WM_RBUTTONUP);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* CStatusNotifier::GetProperty(GDBusConnection*, const gchar*, const gchar*,
                                       const gchar*, const gchar* name, GError**,
                                       gpointer data) {
  return static_cast<CStatusNotifier*>(data)->Property(name);
}

// Answers with the state at the time of the call, so a change made by Add shows up on the next
// read. The values are returned floating, and GDBus takes them over.
GVariant* CStatusNotifier::Property(const char* name) {
  if (strcmp(name, "Category") == 0) return g_variant_new_string("ApplicationStatus");
  if (strcmp(name, "Id") == 0) return g_variant_new_string("sarvo");
  if (strcmp(name, "Title") == 0) return g_variant_new_string(m_tip.c_str());
  if (strcmp(name, "Status") == 0) return g_variant_new_string("Active");
  if (strcmp(name, "WindowId") == 0) return g_variant_new_int32(0);
  // Left empty because the picture is supplied as pixels through IconPixmap.
  if (strcmp(name, "IconName") == 0) return g_variant_new_string("");
  if (strcmp(name, "IconPixmap") == 0) return PixmapOf(m_icon);
  if (strcmp(name, "ToolTip") == 0) {
    // An empty picture list; g_variant_new consumes the builder. The tip's text goes into the
    // title field, and the description after it stays empty.
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
    return g_variant_new("(sa(iiay)ss)", "", &none, m_tip.c_str(), "");
  }
  if (strcmp(name, "ItemIsMenu") == 0) return g_variant_new_boolean(FALSE);
  if (strcmp(name, "Menu") == 0) return g_variant_new_object_path("/NO_DBUSMENU");
  return nullptr;
}

}  // namespace sarvo::shell
