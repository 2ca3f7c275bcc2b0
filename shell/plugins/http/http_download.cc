// The download worker's transfer.
#include "shell/plugins/http/http_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sarvo::shell {

using namespace nwk;

namespace {

// Fetches one URL into a temporary file and renames it over the destination when complete.
// RunDownload sets up the handle and blocks in libcurl, which feeds OnData piece by piece. The
// first piece opens the file through OpenTemp, and the one that reaches the announced length
// closes and renames it through Finish. The Transfer struct carries this state, and RunDownload
// cleans up from whatever is left in its fd and temp.
constexpr long kChunk = 64 * 1024;

struct Transfer {
  const DownloadRequest* request;
  CURL* curl;
  int fd = -1;
  std::string temp;
  int64_t length = -1;
  uint64_t received = 0;
  bool complete = false;  // renamed into place
  HRESULT code = S_OK;    // set by the write callback when it stops
};

mode_t CreationMode() {
  // What a plain creat() would give: 0666 less the process's umask, read
  // without changing it (from /proc, as umask() itself would race).
  mode_t mask = 022;
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n > 0) {
      buf[n] = 0;
      const char* p = strstr(buf, "Umask:");
      // The value is octal text: "0022" gives a mask of 022 and so a file mode of 0644. If it
      // cannot be read, the mask stays 022.
      if (p) mask = static_cast<mode_t>(strtoul(p + 6, nullptr, 8));
    }
  }
  return 0666 & ~mask;
}

// The temporary file sits in the destination's directory because rename cannot cross file systems.
// "/a/b.txt" gives "/a/.b.txt.part." plus six random characters; "/a/" has no file name and fails
// with EISDIR.
HRESULT OpenTemp(Transfer* t) {
  const std::string& dest = t->request->dest;
  const size_t slash = dest.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : dest.substr(0, std::max<size_t>(slash, 1));
  const std::string base = slash == std::string::npos ? dest : dest.substr(slash + 1);
  if (base.empty()) return HresultFromErrno(EISDIR);
  t->temp = dir + "/." + base + ".part.XXXXXX";
  t->fd = mkostemp(t->temp.data(), O_CLOEXEC);
  if (t->fd < 0) {
    // Nothing was created, so the clean-up in RunDownload must find no name to unlink.
    t->temp.clear();
    return HresultFromErrno(errno);
  }
  // mkostemp creates the file for its owner alone, and the rename would carry that mode over to
  // the destination.
  fchmod(t->fd, CreationMode());
  return S_OK;
}

HRESULT Finish(Transfer* t) {
  int error = 0;
  // The data goes to disk before the rename, so the final name does not point at unwritten
  // content. The first error is the one kept, and temp stays set on failure so that RunDownload
  // removes the file.
  if (fsync(t->fd) != 0) error = errno;
  if (close(t->fd) != 0 && error == 0) error = errno;
  t->fd = -1;
  if (error == 0 && rename(t->temp.c_str(), t->request->dest.c_str()) != 0) error = errno;
  if (error != 0) return HresultFromErrno(error);
  t->temp.clear();
  t->complete = true;
  return S_OK;
}

// Returning less than bytes makes libcurl stop with a mere write error, so each such exit first
// puts the real reason in code.
size_t OnData(char* data, size_t size, size_t count, void* user) {
  Transfer* t = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (t->complete) return bytes;  // nothing past the announced length
  if (t->fd < 0) {
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length < 0) {
      t->code = kHrHeaderNotFound;
      return 0;
    }
    if (length == 0) {
      t->code = E_FAIL;
      return 0;
    }
    t->length = length;
    t->code = OpenTemp(t);
    if (FAILED(t->code)) return 0;
  }
  // With a length of 100 and 90 bytes received, a piece of 20 writes only 10.
  const size_t take =
      static_cast<size_t>(std::min<uint64_t>(bytes, static_cast<uint64_t>(t->length) - t->received));
  size_t done = 0;
  while (done < take) {
    const ssize_t n = write(t->fd, data + done, take - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      t->code = HresultFromErrno(n < 0 ? errno : ENOSPC);
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  t->received += take;
  if (t->received == static_cast<uint64_t>(t->length)) {
    t->code = Finish(t);
    if (FAILED(t->code)) return 0;
  }
  // Runs after Finish, so at the last call the destination is already in place.
  if (t->request->progress) {
    const HRESULT hr = t->request->progress(t->received, static_cast<uint64_t>(t->length));
    if (FAILED(hr) || hr == S_FALSE) {
      t->code = FAILED(hr) ? hr : E_ABORT;
      return 0;
    }
  }
  return bytes;
}

}  // namespace

HRESULT RunDownload(const DownloadRequest& request) {
  EnsureCurl();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return E_OUTOFMEMORY;
  Transfer t;
  t.request = &request;
  t.curl = curl;
  bool ok = ApplyCommonOptions(curl, request.settings, "Wickit");
  ok &= curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()) == CURLE_OK;
  ok &= curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L) == CURLE_OK;
  ok &= curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kChunk) == CURLE_OK;
  ok &= curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnData) == CURLE_OK;
  ok &= curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  CTransferGuard guard(request.settings.receive_timeout_ms);
  ok &= guard.Install(curl);
  HRESULT code = ok ? S_OK : E_FAIL;
  if (ok) {
    const CURLcode result = curl_easy_perform(curl);
    // Comes before libcurl's result, which would only say that the write callback stopped.
    if (FAILED(t.code)) {
      code = t.code;
    } else if (result != CURLE_OK) {
      code = guard.Result(result);
    } else if (!t.complete) {
      // No body at all: the length decides what went wrong.
      curl_off_t length = -1;
      curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      code = length < 0 ? kHrHeaderNotFound : E_FAIL;
    }
  }
  if (t.fd >= 0) close(t.fd);
  if (!t.temp.empty()) unlink(t.temp.c_str());
  curl_easy_cleanup(curl);
  // A cancel or a failing progress call after the last byte keeps the
  // complete file, but still reports its code.
  return code;
}

}  // namespace sarvo::shell
