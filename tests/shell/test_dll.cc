// A module with the registration exports registerDll and unregisterDll
// call: registering succeeds, unregistering fails.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int32_t DllRegisterServer() { return 0; }
extern "C" __attribute__((visibility("default"))) int32_t DllUnregisterServer() {
  return static_cast<int32_t>(0x80004005u);
}
