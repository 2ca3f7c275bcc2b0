// The "test" plug-in the shell's GUI tests load from plugins/: it lets a
// page write its findings to a file and exercises the bridge from the
// native side (value types, callbacks, worker threads, page arrays, a web
// process that dies mid-call), and hands out a "slow" object whose methods
// run on a worker and block until the test releases them.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/utf.h"
#include "nwk/dispatch.h"
#include "nwk/plugin.h"
#include "nwk/window.h"

namespace {

using namespace nwk;

// Lets a page script drive native code through one plug-in object. CreateInterface hands out
// either the version object or the plug-in; a script name becomes one of these ids through
// kMembers, and Invoke checks the id and the call flags against the same table before its switch
// runs. Worker threads started by a call are kept in m_workers and joined when the plug-in is
// destroyed, while a posted message comes back through Hook on the window. The ids run upwards
// from -100 to -86, so they stay clear of DISPID_UNKNOWN.
enum : DISPID {
  kWriteFile = -100, kEcho, kTypeOf, kUnits, kCall, kWorkerCall, kBump, kCounter, kValue,
  kKillPage, kMakeArray, kPostBack, kEnv, kNotes, kSlow,
};

// Lookup by name, the member kind and the check in Invoke read this one table. An id with no entry
// here is answered with DISP_E_MEMBERNOTFOUND, and an entry with no case in the switch ends in
// E_NOTIMPL, so a new member needs all three places.
const MemberEntry kMembers[] = {
    {kWriteFile, u"writeFile", MemberKind::kMethod}, {kEcho, u"echo", MemberKind::kMethod},
    {kTypeOf, u"typeOf", MemberKind::kMethod},       {kUnits, u"units", MemberKind::kMethod},
    {kCall, u"call", MemberKind::kMethod},           {kWorkerCall, u"workerCall", MemberKind::kMethod},
    {kBump, u"bump", MemberKind::kMethod},           {kCounter, u"counter", MemberKind::kGet},
    {kValue, u"value", MemberKind::kGetPut},         {kKillPage, u"killPage", MemberKind::kMethod},
    {kMakeArray, u"makeArray", MemberKind::kMethod}, {kPostBack, u"postBack", MemberKind::kMethod},
    {kEnv, u"env", MemberKind::kMethod},           {kNotes, u"notes", MemberKind::kGet},
    {kSlow, u"slow", MemberKind::kMethod},
};
constexpr size_t kCount = sizeof(kMembers) / sizeof(kMembers[0]);
constexpr UINT_MSG kPosted = WM_USER + 77;

// Takes the length from SysStringLen and not from a terminator, so a NUL inside the string
// survives. A variant that is no string, or a null BSTR, gives an empty string.
std::u16string Str(const VARIANT& v) {
  return v.vt == VT_BSTR && v.bstrVal ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal)) : u"";
}

// Web processes started by this process, ended with SIGKILL.
int KillWebProcesses() {
  int killed = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  std::vector<pid_t> pids;
  while (dirent* e = readdir(proc)) {
    // atoi gives 0 for entries that are no process, such as "self" or "meminfo", and those are
    // skipped.
    const pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The process name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are counted from the last one. A process that ended meanwhile leaves the line empty and is
    // skipped here too.
    const size_t close = line.rfind(')');
    // The kernel cuts this name to 15 characters, which is why the last "s" is missing.
    if (close == std::string::npos || line.find("WebKitWebProces") == std::string::npos) continue;
    int ppid = 0;
    char state;
    // After the ')' come the state and the parent's pid: " S 77 ..." gives 'S' and 77. Comparing
    // with getpid() leaves web processes of other programs alone.
    if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid()) {
      pids.push_back(pid);
    }
  }
  closedir(proc);
  for (pid_t pid : pids) {
    if (kill(pid, SIGKILL) == 0) ++killed;
  }
  for (pid_t pid : pids) {  // gone (or a zombie) before the call goes on
    // Up to 500 rounds of 10 ms, so about 5 s for a process. The file is opened anew in each round
    // to get the present state; a killed child keeps its entry as a zombie until its parent waits
    // for it, hence the test for "Z".
    for (int i = 0; i < 500; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line) || line.find(") Z") != std::string::npos) break;
      usleep(10000);
    }
  }
  return killed;
}

