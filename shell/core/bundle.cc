/*
 * Makes a fresh folder under the first base that qualifies, has the registered "minizip" plug-in
 * unpack the program file into it, and deletes the tree again when the unpack does not succeed.
 * The plug-in answers through two callback objects that write into one ExtractState on
 * ExtractBundle's stack. Until one of them has fired, the calling thread keeps serving the default
 * GLib main context. Deletion walks down from directory descriptors, so each name is resolved in
 * the folder actually opened.
 */
#include "shell/core/bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/utf.h"
#include "nwk/dispatch.h"
#include "nwk/plugin_manage.h"
#include "nwk/script_object.h"
#include "nwk/secure_path.h"
#include "nwk/trusted_env.h"

namespace sarvo::shell {

using namespace nwk;

namespace {

// This user's folder that nobody else can write (or, when sticky_root is
// set, root's sticky folder), looked at through a descriptor that did not
// follow a link.
bool UsableBase(const char* path, bool sticky_root) {
  if (path == nullptr || path[0] != '/') return false;
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool read = fstat(fd, &st) == 0;
  close(fd);
  if (!read || !S_ISDIR(st.st_mode)) return false;
  // Mode 0755 passes; 0775 fails, because the group write bit is set.
  const bool own = st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  const bool shared = sticky_root && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
  if (!own && !shared) return false;
  std::string why;
  return geteuid() != 0 || nwk::IsTrustedPath(path, nwk::TrustedKind::kTempFolder, &why);
}

}  // namespace

// $TMPDIR gets two chances: a root-owned sticky /tmp there fails the first test, yields to a
// qualifying $XDG_RUNTIME_DIR, and is accepted only after that.
std::string PrivateBaseFolder() {
  const char* tmp = nwk::TrustedGetenv("TMPDIR");
  if (UsableBase(tmp, false)) return tmp;
  const char* runtime = nwk::TrustedGetenv("XDG_RUNTIME_DIR");
  if (UsableBase(runtime, false)) {
    struct stat st {};
    // Stricter than UsableBase: 0755 got through there, but 0755 & 077 is 055, so it is refused
    // here.
    if (stat(runtime, &st) == 0 && (st.st_mode & 077) == 0) return runtime;
  }
  if (UsableBase(tmp, true)) return tmp;
  if (UsableBase("/tmp", true)) return "/tmp";
  return "";
}

std::string MakeBundleFolder(std::string* why) {
  const std::string base = PrivateBaseFolder();
  if (base.empty()) {
    *why = "no private folder to unpack into ($TMPDIR, $XDG_RUNTIME_DIR, /tmp)";
    return "";
  }
  // mkdtemp replaces the six X's in place, so name holds the finished path afterwards.
  std::string name = base + "/WKXXXXXX";
  if (mkdtemp(name.data()) == nullptr) {
    *why = base + ": " + strerror(errno);
    return "";
  }
  return name;
}

namespace {

// Shared by the two callback objects: which one was called, and when.
struct ExtractState {
  std::mutex mutex;
  std::condition_variable cv;
  // Tells "no answer yet" from "failed": success alone is false in both cases.
  bool signalled = false;
  bool success = false;
};

// The state is borrowed, not owned, so it must outlive every call made to this object.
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
  // A name that is already gone counts as removed.
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlinkat(parent, name, 0) == 0;
  // If the folder was swapped for a link since fstatat, O_NOFOLLOW makes this open fail instead of
  // leaving the tree.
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
    // The recursive call stands before "&& ok" so that one failure does not stop the remaining
    // entries from being tried.
    ok = RemoveAt(dirfd(dir), e->d_name) && ok;
  }
  closedir(dir);
  return unlinkat(parent, name, AT_REMOVEDIR) == 0 && ok;
}

// The result only tells whether the unzip call was accepted; whether the unpack worked is in
// state->success.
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
  // This extra reference belongs to the variant and goes with VariantClear; the creating one is
  // kept until the end of the function.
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
    // Lent without AddRef, so arg is never cleared; options is released once, after the wait.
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
      // The mutex must be free while sources run: a callback dispatched on this thread would
      // otherwise block on it.
      lock.unlock();
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      lock.lock();
      // The timeout returns to the main context at least about every 20 ms, since new GLib events
      // do not signal cv.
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
  // Only a folder as MakeBundleFolder leaves it: ours, 0700, empty.
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // After a successful fdopendir the descriptor belongs to dir; if either call fails, it is still
  // closed by hand.
  DIR* dir = fstat(fd, &st) == 0 ? fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  bool empty = true;
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) empty = false;
  }
  closedir(dir);
  if (!empty || st.st_uid != geteuid() || (st.st_mode & 077) != 0) return false;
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

std::string UnpackBundle(const std::string& program) {
  std::string why;
  const std::string folder = MakeBundleFolder(&why);
  if (folder.empty()) {
    fprintf(stderr, "sarvo: cannot unpack the bundle: %s\n", why.c_str());
    return "";
  }
  return ExtractBundle(program, folder) ? folder : "";
}

bool RemoveFolderTree(const std::string& path) {
  // Without this test an empty path would give ENOENT in RemoveAt and be reported as removed.
  if (path.empty()) return false;
  return RemoveAt(AT_FDCWD, path.c_str());
}

}  // namespace sarvo::shell
