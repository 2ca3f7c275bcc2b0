// The "ga" plug-in: hit bodies, the sending worker, the system environment.
#include "shell/plugins/analytics/analytics_plugin.h"

#include <fcntl.h>
#include <gdk/gdk.h>
#include <nettle/hmac.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "common/utf.h"
#include "nwk/trace_logger.h"
#include "nwk/trusted_env.h"
#include "shell/core/shell_app.h"
#include "shell/plugins/builtin_base.h"
#include "shell/plugins/http/curl_session.h"

namespace sarvo::shell {

using namespace nwk;

namespace {

// kMembers ties these ids to the script names and Call branches on them; an id that is neither
// kSet nor kPage is handled there as event.
constexpr DISPID kPage = -6999;
constexpr DISPID kEvent = -6998;
constexpr DISPID kSet = -6997;
const MemberEntry kMembers[] = {
    {kPage, u"page", MemberKind::kMethod},
    {kEvent, u"event", MemberKind::kMethod},
    {kSet, u"set", MemberKind::kMethod},
};

// Hits waiting beyond this are dropped (a dead endpoint must not pile up).
constexpr size_t kMaxQueued = 32;
// The receive time-out of one hit; four times this, 20000 ms, bounds the whole transfer.
constexpr long kTimeoutMs = 5000;
// How long the hits still queued at exit may take together.
constexpr long kFlushMs = 5000;

CTraceLogger& Trace() { return CShellApp::Get().trace(); }

// Percent-encoding of the UTF-8 bytes of everything but the unreserved
// characters, so the form body stays well-formed. E_INVALIDARG for a value
// that is not a string (one never set).
HRESULT Escape(const VARIANT& v, std::string* out) {
  // This is also what drops hits sent before set was called: the application name is then still
  // VT_EMPTY and fails here. A null BSTR passes as an empty string.
  if (v.vt != VT_BSTR) return E_INVALIDARG;
  const std::string bytes =
      Utf16ToUtf8(std::u16string(v.bstrVal ? v.bstrVal : u"", SysStringLen(v.bstrVal)));
  static const char kHex[] = "0123456789ABCDEF";
  out->clear();
  // Works byte by byte on the UTF-8 form: a space becomes %20, and U+00E9, the bytes C3 A9,
  // becomes %C3%A9.
  for (unsigned char c : bytes) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      *out += static_cast<char>(c);
    } else {
      *out += '%';
      *out += kHex[c >> 4];
      *out += kHex[c & 15];
    }
  }
  return S_OK;
}

// Gives the text unencoded, and "" instead of an error for anything that is not a string.
std::string Plain(const VARIANT& v) {
  return v.vt == VT_BSTR && v.bstrVal
             ? Utf16ToUtf8(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)))
             : std::string();
}

std::string UserAgent() {
  // Zeroed first, so the machine field is an empty string if uname fails.
  struct utsname u {};
  uname(&u);
  return std::string("Kestrin Analytics/0.1 (X11; Linux ") + u.machine + ")";
}

