// The "system" plug-in: the command line object, the administrator state
// and the elevated relaunch, languages, starting programs and documents
// with an exit notification, shortcuts as desktop entries, environment
// variables, power, lock and monitor, and the members that have no
// counterpart here (taskbar pins, the 32-bit views), which answer false.
#include "shell/plugins/system_plugin.h"

#include <dlfcn.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "common/utf.h"
#include "nwk/script_object.h"
#include "nwk/trusted_env.h"
#include "shell/core/plugin_trust.h"
#include "shell/core/shell_app.h"
#include "shell/plugins/builtin_base.h"
#include "shell/plugins/desktop_shortcut.h"
#include "shell/plugins/service_common.h"
#include "shell/plugins/system_elevation.h"

extern char** environ;

namespace sarvo::shell {

using namespace nwk;

namespace {

// A member takes an id here, a row in kMembers and a case in CSystemPlugin::Call; an id without a
// case ends in the default branch as E_NOTIMPL.
enum : DISPID {
  kReboot = -10000,
  kShutdown = -9999,
  kHiberhates = -9998,
  kSuspended = -9997,
  kCloseMonitor = -9996,
  kLockWorkStation = -9995,
  kShellExecute = -9994,
  kCreateShortcut = -9993,
  kParseShortcut = -9992,
  kGetEnvirVar = -9991,
  kExpandEnvirPath = -9990,
  kPinToTaskbar = -9989,
  kUnpinFromTaskbar = -9988,
  kRegisterDll = -9987,
  kUnregisterDll = -9986,
  kAdministrator = -9985,
  kCmdArgs = -9984,
  kSystemLanguage = -9983,
  kUserLanguage = -9982,
  kIsX64Process = -9981,
  kIsX64System = -9980,
};

const MemberEntry kMembers[] = {
    {kReboot, u"reboot", MemberKind::kMethod},
    {kShutdown, u"shutdown", MemberKind::kMethod},
    {kHiberhates, u"hiberhates", MemberKind::kMethod},
    {kSuspended, u"suspended", MemberKind::kMethod},
    {kCloseMonitor, u"closeMonitor", MemberKind::kMethod},
    {kLockWorkStation, u"lockWorkStation", MemberKind::kMethod},
    {kShellExecute, u"shellExecute", MemberKind::kMethod},
    {kCreateShortcut, u"createShortcut", MemberKind::kMethod},
    {kParseShortcut, u"parseShortcut", MemberKind::kMethod},
    {kGetEnvirVar, u"getEnvirVar", MemberKind::kMethod},
    {kExpandEnvirPath, u"expandEnvirPath", MemberKind::kMethod},
    {kPinToTaskbar, u"pinToTaskbar", MemberKind::kMethod},
    {kUnpinFromTaskbar, u"unpinFromTaskbar", MemberKind::kMethod},
    {kRegisterDll, u"registerDll", MemberKind::kMethod},
    {kUnregisterDll, u"unregisterDll", MemberKind::kMethod},
    {kAdministrator, u"administrator", MemberKind::kGetPut},
    {kCmdArgs, u"cmdArgs", MemberKind::kGet},
    {kSystemLanguage, u"systemLanguage", MemberKind::kGet},
    {kUserLanguage, u"userLanguage", MemberKind::kGet},
    {kIsX64Process, u"isX64Process", MemberKind::kGet},
    {kIsX64System, u"isX64System", MemberKind::kGet},
};

enum : DISPID {
  kGetOrgArgsCount = -9000,
  kGetOrgArg = -8999,
  kIsSwitchExist = -8998,
  kGetArgPair = -8997,
};

const MemberEntry kCmdMembers[] = {
    {kGetOrgArgsCount, u"getOrgArgsCount", MemberKind::kMethod},
    {kGetOrgArg, u"getOrgArg", MemberKind::kMethod},
    {kIsSwitchExist, u"isSwitchExist", MemberKind::kMethod},
    {kGetArgPair, u"getArgPair", MemberKind::kMethod},
};

// The buffer of the environment calls (characters, the NUL included).
constexpr size_t kEnvBuffer = 520;

// Not owned: whoever sets it keeps the object alive while calls can still reach it.
std::atomic<CSystemServices*> g_test_services{nullptr};

// Looks the pointer up on each call, so a replacement takes effect at the next lookup; a method
// that has stored the reference keeps the old one until it returns.
CSystemServices& Services() {
  static CSystemServices real;
  CSystemServices* s = g_test_services.load();
  return s ? *s : real;
}

VARIANT Null() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_NULL;
  return v;
}

std::u16string U16(const std::string& s) { return sarvo::Utf8ToUtf16(s); }
std::string U8(const std::u16string& s) { return sarvo::Utf16ToUtf8(s); }

bool IsFolder(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The program's own command line as the shell parsed it (settings
// arguments already taken out).
std::vector<std::u16string> ProgramArguments() {
  // The parsed line wins when the application has one. The fallback splits /proc/self/cmdline at
  // its NUL bytes; if that cannot be read the list is empty, without even the program name.
  if (const CCommandLine* line = CShellApp::Get().command_line()) return line->args();
  std::vector<std::u16string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(U16(arg));
  return args;
}

// %NAME% references expanded; unknown names stay as written.
std::u16string ExpandVariables(const std::u16string& text) {
  // One pass from left to right: i is the first character not copied yet, and a replaced value is
  // not searched again, so a value that holds %X% stays literal. With HOME=/root, "5%%HOME%" gives
  // "5%/root": the empty name between the first two signs keeps one %, then the second % opens
  // HOME.
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find(u'%', i);
    if (open == std::u16string::npos) {
      out.append(text, i, std::u16string::npos);
      break;
    }
    out.append(text, i, open - i);
    const size_t close = text.find(u'%', open + 1);
    if (close == std::u16string::npos) {
      out.append(text, open, std::u16string::npos);
      break;
    }
    const std::u16string name = text.substr(open + 1, close - open - 1);
    const char* value = name.empty() ? nullptr : getenv(U8(name).c_str());
    if (value != nullptr) {
      out += U16(value);
      i = close + 1;
    } else {
      // Not a variable: the first % stays and the search goes on from the
      // second one.
      out.append(text, open, close - open);
      i = close;
    }
  }
  return out;
}

// The command-line object: the program's argument list, pairs and
// switches, built once.
class CCmdArgs final : public CBuiltinPlugin {
 public:
  CCmdArgs()
      : CBuiltinPlugin(kCmdMembers, sizeof(kCmdMembers) / sizeof(kCmdMembers[0])),
        m_line(ProgramArguments()) {}

