// The "fileIO" plug-in (new per access): one open file per object, read
// into and written from stream objects, synchronously in 64 KiB steps or on
// a worker that hands the data over chunk by chunk. Each worker works on its
// own duplicate of the descriptor, so close() or open() during a transfer
// never makes it read or write another file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include "shell/core/shell_app.h"
#include "shell/plugins/builtin_base.h"
#include "shell/plugins/fileio_plugin.h"
#include "shell/plugins/service_common.h"
#include "shell/plugins/stream_plugin.h"

namespace sarvo::shell {

using namespace nwk;

namespace {

// Lets script open one regular file per object and move bytes between it and stream objects. Calls
// arrive in Call, which checks the arguments and works on m_fd, the descriptor that Open sets and
// CloseFile resets to -1. Transfer copies in a loop before it returns, while StartBlock packs a
// BlockTask and hands it to a worker thread running RunBlock. The task owns a duplicate descriptor
// and references to the stream and the plug-in, and its destructor passes those references back to
// the UI thread. Open has to succeed before a transfer can move data, and file failures mostly
// show in the result value rather than as script errors.
enum : DISPID {
  kOpen = -10000,
  kClose = -9999,
  kReadAsync = -9998,
  kWriteAsync = -9997,
  kRead = -9996,
  kWrite = -9995,
  kSeek = -9994,
  kSize = -9993,
  kBegin = -9992,
  kCurrent = -9991,
  kEnd = -9990,
  kSOk = -9989,
  kEAbort = -9988,
};

// Call relies on the ids from kBegin to kEAbort being consecutive, because it uses their distance
// from kBegin as an array index. A new constant must keep that run unbroken and extend the value
// list there.
const MemberEntry kMembers[] = {
    {kOpen, u"open", MemberKind::kMethod},
    {kClose, u"close", MemberKind::kMethod},
    {kReadAsync, u"readAsync", MemberKind::kMethod},
    {kWriteAsync, u"writeAsync", MemberKind::kMethod},
    {kRead, u"read", MemberKind::kMethod},
    {kWrite, u"write", MemberKind::kMethod},
    {kSeek, u"seek", MemberKind::kMethod},
    {kSize, u"size", MemberKind::kGetPut},
    {kBegin, u"BEGIN", MemberKind::kGet},
    {kCurrent, u"CURRENT", MemberKind::kGet},
    {kEnd, u"END", MemberKind::kGet},
    {kSOk, u"S_OK", MemberKind::kGet},
    {kEAbort, u"E_ABORT", MemberKind::kGet},
};

constexpr uint32_t kChunk = 64u << 10;

// Reads up to count bytes, retrying interrupted calls. -1 with errno set.
ssize_t ReadSome(int fd, void* buffer, size_t count) {
  // A signal can interrupt read before any data arrives, and that is no failure. A result of 0
  // means the end of the file, and a result shorter than count is passed on for the caller to add
  // up.
  for (;;) {
    const ssize_t n = read(fd, buffer, count);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Writes all of count bytes. False with errno set.
bool WriteAll(int fd, const uint8_t* data, size_t count) {
  // write may take only part of the data, so the pointer and the count advance by what was taken.
  // If 65536 bytes are asked for and 40000 are taken, the next turn writes the remaining 25536.
  while (count > 0) {
    const ssize_t n = write(fd, data, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero return sets no errno, so EIO is stored here. Otherwise the caller would build its
      // error code from a stale value.
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

class CFileIOPlugin;

// One readAsync or writeAsync: its own descriptor, the byte count, the
// source stream (writing), the callbacks and a reference to the object.
struct BlockTask {
  ~BlockTask();
  bool write = false;
  int fd = -1;
  uint32_t length = 0;
  IStream* source = nullptr;  // released on the UI thread
  JobCallbacks callbacks;
  IPlugin* owner = nullptr;   // released on the UI thread
};

class CFileIOPlugin final : public CBuiltinPlugin {
 public:
  CFileIOPlugin() : CBuiltinPlugin(kMembers, sizeof(kMembers) / sizeof(kMembers[0])) {}

  HRESULT Initialize(ICore* core, IWebBrowser2* browser) override {
    if (browser == nullptr) {
      CShellApp::Get().trace().Trace(16, __LINE__, "CFileIOPlugin::Initialize",
                                     "Query IWebBrowser2 failed.");
      return E_INVALIDARG;
    }
    // A repeated call keeps the first core and dispatcher, so their references are not taken
    // twice.
    if (m_core != nullptr) return S_OK;
    m_core = core;
    if (m_core) m_core->AddRef();
    m_ui = UiDispatcherOf(core);
    return S_OK;
  }

 protected:
  HRESULT Call(DISPID id, WORD flags, const CArgs& args, VARIANT* result) override;

 private:
  ~CFileIOPlugin() override {
    CloseFile();
    if (m_ui) m_ui->Release();
    if (m_core) m_core->Release();
  }
  void CloseFile() {
    // Storing -1 afterwards makes a second call harmless. Without it the destructor could close a
    // descriptor number that had since been given to another file.
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }
  bool Open(const std::string& path, const std::u16string& mode);
  HRESULT Transfer(bool write, const CArgs& args, VARIANT* result);
  HRESULT StartBlock(bool write, IDispatch* options);
  static void RunBlock(void* context);

  ICore* m_core = nullptr;
  IUiDispatcher* m_ui = nullptr;
  int m_fd = -1;
};

// Runs on whichever thread drops the task, usually the worker. The body runs before the callbacks
// member is destroyed, so callbacks.ui can still be used here.
BlockTask::~BlockTask() {
  if (fd >= 0) close(fd);
  // The pointers are copied out and the fields cleared first, so the lambda works on its own
  // copies and not on the dying task.
  IStream* s = source;
  IPlugin* o = owner;
  source = nullptr;
  owner = nullptr;
  // Script objects and the plug-in (which holds the window's core) are let
  // go on the UI thread.
  auto release = [s, o] {
    if (s) s->Release();
    if (o) o->Release();
  };
  // If the UI thread cannot take the call, the references are dropped on the current thread
  // instead of being leaked.
  if (FAILED(RunOnUi(callbacks.ui, release))) release();
}

bool CFileIOPlugin::Open(const std::string& path, const std::u16string& mode) {
  // The previous file is closed even when the new open then fails, so a false result leaves the
  // object with no file.
  CloseFile();
  bool read = false;
  bool write = false;
  int creation = 0;
  for (char16_t c : mode) {
    // Setting bit 0x20 folds ASCII capitals to lower case: 'R' is 0x52 and becomes 0x72, 'r'.
    // Access letters add up, while among c, e, n and o the last one wins, so "rwno" ends with
    // plain O_CREAT.
    switch (c | 0x20) {
      case 'r': read = true; break;
      case 'w': write = true; break;
      case 'c': creation = O_CREAT | O_TRUNC; break;
      case 'e': creation = 0; break;
      case 'n': creation = O_CREAT | O_EXCL; break;
      case 'o': creation = O_CREAT; break;
      default: break;  // ignored
    }
  }
  if (path.empty()) return false;
  const int access = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  // Non-blocking open so that a FIFO cannot stall the page; only regular
  // files are kept.
  const int fd = open(path.c_str(), access | creation | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return false;
  struct stat st;
  // The check uses the opened descriptor and not the path, so it describes the very file that is
  // kept. O_NONBLOCK is then cleared, since it was wanted only for the open itself.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    close(fd);
    return false;
  }
  m_fd = fd;
  return true;
}

HRESULT CFileIOPlugin::Call(DISPID id, WORD flags, const CArgs& args, VARIANT* result) {
  const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  switch (id) {
    // The five constants share one array indexed by id - kBegin. kEnd, for example, is -9990 -
    // -9992 = 2, which is the origin value that seek takes for the end of the file.
    case kBegin:
    case kCurrent:
    case kEnd:
    case kSOk:
    case kEAbort: {
      if (args.count() != 0) return E_NOTIMPL;
      if (result == nullptr) return E_INVALIDARG;
      const int32_t values[] = {0, 1, 2, S_OK, E_ABORT};
      *result = MakeI4Variant(values[id - kBegin]);
      return S_OK;
    }
    case kOpen: {
      HRESULT hr = args.Check({VT_BSTR, VT_BSTR});
      if (FAILED(hr)) return hr;
      const bool ok = Open(ResolvedPath(m_core, TextOf(args[0])), TextOf(args[1]));
      if (result) *result = MakeBoolVariant(ok);
      return S_OK;
    }
    case kClose:
      if (args.count() != 0) return E_NOTIMPL;
      CloseFile();
      return S_OK;
    case kRead:
    case kWrite:
      return Transfer(id == kWrite, args, result);
    case kSeek: {
      if (args.count() != 2) return E_NOTIMPL;
      if (args[1].vt != VT_I4) return E_INVALIDARG;
      VARIANT offset;
      VariantInit(&offset);
      // The offset is converted to 64 bits, so script can pass a double for positions beyond the
      // range of VT_I4.
      if (FAILED(VariantChangeType(&offset, &args[0], 0, VT_I8))) return E_INVALIDARG;
      const int32_t origin = args[1].lVal;
      if (origin < 0 || origin > 2 || m_fd < 0) return S_OK;  // result unset
      const int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
      const off_t pos = lseek(m_fd, static_cast<off_t>(offset.llVal), whence);
      // A failed lseek, such as one to a position before the start, leaves the result as it was
      // and raises no error. The position is returned as a double because it may exceed 32 bits.
      if (pos >= 0 && result) *result = MakeR8Variant(static_cast<double>(pos));
      return S_OK;
    }
    case kSize: {
      if (!put) {
        if (args.count() != 0) return E_NOTIMPL;
        if (result == nullptr) return E_INVALIDARG;
        struct stat st;
        const bool ok = m_fd >= 0 && fstat(m_fd, &st) == 0;
        *result = MakeR8Variant(ok ? static_cast<double>(st.st_size) : 0.0);
        return S_OK;
      }
      if (args.count() != 1) return E_NOTIMPL;
      VARIANT size;
      VariantInit(&size);
      if (FAILED(VariantChangeType(&size, &args[0], 0, VT_UI8))) return E_INVALIDARG;
      // ftruncate leaves the position where it is.
      if (m_fd >= 0 && size.ullVal <= static_cast<uint64_t>(INT64_MAX)) {
        if (ftruncate(m_fd, static_cast<off_t>(size.ullVal)) != 0) {
          // No script error: the size simply stays.
        }
      }
      return S_OK;
    }
    case kReadAsync:
    case kWriteAsync: {
      HRESULT hr = args.Check({VT_DISPATCH});
      if (FAILED(hr)) return hr;
      if (args[0].pdispVal == nullptr) return E_INVALIDARG;
      hr = StartBlock(id == kWriteAsync, args[0].pdispVal);
      // A start that fails reaches script as false and through the fail callback, not as a script
      // error.
      if (result) *result = MakeBoolVariant(SUCCEEDED(hr));
      return S_OK;
    }
    default:
      return E_NOTIMPL;
  }
}

// Copies up to count bytes between the file and the stream on the calling thread. StreamOf yields
// a reference, which is released on each path out.
HRESULT CFileIOPlugin::Transfer(bool write, const CArgs& args, VARIANT* result) {
  if (args.count() != 2) return E_NOTIMPL;
  IStream* stream = StreamOf(args[0]);
  int32_t count = 0;
  VARIANT c;
  VariantInit(&c);
  // An argument that cannot be converted leaves count at 0 and is refused below together with a
  // real zero.
  if (SUCCEEDED(VariantChangeType(&c, &args[1], 0, VT_I4))) count = c.lVal;
  if (stream == nullptr || count == 0) {
    if (stream) stream->Release();
    return E_INVALIDARG;
  }
  // This signed 0 is what script sees if anything fails later, even after some chunks were moved.
  // Success replaces it with the unsigned byte total.
  if (result) *result = MakeI4Variant(0);
  // A negative count becomes a very large one: -1 turns into 4294967295, so the copy runs until
  // the source ends.
  const uint32_t total = static_cast<uint32_t>(count);
  std::vector<uint8_t> buffer(kChunk);
  uint32_t moved = 0;
  bool failed = m_fd < 0;
  while (!failed && moved < total) {
    // A total of 150000 is moved in steps of 65536, 65536 and 18928. Since want never exceeds what
    // is left, the subtraction cannot wrap.
    const uint32_t want = std::min(kChunk, total - moved);
    uint32_t got = 0;
    if (write) {
      if (FAILED(stream->Read(buffer.data(), want, &got))) failed = true;
      // An empty read is the normal end of the source. The loop stops with failed unset, and the
      // smaller total is reported.
      if (failed || got == 0) break;
      if (!WriteAll(m_fd, buffer.data(), got)) failed = true;
    } else {
      const ssize_t n = ReadSome(m_fd, buffer.data(), want);
      if (n < 0) failed = true;
      if (failed || n == 0) break;
      uint32_t wrote = 0;
      if (FAILED(stream->Write(buffer.data(), static_cast<uint32_t>(n), &wrote)) ||
          wrote != static_cast<uint32_t>(n)) {
        failed = true;
      }
      got = static_cast<uint32_t>(n);
    }
    moved += got;
  }
  stream->Release();
  if (!failed && result) {
    result->vt = VT_UI4;
    result->ulVal = moved;
  }
  return S_OK;
}

HRESULT CFileIOPlugin::StartBlock(bool write, IDispatch* options) {
  auto task = std::make_unique<BlockTask>();
  task->write = write;
  // The fail callback is read before anything is checked, so that each error found below can be
  // reported through it.
  task->callbacks.ReadFailAndContext(m_ui, options);
  HRESULT code = S_OK;
  VARIANT len;
  VariantInit(&len);
  GetProperty(options, u"len", &len);
  // Only an unsigned 32-bit value above zero is accepted; a len that arrives as VT_I4 is refused.
  // Later checks leave code alone once it is set, so the first error is the one reported.
  if (len.vt != VT_UI4 || len.ulVal == 0) code = E_INVALIDARG;
  task->length = len.vt == VT_UI4 ? len.ulVal : 0;
  VariantClear(&len);
  VARIANT src;
  VariantInit(&src);
  GetProperty(options, u"src", &src);
  const bool has_src = src.vt != VT_EMPTY;
  if (write) {
    task->source = StreamOf(src);
    if (task->source == nullptr && code == S_OK) code = E_INVALIDARG;
  } else if (has_src && code == S_OK) {
    code = E_INVALIDARG;  // reading takes no source
  }
  VariantClear(&src);
  task->callbacks.ReadRest(m_ui, options);
  if (code == S_OK) {
    // The worker's own descriptor (same file and offset): closing or
    // reopening this object does not change which file it works on.
    task->fd = m_fd >= 0 ? fcntl(m_fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (task->fd < 0) code = ErrnoResult(m_fd < 0 ? EBADF : errno);
  }
  if (code == S_OK) {
    // The worker needs the plug-in alive until the task ends, so the reference is taken before the
    // thread starts. The thread may finish before StartJobThread has even returned.
    AddRef();
    task->owner = this;
    BlockTask* raw = task.release();
    code = StartJobThread(m_ui, RunBlock, raw);
    // When the thread did not start, ownership comes back here, so the task can still report the
    // failure and is then freed.
    if (FAILED(code)) task.reset(raw);
  }
  if (FAILED(code)) {
    task->callbacks.Fail(code);
    return code;
  }
  return S_OK;
}

void CFileIOPlugin::RunBlock(void* context) {
  // The worker now owns the task. Leaving this function destroys it, after Finish has been called.
  std::unique_ptr<BlockTask> task(static_cast<BlockTask*>(context));
  std::vector<uint8_t> buffer(kChunk);
  JobCallbacks& cb = task->callbacks;
  HRESULT code = S_OK;
  uint32_t done = 0;
  while (code == S_OK && done < task->length) {
    const uint32_t want = std::min(kChunk, task->length - done);
    uint32_t got = 0;
    if (task->write) {
      // The source stream belongs to the page: read it on the UI thread.
      HRESULT read_hr = E_FAIL;
      // The lambda writes to locals of this function by reference, so the loop depends on the call
      // being complete when RunOnUi returns. A failure to reach the UI thread and a failure of the
      // stream are kept apart.
      HRESULT hr = RunOnUi(cb.ui, [&] { read_hr = task->source->Read(buffer.data(), want, &got); });
      if (FAILED(hr) || FAILED(read_hr)) {
        code = FAILED(hr) ? hr : read_hr;
        break;
      }
      // A source that ends before length bytes is no error: code stays S_OK and Finish reports
      // success.
      if (got == 0) break;
      if (!WriteAll(task->fd, buffer.data(), got)) {
        code = ErrnoResult(errno);
        break;
      }
    } else {
      const ssize_t n = ReadSome(task->fd, buffer.data(), want);
      if (n < 0) {
        code = ErrnoResult(errno);
        break;
      }
      if (n == 0) break;
      got = static_cast<uint32_t>(n);
    }
    done += got;
    if (!cb.progress) continue;
    VARIANT answer;
    VariantInit(&answer);
    HRESULT hr = S_OK;
    if (task->write) {
      hr = cb.progress->Call({}, CCrossThreadCallback::Context::kLast, &answer);
    } else {
      // Each chunk in a new stream, made here with the stream factory (no
      // plug-in manager on this thread), positioned at its start.
      IStream* chunk = nullptr;
      hr = CreateStreamObject(IID_IStream, reinterpret_cast<void**>(&chunk));
      uint32_t wrote = 0;
      if (SUCCEEDED(hr)) hr = chunk->Write(buffer.data(), got, &wrote);
      uint64_t pos = 0;
      // The write left the position at the end of the chunk. Without the rewind, the receiver
      // would read nothing.
      if (SUCCEEDED(hr)) hr = chunk->Seek(0, 0, &pos);
      if (SUCCEEDED(hr)) {
        VARIANT arg;
        VariantInit(&arg);
        arg.vt = VT_DISPATCH;
        arg.pdispVal = chunk;  // borrowed: the call copies it on the UI thread
        hr = cb.progress->Call({arg}, CCrossThreadCallback::Context::kLast, &answer);
      }
      if (chunk) chunk->Release();
    }
    if (FAILED(hr)) {
      code = hr;
    } else if (IsExactlyFalse(answer)) {
      code = E_ABORT;
    }
    VariantClear(&answer);
  }
  cb.Finish(code);
}

HRESULT CreateFileIOPlugin(REFIID riid, void** object) {
  return CreateBuiltin<CFileIOPlugin>(riid, object);
}

}  // namespace sarvo::shell
