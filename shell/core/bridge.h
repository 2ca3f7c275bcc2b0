// The shell's end of the script bridge: one CPageConnection per page (per
// web view), speaking the frames of wire.h over a Unix socket. Page
// requests reach native objects through IDispatch; native calls into script
// go through CPageObject, an IDispatchEx proxy of a page object. Both sides
// serve nested calls while they wait, so script and natives see
// synchronous, re-entrant calls. All of it runs on the UI thread; a
// CPageObject called from another thread carries the call there and waits.
// A native that allows it (nwk::IID_IWorkerCallable) is invoked on a worker
// thread while the UI thread serves its loop (off_ui_call.h); the page waits
// for the reply as for any other.
#ifndef SARVO_SHELL_CORE_BRIDGE_H_
#define SARVO_SHELL_CORE_BRIDGE_H_

#include <glib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nwk/com.h"
#include "shell/core/wire.h"

namespace sarvo::shell {

// RPC_E_DISCONNECTED: the page (or its web process) is gone.
inline constexpr nwk::HRESULT kErrDisconnected = nwk::MakeHresult(0x80010108);
// DISP_E_EXCEPTION: the page threw.
inline constexpr nwk::HRESULT kErrException = nwk::MakeHresult(0x80020009);
// E_ACCESSDENIED: a page that is not the program's own.
inline constexpr nwk::HRESULT kErrAccessDenied = nwk::MakeHresult(0x80070005);

class IPageHost {
 public:
  // The main-frame document at uri asks for window.external: the external
  // object with a new reference, or null to refuse.
  virtual nwk::IDispatch* AttachPage(const std::u16string& uri) = 0;
  virtual void ScriptError(const std::u16string& message, const std::u16string& source,
                           int line, int column) = 0;
  // The page asks to move the window with the button that went down.
  virtual void DragWindow() {}
  // A call of the page has run for a while (true) or ended (false): the
  // window shows a sign of life meanwhile. Balanced.
  virtual void ShowBusy(bool) {}

 protected:
  ~IPageHost() = default;
};

class CPageConnection;
// What page-object proxies keep of their connection; its address is the
// owner of their cross-thread calls.
struct CPageLink {
  std::weak_ptr<CPageConnection> connection;
};

class CPageConnection : public std::enable_shared_from_this<CPageConnection> {
 public:
  // Takes the socket; serves it once Start is called.
  CPageConnection(int fd, IPageHost* host);
  ~CPageConnection();
  CPageConnection(const CPageConnection&) = delete;
  CPageConnection& operator=(const CPageConnection&) = delete;

  void Start();
  // Closes the socket, fails pending cross-thread calls, releases every
  // native object the page held. Idempotent.
  void Close();
  bool open() const { return m_fd >= 0; }
  // Whether the page was given window.external.
  bool attached() const { return m_attached; }
  void Detach() { m_attached = false; }

  // One call into the page: request payload -> reply payload (HRESULT
  // first). kErrDisconnected when the page is gone.
  nwk::HRESULT CallPage(const std::vector<uint8_t>& request, std::vector<uint8_t>* reply);

  void EncodeValue(CWireWriter& w, const nwk::VARIANT& v);
  // Decodes into *v (cleared first by the caller); false on a bad frame.
  bool DecodeValue(CWireReader& r, nwk::VARIANT* v);

  // The page's global object (new reference), or null when closed.
  nwk::IDispatch* Global();
  // The ids of the element at (x, y) and its ancestors, innermost first.
  std::vector<std::u16string> DropTargetIds(int x, int y);

  const std::shared_ptr<CPageLink>& link() const { return m_link; }
  // From a CPageObject that goes away (UI thread).
  void PageObjectGone(uint32_t id, void* proxy, uint32_t received);

 private:
  static gboolean OnReadable(gint fd, GIOCondition condition, gpointer data);
  void Serve(uint32_t seq, const std::vector<uint8_t>& payload);
  void HandleRelease(const std::vector<uint8_t>& payload);
  std::vector<uint8_t> HandleRequest(const std::vector<uint8_t>& payload);
  // Releases wait until the frame being built (which may name the object)
  // is written.
  void FlushReleases();
  uint32_t NativeId(nwk::IUnknown* object);
  nwk::IDispatch* Native(uint32_t id);
  nwk::IDispatch* PageObjectFor(uint32_t id, bool callable);
  // body(object, args, argc, result) for the page: on a worker when the
  // object allows it, else here. args are in DISPPARAMS order.
  using NativeBody =
      std::function<nwk::HRESULT(nwk::IDispatch*, nwk::VARIANT*, nwk::UINT, nwk::VARIANT*)>;
  nwk::HRESULT CallNative(nwk::IDispatch* object, nwk::VARIANT* args, nwk::UINT argc,
                          nwk::VARIANT* result, const NativeBody& body);
  void SetBusy(bool on);

  struct NativeEntry {
    nwk::IUnknown* object = nullptr;   // canonical, one reference
    nwk::IDispatch* dispatch = nullptr;  // one reference
    void* raw = nullptr;               // VT_PTR values
    uint32_t sent = 0;
  };

  int m_fd;
  IPageHost* m_host;
  guint m_watch = 0;
  bool m_attached = false;
  int m_depth = 0;
  int m_busy = 0;  // frames being built or awaited
  int m_busy_shown = 0;  // calls that made the host show its sign of life
  std::vector<std::pair<uint32_t, uint32_t>> m_releases;
  uint32_t m_next_seq = 1;
  std::map<uint32_t, std::vector<uint8_t>> m_stashed;
  std::map<uint32_t, NativeEntry> m_natives;
  std::map<void*, uint32_t> m_native_ids;
  uint32_t m_next_native = 1;
  std::map<uint32_t, void*> m_page_objects;  // id -> CPageObject (weak)
  std::shared_ptr<CPageLink> m_link;
};

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_CORE_BRIDGE_H_