// The one worker that posts hits, in order, each with bounded time-outs.
class CAnalyticsSender {
 public:
  explicit CAnalyticsSender(std::string url) : m_url(std::move(url)) {}
  // Hits still queued get until kFlushMs after this to go out; then the
  // worker is joined.
  ~CAnalyticsSender() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
      // Stop and deadline are set under the lock, so the worker sees both together and cannot miss
      // the wake-up between testing its condition and going to sleep.
      m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFlushMs);
    }
    m_changed.notify_all();
    // The thread exists only once a hit has been queued.
    if (m_thread.joinable()) m_thread.join();
  }
  void Enqueue(std::string body) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A full queue drops the new hit and keeps the older ones. The hit being posted has already
    // left the queue and does not count.
    if (m_queue.size() >= kMaxQueued) {
      Trace().Trace(16, __LINE__, "CAnalytics::Send", "catch: %08X",
                    static_cast<unsigned>(E_OUTOFMEMORY));
      return;
    }
    m_queue.push_back(std::move(body));
    // The worker starts with the first hit. If no thread can be created, the queue is emptied and
    // the next hit tries again, because m_thread is still not joinable.
    if (!m_thread.joinable()) {
      try {
        m_thread = std::thread([this] { Run(); });
      } catch (...) {
        m_queue.clear();
        return;
      }
    }
    m_changed.notify_all();
  }

 private:
  void Run() {
    EnsureCurl();
    // Settings and agent are read once per worker and reused for all its hits.
    const HttpSettings settings = HttpSettings::FromEnvironment();
    const std::string agent = UserAgent();
    for (;;) {
      std::string body;
      long budget_ms = 4 * kTimeoutMs;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_stop) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                m_deadline - std::chrono::steady_clock::now())
                                .count();
          // Tested before the time left, so an empty queue ends the worker without a message about
          // dropped hits.
          if (m_queue.empty()) return;
          if (left <= 0) {
            Trace().Trace(1, __LINE__, "CAnalytics::Send", "dropped %zu unsent hits at exit",
                          m_queue.size());
            return;
          }
          // At exit each hit gets no more than what remains of the common deadline: with 3000 ms
          // left, min(20000, 3000) gives 3000, and the next hit gets whatever that one leaves.
          budget_ms = std::min<long>(budget_ms, static_cast<long>(left));
        }
        body = std::move(m_queue.front());
        m_queue.pop_front();
      }
      // The lock is released by now, so Enqueue never waits for the network.
      Post(settings, agent, body, budget_ms);
    }
  }

  // Makes one attempt. Whatever the outcome, the hit is gone afterwards; the result only reaches
  // the trace.
  void Post(const HttpSettings& settings, const std::string& agent, const std::string& body,
            long budget_ms) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return;
    curl_slist* headers =
        curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    HttpSettings s = settings;
    s.receive_timeout_ms = kTimeoutMs;
    // The shared options come first so that the settings below override them. ok collects every
    // result, and one failed option means that nothing is sent, so a transfer never runs without,
    // say, the https restriction.
    bool ok = ApplyCommonOptions(curl, s, agent.c_str());
    // The collection endpoint is https only, redirects included.
    ok &= curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
    ok &= curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
    ok &= curl_easy_setopt(curl, CURLOPT_URL, m_url.c_str()) == CURLE_OK;
    ok &= curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
    // libcurl keeps only the pointer, so body must live until curl_easy_perform returns. The
    // explicit size below spares it from looking for a terminating NUL.
    ok &= curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK;
    ok &= curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(body.size())) == CURLE_OK;
    ok &= curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, budget_ms) == CURLE_OK;
    // Returning the full size tells libcurl that the data was consumed; a smaller number would
    // abort the transfer as a write error.
    ok &= curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                           +[](char*, size_t size, size_t count, void*) { return size * count; }) ==
          CURLE_OK;  // the response is never read
    // Stays E_FAIL if an option failed. Otherwise it is the HTTP status or the converted transfer
    // error, traced in hexadecimal: status 200 shows as 000000C8.
    uint32_t status = static_cast<uint32_t>(E_FAIL);
    if (ok) {
      const CURLcode result = curl_easy_perform(curl);
      long code = 0;
      if (result == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        status = static_cast<uint32_t>(code);
      } else {
        status = static_cast<uint32_t>(HresultFromCurl(result));
      }
    }
    Trace().Trace(1, __LINE__, "CAnalytics::OnStatus", "%08X", status);
    // The list is freed only after the transfer, since libcurl uses it without copying.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }

  const std::string m_url;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<std::string> m_queue;  // guarded by m_mutex
  bool m_stop = false;              // guarded by m_mutex
  std::chrono::steady_clock::time_point m_deadline;  // guarded by m_mutex
  std::thread m_thread;
};

// The collection URL of the endpoint setting: "" when there is none or it
// is not https.
std::string CollectUrl(const std::string& endpoint) {
  if (endpoint.empty()) return {};
  std::string base = endpoint;
  // An endpoint without a scheme is taken as https. The setting host/ga// gets that scheme, loses
  // its trailing slashes and ends in host/ga/collect.
  if (base.find("://") == std::string::npos) base = "https://" + base;
  if (base.compare(0, 8, "https://") != 0) return {};
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/collect";
}

class CGoogleAnalyticsPlugin final : public CBuiltinPlugin {
 public:
  explicit CGoogleAnalyticsPlugin(std::unique_ptr<IAnalyticsEnvironment> environment)
      : CBuiltinPlugin(kMembers, 3), m_environment(std::move(environment)) {
    // VariantCopy clears its target first, so the three must be valid empty variants before set
    // can fill them.
    for (auto* v : {&m_tid, &m_an, &m_av}) VariantInit(v);
  }