// The "slow" object: its methods may run on a worker (the marker). In the
// folder SARVO_TEST_SLOW_DIR, hold(tag) writes held-TAG, waits for
// release-TAG (at most 60 s: then false) and answers true; note(text)
// appends a line to the file "log". Both note their start and end there.
class SlowObject final : public IDispatch {
 public:
  SlowObject() {
    const char* dir = getenv("SARVO_TEST_SLOW_DIR");
    // With the variable unset the files cannot be opened: log lines are lost without an error and
    // hold runs into its time-out.
    m_dir = dir ? dir : "/nonexistent";
  }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    // IID_IWorkerCallable is only a marker here: the answer is the same IDispatch pointer, and no
    // further methods come with it.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IWorkerCallable) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    // The new count is kept in a local because m_refs must not be read again once the object is
    // deleted.
    const ULONG n = --m_refs;
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetTypeInfoCount(UINT* c) override {
    *c = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
    // Only the first name is looked up; names of arguments after it are ignored.
    const std::u16string name = names[0];
    *ids = name == u"hold" ? 1 : name == u"note" ? 2 : DISPID_UNKNOWN;
    return *ids == DISPID_UNKNOWN ? DISP_E_UNKNOWNNAME : S_OK;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO*, UINT*) override {
    if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;  // methods only
    // Both methods take exactly one string, so this check can stand before the id is looked at.
    if (params == nullptr || params->cArgs != 1 || params->rgvarg[0].vt != VT_BSTR) {
      return E_INVALIDARG;
    }
    const std::string text = sarvo::Utf16ToUtf8(Str(params->rgvarg[0]));
    if (id == 2) {
      Log(text);
      return S_OK;
    }
    if (id != 1) return DISP_E_MEMBERNOTFOUND;
    Log("hold " + text);
    // The temporary stream is closed at the end of this statement, so the file is there before the
    // wait begins and a test can take it as the sign that the call is running.
    std::ofstream(m_dir + "/held-" + text) << "held";
    bool released = false;
    // 6000 rounds of 10 ms make the 60 s. The file is looked for before the first sleep, so a
    // release that is already there ends the call at once.
    for (int i = 0; i < 6000 && !released; ++i) {
      released = access((m_dir + "/release-" + text).c_str(), F_OK) == 0;
      if (!released) usleep(10000);
    }
    // Written after a time-out as well; only the returned boolean tells the two endings apart.
    Log("held " + text);
    if (result) *result = MakeBoolVariant(released);
    return S_OK;
  }

 private:
  ~SlowObject() = default;
  void Log(const std::string& line) {
    // The file is opened in append mode and closed again for each line, so a line can be read from
    // outside as soon as Log returns.
    std::ofstream(m_dir + "/log", std::ios::app) << line << "\n";
  }
  std::atomic<ULONG> m_refs{1};
  std::string m_dir;
};

