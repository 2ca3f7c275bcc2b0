/*
 * Offers script two methods, unzip and zip, that each take one options object and work in the
 * background. Invoke reads the options on the calling thread into a ZipJob, which then belongs to
 * the worker that runs it. The worker hands the job to the extracting or packing code and ends
 * with the success or the fail callback. Bad options do not fail the call itself: they are stored
 * in the job and reach script through fail. Workers come from the host's UI dispatcher if it has
 * one, otherwise from a list of threads kept here.
 */
#include "shell/plugins/zip/zip_plugin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/utf.h"
#include "shell/plugins/zip/archive_locator.h"
#include "shell/plugins/zip/code_page.h"
#include "shell/plugins/zip/zip_extract.h"
#include "shell/plugins/zip/zip_pack.h"

namespace sarvo::shell {

using namespace nwk;

const IID IID_IZipContext = {0xED8550FC, 0x4519, 0x42A9,
                             {0x8B, 0x4A, 0x2A, 0xC8, 0xA1, 0x20, 0x30, 0xD9}};

namespace {

// The most entries a "src" array may name (its `length` comes from script).
constexpr uint32_t kMaxSources = 1u << 20;

using Callback = CCrossThreadCallback;

// One request, with its own copies of strings, bytes and references, so nothing in it depends on
// the options object once the call returns. The kind decides which fields count: src and index for
// kUnzipFile, buffer for kUnzipMemory, sources and stream for kZip.
struct ZipJob {
  enum class Kind { kUnzipFile, kUnzipMemory, kZip };

  ~ZipJob() {
    // The stream belongs to the UI thread; so does its last release.
    if (stream != nullptr) {
      // The lambda takes the pointer by value. If the dispatcher cannot run it, the stream is
      // released on this thread rather than leaked.
      IStream* s = stream;
      stream = nullptr;
      if (FAILED(RunOnUi(ui, [s] { s->Release(); }))) s->Release();
    }
    // The callbacks were built with ui, so they go before the job gives up its own reference to
    // it.
    progress.reset();
    success.reset();
    fail.reset();
    if (ui != nullptr) ui->Release();
  }

  Kind kind = Kind::kUnzipFile;
  HRESULT preset = S_OK;  // an option error found on the calling thread
  std::string src;
  // Used only for kUnzipFile, where LocateArchive receives it; a negative value fails an unzip
  // from memory as well.
  int64_t index = 0;
  std::vector<uint8_t> buffer;
  std::string dest;
  bool overwrite = false;
  std::vector<std::string> sources;
  IStream* stream = nullptr;  // zip into this instead of dest
  std::string code_page;
  // Null when the host has no dispatcher. The job holds its own reference, as the plug-in may be
  // destroyed while the job still runs.
  IUiDispatcher* ui = nullptr;
  std::unique_ptr<Callback> progress;
  std::unique_ptr<Callback> success;
  std::unique_ptr<Callback> fail;
};

// Only a real boolean false counts. A handler that returns nothing, or the number 0, does not
// match.
bool IsFalse(const VARIANT& v) { return v.vt == VT_BOOL && v.boolVal == VARIANT_FALSE; }

// Turns the engine's reports into script callbacks.
class CScriptProgress final : public IZipProgress {
 public:
  // The callback is borrowed from the job, which outlives this object. RunJobBody passes true for
  // sizes_as_i8 when zipping and false when unzipping.
  CScriptProgress(Callback* callback, bool sizes_as_i8)
      : m_callback(callback), m_i8(sizes_as_i8) {}

  // A boolean false or a disconnected callback stops the job, and the integer 0 skips this entry.
  // Other answers continue, and so does a handler that returns no value.
  EntryAnswer OnEntry(const std::u16string& name) override {
    VARIANT answer;
    VariantInit(&answer);
    VARIANT arg = MakeBstrVariant(name);
    HRESULT hr = m_callback->Call({arg}, Callback::Context::kNone, &answer);
    VariantClear(&arg);
    EntryAnswer result = EntryAnswer::kContinue;
    if (hr == RPC_E_DISCONNECTED || IsFalse(answer)) {
      result = EntryAnswer::kStop;
    } else if (answer.vt == VT_I4 && answer.lVal == 0) {
      result = EntryAnswer::kSkip;
    }
    VariantClear(&answer);
    return result;
  }

