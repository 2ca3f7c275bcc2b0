// The "menu" plug-in: createMenu, and the menu objects with appendMenu,
// popup, getSubMenu, enable and getItemCount (see menu_plugin.h).
#include "shell/plugins/menu_plugin.h"

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/utf.h"
#include "nwk/dispatch.h"
#include "nwk/window.h"
#include "shell/core/browser_window.h"
#include "shell/core/shell_app.h"
#include "shell/plugins/builtin_base.h"
#include "shell/plugins/desktop_messages.h"

namespace sarvo::shell {

using namespace nwk;

namespace {

// {3E0C5B7D-8A41-4C69-B2F3-6D1E9A7C4B52}: a menu object answers with
// itself (CMenuDispatch*), so a sub-menu can be walked and shown.
const IID IID_CMenuDispatch = {0x3E0C5B7D, 0x8A41, 0x4C69,
                               {0xB2, 0xF3, 0x6D, 0x1E, 0x9A, 0x7C, 0x4B, 0x52}};

constexpr uint32_t MF_GRAYED = 0x1;
constexpr uint32_t MF_POPUP = 0x10;
constexpr uint32_t MF_SEPARATOR = 0x800;

enum : DISPID {
  kAppendMenu = -10000,
  kPopup = -9999,
  kGetSubMenu = -9998,
  kEnable = -9997,
  kGetItemCount = -9996,
  kCreateMenu = -9995,
};

const MemberEntry kMenuMembers[] = {
    {kAppendMenu, u"appendMenu", MemberKind::kMethod},
    {kPopup, u"popup", MemberKind::kMethod},
    {kGetSubMenu, u"getSubMenu", MemberKind::kMethod},
    {kEnable, u"enable", MemberKind::kMethod},
    {kGetItemCount, u"getItemCount", MemberKind::kMethod},
};
const MemberEntry kManageMembers[] = {
    {kCreateMenu, u"createMenu", MemberKind::kMethod},
};

// Shared by every menu of the process; wide enough never to repeat.
uint64_t g_next_id = 2000;

void LogError(const char* function, const char* text) {
  CShellApp::Get().trace().Trace(16, __LINE__, function, "%s", text);
}

bool SameTextNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

std::u16string FromBstr(BSTR s) { return s ? std::u16string(s, SysStringLen(s)) : u""; }

bool HaveDisplay() { return gdk_display_get_default() != nullptr; }

}  // namespace

class CMenuDispatch;

// One appended item. Shared by the model and the widgets showing it, so an
// item chosen while its menu changes is still the item that runs.
struct CMenuItem {
  uint64_t id = 0;
  std::u16string name;
  uint32_t flags = 0;
  IDispatch* callback = nullptr;   // plain items; one reference
  CMenuDispatch* sub = nullptr;    // sub-menu items; one reference
  VARIANT context{};
  ~CMenuItem();
};
using ItemRef = std::shared_ptr<CMenuItem>;

namespace {
// The item chosen in a menu, waiting for its popup (after the nested loop)
// or for the window's WM_COMMAND (menu bars).
ItemRef g_chosen;
}  // namespace

// The widgets showing one menu object: its own (root == this) or those under
// an item of another menu's widgets.
struct CMenuView {
  CMenuDispatch* model;
  GtkWidget* shell;      // GtkMenu or GtkMenuBar
  CMenuView* root;       // the view at the top of this widget tree
  std::vector<std::pair<ItemRef, GtkWidget*>> widgets;
};

class CMenuDispatch final : public IMenu, public IMemberKinds {
 public:
  CMenuDispatch() : m_table(kMenuMembers, sizeof(kMenuMembers) / sizeof(kMenuMembers[0])) {}

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IMenu) {
      *object = static_cast<IMenu*>(this);
    } else if (riid == IID_IMemberKinds) {
      *object = static_cast<IMemberKinds*>(this);
    } else if (riid == IID_CMenuDispatch) {
      *object = this;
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
  // IDispatch
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count == nullptr) return E_INVALIDARG;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    return m_table.GetIDsOfNames(names, count, ids);
  }
  HRESULT GetMemberKind(DISPID id, MemberKind* kind) override {
    return m_table.GetMemberKind(id, kind);
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO*, UINT*) override {
    if (!(flags & DISPATCH_METHOD)) return E_NOTIMPL;
    AddRef();  // a callback may drop the script's reference
    const HRESULT hr = Call(id, CArgs(params), result);
    Release();
    return hr;
  }

  // IMenu
  HRESULT InitMenu(HWND owner, HWND main, int32_t kind) override {
    if (kind < kPopupMenu || kind > kWindowMenu) return E_INVALIDARG;
    m_owner = owner;
    m_main = main;
    m_kind = kind;
    return S_OK;
  }
  HMENU GetMenuHandle() override {
    // The menu's own widget (a GtkMenuBar for a menu bar); without a
    // display the object itself names the menu.
    CMenuView* view = OwnView();
    return view ? static_cast<HMENU>(view->shell) : static_cast<HMENU>(this);
  }
  HRESULT RunCommand(uint16_t command) override {
    // The item the user chose in this menu's widgets runs as that item:
    // numbers repeat once the shared counter passes 16 bits.
    if (g_chosen && static_cast<uint16_t>(g_chosen->id) == command) {
      std::set<const CMenuDispatch*> seen;
      if (Contains(g_chosen.get(), &seen)) {
        ItemRef item = std::move(g_chosen);
        RunItem(item);
        return S_OK;
      }
    }
    std::set<const CMenuDispatch*> seen;
    return RunById(command, &seen) ? S_OK : S_FALSE;
  }

  void set_view_widget(GtkWidget* view) {
    if (m_view_widget) g_object_remove_weak_pointer(G_OBJECT(m_view_widget), WeakSlot());
    m_view_widget = view;
    if (m_view_widget) g_object_add_weak_pointer(G_OBJECT(m_view_widget), WeakSlot());
  }
  int32_t kind() const { return m_kind; }
  HWND main() const { return m_main; }

  // Depth-first: the first plain item named name in this menu's tree.
  ItemRef FindPlain(const std::u16string& name, std::set<const CMenuDispatch*>* seen) {
    if (!seen->insert(this).second) return nullptr;
    for (auto& [id, item] : m_items) {
      if (item->sub) {
        if (ItemRef found = item->sub->FindPlain(name, seen)) return found;
      } else if (!(item->flags & MF_SEPARATOR) && item->name == name) {
        return item;
      }
    }
    return nullptr;
  }

  // What a widget's "activate" does for a plain item shown under root.
  static void Choose(const ItemRef& item, CMenuDispatch* root_model) {
    g_chosen = item;
    if (root_model->kind() == kWindowMenu && root_model->main() != nullptr) {
      // Menu bars report through the window, as the window plug-in expects.
      WindowFromHandle(root_model->main())
          ->PostMessage(WM_COMMAND, static_cast<uint16_t>(item->id), 0);
    }
  }

 private:
  ~CMenuDispatch() {
    set_view_widget(nullptr);
    // Widgets first (they hold items), then the items.
    if (m_own_view) {
      GtkWidget* shell = m_own_view->shell;
      gtk_widget_destroy(shell);  // OnViewDestroy forgets the view
      g_object_unref(shell);
    }
    for (CMenuView* v : std::vector<CMenuView*>(m_views)) gtk_widget_destroy(v->shell);
    m_items.clear();
  }

  void** WeakSlot() { return reinterpret_cast<void**>(&m_view_widget); }

  HRESULT Call(DISPID id, const CArgs& args, VARIANT* result) {
    switch (id) {
      case kAppendMenu: {
        HRESULT hr = args.Check({VT_DISPATCH});
        if (FAILED(hr)) return hr;
        const bool ok = Append(args[0].pdispVal);
        if (result) *result = MakeBoolVariant(ok);
        return S_OK;
      }
      case kPopup: {
        bool at_point = false;
        int32_t x = 0, y = 0;
        if (args.count() == 2) {
          VARIANT vx, vy;
          VariantInit(&vx);
          VariantInit(&vy);
          if (FAILED(VariantChangeType(&vx, &args[0], 0, VT_I4)) ||
              FAILED(VariantChangeType(&vy, &args[1], 0, VT_I4))) {
            return E_INVALIDARG;
          }
          x = vx.lVal;
          y = vy.lVal;
          at_point = true;
        } else if (args.count() != 0) {
          return E_NOTIMPL;
        }
        const bool shown = Popup(at_point, x, y);
        if (result) *result = MakeBoolVariant(shown);
        return S_OK;
      }
      case kGetSubMenu: {
        HRESULT hr = args.Check({VT_BSTR});
        if (FAILED(hr)) return hr;
        const std::u16string name = FromBstr(args[0].bstrVal);
        for (auto& [key, item] : m_items) {
          if (item->sub && SameTextNoCase(item->name, name)) {
            if (result) {
              item->sub->AddRef();
              *result = MakeDispatchVariant(static_cast<IMenu*>(item->sub));
            }
            return S_OK;
          }
        }
        return S_OK;
      }
      case kEnable: {
        HRESULT hr = args.Check({VT_BSTR, VT_BOOL});
        if (FAILED(hr)) return hr;
        const bool ok = Enable(FromBstr(args[0].bstrVal), args[1].boolVal != VARIANT_FALSE);
        if (result) *result = MakeBoolVariant(ok);
        return S_OK;
      }
      case kGetItemCount:
        if (args.count() != 0) return E_NOTIMPL;
        if (result == nullptr) return E_INVALIDARG;
        *result = MakeI4Variant(static_cast<int32_t>(m_items.size()));
        return S_OK;
      default:
        return E_NOTIMPL;
    }
  }

  // True when other is this menu or opens from it (at any depth).
  bool Reaches(const CMenuDispatch* other, std::set<const CMenuDispatch*>* seen) const {
    if (this == other) return true;
    if (!seen->insert(this).second) return false;
    for (const auto& [id, item] : m_items) {
      if (item->sub && item->sub->Reaches(other, seen)) return true;
    }
    return false;
  }

  bool Contains(const CMenuItem* wanted, std::set<const CMenuDispatch*>* seen) const {
    if (!seen->insert(this).second) return false;
    for (const auto& [id, item] : m_items) {
      if (item.get() == wanted) return true;
      if (item->sub && item->sub->Contains(wanted, seen)) return true;
    }
    return false;
  }

  bool Append(IDispatch* description) {
    // 1. The identifier is taken whatever happens next.
    const uint64_t id = g_next_id++;
    auto item = std::make_shared<CMenuItem>();
    item->id = id;
    // 2.
    if (GetBoolProperty(description, u"gray")) item->flags |= MF_GRAYED;
    const bool separator = GetBoolProperty(description, u"separator");
    if (separator) item->flags |= MF_SEPARATOR;
    VARIANT v;
    VariantInit(&v);
    GetProperty(description, u"subMenu", &v);
    IDispatch* sub_object = nullptr;
    if (v.vt == VT_DISPATCH && v.pdispVal != nullptr) {
      item->flags |= MF_POPUP;
      sub_object = v.pdispVal;
      sub_object->AddRef();
    }
    VariantClear(&v);
    GetProperty(description, u"name", &v);
    if (v.vt == VT_BSTR) item->name = FromBstr(v.bstrVal);
    VariantClear(&v);
    // 3.
    if (item->name.empty() && !separator) {
      LogError("CMenuDispatch::appendMenu", "Menu name empty.");
      if (sub_object) sub_object->Release();
      return false;
    }
    if (sub_object != nullptr) {
      // 4. Only menu objects open as sub-menus, and never in a circle.
      CMenuDispatch* sub = nullptr;
      IMenu* menu = nullptr;
      const bool is_menu =
          SUCCEEDED(sub_object->QueryInterface(IID_IMenu, reinterpret_cast<void**>(&menu)));
      if (is_menu) menu->Release();
      if (!is_menu || FAILED(sub_object->QueryInterface(IID_CMenuDispatch,
                                                        reinterpret_cast<void**>(&sub)))) {
        LogError("CMenuDispatch::appendMenu", "Query SubMenu failed.");
        sub_object->Release();
        return false;
      }
      sub_object->Release();
      std::set<const CMenuDispatch*> seen;
      if (sub->Reaches(this, &seen)) {
        LogError("CMenuDispatch::appendMenu", "SubMenu would contain its own menu.");
        sub->Release();
        return false;
      }
      if (sub->GetMenuHandle() == nullptr) {
        LogError("CMenuDispatch::appendMenu", "Get SubMenu handle failed.");
        sub->Release();
        return false;
      }
      item->sub = sub;  // the reference taken by QueryInterface
    } else {
      // 5.
      GetProperty(description, u"callback", &v);
      if (v.vt == VT_DISPATCH && v.pdispVal != nullptr) {
        item->callback = v.pdispVal;
        item->callback->AddRef();
        GetProperty(description, u"context", &item->context);
      }
      VariantClear(&v);
      if (item->callback == nullptr && !separator) item->flags |= MF_GRAYED;
    }
    // 6.
    m_items[id] = item;
    for (CMenuView* view : m_views) AddWidget(view, item);
    if (m_own_view) AddWidget(m_own_view, item);
    return true;
  }

  bool Enable(const std::u16string& name, bool enable) {
    if (name.empty()) return false;
    for (auto& [id, item] : m_items) {
      if (!SameTextNoCase(item->name, name)) continue;
      if (enable) {
        item->flags &= ~MF_GRAYED;
      } else {
        item->flags |= MF_GRAYED;
      }
      auto update = [&](CMenuView* view) {
        for (auto& [shown, widget] : view->widgets) {
          if (shown == item) gtk_widget_set_sensitive(widget, enable);
        }
      };
      for (CMenuView* view : m_views) update(view);
      if (m_own_view) update(m_own_view);
      return true;
    }
    return false;
  }

  bool RunById(uint16_t command, std::set<const CMenuDispatch*>* seen) {
    // A menu met again on the way is not searched twice.
    if (!seen->insert(this).second) return false;
    auto it = m_items.find(command);
    if (it != m_items.end()) {
      ItemRef item = it->second;
      RunItem(item);
      return true;
    }
    std::vector<ItemRef> subs;
    for (auto& [id, item] : m_items) {
      if (item->sub) subs.push_back(item);
    }
    for (const ItemRef& item : subs) {
      if (item->sub->RunById(command, seen)) return true;
    }
    return false;
  }

  static void RunItem(const ItemRef& item) {
    if (item->callback == nullptr) return;
    IDispatch* cb = item->callback;
    cb->AddRef();
    if (item->context.vt == VT_EMPTY) {
      CallBack(cb, {});
    } else {
      CallBack(cb, {item->context});
    }
    cb->Release();
  }

  // ---- widgets ----

  CMenuView* OwnView() {
    if (m_own_view == nullptr && HaveDisplay()) {
      m_own_view = NewView(nullptr);
      g_object_ref_sink(m_own_view->shell);
    }
    return m_own_view;
  }

  CMenuView* NewView(CMenuView* root) {
    auto* view = new CMenuView{this, nullptr, nullptr, {}};
    view->root = root ? root : view;
    view->shell = root == nullptr && m_kind == kWindowMenu ? gtk_menu_bar_new() : gtk_menu_new();
    g_signal_connect(view->shell, "destroy", G_CALLBACK(OnViewDestroy), view);
    if (root != nullptr) m_views.push_back(view);
    for (auto& [id, item] : m_items) AddWidget(view, item);
    return view;
  }

  static void OnViewDestroy(GtkWidget*, gpointer data) {
    auto* view = static_cast<CMenuView*>(data);
    CMenuDispatch* model = view->model;
    if (model->m_own_view == view) {
      model->m_own_view = nullptr;
    } else {
      auto& views = model->m_views;
      for (auto it = views.begin(); it != views.end(); ++it) {
        if (*it == view) {
          views.erase(it);
          break;
        }
      }
    }
    delete view;
  }

  struct Activation {
    ItemRef item;
    CMenuView* root;
  };

  static void OnActivate(GtkMenuItem*, gpointer data) {
    auto* a = static_cast<Activation*>(data);
    Choose(a->item, a->root->model);
  }
  static void FreeActivation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

  static void AddWidget(CMenuView* view, const ItemRef& item) {
    GtkWidget* widget = nullptr;
    if (item->flags & MF_SEPARATOR) {
      widget = gtk_separator_menu_item_new();
    } else {
      // Plain text: paths and names keep their underscores.
      widget = gtk_menu_item_new_with_label(sarvo::Utf16ToUtf8(item->name).c_str());
      if (item->sub) {
        CMenuView* sub_view = item->sub->NewView(view->root);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub_view->shell);
      } else {
        g_signal_connect_data(widget, "activate", G_CALLBACK(OnActivate),
                              new Activation{item, view->root}, FreeActivation,
                              static_cast<GConnectFlags>(0));
      }
      gtk_widget_set_sensitive(widget, (item->flags & MF_GRAYED) == 0);
    }
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(view->shell), widget);
    view->widgets.emplace_back(item, widget);
  }

  static gboolean QuitLoop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
  static void OnDeactivate(GtkMenuShell*, gpointer loop) {
    // GTK deactivates the menu before it activates the chosen item: the
    // loop ends once the current event is done, the item recorded.
    g_idle_add_full(G_PRIORITY_HIGH, QuitLoop, g_main_loop_ref(static_cast<GMainLoop*>(loop)),
                    reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
  }

  bool Popup(bool at_point, int32_t x, int32_t y);

  std::atomic<ULONG> m_refs{1};
  CMemberTable m_table;
  HWND m_owner = nullptr;
  HWND m_main = nullptr;
  int32_t m_kind = kPopupMenu;
  GtkWidget* m_view_widget = nullptr;  // the owner's web view, weak
  std::map<uint64_t, ItemRef> m_items;
  CMenuView* m_own_view = nullptr;
  std::vector<CMenuView*> m_views;  // under items of other menus
};

