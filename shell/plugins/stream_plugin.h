// CStreamPlugin, script name "stream" (new per access): a growable
// in-memory byte buffer with a read-write position, for building and parsing
// binary data from script, and the native NWK::IStream other plug-ins hand
// data over with. Positions and sizes are bounded (kMaxStreamSize), so no
// seek, write, fill or resize can overflow position + count.
// Not locked: one thread at a time uses a stream.
#ifndef SARVO_SHELL_PLUGINS_STREAM_PLUGIN_H_
#define SARVO_SHELL_PLUGINS_STREAM_PLUGIN_H_

#include <cstdint>

#include "shell/plugins/builtin_base.h"

namespace sarvo::shell {

// The largest size and position a stream reaches (4 GiB).
inline constexpr uint64_t kMaxStreamSize = 1ull << 32;

// A new empty stream queried for riid (IID_IPlugin, IID_IStream, ...), one
// reference. Needs no core: workers may call it from any thread.
nwk::HRESULT CreateStreamObject(nwk::REFIID riid, void** object);
// The registry factory (IID_IPlugin only).
nwk::HRESULT CreateStreamPlugin(nwk::REFIID riid, void** object);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_STREAM_PLUGIN_H_
