// IScsiTransport: carries one SCSI command (a CDB with its data) to a disk.
// CScsiIO builds the commands; the transport only executes them: SG_IO for
// SCSI disks, an emulated target for other block devices and for tests.
#ifndef SARVO_DRIVER_DISK_SCSI_TRANSPORT_H_
#define SARVO_DRIVER_DISK_SCSI_TRANSPORT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "driver/base/nt_status.h"

namespace sarvo {

inline constexpr uint8_t kScsiRead10 = 0x28;
inline constexpr uint8_t kScsiWrite10 = 0x2A;
inline constexpr uint8_t kScsiReadCapacity10 = 0x25;
inline constexpr uint8_t kScsiSynchronizeCache10 = 0x35;
inline constexpr uint32_t kScsiTimeoutSeconds = 5;
// Emptying a stick's write cache may take far longer than one transfer.
inline constexpr uint32_t kScsiFlushTimeoutSeconds = 60;

struct ScsiRequest {
  uint8_t cdb[16] = {};
  uint8_t cdb_length = 10;
  bool data_in = true;      // device to host
  uint8_t* data = nullptr;  // data buffer (read into or written from)
  uint32_t length = 0;      // bytes in the data buffer
  uint32_t timeout_seconds = kScsiTimeoutSeconds;
};

class IScsiTransport {
 public:
  virtual ~IScsiTransport() = default;
  // Executes one command and waits for it. *transferred gets the bytes
  // moved. Returns 0 or the failure as an NT status. Thread-safe.
  virtual NtStatus Execute(const ScsiRequest& request, uint32_t* transferred) = 0;
  // Executes commands in order and stops at the first failure, returning
  // it, or after the first short transfer (a residual): *transferred gets
  // the bytes moved from the start without a gap. A target may carry out
  // adjacent commands together; each command is still decoded on its own.
  virtual NtStatus ExecuteBatch(const ScsiRequest* requests, size_t count,
                                uint64_t* transferred) {
    *transferred = 0;
    for (size_t i = 0; i < count; ++i) {
      uint32_t moved = 0;
      NtStatus status = Execute(requests[i], &moved);
      if (status != STATUS_SUCCESS) return status;
      *transferred += moved < requests[i].length ? moved : requests[i].length;
      if (moved < requests[i].length) break;
    }
    return STATUS_SUCCESS;
  }
  // Executes commands that have no order between them (a tagged queue):
  // statuses[i] and transferred[i] get each one's result. A target may
  // carry them out at the same time. The default runs them one by one.
  virtual void ExecuteQueued(const ScsiRequest* requests, size_t count, NtStatus* statuses,
                             uint32_t* transferred) {
    for (size_t i = 0; i < count; ++i) statuses[i] = Execute(requests[i], &transferred[i]);
  }
  // Starts queued commands and returns; done gets every command's status
  // and byte count once all have finished, on whichever thread finished
  // them. The buffers must stay valid until then. The default carries them
  // out before returning.
  using QueuedDone =
      std::function<void(const std::vector<NtStatus>& statuses,
                         const std::vector<uint32_t>& transferred)>;
  virtual void SubmitQueued(std::vector<ScsiRequest> requests, QueuedDone done) {
    std::vector<NtStatus> statuses(requests.size(), STATUS_SUCCESS);
    std::vector<uint32_t> transferred(requests.size(), 0);
    ExecuteQueued(requests.data(), requests.size(), statuses.data(), transferred.data());
    done(statuses, transferred);
  }
  // Starts queued commands from the calling thread, with the results as
  // ExecuteQueued gives them. When that thread serves a ring
  // (CurrentThreadRing() is set) a target may queue the transfers there
  // and return at once: done is then called later on this thread, as the
  // ring completes them, and the buffers and this transport must stay
  // valid until then. The default carries them out before returning.
  // True when SubmitOnThread queues READ(10) and WRITE(10) on a ring
  // rather than carrying them out before returning.
  virtual bool QueuesOnRing() const { return false; }
  virtual void SubmitOnThread(std::vector<ScsiRequest> requests, QueuedDone done) {
    std::vector<NtStatus> statuses(requests.size(), STATUS_SUCCESS);
    std::vector<uint32_t> transferred(requests.size(), 0);
    ExecuteQueued(requests.data(), requests.size(), statuses.data(), transferred.data());
    done(statuses, transferred);
  }
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_DISK_SCSI_TRANSPORT_H_