 protected:
  HRESULT Call(DISPID id, WORD, const CArgs& args, VARIANT* result) override {
    switch (id) {
      case kGetOrgArgsCount:
        if (args.count() != 0) return E_NOTIMPL;
        if (result) *result = MakeI4Variant(static_cast<int32_t>(m_line.args().size()));
        return S_OK;
      case kGetOrgArg: {
        HRESULT hr = args.Check({VT_I4});
        if (FAILED(hr)) return hr;
        // The cast turns a negative index into a large one, -1 into 4294967295, so the single
        // comparison below refuses both ends and answers null.
        const uint32_t index = static_cast<uint32_t>(args[0].lVal);
        if (result) {
          *result = index < m_line.args().size() ? MakeBstrVariant(m_line.args()[index]) : Null();
        }
        return S_OK;
      }
      case kIsSwitchExist:
      case kGetArgPair: {
        HRESULT hr = args.Check({VT_BSTR});
        if (FAILED(hr)) return hr;
        const std::u16string name = TextOf(args[0]);
        if (id == kIsSwitchExist) {
          if (result) *result = MakeBoolVariant(m_line.HasSwitch(name));
        } else if (result) {
          const std::optional<std::u16string> value = m_line.Value(name);
          *result = value ? MakeBstrVariant(*value) : Null();
        }
        return S_OK;
      }
      default:
        return E_NOTIMPL;
    }
  }

