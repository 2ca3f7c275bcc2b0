// The shell's end of the script bridge.
#include "shell/core/bridge.h"

#include <glib-unix.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "common/utf.h"
#include "nwk/dispatch.h"
#include "shell/core/off_ui_call.h"
#include "shell/core/ui_thread.h"

namespace sarvo::shell {

using namespace nwk;

namespace {

// Serve refuses a request once this many are already running inside one another. Levels 0 to 199
// run, and the next one gets E_FAIL. A script and a native that keep calling each other would
// otherwise use up the stack, since a nested request runs on top of the frames of the one before.
constexpr int kMaxDepth = 200;

// {8E2F4C61-7B3A-4D9E-A1C5-0F6B2D8E4A17}: answers with the proxy itself.
const IID IID_CPageObject = {0x8E2F4C61, 0x7B3A, 0x4D9E,
                             {0xA1, 0xC5, 0x0F, 0x6B, 0x2D, 0x8E, 0x4A, 0x17}};

void WriteHr(CWireWriter& w, HRESULT hr) { w.I32(hr); }

}  // namespace

// A page object as natives see it. Names get ids 1, 2, ... in the order
// they are first asked for; DISPID_VALUE is the object itself.
class CPageObject final : public IDispatchEx {
 public:
  // The count starts at 1, so whoever creates the proxy already owns a reference and must not add
  // one.
  CPageObject(std::shared_ptr<CPageLink> link, uint32_t id, bool callable)
      : m_link(std::move(link)), m_id(id), m_callable(callable) {}