CMenuItem::~CMenuItem() {
  if (callback) callback->Release();
  if (sub) sub->Release();
  VariantClear(&context);
}

namespace {

// The last button event any widget of the process saw: the trigger that
// gives a popup its pointer device for the grab.
GdkEvent* g_last_button = nullptr;

gboolean RememberButton(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (count >= 2) {
    auto* event = static_cast<GdkEvent*>(g_value_get_boxed(&values[1]));
    if (event != nullptr) {
      if (g_last_button) gdk_event_free(g_last_button);
      g_last_button = gdk_event_copy(event);
    }
  }
  return TRUE;
}

void WatchButtonsOnce() {
  static bool installed = false;
  if (installed || !HaveDisplay()) return;
  installed = true;
  g_type_class_ref(GTK_TYPE_WIDGET);
  for (const char* name : {"button-press-event", "button-release-event"}) {
    g_signal_add_emission_hook(g_signal_lookup(name, GTK_TYPE_WIDGET), 0, RememberButton,
                               nullptr, nullptr);
  }
}

// A press of the page's older than this did not lead to the popup asked
// for now (a key, a timer or the tray did).
constexpr gint64 kTriggerAgeUs = 2 * G_USEC_PER_SEC;

// Whether a mouse button is down, whichever program has the pointer.
bool PointerButtonsDown() {
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  GdkModifierType mask = static_cast<GdkModifierType>(0);
  gdk_device_get_state(pointer, gdk_get_default_root_window(), nullptr, &mask);
  return (mask & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK | GDK_BUTTON4_MASK |
                  GDK_BUTTON5_MASK)) != 0;
}

