// CDiskManager: the list of disks (physical disks and mounted SVF images)
// and every user operation on them. Operations talk to the daemon through a
// CDriverClient per call, map and format volumes through CVolumeSpace, and
// leave the refresh of a disk's volume list to the caller unless said
// otherwise. The list is guarded by lock(), which the device monitor's
// thread takes too; callers hold it across a find and the operation.
#ifndef SARVO_PLUGIN_DISK_DISK_MANAGER_H_
#define SARVO_PLUGIN_DISK_DISK_MANAGER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <map>
#include <vector>

#include "driver/control/command_record.h"
#include "nwk/com.h"
#include "plugin/disk/disk_info.h"
#include "plugin/settings.h"

namespace sarvo {

// Result codes of the disk operations.
inline constexpr nwk::HRESULT kErrorUnmountFailed = nwk::MakeHresult(0xE0030007);
inline constexpr nwk::HRESULT kErrorInitCryptDisk = nwk::MakeHresult(0xE003000C);
// "Please enter appropriate partition size.": the partitions do not fit.
inline constexpr nwk::HRESULT kErrorPartitionSize = nwk::MakeHresult(0xE0030008);
// "Please select a drive letter.": a mount without a letter.
inline constexpr nwk::HRESULT kErrorNoLetter = nwk::MakeHresult(0xE0030009);
inline constexpr nwk::HRESULT kErrorEjectFailed = nwk::MakeHresult(0xE003000E);
inline constexpr nwk::HRESULT kErrorPartitionsOccupied = nwk::MakeHresult(0xE0030015);
inline constexpr nwk::HRESULT kErrorDiskTooLarge = nwk::MakeHresult(0xE0030016);
inline constexpr nwk::HRESULT kErrorPartitionsMounted = nwk::MakeHresult(0xE0030017);
inline constexpr nwk::HRESULT kErrorPathInvalid = nwk::MakeHresult(0xE0030018);
inline constexpr nwk::HRESULT kErrorSvfMounted = nwk::MakeHresult(0xE003001A);
inline constexpr nwk::HRESULT kErrorNoMbrBackup = nwk::MakeHresult(0xE0030200);
// HRESULT_FROM_WIN32(ERROR_ALREADY_ASSIGNED): the drive letter is taken.
inline constexpr nwk::HRESULT kErrorLetterTaken = nwk::MakeHresult(0x80070055);
// HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS): the partition is mounted already.
inline constexpr nwk::HRESULT kErrorAlreadyMounted = nwk::MakeHresult(0x800700B7);

inline constexpr uint64_t kMaxDiskSize = uint64_t{1} << 41;  // 2 TiB

// How an encrypted partition derives its key (algorithm 0: legacy).
struct PartKdfInfo {
  uint32_t algorithm = 0;
  uint32_t passes = 0;
  uint32_t memory_kib = 0;
  uint32_t lanes = 0;
};

// One header kept on a disk (the current one or an earlier version).
struct HeaderVersionPart {
  uint64_t start = 0;
  uint64_t size = 0;
  std::u16string name;
};
struct HeaderVersion {
  uint64_t generation = 0;  // the number header restores name it by
  uint64_t time = 0;        // when it was written, 100-ns units since 1601
  bool current = false;
  // The copy of a header erased by another program (the disk shows no
  // header now); putting it back brings its partitions back.
  bool erased_copy = false;
  uint32_t opened = 0;      // 0, or the driver's result opening it
  std::vector<HeaderVersionPart> parts;
};

// Partition base infos as the daemon lists them (84 bytes each: start,
// size, name).
std::vector<HeaderVersionPart> DecodeBaseInfos(const uint8_t* infos, size_t count);

// A partition of a header version to be put back that overlaps a
// partition of the disk now.
struct HeaderOverlap {
  uint64_t start = 0;  // the version's partition
  uint64_t size = 0;
  uint64_t other_start = 0;
  uint64_t other_size = 0;
  bool other_plain = false;  // a plain partition; else an encrypted one made since
};

struct WizardEntry {
  uint64_t size = 0;
  bool encrypted = false;
  std::u16string password;
};

class CDiskManager {
 public:
  using ChangeCallback = std::function<void(int)>;
  // Runs a format of the volume under a letter; the default runs mkfs on a
  // thread of its own and reports through the change callback.
  using FormatFn = std::function<nwk::HRESULT(char16_t letter)>;

  explicit CDiskManager(const PluginSettings& settings);
  ~CDiskManager();
  CDiskManager(const CDiskManager&) = delete;
  CDiskManager& operator=(const CDiskManager&) = delete;

