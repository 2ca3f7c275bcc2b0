// The "tray" plug-in's test seam: the notification area it talks to.
#ifndef SARVO_SHELL_PLUGINS_TRAY_PLUGIN_H_
#define SARVO_SHELL_PLUGINS_TRAY_PLUGIN_H_

#include <functional>

#include "nwk/plugin.h"
#include "shell/plugins/status_notifier.h"

namespace sarvo::shell {

nwk::HRESULT CreateTrayPlugin(nwk::REFIID riid, void** object);

// Tests: tray plug-ins created afterwards get their notification area from
// factory (an empty one: the StatusNotifierItem). Not thread-safe.
using NotifyAreaFactory = std::function<INotifyArea*(nwk::HWND window)>;
void SetNotifyAreaFactoryForTest(NotifyAreaFactory factory);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_TRAY_PLUGIN_H_
