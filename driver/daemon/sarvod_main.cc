// sarvod: the Sarvo driver daemon. It owns the formats, the cryptography,
// raw disk access and the virtual disks, and serves the control socket.
//
// usage: sarvod [--foreground] [--control PATH] [--state-dir DIR]
//               [--drives-root DIR] [--group NAME] [--emulated-dir DIR]
//               [--polkit-wait SECONDS] [--request-limit SECONDS] [--idle-limit SECONDS]
//               [--version]
// The limits bound how long a request may take to arrive and how long a
// non-root connection may wait between requests (control_server.h).
// SIGTERM (or SIGINT) unmounts everything and exits, as at system shutdown.
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <malloc.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/defaults.h"
#include "driver/base/driver_trace.h"
#include "driver/control/device_control.h"
#include "driver/daemon/control_server.h"
#include "driver/format/record_kdf.h"
#include "driver/daemon/polkit_authority.h"
#include "driver/daemon/socket_activation.h"
#include "driver/daemon/uevent_monitor.h"
#include "driver/device/system_disk_gate.h"
#include "driver/vdisk/linux_volume_host.h"
#include "driver/daemon/version_note.h"

namespace {

// The longest a stop takes: unmounting one by one (kOrderlyStopBudget), then
// detaching what is left.
constexpr std::chrono::seconds kStopBound{20};

// The version note: owner "Sarvo\0" (6 bytes, padded to 8), descriptor
// "Nordvane\0" "0.1.6\0" (15 bytes, padded to 16).
struct VersionNote {
  unsigned namesz;
  unsigned descsz;
  unsigned type;
  char name[8];
  char desc[16];
};
// Test builds may stamp another version of the same length.
#ifndef SARVOD_NOTE_VERSION
#define SARVOD_NOTE_VERSION "0.1.6"
#endif
__attribute__((section(".note.sarvo"), used, aligned(4)))
const VersionNote kVersionNote = {6, 15, sarvo::kVersionNoteType, "Sarvo",
                                  "Nordvane\0" SARVOD_NOTE_VERSION};

struct Options {
  bool foreground = false;
  std::string control = sarvo::kDefaultControlSocket;
  std::string state_dir = sarvo::kDefaultStateDir;
  std::string drives_root = sarvo::kDefaultDrivesRoot;
  std::string group = sarvo::kDefaultGroup;
  std::string emulated_dir = sarvo::kDefaultEmulatedDir;  // registered emulated sticks
  // How long a question to polkit may take (a password dialog).
  std::chrono::seconds polkit_wait = sarvo::kDefaultPolkitWait;
  sarvo::ConnectionLimits limits;
  sarvo::KdfSettings kdf;
  // Volumes one user other than root may hold at once.
  uint32_t volumes_per_user = sarvo::kDefaultVolumesPerUser;
};

void Usage() {
  std::fprintf(stderr,
               "usage: sarvod [--foreground] [--control PATH] [--state-dir DIR]\n"
               "              [--drives-root DIR] [--group NAME] [--emulated-dir DIR]\n"
               "              [--polkit-wait SECONDS] [--request-limit SECONDS]\n"
               "              [--idle-limit SECONDS] [--kdf legacy|argon2id]\n"
               "              [--kdf-time MS] [--kdf-memory KIB] [--volumes-per-user N]\n"
               "              [--version]\n");
}

// A path given relative to the launcher's folder, made absolute: the daemon
// itself works from "/".
std::string Absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// A limit in seconds: 1 to one day.
bool ParseSeconds(const std::string& text, int* seconds) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < 1 || v > 86400) return false;
  *seconds = static_cast<int>(v);
  return true;
}

