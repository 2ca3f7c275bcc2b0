// Shared libcurl set-up.
#include "shell/plugins/http/curl_session.h"

#include <cstdlib>
#include <mutex>

#include "nwk/trusted_env.h"

namespace sarvo::shell {

using namespace nwk;

// Gives the plug-ins' HTTP transfers their common ground. A caller reads the settings, runs
// EnsureCurl before making a handle, applies the shared options and installs a CTransferGuard,
// whose progress callback can stop the transfer. After the transfer, Result separates the guard's
// own time-out from a cancel and passes other outcomes to HresultFromCurl.
HttpSettings HttpSettings::FromEnvironment() {
  HttpSettings s;
  const char* ca = nwk::TrustedGetenv("SARVO_HTTP_CAFILE");
  if (ca != nullptr) s.ca_file = ca;
  const char* timeout = nwk::TrustedGetenv("SARVO_HTTP_RECEIVE_TIMEOUT_MS");
  if (timeout != nullptr && *timeout != 0) {
    char* end = nullptr;
    const long ms = strtol(timeout, &end, 10);
    // The whole text must be a positive number: "5000" is taken, while "5s", "0" and "-1" leave
    // the default of 30000.
    if (*end == 0 && ms > 0) s.receive_timeout_ms = ms;
  }
  return s;
}

// Threads that arrive during the first call wait until it has finished, so none of them goes on
// with libcurl half set up.
void EnsureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A refused option does not stop the rest from being set; the caller must check the result before
// it performs the transfer.
bool ApplyCommonOptions(CURL* curl, const HttpSettings& settings, const char* user_agent) {
  bool ok = true;
  ok &= curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent) == CURLE_OK;
  ok &= curl_easy_setopt(curl, CURLOPT_PROXY, "") == CURLE_OK;  // direct, whatever the environment says
  ok &= curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok &= curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
  // Transfers run on worker threads, where libcurl must not use signals for its time-outs.
  ok &= curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  if (!settings.ca_file.empty()) {
    ok &= curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file.c_str()) == CURLE_OK;
  }
  // Limits the connecting phase only; a stall later on is caught by CTransferGuard.
  ok &= curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, settings.receive_timeout_ms) == CURLE_OK;
  return ok;
}

bool CTransferGuard::Install(CURL* curl) {
  m_last = std::chrono::steady_clock::now();
  bool ok = curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress) == CURLE_OK;
  ok &= curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this) == CURLE_OK;
  // libcurl leaves the progress callback off by default, so without this line neither time-out nor
  // cancel would work.
  ok &= curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  return ok;
}

int CTransferGuard::OnProgress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* g = static_cast<CTransferGuard*>(self);
  if (g->m_cancelled != nullptr && g->m_cancelled->load()) return 1;
  const auto now = std::chrono::steady_clock::now();
  // The time-out measures silence, not total time: with 30000 ms, a count stuck at 4096 bytes for
  // 30 seconds ends the transfer, while a slow trickle keeps it going. As m_seen starts at -1, the
  // first call counts as movement even at 0 bytes.
  if (down + up != g->m_seen) {
    g->m_seen = down + up;
    g->m_last = now;
    return 0;
  }
  if (now - g->m_last >= std::chrono::milliseconds(g->m_timeout_ms)) {
    g->m_timed_out = true;
    return 1;
  }
  return 0;
}

HRESULT CTransferGuard::Result(CURLcode code) const {
  if (code == CURLE_ABORTED_BY_CALLBACK && m_timed_out) return kHrTimeout;
  return HresultFromCurl(code);
}

HRESULT HresultFromCurl(CURLcode code) {
  switch (code) {
    case CURLE_OK: return S_OK;
    case CURLE_UNSUPPORTED_PROTOCOL: return kHrUnrecognizedScheme;
    case CURLE_URL_MALFORMAT: return kHrInvalidUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return kHrNameNotResolved;
    case CURLE_COULDNT_CONNECT: return kHrCannotConnect;
    case CURLE_OPERATION_TIMEDOUT: return kHrTimeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: return kHrInvalidCa;
    case CURLE_SSL_CONNECT_ERROR: return kHrSecurityChannel;
    case CURLE_TOO_MANY_REDIRECTS: return kHrRedirectFailed;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING: return kHrConnectionAborted;
    case CURLE_OUT_OF_MEMORY: return E_OUTOFMEMORY;
    case CURLE_ABORTED_BY_CALLBACK: return E_ABORT;
    default: return E_FAIL;  // a short body (CURLE_PARTIAL_FILE) among others
  }
}

}  // namespace sarvo::shell
