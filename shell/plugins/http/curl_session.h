// What every HTTP transfer of the shell's plug-ins shares: libcurl set up
// once per process, the settings read from the environment, the options
// each handle gets (direct connection, http and https only, also for
// redirects, certificates verified) and the one mapping from libcurl
// results to the Win32-style codes script compares with.
#ifndef SARVO_SHELL_PLUGINS_HTTP_CURL_SESSION_H_
#define SARVO_SHELL_PLUGINS_HTTP_CURL_SESSION_H_

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <string>

#include "nwk/com.h"

namespace sarvo::shell {

// Win32 codes of the network layer, as HRESULTs.
inline constexpr nwk::HRESULT kHrHeaderNotFound = nwk::HresultFromErrno(12150);  // ERROR_HTTP_HEADER_NOT_FOUND
inline constexpr nwk::HRESULT kHrTimeout = nwk::HresultFromErrno(12002);
inline constexpr nwk::HRESULT kHrInvalidUrl = nwk::HresultFromErrno(12005);
inline constexpr nwk::HRESULT kHrUnrecognizedScheme = nwk::HresultFromErrno(12006);
inline constexpr nwk::HRESULT kHrNameNotResolved = nwk::HresultFromErrno(12007);
inline constexpr nwk::HRESULT kHrCannotConnect = nwk::HresultFromErrno(12029);
inline constexpr nwk::HRESULT kHrConnectionAborted = nwk::HresultFromErrno(12030);
inline constexpr nwk::HRESULT kHrInvalidCa = nwk::HresultFromErrno(12045);
inline constexpr nwk::HRESULT kHrRedirectFailed = nwk::HresultFromErrno(12156);
inline constexpr nwk::HRESULT kHrSecurityChannel = nwk::HresultFromErrno(12157);

struct HttpSettings {
  // SARVO_HTTP_CAFILE: certificate authorities to trust instead of the
  // system's (a private server, the tests).
  std::string ca_file;
  // SARVO_HTTP_RECEIVE_TIMEOUT_MS: connecting takes at most this long, and
  // a transfer that receives nothing for this long fails (30000).
  long receive_timeout_ms = 30000;
  static HttpSettings FromEnvironment();
};

// Watches one transfer from libcurl's progress callback: a transfer that
// receives (or sends) nothing for the receive time-out, or whose cancel
// flag is set, is stopped. Install before curl_easy_perform; then Result
// turns the transfer's outcome into the code to report.
class CTransferGuard {
 public:
  CTransferGuard(long timeout_ms, const std::atomic<bool>* cancelled = nullptr)
      : m_timeout_ms(timeout_ms), m_cancelled(cancelled) {}
  bool Install(CURL* curl);
  nwk::HRESULT Result(CURLcode code) const;

 private:
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  long m_timeout_ms;
  const std::atomic<bool>* m_cancelled;
  curl_off_t m_seen = -1;  // bytes moved at the last check
  std::chrono::steady_clock::time_point m_last;
  bool m_timed_out = false;
};

// curl_global_init once per process. Thread-safe.
void EnsureCurl();
// The shared options of a handle. Returns false when libcurl refuses one.
bool ApplyCommonOptions(CURL* curl, const HttpSettings& settings, const char* user_agent);
// The code a failed transfer reports.
nwk::HRESULT HresultFromCurl(CURLcode code);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_HTTP_CURL_SESSION_H_
