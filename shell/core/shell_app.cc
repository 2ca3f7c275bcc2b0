// Process-wide state of the shell.
#include "shell/core/shell_app.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/utf.h"
#include "nwk/plugin_manage.h"
#include "nwk/secure_path.h"
#include "nwk/trusted_env.h"
#include "shell/core/bundle.h"
#include "shell/core/browser_window.h"
#include "shell/core/off_ui_call.h"
#include "shell/core/paths.h"
#include "shell/core/plugin_trust.h"
#include "shell/core/ui_thread.h"
#include "shell/core/wire.h"

namespace sarvo::shell {

namespace {
// How long the end of the program waits for plug-in calls still running.
constexpr int kQuitCallWaitMs = 3000;
}  // namespace

CShellApp& CShellApp::Get() {
  static CShellApp* app = new CShellApp();
  return *app;
}

CShellApp::CShellApp() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n > 0) {
    buf[n] = 0;
    m_program_path = buf;
  }
}

void CShellApp::SetCommandLine(std::unique_ptr<nwk::CCommandLine> command_line) {
  m_command_line = std::move(command_line);
}

std::u16string CShellApp::Option(const char16_t* name) const {
  if (!m_command_line) return {};
  if (auto value = m_command_line->Value(name)) return *value;
  // On this platform "/" starts every absolute path, so "-d /path" names a
  // folder: the parser saw two marked arguments, the shell takes the path.
  const auto& args = m_command_line->args();
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    const std::u16string& a = args[i];
    if (a.size() >= 2 && a[0] == u'-' && a.substr(1) == name && args[i + 1][0] == u'/') {
      return args[i + 1];
    }
  }
  return {};
}

std::string CShellApp::program_folder() const { return DirName(m_program_path); }

namespace {

std::string RandomToken() {
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof(bytes), 0) != sizeof(bytes)) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string ExtensionFolder(const std::string& program_folder, const std::string& bundle_folder) {
  const char* override_dir = nwk::TrustedGetenv("SARVO_WEBEXT_DIR");
  if (override_dir != nullptr) return override_dir;
  // A bundled program carries its extension in the bundle (extracted by us
  // into a fresh 0700 folder); otherwise the installed or built one.
  if (!bundle_folder.empty() && access((bundle_folder + "/webext").c_str(), R_OK | X_OK) == 0) {
    return bundle_folder + "/webext";
  }
  return WebExtensionFolder(program_folder);
}

// navigator.language follows the user's language settings (LANGUAGE,
// LC_ALL, LC_MESSAGES, LANG), also where that locale is not installed for
// the C library: "zh_CN.UTF-8" gives "zh-CN". Without one WebKit keeps its
// own default.
void SetPageLanguages(WebKitWebContext* context) {
  std::vector<std::string> names;
  for (const gchar* const* n = g_get_language_names(); n && *n; ++n) {
    const std::string name = *n;
    if (name == "C" || name == "POSIX" || name.find_first_of(".@") != std::string::npos) continue;
    names.push_back(name);
  }
  if (names.empty()) return;
  std::vector<const gchar*> list;
  for (const std::string& name : names) list.push_back(name.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context, list.data());
}

}  // namespace

