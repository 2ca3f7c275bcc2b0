// CDriverClient: the disk plug-in's side of the control protocol. It fills
// the command records byte for byte, sends them to the daemon's control
// socket and turns the replies into script result codes. One client lives
// for one operation; not thread-safe.
#ifndef SARVO_PLUGIN_DRIVER_CLIENT_H_
#define SARVO_PLUGIN_DRIVER_CLIENT_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "driver/control/command_record.h"
#include "driver/control/control_client.h"
#include "nwk/com.h"

namespace sarvo {

// "Driver not ready!": the control socket could not be reached.
inline constexpr nwk::HRESULT kErrorDriverNotReady = nwk::MakeHresult(0xE0030003);

// A success: the partition is mounted, but it was not unmounted cleanly
// last time; its file system is left unmounted so it can be checked.
inline constexpr nwk::HRESULT kSuccessUncleanRemoval = nwk::MakeHresult(0x00030100);
// The daemon refused to mount or map: this user holds as many volumes as one
// user may (ERROR_NOT_ENOUGH_QUOTA).
inline constexpr nwk::HRESULT kErrorVolumeQuota = nwk::MakeHresult(0x80070718);
// The daemon refused the request to this caller before running it (the
// completion STATUS_ACCESS_DENIED): asking again changes nothing.
inline constexpr nwk::HRESULT kErrorRefused = nwk::MakeHresult(0x80070005);
// The daemon took no image for a path several users' images were mounted
// under (ERROR_ALREADY_EXISTS).
inline constexpr nwk::HRESULT kErrorImagePathAmbiguous = nwk::MakeHresult(0x800700B7);

// Driver status -> script result: the unclean-removal success ->
// kSuccessUncleanRemoval; driver codes 0xE0050001..0xE00500FE
// unchanged, invalid parameter -> E_INVALIDARG, no memory ->
// E_OUTOFMEMORY, quota exceeded -> kErrorVolumeQuota, anything else ->
// E_FAIL.
nwk::HRESULT MapDriverStatus(NtStatus status);

struct MountedPartEntry {
  uint64_t start;
  char16_t letter;
};

struct SvfInfoEntry {
  std::u16string path;
  char16_t letter;
  uint64_t size;
};

// What a mounted image takes on its host (QuerySvfSpace).
struct SvfSpaceEntry {
  char16_t letter = 0;
  bool host_full = false;  // its last new block found no space on the host
  bool measured = false;
  uint64_t file_size = 0;
  uint64_t allocated = 0;
  uint64_t may_grow = 0;
  uint64_t host_free = 0;
};

class CDriverClient {
 public:
  explicit CDriverClient(std::string socket_path);
  ~CDriverClient();
  CDriverClient(const CDriverClient&) = delete;
  CDriverClient& operator=(const CDriverClient&) = delete;

  // kErrorDriverNotReady when the daemon does not answer.
  nwk::HRESULT Open();
  // E_FAIL for a name of 260 or more units (or with a NUL inside) or a key
  // over 64 bytes.
  nwk::HRESULT SetTarget(const std::u16string& name, const uint8_t* key, uint32_t key_len);

  // Disk commands (to the target). Keys are 16-byte password keys.
  nwk::HRESULT GetAllPartInfos(std::vector<uint8_t>* entries);
  nwk::HRESULT MountPartition(uint64_t start, char16_t letter, bool read_only,
                              const uint8_t key[16]);
  // checked: the file system of a partition attached unchecked after an
  // unclean removal was checked since (its mark goes with the unmount).
  nwk::HRESULT UnmountPartition(uint64_t start, bool checked = false);
  nwk::HRESULT AddPartition(bool encrypted, uint64_t start, uint64_t size,
                            const uint8_t key[16]);
  nwk::HRESULT DeletePartition(bool encrypted, uint64_t start);
  nwk::HRESULT ModifyPartPass(uint64_t start, const uint8_t old_key[16],
                              const uint8_t new_key[16]);
  nwk::HRESULT ModifyVolumeName(uint64_t start, const std::u16string& name);
  // The key derivation asked for in AddPartition, ModifyPartPass, CreateSVF
  // and ChangeSVFPass from now on (sent after the record); without, the
  // daemon's settings.
  void SetKdfChoice(const KdfChoice& choice) {
    m_kdf_choice = choice;
    m_has_kdf_choice = true;
  }
  // How each encrypted partition derives its key (kPartKdfInfoSize each).
  nwk::HRESULT GetPartKdfInfos(std::vector<uint8_t>* entries);
  nwk::HRESULT InitDisk();
  // The same; a disk whose kept header records partitions is refused
  // (MakeHresult of STATUS_CRYPT_KEPT_HEADER, their base infos in kept)
  // unless confirmed.
  nwk::HRESULT InitDisk(bool confirmed, std::vector<uint8_t>* kept);
  // What InitDisk(false, kept) would answer, without a write; S_OK from a
  // daemon that cannot tell (it answers as before).
  nwk::HRESULT CheckInitDisk(std::vector<uint8_t>* kept);
  nwk::HRESULT RestoreDisk(bool fresh_mbr, bool header_only);
  nwk::HRESULT QueryMountedPart(std::vector<MountedPartEntry>* parts);
  // Header safety: the stored headers as the daemon lists them, one of
  // them put back by generation, the current sealed image out and back in.
  // part_key (16 bytes, or null) is the password of a partition in the
  // versions, which the daemon asks for before it shows or puts back an
  // earlier one; a restore refused for overlaps (MakeHresult of
  // STATUS_CRYPT_LAYOUT_CONFLICT) returns them in overlaps, and is taken
  // when sent again with confirmed.
  nwk::HRESULT ListHeaderVersions(const uint8_t* part_key, std::vector<uint8_t>* entries);
  nwk::HRESULT RestoreHeaderVersion(uint64_t generation, const uint8_t* part_key, bool confirmed,
                                    std::vector<uint8_t>* overlaps);
  nwk::HRESULT GetHeaderImage(std::vector<uint8_t>* image);
  nwk::HRESULT PutHeaderImage(const std::vector<uint8_t>& image, const uint8_t* part_key,
                              bool confirmed, std::vector<uint8_t>* overlaps);
  // The disk writes the daemon makes for the plug-in (command_record.h,
  // 0x835 on). *status (when given) receives the daemon's result before
  // mapping. Disk commands go to the target; the letter commands name the
  // letter only.
  nwk::HRESULT RestoreMbr(NtStatus* status = nullptr);
  nwk::HRESULT RereadPartitions();
  nwk::HRESULT MapPlainVolume(uint64_t start, uint64_t size, char16_t letter,
                              NtStatus* status = nullptr);
  nwk::HRESULT UnmapPlainVolume(char16_t letter, bool force, NtStatus* status = nullptr);
  nwk::HRESULT QueryVolumeBusy(char16_t letter, NtStatus* status = nullptr);
  nwk::HRESULT FormatVolume(char16_t letter, const std::string& fs_type,
                            const std::u16string& label, NtStatus* status = nullptr);
  // *exit_status gets fsck's exit status.
  nwk::HRESULT CheckVolume(char16_t letter, int* exit_status);
  nwk::HRESULT EjectDisk(NtStatus* status = nullptr);
  // The label of the file system under the letter.
  nwk::HRESULT QueryVolumeLabel(char16_t letter, std::u16string* label);
  // The sectors of the target's partition table by their byte offset.
  nwk::HRESULT ReadPartitionTable(std::map<uint64_t, std::vector<uint8_t>>* sectors);

