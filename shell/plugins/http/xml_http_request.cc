// The createXmlHttp request object.
#include "shell/plugins/http/xml_http_request.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/utf.h"
#include "nwk/dispatch.h"
#include "shell/core/shell_app.h"
#include "shell/plugins/http/curl_session.h"
#include "shell/plugins/table_dispatch.h"

namespace sarvo::shell {

using namespace nwk;

namespace {

// Implements an XMLHTTP-style request for script on top of libcurl. open creates an Exchange,
// setRequestHeader and send fill it, and Perform runs it, either on the calling thread or on a
// worker started by StartAsync. Complete then makes the Exchange the visible result and steps the
// state while calling the handler. A generation number, raised by open and abort, lets the UI
// thread drop results of a request script has given up.
enum : DISPID {
  kOpen = -10000,
  kSetRequestHeader = -9999,
  kSend = -9998,
  kAbort = -9997,
  kGetResponseHeader = -9996,
  kGetAllResponseHeaders = -9995,
  kReadyState = -9994,
  kStatus = -9993,
  kStatusText = -9992,
  kResponseText = -9991,
  kOnReadyStateChange = -9990,
};
const MemberEntry kMembers[] = {
    {kOpen, u"open", MemberKind::kMethod},
    {kSetRequestHeader, u"setRequestHeader", MemberKind::kMethod},
    {kSend, u"send", MemberKind::kMethod},
    {kAbort, u"abort", MemberKind::kMethod},
    {kGetResponseHeader, u"getResponseHeader", MemberKind::kMethod},
    {kGetAllResponseHeaders, u"getAllResponseHeaders", MemberKind::kMethod},
    {kReadyState, u"readyState", MemberKind::kGet},
    {kStatus, u"status", MemberKind::kGet},
    {kStatusText, u"statusText", MemberKind::kGet},
    {kResponseText, u"responseText", MemberKind::kGet},
    {kOnReadyStateChange, u"onreadystatechange", MemberKind::kGetPut},
};

// Bodies above this size are cut off (the request fails).
constexpr size_t kMaxResponse = 64u << 20;

// A variant that is not a string gives an empty string; numbers are not converted.
std::string Utf8(const VARIANT& v) {
  return v.vt == VT_BSTR && v.bstrVal
             ? Utf16ToUtf8(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)))
             : std::string();
}

// Changes ASCII letters only, whatever the locale, which is enough to compare header names.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// What one transfer needs and gives; owned by the worker while it runs.
struct Exchange {
  std::string method, url, body;
  std::vector<std::pair<std::string, std::string>> headers;
  HttpSettings settings;
  // Atomic because abort sets it on the UI thread while the worker's progress callback reads it.
  std::atomic<bool> cancelled{false};
  // Results.
  long status = 0;
  std::string status_text;
  std::string response_headers;  // of the last response, as received
  std::string response;
  HRESULT code = S_OK;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* e = static_cast<Exchange*>(user);
  // Returning 0 makes libcurl end the transfer with a write error, reported as E_FAIL. A body of
  // exactly 64 MiB still passes, and what was appended before stays in response.
  if (e->response.size() + size * count > kMaxResponse) return 0;
  e->response.append(data, size * count);
  return size * count;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* e = static_cast<Exchange*>(user);
  std::string line(data, size * count);
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new response (after a redirect or a 100 Continue) starts over.
    e->response_headers.clear();
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    // The text after the second space: "HTTP/1.1 404 Not Found" has spaces at 8 and 12 and gives
    // "Not Found". A status line without a second space gives an empty text.
    e->status_text = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
    while (!e->status_text.empty() &&
           (e->status_text.back() == '\n' || e->status_text.back() == '\r')) {
      e->status_text.pop_back();
    }
    return size * count;
  }
  // The blank line that ends the header block is left out. The full size is returned all the same,
  // as a smaller one would stop the transfer.
  if (line != "\r\n" && line != "\n") e->response_headers += line;
  return size * count;
}

