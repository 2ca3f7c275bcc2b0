// CFilePlugin, script name "file": questions about paths, copies, moves,
// deletes and listings, synchronous or on a worker with progress.
#ifndef SARVO_SHELL_PLUGINS_FILE_PLUGIN_H_
#define SARVO_SHELL_PLUGINS_FILE_PLUGIN_H_

#include "nwk/plugin.h"

namespace sarvo::shell {

class CFileOps;

// The registry factory (IID_IPlugin only).
nwk::HRESULT CreateFilePlugin(nwk::REFIID riid, void** object);
// Tests: the system calls the transfer workers use (null: the real ones).
void SetFileOpsForTest(CFileOps* ops);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_FILE_PLUGIN_H_