  uint32_t id() const { return m_id; }
  bool callable() const { return m_callable; }
  const CPageLink* link() const { return m_link.get(); }
  // Counts how often the page has sent this id. The total goes back to the page when the proxy
  // dies, so it must be raised for each further arrival that reuses the proxy.
  void Received() { ++m_received; }
  // AddRef unless the count already reached zero (being destroyed).
  bool TryAddRef() {
    // A failed exchange reloads n, so the loop tests for zero again before it retries. Plain
    // AddRef would revive a proxy whose destruction is already posted.
    ULONG n = m_refs.load();
    while (n != 0) {
      if (m_refs.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
  }

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    // IID_CPageObject gives the same pointer as the other ids, and EncodeValue reads it back as a
    // CPageObject*. That works because IDispatchEx is the only base and so shares the object's
    // address.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IDispatchEx ||
        riid == IID_CPageObject) {
      *object = static_cast<IDispatchEx*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    // The count is kept in a local because the object may be deleted before the return.
    const ULONG n = --m_refs;
    if (n == 0) {
      // Destruction touches the connection's maps and m_received, which belong to the UI thread,
      // so a last release elsewhere is posted there. Until that runs the proxy stays in
      // m_page_objects with a count of zero, the case TryAddRef guards against.
      if (CUiThread::IsUiThread()) {
        DestroyOnUi();
      } else {
        CUiThread::Post([this] { DestroyOnUi(); });
      }
    }
    return n;
  }

  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count == nullptr) return E_INVALIDARG;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (ids == nullptr) return E_INVALIDARG;
    // Only the first name is resolved, as a terminated string; GetDispID takes its length from the
    // BSTR instead.
    if (names == nullptr || count == 0 || names[0] == nullptr) return DISP_E_UNKNOWNNAME;
    return OnUi([&] { return Has(std::u16string(names[0]), false, ids); });
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO*, UINT*) override {
    return OnUi([&] { return DoInvoke(id, flags, params, result); });
  }
  HRESULT GetDispID(BSTR name, DWORD flags, DISPID* id) override {
    if (id == nullptr) return E_INVALIDARG;
    // A null BSTR is the empty name. Taking the length from SysStringLen keeps embedded zero
    // characters.
    const std::u16string n = name ? std::u16string(name, SysStringLen(name)) : std::u16string();
    return OnUi([&] { return Has(n, (flags & fdexNameEnsure) != 0, id); });
  }
  HRESULT InvokeEx(DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                   IServiceProvider*) override {
    return OnUi([&] { return DoInvoke(id, flags, params, result); });
  }
  HRESULT DeleteMemberByName(BSTR, DWORD) override { return E_NOTIMPL; }
  HRESULT DeleteMemberByDispID(DISPID) override { return E_NOTIMPL; }
  HRESULT GetMemberProperties(DISPID, DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT GetMemberName(DISPID id, BSTR* name) override {
    if (name == nullptr) return E_INVALIDARG;
    return OnUi([&]() -> HRESULT {
      // Ids are positions plus one: with three names known, 1 to 3 are valid, while 0 and negative
      // ids are refused.
      if (id < 1 || static_cast<size_t>(id) > m_names.size()) return DISP_E_UNKNOWNNAME;
      const std::u16string& n = m_names[static_cast<size_t>(id) - 1];
      *name = SysAllocStringLen(n.data(), static_cast<UINT>(n.size()));
      return S_OK;
    });
  }
  HRESULT GetNextDispID(DWORD, DISPID, DISPID*) override { return E_NOTIMPL; }
  HRESULT GetNameSpaceParent(IUnknown**) override { return E_NOTIMPL; }

 private:
  ~CPageObject() = default;

  template <class F>
  HRESULT OnUi(F fn) {
    // The link's address is the owner under which Close ends waiting calls. The proxy shares the
    // link, so that address stays valid after the connection is gone. A call that Call reports as
    // not completed comes back as kErrDisconnected, whatever fn would have returned.
    HRESULT hr = kErrDisconnected;
    if (!CUiThread::Call(m_link.get(), [&] { hr = fn(); })) return kErrDisconnected;
    return hr;
  }

  void DestroyOnUi() {
    // The report goes out before the delete because PageObjectGone compares the proxy's address
    // with the map entry. With the connection gone there is no one to tell.
    if (auto c = m_link->connection.lock()) c->PageObjectGone(m_id, this, m_received);
    delete this;
  }

  // Names are never removed, so an id keeps its meaning for the life of the proxy. Asking for "a",
  // "b" and "a" again yields 1, 2 and 1.
  DISPID IdOf(const std::u16string& name) {
    for (size_t i = 0; i < m_names.size(); ++i) {
      if (m_names[i] == name) return static_cast<DISPID>(i + 1);
    }
    m_names.push_back(name);
    return static_cast<DISPID>(m_names.size());
  }

  HRESULT Has(const std::u16string& name, bool ensure, DISPID* id) {
    // The locked pointer keeps the connection alive through CallPage, which may serve nested
    // requests that drop other references to it.
    auto c = m_link->connection.lock();
    if (!c || !c->open()) return kErrDisconnected;
    CWireWriter w;
    w.U8(static_cast<uint8_t>(ShellOp::kHas));
    w.U32(m_id);
    w.String(name);
    w.U8(ensure ? 1 : 0);
    std::vector<uint8_t> reply;
    HRESULT hr = c->CallPage(w.buffer(), &reply);
    if (FAILED(hr)) return hr;
    CWireReader r(reply.data(), reply.size());
    // Both the HRESULT and the tag byte are read before either is judged, so a reply too short for
    // the two is E_FAIL even if its HRESULT was readable.
    hr = r.I32();
    const uint8_t tag = r.U8();
    if (r.failed()) return E_FAIL;
    if (FAILED(hr)) return hr;
    // The name gets an id only after the page has confirmed it, so m_names holds no names the page
    // refused.
    if (tag != static_cast<uint8_t>(Tag::kTrue)) return DISP_E_UNKNOWNNAME;
    *id = IdOf(name);
    return S_OK;
  }

  HRESULT DoInvoke(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result) {
    auto c = m_link->connection.lock();
    if (!c || !c->open()) return kErrDisconnected;
    std::u16string name;
    // For DISPID_VALUE the name stays empty, which addresses the object itself instead of a
    // member.
    if (id != DISPID_VALUE) {
      if (id < 1 || static_cast<size_t>(id) > m_names.size()) return DISP_E_MEMBERNOTFOUND;
      name = m_names[static_cast<size_t>(id) - 1];
    }
    const UINT argc = params ? params->cArgs : 0;
    if (argc > kMaxArgs) return E_INVALIDARG;
    CWireWriter w;
    w.U8(static_cast<uint8_t>(ShellOp::kInvoke));
    w.U32(m_id);
    w.String(name);
    w.U16(flags);
    w.U32(argc);
    // DISPPARAMS holds arguments last first, while the frame carries them first to last. With
    // three arguments, rgvarg[2], rgvarg[1] and rgvarg[0] are written in that order.
    for (UINT i = 0; i < argc; ++i) c->EncodeValue(w, params->rgvarg[argc - 1 - i]);
    std::vector<uint8_t> reply;
    HRESULT hr = c->CallPage(w.buffer(), &reply);
    if (FAILED(hr)) return hr;
    CWireReader r(reply.data(), reply.size());
    hr = r.I32();
    if (r.failed()) return E_FAIL;
    if (FAILED(hr)) return hr;
    if (result != nullptr) {
      // DecodeValue initialises its target without freeing it, so the old value has to be released
      // here.
      VariantClear(result);
      if (!c->DecodeValue(r, result)) return E_FAIL;
    }
    return hr;
  }

  std::atomic<ULONG> m_refs{1};
  // Shared with the connection, but it holds only a weak pointer back, so a native that keeps a
  // proxy does not keep the connection alive.
  std::shared_ptr<CPageLink> m_link;
  const uint32_t m_id;
  const bool m_callable;
  // Starts at 1 for the arrival that created the proxy.
  uint32_t m_received = 1;          // UI thread
  // The name with id n is at index n - 1.
  std::vector<std::u16string> m_names;  // UI thread
};

CPageConnection::CPageConnection(int fd, IPageHost* host)
    : m_fd(fd), m_host(host), m_link(std::make_shared<CPageLink>()) {}

CPageConnection::~CPageConnection() {
  // The link's weak pointer has expired by now, so a proxy that dies while Close releases natives
  // finds no connection and reports nothing.
  Close();
  CUiThread::ForgetOwner(m_link.get());
}

void CPageConnection::Start() {
  // This cannot happen in the constructor, where no shared_ptr owns the object yet. Until Start
  // has run, proxies made from this link fail as disconnected.
  m_link->connection = weak_from_this();
  // Hang-up and error wake the handler too, so that a vanished peer shows up as a failed read and
  // leads to Close. The source holds a plain pointer to this, which is why Close has to remove it.
  m_watch = g_unix_fd_add(m_fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                          OnReadable, this);
}

void CPageConnection::Close() {
  // A negative m_fd is the mark of a closed connection, which makes a second Close return at once.
  if (m_fd < 0) return;
  if (m_watch != 0) {
    // The watch goes before the descriptor is closed, so the main loop never polls a number that
    // may since have been given to another file.
    g_source_remove(m_watch);
    m_watch = 0;
  }
  close(m_fd);
  // Marked closed before the host or a native is called below. If one of them comes back in, Close
  // returns at once and CallPage fails instead of using the old descriptor.
  m_fd = -1;
  m_attached = false;
  // The host is told once, however many calls were showing. Zeroing the count also makes the
  // SetBusy(false) of calls still running do nothing, which keeps ShowBusy balanced.
  if (m_busy_shown > 0) {
    m_busy_shown = 0;
    m_host->ShowBusy(false);
  }
  CUiThread::CloseOwner(m_link.get());
  // Natives the page held are released; proxies of page objects stay valid
  // objects whose calls fail.
  std::map<uint32_t, NativeEntry> natives;
  // Release can run native code that re-enters the connection. Moving the entries to a local map
  // first keeps the loop valid and makes those ids unknown to such code.
  natives.swap(m_natives);
  m_native_ids.clear();
  for (auto& [id, e] : natives) {
    if (e.dispatch) e.dispatch->Release();
    if (e.object) e.object->Release();
  }
}

gboolean CPageConnection::OnReadable(gint, GIOCondition, gpointer data) {
  // Serving a frame may drop the last outside reference, so this one keeps the object alive to the
  // end of the handler.
  auto self = static_cast<CPageConnection*>(data)->shared_from_this();
  FrameType type;
  uint32_t seq;
  std::vector<uint8_t> payload;
  // On a failed read m_watch is zeroed before Close, so that Close does not remove the source that
  // the return value is about to remove.
  if (self->m_fd < 0 || !ReadFrame(self->m_fd, &type, &seq, &payload)) {
    self->m_watch = 0;  // removed by returning G_SOURCE_REMOVE
    self->Close();
    return G_SOURCE_REMOVE;
  }
  if (type == FrameType::kRequest) {
    self->Serve(seq, payload);
  } else if (type == FrameType::kRelease) {
    self->HandleRelease(payload);
  } else if (type == FrameType::kReply) {
    // A reply read while a nested loop runs belongs to a call further
    // down the stack.
    self->m_stashed[seq] = std::move(payload);
  }
  // Handling the frame may have closed the connection, and Close then removed the source itself.
  if (self->m_fd < 0) {
    self->m_watch = 0;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void CPageConnection::Serve(uint32_t seq, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> reply;
  // While this is above zero, PageObjectGone only queues its releases. The reply being built may
  // name the same object, and the page must see that before the release.
  ++m_busy;
  // A request nested too deeply still gets a reply, since the page is waiting for one.
  if (m_depth >= kMaxDepth) {
    CWireWriter w;
    WriteHr(w, E_FAIL);
    reply = std::move(w.buffer());
  } else {
    ++m_depth;
    reply = HandleRequest(payload);
    --m_depth;
  }
  // The request itself may have closed the connection, in which case there is nowhere to send the
  // reply.
  if (m_fd >= 0 && !WriteFrame(m_fd, FrameType::kReply, seq, reply)) Close();
  --m_busy;
  FlushReleases();
}

void CPageConnection::FlushReleases() {
  // Once closed, the queue is dropped, as no page is left to count the releases.
  if (m_releases.empty() || m_fd < 0) {
    if (m_fd < 0) m_releases.clear();
    return;
  }
  // The frame is a count followed by pairs. Releasing id 7 after two arrivals and id 9 after one
  // gives 2, 7, 2, 9, 1.
  CWireWriter w;
  w.U32(static_cast<uint32_t>(m_releases.size()));
  for (const auto& [id, count] : m_releases) {
    w.U32(id);
    w.U32(count);
  }
  m_releases.clear();
  if (!WriteFrame(m_fd, FrameType::kRelease, 0, w.buffer())) Close();
}

HRESULT CPageConnection::CallPage(const std::vector<uint8_t>& request,
                                  std::vector<uint8_t>* reply) {
  if (m_fd < 0) return kErrDisconnected;
  // Requests served in the loop may release the caller's connection, and the members are still
  // used after they return.
  auto keep = shared_from_this();
  const uint32_t seq = m_next_seq++;
  if (!WriteFrame(m_fd, FrameType::kRequest, seq, request)) {
    Close();
    return kErrDisconnected;
  }
  // The request is on the wire now, so releases of objects it may have named can follow it.
  FlushReleases();
  // Waits for the reply to seq while serving what the page sends meanwhile. Say call 5 waits and
  // serves a request that makes call 6. If the inner loop reads reply 5 first, it stashes it and
  // goes on to reply 6; back in the outer loop, 5 is found in the stash. Looking there before
  // reading matters, because that reply will not come over the socket again.
  for (;;) {
    auto stashed = m_stashed.find(seq);
    if (stashed != m_stashed.end()) {
      *reply = std::move(stashed->second);
      m_stashed.erase(stashed);
      return S_OK;
    }
    FrameType type;
    uint32_t got;
    std::vector<uint8_t> payload;
    // The descriptor is tested on each round because a request served in the last one may have
    // closed it.
    if (m_fd < 0 || !ReadFrame(m_fd, &type, &got, &payload)) {
      Close();
      return kErrDisconnected;
    }
    if (type == FrameType::kReply) {
      if (got == seq) {
        *reply = std::move(payload);
        return S_OK;
      }
      m_stashed[got] = std::move(payload);
    } else if (type == FrameType::kRequest) {
      Serve(got, payload);
    } else if (type == FrameType::kRelease) {
      HandleRelease(payload);
    }
  }
}

void CPageConnection::HandleRelease(const std::vector<uint8_t>& payload) {
  CWireReader r(payload.data(), payload.size());
  uint32_t n = r.U32();
  // A count larger than the payload ends at the first failed read; pairs before that have already
  // been applied.
  while (n-- > 0 && !r.failed()) {
    const uint32_t id = r.U32();
    const uint32_t count = r.U32();
    if (r.failed()) return;
    auto it = m_natives.find(id);
    if (it == m_natives.end()) continue;
    NativeEntry& e = it->second;
    if (e.raw != nullptr) continue;  // raw pointers live as long as the page
    // The page gives back the number of arrivals it saw, not a plain release. If an object was
    // sent twice but the page's release left after the first arrival, sent goes from 2 to 1 and
    // the entry survives for the second. A count above sent stops at 0 instead of wrapping.
    e.sent = count >= e.sent ? 0 : e.sent - count;
    if (e.sent == 0) {
      // Both maps forget the object before the references are dropped, since Release may run code
      // that re-enters. The pointers are copied out first because erasing the entry destroys e.
      m_native_ids.erase(e.object);
      IDispatch* d = e.dispatch;
      IUnknown* o = e.object;
      m_natives.erase(it);
      if (d) d->Release();
      if (o) o->Release();
    }
  }
}

// Finds or creates the id under which the page knows an object, and counts one more sending. COM
// identity makes the IUnknown pointer the key: two interface pointers of one object yield the same
// id. Returns 0 for an object without IDispatch; real ids start at 1.
uint32_t CPageConnection::NativeId(IUnknown* object) {
  IUnknown* canonical = nullptr;
  if (FAILED(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&canonical))) ||
      canonical == nullptr) {
    return 0;
  }
  auto known = m_native_ids.find(canonical);
  if (known != m_native_ids.end()) {
    // The entry already owns a canonical reference, so the one just obtained is surplus.
    canonical->Release();
    m_natives[known->second].sent++;
    return known->second;
  }
  IDispatch* dispatch = nullptr;
  if (FAILED(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch))) ||
      dispatch == nullptr) {
    canonical->Release();
    return 0;
  }
  const uint32_t id = m_next_native++;
  // Both references from QueryInterface pass to the entry, and are released by HandleRelease or
  // Close.
  m_natives[id] = NativeEntry{canonical, dispatch, nullptr, 1};
  m_native_ids[canonical] = id;
  return id;
}

