// Flushing one volume instead of the whole machine. sync(2) waits for every
// file system and block device on the machine, so one device that stopped
// answering (a pulled disk, a FUSE or network file system whose server is
// gone) holds it, and whoever called it, for minutes. These wait only for
// the volume named, and open nothing but it.
#ifndef SARVO_DRIVER_PLATFORM_VOLUME_SYNC_H_
#define SARVO_DRIVER_PLATFORM_VOLUME_SYNC_H_

#include <string>

namespace sarvo {

// Writes the dirty data of the file system mounted at mount_point to its
// device and waits for it (syncfs): what sync() did for that file system,
// its device's buffers included. The mount point is opened as a folder
// without following a link in its last component
// (O_RDONLY|O_DIRECTORY|O_NOFOLLOW): give only mount points of ours.
// 0, or the errno.
int SyncMountedFileSystem(const std::string& mount_point);

// Writes a block device's buffered data and has the device empty its write
// cache (fsync of the device: for a loop device the kernel then fsyncs the
// backing file as well). The node is opened read-only without following
// links and must be a block device. 0, or the errno.
int SyncBlockDevice(const std::string& device);

}  // namespace sarvo

#endif  // SARVO_DRIVER_PLATFORM_VOLUME_SYNC_H_