// Touches only the Exchange and no object of script, so it can run on a worker. The outcome goes
// to e->code, and no script is called from here.
void Perform(Exchange* e) {
  EnsureCurl();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    e->code = E_OUTOFMEMORY;
    return;
  }
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : e->headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  bool ok = ApplyCommonOptions(curl, e->settings, "Wickit");
  ok &= curl_easy_setopt(curl, CURLOPT_URL, e->url.c_str()) == CURLE_OK;
  // Replaces just the method word of the request and not how libcurl handles it, hence the
  // separate NOBODY below: without it a HEAD request would wait for a body that never comes.
  ok &= curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, e->method.c_str()) == CURLE_OK;
  if (e->method == "HEAD") ok &= curl_easy_setopt(curl, CURLOPT_NOBODY, 1L) == CURLE_OK;
  // POST and PUT set these options even with an empty body, so that a length of 0 is sent.
  if (!e->body.empty() || e->method == "POST" || e->method == "PUT") {
    // libcurl keeps the pointer and does not copy, so body must stay unchanged until the transfer
    // ends. The explicit size lets it contain zero bytes.
    ok &= curl_easy_setopt(curl, CURLOPT_POSTFIELDS, e->body.data()) == CURLE_OK;
    ok &= curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(e->body.size())) == CURLE_OK;
  }
  ok &= curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
  ok &= curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L) == CURLE_OK;
  ok &= curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody) == CURLE_OK;
  ok &= curl_easy_setopt(curl, CURLOPT_WRITEDATA, e) == CURLE_OK;
  ok &= curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader) == CURLE_OK;
  ok &= curl_easy_setopt(curl, CURLOPT_HEADERDATA, e) == CURLE_OK;
  CTransferGuard guard(e->settings.receive_timeout_ms, &e->cancelled);
  ok &= guard.Install(curl);
  if (!ok) {
    e->code = E_FAIL;
  } else {
    const CURLcode result = curl_easy_perform(curl);
    e->code = guard.Result(result);
    // After a failure status stays 0, which is how script can tell it from an answer of the
    // server.
    if (result == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &e->status);
  }
  // The handle uses the list during the transfer, so it can be freed only now.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

