// CDeviceControl: the control device. It takes command records, selects the
// command by control code, runs its handler and writes the reply; it also
// keeps the table of mounted SVF images and reaches disks through
// CDiskAttachment, for the access each command needs (IDiskGate).
//
// Rules every disk command keeps, whoever sends it:
//   - every path in a record is absolute (STATUS_OBJECT_NAME_INVALID);
//   - a command that rewrites a disk's layout (InitDisk, RestoreDisk,
//     RestoreMbr, a plain AddPartition or DeletePartition) refuses while a
//     partition of the disk is mounted, and DeletePartition refuses a
//     mounted partition (STATUS_DEVICE_BUSY), before anything is written;
//     InitDisk, RestoreMbr, a RestoreDisk that rewrites sector 0 and a
//     plain DeletePartition also refuse while a plain volume of the disk
//     is mapped or anything uses the disk anywhere (DiskAccess::kLayout),
//     and have the kernel read the table again after writing it;
//   - InitDisk saves sector 0 before the end of the disk
//     (kMbrBackupFromEnd) before it writes the header, unless the disk
//     holds a header already (that sector 0 is the header's own table and
//     the saved one stays); RestoreMbr puts it back;
//   - a plain partition is mapped only over a range the disk's sector 0
//     gives to plain partitions and no encrypted partition holds;
//   - plain volumes, like partitions and images, belong to the uid that
//     mapped them: unmapping, checking or formatting another's needs the
//     other-users class;
//   - a partition is recorded only where CDiskLayout allows it, and
//     mounted only when its record lies where CDiskLayout allows it.
#ifndef SARVO_DRIVER_CONTROL_DEVICE_CONTROL_H_
#define SARVO_DRIVER_CONTROL_DEVICE_CONTROL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "driver/control/authorization.h"
#include "driver/control/command_record.h"
#include "driver/device/attach_device.h"
#include "driver/device/device_base.h"
#include "driver/partition/crypt_part_manager.h"
#include "driver/partition/mbr_part_manager.h"
#include "driver/vdisk/volume_host.h"

namespace sarvo {

// Orders paths case-insensitively (ASCII letters), as the SVF table does.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// A mounted image: its one-entry partition map, drive letter, virtual size.
struct SvfEntry {
  std::string path;  // as given to MountSVF
  FileIdentity identity;  // the image file's device and inode
  PartitionMap map;
  char16_t letter = 0;
  uint64_t size = 0;
  uint32_t owner = 0;  // the uid that mounted it (0 for the daemon's own)
};

// Whom a command runs for, as far as the handlers need to know: whose
// volumes it may unmount or remove, and which images it is shown.
struct CommandScope {
  uint32_t uid = 0;
  bool root = true;          // sees and reaches everything
  bool any_owner = true;     // may unmount or remove others' volumes
  // Whom a volume mounted for the request belongs to: the person behind the
  // caller (volume_owner.h); root for requests made inside the daemon.
  VolumeOwner mount_owner;
};

// How long a stop spends unmounting volumes one by one before it detaches
// the rest.
constexpr std::chrono::seconds kOrderlyStopBudget{15};
// Volumes (mounted partitions and images, mapped plain volumes together) a
// user other than root may hold at once: the letters are shared by all.
constexpr uint32_t kDefaultVolumesPerUser = 8;

class CDeviceControl : public CDeviceBase {
 public:
  // gate admits disks before resolver opens them; host makes virtual
  // disks reachable (null: mounting is refused).
  CDeviceControl(IDiskResolver& resolver, IDiskGate& gate, IVolumeHost* host);
  ~CDeviceControl() override;

  // Create, close and cleanup succeed; device control requests go to
  // DispatchIOControl; shutdown unmounts everything; the rest is refused.
  NtStatus Dispatch(DeviceRequest& request) override;

