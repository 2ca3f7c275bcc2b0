// Drive letters on Linux: the device link <state>/letters/<L> and the mount
// point <drives>/<uid>/<L> in the folder of the volume's owner
// (mount_point.h). The daemon makes them, for encrypted volumes and, asked
// here, for plain partitions (through a loop device at the partition's
// offset when the kernel does not expose the partition), and formats
// volumes: this process only reads what is there and asks, so it needs no
// rights of root. What the daemon mounts is the caller's (the person behind
// this process).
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

  // kErrorVolumeBusy when the file system mounted under the letter is in
  // use (the daemon's lock test, which leaves it mounted); S_OK when it is
  // idle or the letter holds no volume of the daemon's.
  nwk::HRESULT VolumeBusy(char16_t letter) const;

  // The file system label under a letter; false without a file system.
  bool QueryVolumeLabel(char16_t letter, size_t capacity, std::u16string* label) const;

  // Has the daemon give a plain partition of a disk the letter: its kernel
  // partition device when there is one, else a loop device at its offset;
  // a file system the kernel knows there is mounted for this process's
  // person.
  nwk::HRESULT MapPlainVolume(const std::string& disk, uint64_t start, uint64_t size,
                              char16_t letter);
  // Has the daemon take a plain volume's letter away: unmounts (force:
  // lazily even when busy; else kErrorVolumeBusy), removes the link and the
  // loop device. A letter the daemon has no plain volume under is fine.
  nwk::HRESULT UnmapPlainVolume(char16_t letter, bool force);

  // Has the daemon make a new file system on the volume under the letter
  // (unmounting it first), this process's person's (the root of a new
  // ext2/3/4 is theirs), and mount it for them.
  nwk::HRESULT FormatVolume(char16_t letter, const std::string& fs_type,
                            const std::string& label);

  const PluginSettings& settings() const { return m_settings; }
  const VolumeOwner& owner() const { return m_owner; }

 private:
  PluginSettings m_settings;
  VolumeOwner m_owner;  // whom this process mounts for
};

// Opens a folder for the user (xdg-open) when a desktop session is there;
// does not wait.
void OpenFolder(const std::string& path);

}  // namespace sarvo

#endif  // SARVO_PLUGIN_DISK_VOLUME_SPACE_H_