 private:
  CCommandLine m_line;
};

// What an exitCallback needs until the process ends.
struct ExitWatch {
  // The order matters: the callback was made with the plug-in's m_ui pointer, which the plug-in
  // releases in its destructor, so the callback goes while the owner reference still holds the
  // plug-in.
  ~ExitWatch() {
    callback.reset();
    if (owner) owner->Release();
  }
  std::unique_ptr<CCrossThreadCallback> callback;
  IPlugin* owner = nullptr;
};

}  // namespace

void SetSystemServicesForTest(CSystemServices* services) { g_test_services.store(services); }

// Checks arguments, reads option objects and chooses what to start; the operating-system work
// itself goes to CSystemServices, which a test can replace. The references on the core, the UI
// dispatcher and the cached command-line object last until the destructor.
class CSystemPlugin final : public CBuiltinPlugin {
 public:
  CSystemPlugin() : CBuiltinPlugin(kMembers, sizeof(kMembers) / sizeof(kMembers[0])) {}

  HRESULT Initialize(ICore* core, IWebBrowser2*) override {
    if (m_core != nullptr) return S_OK;
    m_core = core;
    if (m_core) {
      m_core->AddRef();
      m_window = m_core->GetWindowHandle();
      m_ui = UiDispatcherOf(m_core);
    }
    // Runs with or without a core and changes the environment of the whole process, so children
    // started without an explicit environment inherit these names too.
    SetFolderVariables();
    return S_OK;
  }

 protected:
  HRESULT Call(DISPID id, WORD flags, const CArgs& args, VARIANT* result) override;

 private:
  ~CSystemPlugin() override {
    if (m_cmd_args) m_cmd_args->Release();
    if (m_ui) m_ui->Release();
    if (m_core) m_core->Release();
  }

  static void SetFolderVariables();
  HRESULT Relaunch();
  bool ShellExecute(IDispatch* options);
  bool CreateShortcut(IDispatch* options);
  VARIANT ParseShortcut(const std::string& path);
  static bool CallDllExport(const std::string& path, const char* name);

  ICore* m_core = nullptr;
  IUiDispatcher* m_ui = nullptr;
  HWND m_window = nullptr;
  IDispatch* m_cmd_args = nullptr;
};

// Works out the folders of the user at the desktop, who differs from the process's user when root
// runs for somebody else, and publishes those that exist as environment variables, where
// getEnvirVar and expandEnvirPath find them.
void CSystemPlugin::SetFolderVariables() {
  CSystemServices& services = Services();
  const std::string home = services.DesktopUserHome();
  // -1 means there is no other user to act for. Otherwise the XDG variables are those of the
  // elevated process and are ignored: with the desktop user's home /home/u, STARTMENU becomes
  // /home/u/.local/share/applications.
  const bool own = services.DesktopUserId() == static_cast<uid_t>(-1);
  auto xdg = [&](const char* variable, const char* fallback) {
    const char* v = own ? getenv(variable) : nullptr;
    return v && *v == '/' ? std::string(v) : home.empty() ? std::string() : home + fallback;
  };
  const std::string data = xdg("XDG_DATA_HOME", "/.local/share");
  const std::string config = xdg("XDG_CONFIG_HOME", "/.config");
  const std::pair<const char*, std::string> folders[] = {
      {"DESKTOP", services.UserFolder("DESKTOP")},
      {"STARTMENU", data + "/applications"},
      {"STARTUP", config + "/autostart"},
      {"PROGRAMS", data + "/applications"},
      {"COMMON_DESKTOP", ""},  // no desktop shared by all users
      {"COMMON_STARTMENU", "/usr/share/applications"},
      {"COMMON_STARTUP", "/etc/xdg/autostart"},
      {"COMMON_PROGRAMS", "/usr/share/applications"},
      {"LOCALAPPDATA", data},
      {"SENDTO", ""},  // no send-to folder
      {"MYDOCUMENTS", services.UserFolder("DOCUMENTS")},
  };
  for (const auto& [name, folder] : folders) {
    if (!IsFolder(folder)) continue;  // not found: left unset
    // LOCALAPPDATA alone yields to a value already set; the other names are overwritten, so an
    // inherited value does not survive when the folder exists.
    if (std::string(name) == "LOCALAPPDATA") {
      const char* present = getenv(name);
      if (present != nullptr && *present != 0) continue;  // kept as it is
    }
    setenv(name, folder.c_str(), 1);
  }
}