class CXmlHttpRequest final : public CTableDispatch {
 public:
  explicit CXmlHttpRequest(IUiDispatcher* ui)
      : CTableDispatch(kMembers, sizeof(kMembers) / sizeof(kMembers[0]),
                       "CXmlHttpRequest::GetIDsOfNames"),
        m_ui(ui) {
    if (m_ui) m_ui->AddRef();
    VariantInit(&m_handler);
  }

  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO*, UINT*) override {
    const MemberEntry* entry = table().Find(id);
    if (entry == nullptr) return DISP_E_MEMBERNOTFOUND;
    HRESULT hr = CMemberTable::CheckFlags(*entry, flags);
    if (FAILED(hr)) return hr;
    const CArgs args(params);
    AddRef();  // the handler may drop the last outside reference
    hr = Dispatch(id, flags, args, result);
    Release();
    return hr;
  }

 private:
  ~CXmlHttpRequest() override {
    VariantClear(&m_handler);
    if (m_ui) m_ui->Release();
  }

  HRESULT Dispatch(DISPID id, WORD flags, const CArgs& args, VARIANT* result) {
    switch (id) {
      case kOpen: {
        if (args.count() < 2 || args.count() > 5) return E_NOTIMPL;
        if (args[0].vt != VT_BSTR || args[1].vt != VT_BSTR) return E_INVALIDARG;
        // The old transfer is not cancelled, only ignored: its worker keeps its own Exchange
        // alive, and its generation no longer matches when it finishes.
        ++m_generation;  // forgets a transfer still running
        m_exchange = std::make_shared<Exchange>();
        m_exchange->method = Utf8(args[0]);
        // Perform compares with "HEAD", "POST" and "PUT", so "post" has to become "POST" here.
        for (char& c : m_exchange->method) {
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        }
        m_exchange->url = Utf8(args[1]);
        m_exchange->settings = HttpSettings::FromEnvironment();
        // A missing or non-boolean third argument means synchronous, unlike in browsers, where the
        // default is asynchronous.
        m_async = args.count() >= 3 && args[2].vt == VT_BOOL && args[2].boolVal != VARIANT_FALSE;
        m_sent = false;
        m_result.reset();
        // Last, because the handler runs inside this call and may already set headers or send.
        SetState(1);
        return S_OK;
      }
      case kSetRequestHeader: {
        if (args.count() != 2) return E_NOTIMPL;
        if (args[0].vt != VT_BSTR || args[1].vt != VT_BSTR) return E_INVALIDARG;
        // Headers are accepted only between open and send; afterwards a worker may be reading the
        // list.
        if (!m_exchange || m_sent) return E_FAIL;
        const std::string name = Utf8(args[0]), value = Utf8(args[1]);
        // A header line is one line.
        if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos) {
          // A line break would start a second header and a colon would end the name early, so
          // "X-A\r\nX-B" as a name is refused.
          return E_INVALIDARG;
        }
        m_exchange->headers.emplace_back(name, value);
        return S_OK;
      }
      case kSend: {
        if (args.count() > 1) return E_NOTIMPL;
        if (!m_exchange || m_sent) return E_FAIL;
        if (args.count() == 1 && args[0].vt == VT_BSTR) m_exchange->body = Utf8(args[0]);
        // Set before the transfer starts, so a second send without a new open fails.
        m_sent = true;
        // Without a dispatcher an asynchronous request falls through to the synchronous path and
        // blocks the caller.
        if (m_async && m_ui != nullptr) return StartAsync();
        Perform(m_exchange.get());
        Complete(m_exchange);
        return S_OK;
      }
      case kAbort:
        // The worker notices the flag at its next progress call. The raised generation keeps its
        // results from script even if the transfer ends normally first.
        if (m_exchange) m_exchange->cancelled = true;
        ++m_generation;
        m_exchange.reset();
        m_result.reset();
        // Set directly and not through SetState, so the handler is not called for an abort.
        m_state = 0;
        return S_OK;
      case kGetResponseHeader: {
        HRESULT hr = args.Check({VT_BSTR});
        if (FAILED(hr)) return hr;
        if (result == nullptr) return S_OK;
        VariantClear(result);
        if (!m_result) {
          result->vt = VT_NULL;
          return S_OK;
        }
        const std::string want = Lower(Utf8(args[0]));
        std::string found;
        bool any = false;
        size_t pos = 0;
        const std::string& all = m_result->response_headers;
        while (pos < all.size()) {
          size_t end = all.find('\n', pos);
          if (end == std::string::npos) end = all.size();
          std::string line = all.substr(pos, end - pos);
          pos = end + 1;
          if (!line.empty() && line.back() == '\r') line.pop_back();
          const size_t colon = line.find(':');
          // Lines without a colon are skipped, and names match regardless of case.
          if (colon == std::string::npos || Lower(line.substr(0, colon)) != want) continue;
          std::string value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          // Repeated headers are joined in the order received: "Via: a" and "Via: b" give "a, b".
          // The flag and not the text decides about the comma, since a first value may be empty.
          found += any ? ", " + value : value;
          any = true;
        }
        if (any) {
          *result = MakeBstrVariant(Utf8ToUtf16(found));
        } else {
          result->vt = VT_NULL;
        }
        return S_OK;
      }
      case kGetAllResponseHeaders:
        return Text(result, m_result ? m_result->response_headers : std::string());
      case kReadyState:
        if (result == nullptr) return E_INVALIDARG;
        VariantClear(result);
        *result = MakeI4Variant(m_state);
        return S_OK;
      case kStatus:
        if (result == nullptr) return E_INVALIDARG;
        VariantClear(result);
        *result = MakeI4Variant(m_result ? static_cast<int32_t>(m_result->status) : 0);
        return S_OK;
      case kStatusText:
        return Text(result, m_result ? m_result->status_text : std::string());
      case kResponseText:
        return Text(result, m_result ? m_result->response : std::string());
      case kOnReadyStateChange:
        // Some callers set the put and get flags together; this counts as a put only when the get
        // flag is absent.
        if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF) &&
            !(flags & DISPATCH_PROPERTYGET)) {
          if (args.count() != 1) return E_INVALIDARG;
          // VariantCopy releases the previous handler before it stores the new one.
          return VariantCopy(&m_handler, &args[0]);
        }
        if (result == nullptr) return E_INVALIDARG;
        return VariantCopy(result, &m_handler);
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }

  static HRESULT Text(VARIANT* result, const std::string& text) {
    if (result == nullptr) return E_INVALIDARG;
    VariantClear(result);
    *result = MakeBstrVariant(Utf8ToUtf16(text));
    return S_OK;
  }

  void SetState(int state) {
    m_state = state;
    if (m_handler.vt == VT_DISPATCH && m_handler.pdispVal != nullptr) {
      IDispatch* handler = m_handler.pdispVal;
      // The handler may assign another function to onreadystatechange, which would release this
      // one in the middle of its call.
      handler->AddRef();
      CallBack(handler, {});
      handler->Release();
    }
  }

  // On the UI thread: the transfer's results become visible, then the
  // state steps to 4.
  void Complete(const std::shared_ptr<Exchange>& exchange) {
    // Comes before the first step, so the handler can read status and headers from state 2 on. A
    // failed transfer also steps to 4, with status 0.
    m_result = exchange;
    const unsigned generation = m_generation;
    for (int state = 2; state <= 4; ++state) {
      // The handler of state 2 may call open, which raises the generation; going on to 3 and 4
      // would then overwrite the state of the new request.
      if (generation != m_generation) return;  // opened again or aborted by the handler
      SetState(state);
    }
  }

  struct AsyncJob {
    CXmlHttpRequest* self;  // one reference, released on the UI thread
    std::shared_ptr<Exchange> exchange;
    // The value at the time of send, compared on the UI thread when the worker is done.
    unsigned generation;
  };

  HRESULT StartAsync() {
    // Keeps the object alive for the worker even when script drops it during the transfer.
    AddRef();
    auto* job = new AsyncJob{this, m_exchange, m_generation};
    const HRESULT hr = m_ui->StartWorker(
        [](void* context) {
          std::unique_ptr<AsyncJob> job(static_cast<AsyncJob*>(context));
          Perform(job->exchange.get());
          AsyncJob* raw = job.get();
          auto finish = [raw] {
            // A mismatch means open or abort came in between; the results are then discarded, but
            // the reference still has to go.
            if (raw->generation == raw->self->m_generation) raw->self->Complete(raw->exchange);
            raw->self->Release();
            // Marks the reference as given back, so the failure path after RunOnUi does not
            // release it twice.
            raw->self = nullptr;
          };
          // When the UI thread is gone nobody runs script any more.
          if (FAILED(RunOnUi(raw->self->m_ui, finish)) && raw->self) raw->self->Release();
        },
        job);
    // No worker took the job, so the job and its reference are undone here. With m_sent cleared,
    // script can call send again on the same request.
    if (FAILED(hr)) {
      delete job;
      Release();
      m_sent = false;
    }
    return hr;
  }

  IUiDispatcher* m_ui;
  VARIANT m_handler;
  std::shared_ptr<Exchange> m_exchange;  // of the current open
  std::shared_ptr<Exchange> m_result;    // completed, shown to script
  // Raised by open and abort; a transfer whose stored number differs belongs to an abandoned
  // request.
  unsigned m_generation = 0;
  // 0 before open and after abort, 1 after open, then 2 to 4 in quick succession once the transfer
  // is over.
  int m_state = 0;
  bool m_async = false;
  bool m_sent = false;
};

}  // namespace

IDispatch* NewXmlHttpRequest(IUiDispatcher* ui) { return new CXmlHttpRequest(ui); }

}  // namespace sarvo::shell
