// The ZIP plug-in as a loadable module: CreateInterface is the factory the
// shell registers for its built-in "minizip".
#include "shell/plugins/zip/zip_plugin.h"

extern "C" __attribute__((visibility("default"))) nwk::HRESULT CreateInterface(
    nwk::REFIID riid, void** object) {
  return sarvo::shell::CreateZipPlugin(riid, object);
}