  // Yes exactly when the call succeeds with 4 bytes and status 0.
  bool QueryCanUnload();
  // The daemon answers (its liveness check).
  nwk::HRESULT Noop();
  // The daemon's process id (-1 when not open).
  int ServerPid() const { return m_open ? m_client.PeerPid() : -1; }

  // Image commands (named by path). A path of 260 or more units, or with a
  // NUL inside, gives E_FAIL and nothing is sent (as SetTarget's name).
  // CreateSVF and MountSVF open the image here, with this process's rights
  // and never through a link as its last component (CreateSVF makes a new
  // one with O_EXCL, and removes it again when the daemon fails), and pass
  // the file with the request: the daemon uses it instead of the path. A
  // name that is no regular file is sent alone, for the daemon's answer.
  nwk::HRESULT CreateSVF(const std::u16string& path, const uint8_t key[16], uint64_t size);
  nwk::HRESULT MountSVF(const std::u16string& path, const uint8_t key[16], char16_t letter,
                        bool read_only);
  nwk::HRESULT ChangeSVFPass(const std::u16string& path, const uint8_t old_key[16],
                             const uint8_t new_key[16]);
  nwk::HRESULT RemoveSvf(const std::u16string& path, bool force);
  nwk::HRESULT QuerySVFInfo(const std::u16string& path, const uint8_t key[16], uint64_t* size);
  // Moves at most limit blocks (0: all) of an image that is not mounted
  // from its last slots into freed ones and cuts the file; the image is
  // opened here as for MountSVF. *moved and *left get the blocks moved and
  // those still to move.
  nwk::HRESULT CompactSVF(const std::u16string& path, const uint8_t key[16], uint32_t limit,
                          uint32_t* moved, uint32_t* left);
  nwk::HRESULT GetAllSvfInfos(std::vector<SvfInfoEntry>* images);
  // The host space of the mounted images the caller is shown.
  nwk::HRESULT QuerySvfSpace(std::vector<SvfSpaceEntry>* images);
  // An empty path and mask 0 switch the daemon's trace off.
  nwk::HRESULT SetTrace(const std::u16string& path, uint32_t mask);

 private:
  // Sends a restore record (wiped afterwards); overlaps as above.
  nwk::HRESULT SendRestore(uint32_t code, std::vector<uint8_t>* record,
                           std::vector<uint8_t>* overlaps);
  // A fresh record: version 3, the name at 2 (at most 259 units + NUL).
  std::vector<uint8_t> Record(const std::u16string& name) const;
  void PutDiskKey(std::vector<uint8_t>* record) const;
  // Sends and checks the reply: fixed-size commands need exactly 4 bytes;
  // listings at least 4, their output goes to *output.
  // *status (when given) receives the daemon's result before mapping.
  // pass_fd (when not -1) goes with the request: the image file opened here.
  nwk::HRESULT Send(uint32_t code, const std::vector<uint8_t>& record, uint32_t output_size,
                    bool listing, std::vector<uint8_t>* output, NtStatus* status = nullptr,
                    int pass_fd = -1);
  // A listing of entry_size-byte entries that asks again with more room
  // while the daemon answers too_small.
  nwk::HRESULT SendGrowing(uint32_t code, const std::vector<uint8_t>& record,
                           uint32_t output_size, uint32_t entry_size, NtStatus too_small,
                           std::vector<uint8_t>* output);

  std::string m_socket_path;
  CControlClient m_client;
  bool m_open = false;
  std::u16string m_target;
  // Appends the key derivation choice, when one was set.
  void PutKdfChoice(std::vector<uint8_t>* record) const;
  KdfChoice m_kdf_choice;
  bool m_has_kdf_choice = false;
  uint8_t m_disk_key[64] = {};
  uint32_t m_disk_key_len = 0;
};

}  // namespace sarvo

#endif  // SARVO_PLUGIN_DRIVER_CLIENT_H_
