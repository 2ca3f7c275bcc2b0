// The web-process extension: connects each page to the shell's bridge
// socket, defines window.external in main-frame documents the shell accepts
// (bridge.js), and serves the shell's calls into the page. It also refuses
// file requests outside the program's own pages and tags context menus with
// the tag name of the element under the mouse.
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "shell/core/page_policy.h"
#include "shell/core/wire.h"
#include "shell/webext/bridge_js.h"

namespace {

using sarvo::shell::FrameType;
using sarvo::shell::ReadFrame;
using sarvo::shell::WriteFrame;

// The bootstrap script every page of the shell gets.
const char kBootstrap[] =
    "function queryModule(pluginName){return window.external[pluginName];} console = "
    "queryModule('console');_alert = window.alert; try{window.alert = "
    "function(content,icon,title){queryModule('window').messageBox({caption:title ? title : "
    "queryModule('window').title,text:String(content),icon:icon});}}catch(e){}function "
    "loadPlugin(path){return window.external.loadPlugin(path);}function "
    "createWindow(param){return window.external.createWindow(param);}";

// Bounds how deep the shell's calls into one page may nest. A served call can itself call
// transact, which serves further calls while it waits, and each level uses more stack. depth
// counts from 0, so a call that finds 200 others still running is not handed to the page.
constexpr int kMaxDepth = 200;

// Filled once at initialization, before the signal handlers are connected; Connect and
// OnSendRequest read it afterwards.
struct Settings {
  std::string socket_path;
  std::string token;
  sarvo::shell::CPagePolicy policy;
};
Settings g_settings;

// State of one page's socket: fd is -1 while not connected, watch is 0 while no main-loop source
// exists. next_seq starts at 1; hello and release frames carry 0, as nothing waits for a reply to
// them. The object outlives its socket, because the script functions made in OnWindowObjectCleared
// hold it as a raw pointer.
struct Connection {
  int fd = -1;
  guint watch = 0;
  uint32_t next_seq = 1;
  int depth = 0;
  std::map<uint32_t, std::vector<uint8_t>> stashed;  // replies for outer waits
  JSCValue* serve = nullptr;                         // of the current document
};
// Keyed by WebKit page id. Entries are not erased, so a page that lost its socket gets the same
// object back from Connect.
std::map<guint64, Connection*> g_connections;

// May be called again on a closed connection, since both handles are reset once released. stashed
// stays as it is: a Transact further up the stack may still find its reply there.
void CloseConnection(Connection* c) {
  if (c->watch != 0) {
    g_source_remove(c->watch);
    c->watch = 0;
  }
  if (c->fd >= 0) {
    close(c->fd);
    c->fd = -1;
  }
}

// An ArrayBuffer allocated by the engine (buffers over outside memory would
// need the engine's memory cage off, which the web process forbids).
JSCValue* NewBuffer(JSCContext* ctx, const std::vector<uint8_t>& bytes) {
  JSCValue* array = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, bytes.size());
  if (!bytes.empty()) {
    gsize length = 0;
    void* data = jsc_value_typed_array_get_data(array, &length);
    if (data != nullptr && length == bytes.size()) std::memcpy(data, bytes.data(), bytes.size());
  }
  // The buffer keeps the bytes alive after the typed array wrapper is released. The caller owns
  // the returned reference.
  JSCValue* buffer = jsc_value_typed_array_get_buffer(array);
  g_object_unref(array);
  return buffer;
}

// Null and anything but an ArrayBuffer give an empty vector, which ServeFrame takes as a failed
// call and which Transact and Post send as an empty payload.
std::vector<uint8_t> BufferBytes(JSCValue* value) {
  std::vector<uint8_t> out;
  if (value == nullptr || !jsc_value_is_array_buffer(value)) return out;
  gsize size = 0;
  auto* data = static_cast<const uint8_t*>(jsc_value_array_buffer_get_data(value, &size));
  if (data != nullptr) out.assign(data, data + size);
  return out;
}

// Runs the page's serve function on one frame from the shell; answers a
// request with its reply.
void ServeFrame(Connection* c, FrameType type, uint32_t seq, const std::vector<uint8_t>& payload) {
  // Transact keeps replies to itself, so a reply gets here only through OnReadable, when no
  // request is waiting for it, and is dropped.
  if (type != FrameType::kRequest && type != FrameType::kRelease) return;
  std::vector<uint8_t> reply;
  if (c->serve != nullptr && c->depth < kMaxDepth) {
    JSCContext* ctx = jsc_value_get_context(c->serve);
    JSCValue* arg = NewBuffer(ctx, payload);
    ++c->depth;
    JSCValue* result = jsc_value_function_call(c->serve, JSC_TYPE_VALUE, arg, G_TYPE_BOOLEAN,
                                               type == FrameType::kRelease, G_TYPE_NONE);
    --c->depth;
    // If the page's function threw, the exception ends here; the result is then no ArrayBuffer and
    // a request is answered with E_FAIL below.
    if (jsc_context_get_exception(ctx) != nullptr) jsc_context_clear_exception(ctx);
    reply = BufferBytes(result);
    if (result) g_object_unref(result);
    g_object_unref(arg);
  }
  if (type == FrameType::kRelease) return;
  if (reply.empty()) {
    // No page to serve it: E_FAIL.
    const int32_t hr = static_cast<int32_t>(0x80004005u);
    reply.resize(4);
    std::memcpy(reply.data(), &hr, 4);
  }
  if (!WriteFrame(c->fd, FrameType::kReply, seq, reply)) CloseConnection(c);
}

