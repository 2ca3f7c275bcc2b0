// CSgIoTransport: sends SCSI commands to a SCSI disk (a USB stick's
// /dev/sdX) with the SG_IO ioctl.
#ifndef SARVO_DRIVER_DISK_SG_IO_TRANSPORT_H_
#define SARVO_DRIVER_DISK_SG_IO_TRANSPORT_H_

#include <scsi/sg.h>

#include <functional>

#include "driver/disk/scsi_transport.h"

namespace sarvo {

class CSgIoTransport final : public IScsiTransport {
 public:
  // The ioctl call, replaceable in tests.
  using IoctlFn = std::function<int(int fd, sg_io_hdr_t* hdr)>;

  // Takes ownership of fd.
  explicit CSgIoTransport(int fd, IoctlFn ioctl_fn = nullptr);
  ~CSgIoTransport() override;
  CSgIoTransport(const CSgIoTransport&) = delete;
  CSgIoTransport& operator=(const CSgIoTransport&) = delete;

  NtStatus Execute(const ScsiRequest& request, uint32_t* transferred) override;

  // True when fd answers the sg driver's version query.
  static bool Supports(int fd);

 private:
  int m_fd;
  IoctlFn m_ioctl;
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_DISK_SG_IO_TRANSPORT_H_