  // Unpacks one device-control request and completes it. The input must
  // hold a whole command record. A caller the authority does not allow
  // the command gets the completion STATUS_ACCESS_DENIED and nothing runs.
  NtStatus DispatchIOControl(DeviceRequest& request);
  // Who decides for socket callers other than root; nullptr (the default)
  // refuses them everything. Set before requests arrive; not owned.
  void SetAuthority(IAuthority* authority) { m_authority = authority; }
  // The most volumes a user other than root holds at once (more are
  // refused with STATUS_QUOTA_EXCEEDED). Set before requests arrive.
  void SetVolumesPerUser(uint32_t limit) { m_volumes_per_user = limit; }
  // Runs one command. out/capacity exclude the 4-byte result field;
  // *count gets the bytes of output.
  NtStatus ExecuteCmd(uint32_t code, const CCommandRecord& record, uint8_t* out,
                      uint32_t capacity, uint32_t* count, IFileSystem& fs);
  // The same with the input that follows the record (payload).
  NtStatus ExecuteCmd(uint32_t code, const CCommandRecord& record, const uint8_t* payload,
                      size_t payload_length, uint8_t* out, uint32_t capacity,
                      uint32_t* count, IFileSystem& fs,
                      const CommandScope& scope = CommandScope());
  // System shutdown: every image, plain volume and partition synced and
  // unmounted (a busy one, or any once budget has passed, is detached
  // lazily and keeps its unclean-removal mark).
  NtStatus Shutdown(std::chrono::steady_clock::duration budget = kOrderlyStopBudget);

  CDiskAttachment& attachment() { return m_attachment; }
  // The disk with this identity went away: its partitions are unmounted
  // with force and its filter dropped. Returns false when it had none.
  bool OnDiskRemoved(uint64_t identity);
  // Disks that are loop devices (emulated sticks) whose detach was asked
  // for are treated as removed.
  void CheckPulledLoopDisks();
  // The virtual disk published as file_name lost its FUSE connection: its
  // volume (a partition's or an image's) is dropped with force, as a
  // pulled stick's are, and no longer listed as mounted. Returns false when
  // no mounted volume has that disk.
  bool OnVirtualDiskLost(const std::string& file_name);
  // Cleared once a virtual disk was created on a system that needs it.
  void ClearUnloadSafe() { m_unload_safe.store(false); }