  // Has no skip answer: an integer 0 continues here, and only false or a disconnected callback
  // stops. Just the name needs clearing afterwards, since the two sizes are plain numbers.
  bool OnBlock(const std::u16string& name, uint64_t total, uint64_t done) override {
    VARIANT answer;
    VariantInit(&answer);
    VARIANT arg_name = MakeBstrVariant(name);
    VARIANT arg_total;
    VARIANT arg_done;
    VariantInit(&arg_total);
    VariantInit(&arg_done);
    if (m_i8) {
      arg_total.vt = VT_I8;
      arg_total.llVal = static_cast<int64_t>(total);
      arg_done.vt = VT_I8;
      arg_done.llVal = static_cast<int64_t>(done);
    } else {
      arg_total.vt = VT_UI4;  // the low 32 bits, as extraction reports them
      // The value wraps at 4 GiB: a total of 5368709120 bytes is reported as 1073741824.
      arg_total.ulVal = static_cast<uint32_t>(total);
      arg_done.vt = VT_UI4;
      arg_done.ulVal = static_cast<uint32_t>(done);
    }
    HRESULT hr =
        m_callback->Call({arg_name, arg_total, arg_done}, Callback::Context::kLast, &answer);
    VariantClear(&arg_name);
    const bool go_on = hr != RPC_E_DISCONNECTED && !IsFalse(answer);
    VariantClear(&answer);
    return go_on;
  }

 private:
  Callback* m_callback;
  bool m_i8;
};

// Writes the packed archive into a script stream, on the UI thread.
class CStreamSink final : public IArchiveSink {
 public:
  CStreamSink(IStream* stream, IUiDispatcher* ui) : m_stream(stream), m_ui(ui) {}
  // A stream may take less than it is offered, so the rest is offered again: if it accepts 40000
  // of 65536 bytes, the next round offers 25536. Each round is a separate trip to the UI thread.
  bool Write(const void* data, size_t size) override {
    while (size > 0) {
      const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(size, 1u << 20));
      uint32_t written = 0;
      HRESULT hr = E_FAIL;
      // The lambda refers to locals of this frame, so this code depends on RunOnUi not returning
      // before the lambda has finished.
      if (FAILED(RunOnUi(m_ui, [&] { hr = m_stream->Write(data, chunk, &written); }))) {
        return false;
      }
      // A successful write of 0 bytes would repeat forever, and a count above chunk would make
      // size wrap around, so both end the write as failures.
      if (FAILED(hr) || written == 0 || written > chunk) return false;
      data = static_cast<const uint8_t*>(data) + written;
      size -= written;
    }
    return true;
  }

