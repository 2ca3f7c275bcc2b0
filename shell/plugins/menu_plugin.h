// The "menu" plug-in and its menu objects. A menu object is a model (items
// in identifier order, each with its callback or sub-menu) shown through
// GTK widgets built from it: one GtkMenu or GtkMenuBar of its own, plus one
// GtkMenu under every item of another menu's widgets that opens it (a GTK
// menu has one parent, a menu object may have many). Widgets follow the
// model as items are appended or enabled. A chosen item is run as that
// item, never looked up again by its number; without a display the model
// still works (popup then shows nothing and gives false).
#ifndef SARVO_SHELL_PLUGINS_MENU_PLUGIN_H_
#define SARVO_SHELL_PLUGINS_MENU_PLUGIN_H_

#include <gtk/gtk.h>

#include <cstdint>

#include "nwk/plugin.h"

namespace sarvo::shell {

enum MenuKind : int32_t { kPopupMenu = 0, kTrayMenu = 1, kWindowMenu = 2 };

nwk::HRESULT CreateMenuPlugin(nwk::REFIID riid, void** object);

// Shows menu (a "windowMenu" menu object) as the menu bar of window, above
// the window's content, in place of a bar shown before; anything else
// (null, another kind, not a menu object) takes the bar away. Its items
// report through WM_COMMAND to the menu's main window. UI thread.
void SetWindowMenuBar(GtkWindow* window, nwk::IDispatch* menu);

// A new menu object (one reference), as createMenu makes it. UI thread.
nwk::HRESULT NewMenuObject(nwk::HWND owner, nwk::HWND main, int32_t kind, nwk::IDispatch** out);
// The identifier the next appendMenu takes (shared by all menus).
uint32_t NextMenuCommandId();
// The item a user chose in a menu bar and that no RunCommand has taken yet
// is dropped (tests, and a popup starting).
void ForgetChosenMenuItem();
// Simulates the user choosing the first plain item named name (searched
// depth-first) in the widgets of menu: what GTK's "activate" does. False
// when there is no such item. For tests.
bool ActivateMenuItemForTest(nwk::IDispatch* menu, const char16_t* name);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_MENU_PLUGIN_H_