bool CShellApp::StartWeb() {
  // The program's own pages: the working folder (bundle or "d") and "f".
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof(cwd)) != nullptr) {
    char real[PATH_MAX];
    m_policy.AddRoot(realpath(cwd, real) ? real : cwd);
    m_policy.AddRoot(cwd);
  }
  if (!m_bundle_folder.empty()) m_policy.AddRoot(m_bundle_folder);
  const std::u16string f = Option(u"f");
  if (!f.empty()) {
    std::string page = sarvo::Utf16ToUtf8(f);
    if (!IsUrl(page)) page = FileUri(JoinLexical(cwd, page));
    m_policy.SetStartPage(page);
  }

  // The web process loads every library of its extension folder: a root
  // shell takes it only from a folder root alone can change.
  const std::string extensions = ExtensionFolder(program_folder(), m_bundle_folder);
  std::string why;
  if (geteuid() == 0 && !nwk::IsTrustedPath(extensions, nwk::TrustedKind::kFolder, &why)) {
    fprintf(stderr, "sarvo: web extension folder refused: %s\n", why.c_str());
    return false;
  }

  m_token = RandomToken();
  // The socket's folder in the session's runtime folder or another folder
  // only this user can write (or a fresh one in root's sticky /tmp), so
  // nobody else can put a socket in its way.
  const std::string base = PrivateSocketFolder();
  std::string folder = base + "/sarvo-bridge-XXXXXX";
  if (m_token.empty() || base.empty() || mkdtemp(folder.data()) == nullptr) return false;
  m_socket_folder = folder;
  m_socket_path = folder + "/bridge";
  m_listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (m_listen_fd < 0 || m_socket_path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, m_socket_path.c_str(), m_socket_path.size() + 1);
  if (bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(m_listen_fd, 16) != 0) {
    return false;
  }
  m_listen_watch = g_unix_fd_add(m_listen_fd, G_IO_IN, OnAccept, this);

  m_context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(m_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  SetPageLanguages(m_context);
  webkit_web_context_set_web_extensions_directory(m_context, extensions.c_str());
  GVariantBuilder roots;
  g_variant_builder_init(&roots, G_VARIANT_TYPE("as"));
  for (const std::string& root : m_policy.roots()) g_variant_builder_add(&roots, "s", root.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      m_context, g_variant_new("(ssass)", m_socket_path.c_str(), m_token.c_str(), &roots,
                               m_policy.start_page().c_str()));
  return true;
}

void CShellApp::StopWeb() {
  if (m_listen_watch != 0) g_source_remove(m_listen_watch);
  m_listen_watch = 0;
  if (m_listen_fd >= 0) close(m_listen_fd);
  m_listen_fd = -1;
  if (!m_socket_path.empty()) unlink(m_socket_path.c_str());
  if (!m_socket_folder.empty()) rmdir(m_socket_folder.c_str());
  m_socket_folder.clear();
}

gboolean CShellApp::OnAccept(gint, GIOCondition, gpointer data) {
  static_cast<CShellApp*>(data)->Accept();
  return G_SOURCE_CONTINUE;
}

