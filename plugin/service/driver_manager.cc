#include "plugin/service/driver_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "driver/platform/run_program.h"
#include "nwk/secure_path.h"
#include "plugin/disk/volume_space.h"
#include "plugin/driver_client.h"
#include "plugin/driver_version.h"
#include "plugin/plugin_trace.h"

extern "C" const uint8_t sarvo_embedded_sarvod_begin[];
extern "C" const uint8_t sarvo_embedded_sarvod_end[];

namespace sarvo {

namespace {

using nwk::E_FAIL;
using nwk::HRESULT;
using nwk::S_OK;

constexpr char kRecordName[] = "Sarvo.service";
constexpr char kBinaryName[] = "sarvod";
constexpr size_t kWritePiece = 65536;

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// True while the process exists and is not a zombie.
bool ProcessAlive(int pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  size_t paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] != 'Z';
}

// The folder's descriptor: for root a trusted path (root's alone, all the
// way up, nothing but root's links followed); otherwise the folder itself,
// not followed if it is a link. -1 and *why when it cannot be used.
int OpenDriverFolder(const std::string& folder, std::string* why) {
  if (geteuid() == 0) return nwk::OpenTrustedPath(folder, nwk::TrustedKind::kFolder, why);
  const int fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) *why = folder + ": cannot be opened";
  return fd;
}

// path with repeated and trailing '/' dropped; empty when it is relative or
// has a "." or ".." part (a record's path is taken as written, no guessing).
std::string CleanAbsolute(const std::string& path) {
  if (path.empty() || path[0] != '/') return "";
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    const std::string part = path.substr(i, j - i);
    if (part == "." || part == "..") return "";
    if (!part.empty()) out += "/" + part;
    i = j + 1;
  }
  return out.empty() ? "/" : out;
}

// The name of path inside folder: path must be folder/NAME, NAME a plain
// file name. Empty otherwise.
std::string NameInFolder(const std::string& path, const std::string& folder) {
  const std::string clean = CleanAbsolute(path);
  const std::string dir = CleanAbsolute(folder);
  const size_t slash = clean.rfind('/');
  if (clean.empty() || dir.empty() || slash == std::string::npos ||
      clean.substr(0, slash == 0 ? 1 : slash) != dir) {
    return "";
  }
  return clean.substr(slash + 1);
}

// Writes text to folder/name through a temporary file renamed over it.
bool WriteFileAt(int folder, const char* name, const std::string& text) {
  const std::string temporary = std::string(name) + ".new";
  unlinkat(folder, temporary.c_str(), 0);
  const int fd = openat(folder, temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (!ok || renameat(folder, temporary.c_str(), folder, name) != 0) {
    unlinkat(folder, temporary.c_str(), 0);
    return false;
  }
  return true;
}

// Removes folder/name when it is a file (never a folder), without following
// a link.
void RemoveFileAt(int folder, const std::string& name) {
  struct stat st {};
  if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
    unlinkat(folder, name.c_str(), 0);
  }
}

class CFolderFd {
 public:
  explicit CFolderFd(int fd) : m_fd(fd) {}
  ~CFolderFd() {
    if (m_fd >= 0) close(m_fd);
  }
  CFolderFd(const CFolderFd&) = delete;
  CFolderFd& operator=(const CFolderFd&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

bool CaseEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// How long a person's start of the daemon may wait for the password.
constexpr std::chrono::seconds kElevationWait{300};

// RunProgram with a bound: a program still running after it is ended
// (SIGTERM, then SIGKILL) and counts as failed (-1).
int RunProgramWithin(const std::vector<std::string>& argv, std::chrono::milliseconds bound) {
  const pid_t pid = SpawnProgram(argv);
  if (pid < 0) return -1;
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() - start >= bound) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGTERM);
  for (int i = 0; i < 40 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  return -1;
}

}  // namespace

std::span<const uint8_t> EmbeddedDriverImage() {
  return {sarvo_embedded_sarvod_begin,
          static_cast<size_t>(sarvo_embedded_sarvod_end - sarvo_embedded_sarvod_begin)};
}

