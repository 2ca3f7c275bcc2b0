// The process-wide state of the shell: command line, working and bundle
// folders, the page policy, the web context with its extension, the bridge
// socket that pages connect to, the open windows, and quitting.
#ifndef SARVO_SHELL_CORE_SHELL_APP_H_
#define SARVO_SHELL_CORE_SHELL_APP_H_

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "nwk/command_line.h"
#include "nwk/trace_logger.h"
#include "shell/core/page_policy.h"

namespace sarvo::shell {

class CBrowserWindow;

class CShellApp {
 public:
  static CShellApp& Get();

  nwk::CTraceLogger& trace() { return m_trace; }
  void SetCommandLine(std::unique_ptr<nwk::CCommandLine> command_line);
  const nwk::CCommandLine* command_line() const { return m_command_line.get(); }
  std::u16string Option(const char16_t* name) const;

  const std::string& program_path() const { return m_program_path; }
  std::string program_folder() const;
  void set_bundle_folder(const std::string& folder) { m_bundle_folder = folder; }
  const std::string& bundle_folder() const { return m_bundle_folder; }

  // After the working folder is settled: the page policy, the bridge socket
  // and the web context. False when the socket cannot be made.
  bool StartWeb();
  WebKitWebContext* web_context() { return m_context; }
  CPagePolicy& policy() { return m_policy; }

  // Windows register themselves while they exist.
  void AddWindow(CBrowserWindow* window);
  void RemoveWindow(CBrowserWindow* window);
  CBrowserWindow* WindowForPage(guint64 page_id);
  const std::vector<CBrowserWindow*>& windows() const { return m_windows; }

  // Plug-in folder scan, once per process (with the ownership check as root).
  void ScanPluginsOnce();

  // A plug-in's worker thread, joined by JoinWorkers (after quit, before
  // the plug-in modules are unloaded). False while quitting. Thread-safe.
  // JoinWorkers first gives plug-in calls left running by the quit a short
  // while; when one still runs it ends the process (exit code of the quit,
  // bundle folder removed) without returning.
  bool StartWorker(void (*task)(void*), void* context);
  void JoinWorkers();

  // Ends the main loop with code; the first request wins. From a nested
  // loop too (SIGTERM while a dialog or menu is open): every nested loop
  // is ended first, so the stack unwinds to the main loop and the run ends
  // the usual way.
  void Quit(int code);
  bool quitting() const { return m_quitting; }

  // A modal loop nested in the main loop (a menu's, a dialog's) says how it
  // is ended while it runs: a quit calls every end, innermost first. Ids
  // are never 0. None should start while quitting().
  uint64_t EnterNested(std::function<void()> end);
  void LeaveNested(uint64_t id);
  // gtk_dialog_run that a quit ends: answers cancel_response at once while
  // quitting, and when a quit comes while it runs.
  int RunDialog(GtkDialog* dialog, int cancel_response);
  int Run();
  // Tears the web side down (socket folder removed).
  void StopWeb();

 private:
  CShellApp();
  static gboolean OnAccept(gint fd, GIOCondition condition, gpointer data);
  void Accept();
  void EndNestedLoops();

  nwk::CTraceLogger m_trace;
  std::unique_ptr<nwk::CCommandLine> m_command_line;
  std::string m_program_path;
  std::string m_bundle_folder;
  CPagePolicy m_policy;
  WebKitWebContext* m_context = nullptr;
  std::string m_socket_folder;
  std::string m_socket_path;
  std::string m_token;
  int m_listen_fd = -1;
  guint m_listen_watch = 0;
  std::vector<CBrowserWindow*> m_windows;
  bool m_scanned = false;
  std::mutex m_workers_mutex;
  std::vector<std::thread> m_workers;  // guarded by m_workers_mutex
  bool m_workers_closed = false;       // guarded by m_workers_mutex
  GMainLoop* m_loop = nullptr;
  std::vector<std::pair<uint64_t, std::function<void()>>> m_nested;  // innermost last
  uint64_t m_next_nested = 1;
  bool m_quitting = false;
  int m_exit_code = 0;
};

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_CORE_SHELL_APP_H_
