/*
 * Stands in for the host side of a plug-in under test: the core it asks for services, a script
 * function it calls back, and the stream it writes to. The plug-in reaches them through their COM
 * interfaces, while the test reads what they collected through plain accessors. Recorded calls sit
 * behind one mutex, so they may arrive on one thread and be inspected on another. The free
 * functions supply the input archives and look at files on disk.
 */
#include "tests/shell/zip_test_support.h"

#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/utf.h"
#include "nwk/script_object.h"

namespace sarvo::test {

using namespace nwk;

// A request for the dispatcher hands out a different object, so the reference is taken on m_ui and
// the method returns before its own AddRef. With a null m_ui that request ends in E_NOINTERFACE.
HRESULT ZipTestCore::QueryInterface(REFIID riid, void** out) {
  if (riid == IID_IUnknown) {
    *out = static_cast<ICore*>(this);
  } else if (riid == IID_IUiDispatcher && m_ui != nullptr) {
    *out = m_ui;
    m_ui->AddRef();
    return S_OK;
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

HRESULT ZipTestCore::ResolvePath(BSTR path, BSTR* resolved) {
  std::u16string p(path, SysStringLen(path));
  // With base "/tmp/a", "b.zip" becomes "/tmp/a/b.zip"; an absolute path and an empty one pass
  // through unchanged.
  if (!p.empty() && p[0] != u'/') p = Utf8ToUtf16(m_base) + u"/" + p;
  *resolved = SysAllocStringLen(p.data(), static_cast<UINT>(p.size()));
  return S_OK;
}

HRESULT ZipTestCore::CreateObject(BSTR type, IDispatch** object) {
  // The nwk:: prefix is needed: a bare CreateObject would find this method again and recurse
  // without end.
  return nwk::CreateObject(type, object);
}

// Frees the recorded copies without taking the mutex, so no call may still be running.
CallbackRecorder::~CallbackRecorder() {
  for (auto& call : m_calls) {
    for (auto& v : call) VariantClear(&v);
  }
}

HRESULT CallbackRecorder::QueryInterface(REFIID riid, void** out) {
  if (riid == IID_IUnknown || riid == IID_IDispatch) {
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

HRESULT CallbackRecorder::GetTypeInfoCount(UINT* count) {
  *count = 0;
  return S_OK;
}

HRESULT CallbackRecorder::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                 VARIANT* result, EXCEPINFO*, UINT*) {
  // DISPID_VALUE stands for calling the object itself, the one thing a function object has to
  // offer.
  if (id != DISPID_VALUE || !(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
  std::vector<VARIANT> args(params ? params->cArgs : 0);
  for (size_t i = 0; i < args.size(); ++i) {
    VariantInit(&args[i]);
    // DISPPARAMS holds arguments last first. Of three, args[0] comes from rgvarg[2] and args[2]
    // from rgvarg[0], which gives script order.
    VariantCopy(&args[i], &params->rgvarg[args.size() - 1 - i]);
  }
  {
    // The lock covers the recording only. The handler runs after it is released, so it can call
    // count() or Arg() without deadlocking, and it already sees its own call counted.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.emplace_back(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      VariantInit(&m_calls.back()[i]);
      VariantCopy(&m_calls.back()[i], &args[i]);
    }
    m_threads.push_back(std::this_thread::get_id());
  }
  VARIANT answer;
  VariantInit(&answer);
  // Without a handler the answer stays an empty VARIANT. The handler borrows args, which are
  // cleared right after it, so it must copy whatever it wants to keep.
  if (m_handler) answer = m_handler(args);
  for (auto& v : args) VariantClear(&v);
  // The answer's contents pass to the caller by plain assignment, with no second copy to clear;
  // when no result is wanted they are freed here.
  if (result) {
    *result = answer;
  } else {
    VariantClear(&answer);
  }
  return S_OK;
}

size_t CallbackRecorder::count() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_calls.size();
}

VARIANT CallbackRecorder::Arg(size_t n, size_t i) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  VARIANT v;
  VariantInit(&v);
  // An index out of range yields an empty VARIANT, just like an argument that was empty; ArgCount
  // tells the two apart.
  if (n < m_calls.size() && i < m_calls[n].size()) VariantCopy(&v, &m_calls[n][i]);
  return v;
}

size_t CallbackRecorder::ArgCount(size_t n) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return n < m_calls.size() ? m_calls[n].size() : 0;
}

bool CallbackRecorder::AllOnThread(std::thread::id id) const {
  // With no calls recorded the answer is true, so a test should check count() as well.
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto t : m_threads) {
    if (t != id) return false;
  }
  return true;
}

HRESULT MemoryStream::QueryInterface(REFIID riid, void** out) {
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IStream) {
    *out = static_cast<IStream*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

HRESULT MemoryStream::Write(const void* data, uint32_t count, uint32_t* written) {
  // ui_thread is the thread that constructed the stream unless the test sets another. The flag
  // stays set after the first such write.
  if (std::this_thread::get_id() != ui_thread) written_off_ui = true;
  m_data.append(static_cast<const char*>(data), count);
  *written = count;
  return S_OK;
}

std::string BuildZip(const std::vector<ZipEntrySpec>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) throw std::runtime_error("zip buffer");
  // zip_close gives up the archive's reference to the source. This extra one keeps the buffer
  // alive so the finished bytes can be read back below.
  zip_source_keep(buffer);
  zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  zip_error_fini(&error);
  if (za == nullptr) throw std::runtime_error("zip open");
  for (const auto& e : entries) {
    const zip_flags_t enc = e.encoding == ZipEntrySpec::Encoding::kUtf8 ? ZIP_FL_ENC_UTF_8
                                                                        : ZIP_FL_ENC_CP437;
    zip_int64_t index;
    if (e.directory) {
      index = zip_dir_add(za, e.name.c_str(), enc);
      if (index >= 0) {
        zip_file_set_external_attributes(za, index, 0, ZIP_OPSYS_UNIX,
                                         ((S_IFDIR | 0755u) << 16) | 0x10);
      }
    } else {
      // The last argument 0 leaves ownership with the entry: libzip reads the bytes during
      // zip_close, so entries must stay unchanged until then.
      zip_source_t* data = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      index = zip_file_add(za, e.name.c_str(), data, enc);
      if (index >= 0) {
        const uint32_t mode = e.symlink ? (S_IFLNK | 0777u) : (S_IFREG | 0644u);
        // The Unix mode belongs in the upper 16 bits. A symlink's 0120777 is 0xA1FF, stored as
        // 0xA1FF0000.
        zip_file_set_external_attributes(za, index, 0, ZIP_OPSYS_UNIX, mode << 16);
      } else {
        // zip_file_add takes over the source only when it succeeds.
        zip_source_free(data);
      }
    }
    if (index < 0) throw std::runtime_error("zip add " + e.name);
    zip_file_set_mtime(za, index, e.mtime, 0);
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip close");
  std::string out;
  if (zip_source_open(buffer) != 0) throw std::runtime_error("zip read back");
  char block[4096];
  for (;;) {
    zip_int64_t n = zip_source_read(buffer, block, sizeof(block));
    if (n <= 0) break;
    out.append(block, static_cast<size_t>(n));
  }
  zip_source_close(buffer);
  zip_source_free(buffer);
  return out;
}

std::string ReadFileOr(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that exists but cannot be opened also reads as "<missing>"; an empty one gives an empty
  // string.
  if (!in) return "<missing>";
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) throw std::runtime_error("write " + path);
}

bool Exists(const std::string& path) {
  struct stat st;
  // A link whose target is gone still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace sarvo::test
