// Test support for the ZIP plug-in: a core that hands out a queue
// dispatcher (the test thread is the UI thread), recording script
// callbacks, a memory stream, and archives built with libzip in memory.
#ifndef SARVO_TESTS_SHELL_ZIP_TEST_SUPPORT_H_
#define SARVO_TESTS_SHELL_ZIP_TEST_SUPPORT_H_

#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nwk/com.h"
#include "nwk/plugin.h"
#include "nwk/ui_dispatcher.h"

namespace sarvo::test {

class ZipTestCore final : public nwk::ICore {
 public:
  explicit ZipTestCore(nwk::IUiDispatcher* ui) : m_ui(ui) {}
  nwk::HRESULT QueryInterface(nwk::REFIID riid, void** out) override;
  nwk::ULONG AddRef() override { return ++m_refs; }
  nwk::ULONG Release() override { return --m_refs; }  // lives in the fixture
  nwk::HRESULT CreateBrowserWindow(nwk::BSTR, nwk::VARIANT_BOOL, nwk::VARIANT*, nwk::VARIANT*,
                                   nwk::IDispatch**) override {
    return nwk::E_NOTIMPL;
  }
  nwk::HWND GetWindowHandle() override { return nullptr; }
  nwk::HRESULT GetPlugin(nwk::BSTR, nwk::IDispatch**) override { return nwk::E_NOTIMPL; }
  // Relative paths are taken against base (as a page's folder would be).
  nwk::HRESULT ResolvePath(nwk::BSTR path, nwk::BSTR* resolved) override;
  nwk::HRESULT CreateObject(nwk::BSTR type, nwk::IDispatch** object) override;
  void set_base(const std::string& base) { m_base = base; }
  nwk::ULONG refs() const { return m_refs; }

 private:
  nwk::IUiDispatcher* m_ui;
  std::string m_base;
  std::atomic<nwk::ULONG> m_refs{0};
};

// A script function: records each call (arguments in script order) and the
// thread it ran on, and answers with what the handler returns.
class CallbackRecorder final : public nwk::IDispatch {
 public:
  using Handler = std::function<nwk::VARIANT(const std::vector<nwk::VARIANT>& args)>;
  CallbackRecorder() = default;
  explicit CallbackRecorder(Handler handler) : m_handler(std::move(handler)) {}
  ~CallbackRecorder();

  nwk::HRESULT QueryInterface(nwk::REFIID riid, void** out) override;
  nwk::ULONG AddRef() override { return ++m_refs; }
  nwk::ULONG Release() override { return --m_refs; }  // owned by the test
  nwk::HRESULT GetTypeInfoCount(nwk::UINT* count) override;
  nwk::HRESULT GetTypeInfo(nwk::UINT, nwk::LCID, nwk::ITypeInfo**) override {
    return nwk::E_NOTIMPL;
  }
  nwk::HRESULT GetIDsOfNames(nwk::REFIID, nwk::LPOLESTR*, nwk::UINT, nwk::LCID,
                             nwk::DISPID*) override {
    return nwk::DISP_E_UNKNOWNNAME;
  }
  nwk::HRESULT Invoke(nwk::DISPID id, nwk::REFIID, nwk::LCID, nwk::WORD flags,
                      nwk::DISPPARAMS* params, nwk::VARIANT* result, nwk::EXCEPINFO*,
                      nwk::UINT*) override;

  size_t count() const;
  // A copy of argument i of call n (the caller clears it).
  nwk::VARIANT Arg(size_t n, size_t i) const;
  size_t ArgCount(size_t n) const;
  bool AllOnThread(std::thread::id id) const;
  nwk::ULONG refs() const { return m_refs; }

 private:
  Handler m_handler;
  mutable std::mutex m_mutex;
  std::vector<std::vector<nwk::VARIANT>> m_calls;
  std::vector<std::thread::id> m_threads;
  std::atomic<nwk::ULONG> m_refs{1};
};

// A growable memory stream (the stream plug-in's interface).
class MemoryStream final : public nwk::IStream {
 public:
  nwk::HRESULT QueryInterface(nwk::REFIID riid, void** out) override;
  nwk::ULONG AddRef() override { return ++m_refs; }
  nwk::ULONG Release() override { return --m_refs; }
  nwk::HRESULT GetTypeInfoCount(nwk::UINT*) override { return nwk::E_NOTIMPL; }
  nwk::HRESULT GetTypeInfo(nwk::UINT, nwk::LCID, nwk::ITypeInfo**) override {
    return nwk::E_NOTIMPL;
  }
  nwk::HRESULT GetIDsOfNames(nwk::REFIID, nwk::LPOLESTR*, nwk::UINT, nwk::LCID,
                             nwk::DISPID*) override {
    return nwk::DISP_E_UNKNOWNNAME;
  }
  nwk::HRESULT Invoke(nwk::DISPID, nwk::REFIID, nwk::LCID, nwk::WORD, nwk::DISPPARAMS*,
                      nwk::VARIANT*, nwk::EXCEPINFO*, nwk::UINT*) override {
    return nwk::DISP_E_MEMBERNOTFOUND;
  }
  nwk::HRESULT Read(void*, uint32_t, uint32_t*) override { return nwk::E_NOTIMPL; }
  nwk::HRESULT Write(const void* data, uint32_t count, uint32_t* written) override;
  nwk::HRESULT Seek(int64_t, uint32_t, uint64_t*) override { return nwk::E_NOTIMPL; }
  nwk::HRESULT CopyTo(nwk::IStream*, uint64_t, uint64_t*) override { return nwk::E_NOTIMPL; }
  nwk::HRESULT SetSize(uint64_t) override { return nwk::E_NOTIMPL; }
  uint64_t Size() override { return m_data.size(); }
  void* Data() override { return m_data.data(); }

  const std::string& data() const { return m_data; }
  bool written_off_ui = false;  // a Write arrived on another thread
  std::thread::id ui_thread = std::this_thread::get_id();
  nwk::ULONG refs() const { return m_refs; }

 private:
  std::string m_data;
  std::atomic<nwk::ULONG> m_refs{1};
};

struct ZipEntrySpec {
  std::string name;  // the bytes stored as the name
  std::string data;
  enum class Encoding { kUtf8, kCp437 } encoding = Encoding::kUtf8;
  bool directory = false;
  bool symlink = false;  // a Unix symbolic-link entry whose target is data
  time_t mtime = 1600000000;
};

// An archive of the entries, in memory.
std::string BuildZip(const std::vector<ZipEntrySpec>& entries);

// A file's contents, or "<missing>".
std::string ReadFileOr(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
bool Exists(const std::string& path);  // without following a link

}  // namespace sarvo::test

#endif  // SARVO_TESTS_SHELL_ZIP_TEST_SUPPORT_H_
