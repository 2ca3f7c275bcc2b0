// The analytics plug-in "ga": script sets a tracking identity and reports
// screen views and events as Measurement Protocol hits.
//
// Nothing leaves the machine unless an endpoint is configured
// (SARVO_ANALYTICS_ENDPOINT, an https URL or host name; empty by default):
// without one every hit is still built by the same rules and only traced.
// With one, a single worker per plug-in object posts the hits with libcurl
// (certificates verified, bounded time-outs) and is joined when the object
// goes. The client id is derived from the machine id and the tracking
// identifier with HMAC-SHA-256, so the machine's own id never leaves it and
// two trackers cannot match their ids.
#ifndef SARVO_SHELL_PLUGINS_ANALYTICS_ANALYTICS_PLUGIN_H_
#define SARVO_SHELL_PLUGINS_ANALYTICS_ANALYTICS_PLUGIN_H_

#include <memory>
#include <string>

#include "nwk/com.h"

namespace sarvo::shell {

// What a hit needs from the system.
class IAnalyticsEnvironment {
 public:
  virtual ~IAnalyticsEnvironment() = default;
  // The machine id (/etc/machine-id); a failure code when there is none.
  virtual nwk::HRESULT MachineId(std::string* id) = 0;
  // Language and country of the user's locale, "de-DE".
  virtual std::string Language() = 0;
  // The primary screen's size in pixels (0 x 0 without a display).
  virtual void ScreenSize(int* width, int* height) = 0;
  // The endpoint setting ("" = send nothing).
  virtual std::string Endpoint() = 0;
};

// The system's: files, the environment, GDK.
std::unique_ptr<IAnalyticsEnvironment> MakeSystemAnalyticsEnvironment();

// The client id for a tracking identifier: a GUID in braces derived from
// the machine id. Empty when the machine id is not there.
std::string DeriveClientId(const std::string& machine_id, const std::string& tracking_id);

// A plug-in over the given environment (the registered factory uses the
// system's). IID_IPlugin only.
nwk::HRESULT CreateAnalyticsPluginWith(std::unique_ptr<IAnalyticsEnvironment> environment,
                                       nwk::REFIID riid, void** object);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_ANALYTICS_ANALYTICS_PLUGIN_H_