 private:
  // Handlers; each returns the command's result.
  NtStatus GetAllPartInfos(const CCommandRecord& r, uint8_t* out, uint32_t cap, uint32_t* count);
  NtStatus MountPartition(const CCommandRecord& r, const CommandScope& scope);
  NtStatus UnmountPartition(const CCommandRecord& r, const CommandScope& scope);
  NtStatus GetPartKdfInfos(const CCommandRecord& r, uint8_t* out, uint32_t cap, uint32_t* count);
  NtStatus AddPartition(const CCommandRecord& r, const uint8_t* payload, size_t payload_length);
  NtStatus DeletePartition(const CCommandRecord& r);
  NtStatus ModifyPartPass(const CCommandRecord& r, const uint8_t* payload, size_t payload_length);
  NtStatus ModifyDiskPass(const CCommandRecord& r);
  NtStatus ModifyVolumeName(const CCommandRecord& r);
  // check_only: the answer without the writes (kCodeCheckInitDisk).
  NtStatus InitDisk(const CCommandRecord& r, uint8_t* out, uint32_t cap, uint32_t* count,
                    bool check_only = false);
  NtStatus RestoreDisk(const CCommandRecord& r);
  NtStatus QueryMountedPart(const CCommandRecord& r, uint8_t* out, uint32_t cap, uint32_t* count);
  NtStatus QueryCanUnload();
  NtStatus CreateSVF(const CCommandRecord& r, const uint8_t* payload, size_t payload_length,
                     IFileSystem& fs);
  NtStatus MountSVF(const CCommandRecord& r, IFileSystem& fs, const CommandScope& scope);
  NtStatus ChangeSVFPass(const CCommandRecord& r, const uint8_t* payload,
                         size_t payload_length, IFileSystem& fs);
  NtStatus QuerySvfSpace(uint8_t* out, size_t cap, uint32_t* count, const CommandScope& scope);
  NtStatus CompactSVF(const CCommandRecord& r, IFileSystem& fs, uint8_t* out, size_t cap,
                      uint32_t* count);
  NtStatus RemoveSvf(const CCommandRecord& r, IFileSystem& fs, const CommandScope& scope);
  NtStatus QuerySVFInfo(const CCommandRecord& r, uint8_t* out, uint32_t cap, uint32_t* count,
                        IFileSystem& fs, const CommandScope& scope);
  NtStatus GetAllSvfInfos(uint8_t* out, uint32_t cap, uint32_t* count,
                          const CommandScope& scope);
  NtStatus SetTrace(const CCommandRecord& r, IFileSystem& fs);
  // The disk writes clients used to make themselves (command_record.h,
  // functions 0x835 on).
  NtStatus RestoreMbr(const CCommandRecord& r);
  NtStatus RereadPartitions(const CCommandRecord& r);
  NtStatus MapPlainVolume(const CCommandRecord& r, const CommandScope& scope);
  NtStatus UnmapPlainVolume(const CCommandRecord& r, const CommandScope& scope);
  NtStatus QueryVolumeBusy(const CCommandRecord& r);
  NtStatus FormatVolume(const CCommandRecord& r, const CommandScope& scope);
  NtStatus CheckVolume(const CCommandRecord& r, const CommandScope& scope, uint8_t* out,
                       uint32_t cap, uint32_t* count);
  NtStatus EjectDisk(const CCommandRecord& r);
  NtStatus ReadPartitionTable(const CCommandRecord& r, uint8_t* out, uint32_t cap,
                              uint32_t* count);
  NtStatus QueryVolumeLabel(const CCommandRecord& r, const CommandScope& scope, uint8_t* out,
                            uint32_t cap, uint32_t* count);
  // What holds a drive letter, and the uid that mounted or mapped it.
  enum class LetterKind { kNone, kPlain, kPartition, kImage };
  LetterKind LetterHolder(char16_t letter, uint32_t* owner);
  // STATUS_DEVICE_BUSY when a plain volume of the disk is mapped.
  NtStatus RefuseWhileMapped(uint64_t identity);
  // The kernel reads the disk's table again (after a write of sector 0).
  void Reread(const CRawDisk& disk);
  NtStatus ListHeaderVersions(const CCommandRecord& r, uint8_t* out, uint32_t cap,
                              uint32_t* count);
  NtStatus RestoreHeaderVersion(const CCommandRecord& r, uint8_t* out, uint32_t cap,
                                uint32_t* count);
  NtStatus GetHeaderImage(const CCommandRecord& r, uint8_t* out, uint32_t cap,
                          uint32_t* count);
  NtStatus PutHeaderImage(const CCommandRecord& r, const uint8_t* payload, size_t length,
                          uint8_t* out, uint32_t cap, uint32_t* count);
  // Puts a header version back (RestoreHeaderVersion, PutHeaderImage) for
  // a caller who proves a password of it, where the layout allows it: its
  // records placed as added partitions are, and overlaps with a plain
  // partition or an encrypted one made since refused unless the record
  // confirms them (the overlaps go to out). current: the header it
  // replaces as stored, or null.
  NtStatus RestoreCheckedImage(const CCommandRecord& r, CRawDisk& disk,
                               CCryptPartManager& manager, const uint8_t* image,
                               const uint8_t* current, uint8_t* out, uint32_t cap,
                               uint32_t* count);
  // Unclean-removal marks: set when a partition is mounted read-write
  // (*unclean tells whether it was set already), cleared at a clean
  // unmount. Failures to write them are traced, never fatal.
  void MarkMounted(CCryptPartManager& manager, uint64_t start, bool* unclean);
  void ClearMountMark(std::shared_ptr<CRawDisk> disk, uint64_t start);

