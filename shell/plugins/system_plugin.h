// CSystemPlugin, script name "system": command line, administrator state
// and elevated relaunch, languages, programs and documents with an exit
// notification, shortcuts, environment, power, lock and monitor.
#ifndef SARVO_SHELL_PLUGINS_SYSTEM_PLUGIN_H_
#define SARVO_SHELL_PLUGINS_SYSTEM_PLUGIN_H_

#include "nwk/plugin.h"
#include "shell/plugins/system_services.h"

namespace sarvo::shell {

// The registry factory (IID_IPlugin only).
nwk::HRESULT CreateSystemPlugin(nwk::REFIID riid, void** object);
// Tests: the operating-system services the plug-in uses (null: the real
// ones).
void SetSystemServicesForTest(CSystemServices* services);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_SYSTEM_PLUGIN_H_
