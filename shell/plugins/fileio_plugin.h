// CFileIOPlugin, script name "fileIO" (new per access): one open file per
// object, moved to and from stream objects synchronously or on a worker.
#ifndef SARVO_SHELL_PLUGINS_FILEIO_PLUGIN_H_
#define SARVO_SHELL_PLUGINS_FILEIO_PLUGIN_H_

#include "nwk/plugin.h"

namespace sarvo::shell {

// The registry factory (IID_IPlugin only).
nwk::HRESULT CreateFileIOPlugin(nwk::REFIID riid, void** object);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_FILEIO_PLUGIN_H_