// The pointer is borrowed from the table, so a caller that keeps it across other calls must add a
// reference. Entries for raw pointers have no dispatch and yield null like unknown ids.
IDispatch* CPageConnection::Native(uint32_t id) {
  auto it = m_natives.find(id);
  return it == m_natives.end() ? nullptr : it->second.dispatch;
}

// Returns a new reference, reusing the live proxy so that one page object keeps one identity and
// one set of member ids.
IDispatch* CPageConnection::PageObjectFor(uint32_t id, bool callable) {
  auto it = m_page_objects.find(id);
  if (it != m_page_objects.end()) {
    auto* existing = static_cast<CPageObject*>(it->second);
    // Failure means the last reference went on another thread and the destruction has not run yet.
    // A fresh proxy then takes over the map entry and starts its own count.
    if (existing->TryAddRef()) {
      existing->Received();
      return existing;
    }
  }
  auto* proxy = new CPageObject(m_link, id, callable);
  m_page_objects[id] = proxy;
  return proxy;
}

void CPageConnection::PageObjectGone(uint32_t id, void* proxy, uint32_t received) {
  auto it = m_page_objects.find(id);
  // The entry may already belong to a newer proxy for the same id, hence the pointer test. The
  // dying proxy's arrivals are still reported below, as the newer one does not include them.
  if (it != m_page_objects.end() && it->second == proxy) m_page_objects.erase(it);
  // The global object has a fixed id that Global uses without the page sending it, so there are no
  // arrivals to give back.
  if (m_fd < 0 || id == kPageGlobalId) return;
  m_releases.emplace_back(id, received);
  // With no request being served, nothing later is sure to flush the queue, so it goes out now.
  if (m_busy == 0) FlushReleases();
}

