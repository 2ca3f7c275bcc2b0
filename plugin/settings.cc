/*
 * Lays environment values over the defaults of PluginSettings, then picks the file system for new
 * volumes from the resulting settings.
 */
#include "plugin/settings.h"

#include <cstdlib>

#include "driver/platform/volume_probe.h"
#include "nwk/trusted_env.h"

namespace sarvo {

namespace {

void FromEnv(const char* name, std::string* value) {
  const char* text = nwk::TrustedGetenv(name);
  // Null leaves the default already in *value; a text that is empty but not null replaces it.
  if (text != nullptr) *value = text;
}

}  // namespace

PluginSettings PluginSettings::FromEnvironment() {
  PluginSettings settings;
  FromEnv("SARVO_CONTROL", &settings.control_socket);
  FromEnv("SARVO_STATE_DIR", &settings.state_dir);
  FromEnv("SARVO_DRIVES_ROOT", &settings.drives_root);
  FromEnv("SARVO_DRIVER_DIR", &settings.driver_dir);
  FromEnv("SARVO_EMULATED_DIR", &settings.emulated_dir);
  FromEnv("SARVO_FS_TYPE", &settings.fs_type);
  FromEnv("SARVO_GROUP", &settings.group);
  FromEnv("SARVO_ELEVATE_COMMAND", &settings.elevate_command);
  FromEnv("SARVO_KDF_TIME", &settings.kdf_time_ms);
  FromEnv("SARVO_KDF_MEMORY", &settings.kdf_memory_kib);
  return settings;
}

std::string NewVolumeFileSystem(const PluginSettings& settings) {
  // A set type is returned as written, without asking the kernel whether it has it; only an empty
  // one leads to the probe.
  if (!settings.fs_type.empty()) return settings.fs_type;
  return KernelHasFileSystem("vfat") ? "vfat" : "ext4";
}

}  // namespace sarvo