// One object with three interfaces and a single reference count. The count is atomic because
// references may be dropped on other threads.
class TestPlugin final : public IPluginImpl<IPlugin>, public IDispatch, public IMemberKinds {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    // The casts matter: the bases sit at different addresses inside the object. IUnknown is
    // answered through IPlugin whichever interface was asked, so that comparing IUnknown pointers
    // identifies the object.
    if (riid == IID_IUnknown || riid == IID_IPlugin) {
      *out = static_cast<IPlugin*>(this);
    } else if (riid == IID_IDispatch) {
      *out = static_cast<IDispatch*>(this);
    } else if (riid == IID_IMemberKinds) {
      *out = static_cast<IMemberKinds*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    const ULONG n = --m_refs;
    if (n == 0) delete this;
    return n;
  }
  HRESULT Initialize(ICore* core, IWebBrowser2* browser) override {
    m_browser = browser;
    // Without a core or a window m_window stays null; the plug-in still works, but postBack then
    // refuses its call.
    if (core) m_window = core->GetWindowHandle();
    if (m_window) WindowFromHandle(m_window)->AddSubclass(Hook, this);
    return S_OK;
  }
  // The page's navigation notifications, in order: N and D.
  HRESULT OnNavigateComplete(void*) override {
    // The first note has no comma before it: two pages loaded one after the other read "N,D,N,D".
    m_notes += m_notes.empty() ? u"N" : u",N";
    return S_OK;
  }
  HRESULT OnDocumentComplete(void*) override {
    m_notes += m_notes.empty() ? u"D" : u",D";
    return S_OK;
  }
  HRESULT GetTypeInfoCount(UINT* c) override {
    *c = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    return CMemberTable(kMembers, kCount).GetIDsOfNames(names, count, ids);
  }
  HRESULT GetMemberKind(DISPID id, MemberKind* kind) override {
    return CMemberTable(kMembers, kCount).GetMemberKind(id, kind);
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO*, UINT*) override {
    const MemberEntry* entry = CMemberTable(kMembers, kCount).Find(id);
    if (entry == nullptr) return DISP_E_MEMBERNOTFOUND;
    // A call of the wrong kind ends here, before an argument is read or a member changed.
    HRESULT hr = CMemberTable::CheckFlags(*entry, flags);
    if (FAILED(hr)) return hr;
    CArgs args(params);
    VARIANT dummy;
    VariantInit(&dummy);
    // Lets the cases write to result without a null check. What lands in the dummy is cleared
    // after the switch; the early returns leave before anything is written to it.
    if (result == nullptr) result = &dummy;
    switch (id) {
      case kWriteFile: {
        if (args.count() != 2) return E_INVALIDARG;
        // An existing file is emptied first. A path that cannot be opened leaves the stream
        // failed, and the script gets false and no error.
        std::ofstream out(sarvo::Utf16ToUtf8(Str(args[0])), std::ios::trunc);
        out << sarvo::Utf16ToUtf8(Str(args[1]));
        *result = MakeBoolVariant(static_cast<bool>(out));
        break;
      }
      case kEcho:
        if (args.count() != 1) return E_INVALIDARG;
        VariantCopy(result, &args[0]);
        break;
      // Answers the bare type number the value arrived with, for instance 8 for a string.
      case kTypeOf:
        if (args.count() != 1) return E_INVALIDARG;
        *result = MakeI4Variant(args[0].vt);
        break;
      case kUnits: {
        if (args.count() != 1 || args[0].vt != VT_BSTR) return E_INVALIDARG;
        std::string out;
        // Goes by UTF-16 units and not by characters: "é" gives "233", while "😀" is a surrogate
        // pair and gives "55357,56832".
        for (char16_t c : Str(args[0])) {
          if (!out.empty()) out.push_back(',');
          out.append(std::to_string(static_cast<unsigned>(c)));
        }
        *result = MakeBstrVariant(sarvo::Utf8ToUtf16(out));
        break;
      }
      case kCall:
        if (args.count() != 2 || args[0].vt != VT_DISPATCH) return E_INVALIDARG;
        // Runs on the calling thread, and the callback's HRESULT becomes the answer of this call.
        hr = CallBack(args[0].pdispVal, {args[1]}, result);
        break;
      case kWorkerCall: {
        // fn(arg) and then done(result, hr) from a worker thread.
        if (args.count() != 3 || args[0].vt != VT_DISPATCH || args[2].vt != VT_DISPATCH) {
          return E_INVALIDARG;
        }
        IDispatch* fn = args[0].pdispVal;
        IDispatch* done = args[2].pdispVal;
        VARIANT arg;
        VariantInit(&arg);
        // The arguments belong to the caller and may be gone once Invoke returns, so the thread
        // gets its own copy of the value and its own references to both functions.
        VariantCopy(&arg, &args[1]);
        fn->AddRef();
        done->AddRef();
        // The call returns at once, with no result. The lambda is mutable because VariantClear
        // changes the captured copy; the references taken above are given back at its end.
        m_workers.emplace_back([fn, done, arg]() mutable {
          VARIANT r;
          VariantInit(&r);
          const HRESULT call = CallBack(fn, {arg}, &r);
          // The HRESULT travels as a number in the second argument, so a failed call is reported
          // to done as well; what done itself answers is dropped.
          CallBack(done, {r, MakeI4Variant(call)});
          VariantClear(&r);
          VariantClear(&arg);
          fn->Release();
          done->Release();
        });
        break;
      }
      case kBump:
        ++m_counter;
        break;
      case kCounter:
        *result = MakeI4Variant(m_counter);
        break;
      case kValue:
        // The flags decide between reading and writing. VariantCopy frees the old content of
        // m_value before it stores the new one.
        if (flags & DISPATCH_PROPERTYGET) {
          VariantCopy(result, &m_value);
        } else if (args.count() == 1) {
          VariantCopy(&m_value, &args[0]);
        }
        break;
      case kKillPage: {
        if (args.count() != 1 || args[0].vt != VT_DISPATCH) return E_INVALIDARG;
        // The processes must be gone before the callback is called, since the point is a call into
        // a page that no longer exists.
        const int killed = KillWebProcesses();
        VARIANT r;
        VariantInit(&r);
        const HRESULT call = CallBack(args[0].pdispVal, {}, &r);
        VariantClear(&r);
        // The page that asked is dead by now, so the outcome also goes to a file, for example
        // "killed=1 hr=00000000" for one process and S_OK.
        FILE* f = fopen(m_kill_report.c_str(), "w");
        if (f) {
          fprintf(f, "killed=%d hr=%08X\n", killed, static_cast<unsigned>(call));
          fclose(f);
        }
        *result = MakeI4Variant(call);
        break;
      }
      case kMakeArray: {
        std::vector<VARIANT> values;
        // These are plain struct copies that still share strings and objects with the arguments,
        // so they are not cleared here.
        for (UINT i = 0; i < args.count(); ++i) values.push_back(args[i]);
        IDispatch* array = nullptr;
        hr = MakePageArray(m_browser, values.data(), values.size(), &array);
        if (SUCCEEDED(hr)) *result = MakeDispatchVariant(array);
        break;
      }
      case kPostBack: {
        if (args.count() != 1 || args[0].vt != VT_DISPATCH || m_window == nullptr) {
          return E_INVALIDARG;
        }
        // Only one callback is kept, so a new one takes the place of the last. Passing the same
        // function again is fine: the argument still holds a reference during the call.
        if (m_posted_cb) m_posted_cb->Release();
        m_posted_cb = args[0].pdispVal;
        m_posted_cb->AddRef();
        HWND window = m_window;
        // The thread only posts; the callback itself runs in Hook when the window handles the
        // message. It captures the handle by value because Hook may set m_window to null
        // meanwhile. The 5 is the number the script receives.
        m_workers.emplace_back([window] { WindowFromHandle(window)->PostMessage(kPosted, 5, 0); });
        break;
      }
      case kNotes:
        *result = MakeBstrVariant(m_notes);
        break;
      case kSlow:
        *result = MakeDispatchVariant(new SlowObject());
        break;
      case kEnv: {
        if (args.count() != 1 || args[0].vt != VT_BSTR) return E_INVALIDARG;
        // A variable that is not set and one that is empty give the same answer, an empty string.
        const char* value = getenv(sarvo::Utf16ToUtf8(Str(args[0])).c_str());
        *result = MakeBstrVariant(sarvo::Utf8ToUtf16(value ? value : ""));
        break;
      }
      default:
        return E_NOTIMPL;
    }
    VariantClear(&dummy);
    return hr;
  }

