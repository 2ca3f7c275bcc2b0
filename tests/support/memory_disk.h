// Disks for handler tests without root: memory (or file) images behind the
// emulated SCSI target, found by name, with every CDB recorded.
#ifndef SARVO_TESTS_SUPPORT_MEMORY_DISK_H_
#define SARVO_TESTS_SUPPORT_MEMORY_DISK_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/device/disk_gate.h"
#include "driver/disk/emulated_scsi_target.h"
#include "driver/disk/raw_disk.h"
#include "driver/platform/memory_file.h"
#include "driver/vdisk/volume_host.h"

namespace sarvo::test {

// Sectors that fail every read until they are written again (as a flash
// drive remaps them), shared by every resolve of one disk.
struct UnreadableSectors {
  uint64_t first = 0;
  uint64_t count = 0;
};

// Wraps a transport and records each CDB (and can fail a chosen command).
class CRecordingTransport final : public IScsiTransport {
 public:
  explicit CRecordingTransport(std::unique_ptr<IScsiTransport> inner)
      : m_inner(std::move(inner)) {}
  NtStatus Execute(const ScsiRequest& request, uint32_t* transferred) override;
  // Records every command, then lets the inner target carry them out.
  NtStatus ExecuteBatch(const ScsiRequest* requests, size_t count,
                        uint64_t* transferred) override;
  // Records every command, then lets the inner target carry them out
  // (one by one while a failure is to be injected).
  void ExecuteQueued(const ScsiRequest* requests, size_t count, NtStatus* statuses,
                     uint32_t* transferred) override;
  // Records, then hands the commands to the inner target, which finishes
  // them on its own threads (at once while a failure is to be injected).
  void SubmitQueued(std::vector<ScsiRequest> requests, QueuedDone done) override;

  std::vector<std::vector<uint8_t>> cdbs();
  void Clear();
  // Commands after the next n succeed normally; the n+1-th fails.
  void FailAfter(int n, NtStatus status);
  // The n+1-th command from now moves only its first bytes (a residual):
  // a read leaves the rest of its buffer as it was, a write stores only
  // those bytes. It still succeeds.
  void ShortAfter(int n, uint32_t bytes);
  // A pulled stick: writes go through until n sectors have been written;
  // the write that crosses that point writes only its first sectors up to
  // it and fails, and every command after it fails too.
  void TearAfterSectors(uint64_t n);
  // Sectors written through this transport.
  uint64_t sectors_written();
  void SetUnreadable(std::shared_ptr<UnreadableSectors> sectors) {
    m_unreadable = std::move(sectors);
  }

 private:
  bool Injecting() const {
    return m_fail_after >= 0 || m_short_after >= 0 || m_tearing ||
           (m_unreadable && m_unreadable->count != 0);
  }

  std::unique_ptr<IScsiTransport> m_inner;
  std::mutex m_mutex;
  std::vector<std::vector<uint8_t>> m_cdbs;
  int m_fail_after = -1;
  int m_short_after = -1;
  uint32_t m_short_bytes = 0;
  NtStatus m_fail_status = STATUS_DEVICE_DATA_ERROR;
  bool m_tearing = false;
  bool m_pulled = false;
  uint64_t m_tear_budget = 0;
  uint64_t m_sectors_written = 0;
  std::shared_ptr<UnreadableSectors> m_unreadable;
};

// Memory disks by name, and their gate: every disk is admitted (identity
// = the one given) unless a test refuses an access to it.
class CMemoryDiskResolver final : public IDiskResolver, public IDiskGate {
 public:
  // Adds a disk of size bytes under name; its bytes are returned.
  std::shared_ptr<MemoryFileData> AddDisk(const std::string& name, uint64_t size,
                                          uint64_t identity);
  NtStatus Resolve(const std::string& path, std::shared_ptr<CRawDisk>* disk) override;
  // The recording transport of the last resolve of a disk name.
  CRecordingTransport* last_transport(const std::string& name);
  // The next resolve of name tears its writes after n sectors.
  void TearNextAfterSectors(const std::string& name, uint64_t n);
  // Reads of these bytes of the disk fail until they are written again.
  void MakeUnreadable(const std::string& name, uint64_t offset, uint64_t length);
  // Keeps the disk of each last resolve alive, so that last_transport
  // stays readable after the command that used it has let it go.
  void KeepLastResolved() { m_keep_last = true; }