 protected:
  // Flags are not examined.
  bool checks_flags() const override { return true; }
  HRESULT Call(DISPID id, WORD, const CArgs& args, VARIANT*) override {
    if (id == kSet) {
      if (args.count() < 3) return E_FAIL;
      // All three are checked before any is copied, so a failed set leaves the earlier values
      // whole.
      for (UINT i = 0; i < 3; ++i) {
        if (args[i].vt != VT_BSTR) return E_FAIL;
      }
      VariantCopy(&m_tid, &args[0]);
      VariantCopy(&m_an, &args[1]);
      VariantCopy(&m_av, &args[2]);
      return S_OK;
    }
    if (id == kPage) {
      if (args.count() < 1 || args[0].vt != VT_BSTR) return E_FAIL;
      std::string screen;
      HRESULT hr = Escape(args[0], &screen);
      // Script gets an error only for a missing or non-string argument; a hit that cannot be sent
      // is logged and still returns S_OK.
      if (SUCCEEDED(hr)) hr = Send("t=appview&cd=" + screen + "&");
      return S_OK;
    }
    // event: never fails.
    if (args.count() < 2 || args[0].vt != VT_BSTR) return S_OK;
    std::string category, action;
    HRESULT hr = Escape(args[0], &category);
    if (SUCCEEDED(hr)) {
      if (args[1].vt == VT_BSTR) {
        hr = Escape(args[1], &action);
      } else {
        VARIANT n;
        VariantInit(&n);
        // An action that is not a string is converted to a whole number, so 7.0 is sent as 7.
        // Digits and a minus sign need no encoding.
        hr = VariantChangeType(&n, &args[1], 0, VT_I4);
        if (SUCCEEDED(hr)) action = std::to_string(n.lVal);
        VariantClear(&n);
      }
    }
    if (FAILED(hr)) {
      Failed(hr);
      return S_OK;
    }
    Send("t=event&ec=" + category + "&ea=" + action + "&");
    return S_OK;
  }

 private:
  ~CGoogleAnalyticsPlugin() override {
    // This waits for the worker, so releasing the last reference can block while queued hits go
    // out.
    m_sender.reset();  // joins the worker
    for (auto* v : {&m_tid, &m_an, &m_av}) VariantClear(v);
  }

  static void Failed(HRESULT hr) {
    Trace().Trace(16, __LINE__, "CAnalytics::Send", "catch: %08X", static_cast<unsigned>(hr));
  }

  // Completes the hit with the common parameters and hands it on; failures
  // drop it (logged), script sees none.
  HRESULT Send(const std::string& fields) {
    // fields must end in "&", since the common parameters are appended directly:
    // "t=appview&cd=Home&" is followed by "v=1". The encoded parts are built first, and one
    // failure among them drops the hit before the screen is asked for.
    std::string machine, cid, language, name;
    HRESULT hr = m_environment->MachineId(&machine);
    if (SUCCEEDED(hr)) {
      // The client id depends on the tracking id, so it is derived anew for each hit and follows a
      // later set. Encoding turns its two braces into %7B and %7D, making 42 characters of 38.
      VARIANT v = MakeBstrVariant(Utf8ToUtf16(DeriveClientId(machine, Plain(m_tid))));
      hr = Escape(v, &cid);
      VariantClear(&v);
    }
    if (SUCCEEDED(hr)) {
      VARIANT v = MakeBstrVariant(Utf8ToUtf16(m_environment->Language()));
      hr = Escape(v, &language);
      VariantClear(&v);
    }
    if (SUCCEEDED(hr)) hr = Escape(m_an, &name);
    if (FAILED(hr)) {
      Failed(hr);
      return hr;
    }
    int width = 0, height = 0;
    m_environment->ScreenSize(&width, &height);
    // Two ints of at most 11 characters, the x and the NUL need 24 bytes, so the text always fits.
    char size[32];
    std::snprintf(size, sizeof(size), "%dx%d", width, height);
    const std::string body = fields + "v=1&tid=" + Plain(m_tid) + "&cid=" + cid + "&ul=" +
                             language + "&an=" + name + "&av=" + Plain(m_av) + "&vp=" + size;
    const std::string url = CollectUrl(m_environment->Endpoint());
    if (url.empty()) {
      Trace().Trace(1, __LINE__, "CAnalytics::Send", "not sent (no endpoint): %s", body.c_str());
      return S_OK;
    }
    // The sender keeps the URL of the first hit that had one; a later change of endpoint does not
    // move it.
    if (!m_sender) m_sender = std::make_unique<CAnalyticsSender>(url);
    m_sender->Enqueue(body);
    return S_OK;
  }

  std::unique_ptr<IAnalyticsEnvironment> m_environment;
  VARIANT m_tid, m_an, m_av;
  std::unique_ptr<CAnalyticsSender> m_sender;
};