bool DriverFileIsOurs(const std::string& path, bool* version_ok) {
  *version_ok = false;
  DriverVersion version;
  if (!ReadDriverVersion(path, &version) || !CaseEqual(version.company, "Nordvane")) {
    return false;
  }
  unsigned major = 0, minor = 0, build = 0;
  if (std::sscanf(version.version.c_str(), "%u.%u.%u", &major, &minor, &build) == 3) {
    // The packing of the file version: ((major << 8 | minor) << 8 | build).
    *version_ok = ((((major << 8) | minor) << 8 | build) & 0xFFFFFF) == 0x106;
  }
  return true;
}

CDriverManager::CDriverManager(const PluginSettings& settings, std::span<const uint8_t> image)
    : m_settings(settings), m_image(image) {}

std::string CDriverManager::BinaryPath() const {
  return m_settings.driver_dir + "/" + kBinaryName;
}

std::string CDriverManager::RecordPath() const {
  return m_settings.driver_dir + "/" + kRecordName;
}

HRESULT CDriverManager::ReadRecord(std::string* binary, uint32_t* delete_flag,
                                   std::string* unit) {
  static const char kFn[] = "CDriverManager::ReadRecord";
  binary->clear();
  *delete_flag = 0;
  if (unit != nullptr) unit->clear();
  std::string why;
  CFolderFd folder(OpenDriverFolder(m_settings.driver_dir, &why));
  if (folder.get() < 0) {
    struct stat st {};
    if (lstat(m_settings.driver_dir.c_str(), &st) != 0 && errno == ENOENT) return kErrorServiceMissing;
    PTRACE(kTraceError, kFn, "Drivers folder refused: %s", why.c_str());
    return kErrorNotOurs;
  }
  const int fd = openat(folder.get(), kRecordName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? kErrorServiceMissing : kErrorNotOurs;
  struct stat st {};
  std::string text;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 65536) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (!S_ISREG(st.st_mode) || (geteuid() == 0 && (st.st_uid != 0 || (st.st_mode & 022) != 0))) {
    PTRACE(kTraceError, kFn, "Service record refused: not root's alone");
    return kErrorNotOurs;
  }
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("BinaryPath=", 0) == 0) *binary = line.substr(11);
    if (line.rfind("DeleteFlag=", 0) == 0) *delete_flag = line.substr(11) == "1" ? 1 : 0;
    if (line.rfind("Unit=", 0) == 0 && unit != nullptr) *unit = line.substr(5);
  }
  if (binary->empty()) return E_FAIL;
  // The program it names is run, checked and deleted: only a file of the
  // drivers folder itself, never a link or anything elsewhere.
  const std::string name = NameInFolder(*binary, m_settings.driver_dir);
  struct stat bin {};
  const bool there = !name.empty() &&
                     fstatat(folder.get(), name.c_str(), &bin, AT_SYMLINK_NOFOLLOW) == 0;
  if (name.empty() || (there && !S_ISREG(bin.st_mode))) {
    PTRACE(kTraceError, kFn, "Service record refused: program outside the drivers folder: %s",
           binary->c_str());
    return kErrorNotOurs;
  }
  *binary = CleanAbsolute(m_settings.driver_dir) + "/" + name;
  return S_OK;
}

std::string CDriverManager::ManagedUnit() {
  std::string binary, unit;
  uint32_t delete_flag = 0;
  return ReadRecord(&binary, &delete_flag, &unit) == S_OK ? unit : std::string();
}