HRESULT CSystemPlugin::Call(DISPID id, WORD flags, const CArgs& args, VARIANT* result) {
  const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  auto answer = [result](bool value) {
    if (result) *result = MakeBoolVariant(value);
    return S_OK;
  };
  CSystemServices& services = Services();
  switch (id) {
    case kReboot:
    case kShutdown:
    case kHiberhates:
    case kSuspended: {
      if (args.count() != 0) return E_NOTIMPL;
      const PowerAction action = id == kReboot     ? PowerAction::kReboot
                                 : id == kShutdown ? PowerAction::kPowerOff
                                 : id == kSuspended ? PowerAction::kSuspend
                                                    : PowerAction::kHibernate;
      return answer(services.Power(action));
    }
    case kCloseMonitor:
      if (args.count() != 0) return E_NOTIMPL;
      services.MonitorOff();
      if (result) {
        VariantInit(result);
        result->vt = VT_I2;
        result->iVal = -1;
      }
      return S_OK;
    case kLockWorkStation:
      if (args.count() != 0) return E_NOTIMPL;
      return answer(services.LockSession());
    case kShellExecute:
    case kCreateShortcut: {
      HRESULT hr = args.Check({VT_DISPATCH});
      if (FAILED(hr)) return hr;
      if (args[0].pdispVal == nullptr) return answer(false);
      return answer(id == kShellExecute ? ShellExecute(args[0].pdispVal)
                                        : CreateShortcut(args[0].pdispVal));
    }
    case kParseShortcut: {
      HRESULT hr = args.Check({VT_BSTR});
      if (FAILED(hr)) return hr;
      if (result) *result = ParseShortcut(U8(TextOf(args[0])));  // taken as written
      return S_OK;
    }
    case kGetEnvirVar: {
      HRESULT hr = args.Check({VT_BSTR});
      if (FAILED(hr)) return hr;
      const std::u16string name = TextOf(args[0]);
      const char* value = name.empty() ? nullptr : getenv(U8(name).c_str());
      // Unset and empty variables give the same null. The limit counts UTF-16 units: 519 still fit
      // with the NUL, 520 give null.
      const std::u16string text = value ? U16(value) : u"";
      if (result) *result = text.empty() || text.size() >= kEnvBuffer ? Null() : MakeBstrVariant(text);
      return S_OK;
    }
    case kExpandEnvirPath: {
      HRESULT hr = args.Check({VT_BSTR});
      if (FAILED(hr)) return hr;
      // Unlike getEnvirVar, an empty text comes back as an empty string; only the length, checked
      // after expansion, leads to null.
      const std::u16string text = ExpandVariables(TextOf(args[0]));
      if (result) *result = text.size() >= kEnvBuffer ? Null() : MakeBstrVariant(text);
      return S_OK;
    }
    case kPinToTaskbar:
    case kUnpinFromTaskbar: {
      HRESULT hr = args.Check({VT_BSTR});
      if (FAILED(hr)) return hr;
      return answer(false);  // no taskbar pins on this platform
    }
    case kRegisterDll:
    case kUnregisterDll: {
      HRESULT hr = args.Check({VT_BSTR});
      if (FAILED(hr)) return hr;
      const std::string path = ResolvedPath(m_core, TextOf(args[0]));
      return answer(CallDllExport(path, id == kRegisterDll ? "DllRegisterServer"
                                                          : "DllUnregisterServer"));
    }
    case kAdministrator: {
      if (!put) {
        if (args.count() != 0) return E_NOTIMPL;
        return answer(services.IsAdministrator());
      }
      HRESULT hr = args.Check({VT_BOOL});
      if (FAILED(hr)) return hr;
      // Assigning false does not give up rights, and assigning true to a process that already has
      // them does nothing; both succeed.
      if (args[0].boolVal == VARIANT_FALSE || services.IsAdministrator()) return S_OK;
      return Relaunch();
    }
    case kCmdArgs:
      if (args.count() != 0) return E_NOTIMPL;
      // Created on first use and kept. CreateBuiltin gives one reference on IPlugin,
      // QueryInterface takes another for m_cmd_args, and the first is dropped; the AddRef below is
      // the one the returned variant carries.
      if (m_cmd_args == nullptr) {
        IPlugin* object = nullptr;
        if (FAILED(CreateBuiltin<CCmdArgs>(IID_IPlugin, reinterpret_cast<void**>(&object)))) {
          return E_OUTOFMEMORY;
        }
        object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&m_cmd_args));
        object->Release();
      }
      if (result) {
        m_cmd_args->AddRef();
        *result = MakeDispatchVariant(m_cmd_args);
      }
      return S_OK;
    case kSystemLanguage:
    case kUserLanguage:
      if (args.count() != 0) return E_NOTIMPL;
      if (result) {
        *result = MakeBstrVariant(
            U16(LanguageTag(id == kSystemLanguage ? SystemLocaleName() : UserLocaleName())));
      }
      return S_OK;
    case kIsX64Process:
    case kIsX64System:
      // As the program's table has it: never a 32-bit process on a 64-bit
      // system's compatibility layer.
      if (args.count() != 0) return E_NOTIMPL;
      return answer(false);
    default:
      return E_NOTIMPL;
  }
}

