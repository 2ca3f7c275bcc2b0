// Hot-key texts ("ctrl+alt+f5") to modifier flags and virtual-key codes,
// virtual keys to X keysyms, and the system-wide registration of hot keys
// (behind IHotkeySystem so the plug-in's rules are tested without X).
#ifndef SARVO_SHELL_PLUGINS_HOTKEY_KEYS_H_
#define SARVO_SHELL_PLUGINS_HOTKEY_KEYS_H_

#include <cstdint>
#include <string>

#include "nwk/window.h"

namespace sarvo::shell {

// Parses a hot-key text: "+"-separated parts, every part but the last a
// modifier (ctrl, shift, alt, win; compared as a prefix, any case), the
// last a key (one character, or a name of the key table). False when the
// text is invalid. Thread-safe.
bool ParseHotkey(const std::u16string& text, unsigned* modifiers, unsigned* vk);
// The virtual key of one character (the US layout's key, shift ignored);
// 0 when no key gives it.
unsigned VkOfChar(char16_t c);
// The X keysym for a virtual key; 0 when there is none.
unsigned long KeysymOfVk(unsigned vk);

// Registering hot keys with the system. A registered key posts WM_HOTKEY
// (wParam: id, lParam: modifiers | vk << 16) to its window.
class IHotkeySystem {
 public:
  virtual ~IHotkeySystem() = default;
  // False when the key cannot be grabbed (taken by another program or by
  // another window of this one, no such key, no X display).
  virtual bool Register(nwk::HWND window, int id, unsigned modifiers, unsigned vk) = 0;
  virtual bool Unregister(nwk::HWND window, int id) = 0;
  // Every key of the window (the window is going away).
  virtual void UnregisterAll(nwk::HWND window) = 0;
};

// The X implementation (XGrabKey on the root window), or the one a test set.
IHotkeySystem& HotkeySystem();
// Tests: replaces the system (null: back to X). Not thread-safe.
void SetHotkeySystemForTest(IHotkeySystem* system);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_HOTKEY_KEYS_H_
