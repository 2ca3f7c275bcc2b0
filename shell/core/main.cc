// sarvo: the shell. Start-up in its fixed order: trace log, command line,
// working folder ("d") or bundle (checked as shell/core/startup.h says when
// root), first window, the main loop, then the
// plug-in modules unloaded in load order and the bundle folder removed.
#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <X11/Xlib.h>

#include <climits>
#include <cstdio>
#include <string>

#include "common/utf.h"
#include "nwk/plugin_manage.h"
#include "shell/core/browser_window.h"
#include "shell/core/bundle.h"
#include "shell/core/shell_app.h"
#include "shell/core/startup.h"
#include "shell/core/ui_thread.h"
#include "shell/plugins/builtin_base.h"

namespace {

using namespace sarvo::shell;

// Set once the bundle folder exists; read by the X error handler.
std::string g_bundle_folder;

int OnXIoError(Display*) {
  // The X connection is gone: GDK would end the process at once; the
  // bundle folder and the bridge socket go first.
  CShellApp::Get().StopWeb();
  if (!g_bundle_folder.empty()) RemoveFolderTree(g_bundle_folder);
  _exit(1);
}

gboolean OnSignal(gpointer data) {
  CShellApp::Get().Quit(128 + GPOINTER_TO_INT(data));
  return G_SOURCE_CONTINUE;
}

void Cleanup() {
  // Workers the plug-ins started, then the plug-in modules in load order,
  // then the bundle folder.
  CShellApp::Get().JoinWorkers();
  for (void* module : nwk::CPluginRegistry::Instance().modules()) dlclose(module);
  CWindowHandle::FreeAll();
  if (!g_bundle_folder.empty()) RemoveFolderTree(g_bundle_folder);
}

}  // namespace

int main(int argc, char** argv) {
  RegisterBuiltinPlugins();
  CShellApp& app = CShellApp::Get();
  // 1. The trace log: mask 0, no file.
  app.trace().SetMask(0);
  // 3. The command line.
  app.SetCommandLine(std::make_unique<nwk::CCommandLine>(nwk::CCommandLine::FromArgv(argc, argv)));
  // 4. Working folder or bundle; a root shell refuses what it cannot trust.
  StartupInput input;
  input.d_option = sarvo::Utf16ToUtf8(app.Option(u"d"));
  input.f_option = sarvo::Utf16ToUtf8(app.Option(u"f"));
  input.program = app.program_path();
  char cwd[PATH_MAX];
  input.current_folder = getcwd(cwd, sizeof(cwd)) ? cwd : "/";
  input.euid = geteuid();
  const StartupPlan plan = PlanStartup(input);
  if (!plan.error.empty()) {
    fprintf(stderr, "%s\n", plan.error.c_str());
    return plan.exit_code;
  }
  g_bundle_folder = plan.bundle_folder;
  app.set_bundle_folder(plan.bundle_folder);
  if (!plan.working_folder.empty() && chdir(plan.working_folder.c_str()) != 0) {
    if (geteuid() == 0 || !plan.bundle_folder.empty()) {
      fprintf(stderr, "sarvo: cannot use the folder %s\n", plan.working_folder.c_str());
      Cleanup();
      return 1;
    }
    // A user's own "d" that cannot be entered: the folder stays as the
    // process started with it, as before.
  }
  // 6. The window system: X11 first (XWayland on a Wayland desktop, where a
  // window can still place itself), else GTK's Wayland back end (a desktop
  // without X, or GDK_BACKEND=wayland); a root process gets no settings daemon
  // and no accessibility bus unless the caller asks for one (NO_AT_BRIDGE=0,
  // with a session bus of the caller's own).
  if (geteuid() == 0) {
    setenv("NO_AT_BRIDGE", "1", 0);
    setenv("GSETTINGS_BACKEND", "memory", 1);
  }
  gdk_set_allowed_backends("x11,wayland");
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "sarvo: cannot open the display\n");
    Cleanup();
    return 1;
  }
  XSetIOErrorHandler(OnXIoError);
  CUiThread::Bind();
  g_unix_signal_add(SIGTERM, OnSignal, GINT_TO_POINTER(SIGTERM));
  g_unix_signal_add(SIGINT, OnSignal, GINT_TO_POINTER(SIGINT));
  signal(SIGPIPE, SIG_IGN);
  if (!app.StartWeb()) {
    fprintf(stderr, "sarvo: cannot open the page bridge\n");
    app.StopWeb();
    Cleanup();
    return 1;
  }
  // 7. The first window, hidden until its page shows it.
  CBrowserWindow* first = CBrowserWindow::Create(u"", nullptr);
  int code = 1;
  if (first == nullptr) {
    fprintf(stderr, "sarvo: no page to show\n");
  } else {
    // 8. The main loop until quit.
    code = app.Run();
    // 9.
    first->Release();
  }
  app.StopWeb();
  // 10, 11.
  Cleanup();
  return code;
}