// Waits (the loop running) until no mouse button is down, at most
// kReleaseWaitUs; a quit ends the wait.
constexpr gint64 kReleaseWaitUs = 2 * G_USEC_PER_SEC;

void WaitForButtonRelease(CShellApp& app) {
  struct Wait {
    GMainLoop* loop;
    gint64 until;
  } wait{g_main_loop_new(nullptr, FALSE), g_get_monotonic_time() + kReleaseWaitUs};
  const guint source = g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        auto* w = static_cast<Wait*>(data);
        if (!PointerButtonsDown() || g_get_monotonic_time() > w->until) {
          g_main_loop_quit(w->loop);
        }
        return G_SOURCE_CONTINUE;
      },
      &wait);
  const uint64_t nested = app.EnterNested([loop = wait.loop] { g_main_loop_quit(loop); });
  g_main_loop_run(wait.loop);
  app.LeaveNested(nested);
  g_source_remove(source);
  g_main_loop_unref(wait.loop);
}

}  // namespace

bool CMenuDispatch::Popup(bool at_point, int32_t x, int32_t y) {
  // 1.
  if (m_kind == kWindowMenu || m_items.empty()) return false;
  CMenuView* view = OwnView();
  if (view == nullptr) return false;
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* root_window = gdk_get_default_root_window();
  // The point on the screen: the cursor, or (x, y) in the page's view.
  int sx = 0, sy = 0;
  if (at_point && m_view_widget != nullptr && gtk_widget_get_window(m_view_widget) != nullptr) {
    gdk_window_get_root_coords(gtk_widget_get_window(m_view_widget), x, y, &sx, &sy);
  } else if (at_point) {
    sx = x;
    sy = y;
  } else {
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    gdk_device_get_position(pointer, nullptr, &sx, &sy);
  }
  // 2. A point on no monitor: x into the nearest monitor's work area.
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, sx, sy);
  if (monitor != nullptr) {
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(monitor, &geometry);
    if (!(sx >= geometry.x && sx < geometry.x + geometry.width && sy >= geometry.y &&
          sy < geometry.y + geometry.height)) {
      gdk_monitor_get_workarea(monitor, &work);
      if (sx < work.x) sx = work.x;
      if (sx > work.x + work.width) sx = work.x + work.width;
    }
  }
  // 3. Modal: a nested loop until the menu is deactivated, or the shell
  // quits (then no menu opens, and no item runs).
  CShellApp& app = CShellApp::Get();
  if (app.quitting()) return false;
  AddRef();
  g_chosen.reset();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GtkWidget* shell = GTK_WIDGET(g_object_ref(view->shell));
  const gulong handler = g_signal_connect(shell, "deactivate", G_CALLBACK(OnDeactivate), loop);
  GdkRectangle at{sx, sy, 1, 1};
  // The trigger is the page's own press, with its time, as a GTK program
  // passes the button-press event it handles: GTK then keeps the menu open
  // at the release of that button (within its click time) instead of
  // taking the release for a click outside the menu. A popup that no press
  // of the page led to (the tray's, a key's) has no time of its own; the
  // last button event still gives the pointer device for the grab.
  GdkEvent* trigger =
      m_kind == kTrayMenu ? nullptr : CBrowserWindow::RecentPress(m_view_widget, kTriggerAgeUs);
  if (trigger != nullptr) {
    gtk_menu_popup_at_rect(GTK_MENU(shell), root_window, &at, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, trigger);
    gdk_event_free(trigger);
  }
  // No press, or its grab was refused (another grab came after it). A
  // grab refused while a button is down belongs to another program's press:
  // a notification area that asks for the tray's menu on the press holds
  // the pointer until the release, and the menu opens then.
  for (int attempt = 0; attempt < 2 && !gtk_widget_get_visible(shell); ++attempt) {
    if (attempt == 1) {
      if (!PointerButtonsDown()) break;
      WaitForButtonRelease(app);
      if (app.quitting()) break;
    }
    trigger = g_last_button != nullptr ? gdk_event_copy(g_last_button) : nullptr;
    if (trigger != nullptr) trigger->button.time = GDK_CURRENT_TIME;
    gtk_menu_popup_at_rect(GTK_MENU(shell), root_window, &at, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, trigger);
    if (trigger) gdk_event_free(trigger);
  }
  const bool shown = gtk_widget_get_visible(shell);
  if (shown) {
    const uint64_t nested = app.EnterNested([shell, loop] {
      gtk_menu_shell_cancel(GTK_MENU_SHELL(shell));
      g_main_loop_quit(loop);
    });
    g_main_loop_run(loop);
    app.LeaveNested(nested);
  }
  // A view destroyed meanwhile dropped its handlers already.
  if (g_signal_handler_is_connected(shell, handler)) g_signal_handler_disconnect(shell, handler);
  g_object_unref(shell);
  g_main_loop_unref(loop);
  // 4. The chosen item, after the menu is gone, before popup returns.
  ItemRef chosen = std::move(g_chosen);
  if (shown && chosen && !app.quitting()) RunItem(chosen);
  Release();
  return shown;
}

