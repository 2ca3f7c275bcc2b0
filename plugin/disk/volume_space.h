// Drive letters on Linux: the device link <state>/letters/<L> and the mount
// point <drives>/<uid>/<L> in the folder of the volume's owner
// (mount_point.h). The daemon makes them for encrypted volumes; the plug-in
// makes them for plain partitions (through a loop device at the partition's
// offset when the kernel does not expose the partition) and formats
// volumes, both for the person this process acts for (OwnerOfThisProcess).
// Every program is run with an argv, never a shell.
#ifndef SARVO_PLUGIN_DISK_VOLUME_SPACE_H_
#define SARVO_PLUGIN_DISK_VOLUME_SPACE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "driver/platform/run_program.h"
#include "driver/platform/volume_owner.h"
#include "nwk/com.h"
#include "plugin/settings.h"

namespace sarvo {

// E_ACCESSDENIED: the volume is in use (files open) and cannot be locked.
inline constexpr nwk::HRESULT kErrorVolumeBusy = nwk::MakeHresult(0x80070005);

class CVolumeSpace {
 public:
  explicit CVolumeSpace(const PluginSettings& settings)
      : m_settings(settings), m_owner(OwnerOfThisProcess()) {}

  std::string LetterLink(char16_t letter) const;
  // Where the letter's volume is mounted, whoever owns it; where this
  // process would mount it when it has no mount point.
  std::string MountPoint(char16_t letter) const;

  // No device link and no mount point under the letter.
  bool IsLetterFree(char16_t letter) const;
  // 'Z' down to 'A'; 0 when every letter is taken.
  char16_t HighestFreeLetter() const;
  // 'Z' down to 'C', free ones only.
  std::vector<char16_t> UsableLetters() const;

  // The block device under a letter ("" when none).
  std::string LetterDevice(char16_t letter) const;
  // Which disk a volume device lies on and where: a kernel partition of the
  // disk, or a loop device over the disk at an offset. False otherwise.
  bool VolumeOnDisk(const std::string& device, std::string* disk, uint64_t* start,
                    uint64_t* size) const;

  // Without dismount: fails with kErrorVolumeBusy when the mounted file
  // system is in use, and leaves it mounted. With dismount: unmounts it
  // (an idle volume only). A letter without a mount is fine either way.
  nwk::HRESULT LockAndDismount(char16_t letter, bool dismount) const;

  // The file system label under a letter; false without a file system.
  bool QueryVolumeLabel(char16_t letter, size_t capacity, std::u16string* label) const;

  // Gives a plain partition of a disk the letter: its kernel partition
  // device when there is one, else a loop device at its offset; mounts a
  // file system the kernel knows there.
  nwk::HRESULT MapPlainVolume(const std::string& disk, uint64_t start, uint64_t size,
                              char16_t letter);
  // Takes a plain volume's letter away: unmounts (force: lazily even when
  // busy; else kErrorVolumeBusy), removes the link and the loop device.
  nwk::HRESULT UnmapPlainVolume(char16_t letter, bool force);

  // Makes a new file system on the volume under the letter (unmounting it
  // first), this process's person's (the root of a new ext2/3/4 is theirs),
  // and mounts it for them.
  nwk::HRESULT FormatVolume(char16_t letter, const std::string& fs_type,
                            const std::string& label);

  const PluginSettings& settings() const { return m_settings; }
  const VolumeOwner& owner() const { return m_owner; }

 private:
  nwk::HRESULT MountIfKnown(const std::string& device, char16_t letter, bool read_only);

  PluginSettings m_settings;
  VolumeOwner m_owner;  // whom this process mounts for
};

// Opens a folder for the user (xdg-open) when a desktop session is there;
// does not wait.
void OpenFolder(const std::string& path);

}  // namespace sarvo

#endif  // SARVO_PLUGIN_DISK_VOLUME_SPACE_H_