// pkexec (the setting) runs the program again with its arguments only, in
// an environment without our settings; this process ends once the elevated
// copy runs. When elevation
// cannot start (no command, the password dialog dismissed, not allowed) the
// call fails with an error the page can show and the process goes on.
HRESULT CSystemPlugin::Relaunch() {
  CSystemServices& services = Services();
  const char* command = nwk::TrustedGetenv(kElevateCommandSetting);
  if (command == nullptr) command = "pkexec";
  std::string program = CShellApp::Get().program_path();
  const std::vector<std::u16string> line = ProgramArguments();
  std::vector<std::string> args;
  // Index 0 is the program's own name, which program_path replaces; starting at 1 also copes with
  // an empty list.
  for (size_t i = 1; i < line.size(); ++i) args.push_back(U8(line[i]));
  const std::vector<std::string> argv = ElevationArgv(command, program, args);
  const std::vector<std::string> env = ElevationEnvironment(environ);
  const pid_t pid = services.SpawnProgram(argv, "", &env);
  // SpawnProgram leaves the reason in errno, so it is read before another call can change it.
  if (pid < 0) return ErrnoResult(errno);
  // pkexec asks for the password, then becomes the program: wait until the
  // child runs under the program's own name or ends.
  std::string own_name;
  // The kernel cuts comm to 15 characters, but for both processes alike, so longer names still
  // compare equal. If the file cannot be read, the name test is skipped and the child's end or the
  // deadline finishes the wait.
  std::ifstream("/proc/self/comm") >> own_name;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  for (;;) {
    // Between the spawn and the exec the child still has this process's
    // name for a moment; looking only after a pause avoids taking that for
    // the elevated copy.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int status = 0;
    // WNOHANG gives 0 while the child runs, which leads on to the name check. Once it gives pid
    // the child is reaped and the number may be reused, so each path from there leaves the loop.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      if (code == 126) return E_ABORT;                     // dialog dismissed
      if (code == 127) return HresultFromErrno(EACCES);    // not authorised
      break;  // the elevated program ran and ended
    }
    std::string child_name;
    std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> child_name;
    if (!own_name.empty() && child_name == own_name) break;
    if (std::chrono::steady_clock::now() > deadline) break;
  }
  // Reached from each break but from no return: a failed spawn or a refused elevation leaves this
  // process running, the other outcomes end it.
  services.EndProcess();
  return S_OK;
}