// The "menu" plug-in.
class CMenuManagePlugin final : public CBuiltinPlugin {
 public:
  CMenuManagePlugin() : CBuiltinPlugin(kManageMembers, 1) {}

  HRESULT Initialize(ICore* core, IWebBrowser2* browser) override {
    if (core == nullptr || browser == nullptr) return E_INVALIDARG;
    if (m_core != nullptr) return S_OK;
    m_core = core;
    m_core->AddRef();
    WatchButtonsOnce();
    return S_OK;
  }

 protected:
  bool checks_flags() const override { return true; }
  HRESULT Call(DISPID id, WORD flags, const CArgs& args, VARIANT* result) override {
    if (id != kCreateMenu || !(flags & DISPATCH_METHOD)) return E_NOTIMPL;
    int32_t kind = kPopupMenu;
    if (args.count() >= 1) {
      if (args[0].vt != VT_BSTR) return E_INVALIDARG;
      const std::u16string name = FromBstr(args[0].bstrVal);
      if (SameTextNoCase(name, u"popupMenu")) {
        kind = kPopupMenu;
      } else if (SameTextNoCase(name, u"trayMenu")) {
        kind = kTrayMenu;
      } else if (SameTextNoCase(name, u"windowMenu")) {
        kind = kWindowMenu;
      } else {
        return E_NOTIMPL;
      }
    }
    if (result == nullptr) {
      LogError("CMenuManagePlugin::createMenu", "pResult is NULL.");
      return E_INVALIDARG;
    }
    HWND main = m_core ? m_core->GetWindowHandle() : nullptr;
    IDispatch* menu = nullptr;
    HRESULT hr = NewMenuObject(main, main, kind, &menu);
    if (FAILED(hr)) return hr;
    CBrowserWindow* window = nullptr;
    if (m_core && SUCCEEDED(m_core->QueryInterface(IID_CBrowserWindow,
                                                   reinterpret_cast<void**>(&window)))) {
      CMenuDispatch* self = nullptr;
      menu->QueryInterface(IID_CMenuDispatch, reinterpret_cast<void**>(&self));
      if (self) {
        self->set_view_widget(GTK_WIDGET(window->view()));
        self->Release();
      }
      window->Release();
    }
    *result = MakeDispatchVariant(menu);  // the new object's reference
    return S_OK;
  }

