// One download of a URL into a file, run on a worker thread: the body goes
// to a temporary file beside the destination, which replaces the
// destination only once every announced byte is in. A failed or cancelled
// download therefore leaves an existing destination file as it was.
#ifndef SARVO_SHELL_PLUGINS_HTTP_HTTP_DOWNLOAD_H_
#define SARVO_SHELL_PLUGINS_HTTP_HTTP_DOWNLOAD_H_

#include <cstdint>
#include <functional>
#include <string>

#include "nwk/com.h"
#include "shell/plugins/http/curl_session.h"

namespace sarvo::shell {

struct DownloadRequest {
  std::string url;
  std::string dest;  // absolute path
  HttpSettings settings;
  // After each piece written: (received, total). A failed HRESULT ends the
  // download with that code; S_FALSE cancels it (E_ABORT).
  std::function<nwk::HRESULT(uint64_t received, uint64_t total)> progress;
};

// Runs the download: S_OK when the destination holds the whole body;
// otherwise the code (the Content-Length header missing, a zero length
// or a short body E_FAIL, a file error as HresultFromErrno, a network
// error as HresultFromCurl, E_ABORT when cancelled). No temporary file
// remains in any case. Blocking; call it on a worker.
nwk::HRESULT RunDownload(const DownloadRequest& request);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_PLUGINS_HTTP_HTTP_DOWNLOAD_H_
