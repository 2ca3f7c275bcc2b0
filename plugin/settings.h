// Where the disk plug-in finds the daemon and its folders. Each value has a
// default and can be set in the environment (the shell and sarvoctl pass
// their settings this way):
//   SARVO_CONTROL      control socket            /run/sarvo/control
//   SARVO_STATE_DIR    daemon state (letters/)   /run/sarvo
//   SARVO_DRIVES_ROOT  drive-letter mount points /run/sarvo/drives
//   SARVO_DRIVER_DIR   installed daemon          <libdir>/sarvo of the install layout
//   SARVO_EMULATED_DIR emulated sticks           /run/sarvo/emulated
//   SARVO_FS_TYPE      new volumes' file system  vfat when the kernel has it, else ext4
//   SARVO_GROUP        group allowed on the socket  sarvo
//   SARVO_ELEVATE_COMMAND  starts the installed daemon for a person  pkexec
#ifndef SARVO_PLUGIN_SETTINGS_H_
#define SARVO_PLUGIN_SETTINGS_H_

#include <string>

#include "common/defaults.h"
#include "driver/platform/device_usage.h"

namespace sarvo {

struct PluginSettings {
  std::string control_socket = kDefaultControlSocket;
  std::string state_dir = kDefaultStateDir;
  std::string drives_root = kDefaultDrivesRoot;
  std::string driver_dir = kDefaultDriverDir;
  std::string emulated_dir = kDefaultEmulatedDir;
  std::string fs_type;  // empty: chosen by what the kernel has
  // The daemon's key derivation settings when this plug-in starts it
  // (sarvod --kdf-time MS, --kdf-memory KIB); empty: the daemon's own.
  std::string kdf_time_ms;
  std::string kdf_memory_kib;
  std::string group = kDefaultGroup;
  // Run with the installed daemon's path when a person (not root) finds no
  // daemon answering; it asks for the administrator's password.
  std::string elevate_command = "pkexec";
  // Where /sys, /dev and /proc are (tests point these at fixtures).
  std::string sys_root = "/sys";
  std::string dev_root = "/dev";
  std::string proc_root = "/proc";
  // What loop devices say of their backing files (tests answer in memory);
  // nullptr: the kernel's.
  const ILoopStatus* loops = nullptr;

  std::string letters_dir() const { return state_dir + "/letters"; }
  SystemPaths system_paths() const { return {proc_root, sys_root, dev_root, loops}; }

  // The defaults overridden by the environment.
  static PluginSettings FromEnvironment();
};

// The file system new volumes get: the setting, else vfat when the kernel
// has it, else ext4.
std::string NewVolumeFileSystem(const PluginSettings& settings);

}  // namespace sarvo

#endif  // SARVO_PLUGIN_SETTINGS_H_
