// CFuseSessionServer: one disk file served through the FUSE library on a
// connection of its own (when FUSE over io_uring is not to be had): the
// file system's root is the disk file; reads, writes and flushes become
// requests to the disk's device.
#ifndef SARVO_DRIVER_VDISK_FUSE_SESSION_SERVER_H_
#define SARVO_DRIVER_VDISK_FUSE_SESSION_SERVER_H_

#include <atomic>
#include <string>
#include <thread>

#include "driver/vdisk/disk_file_server.h"

struct fuse_session;

namespace sarvo {

class CFuseSessionServer final : public IDiskFileServer {
 public:
  CFuseSessionServer(DiskFileEntry entry, ConnectionLostFn on_lost);
  ~CFuseSessionServer() override;
  CFuseSessionServer(const CFuseSessionServer&) = delete;
  CFuseSessionServer& operator=(const CFuseSessionServer&) = delete;

  std::string Start(const std::string& path) override;
  void Stop() override;

  // For the FUSE library's callbacks.
  const DiskFileEntry& entry() const { return m_entry; }

 private:
  const DiskFileEntry m_entry;
  ConnectionLostFn m_on_lost;
  fuse_session* m_session = nullptr;
  std::string m_path;  // the mount point
  uint32_t m_connection = 0;
  std::thread m_loop_thread;
  std::atomic<bool> m_stopping{false};
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_VDISK_FUSE_SESSION_SERVER_H_
