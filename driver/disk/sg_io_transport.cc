// SG_IO: one sg_io_hdr per command, 5 s time-out, sense data checked.
#include "driver/disk/sg_io_transport.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sarvo {

// Each Execute call sends one SCSI command and turns the outcome into an NtStatus. The constructor
// falls back to the real ioctl when no replacement is given, and the destructor closes the
// descriptor unless it is negative. Results are judged in layers: the ioctl's own return, then
// host and driver status, then the sense key. The transferred count stays 0 unless the command
// succeeds.
CSgIoTransport::CSgIoTransport(int fd, IoctlFn ioctl_fn)
    : m_fd(fd), m_ioctl(std::move(ioctl_fn)) {
  if (!m_ioctl) {
    m_ioctl = [](int f, sg_io_hdr_t* hdr) { return ioctl(f, SG_IO, hdr); };
  }
}

CSgIoTransport::~CSgIoTransport() {
  if (m_fd >= 0) close(m_fd);
}

bool CSgIoTransport::Supports(int fd) {
  int version = 0;
  return ioctl(fd, SG_GET_VERSION_NUM, &version) == 0 && version >= 30000;
}

NtStatus CSgIoTransport::Execute(const ScsiRequest& request,
                                 uint32_t* transferred) {
  *transferred = 0;
  unsigned char sense[32] = {};
  sg_io_hdr_t hdr;
  std::memset(&hdr, 0, sizeof(hdr));
  hdr.interface_id = 'S';
  hdr.cmd_len = request.cdb_length;
  hdr.cmdp = const_cast<unsigned char*>(request.cdb);
  hdr.dxfer_direction = request.length == 0
                            ? SG_DXFER_NONE
                            : (request.data_in ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV);
  hdr.dxferp = request.data;
  hdr.dxfer_len = request.length;
  hdr.sbp = sense;
  hdr.mx_sb_len = sizeof(sense);
  hdr.timeout = request.timeout_seconds * 1000;
  int rc;
  do {
    rc = m_ioctl(m_fd, &hdr);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return StatusFromErrno(errno);
  if ((hdr.info & SG_INFO_OK_MASK) != SG_INFO_OK) {
    if (hdr.host_status == 0x03 /* DID_TIME_OUT */) return 0xC00000B5;  // STATUS_IO_TIMEOUT
    if (hdr.host_status != 0 || hdr.driver_status != 0) {
      return STATUS_DEVICE_DATA_ERROR;
    }
    // CHECK CONDITION: sense key ILLEGAL REQUEST (5) or DATA PROTECT (7).
    uint8_t key = 0;
    // The sense format decides where the key lies: response codes 0x72 and up keep it in the low
    // half of byte 1, 0x70 and 0x71 in byte 2. With fewer than 3 bytes written, key stays 0 and a
    // general data error results.
    if (hdr.sb_len_wr >= 3) key = (sense[0] & 0x7F) >= 0x72 ? sense[1] & 0x0F : sense[2] & 0x0F;
    if (key == 0x05) return STATUS_INVALID_DEVICE_REQUEST;
    if (key == 0x07) return STATUS_MEDIA_WRITE_PROTECTED;
    return STATUS_DEVICE_DATA_ERROR;
  }
  *transferred = request.length - static_cast<uint32_t>(hdr.resid);
  return STATUS_SUCCESS;
}

}  // namespace sarvo