 private:
  ~CMenuManagePlugin() override {
    if (m_core) m_core->Release();
  }
  ICore* m_core = nullptr;
};

HRESULT NewMenuObject(HWND owner, HWND main, int32_t kind, IDispatch** out) {
  if (out == nullptr) return E_POINTER;
  auto* menu = new CMenuDispatch();
  HRESULT hr = menu->InitMenu(owner, main, kind);
  if (FAILED(hr)) {
    menu->Release();
    *out = nullptr;
    return hr;
  }
  *out = static_cast<IMenu*>(menu);
  return S_OK;
}

uint32_t NextMenuCommandId() { return static_cast<uint32_t>(g_next_id); }

void ForgetChosenMenuItem() { g_chosen.reset(); }

bool ActivateMenuItemForTest(IDispatch* menu, const char16_t* name) {
  CMenuDispatch* model = nullptr;
  if (menu == nullptr ||
      FAILED(menu->QueryInterface(IID_CMenuDispatch, reinterpret_cast<void**>(&model)))) {
    return false;
  }
  std::set<const CMenuDispatch*> seen;
  ItemRef item = model->FindPlain(name, &seen);
  if (item) CMenuDispatch::Choose(item, model);
  model->Release();
  return item != nullptr;
}

void SetWindowMenuBar(GtkWindow* window, IDispatch* menu) {
  static const char kBox[] = "sarvo-menu-box";
  GtkWidget* bar = nullptr;
  CMenuDispatch* model = nullptr;
  if (menu != nullptr &&
      SUCCEEDED(menu->QueryInterface(IID_CMenuDispatch, reinterpret_cast<void**>(&model)))) {
    if (model->kind() == kWindowMenu && HaveDisplay()) {
      bar = static_cast<GtkWidget*>(model->GetMenuHandle());
    }
    model->Release();
  }
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  GtkWidget* box = child && g_object_get_data(G_OBJECT(child), kBox) ? child : nullptr;
  if (box == nullptr) {
    if (bar == nullptr || child == nullptr) return;
    // The content moves into a box under the bar.
    box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    g_object_set_data(G_OBJECT(box), kBox, box);
    g_object_ref(child);
    gtk_container_remove(GTK_CONTAINER(window), child);
    gtk_box_pack_end(GTK_BOX(box), child, TRUE, TRUE, 0);
    g_object_unref(child);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show(box);
  }
  // The bar shown now, if any, is the box's menu bar child.
  GtkWidget* old = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(box));
  for (GList* c = children; c; c = c->next) {
    if (GTK_IS_MENU_BAR(c->data)) old = GTK_WIDGET(c->data);
  }
  g_list_free(children);
  if (old == bar) return;
  if (old != nullptr) gtk_container_remove(GTK_CONTAINER(box), old);
  if (bar == nullptr) return;
  if (GtkWidget* parent = gtk_widget_get_parent(bar)) {
    gtk_container_remove(GTK_CONTAINER(parent), bar);  // one window at a time
  }
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_widget_show(bar);
}

HRESULT CreateMenuPlugin(REFIID riid, void** object) {
  return CreateBuiltin<CMenuManagePlugin>(riid, object);
}

}  // namespace sarvo::shell