class CSystemAnalyticsEnvironment final : public IAnalyticsEnvironment {
 public:
  HRESULT MachineId(std::string* id) override {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
      // O_NONBLOCK keeps the open from hanging should the path be a FIFO.
      const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) continue;
      char buf[64];
      const ssize_t n = read(fd, buf, sizeof(buf));
      close(fd);
      std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      // Only the length is checked. The usual file of 32 digits and a newline passes after
      // trimming; an empty, unreadable or longer one leads to the next path.
      if (text.size() == 32) {
        *id = text;
        return S_OK;
      }
    }
    return HresultFromErrno(ENOENT);
  }
  std::string Language() override {
    const char* value = nullptr;
    // The first non-empty variable wins, in the order POSIX gives for messages. LC_ALL=C therefore
    // yields en-US whatever LANG says.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      value = getenv(name);
      if (value != nullptr && *value != 0) break;
    }
    std::string locale = value ? value : "";
    // Cuts the encoding and modifier, then the underscore becomes a hyphen: de_DE.UTF-8 turns into
    // de_DE and then de-DE.
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") return "en-US";
    const size_t bar = locale.find('_');
    return bar == std::string::npos ? locale : locale.substr(0, bar) + "-" + locale.substr(bar + 1);
  }
  // Without a display or monitor the size stays 0x0 and the hit still goes out. GDK belongs to the
  // main thread, so hits must be made there.
  void ScreenSize(int* width, int* height) override {
    *width = *height = 0;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // Some displays report no primary monitor; the first one stands in.
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    // GDK measures in application pixels, so the scale restores device pixels: 1280x720 at scale 2
    // is reported as 2560x1440.
    const int scale = gdk_monitor_get_scale_factor(monitor);
    *width = area.width * scale;
    *height = area.height * scale;
  }
  std::string Endpoint() override {
    const char* e = nwk::TrustedGetenv("SARVO_ANALYTICS_ENDPOINT");
    return e ? e : "";
  }
};

}  // namespace

std::unique_ptr<IAnalyticsEnvironment> MakeSystemAnalyticsEnvironment() {
  return std::make_unique<CSystemAnalyticsEnvironment>();
}

// A keyed hash with the machine id as key: the same machine and tracking id always give the same
// client id, another tracking id gives an unrelated one, and the machine id itself is not sent.
std::string DeriveClientId(const std::string& machine_id, const std::string& tracking_id) {
  if (machine_id.empty()) return {};
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, machine_id.size(), reinterpret_cast<const uint8_t*>(machine_id.data()));
  static const char kPurpose[] = "Sarvo analytics client id";
  // sizeof includes the terminating NUL, which separates the purpose from the tracking id.
  // Changing the text or this length would change every client id.
  hmac_sha256_update(&ctx, sizeof(kPurpose), reinterpret_cast<const uint8_t*>(kPurpose));
  hmac_sha256_update(&ctx, tracking_id.size(),
                     reinterpret_cast<const uint8_t*>(tracking_id.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  hmac_sha256_digest(&ctx, sizeof(digest), digest);
  // A random-form (version 4) GUID.
  digest[6] = static_cast<uint8_t>((digest[6] & 0x0F) | 0x40);
  // The masks keep the low bits and set the version and variant: 0xAB in byte 6 becomes 0x4B, and
  // 0xD5 in byte 8 becomes 0x95. Only the first 16 of the 32 digest bytes are used.
  digest[8] = static_cast<uint8_t>((digest[8] & 0x3F) | 0x80);
  // Braces, 32 digits, 4 hyphens and the NUL take 39 bytes.
  char out[40];
  std::snprintf(out, sizeof(out),
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                digest[0], digest[1], digest[2], digest[3], digest[4], digest[5], digest[6],
                digest[7], digest[8], digest[9], digest[10], digest[11], digest[12], digest[13],
                digest[14], digest[15]);
  return out;
}

// Takes over environment in every case; when an early check fails it is destroyed on return.
HRESULT CreateAnalyticsPluginWith(std::unique_ptr<IAnalyticsEnvironment> environment,
                                  REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!(riid == IID_IPlugin)) return E_NOINTERFACE;
  auto* plugin = new CGoogleAnalyticsPlugin(std::move(environment));
  const HRESULT hr = plugin->QueryInterface(riid, object);
  // Gives up the reference held since construction. After a successful QueryInterface the caller's
  // reference keeps the plug-in alive; after a failed one this deletes it.
  plugin->Release();
  return hr;
}

HRESULT CreateAnalyticsPlugin(REFIID riid, void** object) {
  return CreateAnalyticsPluginWith(MakeSystemAnalyticsEnvironment(), riid, object);
}

}  // namespace sarvo::shell