// Writes a tag byte and then the value in the form that tag calls for. Types without a case here,
// VT_EMPTY among them, become undefined.
void CPageConnection::EncodeValue(CWireWriter& w, const VARIANT& v) {
  switch (v.vt) {
    case VT_NULL:
      w.U8(static_cast<uint8_t>(Tag::kNull));
      return;
    case VT_BOOL:
      w.U8(static_cast<uint8_t>(v.boolVal ? Tag::kTrue : Tag::kFalse));
      return;
    case VT_I2:
      w.U8(static_cast<uint8_t>(Tag::kInt32));
      w.I32(v.iVal);
      return;
    case VT_UI1:
      w.U8(static_cast<uint8_t>(Tag::kInt32));
      w.I32(v.bVal);
      return;
    case VT_UI2:
      w.U8(static_cast<uint8_t>(Tag::kInt32));
      w.I32(v.uiVal);
      return;
    case VT_UI8:
      // Values that fit a signed 32-bit integer go as one, larger ones as a double: 2147483647 is
      // an integer, 2147483648 a double. Beyond 2^53 the double may be rounded.
      if (v.ullVal <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        w.U8(static_cast<uint8_t>(Tag::kInt32));
        w.I32(static_cast<int32_t>(v.ullVal));
      } else {
        w.U8(static_cast<uint8_t>(Tag::kDouble));
        w.F64(static_cast<double>(v.ullVal));
      }
      return;
    case VT_I4:
    case VT_INT:
      w.U8(static_cast<uint8_t>(Tag::kInt32));
      w.I32(v.lVal);
      return;
    case VT_UI4:
    case VT_UINT:
      if (v.ulVal <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
        w.U8(static_cast<uint8_t>(Tag::kInt32));
        w.I32(static_cast<int32_t>(v.ulVal));
      } else {
        w.U8(static_cast<uint8_t>(Tag::kDouble));
        w.F64(v.ulVal);
      }
      return;
    case VT_I8:
      // The range is checked at both ends, so -2147483649 also goes as a double.
      if (v.llVal >= std::numeric_limits<int32_t>::min() &&
          v.llVal <= std::numeric_limits<int32_t>::max()) {
        w.U8(static_cast<uint8_t>(Tag::kInt32));
        w.I32(static_cast<int32_t>(v.llVal));
      } else {
        w.U8(static_cast<uint8_t>(Tag::kDouble));
        w.F64(static_cast<double>(v.llVal));
      }
      return;
    case VT_R8:
      w.U8(static_cast<uint8_t>(Tag::kDouble));
      w.F64(v.dblVal);
      return;
    case VT_BSTR:
      w.U8(static_cast<uint8_t>(Tag::kString));
      // A null BSTR is a valid empty string and is sent as such.
      w.String(v.bstrVal, v.bstrVal ? SysStringLen(v.bstrVal) : 0);
      return;
    case VT_DISPATCH:
    case VT_UNKNOWN: {
      IUnknown* object = v.punkVal;
      if (object == nullptr) {
        w.U8(static_cast<uint8_t>(Tag::kNull));
        return;
      }
      CPageObject* page = nullptr;
      bool callable = false;
      if (SUCCEEDED(object->QueryInterface(IID_CPageObject, reinterpret_cast<void**>(&page))) &&
          page != nullptr) {
        // The link's address tells whose object this is. Our own goes back under its page id, so
        // script gets its original object and not a wrapper around a proxy.
        const bool ours = page->link() == m_link.get();
        const uint32_t id = page->id();
        callable = page->callable();
        // The id and flag are already copied out, and the variant still holds the object.
        page->Release();
        if (ours) {
          w.U8(static_cast<uint8_t>(Tag::kPageObject));
          w.U32(id);
          w.U8(0);
          return;
        }
        // Another page's object reaches this page as a shell object (a
        // function stays callable).
      }
      const uint32_t id = NativeId(object);
      if (id == 0) {
        w.U8(static_cast<uint8_t>(Tag::kUndefined));
        return;
      }
      w.U8(static_cast<uint8_t>(Tag::kNative));
      w.U32(id);
      w.U8(callable ? 1 : 0);
      return;
    }
    case VT_PTR: {
      // The page receives an id in place of the address, and the same pointer gets the same id for
      // as long as the page lives.
      for (auto& [id, e] : m_natives) {
        if (e.raw == v.byref && e.raw != nullptr) {
          w.U8(static_cast<uint8_t>(Tag::kOpaque));
          w.U32(id);
          return;
        }
      }
      // Raw pointers draw from the same counter as objects, so an id names one or the other, not
      // both.
      const uint32_t id = m_next_native++;
      m_natives[id] = NativeEntry{nullptr, nullptr, v.byref, 1};
      w.U8(static_cast<uint8_t>(Tag::kOpaque));
      w.U32(id);
      return;
    }
    case VT_BYREF | VT_VARIANT:
      if (v.pvarVal != nullptr) {
        EncodeValue(w, *v.pvarVal);
        return;
      }
      break;
    default:
      break;
  }
  w.U8(static_cast<uint8_t>(Tag::kUndefined));
}