  TestPlugin() {
    VariantInit(&m_value);
    const char* report = getenv("SARVO_TEST_KILL_REPORT");
    // With no report file named, the killPage report is thrown away.
    m_kill_report = report ? report : "/dev/null";
  }

 private:
  ~TestPlugin() {
    // The threads run code of this module, so it must not be unloaded under them. A callback that
    // never returns would hold up the destruction here.
    for (std::thread& t : m_workers) t.join();  // before the module goes
    VariantClear(&m_value);
    if (m_posted_cb) m_posted_cb->Release();
  }
  // The context is the plug-in that Initialize passed along with the hook. Other messages leave
  // handled untouched and go on their way.
  static LRESULT Hook(void* context, UINT_MSG msg, WPARAM wparam, LPARAM, bool* handled) {
    auto* self = static_cast<TestPlugin*>(context);
    if (msg == kPosted && self->m_posted_cb) {
      *handled = true;
      CallBack(self->m_posted_cb, {MakeI4Variant(static_cast<int32_t>(wparam))});
    }
    // The handle is worthless after this message; with null in its place a later postBack is
    // refused and does not post to a dead window.
    if (msg == WM_NCDESTROY) self->m_window = nullptr;
    return 0;
  }

  std::atomic<ULONG> m_refs{1};
  IWebBrowser2* m_browser = nullptr;
  HWND m_window = nullptr;
  int m_counter = 0;
  VARIANT m_value;
  std::vector<std::thread> m_workers;
  IDispatch* m_posted_cb = nullptr;
  std::string m_kill_report;
  std::u16string m_notes;
};

// Separate from the plug-in, so the version can be asked for without creating a TestPlugin.
class Version final : public IVersion {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IVersion) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    const ULONG n = --m_refs;
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetVersion(int32_t* major, int32_t* minor) override {
    *major = 3;
    *minor = 0;
    return S_OK;
  }
  HRESULT GetName(BSTR* name) override {
    *name = SysAllocString(u"test");
    return S_OK;
  }
  HRESULT GetFlags(uint32_t* flags) override {
    *flags = 0;
    return S_OK;
  }

 private:
  std::atomic<ULONG> m_refs{1};
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT CreateInterface(REFIID riid,
                                                                         void** object) {
  // New objects start with a count of one, and that reference goes to the caller, so there is no
  // AddRef here. For an unknown interface the out pointer is set to null.
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IVersion) {
    *object = static_cast<IVersion*>(new Version());
    return S_OK;
  }
  if (riid == IID_IPlugin) {
    *object = static_cast<IPlugin*>(new TestPlugin());
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}