  NtStatus Admit(const std::string& path, DiskAccess access, uint64_t* identity) override;
  // From now on the gate answers status for this access and those beyond
  // it (kRead < kWrite < kLayout); STATUS_SUCCESS admits again.
  void Refuse(const std::string& name, DiskAccess from, NtStatus status);
  // The next resolve of name opens a disk of another identity (a name that
  // changed between the gate's look and the open).
  void SwapIdentityOnNextResolve(const std::string& name, uint64_t identity);

 private:
  struct Entry {
    std::shared_ptr<MemoryFileData> data;
    uint64_t identity;
    CRecordingTransport* last = nullptr;
    DiskAccess refused_from = DiskAccess::kRead;
    NtStatus refusal = STATUS_SUCCESS;
    uint64_t next_identity = 0;  // 0: none
    int64_t tear_next = -1;
    std::shared_ptr<CRawDisk> kept;
    std::shared_ptr<UnreadableSectors> unreadable = std::make_shared<UnreadableSectors>();
  };
  bool m_keep_last = false;
  std::mutex m_mutex;
  std::map<std::string, Entry> m_disks;
};

// A volume host in memory: virtual disks are published by name, letters
// taken and given back; nothing reaches the system. Thread-safe.
class CMemoryVolumeHost final : public IVolumeHost {
 public:
  NtStatus Publish(const std::string& file_name, std::shared_ptr<DeviceObject> device,
                   uint64_t size, bool read_only) override;
  void Unpublish(const std::string& file_name) override;
  NtStatus CreateLetter(const std::string& file_name, char16_t letter, bool read_only,
                        const VolumeOwner& owner) override;
  NtStatus Dismount(char16_t letter, bool force) override;
  void RemoveLetter(char16_t letter) override;

  NtStatus MapPlainVolume(const std::string& disk_path, uint64_t identity, uint64_t start,
                          uint64_t size, char16_t letter, const VolumeOwner& owner) override;
  NtStatus UnmapPlainVolume(char16_t letter, bool force) override;
  NtStatus VolumeBusy(char16_t letter) override;
  NtStatus FormatVolume(char16_t letter, const std::string& fs_type, const std::string& label,
                        const VolumeOwner& owner) override;
  NtStatus CheckVolume(char16_t letter, int* exit_status) override;
  NtStatus RereadPartitions(const std::string& disk_path, uint64_t identity) override;
  NtStatus EjectDisk(const std::string& disk_path, uint64_t identity) override;

  size_t published();
  // While set, a dismount that is not forced fails as a busy volume does
  // (and so do an unmap and the busy query).
  void SetBusy(bool busy);
  // What the system calls were asked, one line each ("map F /dev/sdz
  // 1048576 8388608 uid 1000", "unmap F", "format F ext4 uid 1000",
  // "check F", "reread /dev/sdz", "eject /dev/sdz").
  std::vector<std::string> calls();

 private:
  void Note(const std::string& line);
  std::vector<std::string> m_calls;              // guarded by m_mutex
  std::mutex m_mutex;
  std::map<std::string, uint64_t> m_published;  // guarded by m_mutex
  std::map<char16_t, std::string> m_letters;    // guarded by m_mutex
  bool m_busy = false;                           // guarded by m_mutex
};

}  // namespace sarvo::test

#endif  // SARVO_TESTS_SUPPORT_MEMORY_DISK_H_