// Takes one of two routes: an executable regular file is started directly, an address or another
// existing path goes to the opener. args and requestAdmin count on the direct route only. The pid
// of either route ends in WatchChild, and true means that the child was started, not that it
// succeeded.
bool CSystemPlugin::ShellExecute(IDispatch* options) {
  CSystemServices& services = Services();
  const std::string path = PathProperty(options, u"path", m_core);
  if (path.empty()) return false;
  const std::string folder = PathProperty(options, u"workDir", m_core);
  const std::string args = U8(StringProperty(options, u"args"));
  const bool elevate = GetBoolProperty(options, u"requestAdmin") && !services.IsAdministrator();
  // This reference and the context variant belong to the method from here on, so the failure exit
  // and the normal one both have to give them back.
  IDispatch* exit_callback = FunctionProperty(options, u"exitCallback");
  VARIANT context;
  VariantInit(&context);
  GetProperty(options, u"context", &context);

  pid_t pid = -1;
  struct stat st;
  const bool url = IsUrl(U16(path));
  // A directory can pass the X_OK test too, hence the regular-file test before it. A script
  // without its execute bit is opened as a document.
  const bool program = !url && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                       access(path.c_str(), X_OK) == 0;
  if (program) {
    std::vector<std::string> argv;
    if (elevate) {
      const char* command = nwk::TrustedGetenv(kElevateCommandSetting);
      argv.push_back(command ? command : "pkexec");
    }
    argv.push_back(path);
    bool parsed = true;
    if (!args.empty()) {
      gint argc = 0;
      gchar** list = nullptr;
      // Splits with shell quoting but runs no shell: -t "a b" becomes the two arguments -t and a
      // b, while $HOME and * stay literal. A text that does not parse, for instance with an
      // unclosed quote, leaves pid at -1 and starts nothing.
      parsed = g_shell_parse_argv(args.c_str(), &argc, &list, nullptr);
      for (gint i = 0; parsed && i < argc; ++i) argv.push_back(list[i]);
      g_strfreev(list);
    }
    if (parsed) pid = services.SpawnProgram(argv, folder);
  } else if (url || lstat(path.c_str(), &st) == 0) {
    // lstat, where the program test used stat, lets a symbolic link with a missing target through
    // to the opener too.
    pid = services.OpenDocument(path, folder);
  }
  if (pid < 0) {
    if (exit_callback) exit_callback->Release();
    VariantClear(&context);
    return false;
  }
  std::shared_ptr<ExitWatch> watch;
  if (exit_callback != nullptr) {
    // Shared, because std::function needs a copyable callable. The last copy to go releases the
    // callback and the plug-in, which the owner reference keeps alive until the child ends even if
    // script has dropped it.
    watch = std::make_shared<ExitWatch>();
    watch->callback = std::make_unique<CCrossThreadCallback>(m_ui, exit_callback, context);
    AddRef();
    watch->owner = this;
    exit_callback->Release();
  }
  VariantClear(&context);
  // Registered without a callback as well, because the watch is what reaps the child; otherwise it
  // would stay a zombie until this process ends.
  services.WatchChild(pid, [watch](uint32_t code) {
    if (!watch) return;
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_UI4;
    arg.ulVal = code;
    watch->callback->Call({arg}, CCrossThreadCallback::Context::kLast, nullptr);
  });
  return true;
}

