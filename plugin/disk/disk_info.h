// One listed disk: its record, its volume list (CPartManager) and the drive
// letters its encrypted partitions are mounted under; CPartInfoQuerier
// finds which letters hold volumes of a disk.
#ifndef SARVO_PLUGIN_DISK_DISK_INFO_H_
#define SARVO_PLUGIN_DISK_DISK_INFO_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "nwk/com.h"
#include "plugin/disk/disk_enum.h"
#include "plugin/disk/part_table.h"
#include "plugin/disk/volume_space.h"

namespace sarvo {

class CPartInfoQuerier {
 public:
  struct Volume {
    char16_t letter;
    uint64_t size;
    std::string device;
  };
  explicit CPartInfoQuerier(const CVolumeSpace& space) : m_space(space) {}

  // Every lettered volume that lies on the disk, by start offset.
  nwk::HRESULT Init(const std::u16string& disk_name);
  char16_t LetterOf(uint64_t start) const;
  const std::map<uint64_t, Volume>& volumes() const { return m_volumes; }

  bool QueryVolumeLabel(char16_t letter, size_t capacity, std::u16string* label) const {
    return m_space.QueryVolumeLabel(letter, capacity, label);
  }
  // The disk and start offset of the volume under a letter.
  bool QueryDeviceLinkNameFromLetter(char16_t letter, std::u16string* disk_name,
                                     uint64_t* start) const;

 private:
  const CVolumeSpace& m_space;
  std::map<uint64_t, Volume> m_volumes;
};

class CPartManager {
 public:
  // Rebuilds the volume list from the MBR (read here) and the daemon's
  // header listing. On failure the list holds one unreadable region.
  nwk::HRESULT RefreshPartInfos(const std::string& nt_path, const std::u16string& disk_name,
                                const CVolumeSpace& space);

  std::vector<VolumeRecord> volumes;
  uint64_t disk_size = 0;
  std::u16string name;
  bool isCrypted = false;
};

class CDiskInfo {
 public:
  CDiskInfo(const DiskRecord& record, const CVolumeSpace& space);
  virtual ~CDiskInfo();

  // Physical disks: volume list, labels, and with with_mounted the
  // mounted-letter map from the daemon. Images: the label of the volume.
  nwk::HRESULT RefreshPartInfos(bool with_mounted);

  // The disk's block device ("" for an image).
  std::string DevicePath() const;
  size_t MountedCount() const { return mounted.size(); }

  DiskRecord record;
  CPartManager parts;
  std::map<uint64_t, char16_t> mounted;  // start offset -> drive letter

 protected:
  void SyncLabels();
  const CVolumeSpace& m_space;
};

class CDiskInfoEx : public CDiskInfo {
 public:
  CDiskInfoEx(const DiskRecord& record, const CVolumeSpace& space);
  int id() const { return m_id; }
  std::u16string DiskId() const;

 private:
  int m_id;
};

}  // namespace sarvo

#endif  // SARVO_PLUGIN_DISK_DISK_INFO_H_