  std::recursive_mutex& lock() { return m_lock; }
  CVolumeSpace& space() { return m_space; }
  const PluginSettings& settings() const { return m_settings; }

  // Lists the disks and the mounted images.
  nwk::HRESULT Init(bool with_mounted);
  void SetChangeCallback(ChangeCallback callback);
  // Replaces how new volumes are formatted (the command-line front end
  // formats in the foreground).
  void SetFormatter(FormatFn format);
  // Waits until background formats have finished.
  void WaitForFormats();
  // Whether listing a disk gives its plain partitions letters (maps and
  // mounts them), as the window front end wants; true by default. Off, only
  // an explicit command (a new plain partition with mount and format) maps
  // one. Set before Init.
  void SetMapPlainVolumes(bool map) { m_map_plain = map; }

  const std::vector<std::unique_ptr<CDiskInfoEx>>& disks() const { return m_disks; }
  CDiskInfoEx* FindDisk(const std::u16string& id);
  // The disk and the index of the volume in its list.
  bool FindVolume(const std::u16string& id, CDiskInfoEx** disk, size_t* index);
  int IndexOf(const CDiskInfoEx* disk) const;
  // True when some disk or image has a mounted partition.
  bool AnythingMounted() const;

  // A disk whose header was erased or damaged while a kept one records
  // partitions is converted only with kept_confirmed; refused, kept gets
  // those partitions.
  nwk::HRESULT InitCryptDisk(CDiskInfoEx* disk, bool kept_confirmed = false,
                             std::vector<HeaderVersionPart>* kept = nullptr);
  nwk::HRESULT InitWizard(CDiskInfoEx* disk, const std::vector<WizardEntry>& entries);
  nwk::HRESULT AddPartiton(CDiskInfoEx* disk, uint64_t start, bool encrypted, uint64_t size,
                           const std::u16string& password, bool mount_and_format);
  nwk::HRESULT DeletePartiton(CDiskInfoEx* disk, const VolumeRecord& volume);
  nwk::HRESULT MountPartition(CDiskInfoEx* disk, const std::u16string& password,
                              uint64_t start, char16_t letter, bool read_only);
  // checked: see CDriverClient::UnmountPartition.
  nwk::HRESULT UnmountPartition(CDiskInfoEx* disk, uint64_t start, bool checked = false);
  // Unmounts every mounted partition of the disk, last first; stops at the
  // first failure unless keep_going. The first failure, or 0.
  nwk::HRESULT UnmountAllOfDisk(CDiskInfoEx* disk, bool keep_going);
  nwk::HRESULT ChangePartPassword(CDiskInfoEx* disk, uint64_t start,
                                  const std::u16string& old_password,
                                  const std::u16string& new_password);
  nwk::HRESULT RestoreDisk(CDiskInfoEx* disk, bool keep_normal);
  nwk::HRESULT EjectDisk(CDiskInfoEx* disk);
  nwk::HRESULT RestoreMbr(CDiskInfoEx* disk);

  // Header safety (header_ops.cc). The current header (or the copy of an
  // erased one) and, for the password of a partition in them (empty: none),
  // the earlier versions kept on the disk, newest first.
  // The key derivation new encrypted partitions and password changes ask
  // for (sarvoctl's --kdf options); without, the daemon's settings.
  void SetKdfChoice(const KdfChoice& choice) {
    m_kdf_choice = choice;
    m_has_kdf_choice = true;
  }
  // How each encrypted partition of the disk derives its key, by start:
  // {algorithm (0 legacy), passes, memory KiB, lanes}.
  nwk::HRESULT GetPartKdfInfos(CDiskInfoEx* disk, std::map<uint64_t, PartKdfInfo>* infos);
  nwk::HRESULT ListHeaderVersions(CDiskInfoEx* disk, const std::u16string& password,
                                  std::vector<HeaderVersion>* versions);
  // Puts a kept version back for the password of a partition in it;
  // refused (kErrorPartitionsOccupied) while a partition of the disk is
  // mounted. A version whose partitions overlap partitions of the disk now
  // is refused with the daemon's overlap error and the overlaps, unless
  // confirmed.
  nwk::HRESULT RestoreHeaderVersion(CDiskInfoEx* disk, uint64_t generation,
                                    const std::u16string& password, bool confirmed,
                                    std::vector<HeaderOverlap>* overlaps);
  // The current sealed header (32 KiB).
  nwk::HRESULT ReadHeaderImage(CDiskInfoEx* disk, std::vector<uint8_t>* image);
  // Writes the sealed header to a new file (mode 0600, links never
  // followed); an existing file only with overwrite, and never through a
  // link: the error of EEXIST, ELOOP (a link) or EINVAL (not a file).
  nwk::HRESULT BackupHeader(CDiskInfoEx* disk, const std::string& path, bool overwrite);
  // Reads such a file (not through a link) and makes it the current
  // header, as RestoreHeaderVersion does a kept version.
  nwk::HRESULT RestoreHeaderFromFile(CDiskInfoEx* disk, const std::string& path,
                                     const std::u16string& password, bool confirmed,
                                     std::vector<HeaderOverlap>* overlaps);