// A whole number from lo to hi.
bool ParseBounded(const std::string& text, uint32_t lo, uint32_t hi, uint32_t* out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || text[0] == '-' || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool MakeDirs(const std::string& path, mode_t mode) {
  std::string partial;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || (path[i] == '/' && i != 0)) {
      partial = path.substr(0, i);
      if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sarvo;
  // Transfer buffers of up to 1 MiB come and go with every request: freed
  // ones are kept for the next request instead of going back to the system
  // (each return costs page faults and zeroing on the next request).
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string seconds;
    if (a == "--foreground") {
      opt.foreground = true;
    } else if (a == "--version") {
      std::printf("sarvod %s (%s)\n", kDriverVersion, kDriverCompanyName);
      return 0;
    } else if ((a == "--control" && value(&opt.control)) ||
               (a == "--state-dir" && value(&opt.state_dir)) ||
               (a == "--drives-root" && value(&opt.drives_root)) ||
               (a == "--group" && value(&opt.group)) ||
               (a == "--emulated-dir" && value(&opt.emulated_dir))) {
    } else if (a == "--polkit-wait" && i + 1 < argc) {
      char* end = nullptr;
      const long wait = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || wait < 1 || wait > 3600) {
        Usage();
        return 2;
      }
      opt.polkit_wait = std::chrono::seconds(wait);
    } else if (a == "--kdf" && value(&seconds) && (seconds == "legacy" || seconds == "argon2id")) {
      // What new partition records derive their key with.
      opt.kdf.argon2id = seconds == "argon2id";
    } else if (a == "--kdf-time" && value(&seconds) &&
               ParseBounded(seconds, 1, 60000, &opt.kdf.time_ms)) {
    } else if (a == "--kdf-memory" && value(&seconds) &&
               ParseBounded(seconds, 64, 4u << 20, &opt.kdf.max_memory_kib)) {
      // The most one derivation takes; the least too, when that is less
      // than the usual least.
      opt.kdf.min_memory_kib = std::min(opt.kdf.min_memory_kib, opt.kdf.max_memory_kib);
      opt.kdf.total_memory_kib = std::max<uint64_t>(opt.kdf.total_memory_kib, opt.kdf.max_memory_kib);
    } else if (a == "--volumes-per-user" && value(&seconds) &&
               ParseBounded(seconds, 1, 26, &opt.volumes_per_user)) {
    } else if (a == "--request-limit" && value(&seconds) &&
               ParseSeconds(seconds, &opt.limits.request_seconds)) {
    } else if (a == "--idle-limit" && value(&seconds) &&
               ParseSeconds(seconds, &opt.limits.idle_seconds)) {
    } else {
      Usage();
      return 2;
    }
  }
  (void)kVersionNote;
  SetKdfSettings(opt.kdf);
  // Keys live in this process: no core dump of it, and no other process of
  // the same user may attach to it or read its memory.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  opt.control = Absolute(opt.control);
  opt.state_dir = Absolute(opt.state_dir);
  opt.drives_root = Absolute(opt.drives_root);
  // Under systemd the control socket may come from the socket unit.
  const int activated = TakeActivatedSocket(opt.control);
  if (activated == kWrongActivatedSocket) {
    std::fprintf(stderr, "sarvod: the socket handed over is not a listening socket at %s\n",
                 opt.control.c_str());
    return 1;
  }

  long allowed_gid = -1;
  if (group* g = getgrnam(opt.group.c_str())) allowed_gid = static_cast<long>(g->gr_gid);

  if (!MakeDirs(opt.state_dir, 0755) || !MakeDirs(opt.drives_root, 0755)) {
    std::fprintf(stderr, "sarvod: cannot create %s or %s: %s\n", opt.state_dir.c_str(),
                 opt.drives_root.c_str(), std::strerror(errno));
    return 1;
  }
  const size_t slash = opt.control.rfind('/');
  if (slash != std::string::npos && slash != 0 && !MakeDirs(opt.control.substr(0, slash), 0755)) {
    std::fprintf(stderr, "sarvod: cannot create the folder of %s\n", opt.control.c_str());
    return 1;
  }

  // Detached: the parent returns once the child listens (or failed).
  int ready[2] = {-1, -1};
  if (!opt.foreground) {
    if (pipe2(ready, O_CLOEXEC) != 0) return 1;
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid > 0) {
      close(ready[1]);
      char status = 1;
      if (read(ready[0], &status, 1) != 1) status = 1;
      return status;
    }
    close(ready[0]);
    setsid();
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      close(null_fd);
    }
  }
  // Never keep the launcher's folder busy, and never resolve a path
  // against it.
  if (chdir("/") != 0) return 1;
  auto signal_ready = [&](char status) {
    if (ready[1] >= 0) {
      if (write(ready[1], &status, 1) != 1) {
      }
      close(ready[1]);
      ready[1] = -1;
    }
  };

  // Signals are taken by sigwait below; every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  SARVO_TRACE(CDriverTrace::kLevelProgress, "DriverEntry");
  CLinuxVolumeHost::Options host_options;
  host_options.devices_dir = opt.state_dir + "/devices";
  host_options.letters_dir = opt.state_dir + "/letters";
  host_options.drives_root = opt.drives_root;
  host_options.emulated_dir = opt.emulated_dir;
  CLinuxVolumeHost host(host_options);
  NtStatus host_status = host.Start();
  if (host_status != STATUS_SUCCESS) {
    // Without FUSE nothing can be mounted; every other command still works.
    std::fprintf(stderr, "sarvod: no virtual disks (FUSE at %s/devices: 0x%08X)\n",
                 opt.state_dir.c_str(), host_status);
  }
  // Disk commands reach removable, USB and registered emulated disks only;
  // mounts under the drives root are the system's own.
  SystemDiskGateOptions gate_options;
  gate_options.emulated_dir = opt.emulated_dir;
  gate_options.own_mounts_under = {opt.drives_root};
  gate_options.trusted_uid = geteuid();
  CSystemDiskGate gate(gate_options);
  CDeviceControl control(BlockDeviceResolver(), gate,
                         host_status == STATUS_SUCCESS ? &host : nullptr);
  // Users other than root: polkit decides per request; without it, members
  // of the group may only list and mount their own volumes.
  CGroupAuthority group_authority(allowed_gid);
  CPolkitAuthority authority(
      group_authority,
      allowed_gid >= 0 ? "members of the group " + opt.group +
                             " may list, and mount and unmount their own volumes and images; "
                             "everything else needs root"
                       : "only root may use the daemon",
      opt.polkit_wait);
  authority.Probe();
  control.SetAuthority(&authority);
  control.SetVolumesPerUser(opt.volumes_per_user);
  // A disk whose FUSE connection died: its volume is dropped as a pulled
  // stick's is; the other disks have connections of their own.
  if (host_status == STATUS_SUCCESS) {
    host.SetConnectionLostHandler(
        [&control](const std::string& file_name) { control.OnVirtualDiskLost(file_name); });
  }
  CUeventMonitor uevents([&control](uint64_t device) { control.OnDiskRemoved(device); },
                         [&control] { control.CheckPulledLoopDisks(); });
  uevents.Start();
  NtStatus status = control.CreateDevice("\\Device\\Sarvo", kDeviceKindControl);
  if (status == STATUS_SUCCESS) {
    control.set_link_name("\\??\\Sarvo");
  }
  CControlServer server(control.device(), {opt.control, allowed_gid, activated, opt.limits});
  if (status == STATUS_SUCCESS) status = server.Start();
  if (status != STATUS_SUCCESS) {
    std::fprintf(stderr, "sarvod: cannot serve %s: 0x%08X\n", opt.control.c_str(), status);
    signal_ready(1);
    return 1;
  }
  if (opt.foreground) {
    std::fprintf(stderr, "sarvod %s: serving %s\n", kDriverVersion, opt.control.c_str());
  }
  signal_ready(0);

  int sig = 0;
  while (sigwait(&signals, &sig) == 0 && sig == SIGHUP) {
  }
  // Shutdown: no new commands, then everything unmounted.
  server.Stop();
  uevents.Stop();
  host.SetConnectionLostHandler(nullptr);
  // A volume that never answers (its image on a share that went away) must
  // not hold the stop: past kStopBound the process ends as it is, and the
  // kernel drops its FUSE connections and so the volumes left.
  std::mutex stop_mutex;
  std::condition_variable stop_event;
  bool stopped = false;
  std::thread stopper([&] {
    DeviceRequest shutdown;
    shutdown.major = kIrpMjShutdown;
    CDeviceBase::DispatchRequest(control.device(), shutdown);
    SARVO_TRACE(CDriverTrace::kLevelProgress, "DriverUnload");
    control.Remove(false);
    host.Stop();
    std::lock_guard<std::mutex> lock(stop_mutex);
    stopped = true;
    stop_event.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(stop_mutex);
    if (!stop_event.wait_for(lock, kStopBound, [&stopped] { return stopped; })) {
      std::fprintf(stderr, "sarvod: volumes still not unmounted after %lld s; ending\n",
                   static_cast<long long>(kStopBound.count()));
      std::fflush(stderr);
      std::_Exit(0);
    }
  }
  stopper.join();
  CDriverTrace::Global().Release();
  return 0;
}
