// The module's one export lives with the script object; this reference
// makes the linker take it from the static core.
#include "nwk/com.h"

extern "C" nwk::HRESULT CreateInterface(nwk::REFIID riid, void** object);

namespace {
[[maybe_unused]] __attribute__((used)) auto* const kExport = &CreateInterface;
}  // namespace
