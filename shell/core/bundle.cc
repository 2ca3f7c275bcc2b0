#include "shell/core/bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "common/utf.h"
#include "nwk/dispatch.h"
#include "nwk/plugin_manage.h"
#include "nwk/script_object.h"

namespace sarvo::shell {

using namespace nwk;

std::string BundleFolderName(const std::string& tmp, uint32_t tick) {
  char name[16];
  snprintf(name, sizeof(name), "WK%08X", tick);
  return tmp + "/" + name;
}

uint32_t TickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000);
}

std::string TempFolder() {
  const char* tmp = getenv("TMPDIR");
  return tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
}

namespace {

// Shared by the two callback objects: which one was called, and when.
struct ExtractState {
  std::mutex mutex;
  std::condition_variable cv;
  bool signalled = false;
  bool success = false;
};

class CExtractCallback final : public CDispatchBase {
 public:
  CExtractCallback(ExtractState* state, bool success) : m_state(state), m_success(success) {}

 protected:
  HRESULT OnInvoke(DISPID, WORD, DISPPARAMS*, VARIANT*) override {
    {
      std::lock_guard<std::mutex> lock(m_state->mutex);
      if (m_success) m_state->success = true;
      m_state->signalled = true;
    }
    m_state->cv.notify_all();
    return S_OK;
  }

 private:
  ExtractState* m_state;
  bool m_success;
};

bool RemoveAt(int parent, const char* name) {
  struct stat st {};
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlinkat(parent, name, 0) == 0;
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  bool ok = true;
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    ok = RemoveAt(dirfd(dir), e->d_name) && ok;
  }
  closedir(dir);
  return unlinkat(parent, name, AT_REMOVEDIR) == 0 && ok;
}

HRESULT Unzip(const std::string& program, const std::string& folder, ExtractState* state) {
  const PluginRegistration* reg = CPluginRegistry::Instance().Find(u"minizip");
  if (reg == nullptr) return E_FAIL;
  IPlugin* plugin = nullptr;
  HRESULT hr = reg->factory(IID_IPlugin, reinterpret_cast<void**>(&plugin));
  if (FAILED(hr) || plugin == nullptr) return FAILED(hr) ? hr : E_FAIL;
  IDispatch* zip = nullptr;
  hr = plugin->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&zip));
  plugin->Release();
  if (FAILED(hr) || zip == nullptr) return E_FAIL;
  CObject* options = CObject::New();
  auto* on_success = new CExtractCallback(state, true);
  auto* on_fail = new CExtractCallback(state, false);
  VARIANT v = MakeBstrVariant(sarvo::Utf8ToUtf16(program));
  options->Put(u"src", v);
  VariantClear(&v);
  v = MakeBstrVariant(sarvo::Utf8ToUtf16(folder));
  options->Put(u"dest", v);
  VariantClear(&v);
  on_success->AddRef();
  v = MakeDispatchVariant(on_success);
  options->Put(u"success", v);
  VariantClear(&v);
  on_fail->AddRef();
  v = MakeDispatchVariant(on_fail);
  options->Put(u"fail", v);
  VariantClear(&v);
  BSTR name = SysAllocString(u"unzip");
  LPOLESTR names[1] = {name};
  DISPID id = 0;
  hr = zip->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  SysFreeString(name);
  if (SUCCEEDED(hr)) {
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_DISPATCH;
    arg.pdispVal = options;
    DISPPARAMS params{&arg, nullptr, 1, 0};
    VARIANT result;
    VariantInit(&result);
    hr = zip->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result,
                     nullptr, nullptr);
    VariantClear(&result);
  }
  if (SUCCEEDED(hr)) {
    // The worker calls one of the two callbacks; nothing else ends the wait.
    std::unique_lock<std::mutex> lock(state->mutex);
    while (!state->signalled) {
      lock.unlock();
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      lock.lock();
      state->cv.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
  options->Release();
  on_success->Release();
  on_fail->Release();
  zip->Release();
  return hr;
}

}  // namespace

bool ExtractBundle(const std::string& program, const std::string& folder) {
  if (mkdir(folder.c_str(), 0700) != 0) return false;
  ExtractState state;
  const HRESULT hr = Unzip(program, folder, &state);
  bool ok = false;
  if (SUCCEEDED(hr)) {
    std::lock_guard<std::mutex> lock(state.mutex);
    ok = state.success;
  }
  if (!ok) RemoveFolderTree(folder);
  return ok;
}

bool RemoveFolderTree(const std::string& path) {
  if (path.empty()) return false;
  return RemoveAt(AT_FDCWD, path.c_str());
}

}  // namespace sarvo::shell