bool CPageConnection::DecodeValue(CWireReader& r, VARIANT* v) {
  // Leaves *v in a state VariantClear accepts even when decoding fails, which callers rely on to
  // clean up without checking how far it got.
  VariantInit(v);
  const auto tag = static_cast<Tag>(r.U8());
  if (r.failed()) return false;
  switch (tag) {
    case Tag::kUndefined:
      return true;
    case Tag::kNull:
      v->vt = VT_NULL;
      return true;
    case Tag::kFalse:
    case Tag::kTrue:
      v->vt = VT_BOOL;
      v->boolVal = tag == Tag::kTrue ? VARIANT_TRUE : VARIANT_FALSE;
      return true;
    case Tag::kInt32:
      v->vt = VT_I4;
      v->lVal = r.I32();
      return !r.failed();
    case Tag::kDouble:
      v->vt = VT_R8;
      v->dblVal = r.F64();
      return !r.failed();
    case Tag::kString: {
      std::u16string s = r.String();
      if (r.failed()) return false;
      v->vt = VT_BSTR;
      v->bstrVal = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
      // A null result counts as failed allocation only when there was text to copy.
      return v->bstrVal != nullptr || s.empty();
    }
    case Tag::kNative: {
      // An object the page got from here comes back as the original pointer. An id no longer in
      // the table leaves the variant empty, which is not treated as a bad frame.
      IDispatch* d = Native(r.U32());
      // The callable flag has no use here but must be consumed, or the next value would be read
      // from the wrong place.
      r.U8();
      if (r.failed()) return false;
      if (d != nullptr) {
        // The table only lends the pointer, while VariantClear will release it.
        d->AddRef();
        v->vt = VT_DISPATCH;
        v->pdispVal = d;
      }
      return true;
    }
    case Tag::kPageObject: {
      const uint32_t id = r.U32();
      const bool callable = r.U8() != 0;
      if (r.failed()) return false;
      v->vt = VT_DISPATCH;
      // PageObjectFor returns a new reference, which the variant takes over.
      v->pdispVal = PageObjectFor(id, callable);
      return true;
    }
    case Tag::kOpaque: {
      auto it = m_natives.find(r.U32());
      if (r.failed()) return false;
      if (it != m_natives.end() && it->second.raw != nullptr) {
        v->vt = VT_PTR;
        v->byref = it->second.raw;
      }
      return true;
    }
    default:
      return false;
  }
}