// Takes one frame per wake-up; if more is waiting, the main loop's poll reports the descriptor
// again. While a Transact waits, it reads the frames itself.
gboolean OnReadable(gint, GIOCondition, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  FrameType type;
  uint32_t seq;
  std::vector<uint8_t> payload;
  if (c->fd < 0 || !ReadFrame(c->fd, &type, &seq, &payload)) {
    // Cleared first so that CloseConnection leaves the source alone: returning G_SOURCE_REMOVE
    // removes it.
    c->watch = 0;
    CloseConnection(c);
    return G_SOURCE_REMOVE;
  }
  ServeFrame(c, type, seq, payload);
  // Serving the frame may have closed the connection, through a failed write or in a nested
  // Transact or Post.
  return c->fd >= 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// transact(ArrayBuffer) -> ArrayBuffer: one synchronous request; the shell's
// calls that arrive meanwhile are served in between.
JSCValue* Transact(JSCValue* request, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  JSCContext* ctx = jsc_value_get_context(request);
  if (c->fd < 0) {
    jsc_context_throw(ctx, "the shell is not reachable");
    return jsc_value_new_undefined(ctx);
  }
  const uint32_t seq = c->next_seq++;
  if (!WriteFrame(c->fd, FrameType::kRequest, seq, BufferBytes(request))) {
    CloseConnection(c);
    jsc_context_throw(ctx, "the shell is not reachable");
    return jsc_value_new_undefined(ctx);
  }
  // Replies can arrive out of turn. Say request 5 is waiting, the shell calls the page, and the
  // page's handler sends request 6: the inner loop may read the reply to 5 first. It stores it
  // under 5 and goes on until 6 arrives; when the outer loop resumes, its next pass finds 5 in
  // stashed.
  for (;;) {
    // Looked up before the socket is read: a nested call may already have taken this reply off it,
    // and another read would wait for a frame that has come and gone. The reply is delivered even
    // if the connection has closed since.
    auto stashed = c->stashed.find(seq);
    if (stashed != c->stashed.end()) {
      JSCValue* out = NewBuffer(ctx, stashed->second);
      c->stashed.erase(stashed);
      return out;
    }
    FrameType type;
    uint32_t got;
    std::vector<uint8_t> payload;
    if (c->fd < 0 || !ReadFrame(c->fd, &type, &got, &payload)) {
      CloseConnection(c);
      jsc_context_throw(ctx, "the shell closed the connection");
      return jsc_value_new_undefined(ctx);
    }
    if (type == FrameType::kReply) {
      if (got == seq) return NewBuffer(ctx, payload);
      c->stashed[got] = std::move(payload);
    } else {
      ServeFrame(c, type, got, payload);
    }
  }
}

// setServe(function): the page's server of the shell's calls.
void SetServe(JSCValue* serve, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  if (c->serve != nullptr) g_object_unref(c->serve);
  // The extra reference keeps the function alive after this call returns. Passing anything but a
  // function leaves the page without a server.
  c->serve = jsc_value_is_function(serve) ? JSC_VALUE(g_object_ref(serve)) : nullptr;
}

// post(ArrayBuffer): a one-way release.
void Post(JSCValue* message, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  if (c->fd >= 0 && !WriteFrame(c->fd, FrameType::kRelease, 0, BufferBytes(message))) {
    CloseConnection(c);
  }
}

// Returns the page's live connection or tries to open one. The result is not null even on failure;
// the caller must test fd, which stays -1 when a step fails.
Connection* Connect(guint64 page_id) {
  auto it = g_connections.find(page_id);
  if (it != g_connections.end() && it->second->fd >= 0) return it->second;
  Connection* c = it != g_connections.end() ? it->second : new Connection();
  g_connections[page_id] = c;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating zero, so a path as long as the array is already
  // refused.
  if (fd < 0 || g_settings.socket_path.size() >= sizeof(addr.sun_path)) {
    if (fd >= 0) close(fd);
    return c;
  }
  std::memcpy(addr.sun_path, g_settings.socket_path.c_str(), g_settings.socket_path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return c;
  }
  // The hello payload is the token followed by the page id as 8 bytes in host byte order.
  std::vector<uint8_t> hello(g_settings.token.begin(), g_settings.token.end());
  hello.resize(hello.size() + 8);
  std::memcpy(hello.data() + g_settings.token.size(), &page_id, 8);
  if (!WriteFrame(fd, FrameType::kHello, 0, hello)) {
    close(fd);
    return c;
  }
  c->fd = fd;
  c->watch = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                           OnReadable, c);
  return c;
}

void OnWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                           gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  Connection* c = Connect(webkit_web_page_get_id(page));
  // The function belongs to the previous document, so it is released even when connecting failed;
  // otherwise the shell's calls would still run there until the new document calls setServe.
  if (c->serve != nullptr) {
    g_object_unref(c->serve);
    c->serve = nullptr;
  }
  if (c->fd < 0) return;
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  // The script must evaluate to a function, which is called below with transact, post, the
  // document's address, the bootstrap script and setServe, in that order.
  JSCValue* factory = jsc_context_evaluate_with_source_uri(ctx, kBridgeJs, -1, "sarvo:bridge", 1);
  JSCValue* transact = jsc_value_new_function(ctx, "transact", G_CALLBACK(Transact), c, nullptr,
                                              JSC_TYPE_VALUE, 1, JSC_TYPE_VALUE);
  JSCValue* post = jsc_value_new_function(ctx, "post", G_CALLBACK(Post), c, nullptr, G_TYPE_NONE,
                                          1, JSC_TYPE_VALUE);
  JSCValue* set_serve = jsc_value_new_function(ctx, "setServe", G_CALLBACK(SetServe), c, nullptr,
                                               G_TYPE_NONE, 1, JSC_TYPE_VALUE);
  const char* uri = webkit_frame_get_uri(frame);
  if (factory != nullptr && jsc_value_is_function(factory)) {
    JSCValue* done = jsc_value_function_call(factory, JSC_TYPE_VALUE, transact, JSC_TYPE_VALUE,
                                             post, G_TYPE_STRING, uri ? uri : "", G_TYPE_STRING,
                                             kBootstrap, JSC_TYPE_VALUE, set_serve, G_TYPE_NONE);
    if (done) g_object_unref(done);
  }
  // Covers both a failed evaluation and an exception thrown by the factory call.
  if (JSCException* e = jsc_context_get_exception(ctx)) {
    g_printerr("sarvo: bridge script: %s\n", jsc_exception_get_message(e));
    jsc_context_clear_exception(ctx);
  }
  g_object_unref(set_serve);
  g_object_unref(post);
  g_object_unref(transact);
  if (factory) g_object_unref(factory);
  g_object_unref(ctx);
}

// File requests outside the program's pages are refused (images, frames,
// scripts alike); other schemes keep the engine's own origin rules.
gboolean OnSendRequest(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri == nullptr) return TRUE;
  if (g_ascii_strncasecmp(uri, "file:", 5) != 0) return FALSE;
  return g_settings.policy.IsOwnPage(uri) ? FALSE : TRUE;
}

gboolean OnContextMenu(WebKitWebPage*, WebKitContextMenu* menu, WebKitWebHitTestResult* hit,
                       gpointer) {
  JSCValue* node = webkit_web_hit_test_result_get_js_node(hit, nullptr);
  std::string tag;
  if (node != nullptr && jsc_value_is_object(node)) {
    JSCValue* element = node;
    // element owns one reference on either path, this one or that of parentElement, so the single
    // unref at the end fits both.
    g_object_ref(element);
    JSCValue* type = jsc_value_object_get_property(node, "nodeType");
    // 1 is an element node. For a text node the parent element gives the tag; a node without one
    // leaves the tag empty.
    if (type && jsc_value_to_int32(type) != 1) {
      g_object_unref(element);
      element = jsc_value_object_get_property(node, "parentElement");
    }
    if (type) g_object_unref(type);
    if (element && jsc_value_is_object(element)) {
      JSCValue* name = jsc_value_object_get_property(element, "tagName");
      if (name && jsc_value_is_string(name)) {
        char* s = jsc_value_to_string(name);
        tag = s;
        g_free(s);
      }
      if (name) g_object_unref(name);
    }
    if (element) g_object_unref(element);
  }
  if (node) g_object_unref(node);
  webkit_context_menu_set_user_data(menu, g_variant_new_string(tag.c_str()));
  return FALSE;
}

void OnPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(OnSendRequest), nullptr);
  g_signal_connect(page, "context-menu", G_CALLBACK(OnContextMenu), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* data) {
  const gchar* socket_path = nullptr;
  const gchar* token = nullptr;
  const gchar* fpage = nullptr;
  GVariantIter* roots = nullptr;
  if (data == nullptr ||
      !g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE("(ssass)"))) {
    return;
  }
  // "&s" borrows the strings from data, so they are copied into g_settings here. The iterator over
  // the roots is owned and freed below.
  g_variant_get(const_cast<GVariant*>(data), "(&s&sas&s)", &socket_path, &token, &roots, &fpage);
  g_settings.socket_path = socket_path;
  g_settings.token = token;
  const gchar* root = nullptr;
  while (g_variant_iter_next(roots, "&s", &root)) g_settings.policy.AddRoot(root);
  g_variant_iter_free(roots);
  g_settings.policy.SetStartPage(fpage);
  // Connected last, so that the handlers find the socket path, the token and the policy in place.
  g_signal_connect(extension, "page-created", G_CALLBACK(OnPageCreated), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(OnWindowObjectCleared), nullptr);
}
