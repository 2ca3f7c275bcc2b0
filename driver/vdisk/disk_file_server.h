// IDiskFileServer: one virtual disk's file, served over a FUSE connection of
// its own. The file system's root is the disk file itself, mounted on a
// regular file of the daemon's devices folder, so no request of one disk
// ever waits for a request slot, a serving thread or a ring of another: a
// disk whose image file lies on another of the daemon's volumes may wait
// on that volume's disk, never on itself.
#ifndef SARVO_DRIVER_VDISK_DISK_FILE_SERVER_H_
#define SARVO_DRIVER_VDISK_DISK_FILE_SERVER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "driver/device/device_base.h"

namespace sarvo {

// What a disk file answers: its device, size and access.
struct DiskFileEntry {
  std::string name;
  std::shared_ptr<DeviceObject> device;
  uint64_t size = 0;
  bool read_only = false;
  // Reads and writes start without blocking the sender (see PublishDisk).
  bool starts_on_ring = false;
};

// Called once, from a thread of the server, when the connection ends
// without Stop (aborted, or its server's mount taken away).
using ConnectionLostFn = std::function<void()>;

class IDiskFileServer {
 public:
  virtual ~IDiskFileServer() = default;
  // Mounts the disk file's file system on path (an existing regular file)
  // and serves it: "" once served, else why not (nothing is left mounted
  // or running).
  virtual std::string Start(const std::string& path) = 0;
  // Unmounts, ends the connection (what still waits on it fails) and joins
  // every thread. The disk's device answers nothing more.
  virtual void Stop() = 0;
};

// The FUSE connection number (/sys/fs/fuse/connections/<N>) of the FUSE
// mount at path (resolved), or 0.
uint32_t FuseConnectionAt(const std::string& path);
// Ends the connection: the kernel fails every request on it at once.
void AbortFuseConnection(uint32_t connection);

}  // namespace sarvo

#endif  // SARVO_DRIVER_VDISK_DISK_FILE_SERVER_H_