IDispatch* CPageConnection::Global() {
  if (m_fd < 0) return nullptr;
  return PageObjectFor(kPageGlobalId, false);
}

std::vector<std::u16string> CPageConnection::DropTargetIds(int x, int y) {
  std::vector<std::u16string> ids;
  CWireWriter w;
  w.U8(static_cast<uint8_t>(ShellOp::kDropTarget));
  w.I32(x);
  w.I32(y);
  std::vector<uint8_t> reply;
  if (FAILED(CallPage(w.buffer(), &reply))) return ids;
  CWireReader r(reply.data(), reply.size());
  if (FAILED(r.I32()) || r.failed()) return ids;
  VARIANT list;
  if (!DecodeValue(r, &list) || list.vt != VT_DISPATCH) {
    VariantClear(&list);
    return ids;
  }
  VARIANT length;
  VariantInit(&length);
  GetProperty(list.pdispVal, u"length", &length);
  // Integers arrive as VT_I4, so a length of another type counts as zero.
  const int n = length.vt == VT_I4 ? length.lVal : 0;
  // Each item costs a round trip to the page, so the limit bounds the time a huge list can take.
  for (int i = 0; i < n && i < 1000; ++i) {
    const std::u16string index = sarvo::Utf8ToUtf16(std::to_string(i));
    VARIANT item;
    VariantInit(&item);
    GetProperty(list.pdispVal, index.c_str(), &item);
    if (item.vt == VT_BSTR) ids.emplace_back(item.bstrVal, SysStringLen(item.bstrVal));
    VariantClear(&item);
  }
  VariantClear(&length);
  VariantClear(&list);
  return ids;
}

namespace {

// One member call run on a worker: the object's reference and copies of
// the arguments travel with it, so a call abandoned at quit still owns
// what it uses. Freed on the UI thread.
struct Invocation {
  IDispatch* object = nullptr;
  std::vector<VARIANT> args;
  VARIANT result;
  HRESULT hr = E_FAIL;
  // The destructor clears the result even if the call never ran, so it has to start as a valid
  // empty variant.
  Invocation() { VariantInit(&result); }
  ~Invocation() {
    for (VARIANT& a : args) VariantClear(&a);
    VariantClear(&result);
    if (object != nullptr) object->Release();
  }
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;
};

// Only the presence of the marker interface matters, so its reference is dropped at once.
bool WorkerCallable(IDispatch* object) {
  IUnknown* marker = nullptr;
  if (FAILED(object->QueryInterface(IID_IWorkerCallable, reinterpret_cast<void**>(&marker))) ||
      marker == nullptr) {
    return false;
  }
  marker->Release();
  return true;
}

// A member's kind from the object's own table when it tells, else by trial:
// a property read that the object refuses as not a property is a method.
bool IsMethodByTrial(HRESULT hr) {
  // DISP_E_BADPARAMCOUNT belongs here because the trial read passes no arguments, which a method
  // may object to. Other failures are real errors of a property and are passed on.
  return hr == E_NOTIMPL || hr == DISP_E_MEMBERNOTFOUND || hr == DISP_E_BADPARAMCOUNT ||
         hr == DISP_E_PARAMNOTFOUND;
}

BSTR NewBstr(const std::u16string& s) {
  return SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
}

}  // namespace

