// CLinuxVolumeHost: the daemon's IVolumeHost. Each virtual disk is a file in
// the daemon's own FUSE mount (<state-dir>/devices), served over io_uring
// when the fuse module allows it (fuse_ring_server.h) and through the FUSE
// library otherwise; FUSE reads and writes become requests to the disk's
// device. A drive letter is a loop device on that file, the device link
// <state-dir>/letters/<L> and the mount point <drives-root>/<uid>/<L> in the
// owner's folder (mount_point.h), where a file system the kernel knows
// (libblkid probe) is mounted for the owner (owned_mount.h).
#ifndef SARVO_DRIVER_VDISK_LINUX_VOLUME_HOST_H_
#define SARVO_DRIVER_VDISK_LINUX_VOLUME_HOST_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/vdisk/volume_host.h"

struct fuse_session;

namespace sarvo {

class CFuseRingServer;

// Largest FUSE read or write: the loop device's direct I/O comes in pieces
// this large.
inline constexpr unsigned kFuseMaxTransfer = 1 << 20;

class CLinuxVolumeHost final : public IVolumeHost {
 public:
  struct Options {
    std::string devices_dir;  // the FUSE mount
    std::string letters_dir;  // device links
    std::string drives_root;  // mount points
  };
  explicit CLinuxVolumeHost(Options options);
  ~CLinuxVolumeHost() override;

  // Takes the folders for this daemon alone (STATUS_DEVICE_BUSY while
  // another daemon holds them), clears what a daemon that died left in
  // them (RecoverLeftovers), mounts the FUSE file system and serves it.
  NtStatus Start();
  // What a daemon killed with volumes mounted leaves behind: every mount
  // under the drives root is detached (lazily), then every loop device whose
  // backing file lies in the devices folder (and loop devices stacked on
  // them), every letter link, empty mount point and empty per-user folder
  // (mount_point.h); the old FUSE mount's
  // connection is aborted so nothing waits on it. Each step is traced;
  // returns what was done, one line each.
  std::vector<std::string> RecoverLeftovers();
  // Unmounts it (after every disk is gone).
  void Stop();

  NtStatus Publish(const std::string& file_name, std::shared_ptr<DeviceObject> device,
                   uint64_t size, bool read_only) override;
  NtStatus PublishDisk(const std::string& file_name, std::shared_ptr<DeviceObject> device,
                       uint64_t size, bool read_only, bool starts_without_blocking) override;
  void Unpublish(const std::string& file_name) override;
  NtStatus CreateLetter(const std::string& file_name, char16_t letter, bool read_only,
                        const VolumeOwner& owner) override;
  NtStatus CreateLetterUnmounted(const std::string& file_name, char16_t letter,
                                 bool read_only, const VolumeOwner& owner) override;
  NtStatus Dismount(char16_t letter, bool force) override;
  void RemoveLetter(char16_t letter) override;

  // Where the letter's volume is mounted ("" when it has no mount point).
  std::string MountPoint(char16_t letter) const;
  std::string LetterLink(char16_t letter) const;

  // FUSE entry points (called from the session thread).
  struct Entry {
    std::string name;
    std::shared_ptr<DeviceObject> device;
    uint64_t size = 0;
    bool read_only = false;
    // Reads and writes start without blocking the sender (see PublishDisk).
    bool starts_on_ring = false;
  };
  // True when the disk files are served over io_uring.
  bool serves_over_ring() const { return m_ring != nullptr; }
  bool FindEntry(uint64_t ino, Entry* entry);
  bool FindIno(const std::string& name, uint64_t* ino, Entry* entry);
  std::map<uint64_t, Entry> Entries();

 private:
  // CreateLetter, mounting the file system or not.
  NtStatus AttachLetter(const std::string& file_name, char16_t letter, bool read_only,
                        bool mount_file_system, const VolumeOwner& owner);
  struct Letter {
    std::string loop;
  };

  Options m_options;
  int m_lock_fd = -1;  // flock on <devices>.lock while this host runs
  fuse_session* m_session = nullptr;  // the FUSE library's, or
  std::unique_ptr<CFuseRingServer> m_ring;  // ours, over io_uring
  std::thread m_loop_thread;

  std::mutex m_mutex;
  uint64_t m_next_ino = 2;                      // guarded by m_mutex
  std::map<uint64_t, Entry> m_entries;          // guarded by m_mutex
  std::map<std::string, uint64_t> m_by_name;    // guarded by m_mutex
  std::map<char16_t, Letter> m_letters;         // guarded by m_mutex
};


}  // namespace sarvo

#endif  // SARVO_DRIVER_VDISK_LINUX_VOLUME_HOST_H_
