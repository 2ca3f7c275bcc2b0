// The "system" plug-in through IDispatch: member rules, the command-line
// object, environment and folder variables, languages, programs and
// documents started with an argv (exit codes back on the UI thread), the
// elevated relaunch against a recording command, shortcuts as desktop
// entries, registration exports, and power and lock against a logind
// stand-in on a private bus.
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "common/utf.h"
#include "nwk/command_line.h"
#include "nwk/dispatch.h"
#include "shell/core/shell_app.h"
#include "shell/plugins/file_transfer.h"
#include "shell/plugins/system_elevation.h"
#include "shell/plugins/system_plugin.h"
#include "tests/shell/service_test_support.h"

// Drives the plug-in by member name through IDispatch, as a page would, and judges it by what
// reaches the outside: argument files written by small shell scripts, desktop entries on disk,
// callbacks, and the log of a mock D-Bus service. The fixture first fixes the process-wide state
// the plug-in reads (the services object, the command line and the environment) and only then
// creates the plug-in; teardown releases it before that state goes away. Child processes report
// through marker files or the main loop, so tests keep pumping until a result or a deadline
// arrives.
extern char** environ;

namespace sarvo::test {
namespace {

using namespace nwk;
using shell::CreateSystemPlugin;
using shell::CShellApp;

// Environment changes undone at the end of a test.
class EnvGuard {
 public:
  // Saving comes before the change; in the other order the guard would record the test's own value
  // as the one to restore.
  void Set(const std::string& name, const std::string& value) {
    Save(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    unsetenv(name.c_str());
  }
  // A variable that did not exist before is removed again instead of being set to an empty string,
  // since code under test may tell the two apart.
  ~EnvGuard() {
    for (auto& [name, value] : m_saved) {
      if (value.first) {
        setenv(name.c_str(), value.second.c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // Only the first value seen for a name is kept. A test that sets SARVO_ELEVATE_COMMAND four
  // times still gets back the value from before the first change, not the third one.
  void Save(const std::string& name) {
    if (m_saved.count(name)) return;
    const char* v = getenv(name.c_str());
    // The text is copied into a string because the pointer from getenv may stop being valid once
    // setenv or unsetenv changes that variable.
    m_saved[name] = {v != nullptr, v ? v : ""};
  }
  // Name to (was set, old value); the flag separates an unset variable from one set to an empty
  // string.
  std::map<std::string, std::pair<bool, std::string>> m_saved;
};

// Services whose administrator answer is set by the test and whose end of
// the process is only recorded.
class TestServices final : public shell::CSystemServices {
 public:
  bool IsAdministrator() override { return administrator; }
  void EndProcess() override { ++ended; }
  bool administrator = false;
  // Counts the requests to end the process, so a test can check that a relaunch would have ended
  // this instance exactly once while the test runner itself goes on.
  int ended = 0;
};

// Splits at NUL bytes, so arguments may hold spaces or newlines: the bytes "one\0two three\0" give
// two entries, and the final NUL adds no empty third one. A missing file gives an empty list, just
// like a program started without arguments.
std::vector<std::string> ReadArgs(const std::string& path) {
  std::vector<std::string> args;
  std::ifstream in(path, std::ios::binary);
  std::string a;
  while (std::getline(in, a, '\0')) args.push_back(a);
  return args;
}

std::string Trimmed(const std::string& s) {
  std::string t = s;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

// Base for the plug-in tests. It owns one reference to the plug-in under test and the objects that
// stand in for process-wide state. Members outlive TearDown, so m_env puts the environment back
// only after the plug-in has been released.
class SystemPluginTest : public ServiceFixture {
 protected:
  void SetUp() override {
    chmod(m_tmp.path().c_str(), 0755);  // the opener runs as another user
    m_rec = Path("rec");
    mkdir(m_rec.c_str(), 0777);
    // mkdir's mode is cut by the umask (0777 with umask 022 gives 0755), so the mode is set again;
    // otherwise a script running under another uid could not write its record here.
    chmod(m_rec.c_str(), 0777);
    // The services object is a member of this fixture and is installed as a bare pointer, so
    // TearDown has to clear it before the fixture is destroyed.
    shell::SetSystemServicesForTest(&m_services);
    // Starts from the real answer, so the same tests run as root or as a normal user; tests about
    // elevation set it to false themselves.
    m_services.administrator = geteuid() == 0;
    // Seven arguments, indexes 0 to 6. Other tests depend on this exact list: the command-line
    // object is checked against its count and pairs, and the relaunch test against the order of
    // what follows prog.exe.
    CShellApp::Get().SetCommandLine(std::make_unique<CCommandLine>(std::vector<std::u16string>{
        u"prog.exe", u"-trace", u"a=b", u"/x", u"y", u"z", u"with space"}));
    // A known set of settings: the test's own SARVO_* variables go aside.
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      // Names are only collected here and unset after the loop, because unsetenv moves the entries
      // of environ and a removal during the walk could skip the next one.
      if (entry.compare(0, 6, "SARVO_") == 0) m_saved_settings.push_back(entry.substr(0, entry.find('=')));
    }
    for (const std::string& name : m_saved_settings) m_env.Unset(name);
    m_env.Unset("PKEXEC_UID");
    m_env.Unset("SUDO_UID");
    // Created last, because making the plug-in already reads the environment to fill in the folder
    // variables.
    m_system = MakePlugin(CreateSystemPlugin, &m_core);
    ASSERT_NE(m_system, nullptr);
  }
  void TearDown() override {
    // Released while the test services and the command line are still installed, so nothing the
    // plug-in does on its way out meets cleared state.
    if (m_system) m_system->Release();
    shell::SetSystemServicesForTest(nullptr);
    CShellApp::Get().SetCommandLine(nullptr);
  }
  // A script that records its arguments (NUL-separated), uid and working
  // folder under rec/NAME, then exits with code.
  std::string Recorder(const std::string& name, int code) {
    const std::string path = Path(name + ".sh");
    const std::string out = m_rec + "/" + name;
    std::ofstream f(path);
    // The output file is emptied first, so it exists even when no argument was passed. The .done
    // marker is touched last: once it is there, the arguments, uid, folder and environment files
    // are complete, which is why tests wait for .done and not for the files themselves.
    f << "#!/bin/sh\n: > '" << out << "'\nfor a in \"$@\"; do printf '%s\\0' \"$a\" >> '" << out
      << "'; done\nid -u > '" << out << ".uid'\npwd > '" << out << ".pwd'\nenv > '" << out
      << ".env'\ntouch '" << out << ".done'\nexit " << code << "\n";
    // Closing flushes the text; a program started before that could run a partial script.
    f.close();
    // The execute bit matters beyond running the script: shellExecute starts an executable file
    // directly but hands a file without the bit to the opener.
    chmod(path.c_str(), 0755);
    return path;
  }
  // Polls for the file and pumps between checks, so queued calls and child watches go on being
  // served during the wait. Returns false after the deadline, leaving the failure to the caller's
  // assertion.
  bool WaitFor(const std::string& path, int seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (access(path.c_str(), F_OK) == 0) return true;
      Pump();
    }
    return false;
  }
  // The UI thread's turn: queued calls and the main context's child watches.
  void Pump() {
    // Passing FALSE keeps the iteration from blocking: it runs the sources that are ready and
    // returns even if no child has ended yet. GLib child watches are dispatched only from such an
    // iteration, so without it exit callbacks would not arrive.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    m_ui.Pump(10);
  }
  // For members that report refusal as a boolean. The call itself must succeed and give VT_BOOL,
  // so a false result here means the plug-in answered false, not that the call failed with an
  // error code.
  bool Bool(const char16_t* member, std::vector<VARIANT> args) {
    Value r;
    EXPECT_EQ(CallMember(m_system, member, std::move(args), &r.v), S_OK) << Utf16ToUtf8(member);
    EXPECT_EQ(r.vt(), VT_BOOL) << Utf16ToUtf8(member);
    return r.IsTrue();
  }

  TestServices m_services;
  EnvGuard m_env;
  // Names only; the values are held by m_env, which restores them.
  std::vector<std::string> m_saved_settings;
  std::string m_rec;
  IDispatch* m_system = nullptr;
};

TEST_F(SystemPluginTest, MemberRules) {
  Value r;
  // Member names are case-sensitive: reboot exists, Reboot does not.
  EXPECT_EQ(CallMember(m_system, u"Reboot", {}, &r.v), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(CallMember(m_system, u"administrator", {}, &r.v), E_NOTIMPL);  // a get as a method
  EXPECT_EQ(CallMember(m_system, u"reboot", {}, &r.v, DISPATCH_PROPERTYGET), E_NOTIMPL);
  // A wrong number of arguments gives E_NOTIMPL, while the right number with a wrong type gives
  // E_INVALIDARG, as the next lines show.
  EXPECT_EQ(CallMember(m_system, u"reboot", {I4(1)}, &r.v), E_NOTIMPL);
  EXPECT_EQ(CallMember(m_system, u"parseShortcut", {I4(1)}, &r.v), E_INVALIDARG);
  EXPECT_EQ(CallMember(m_system, u"getEnvirVar", {B(true)}, &r.v), E_INVALIDARG);
  EXPECT_EQ(CallMember(m_system, u"shellExecute", {S("/bin/true")}, &r.v), E_INVALIDARG);
  EXPECT_EQ(CallMember(m_system, u"createShortcut", {S("x")}, &r.v), E_INVALIDARG);
  // The property takes a real boolean; the integer 1 is not converted to true.
  EXPECT_EQ(PutMember(m_system, u"administrator", I4(1)), E_INVALIDARG);
  EXPECT_EQ(CallMember(m_system, u"shellExecute", {}, &r.v), E_NOTIMPL);
  // closeMonitor answers the 16-bit -1, not a boolean.
  ASSERT_EQ(CallMember(m_system, u"closeMonitor", {}, &r.v), S_OK);
  EXPECT_EQ(r.vt(), VT_I2);
  EXPECT_EQ(r.v.iVal, -1);
  for (const char16_t* name : {u"isX64Process", u"isX64System"}) {
    Value v;
    ASSERT_EQ(GetMember(m_system, name, &v.v), S_OK);
    EXPECT_TRUE(v.IsFalse());
  }
  // Pinning answers false even for a program that exists, so a page can tell it had no effect
  // without handling an error.
  EXPECT_FALSE(Bool(u"pinToTaskbar", {S("/bin/true")}));
  EXPECT_FALSE(Bool(u"unpinFromTaskbar", {S("/bin/true")}));
  Value admin;
  ASSERT_EQ(GetMember(m_system, u"administrator", &admin.v), S_OK);
  EXPECT_EQ(admin.IsTrue(), m_services.administrator);
}

TEST_F(SystemPluginTest, CommandLineObject) {
  Value a, b;
  ASSERT_EQ(GetMember(m_system, u"cmdArgs", &a.v), S_OK);
  ASSERT_EQ(GetMember(m_system, u"cmdArgs", &b.v), S_OK);
  ASSERT_EQ(a.vt(), VT_DISPATCH);
  EXPECT_EQ(a.v.pdispVal, b.v.pdispVal);  // one object
  IDispatch* cmd = a.v.pdispVal;
  Value n;
  ASSERT_EQ(CallMember(cmd, u"getOrgArgsCount", {}, &n.v), S_OK);
  EXPECT_EQ(n.v.lVal, 7);
  EXPECT_EQ(CallMember(cmd, u"getOrgArgsCount", {}, &n.v, DISPATCH_PROPERTYGET), E_NOTIMPL);
  Value pair;
  // The name is given without its prefix: x matches the argument /x, and the argument after it, y,
  // is the value.
  CallMember(cmd, u"getArgPair", {S("x")}, &pair.v);
  EXPECT_EQ(pair.Utf8(), "y");
  // The prefix on the requested name is dropped and case is ignored, so -A finds a=b and gives the
  // part after the equals sign.
  CallMember(cmd, u"getArgPair", {S("-A")}, &pair.v);
  EXPECT_EQ(pair.Utf8(), "b");
  CallMember(cmd, u"getArgPair", {S("nope")}, &pair.v);
  EXPECT_EQ(pair.vt(), VT_NULL);
  // The argument was given as -trace, yet it is found with no prefix and with either prefix; z has
  // none on the command line and counts as a switch too.
  for (const char* name : {"trace", "-trace", "/trace", "z"}) {
    Value sw;
    CallMember(cmd, u"isSwitchExist", {S(name)}, &sw.v);
    EXPECT_TRUE(sw.IsTrue()) << name;
  }
  Value arg;
  CallMember(cmd, u"getOrgArg", {I4(0)}, &arg.v);
  EXPECT_EQ(arg.Utf8(), "prog.exe");
  CallMember(cmd, u"getOrgArg", {I4(6)}, &arg.v);
  EXPECT_EQ(arg.Utf8(), "with space");
  // The first index below and the first above the valid range 0 to 6; both give null and not an
  // error.
  for (int index : {-1, 7}) {
    Value none;
    CallMember(cmd, u"getOrgArg", {I4(index)}, &none.v);
    EXPECT_EQ(none.vt(), VT_NULL) << index;
  }
  // The index must be an integer variant; a double is refused even when its value, 0, would be a
  // valid index.
  EXPECT_EQ(CallMember(cmd, u"getOrgArg", {R8(0)}, &arg.v), E_INVALIDARG);
}

TEST_F(SystemPluginTest, EnvironmentVariables) {
  m_env.Set("SYS_TEST_A", "alpha");
  m_env.Set("SYS_TEST_EMPTY", "");
  // 520 characters plus the terminating NUL need 521, one more than the buffer holds.
  m_env.Set("SYS_TEST_LONG", std::string(520, 'x'));
  m_env.Unset("SYS_TEST_MISSING");
  struct {
    const char* name;
    const char* value;  // null: null result
  } vars[] = {{"SYS_TEST_A", "alpha"},
              {"SYS_TEST_EMPTY", nullptr},
              {"SYS_TEST_MISSING", nullptr},
              {"SYS_TEST_LONG", nullptr},  // does not fit the 520-character buffer
              {"", nullptr}};
  // An empty variable and a missing one look the same to the page: both give null.
  for (const auto& v : vars) {
    Value r;
    ASSERT_EQ(CallMember(m_system, u"getEnvirVar", {S(v.name)}, &r.v), S_OK);
    if (v.value) {
      EXPECT_EQ(r.Utf8(), v.value) << v.name;
    } else {
      EXPECT_EQ(r.vt(), VT_NULL) << v.name;
    }
  }
  struct {
    const char* in;
    const char* out;
  } expansions[] = {
      {"%SYS_TEST_A%/x", "alpha/x"},
      {"a%SYS_TEST_MISSING%b", "a%SYS_TEST_MISSING%b"},
      {"100% %SYS_TEST_A%", "100% alpha"},
      {"%%SYS_TEST_A%%", "%alpha%"},
      {"%SYS_TEST_A", "%SYS_TEST_A"},
  };
  // A % that does not open a known name is kept and the scan goes on from the next %. In "100%
  // %SYS_TEST_A%" the first pair encloses only a space, so that % stays and the second one starts
  // the real name. In the doubled case the empty name leaves one % on either side of alpha.
  for (const auto& e : expansions) {
    Value r;
    CallMember(m_system, u"expandEnvirPath", {S(e.in)}, &r.v);
    EXPECT_EQ(r.Utf8(), e.out) << e.in;
  }
  Value too_long;
  // The limit applies to the expanded text: the input is short, but its result has 520 characters.
  CallMember(m_system, u"expandEnvirPath", {S("%SYS_TEST_LONG%")}, &too_long.v);
  EXPECT_EQ(too_long.vt(), VT_NULL);
}

TEST_F(SystemPluginTest, FolderVariablesAndLanguages) {
  const std::string home = Path("home");
  for (const char* d : {"", "/Desktop", "/Docs", "/.local", "/.local/share",
                        "/.local/share/applications", "/.config", "/.config/autostart"}) {
    // mkdir creates one level at a time, so the list has parents before children; the empty first
    // entry creates the home folder itself.
    mkdir((home + d).c_str(), 0755);
  }
  WriteFile(home + "/.config/user-dirs.dirs", "# written by xdg-user-dirs-update\n"
                                              "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  m_env.Set("HOME", home);
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "DESKTOP", "MYDOCUMENTS", "STARTUP",
                        "COMMON_DESKTOP", "SENDTO"}) {
    // Variables that already have a value are left alone, as LOCALAPPDATA shows below, and the
    // fixture's own plug-in may have filled some of these. They must be cleared for the new
    // instance to set them from the test's home folder.
    m_env.Unset(v);
  }
  m_env.Set("LOCALAPPDATA", "/kept");
  IDispatch* fresh = MakePlugin(CreateSystemPlugin, &m_core);  // sets them at initialisation
  fresh->Release();
  const std::pair<const char*, std::string> expected[] = {
      {"DESKTOP", home + "/Desktop"},
      {"MYDOCUMENTS", home + "/Docs"},
      {"STARTUP", home + "/.config/autostart"},
      {"PROGRAMS", home + "/.local/share/applications"},
      {"LOCALAPPDATA", "/kept"},
  };
  for (const auto& [name, value] : expected) {
    const char* v = getenv(name);
    EXPECT_EQ(v ? v : "<unset>", value) << name;
    m_env.Unset(name);
  }
  // A folder without a counterpart here leaves its variable unset; it does not become an empty
  // string.
  EXPECT_EQ(getenv("COMMON_DESKTOP"), nullptr);
  EXPECT_EQ(getenv("SENDTO"), nullptr);

  struct {
    const char* locale;
    const char* tag;
  } tags[] = {{"zh_CN.UTF-8", "zh-CN"}, {"en_US", "en-US"},       {"de_DE@euro", "de-DE"},
              {"sr_RS.UTF-8@latin", "sr-RS"}, {"C", ""},         {"POSIX", ""},
              {"en", ""},                     {"C.UTF-8", ""}};
  // A tag needs both a language and a region, and whatever follows the dot or the at sign is
  // dropped: sr_RS.UTF-8@latin gives sr-RS, while en and C.UTF-8 have no region and give an empty
  // tag.
  for (const auto& t : tags) EXPECT_EQ(shell::LanguageTag(t.locale), t.tag) << t.locale;
  // LC_ALL and LC_MESSAGES take precedence over LANG, so a value inherited from the machine would
  // hide the one set here.
  m_env.Unset("LC_ALL");
  m_env.Unset("LC_MESSAGES");
  m_env.Set("LANG", "fr_FR.UTF-8");
  Value lang;
  ASSERT_EQ(GetMember(m_system, u"userLanguage", &lang.v), S_OK);
  EXPECT_EQ(lang.Utf8(), "fr-FR");
  ASSERT_EQ(GetMember(m_system, u"systemLanguage", &lang.v), S_OK);
  // Only the type is checked, because the system language depends on the machine running the test.
  EXPECT_EQ(lang.vt(), VT_BSTR);
}

TEST_F(SystemPluginTest, ShellExecuteProgramsWithAnArgvAndExitCodes) {
  const std::string program = Recorder("prog", 7);
  mkdir(Path("work").c_str(), 0755);
  CallbackRecorder exit_callback;
  IDispatch* options = MakeOptions({{u"path", S(program)},
                                    {u"args", S("one 'two three' \"$HOME\" ;rm -rf x")},
                                    {u"workDir", S("work")},  // relative: against the page
                                    {u"exitCallback", D(&exit_callback)},
                                    {u"context", S("ctx")}});
  Value r;
  ASSERT_EQ(CallMember(m_system, u"shellExecute", {D(options)}, &r.v), S_OK);
  options->Release();
  EXPECT_TRUE(r.IsTrue());
  // One deadline covers both waits in this test: for the callback to arrive and, later, for its
  // reference to be dropped.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (exit_callback.count() == 0 && std::chrono::steady_clock::now() < deadline) Pump();
  ASSERT_EQ(exit_callback.count(), 1u);
  EXPECT_TRUE(exit_callback.AllOnThread(std::this_thread::get_id()));
  Value code, ctx;
  code.v = exit_callback.Arg(0, 0);
  ctx.v = exit_callback.Arg(0, 1);
  EXPECT_EQ(code.vt(), VT_UI4);
  EXPECT_EQ(code.v.ulVal, 7u);
  EXPECT_EQ(ctx.Utf8(), "ctx");
  // No shell: quotes group, nothing is expanded or run.
  EXPECT_EQ(ReadArgs(m_rec + "/prog"),
            (std::vector<std::string>{"one", "two three", "$HOME", ";rm", "-rf", "x"}));
  EXPECT_EQ(Trimmed(ReadFileOr(m_rec + "/prog.pwd")), Path("work"));
  while (exit_callback.refs() > 1 && std::chrono::steady_clock::now() < deadline) Pump();
  // The recorder lives on this test's stack and starts with one reference of its own. Coming back
  // to 1 shows that the plug-in holds none, so nothing can call into it after the test returns.
  EXPECT_EQ(exit_callback.refs(), 1u) << "the watch let the callback go";

  // Without a callback the child is still reaped; an empty path starts
  // nothing; a missing file is refused; unbalanced quotes are refused.
  options = MakeOptions({{u"path", S(program)}});
  EXPECT_TRUE(Bool(u"shellExecute", {D(options)}));
  options->Release();
  // In turn: an empty path, a path that does not exist, and a valid program with an unclosed
  // quote. All three answer false.
  for (auto& [path, args] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {Path("missing"), ""}, {program, "'open"}}) {
    options = MakeOptions({{u"path", S(path)}, {u"args", S(args)}});
    EXPECT_FALSE(Bool(u"shellExecute", {D(options)})) << path << " " << args;
    options->Release();
  }
}

TEST_F(SystemPluginTest, DocumentsAndUrlsOpenAsTheDesktopUserNeverRoot) {
  m_env.Set("SARVO_URL_OPENER", Recorder("opener", 0));
  // Names the user behind a root session. When the suite runs as root the opener must switch to
  // this uid; otherwise it keeps the uid of the test process, and the check below covers both
  // cases.
  m_env.Set("SUDO_UID", "65534");
  // The space, the ampersand and the quotes would be split or interpreted by a shell or an
  // argument parser; the opener must get the URL as one unchanged argument.
  const std::string url = "https://example.org/a b?x=1&y='2'";
  IDispatch* options = MakeOptions({{u"path", S(url)}});
  EXPECT_TRUE(Bool(u"shellExecute", {D(options)}));
  options->Release();
  ASSERT_TRUE(WaitFor(m_rec + "/opener.done"));
  EXPECT_EQ(ReadArgs(m_rec + "/opener"), std::vector<std::string>{url});  // unchanged
  const std::string uid = Trimmed(ReadFileOr(m_rec + "/opener.uid"));
  EXPECT_EQ(uid, geteuid() == 0 ? "65534" : std::to_string(geteuid()));
  // A document (not executable) goes to the opener as well.
  unlink((m_rec + "/opener.done").c_str());
  WriteFile(Path("doc.txt"), "text");
  chmod(Path("doc.txt").c_str(), 0644);
  options = MakeOptions({{u"path", S("doc.txt")}});
  EXPECT_TRUE(Bool(u"shellExecute", {D(options)}));
  options->Release();
  ASSERT_TRUE(WaitFor(m_rec + "/opener.done"));
  // The relative name reaches the opener as a full path, resolved against the page's folder.
  EXPECT_EQ(ReadArgs(m_rec + "/opener"), std::vector<std::string>{Path("doc.txt")});
}

TEST_F(SystemPluginTest, RequestAdminRunsThroughTheElevationCommand) {
  // Forces the path of a user without administrator rights even when the suite itself runs as
  // root.
  m_services.administrator = false;
  m_env.Set("SARVO_ELEVATE_COMMAND", Recorder("elevate", 0));
  const std::string program = Recorder("prog", 0);
  IDispatch* options = MakeOptions(
      {{u"path", S(program)}, {u"args", S("--a 'b c'")}, {u"requestAdmin", B(true)}});
  EXPECT_TRUE(Bool(u"shellExecute", {D(options)}));
  options->Release();
  ASSERT_TRUE(WaitFor(m_rec + "/elevate.done"));
  // The elevation command gets the program as its first argument, followed by the argument string
  // already split: --a 'b c' becomes two arguments, without the quotes.
  EXPECT_EQ(ReadArgs(m_rec + "/elevate"), (std::vector<std::string>{program, "--a", "b c"}));
}

TEST_F(SystemPluginTest, ElevatedRelaunchPassesAnArgvAndReportsFailures) {
  m_services.administrator = false;
  const std::string command = Recorder("relaunch", 0);
  m_env.Set("SARVO_ELEVATE_COMMAND", command);
  // What a program of the user's could have planted: none of it may reach
  // the root instance, neither as an argument nor in the environment.
  const std::vector<std::pair<std::string, std::string>> planted{
      {"SARVO_STATE_DIR", "/run/state dir"}, {"SARVO_WEBEXT_DIR", Path("webext")},
      {"SARVO_DRIVER_DIR", Path("drivers")}, {"SARVO_GROUP", "users"},
      {"TMPDIR", Path("tmp")}, {"XDG_CONFIG_HOME", Path("config")}};
  for (const auto& [name, value] : planted) m_env.Set(name, value);
  m_env.Set("SARVO_ELEVATION_KEEP_TEST", "kept");  // any SARVO_* name goes too
  m_env.Set("LANG_ELEVATION_TEST", "kept");        // others stay (pkexec decides)
  ASSERT_EQ(PutMember(m_system, u"administrator", B(true)), S_OK);
  // After a successful relaunch this instance asks to end; the test services only count the
  // request.
  EXPECT_EQ(m_services.ended, 1);
  // The program and its arguments as they were (one with a space stays
  // one); nothing else.
  EXPECT_EQ(ReadArgs(m_rec + "/relaunch"),
            (std::vector<std::string>{CShellApp::Get().program_path(), "-trace", "a=b", "/x", "y",
                                      "z", "with space"}));
  ASSERT_TRUE(WaitFor(m_rec + "/relaunch.done"));
  const std::string env = ReadFileOr(m_rec + "/relaunch.env");
  EXPECT_NE(env.find("LANG_ELEVATION_TEST=kept"), std::string::npos) << env;
  std::istringstream lines(env);
  for (std::string line; std::getline(lines, line);) {
    const std::string name = line.substr(0, line.find('='));
    // compare with a length of 6 is fine for shorter names too: it then compares the whole name,
    // which cannot equal the prefix.
    EXPECT_NE(name.compare(0, 6, "SARVO_"), 0) << line;
    for (const char* other : {"TMPDIR", "XDG_CONFIG_HOME", "HOME", "XDG_RUNTIME_DIR"}) {
      EXPECT_NE(name, other) << line;
    }
  }
  // Elevation that cannot start: an error for the page, the process goes on.
  m_env.Set("SARVO_ELEVATE_COMMAND", Recorder("dismissed", 126));
  // pkexec exits with 126 when the user dismisses the authentication dialog, which becomes
  // E_ABORT; 127 means authorization was not obtained and becomes the access error below.
  EXPECT_EQ(PutMember(m_system, u"administrator", B(true)), E_ABORT);
  m_env.Set("SARVO_ELEVATE_COMMAND", Recorder("refused", 127));
  EXPECT_EQ(PutMember(m_system, u"administrator", B(true)), HresultFromErrno(EACCES));
  m_env.Set("SARVO_ELEVATE_COMMAND", Path("no-such-command"));
  EXPECT_EQ(PutMember(m_system, u"administrator", B(true)), HresultFromErrno(ENOENT));
  // Still 1 from the first relaunch: none of the three failed attempts asked this process to end.
  EXPECT_EQ(m_services.ended, 1);
  // false, or already administrator: nothing happens.
  EXPECT_EQ(PutMember(m_system, u"administrator", B(false)), S_OK);
  m_services.administrator = true;
  m_env.Set("SARVO_ELEVATE_COMMAND", command);
  // Removes the record of the first relaunch, so that finding the file afterwards could only mean
  // the command had run again.
  unlink((m_rec + "/relaunch").c_str());
  EXPECT_EQ(PutMember(m_system, u"administrator", B(true)), S_OK);
  EXPECT_FALSE(Exists(m_rec + "/relaunch"));
  EXPECT_EQ(m_services.ended, 1);
}

TEST(SystemElevationTest, TheRelaunchCarriesNoSettings) {
  // An argument that merely looks like a setting, SARVO_A=1, is passed on as a plain argument;
  // only the environment is filtered.
  EXPECT_EQ(shell::ElevationArgv("pkexec", "/usr/bin/sarvo", {"-d", "/x", "SARVO_A=1"}),
            (std::vector<std::string>{"pkexec", "/usr/bin/sarvo", "-d", "/x", "SARVO_A=1"}));
  const char* env[] = {"SARVO_WEBEXT_DIR=/home/u/x", "SARVO_DRIVER_DIR=/home/u/d", "TMPDIR=/home/u",
                       "HOME=/home/u", "XDG_CONFIG_HOME=/home/u/.c", "XDG_RUNTIME_DIR=/run/user/1",
                       "DISPLAY=:0", "SARVOX=1", "LANG=C", nullptr};
  // The prefix includes the underscore, so SARVOX=1 stays. The remaining entries keep their order.
  EXPECT_EQ(shell::ElevationEnvironment(env),
            (std::vector<std::string>{"DISPLAY=:0", "SARVOX=1", "LANG=C"}));
}

TEST_F(SystemPluginTest, ShortcutsAreValidDesktopEntries) {
  const std::string validator = "/usr/bin/desktop-file-validate";
  const bool can_validate = access(validator.c_str(), X_OK) == 0;
  auto validate = [&](const std::string& file) {
    // Without the validator this returns the same word that ok is set to below, so the comparison
    // holds and the rest of the test still runs.
    if (!can_validate) return std::string("skipped");
    const std::string command = validator + " '" + file + "' 2>&1";
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof(buf), p)) out += buf;
    const int status = pclose(p);
    // The tool must exit with 0 and print nothing; since stderr is merged into the output, a mere
    // warning also counts as a failure and its text is returned for the message.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.empty() ? std::string("ok") : out;
  };
  const std::string ok = can_validate ? "ok" : "skipped";
  struct Case {
    const char* what;
    std::string src, arg, dest;
    std::string file;  // the entry written; empty: false
    std::string path, args;  // parsed back
  } cases[] = {
      {"program with arguments", "/opt/my app/run", "--x 'a b' 50% $HOME \"q\"", Path("link"),
       Path("link.desktop"), "/opt/my app/run", "--x 'a b' 50% '$HOME' q"},
      {"ending kept, in lower case", "/usr/bin/env", "", Path("Keep.DESKTOP"), Path("Keep.desktop"),
       "/usr/bin/env", ""},
      {"windows ending", "/usr/bin/env", "", Path("win.lnk"), Path("win.desktop"), "/usr/bin/env",
       ""},
      {"url", "https://example.org/?a=1", "", Path("site.url"), Path("site.desktop"),
       "https://example.org/?a=1", ""},
      {"relative target against the page", "bin/tool", "", Path("rel"), Path("rel.desktop"),
       Path("bin/tool"), ""},
      {"no source", "", "", Path("none"), "", "", ""},
      {"no destination", "/usr/bin/env", "", "", "", "", ""},
      {"unbalanced quotes", "/usr/bin/env", "'a", Path("bad"), "", "", ""},
  };
  for (const Case& c : cases) {
    IDispatch* options = MakeOptions({{u"src", S(c.src)}, {u"arg", S(c.arg)}, {u"dest", S(c.dest)}});
    // An empty expected file name marks a case that must be refused.
    EXPECT_EQ(Bool(u"createShortcut", {D(options)}), !c.file.empty()) << c.what;
    options->Release();
    if (c.file.empty()) continue;
    EXPECT_EQ(validate(c.file), ok) << c.what << "\n" << ReadFileOr(c.file);
    Value parsed;
    ASSERT_EQ(CallMember(m_system, u"parseShortcut", {S(c.file)}, &parsed.v), S_OK);
    ASSERT_EQ(parsed.vt(), VT_DISPATCH) << c.what;
    Value path, args;
    GetProperty(parsed.v.pdispVal, u"path", &path.v);
    GetProperty(parsed.v.pdispVal, u"args", &args.v);
    EXPECT_EQ(path.Utf8(), c.path) << c.what;
    // The arguments come back with equivalent quoting, not as the original text: $HOME returns as
    // '$HOME' and "q" as q, while 50% survives the round trip unchanged.
    EXPECT_EQ(args.Utf8(), c.args) << c.what;
  }
  // Not an entry: null.
  WriteFile(Path("plain.txt"), "hello");
  Value none;
  CallMember(m_system, u"parseShortcut", {S(Path("plain.txt"))}, &none.v);
  EXPECT_EQ(none.vt(), VT_NULL);
  // An entry name that is a link to elsewhere is replaced, never written
  // through.
  WriteFile(Path("victim"), "untouched");
  symlink(Path("victim").c_str(), Path("trap.desktop").c_str());
  IDispatch* options = MakeOptions({{u"src", S("/usr/bin/env")}, {u"dest", S(Path("trap"))}});
  EXPECT_TRUE(Bool(u"createShortcut", {D(options)}));
  options->Release();
  EXPECT_EQ(ReadFileOr(Path("victim")), "untouched");
  struct stat st;
  // lstat does not follow links, so a regular file here shows that the link itself was replaced;
  // stat would report the link's target.
  ASSERT_EQ(lstat(Path("trap.desktop").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(SystemPluginTest, DesktopShortcuts) {
  const std::string home = Path("home");
  mkdir(home.c_str(), 0755);
  m_env.Set("HOME", home);
  // The desktop folder must be found from the test's HOME; an inherited configuration folder could
  // name another one.
  m_env.Unset("XDG_CONFIG_HOME");
  IDispatch* options = MakeOptions({{u"src", S("/a/app.exe")}, {u"desktop", B(true)}});
  EXPECT_FALSE(Bool(u"createShortcut", {D(options)}));  // no desktop folder: none made
  mkdir((home + "/Desktop").c_str(), 0755);
  EXPECT_TRUE(Bool(u"createShortcut", {D(options)}));
  options->Release();
  // The source's whole file name is kept, with .desktop added after .exe, and the folder holds
  // nothing else.
  EXPECT_EQ(shell::EnumerateNames(home + "/Desktop/*"), std::vector<std::string>{"app.exe.desktop"});
  options = MakeOptions({{u"src", S("https://example.org")},
                         {u"desktop", B(true)},
                         {u"destName", S("Example")}});
  EXPECT_TRUE(Bool(u"createShortcut", {D(options)}));
  options->Release();
  EXPECT_TRUE(Exists(home + "/Desktop/Example.desktop"));
  struct {
    const char* what;
    std::vector<std::pair<std::u16string, VARIANT>> properties;
  } refused[] = {
      {"dest together with desktop",
       {{u"src", S("/a/b")}, {u"desktop", B(true)}, {u"dest", S(Path("x"))}}},
      {"url without a name", {{u"src", S("https://example.org")}, {u"desktop", B(true)}}},
      {"a name with a folder",
       {{u"src", S("/a/b")}, {u"desktop", B(true)}, {u"destName", S("../escape")}}},
  };
  for (auto& c : refused) {
    // The property list is moved into the options object, so a case can be used only once; this is
    // why the loop takes it by non-const reference.
    options = MakeOptions(std::move(c.properties));
    EXPECT_FALSE(Bool(u"createShortcut", {D(options)})) << c.what;
    options->Release();
  }
  // From the Desktop folder, ../escape would have landed in the home folder, so that is where the
  // test looks.
  EXPECT_FALSE(Exists(home + "/escape.desktop"));
}

TEST_F(SystemPluginTest, RegistrationExports) {
  EXPECT_FALSE(Bool(u"registerDll", {S(Path("missing.so"))}));
  EXPECT_TRUE(Bool(u"registerDll", {S(SARVO_TEST_DLL)}));
  EXPECT_FALSE(Bool(u"unregisterDll", {S(SARVO_TEST_DLL)}));  // its export fails
  EXPECT_FALSE(Bool(u"registerDll", {S(SARVO_TEST_NO_EXPORT_DLL)}));
  // The file exists but is no loadable module, which differs from both the missing file and the
  // module without the export above.
  WriteFile(Path("junk.so"), "not a module");
  EXPECT_FALSE(Bool(u"registerDll", {S("junk.so")}));
}

// logind on a private bus: python3-dbusmock's template records the calls.
class SystemPowerTest : public SystemPluginTest {
 protected:
  void SetUp() override {
    SystemPluginTest::SetUp();
    if (access("/usr/bin/dbus-daemon", X_OK) != 0 ||
        system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0) {
      GTEST_SKIP() << "needs dbus-daemon and python3-dbusmock";
    }
    // The bus.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const std::string config = Path("bus.conf");
    WriteFile(config,
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
              "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>system</type><listen>unix:dir=" + m_tmp.path() +
              "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
              "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
              "<allow own=\"*\"/></policy></busconfig>\n");
    m_bus = fork();
    if (m_bus == 0) {
      // The daemon's standard output becomes the pipe, and --print-address=1 makes it write its
      // address there.
      dup2(out[1], 1);
      execl("/usr/bin/dbus-daemon", "dbus-daemon", ("--config-file=" + config).c_str(),
            "--nofork", "--print-address=1", nullptr);
      // Reached only if execl fails. _exit leaves at once, so the forked copy of the test runner
      // neither goes on with the tests nor runs exit handlers.
      _exit(127);
    }
    // The parent must drop its copy of the write end: if the daemon fails to start, the read below
    // then sees end of file instead of waiting forever.
    close(out[1]);
    std::string address;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') address += c;
    close(out[0]);
    ASSERT_FALSE(address.empty());
    m_env.Set("DBUS_SYSTEM_BUS_ADDRESS", address);
    // The logind stand-in, logging every call.
    m_log = Path("logind.log");
    m_mock = fork();
    if (m_mock == 0) {
      execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--system", "--template", "logind",
            "-l", m_log.c_str(), nullptr);
      _exit(127);
    }
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    bool up = false;
    // Up to 200 tries with 50 ms between them, about 10 seconds of waiting besides the time of the
    // calls themselves.
    for (int i = 0; i < 200 && !up; ++i) {
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "NameHasOwner", g_variant_new("(s)", "org.freedesktop.login1"), G_VARIANT_TYPE("(b)"),
          G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      if (r) {
        gboolean has = FALSE;
        g_variant_get(r, "(b)", &has);
        g_variant_unref(r);
        up = has;
      }
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(up) << "the logind stand-in did not start";
    // A session of this test, to be locked.
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock",
        "AddSession", g_variant_new("(ssusb)", "c7", "seat0", 1000u, "user", TRUE), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
    g_object_unref(bus);
    // The same id as the session just added, so that the plug-in's lock request finds it.
    m_env.Set("XDG_SESSION_ID", "c7");
  }
  void TearDown() override {
    for (pid_t pid : {m_mock, m_bus}) {
      // The check matters: kill with pid -1 signals every process the user may signal, and -1 is
      // the value of a process that was never started.
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
    SystemPluginTest::TearDown();
  }
  std::string Log() { return ReadFileOr(m_log); }

  pid_t m_bus = -1;
  pid_t m_mock = -1;
  std::string m_log;
};

TEST_F(SystemPowerTest, PowerAndLockGoToLogind) {
  // The logged text is the method called on logind and its argument. False is the interactive
  // flag, so logind is told not to ask the user for authentication.
  struct {
    const char16_t* member;
    const char* logged;
  } calls[] = {
      {u"reboot", "Reboot False"},
      {u"shutdown", "PowerOff False"},
      {u"suspended", "Suspend False"},
      {u"hiberhates", "Hibernate False"},
      {u"lockWorkStation", "Lock"},
  };
  for (const auto& c : calls) {
    EXPECT_TRUE(Bool(c.member, {})) << Utf16ToUtf8(c.member);
    EXPECT_NE(Log().find(c.logged), std::string::npos) << c.logged << " in\n" << Log();
  }
  // Without a bus nothing works.
  m_env.Set("XDG_SESSION_ID", "nope");
  // No socket exists at this path, so connecting fails; both members must then answer false and
  // not raise an error.
  m_env.Set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + Path("no-bus"));
  EXPECT_FALSE(Bool(u"reboot", {}));
  EXPECT_FALSE(Bool(u"lockWorkStation", {}));
}

}  // namespace
}  // namespace sarvo::test