void CShellApp::Accept() {
  const int fd = accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  // Only our own web processes: same user, the secret of this run.
  ucred cred{};
  socklen_t len = sizeof(cred);
  timeval timeout{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  FrameType type;
  uint32_t seq;
  std::vector<uint8_t> hello;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid() ||
      !ReadFrame(fd, &type, &seq, &hello) || type != FrameType::kHello ||
      hello.size() != m_token.size() + 8 ||
      std::memcmp(hello.data(), m_token.data(), m_token.size()) != 0) {
    close(fd);
    return;
  }
  timeval none{0, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
  guint64 page_id = 0;
  std::memcpy(&page_id, hello.data() + m_token.size(), 8);
  CBrowserWindow* window = WindowForPage(page_id);
  if (window == nullptr) {
    close(fd);
    return;
  }
  window->AdoptConnection(fd);
}

void CShellApp::AddWindow(CBrowserWindow* window) { m_windows.push_back(window); }

void CShellApp::RemoveWindow(CBrowserWindow* window) {
  std::erase(m_windows, window);
  // No window left: nothing can quit any more, so the run ends here.
  if (m_windows.empty()) Quit(0);
}

CBrowserWindow* CShellApp::WindowForPage(guint64 page_id) {
  for (CBrowserWindow* w : m_windows) {
    if (w->page_id() == page_id) return w;
  }
  return nullptr;
}

void CShellApp::ScanPluginsOnce() {
  if (m_scanned) return;
  m_scanned = true;
  char cwd[PATH_MAX];
  const std::string here = getcwd(cwd, sizeof(cwd)) ? cwd : ".";
  struct stat st {};
  const bool resource_here = stat((here + "/resource").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  ScanTrustedPluginFolder(resource_here ? here + "/plugins" : program_folder() + "/plugins");
}

bool CShellApp::StartWorker(void (*task)(void*), void* context) {
  std::lock_guard<std::mutex> lock(m_workers_mutex);
  if (m_workers_closed || CUiThread::shutting_down()) return false;
  try {
    m_workers.emplace_back(task, context);
  } catch (...) {  // no thread could be made
    return false;
  }
  return true;
}

void CShellApp::JoinWorkers() {
  // Plug-in calls the quit left running get a short while to end; one
  // that does not (a daemon that takes its time) is left to it: the
  // process ends here, without unloading the plug-in that runs it.
  if (!COffUiCall::FinishAll(kQuitCallWaitMs)) {
    fprintf(stderr, "sarvo: a plug-in call still runs; ending without waiting for it\n");
    if (!m_bundle_folder.empty()) RemoveFolderTree(m_bundle_folder);
    fflush(nullptr);
    _exit(m_exit_code);
  }
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(m_workers_mutex);
    m_workers_closed = true;
    workers.swap(m_workers);
  }
  for (std::thread& t : workers) t.join();
}

void CShellApp::Quit(int code) {
  if (m_quitting) return;
  m_quitting = true;
  m_exit_code = code;
  if (m_loop != nullptr) g_main_loop_quit(m_loop);
  EndNestedLoops();
}

uint64_t CShellApp::EnterNested(std::function<void()> end) {
  const uint64_t id = m_next_nested++;
  m_nested.emplace_back(id, std::move(end));
  return id;
}

void CShellApp::LeaveNested(uint64_t id) {
  std::erase_if(m_nested, [id](const auto& entry) { return entry.first == id; });
}

void CShellApp::EndNestedLoops() {
  // Modal dialogs that GTK runs itself (a file chooser's question whether
  // to replace a file) answer Cancel; then our own loops end, innermost
  // first. Ending a loop only marks it: each returns once the stack
  // unwinds to it, and nothing new starts (quitting() is set).
  if (gdk_display_get_default() != nullptr) {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) g_object_ref(w->data);
    for (GList* w = g_list_last(windows); w != nullptr; w = w->prev) {
      GtkWidget* widget = GTK_WIDGET(w->data);
      if (GTK_IS_DIALOG(widget) && gtk_widget_get_visible(widget) &&
          gtk_window_get_modal(GTK_WINDOW(widget))) {
        gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_CANCEL);
      }
    }
    g_list_free_full(windows, g_object_unref);
  }
  while (!m_nested.empty()) {
    std::function<void()> end = std::move(m_nested.back().second);
    m_nested.pop_back();
    if (end) end();
  }
}

int CShellApp::RunDialog(GtkDialog* dialog, int cancel_response) {
  if (m_quitting) return cancel_response;
  g_object_ref(dialog);
  const uint64_t id = EnterNested(
      [dialog, cancel_response] { gtk_dialog_response(dialog, cancel_response); });
  const int answer = gtk_dialog_run(dialog);
  LeaveNested(id);
  g_object_unref(dialog);
  return m_quitting ? cancel_response : answer;
}

int CShellApp::Run() {
  m_loop = g_main_loop_new(nullptr, FALSE);
  if (!m_quitting) g_main_loop_run(m_loop);
  g_main_loop_unref(m_loop);
  m_loop = nullptr;
  // Calls from workers fail from here on; then every remaining window
  // closes (its plug-ins released, their workers joined).
  CUiThread::Shutdown();
  std::vector<CBrowserWindow*> left = m_windows;
  for (CBrowserWindow* w : left) {
    w->AddRef();
    w->Destroy();
    w->Release();
  }
  return m_exit_code;
}

}  // namespace sarvo::shell
