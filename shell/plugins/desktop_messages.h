// The message numbers the menu, tray and hot-key plug-ins receive through
// their window (nwk::IWindow): the desktop side (menu bar, the tray icon's
// D-Bus peer, grabbed keys) turns its events into these, so each plug-in
// keeps one message-handling algorithm whatever posted the message.
#ifndef SARVO_SHELL_PLUGINS_DESKTOP_MESSAGES_H_
#define SARVO_SHELL_PLUGINS_DESKTOP_MESSAGES_H_

#include "nwk/window.h"

namespace sarvo::shell {

inline constexpr nwk::UINT_MSG WM_COMMAND = 0x0111;
inline constexpr nwk::UINT_MSG WM_HOTKEY = 0x0312;
inline constexpr nwk::UINT_MSG WM_LBUTTONUP = 0x0202;
inline constexpr nwk::UINT_MSG WM_LBUTTONDBLCLK = 0x0203;
inline constexpr nwk::UINT_MSG WM_RBUTTONUP = 0x0205;

// The tray icon's notification message (wParam: icon id, lParam: the
// mouse message) and the icon id.
inline constexpr nwk::UINT_MSG kTrayMessage = nwk::WM_USER + 3000;  // 4024
inline constexpr nwk::WPARAM kTrayIconId = 200;
// "TaskbarCreated": the notification host (re)appeared. A number from the
// registered-message range, fixed for this process.
inline constexpr nwk::UINT_MSG kTaskbarCreated = 0xC0A1;

// Modifier flags of WM_HOTKEY's lParam low word.
inline constexpr unsigned kModAlt = 1;
inline constexpr unsigned kModControl = 2;
inline constexpr unsigned kModShift = 4;
inline constexpr unsigned kModWin = 8;

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_DESKTOP_MESSAGES_H_