  // A manager on a disk the caller resolved and locked; with read_header
  // the header is read with the record's disk key.
  NtStatus MakeCryptPartManager(const CCommandRecord& record,
                                std::shared_ptr<CRawDisk> disk,
                                std::unique_ptr<CCryptPartManager>* manager,
                                bool read_header);
  // STATUS_DEVICE_BUSY when a partition of the disk is mounted. Called
  // with the disk's lock held.
  NtStatus RefuseWhileMounted(const std::shared_ptr<CRawDisk>& disk);
  // The mounted image a path names: the file it names now (identity, found
  // by the caller before taking m_svf_mutex; null when it could not be),
  // else the path given at mounting (exactly, else ignoring letter case),
  // uid's own images before others'. end() when none, and also when
  // several match alike (*ambiguous). m_svf_mutex held.
  std::map<FileIdentity, SvfEntry>::iterator FindSvf(const std::string& path,
                                                     const FileIdentity* identity, uint32_t uid,
                                                     bool* ambiguous);
  // What path names now, asked of the caller's file system with no lock
  // held (it may be a file system that never answers); false when unknown.
  static bool IdentifyUnlocked(IFileSystem& fs, const std::string& path,
                               FileIdentity* identity);
  // The lock that serialises commands on one disk.
  std::mutex& DiskLock(uint64_t identity);
  // Asks the authority whether the request's caller may run the command
  // (and, for unmounting or removing another user's volume, that too);
  // fills scope. STATUS_SUCCESS or STATUS_ACCESS_DENIED. Holds no lock
  // while the authority answers.
  NtStatus Admit(uint32_t code, const CCommandRecord& r, const DeviceRequest& request,
                 IFileSystem& fs, CommandScope* scope);
  // The uid that mounted the volume an unmount or remove names; false
  // when nothing of that name is mounted.
  bool MountedBy(uint32_t code, const CCommandRecord& r, IFileSystem& fs, uint32_t caller_uid,
                 uint32_t* owner);
  uint32_t PartitionOwner(uint64_t disk, uint64_t start);
  // Volumes uid holds: mounted partitions and images, mapped plain volumes.
  uint32_t VolumesHeldBy(uint32_t uid);
  // Takes one of uid's volume slots for a command that makes a volume;
  // STATUS_QUOTA_EXCEEDED when it holds (or is making) as many as it may.
  NtStatus TakeVolumeSlot(uint32_t uid);
  void ReleaseVolumeSlot(uint32_t uid);

  CDiskAttachment m_attachment;
  IVolumeHost* m_host;
  std::atomic<bool> m_unload_safe{true};

  std::mutex m_svf_mutex;
  // Mounted images by file identity, so no file is mounted twice under two
  // spellings of its path.
  std::map<FileIdentity, SvfEntry> m_svf_table;  // guarded by m_svf_mutex
  // Image files a create, mount or password change is working on with
  // m_svf_mutex released (the caller's file system may never answer, and
  // no other command may wait for it); no second such command takes one.
  std::set<FileIdentity> m_svf_busy;  // guarded by m_svf_mutex

  IAuthority* m_authority = nullptr;

  uint32_t m_volumes_per_user = kDefaultVolumesPerUser;
  std::mutex m_slots_mutex;
  // Volumes being made, by uid: counted with the ones held, so commands
  // side by side do not pass the limit together.
  std::map<uint32_t, uint32_t> m_making;  // guarded by m_slots_mutex

  std::mutex m_owners_mutex;
  // Who mounted each partition, by disk identity and start.
  std::map<std::pair<uint64_t, uint64_t>, uint32_t> m_part_owners;  // guarded by m_owners_mutex
  // Binding keys of mounted partitions whose names are bound, by (disk,
  // start); guarded by m_owners_mutex.
  std::map<std::pair<uint64_t, uint64_t>, SecretBytes<kBindingKeySize>> m_binding_keys;

  // Plain volumes the daemon mapped, by letter.
  struct PlainVolume {
    uint64_t disk = 0;  // identity
    uint64_t start = 0;
    uint64_t size = 0;
    uint32_t owner = 0;  // the uid that mapped it
  };
  std::mutex m_plain_mutex;
  std::map<char16_t, PlainVolume> m_plain;  // guarded by m_plain_mutex

  std::mutex m_locks_mutex;
  std::map<uint64_t, std::unique_ptr<std::mutex>> m_disk_locks;  // guarded by m_locks_mutex
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_CONTROL_DEVICE_CONTROL_H_