HRESULT CPageConnection::CallNative(IDispatch* object, VARIANT* args, UINT argc, VARIANT* result,
                                    const NativeBody& body) {
  if (!WorkerCallable(object)) return body(object, args, argc, result);
  // The canonical IUnknown is the same whichever interface of the object was passed in, so it can
  // stand for the object as a key.
  IUnknown* key = nullptr;
  if (FAILED(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&key))) ||
      key == nullptr) {
    return E_NOINTERFACE;
  }
  key->Release();  // the call holds the object itself
  auto call = std::make_shared<Invocation>();
  object->AddRef();
  call->object = object;
  call->args.resize(argc);
  for (UINT i = 0; i < argc; ++i) {
    VariantInit(&call->args[i]);
    // The caller clears its own array after this returns, while an abandoned call may still be
    // using the arguments, so it needs copies.
    VariantCopy(&call->args[i], &args[i]);
  }
  // Weak, so that a long call does not keep a closed page's connection alive just to update its
  // busy sign.
  std::weak_ptr<CPageConnection> weak = weak_from_this();
  const auto outcome = COffUiCall::Run(
      key,
      [call, body] {
        call->hr = body(call->object, call->args.data(), static_cast<UINT>(call->args.size()),
                        &call->result);
      },
      [weak](bool on) {
        if (auto c = weak.lock()) c->SetBusy(on);
      });
  // The worker may still be writing to an abandoned call, so neither its result nor its hr is
  // read.
  if (outcome != COffUiCall::Outcome::kDone) return kErrDisconnected;
  if (result != nullptr) {
    VariantClear(result);
    *result = call->result;  // moved out
    // Ownership went with the plain copy. Resetting the source keeps the destructor of Invocation
    // from freeing what the caller now holds.
    VariantInit(&call->result);
  }
  return call->hr;
}

void CPageConnection::SetBusy(bool on) {
  if (on) {
    // Only the step from 0 to 1 shows the sign and only the step from 1 to 0 hides it, so
    // overlapping calls yield one pair. A closed connection does not start showing.
    if (m_fd >= 0 && ++m_busy_shown == 1) m_host->ShowBusy(true);
  } else if (m_busy_shown > 0 && --m_busy_shown == 0) {
    m_host->ShowBusy(false);
  }
}