bool CDriverManager::SystemdRuns() const {
  struct stat st {};
  return lstat(m_systemd_run_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CDriverManager::IsRuning() {
  CDriverClient client(m_settings.control_socket);
  return client.Open() == S_OK && client.Noop() == S_OK;
}

HRESULT CDriverManager::DriverIsExist(DriverStatus* status) {
  *status = DriverStatus{};
  std::string binary, unit;
  uint32_t delete_flag = 0;
  HRESULT hr = ReadRecord(&binary, &delete_flag, &unit);
  if (hr == kErrorServiceMissing) return S_OK;
  if (hr == kErrorNotOurs) {
    // A record (or folder) that cannot be trusted is someone else's: it is
    // neither run nor deleted.
    status->exists = true;
    status->isOurs = false;
    return S_OK;
  }
  if (hr != S_OK) {
    PTRACE_ERROR("CDriverManager::DriverIsExist", hr);
    return hr;
  }
  status->exists = true;
  status->managed = !unit.empty();
  status->running = IsRuning();
  status->deleteFlag = delete_flag;
  // Marked for deletion or not, a program there must be this maker's.
  if (FileExists(binary)) {
    bool version_ok = false;
    status->isOurs = DriverFileIsOurs(binary, &version_ok);
    status->versionOk = status->isOurs && version_ok;
  } else {
    status->isOurs = true;
    status->versionOk = true;
  }
  return S_OK;
}

HRESULT CDriverManager::InstallDriver() {
  static const char kFn[] = "CDriverManager::InstallDriver";
  std::string why;
  // Nothing is made where others could have made it first.
  if (geteuid() == 0 && !nwk::IsTrustedOrCreatableFolder(m_settings.driver_dir, &why)) {
    PTRACE(kTraceError, kFn, "Drivers folder refused: %s", why.c_str());
    return kErrorSystemPath;
  }
  std::error_code ec;
  std::filesystem::create_directories(m_settings.driver_dir, ec);
  if (ec) return kErrorSystemPath;
  CFolderFd folder(OpenDriverFolder(m_settings.driver_dir, &why));
  if (folder.get() < 0) {
    PTRACE(kTraceError, kFn, "Drivers folder refused: %s", why.c_str());
    return kErrorSystemPath;
  }
  // Written beside and renamed over, so a binary still running elsewhere is
  // never changed under it.
  const std::string temporary = std::string(kBinaryName) + ".new";
  unlinkat(folder.get(), temporary.c_str(), 0);
  int fd = openat(folder.get(), temporary.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  bool written = fd >= 0;
  for (size_t done = 0; written && done < m_image.size();) {
    size_t piece = std::min(kWritePiece, m_image.size() - done);
    ssize_t n = write(fd, m_image.data() + done, piece);
    if (n <= 0) {
      written = false;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  if (fd >= 0 && close(fd) != 0) written = false;
  if (!written || renameat(folder.get(), temporary.c_str(), folder.get(), kBinaryName) != 0) {
    PTRACE(kTraceError, kFn, "Write File Failed: 0x%08X", static_cast<unsigned>(nwk::HresultFromErrno(errno)));
    unlinkat(folder.get(), temporary.c_str(), 0);
    return kErrorWriteDriver;
  }
  if (!WriteFileAt(folder.get(), kRecordName, "BinaryPath=" + BinaryPath() + "\nDeleteFlag=0\n")) {
    PTRACE(kTraceError, kFn, "Create Service Failed: 0x%08X",
           static_cast<unsigned>(nwk::HresultFromErrno(errno)));
    return kErrorCreateService;
  }
  HRESULT hr = StartDriver();
  if (hr != S_OK) {
    PTRACE(kTraceError, kFn, "Start Service Failed: 0x%08X", static_cast<unsigned>(hr));
    // A daemon that was already loaded is not the one just installed: it
    // keeps running (and serving its mounts).
    UninstallDriver(hr != kErrorAlreadyRunning);
    return kErrorStartFailed;
  }
  return S_OK;
}

HRESULT CDriverManager::StartDriver() {
  std::string binary, unit;
  uint32_t delete_flag = 0;
  HRESULT hr = ReadRecord(&binary, &delete_flag, &unit);
  if (hr != S_OK) return hr;
  if (IsRuning()) return kErrorAlreadyRunning;
  int rc = 0;
  if (!unit.empty() && SystemdRuns()) {
    // The system's service: systemd starts it with its own settings.
    rc = RunProgram({"systemctl", "start", "--", unit});
  } else {
    // sarvod detaches itself and returns once its socket listens.
    std::vector<std::string> argv = {binary, "--control", m_settings.control_socket,
                                     "--state-dir", m_settings.state_dir, "--drives-root",
                                     m_settings.drives_root, "--group", m_settings.group,
                                     "--emulated-dir", m_settings.emulated_dir};
    if (!m_settings.kdf_time_ms.empty()) {
      argv.insert(argv.end(), {"--kdf-time", m_settings.kdf_time_ms});
    }
    if (!m_settings.kdf_memory_kib.empty()) {
      argv.insert(argv.end(), {"--kdf-memory", m_settings.kdf_memory_kib});
    }
    rc = RunProgram(argv);
  }
  if (rc != 0) return E_FAIL;
  const auto start = std::chrono::steady_clock::now();
  while (!IsRuning() &&
         std::chrono::steady_clock::now() - start < std::chrono::milliseconds(m_limit_ms)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(m_step_ms));
  }
  return S_OK;
}

HRESULT CDriverManager::StopDriver() {
  CDriverClient client(m_settings.control_socket);
  if (client.Open() != S_OK) return S_OK;  // stopped
  const int pid = client.ServerPid();
  if (pid <= 0 || kill(pid, SIGTERM) != 0) return nwk::HresultFromErrno(errno ? errno : ESRCH);
  const auto start = std::chrono::steady_clock::now();
  while (ProcessAlive(pid)) {
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(m_limit_ms)) {
      return E_FAIL;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(m_step_ms));
  }
  return S_OK;
}

HRESULT CDriverManager::UninstallDriver(bool stop_first) {
  static const char kFn[] = "CDriverManager::UninstallDriver";
  std::string binary, unit;
  uint32_t delete_flag = 0;
  HRESULT hr = ReadRecord(&binary, &delete_flag, &unit);
  if (hr != S_OK) {
    PTRACE_ERROR(kFn, hr);
    return hr;
  }
  if (!unit.empty()) {
    // The system's service stays installed; a daemon systemd manages is
    // left to it, one this plug-in spawned is stopped as its own.
    if (stop_first && !SystemdRuns()) StopDriver();
    return S_OK;
  }
  if (stop_first) StopDriver();
  std::string why;
  CFolderFd folder(OpenDriverFolder(m_settings.driver_dir, &why));
  if (folder.get() < 0) {
    PTRACE(kTraceError, kFn, "Drivers folder refused: %s", why.c_str());
    return kErrorNotOurs;
  }
  if (IsRuning()) {
    // A daemon that keeps running (something is mounted) leaves its
    // service marked for deletion, as a loaded driver's service is: the
    // next start-up uses it as it is.
    if (!WriteFileAt(folder.get(), kRecordName, "BinaryPath=" + binary + "\nDeleteFlag=1\n")) {
      hr = nwk::HresultFromErrno(errno);
      PTRACE_ERROR(kFn, hr);
      return hr;
    }
  } else if (unlinkat(folder.get(), kRecordName, 0) != 0) {
    hr = nwk::HresultFromErrno(errno);
    PTRACE_ERROR(kFn, hr);
    return hr;
  }
  // ReadRecord made sure the program is a file of this folder.
  RemoveFileAt(folder.get(), NameInFolder(binary, m_settings.driver_dir));
  return S_OK;
}

HRESULT CDriverManager::StartElevated() {
  static const char kFn[] = "CDriverManager::StartElevated";
  // Root's alone all the way up: nobody else can put another program at
  // the path handed to the elevation command, before or after it looks.
  std::string why;
  CFolderFd folder(nwk::OpenTrustedPath(m_settings.driver_dir, nwk::TrustedKind::kFolder, &why));
  if (folder.get() < 0) {
    struct stat st {};
    if (lstat(m_settings.driver_dir.c_str(), &st) != 0 && errno == ENOENT) {
      PTRACE(kTraceError, kFn, "No daemon answers and none is installed in %s",
             m_settings.driver_dir.c_str());
      return kErrorDriverNotReady;
    }
    PTRACE(kTraceError, kFn, "Drivers folder refused: %s", why.c_str());
    return kErrorNotOurs;
  }
  struct stat record {};
  if (fstatat(folder.get(), kRecordName, &record, AT_SYMLINK_NOFOLLOW) != 0) {
    PTRACE(kTraceError, kFn, "No daemon answers and none is installed in %s",
           m_settings.driver_dir.c_str());
    return kErrorDriverNotReady;
  }
  std::string binary, unit;
  uint32_t delete_flag = 0;
  HRESULT hr = ReadRecord(&binary, &delete_flag, &unit);
  const std::string name = NameInFolder(binary, m_settings.driver_dir);
  struct stat bin {};
  bool version_ok = false;
  if (hr != S_OK || !S_ISREG(record.st_mode) || record.st_uid != 0 ||
      (record.st_mode & 022) != 0 ||
      fstatat(folder.get(), name.c_str(), &bin, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(bin.st_mode) || bin.st_uid != 0 || (bin.st_mode & 022) != 0 ||
      !DriverFileIsOurs(binary, &version_ok) || !version_ok) {
    PTRACE(kTraceError, kFn, "Installed daemon refused: not root's alone or not ours");
    return kErrorNotOurs;
  }
  // systemctl and pkexec may ask for the administrator's password; a
  // question left open is given up after a while.
  const int rc = !unit.empty() && SystemdRuns()
                     ? RunProgramWithin({"systemctl", "start", "--", unit}, kElevationWait)
                     // The daemon's own defaults: no argument from this
                     // process's settings.
                     : RunProgramWithin({m_settings.elevate_command, binary}, kElevationWait);
  if (rc != 0) {
    PTRACE(kTraceError, kFn, "Starting the daemon with root's rights failed: %d", rc);
    return kErrorStartFailed;
  }
  const auto start = std::chrono::steady_clock::now();
  while (!IsRuning()) {
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(m_limit_ms)) {
      PTRACE(kTraceError, kFn, "The daemon does not answer on %s",
             m_settings.control_socket.c_str());
      return kErrorStartFailed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(m_step_ms));
  }
  return S_OK;
}

HRESULT EnsureDriver(CDriverManager* manager, DriverState* state) {
  if (geteuid() != 0) {
    // A daemon that takes the connection decides the rest per request.
    CDriverClient client(manager->settings().control_socket);
    if (client.Open() == S_OK) {
      state->ready = 1;
      return S_OK;
    }
    // A socket this user may not use: a daemon runs, but not for them (not
    // in its group). Starting another would not help.
    struct stat st {};
    const std::string& socket_path = manager->settings().control_socket;
    if (lstat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        access(socket_path.c_str(), R_OK | W_OK) != 0) {
      PTRACE(kTraceError, "EnsureDriver", "The daemon's socket %s is not this user's to use",
             socket_path.c_str());
      return nwk::MakeHresult(0x80070005);  // E_ACCESSDENIED, as the daemon's refusal
    }
    return manager->StartElevated();
  }
  DriverStatus status;
  HRESULT hr = manager->DriverIsExist(&status);
  if (hr != S_OK) return hr;
  if (!status.exists) return manager->InstallDriver();
  if (!status.isOurs) {
    state->isOurs = 0;
    return kErrorNotOurs;
  }
  if (status.managed) {
    // The system's service is used as it is: started when it is not
    // running, never replaced by the daemon this plug-in carries.
    if (!status.versionOk) {
      state->needReboot = 1;
      return kErrorReplaceRunning;
    }
    if (!status.running) {
      hr = manager->StartDriver();
      if ((hr != S_OK && hr != kErrorAlreadyRunning) || !manager->IsRuning()) {
        return kErrorStartFailed;
      }
    }
    state->ready = status.running ? 1 : 0;
    return S_OK;
  }
  if (!status.running) {
    if (manager->UninstallDriver(true) == S_OK) return manager->InstallDriver();
    state->needReboot = 1;
    return kErrorRemoveStopped;
  }
  if (status.versionOk) {
    state->deleteFlag = status.deleteFlag;
    state->ready = 1;
    return S_OK;
  }
  if (manager->StopDriver() != S_OK) return kErrorReplaceRunning;
  if (manager->UninstallDriver(true) == S_OK) return manager->InstallDriver();
  state->needReboot = 1;
  return kErrorReplaceRunning;
}

void TeardownDriver(CDriverManager* manager, DriverState* state, bool still_mounted) {
  state->stillMounted = still_mounted ? 1 : 0;
  if (geteuid() != 0) return;  // a person's plug-in never installed or started it as its own
  if (state->isOurs != 1 || state->needReboot != 0 || state->deleteFlag != 0) return;
  bool stop_first = !still_mounted;
  if (stop_first) {
    // The daemon may refuse to go; a daemon that cannot be reached is
    // stopped as the mounts allow.
    CDriverClient client(manager->settings().control_socket);
    if (client.Open() == S_OK) stop_first = client.QueryCanUnload();
  }
  manager->UninstallDriver(stop_first);
}

}  // namespace sarvo
