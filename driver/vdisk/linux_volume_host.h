// CLinuxVolumeHost: the daemon's IVolumeHost. Each virtual disk is a file in
// the daemon's devices folder (<state-dir>/devices/<name>) on which a FUSE
// file system of its own is mounted, whose root is the disk file: one FUSE
// connection per disk, with its own serving threads or rings, so a disk
// whose image file lies on another of the daemon's volumes never waits for
// a request slot or thread its own requests hold (disk_file_server.h).
// When the fuse module allows FUSE over io_uring at the host's start, each
// disk file is served over io_uring (fuse_ring_server.h; through the FUSE
// library for a disk whose connection did not take it at its mount);
// otherwise always through the FUSE library (fuse_session_server.h). A drive letter is a loop device on that file,
// the device link <state-dir>/letters/<L> and the mount point
// <drives-root>/<uid>/<L> in the owner's folder (mount_point.h), where a
// file system the kernel knows (libblkid probe) is mounted for the owner
// (owned_mount.h). A connection that dies is reported (SetConnectionLostHandler)
// so its volume is dropped.
#ifndef SARVO_DRIVER_VDISK_LINUX_VOLUME_HOST_H_
#define SARVO_DRIVER_VDISK_LINUX_VOLUME_HOST_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/vdisk/disk_file_server.h"
#include "driver/vdisk/volume_host.h"

namespace sarvo {

// Largest FUSE read or write: the loop device's direct I/O comes in pieces
// this large.
inline constexpr unsigned kFuseMaxTransfer = 1 << 20;

class CLinuxVolumeHost final : public IVolumeHost {
 public:
  struct Options {
    std::string devices_dir;  // the disk files, each a FUSE mount
    std::string letters_dir;  // device links
    std::string drives_root;  // mount points
    // Registrations of emulated sticks (<emulated_dir>/loopN), removed when
    // a stick is ejected; "" for none.
    std::string emulated_dir;
    // Where /sys and /dev are.
    std::string sys_root = "/sys";
    std::string dev_root = "/dev";
  };
  explicit CLinuxVolumeHost(Options options);
  ~CLinuxVolumeHost() override;

  // Takes the folders for this daemon alone (STATUS_DEVICE_BUSY while
  // another daemon holds them) and clears what a daemon that died left in
  // them (RecoverLeftovers); STATUS_NO_SUCH_DEVICE without /dev/fuse.
  NtStatus Start();
  // What a daemon killed with volumes mounted leaves behind: the FUSE
  // connections of the old disk files (and of a devices folder mounted
  // whole) are aborted so nothing waits on them, every mount under the
  // drives root is detached (lazily), then every loop device whose backing
  // file lies in the devices folder (and loop devices stacked on them),
  // the old disk files' mounts and files, every letter link, empty
  // mount point and empty per-user folder (mount_point.h). Each step is
  // traced; returns what was done, one line each.
  std::vector<std::string> RecoverLeftovers();
  // Ends what is still served (after every disk is gone, normally).
  void Stop();
  // Called, on a thread of the host's own, with the file name of a disk
  // whose FUSE connection died under it (aborted, or its server's mount
  // taken away): the owner drops its volume. Set to null before the owner
  // goes; that waits for a call under way.
  void SetConnectionLostHandler(std::function<void(const std::string& file_name)> handler);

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
  NtStatus MapPlainVolume(const std::string& disk_path, uint64_t identity, uint64_t start,
                          uint64_t size, char16_t letter, const VolumeOwner& owner) override;
  NtStatus UnmapPlainVolume(char16_t letter, bool force) override;
  NtStatus VolumeBusy(char16_t letter) override;
  NtStatus FormatVolume(char16_t letter, const std::string& fs_type, const std::string& label,
                        const VolumeOwner& owner) override;
  NtStatus CheckVolume(char16_t letter, int* exit_status) override;
  NtStatus VolumeLabel(char16_t letter, std::string* label) override;
  NtStatus RereadPartitions(const std::string& disk_path, uint64_t identity) override;
  NtStatus EjectDisk(const std::string& disk_path, uint64_t identity) override;

  // Where the letter's volume is mounted ("" when it has no mount point).
  std::string MountPoint(char16_t letter) const;
  std::string LetterLink(char16_t letter) const;

  // The disk file of that name: the mount point of its FUSE file system.
  std::string DiskFilePath(const std::string& file_name) const;

 private:
  // CreateLetter, mounting the file system or not.
  NtStatus AttachLetter(const std::string& file_name, char16_t letter, bool read_only,
                        bool mount_file_system, const VolumeOwner& owner);
  struct Letter {
    std::string loop;    // a virtual disk's loop device, or a plain volume's own one
    std::string device;  // a plain volume's device (its loop or the kernel's partition)
    bool plain = false;
  };
  // The block device under a letter this host gave ("" when none).
  std::string LetterDevice(char16_t letter);
  // Mounts the file system on device for owner at the letter's mount
  // point when the kernel knows it; 0 or the errno.
  int MountKnown(const std::string& device, char16_t letter, bool read_only,
                 const VolumeOwner& owner);

  struct Disk {
    std::unique_ptr<IDiskFileServer> server;
  };
  // A server's report that its connection died: handed to LostThread.
  void ConnectionLost(const std::string& file_name);
  void LostThread();

  Options m_options;
  int m_lock_fd = -1;  // flock on <devices>.lock while this host runs
  bool m_ring = false;  // disk files served over io_uring (decided at Start)

  std::mutex m_mutex;
  std::map<std::string, Disk> m_disks;          // guarded by m_mutex
  std::map<char16_t, Letter> m_letters;         // guarded by m_mutex

  // Connections lost, reported one at a time on m_lost_thread.
  std::mutex m_lost_mutex;
  std::condition_variable m_lost_event;
  std::deque<std::string> m_lost;  // guarded by m_lost_mutex
  bool m_lost_stop = false;        // guarded by m_lost_mutex
  std::thread m_lost_thread;
  std::mutex m_handler_mutex;  // held while the handler runs
  std::function<void(const std::string&)> m_on_lost;  // guarded by m_handler_mutex
};


}  // namespace sarvo

#endif  // SARVO_DRIVER_VDISK_LINUX_VOLUME_HOST_H_