std::vector<uint8_t> CPageConnection::HandleRequest(const std::vector<uint8_t>& payload) {
  CWireReader r(payload.data(), payload.size());
  CWireWriter w;
  const auto op = static_cast<PageOp>(r.U8());
  if (r.failed()) {
    WriteHr(w, E_INVALIDARG);
    return std::move(w.buffer());
  }
  if (op == PageOp::kAttach) {
    const std::u16string uri = r.String();
    // A URI that cannot be read is refused just like one the host turns down, without asking the
    // host.
    IDispatch* external = r.failed() ? nullptr : m_host->AttachPage(uri);
    if (external == nullptr) {
      m_attached = false;
      WriteHr(w, kErrAccessDenied);
      return std::move(w.buffer());
    }
    m_attached = true;
    WriteHr(w, S_OK);
    VARIANT v;
    v.vt = VT_DISPATCH;
    v.pdispVal = external;
    EncodeValue(w, v);
    // Encoding took the table's own references, so the one that came from AttachPage is given up
    // here.
    external->Release();
    return std::move(w.buffer());
  }
  // Until an attach has succeeded, and again after Detach or a refused attach, the operations
  // below are denied.
  if (!m_attached) {
    WriteHr(w, kErrAccessDenied);
    return std::move(w.buffer());
  }
  if (op == PageOp::kDragWindow) {
    m_host->DragWindow();
    WriteHr(w, S_OK);
    return std::move(w.buffer());
  }
  if (op == PageOp::kError) {
    const std::u16string message = r.String();
    const std::u16string source = r.String();
    const int line = r.I32();
    const int column = r.I32();
    // An incomplete report is dropped, yet still answered, because the page waits for the reply.
    if (!r.failed()) m_host->ScriptError(message, source, line, column);
    WriteHr(w, S_OK);
    return std::move(w.buffer());
  }
  IDispatch* object = Native(r.U32());
  // A request for keys carries no name, so reading one would fail.
  const std::u16string name = op == PageOp::kKeys ? std::u16string() : r.String();
  if (r.failed() || object == nullptr) {
    WriteHr(w, E_INVALIDARG);
    return std::move(w.buffer());
  }
  object->AddRef();  // the call may make the page release it
  DISPID id = DISPID_VALUE;
  HRESULT hr = S_OK;
  BSTR bname = NewBstr(name);
  // A call with an empty name invokes the object itself and keeps DISPID_VALUE. A failed lookup is
  // not final here, as reading, writing and calling each treat it differently.
  if (op != PageOp::kKeys && !(op == PageOp::kCall && name.empty())) {
    LPOLESTR names[1] = {bname};
    hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  }
  VARIANT result;
  VariantInit(&result);
  switch (op) {
    case PageOp::kGet: {
      if (FAILED(hr)) {  // unknown names read as undefined
        hr = S_OK;
        break;
      }
      IMemberKinds* kinds = nullptr;
      MemberKind kind = MemberKind::kGetPut;
      bool known = false;
      if (SUCCEEDED(object->QueryInterface(IID_IMemberKinds, reinterpret_cast<void**>(&kinds))) &&
          kinds != nullptr) {
        // When the object states its kinds, a method is recognised without invoking it. Otherwise
        // the read below is also the test.
        known = SUCCEEDED(kinds->GetMemberKind(id, &kind));
        kinds->Release();
      }
      if (known && kind == MemberKind::kMethod) {
        WriteHr(w, S_OK);
        w.U8(static_cast<uint8_t>(Tag::kMethod));
        SysFreeString(bname);
        object->Release();
        return std::move(w.buffer());
      }
      if (known && kind == MemberKind::kPut) break;  // write-only: undefined
      DISPPARAMS none{nullptr, nullptr, 0, 0};
      hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &result,
                          nullptr, nullptr);
      // An object that stated its kind is taken at its word, so a failed read of it stays an
      // error.
      if (!known && IsMethodByTrial(hr)) {
        VariantClear(&result);
        WriteHr(w, S_OK);
        w.U8(static_cast<uint8_t>(Tag::kMethod));
        SysFreeString(bname);
        object->Release();
        return std::move(w.buffer());
      }
      break;
    }
    case PageOp::kPut: {
      VARIANT value;
      if (!DecodeValue(r, &value)) {
        hr = E_INVALIDARG;
        break;
      }
      if (FAILED(hr)) {
        // Script adds members to script objects as it does to its own.
        IDispatchEx* ex = nullptr;
        if (SUCCEEDED(object->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&ex))) &&
            ex != nullptr) {
          // On success this replaces both the failed hr and id, and the write goes ahead. An
          // object without IDispatchEx keeps the lookup's error.
          hr = ex->GetDispID(bname, fdexNameEnsure, &id);
          ex->Release();
        }
      }
      if (SUCCEEDED(hr)) hr = PutProperty(object, id, value);
      VariantClear(&value);
      break;
    }
    case PageOp::kCall: {
      if (FAILED(hr)) break;
      const uint32_t argc = r.U32();
      // The limit is checked before the vector is sized by a number from the frame.
      if (r.failed() || argc > kMaxArgs) {
        hr = E_INVALIDARG;
        break;
      }
      std::vector<VARIANT> args(argc);
      bool ok = true;
      // DISPPARAMS holds the arguments in reverse order.
      for (uint32_t i = 0; i < argc; ++i) {
        // With three arguments, the first read goes to slot 2, the next to slot 1 and the last to
        // slot 0.
        VARIANT& slot = args[argc - 1 - i];
        // After a bad value the rest is not read, but the slots are still initialised because the
        // loop below clears them all.
        if (!ok) {
          VariantInit(&slot);
          continue;
        }
        ok = DecodeValue(r, &slot);
      }
      if (!ok) {
        hr = E_INVALIDARG;
      } else {
        hr = CallNative(object, args.data(), argc, &result,
                        [id](IDispatch* o, VARIANT* a, UINT n, VARIANT* out) {
                          DISPPARAMS params{a, nullptr, n, 0};
                          return o->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                           &params, out, nullptr, nullptr);
                        });
      }
      for (VARIANT& a : args) VariantClear(&a);
      break;
    }
    case PageOp::kKeys: {
      IDispatchEx* ex = nullptr;
      std::vector<std::u16string> keys;
      if (SUCCEEDED(object->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&ex))) &&
          ex != nullptr) {
        DISPID cur = DISPID_STARTENUM;
        DISPID next = 0;
        // The walk resumes from the id just returned until the object answers something other than
        // S_OK. The limit ends it for an object whose enumeration never finishes. Without
        // IDispatchEx the list is empty.
        while (keys.size() < 100000 && ex->GetNextDispID(0, cur, &next) == S_OK) {
          BSTR key = nullptr;
          if (SUCCEEDED(ex->GetMemberName(next, &key))) {
            keys.emplace_back(key ? key : u"", key ? SysStringLen(key) : 0);
          }
          SysFreeString(key);
          cur = next;
        }
        ex->Release();
      }
      // This reply has its own form, a count and then the names instead of one encoded value, so
      // it returns here and skips the common ending.
      WriteHr(w, S_OK);
      w.U32(static_cast<uint32_t>(keys.size()));
      for (const auto& k : keys) w.String(k);
      SysFreeString(bname);
      object->Release();
      return std::move(w.buffer());
    }
    default:
      hr = E_INVALIDARG;
      break;
  }
  SysFreeString(bname);
  WriteHr(w, hr);
  // A failed call sends the HRESULT alone. A result left empty is sent as undefined, and an object
  // in it gets its table references before the clear below drops this one.
  if (SUCCEEDED(hr)) EncodeValue(w, result);
  VariantClear(&result);
  object->Release();
  return std::move(w.buffer());
}

}  // namespace sarvo::shell
