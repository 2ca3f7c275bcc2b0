// CDriverManager: installs, starts, stops and removes the daemon the
// plug-in carries. "Installed" means the binary is written to the drivers
// folder and a service record (binary path, DeleteFlag, start arguments)
// sits beside it; "running" means the control socket answers Noop.
// EnsureDriver decides at start-up, TeardownDriver when the plug-in goes.
//
// A record naming a unit of the system's service manager ("Unit=", shipped
// by the package beside its daemon) is the system's: the plug-in never
// writes, replaces or removes it or its binary, starts it through systemctl
// when systemd runs (else spawns the binary as its own), and never stops a
// daemon systemd manages.
//
// A person (not root) never installs, replaces, stops or removes a daemon:
// the plug-in uses the one that answers on the control socket, and the
// daemon decides what that person may do. When none answers, only the
// installed daemon is started with root's rights, never the program that
// asks: the system's unit through systemctl (systemd asks polkit), else the
// daemon of a drivers folder that is root's alone through the elevation
// command (pkexec), given no argument, so nothing of the person's settings
// reaches it.
#ifndef SARVO_PLUGIN_SERVICE_DRIVER_MANAGER_H_
#define SARVO_PLUGIN_SERVICE_DRIVER_MANAGER_H_

#include <cstdint>
#include <span>
#include <string>

#include "nwk/com.h"
#include "plugin/settings.h"

namespace sarvo {

inline constexpr nwk::HRESULT kErrorStartFailed = nwk::MakeHresult(0xE0030F01);
inline constexpr nwk::HRESULT kErrorWriteDriver = nwk::MakeHresult(0xE0030F02);
inline constexpr nwk::HRESULT kErrorCreateService = nwk::MakeHresult(0xE0030F04);
inline constexpr nwk::HRESULT kErrorNotOurs = nwk::MakeHresult(0xE0030F05);
inline constexpr nwk::HRESULT kErrorRemoveStopped = nwk::MakeHresult(0xE0030F07);
inline constexpr nwk::HRESULT kErrorReplaceRunning = nwk::MakeHresult(0xE0030F09);
inline constexpr nwk::HRESULT kErrorSystemPath = nwk::MakeHresult(0xE0030F0A);
// HRESULT_FROM_WIN32(ERROR_SERVICE_ALREADY_RUNNING): a daemon answers on
// the control socket already.
inline constexpr nwk::HRESULT kErrorAlreadyRunning = nwk::MakeHresult(0x80070420);
// HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST)
inline constexpr nwk::HRESULT kErrorServiceMissing = nwk::MakeHresult(0x80070424);

struct DriverState {
  uint32_t ready = 0;
  uint32_t isOurs = 1;
  uint32_t needReboot = 0;
  uint32_t stillMounted = 0;
  uint32_t deleteFlag = 0;
};

struct DriverStatus {
  bool exists = false;
  bool running = false;
  uint32_t deleteFlag = 0;
  bool isOurs = true;
  bool versionOk = false;
  bool managed = false;  // the record names a service manager's unit
};

// The daemon binary linked into the plug-in.
std::span<const uint8_t> EmbeddedDriverImage();

class CDriverManager {
 public:
  CDriverManager(const PluginSettings& settings, std::span<const uint8_t> image);

  const PluginSettings& settings() const { return m_settings; }
  std::string BinaryPath() const;
  std::string RecordPath() const;

  nwk::HRESULT DriverIsExist(DriverStatus* status);
  bool IsRuning();
  nwk::HRESULT InstallDriver();
  nwk::HRESULT StartDriver();
  nwk::HRESULT StopDriver();
  nwk::HRESULT UninstallDriver(bool stop_first);
  // A person's start of the installed daemon (see above); kErrorNotOurs for
  // a folder, record or program that is not root's alone or not this
  // maker's, kErrorDriverNotReady when nothing is installed,
  // kErrorStartFailed when it does not answer in time.
  nwk::HRESULT StartElevated();

  // The unit the record names ("" for a daemon the plug-in installed).
  std::string ManagedUnit();
  // Where systemd shows that it runs (tests point this elsewhere).
  void SetSystemdRunDir(const std::string& dir) { m_systemd_run_dir = dir; }
  bool SystemdRuns() const;

  // Polling of start and stop (500 ms steps, 10 s at most).
  void SetPolling(int step_ms, int limit_ms) {
    m_step_ms = step_ms;
    m_limit_ms = limit_ms;
  }

 private:
  // The binary path of the service record; kErrorServiceMissing without one.
  nwk::HRESULT ReadRecord(std::string* binary, uint32_t* delete_flag, std::string* unit = nullptr);

  PluginSettings m_settings;
  std::span<const uint8_t> m_image;
  int m_step_ms = 500;
  int m_limit_ms = 10000;
  std::string m_systemd_run_dir = "/run/systemd/system";
};

// Start-up: makes sure this maker's daemon of this version runs (as a
// person: that a daemon answers, StartElevated when none does).
nwk::HRESULT EnsureDriver(CDriverManager* manager, DriverState* state);
// Teardown: removes the service (stopping the daemon only when nothing is
// mounted and it agrees to unload) unless it is not ours, needs a restart
// or is marked for deletion. A person's plug-in leaves the daemon as it is.
void TeardownDriver(CDriverManager* manager, DriverState* state, bool still_mounted);

// Version check of a daemon file: its note names this maker, and its
// version packs to 0x106 (0.1.6).
bool DriverFileIsOurs(const std::string& path, bool* version_ok);

}  // namespace sarvo

#endif  // SARVO_PLUGIN_SERVICE_DRIVER_MANAGER_H_
