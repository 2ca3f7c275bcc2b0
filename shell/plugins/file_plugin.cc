// The "file" plug-in: path questions (never following a link at the path
// itself), deletes, listings, and copies and moves either at once or on a
// worker that reports progress, success and failure to script.
#include "shell/plugins/file_plugin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#include "common/utf.h"
#include "shell/core/shell_app.h"
#include "shell/plugins/builtin_base.h"
#include "shell/plugins/file_transfer.h"
#include "shell/plugins/service_common.h"

namespace sarvo::shell {

using namespace nwk;

namespace {

enum : DISPID {
  kIsFileExist = -10000,
  kDeleteFile = -9999,
  kCopy = -9998,
  kCopyAsync = -9997,
  kMove = -9996,
  kMoveAsync = -9995,
  kMkDir = -9994,
  kEnumFiles = -9993,
  kGetSize = -9992,
  kIsDir = -9991,
  kIsDirEmpty = -9990,
};

// The constructor takes the count from this table, so a new method needs an id, a row here and a
// case in Call.
const MemberEntry kMembers[] = {
    {kIsFileExist, u"isFileExist", MemberKind::kMethod},
    {kDeleteFile, u"deleteFile", MemberKind::kMethod},
    {kCopy, u"copy", MemberKind::kMethod},
    {kCopyAsync, u"copyAsync", MemberKind::kMethod},
    {kMove, u"move", MemberKind::kMethod},
    {kMoveAsync, u"moveAsync", MemberKind::kMethod},
    {kMkDir, u"mkDir", MemberKind::kMethod},
    {kEnumFiles, u"enumFiles", MemberKind::kMethod},
    {kGetSize, u"getSize", MemberKind::kMethod},
    {kIsDir, u"isDir", MemberKind::kMethod},
    {kIsDirEmpty, u"isDirEmpty", MemberKind::kMethod},
};

// Atomic because worker threads read it through Ops() while a test may set it. The pointer is not
// owned and must stay valid until the transfers using it have ended; a transfer fetches it once,
// at its start, so a later change does not reach it.
std::atomic<CFileOps*> g_test_ops{nullptr};

CFileOps& Ops() {
  static CFileOps real;
  CFileOps* ops = g_test_ops.load();
  return ops ? *ops : real;
}

// Progress reports of a worker as script calls: progress(done, total,
// context); a failed call or exactly false cancels.
class CScriptProgress final : public ITransferProgress {
 public:
  explicit CScriptProgress(CCrossThreadCallback* callback) : m_callback(callback) {}
  bool OnProgress(uint64_t done, uint64_t total) override {
    VARIANT answer;
    VariantInit(&answer);
    const HRESULT hr = m_callback->Call(
        {MakeR8Variant(static_cast<double>(done)), MakeR8Variant(static_cast<double>(total))},
        CCrossThreadCallback::Context::kLast, &answer);
    const bool go_on = SUCCEEDED(hr) && !IsExactlyFalse(answer);
    VariantClear(&answer);
    return go_on;
  }

 private:
  CCrossThreadCallback* m_callback;
};

// One asynchronous transfer, owned by the worker once its thread has started. It carries what was
// read from the script's options, so the worker does not go back to them.
struct TransferTask {
  ~TransferTask() {
    IPlugin* o = owner;
    owner = nullptr;
    // Captures the pointer by value and not this, as the task is being destroyed. If the call
    // cannot be handed to the UI thread, the reference is dropped on the present thread instead of
    // being leaked.
    auto release = [o] {
      if (o) o->Release();
    };
    if (FAILED(RunOnUi(callbacks.ui, release))) release();
  }
  TransferRequest request;
  JobCallbacks callbacks;
  IPlugin* owner = nullptr;  // released on the UI thread
};

void RunTransferTask(void* context) {
  // Takes ownership, so the task, and with it the plug-in reference, goes on return. progress is
  // declared later and is therefore destroyed first, while the callback it borrows still exists.
  std::unique_ptr<TransferTask> task(static_cast<TransferTask*>(context));
  std::unique_ptr<CScriptProgress> progress;
  if (task->callbacks.progress) {
    progress = std::make_unique<CScriptProgress>(task->callbacks.progress.get());
  }
  // A run cancelled by the progress callback ends in E_ABORT, which Finish receives like any other
  // code.
  const HRESULT code = RunTransfer(task->request, Ops(), progress.get());
  task->callbacks.Finish(code);
}

}  // namespace

void SetFileOpsForTest(CFileOps* ops) { g_test_ops.store(ops); }

class CFilePlugin final : public CBuiltinPlugin {
 public:
  CFilePlugin() : CBuiltinPlugin(kMembers, sizeof(kMembers) / sizeof(kMembers[0])) {}