 private:
  IStream* m_stream;
  IUiDispatcher* m_ui;
};

// Closes its descriptor on every return path. Copying is disabled because two owners would close
// the same number twice; a negative value is allowed and is not closed.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

// Finds the archive's span inside the file first, then gives libzip only that window. The file may
// thus hold other data around the archive.
HRESULT UnzipFile(const ZipJob& job, IZipProgress* progress) {
  Fd fd(open(job.src.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return HresultFromErrno(errno);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return HresultFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return E_FAIL;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  ArchiveReader read = [&fd, size](uint64_t offset, void* out, size_t count) {
    // Written as a subtraction so that offset + count cannot overflow. With size 100 and offset
    // 90, a count of 20 exceeds the remaining 10 and is refused.
    if (offset > size || count > size - offset) return false;
    auto* p = static_cast<uint8_t*>(out);
    while (count > 0) {
      ssize_t n = pread(fd.get(), p, count, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 means that the file became shorter after fstat; without this check the loop
      // would never end.
      if (n <= 0) return false;
      p += n;
      offset += static_cast<uint64_t>(n);
      count -= static_cast<size_t>(n);
    }
    return true;
  };
  ArchiveSpan span;
  HRESULT hr = LocateArchive(read, size, job.index, &span);
  if (FAILED(hr)) return hr;
  // libzip reads the window [start, start + length) of the same open file,
  // so the archive's offsets count from its own first byte.
  int copy = fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return HresultFromErrno(errno);
  // The FILE takes over the duplicate, while fd keeps closing the original, so each descriptor has
  // one owner. If fdopen fails, the duplicate is still ours to close.
  FILE* file = fdopen(copy, "rb");
  if (file == nullptr) {
    close(copy);
    return E_OUTOFMEMORY;
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(file, span.start,
                                                 static_cast<zip_int64_t>(span.length), &error);
  zip_error_fini(&error);
  // Only a created source closes the FILE when it is freed, so on failure it is closed here.
  if (source == nullptr) {
    fclose(file);
    return E_FAIL;
  }
  ExtractOptions options{job.dest, job.overwrite, job.code_page};
  return ExtractArchive(source, options, progress);
}

HRESULT UnzipMemory(const ZipJob& job, IZipProgress* progress) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the bytes: the source merely points into job.buffer, so the job
  // has to stay alive until extraction is over.
  zip_source_t* source = zip_source_buffer_create(job.buffer.data(), job.buffer.size(), 0, &error);
  zip_error_fini(&error);
  if (source == nullptr) return E_OUTOFMEMORY;
  ExtractOptions options{job.dest, job.overwrite, job.code_page};
  return ExtractArchive(source, options, progress);
}

HRESULT RunJobBody(ZipJob& job) {
  std::unique_ptr<CScriptProgress> script_progress;
  // With no progress handler the engines get a null pointer, which spares a script call for each
  // entry or block.
  if (job.progress && !job.progress->empty()) {
    script_progress = std::make_unique<CScriptProgress>(job.progress.get(),
                                                        job.kind == ZipJob::Kind::kZip);
  }
  switch (job.kind) {
    case ZipJob::Kind::kUnzipFile:
      return UnzipFile(job, script_progress.get());
    case ZipJob::Kind::kUnzipMemory:
      return UnzipMemory(job, script_progress.get());
    case ZipJob::Kind::kZip:
      if (job.stream != nullptr) {
        // The sink borrows the job's stream and dispatcher and lives on this stack frame, which is
        // enough because PackToSink finishes its writes before it returns.
        CStreamSink sink(job.stream, job.ui);
        return PackToSink(job.sources, &sink, script_progress.get());
      }
      return PackToFile(job.sources, job.dest, job.overwrite, script_progress.get());
  }
  return E_FAIL;
}

// The worker: runs the job, calls exactly one of success or fail, and
// releases everything (on the UI thread).
void RunJob(void* context) {
  // Ownership is taken before anything else, so the job is deleted however this function ends.
  std::unique_ptr<ZipJob> job(static_cast<ZipJob*>(context));
  HRESULT hr = job->preset;
  if (SUCCEEDED(hr)) {
    // An exception that left a std::thread function would terminate the process, so it becomes an
    // HRESULT for the fail callback.
    try {
      hr = RunJobBody(*job);
    } catch (const std::bad_alloc&) {
      hr = E_OUTOFMEMORY;
    } catch (...) {
      hr = E_FAIL;
    }
  }
  if (SUCCEEDED(hr)) {
    // Neither pointer can be null, as StartJob creates all three callbacks even when script
    // supplied none.
    job->success->Call({}, Callback::Context::kFirst, nullptr);
  } else {
    job->fail->Call({MakeI4Variant(hr)}, Callback::Context::kFirst, nullptr);
  }
}

// Worker threads of a host without a dispatcher: joined when the module
// goes (at process exit, or when the module is unloaded), so no job runs
// this module's code after that.
class CJobThreads {
 public:
  // Built on first use, so a process whose plug-ins all have a dispatcher never creates it.
  static CJobThreads& Instance() {
    static CJobThreads threads;
    return threads;
  }
  ~CJobThreads() {
    // The threads are moved out under the lock but joined without it. A worker that is finishing
    // needs m_mutex to record its id, so joining with the lock held would deadlock.
    std::list<std::thread> all;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      all.swap(m_threads);
    }
    for (auto& t : all) {
      if (t.joinable()) t.join();
    }
  }

  // Holding the lock throughout means that even a very short task cannot record its id before its
  // thread is in the list. On failure no thread runs, and context still belongs to the caller.
  HRESULT Start(UiTask task, void* context) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Reap();
    try {
      m_threads.emplace_back([this, task, context] {
        task(context);
        std::lock_guard<std::mutex> done(m_mutex);
        m_finished.push_back(std::this_thread::get_id());
      });
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (const std::system_error&) {
      return E_FAIL;
    }
    return S_OK;
  }

 private:
  // Joins threads that have recorded their id. That is the last thing they do under the lock, so a
  // join made while holding it waits only for the thread to exit. Until joined, an id cannot be
  // reused, so it matches one list element.
  void Reap() {  // m_mutex held
    for (auto id : m_finished) {
      for (auto it = m_threads.begin(); it != m_threads.end(); ++it) {
        if (it->get_id() == id) {
          it->join();
          m_threads.erase(it);
          break;
        }
      }
    }
    m_finished.clear();
  }

  std::mutex m_mutex;
  std::list<std::thread> m_threads;            // guarded by m_mutex
  std::vector<std::thread::id> m_finished;     // guarded by m_mutex
};

// Reads an integer option given as VT_I4, VT_UI4, VT_INT or VT_UINT.
bool ReadInteger(const VARIANT& v, int64_t* value) {
  // Unsigned values are widened without a sign: 0xFFFFFFFF becomes 4294967295, not -1. For other
  // types value stays untouched.
  switch (v.vt) {
    case VT_I4:
    case VT_INT:
      *value = v.lVal;
      return true;
    case VT_UI4:
    case VT_UINT:
      *value = v.ulVal;
      return true;
    default:
      return false;
  }
}

// A length as script or another plug-in gives it; VT_I8 and whole VT_R8
// values too, since a byte count may pass 2^31.
bool ReadCount(const VARIANT& v, int64_t* value) {
  // Negative integers pass, so callers have to test for them.
  if (ReadInteger(v, value)) return true;
  if (v.vt == VT_I8) {
    *value = v.llVal;
    return true;
  }
  // The range is tested before the cast, since casting a double that does not fit is undefined;
  // NaN fails the first comparison. Below 2^53 whole numbers are exact, so 3.0 is accepted, while
  // 2.5 becomes 2 and is refused for not matching.
  if (v.vt == VT_R8 && v.dblVal >= 0 && v.dblVal < 9.0e15 &&
      v.dblVal == static_cast<double>(static_cast<int64_t>(v.dblVal))) {
    *value = static_cast<int64_t>(v.dblVal);
    return true;
  }
  return false;
}

// Returns an object even if the property is missing or not a function; it is then built with a
// null function, and RunJobBody checks empty() before using it for progress.
std::unique_ptr<Callback> ReadCallback(IDispatch* options, const char16_t* name,
                                       IUiDispatcher* ui, const VARIANT& context) {
  VARIANT v;
  VariantInit(&v);
  GetProperty(options, name, &v);
  IDispatch* function = v.vt == VT_DISPATCH ? v.pdispVal : nullptr;
  auto callback = std::make_unique<Callback>(ui, function, context);
  VariantClear(&v);
  return callback;
}

// Serves array elements too: ReadZipOptions passes the list as object and the decimal index as
// name.
std::string PathOption(IDispatch* object, const char16_t* name, ICore* core) {
  return Utf16ToUtf8(GetPathProperty(object, name, core));
}

// A non-empty src wins over buffer. Errors go into preset instead of being returned, so script
// hears of them through its fail callback.
void ReadUnzipOptions(IDispatch* options, ICore* core, ZipJob* job) {
  job->src = PathOption(options, u"src", core);
  job->dest = PathOption(options, u"dest", core);
  job->overwrite = GetBoolProperty(options, u"overWrite");
  VARIANT v;
  VariantInit(&v);
  GetProperty(options, u"index", &v);
  int64_t index = 0;
  // An index that is missing or of another type leaves the default 0.
  if (ReadInteger(v, &index)) job->index = index;
  VariantClear(&v);
  if (job->index < 0) job->preset = E_INVALIDARG;
  if (!job->src.empty()) {
    job->kind = ZipJob::Kind::kUnzipFile;
  } else {
    job->kind = ZipJob::Kind::kUnzipMemory;
    VARIANT buffer;
    VARIANT length;
    VariantInit(&buffer);
    VariantInit(&length);
    GetProperty(options, u"buffer", &buffer);
    GetProperty(options, u"length", &length);
    int64_t count = 0;
    if (buffer.vt != VT_PTR || buffer.byref == nullptr || !ReadCount(length, &count) ||
        count < 0) {
      job->preset = E_INVALIDARG;
    } else if (SUCCEEDED(job->preset)) {
      // The caller's memory is only sure to live until this call returns.
      try {
        const auto* bytes = static_cast<const uint8_t*>(buffer.byref);
        job->buffer.assign(bytes, bytes + count);
      } catch (const std::bad_alloc&) {
        job->preset = E_OUTOFMEMORY;
      } catch (const std::length_error&) {
        job->preset = E_OUTOFMEMORY;
      }
    }
    VariantClear(&buffer);
    VariantClear(&length);
  }
  // Comes last and only fills an empty preset, so an earlier error is the one reported.
  if (job->dest.empty() && SUCCEEDED(job->preset)) job->preset = E_INVALIDARG;
}

// Takes src as a string or an array-like object, and dest as a path or a stream. An array of
// length 0 is valid and yields an empty archive.
void ReadZipOptions(IDispatch* options, ICore* core, ZipJob* job) {
  job->kind = ZipJob::Kind::kZip;
  job->overwrite = GetBoolProperty(options, u"overWrite");
  VARIANT v;
  VariantInit(&v);
  GetProperty(options, u"src", &v);
  if (v.vt == VT_BSTR) {
    job->sources.push_back(PathOption(options, u"src", core));
  } else if (v.vt == VT_DISPATCH && v.pdispVal != nullptr) {
    IDispatch* list = v.pdispVal;
    VARIANT length;
    VariantInit(&length);
    GetProperty(list, u"length", &length);
    int64_t count = 0;
    // The limit is checked before the loop because each element costs a property read on the
    // calling thread.
    if (!ReadCount(length, &count) || count < 0 || count > kMaxSources) {
      job->preset = E_INVALIDARG;
    } else {
      for (int64_t i = 0; i < count; ++i) {
        const std::u16string name = Utf8ToUtf16(std::to_string(i));
        // An element that reads as an empty path is kept; CollectItems then fails the whole job
        // rather than passing over it.
        job->sources.push_back(PathOption(list, name.c_str(), core));
      }
    }
    VariantClear(&length);
  } else {
    job->preset = E_INVALIDARG;
  }
  VariantClear(&v);

  // v is used a second time, which is why the src value had to be cleared first.
  GetProperty(options, u"dest", &v);
  if (v.vt == VT_BSTR) {
    job->dest = PathOption(options, u"dest", core);
    if (job->dest.empty() && SUCCEEDED(job->preset)) job->preset = E_FAIL;
  } else if ((v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN) && v.punkVal != nullptr &&
             SUCCEEDED(v.punkVal->QueryInterface(IID_IStream,
                                                 reinterpret_cast<void**>(&job->stream)))) {
    // held until the job ends
  } else if (SUCCEEDED(job->preset)) {
    job->preset = E_FAIL;
  }
  VariantClear(&v);
}

}  // namespace

// CZipVersion

HRESULT CZipVersion::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IVersion) {
    *object = static_cast<IVersion*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG CZipVersion::Release() {
  // The count is copied to a local because m_refs no longer exists after the delete.
  ULONG n = --m_refs;
  if (n == 0) delete this;
  return n;
}

HRESULT CZipVersion::GetVersion(int32_t* major, int32_t* minor) {
  if (major == nullptr || minor == nullptr) return E_POINTER;
  *major = static_cast<int32_t>(kPluginMajorVersion);
  *minor = 0;
  return S_OK;
}

HRESULT CZipVersion::GetName(BSTR* name) {
  if (name == nullptr) return E_POINTER;
  *name = SysAllocString(kZipPluginName);
  return *name ? S_OK : E_OUTOFMEMORY;
}

HRESULT CZipVersion::GetFlags(uint32_t* flags) {
  if (flags == nullptr) return E_POINTER;
  *flags = kZipPluginFlags;
  return S_OK;
}

// CZipPlugin

CZipPlugin::CZipPlugin() : m_code_page(ZipCodePageFromEnvironment()) {}

// Running jobs are unaffected, since each has its own reference to the dispatcher and its own copy
// of the code page.
CZipPlugin::~CZipPlugin() {
  if (m_ui) m_ui->Release();
  if (m_core) m_core->Release();
}

// The casts matter because each base interface may sit at a different address in the object.
// IUnknown always comes from IPlugin, so callers can compare identities.
HRESULT CZipPlugin::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IPlugin) {
    *object = static_cast<IPlugin*>(this);
  } else if (riid == IID_IDispatch) {
    *object = static_cast<IDispatch*>(this);
  } else if (riid == IID_IZipContext) {
    *object = static_cast<IZipContext*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CZipPlugin::Release() {
  ULONG n = --m_refs;
  if (n == 0) delete this;
  return n;
}

// May be called again with another core, which replaces the old one; null or the same core changes
// nothing.
HRESULT CZipPlugin::Initialize(ICore* core, IWebBrowser2*) {
  if (core == nullptr || core == m_core) return S_OK;
  core->AddRef();
  if (m_core) m_core->Release();
  m_core = core;
  IUiDispatcher* ui = nullptr;
  // A core without a dispatcher is no error: m_ui stays null and StartJob uses CJobThreads.
  if (FAILED(core->QueryInterface(IID_IUiDispatcher, reinterpret_cast<void**>(&ui)))) {
    ui = nullptr;
  }
  if (m_ui) m_ui->Release();
  m_ui = ui;
  return S_OK;
}

HRESULT CZipPlugin::GetTypeInfoCount(UINT* count) {
  if (count == nullptr) return E_INVALIDARG;
  *count = 0;
  return S_OK;
}

HRESULT CZipPlugin::GetTypeInfo(UINT, LCID, ITypeInfo**) { return E_NOTIMPL; }

// Resolves only the first name, and the comparison is case-sensitive: "Unzip" is unknown.
HRESULT CZipPlugin::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  if (ids == nullptr) return E_INVALIDARG;
  if (names == nullptr || count == 0 || names[0] == nullptr || names[0][0] == u'\0') {
    return DISP_E_UNKNOWNNAME;
  }
  const std::u16string name(names[0]);
  if (name == u"unzip") {
    ids[0] = kDispUnzip;
  } else if (name == u"zip") {
    ids[0] = kDispZip;
  } else {
    return DISP_E_UNKNOWNNAME;
  }
  return S_OK;
}

// The return value says only whether a job was started. Its outcome arrives later through the
// callbacks, so the result argument is left alone.
HRESULT CZipPlugin::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT*,
                           EXCEPINFO*, UINT*) {
  if ((id != kDispUnzip && id != kDispZip) || !(flags & DISPATCH_METHOD)) {
    return DISP_E_MEMBERNOTFOUND;
  }
  CArgs args(params);
  if (args.count() != 1 || args[0].vt != VT_DISPATCH || args[0].pdispVal == nullptr) {
    return E_INVALIDARG;
  }
  // Exceptions must not cross the COM boundary. If one is thrown while options are being read, the
  // unique_ptr in StartJob frees the half-filled job.
  try {
    return StartJob(id, args[0].pdispVal);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CZipPlugin::StartJob(DISPID id, IDispatch* options) {
  auto job = std::make_unique<ZipJob>();
  job->code_page = m_code_page;
  job->ui = m_ui;
  if (job->ui) job->ui->AddRef();
  if (id == kDispUnzip) {
    ReadUnzipOptions(options, m_core, job.get());
  } else {
    ReadZipOptions(options, m_core, job.get());
  }
  VARIANT context;
  VariantInit(&context);
  GetProperty(options, u"context", &context);
  job->progress = ReadCallback(options, u"progress", m_ui, context);
  job->success = ReadCallback(options, u"success", m_ui, context);
  job->fail = ReadCallback(options, u"fail", m_ui, context);
  VariantClear(&context);

  // Ownership is given up before the start, because the worker may finish and delete the job
  // before the start call returns. After a success raw must not be touched; after a failure it is
  // still ours, and no callback is made.
  ZipJob* raw = job.release();
  HRESULT hr = m_ui ? m_ui->StartWorker(RunJob, raw) : CJobThreads::Instance().Start(RunJob, raw);
  if (FAILED(hr)) delete raw;  // on the UI thread: releases run directly
  return hr;
}

HRESULT CreateZipPlugin(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // Only the two listed interfaces can be requested; even IID_IUnknown is refused.
  IUnknown* created = nullptr;
  if (riid == IID_IVersion) {
    created = static_cast<IVersion*>(new (std::nothrow) CZipVersion());
  } else if (riid == IID_IPlugin) {
    created = static_cast<IPlugin*>(new (std::nothrow) CZipPlugin());
  } else {
    return E_NOINTERFACE;
  }
  if (created == nullptr) return E_OUTOFMEMORY;
  HRESULT hr = created->QueryInterface(riid, object);
  // Drops the creation reference. After a successful QueryInterface the caller's reference keeps
  // the object alive; after a failed one this deletes it.
  created->Release();
  return hr;
}

}  // namespace sarvo::shell