// Writes a desktop entry at one of two places: with desktop set, by name in the user's desktop
// folder, and a dest is refused; without it, at dest, which is then required.
bool CSystemPlugin::CreateShortcut(IDispatch* options) {
  CSystemServices& services = Services();
  const std::string src = PathProperty(options, u"src", m_core);
  if (src.empty()) return false;
  ShortcutSpec spec;
  spec.target = src;
  spec.url = IsUrl(U16(src));
  spec.args = U8(StringProperty(options, u"arg"));
  const std::string dest = PathProperty(options, u"dest", m_core);
  spec.icon = PathProperty(options, u"icon", m_core);
  if (!spec.icon.empty()) {
    VARIANT index;
    VariantInit(&index);
    GetProperty(options, u"iconIndex", &index);  // freedesktop icons have no index
    VariantClear(&index);
    // Whoever reads the entry later may have another working directory, so a relative icon path is
    // anchored now: app.png in /opt/x becomes /opt/x/app.png. If getcwd fails the path stays
    // relative.
    if (spec.icon[0] != '/' && !IsUrl(U16(spec.icon))) {
      char cwd[4096];
      if (getcwd(cwd, sizeof(cwd)) != nullptr) spec.icon = std::string(cwd) + "/" + spec.icon;
    }
  }
  std::string file;
  if (GetBoolProperty(options, u"desktop")) {
    std::string name = U8(StringProperty(options, u"destName"));
    if (!dest.empty()) return false;
    if (name.empty()) {
      if (spec.url) return false;
      // The name defaults to the last part of src: /opt/app/run.sh gives the file run.sh.desktop.
      // An address has no such default, and a src that ends in a slash leaves the name empty,
      // which is refused below.
      const size_t slash = src.rfind('/');
      name = slash == std::string::npos ? src : src.substr(slash + 1);
    }
    // A slash would make the name point outside the desktop folder itself.
    if (name.empty() || name.find('/') != std::string::npos) return false;
    const std::string desktop = services.UserFolder("DESKTOP");
    if (!IsFolder(desktop)) return false;  // not made here
    file = desktop + "/" + name + ".desktop";
  } else {
    if (dest.empty()) return false;
    file = DesktopEntryPath(dest);
  }
  return WriteDesktopEntry(file, spec, services.DesktopUserId()) == 0;
}

VARIANT CSystemPlugin::ParseShortcut(const std::string& path) {
  std::string target, args;
  if (path.empty() || !ReadDesktopEntry(path, &target, &args)) return Null();
  IDispatch* object = nullptr;
  BSTR type = SysAllocString(u"object");
  const HRESULT hr = m_core ? m_core->CreateObject(type, &object) : nwk::CreateObject(type, &object);
  SysFreeString(type);
  if (FAILED(hr) || object == nullptr) return Null();
  VARIANT p = MakeBstrVariant(U16(target));
  VARIANT a = MakeBstrVariant(U16(args));
  // Once a step fails, ok skips the later ones, but the loop still frees bname and the code after
  // it clears both variants, so cleanup does not depend on success.
  bool ok = true;
  for (auto& [name, value] : {std::pair{u"path", &p}, {u"args", &a}}) {
    LPOLESTR n = const_cast<LPOLESTR>(name);
    DISPID member = 0;
    IDispatchEx* ex = nullptr;
    BSTR bname = SysAllocString(name);
    if (SUCCEEDED(object->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&ex)))) {
      // fdexNameEnsure adds the member if the new object lacks it; the fallback for a plain
      // IDispatch can only find names that exist already.
      ok = ok && SUCCEEDED(ex->GetDispID(bname, fdexNameEnsure, &member));
      ex->Release();
    } else {
      ok = ok && SUCCEEDED(object->GetIDsOfNames(IID_NULL, &n, 1, LOCALE_USER_DEFAULT, &member));
    }
    SysFreeString(bname);
    ok = ok && SUCCEEDED(PutProperty(object, member, *value));
  }
  VariantClear(&p);
  VariantClear(&a);
  if (!ok) {
    object->Release();
    return Null();
  }
  // The reference from creation moves to the caller inside the variant, so there is no Release on
  // this path.
  return MakeDispatchVariant(object);
}

bool CSystemPlugin::CallDllExport(const std::string& path, const char* name) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string why;
  // Has to come before dlopen, because loading a library already runs its constructors.
  if (!IsTrustedPluginFile(path, geteuid(), &why)) return false;  // root loads root's files only
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return false;
  using Export = HRESULT (*)();
  auto function = reinterpret_cast<Export>(dlsym(module, name));
  // Only S_OK counts: a missing export, or another success code such as S_FALSE, answers false.
  const bool ok = function != nullptr && function() == S_OK;
  dlclose(module);
  return ok;
}

HRESULT CreateSystemPlugin(REFIID riid, void** object) {
  return CreateBuiltin<CSystemPlugin>(riid, object);
}

}  // namespace sarvo::shell