  HRESULT Initialize(ICore* core, IWebBrowser2* browser) override {
    if (browser == nullptr) {
      CShellApp::Get().trace().Trace(16, __LINE__, "CFilePlugin::Initialize",
                                     "Query IWebBrowser2 failed.");
      return E_INVALIDARG;
    }
    // Once a core is held, a repeated call changes nothing, so no reference is taken twice.
    if (m_core != nullptr) return S_OK;
    m_core = core;
    if (m_core) m_core->AddRef();
    m_browser = browser;
    reinterpret_cast<IUnknown*>(m_browser)->AddRef();
    m_ui = UiDispatcherOf(core);
    return S_OK;
  }

 protected:
  HRESULT Call(DISPID id, WORD, const CArgs& args, VARIANT* result) override;

 private:
  ~CFilePlugin() override {
    if (m_ui) m_ui->Release();
    if (m_browser) reinterpret_cast<IUnknown*>(m_browser)->Release();
    if (m_core) m_core->Release();
  }
  std::string PathArg(const VARIANT& v) { return ResolvedPath(m_core, TextOf(v)); }
  HRESULT StartTransfer(bool move, IDispatch* options);

  ICore* m_core = nullptr;
  IWebBrowser2* m_browser = nullptr;
  IUiDispatcher* m_ui = nullptr;
};

// Wrong arguments come back as failing HRESULTs, while a file operation that fails is answered
// with false and S_OK, so script sees a value and not an error. result may be null; mkDir, deletes
// and transfers are carried out all the same.
HRESULT CFilePlugin::Call(DISPID id, WORD, const CArgs& args, VARIANT* result) {
  auto answer = [result](bool value) {
    if (result) *result = MakeBoolVariant(value);
    return S_OK;
  };
  switch (id) {
    case kIsFileExist:
    case kIsDir:
    case kIsDirEmpty:
    case kMkDir:
    case kGetSize:
    case kEnumFiles: {
      HRESULT hr = args.Check({VT_BSTR});
      if (FAILED(hr)) return hr;
      const std::string path = PathArg(args[0]);
      struct stat st;
      // lstat makes the answers describe the path itself: a dangling link exists, and a link to a
      // folder is not a folder.
      const bool exists = !path.empty() && lstat(path.c_str(), &st) == 0;
      if (id == kIsFileExist) return answer(exists);
      if (id == kIsDir) return answer(exists && S_ISDIR(st.st_mode));
      // Makes a single level: a missing parent or an existing path gives false.
      if (id == kMkDir) return answer(!path.empty() && mkdir(path.c_str(), 0777) == 0);
      if (id == kGetSize) {
        // Regular files only: a FIFO or device is never opened, a link
        // never followed.
        if (exists && S_ISREG(st.st_mode) && result) {
          VariantInit(result);
          result->vt = VT_I8;
          result->llVal = st.st_size;
        }
        return S_OK;
      }
      if (id == kIsDirEmpty) {
        if (!exists || !S_ISDIR(st.st_mode)) return answer(false);
        // The flags repeat the folder check on what is really opened, since the path may have
        // changed after lstat. fdopendir takes over the descriptor on success, so it is closed by
        // hand only when that fails.
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
        if (dir == nullptr) {
          if (fd >= 0) close(fd);
          return answer(false);
        }
        bool empty = true;
        while (dirent* e = readdir(dir)) {
          const std::string n = e->d_name;
          if (n != "." && n != "..") {
            empty = false;
            break;
          }
        }
        closedir(dir);
        return answer(empty);
      }
      // enumFiles: a page array of the names, or null.
      if (result == nullptr) return S_OK;
      const std::vector<std::string> names = EnumerateNames(path);
      VariantInit(result);
      // Set first, so that no match and a failed array both give null.
      result->vt = VT_NULL;
      if (names.empty()) return S_OK;
      std::vector<VARIANT> values;
      for (const std::string& n : names) values.push_back(MakeBstrVariant(sarvo::Utf8ToUtf16(n)));
      IDispatch* array = nullptr;
      if (SUCCEEDED(MakePageArray(m_browser, values.data(), values.size(), &array)) && array) {
        *result = MakeDispatchVariant(array);
      }
      for (auto& v : values) VariantClear(&v);
      return S_OK;
    }
    case kDeleteFile: {
      if (args.count() < 1 || args.count() > 2) return E_NOTIMPL;
      if (args[0].vt != VT_BSTR) return E_INVALIDARG;
      if (args.count() == 2 && args[1].vt != VT_BOOL) return E_INVALIDARG;
      const std::string path = PathArg(args[0]);
      struct stat st;
      // An empty path, or one that lstat cannot reach, counts as deleted, so deleting twice gives
      // true both times.
      if (path.empty() || lstat(path.c_str(), &st) != 0) return answer(true);
      // Deleting at the next restart has no counterpart here.
      if (args.count() == 2 && args[1].boolVal != VARIANT_FALSE) return answer(false);
      return answer(DeleteTree(path));
    }
    case kCopy:
    case kMove: {
      HRESULT hr = args.Check({VT_BSTR, VT_BSTR});
      if (FAILED(hr)) return hr;
      TransferRequest request;
      request.source = PathArg(args[0]);
      request.destination = PathArg(args[1]);
      request.move = id == kMove;
      request.replace = true;      // no confirmation: existing files are replaced
      request.into_folder = true;  // and missing folders made
      return answer(RunTransfer(request, Ops(), nullptr) == S_OK);
    }
    case kCopyAsync:
    case kMoveAsync: {
      HRESULT hr = args.Check({VT_DISPATCH});
      if (FAILED(hr)) return hr;
      if (args[0].pdispVal == nullptr) return E_INVALIDARG;
      // True means just that the worker was started; the outcome reaches script through the
      // callbacks.
      return answer(SUCCEEDED(StartTransfer(id == kMoveAsync, args[0].pdispVal)));
    }
    default:
      return E_NOTIMPL;
  }
}

// Reads the options on the calling thread and starts the worker. A missing path is noted at once
// but acted on only after the callbacks are read. A failure to start goes to the fail callback and
// is also returned, which Call turns into false.
HRESULT CFilePlugin::StartTransfer(bool move, IDispatch* options) {
  auto task = std::make_unique<TransferTask>();
  task->callbacks.ReadFailAndContext(m_ui, options);
  task->request.source = PathProperty(options, u"srcPath", m_core);
  task->request.destination = PathProperty(options, u"destPath", m_core);
  task->request.move = move;
  HRESULT code = task->request.source.empty() || task->request.destination.empty()
                     ? E_INVALIDARG
                     : S_OK;
  task->request.replace = GetBoolProperty(options, u"replaceExisting");
  task->callbacks.ReadRest(m_ui, options);
  if (code == S_OK) {
    // Keeps the plug-in alive while the worker runs; ~TransferTask gives the reference back.
    AddRef();
    task->owner = this;
    // The task is let go before the thread starts, since the worker may finish and delete it
    // before StartJobThread returns. After success raw must not be touched; after failure it is
    // owned here again.
    TransferTask* raw = task.release();
    code = StartJobThread(m_ui, RunTransferTask, raw);
    if (FAILED(code)) task.reset(raw);
  }
  if (FAILED(code)) {
    task->callbacks.Fail(code);
    return code;
  }
  return S_OK;
}

HRESULT CreateFilePlugin(REFIID riid, void** object) {
  return CreateBuiltin<CFilePlugin>(riid, object);
}

}  // namespace sarvo::shell