  nwk::HRESULT CreateSVF(const std::u16string& path, const std::u16string& password,
                         uint64_t size, bool mount_and_format);
  // Compacts an image that is not mounted, a few blocks at a time;
  // progress(moved, total) after each step.
  nwk::HRESULT CompactSVF(const std::u16string& path, const std::u16string& password,
                          const std::function<void(uint32_t moved, uint32_t total)>& progress);
  nwk::HRESULT MountSVF(const std::u16string& path, const std::u16string& password,
                        char16_t letter, bool read_only);
  nwk::HRESULT UnmountSvf(CDiskInfoEx* disk, bool force);
  nwk::HRESULT EjectSVF(CDiskInfoEx* disk);
  nwk::HRESULT EnumMountedSVF();
  // The listed SVF disk that is the same file as path (device and inode;
  // a path that does not exist matches only the same path), or null.
  CDiskInfoEx* FindSvf(const std::u16string& path);

  // Device changes (the monitor's thread): adds at most one new disk;
  // drops disks that are gone. Each reports through the change callback.
  void NotifyDeviceAddImp();
  void RemovalScan();
  // Volumes the daemon dropped by itself (a disk whose FUSE connection
  // died): letters it no longer has mounted are forgotten, images it no
  // longer has leave the list, and the page is told (Changed). Asks the
  // daemon only while something is mounted.
  void DroppedVolumeScan();

  // Gives the disk's plain partitions letters (and mounts them) and takes
  // letters from partitions that are gone; with remove_all every plain
  // volume of the disk loses its letter (force: even when busy).
  nwk::HRESULT SyncPlainVolumes(CDiskInfoEx* disk, bool remove_all, bool force);

 private:
  KdfChoice m_kdf_choice;
  bool m_has_kdf_choice = false;
  nwk::HRESULT MountPartImp(CDiskInfoEx* disk, uint64_t start, const uint8_t key[16],
                            bool read_only, char16_t letter);
  // A plain partition of the disk is in use: our own mount of it busy, or
  // it mounted, held or opened anywhere else.
  bool PartitionsOccupied(CDiskInfoEx* disk);
  // Replaces the mounted-letter map with what the daemon has mounted now
  // (another program may have mounted or unmounted partitions since).
  nwk::HRESULT ReloadMounted(CDiskInfoEx* disk);
  // For operations that rewrite the disk's layout: kErrorPartitionsOccupied
  // while an encrypted partition is mounted or a plain one is in use.
  nwk::HRESULT CheckLayoutFree(CDiskInfoEx* disk);
  // Whether the disk holds an encrypted-disk header: a readable one, one
  // behind a disk password or one of another version count; a damaged one
  // does not.
  nwk::HRESULT QueryHeader(CDiskInfoEx* disk, bool* present);
  // An image with the same device and inode is mounted in the daemon.
  bool SvfMountedInDaemon(const std::u16string& path);
  // Gives the plain partition at start a letter (mapped and mounted).
  char16_t MapPlainPartition(CDiskInfoEx* disk, uint64_t start);
  nwk::HRESULT UpdateDiskProperties(CDiskInfoEx* disk);
  nwk::HRESULT FormatLetter(char16_t letter);
  nwk::HRESULT OpenTarget(CDiskInfoEx* disk, class CDriverClient* client);
  std::unique_ptr<CDiskInfoEx> NewSvfDisk(const std::u16string& path, uint64_t size);
  void Changed(int index);

  PluginSettings m_settings;
  CVolumeSpace m_space;
  std::recursive_mutex m_lock;
  std::vector<std::unique_ptr<CDiskInfoEx>> m_disks;  // guarded by m_lock
  ChangeCallback m_changed;                           // guarded by m_lock
  FormatFn m_format;                                  // guarded by m_lock
  // Letters of partitions this manager attached without their file system
  // after an unclean removal: checked with fsck when they are unmounted.
  std::set<char16_t> m_unchecked;                     // guarded by m_lock
  std::mutex m_format_mutex;
  std::vector<std::thread> m_format_threads;          // guarded by m_format_mutex
  bool m_map_plain = true;
};

}  // namespace sarvo

#endif  // SARVO_PLUGIN_DISK_DISK_MANAGER_H_
