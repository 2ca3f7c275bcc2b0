// A module with the registration exports registerDll and unregisterDll
// call: registering succeeds, unregistering fails. Built once more without
// them (SARVO_TEST_DLL_NO_EXPORTS) for the missing-export case.
#include <cstdint>

#ifndef SARVO_TEST_DLL_NO_EXPORTS
extern "C" __attribute__((visibility("default"))) int32_t DllRegisterServer() { return 0; }
extern "C" __attribute__((visibility("default"))) int32_t DllUnregisterServer() {
  return static_cast<int32_t>(0x80004005u);
}
#else
extern "C" __attribute__((visibility("default"))) int32_t SomethingElse() { return 0; }
#endif
