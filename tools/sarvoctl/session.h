// A sarvoctl run: makes sure the daemon runs (installing it like the disk
// plug-in does), lists the disks through the same disk manager, and at the
// end stops and removes the daemon again unless something stays mounted.
#ifndef SARVO_TOOLS_SARVOCTL_SESSION_H_
#define SARVO_TOOLS_SARVOCTL_SESSION_H_

#include <memory>
#include <string>

#include "nwk/com.h"
#include "plugin/disk/disk_manager.h"
#include "plugin/service/driver_manager.h"
#include "plugin/settings.h"

namespace sarvo::cli {

class CSession {
 public:
  explicit CSession(const PluginSettings& settings);
  ~CSession();
  CSession(const CSession&) = delete;
  CSession& operator=(const CSession&) = delete;

  // Starts (or finds) the daemon and lists the disks.
  nwk::HRESULT Start();
  // The daemon runs but the disks or its mounts could not be listed.
  bool ListingFailed() const { return m_started && !m_listed; }
  CDiskManager& disks() { return *m_disks; }
  const PluginSettings& settings() const { return m_settings; }

  // A disk by device name ("sdb", "/dev/sdb") or by its stable name.
  CDiskInfoEx* FindDisk(const std::string& name);
  // A name of the disk that stays when it comes back under another device
  // name: an image's or emulated stick's image path, a disk's
  // /dev/disk/by-id name (a usb- one first), else "serial:" and its serial;
  // "" when there is none.
  std::string StableName(const CDiskInfoEx& disk) const;
  // A volume "DISK:N" (N counts from 1 in list order).
  bool FindVolume(const std::string& spec, CDiskInfoEx** disk, size_t* index);
  // New volumes are formatted before the command returns, with progress
  // on standard error.
  void FormatInForeground();
  // The name the user types for a disk.
  static std::string DiskName(const CDiskInfoEx& disk);

 private:
  // The daemon serves nothing and may go: it says so, and lists neither an
  // image nor a mounted partition of a listed disk. A failure to ask counts
  // as busy.
  bool DaemonIdle();

  PluginSettings m_settings;
  std::unique_ptr<CDriverManager> m_driver;
  DriverState m_state;
  bool m_started = false;
  bool m_listed = false;  // the disks and the daemon's mounts were listed
  std::unique_ptr<CDiskManager> m_disks;
};

}  // namespace sarvo::cli

#endif  // SARVO_TOOLS_SARVOCTL_SESSION_H_
