// CEmulatedScsiTarget: a SCSI target in software. It decodes the READ(10),
// WRITE(10), READ CAPACITY(10) and SYNCHRONIZE CACHE(10) CDBs that CScsiIO
// builds and executes them on a file: a block device without a SCSI layer
// (a loop device), an image file, or a memory file in tests.
#ifndef SARVO_DRIVER_DISK_EMULATED_SCSI_TARGET_H_
#define SARVO_DRIVER_DISK_EMULATED_SCSI_TARGET_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/disk/scsi_transport.h"
#include "driver/platform/file.h"

namespace sarvo {

inline constexpr NtStatus STATUS_NONEXISTENT_SECTOR = 0xC0000015;

class CEmulatedScsiTarget final : public IScsiTransport {
 public:
  explicit CEmulatedScsiTarget(std::unique_ptr<IFile> backing);
  // Thread-safe: the backing file does positioned I/O.
  NtStatus Execute(const ScsiRequest& request, uint32_t* transferred) override;
  // Adjacent reads (or writes) whose buffers follow each other are carried
  // out as one transfer; the result is the same as one command at a time.
  NtStatus ExecuteBatch(const ScsiRequest* requests, size_t count,
                        uint64_t* transferred) override;
  // The commands of one submission run on a helper thread (adjacent ones
  // merged); submissions run side by side, as a disk with command queueing
  // serves them. done is called on that thread.
  void SubmitQueued(std::vector<ScsiRequest> requests, QueuedDone done) override;
  // The same on the calling thread (adjacent ones merged).
  void ExecuteQueued(const ScsiRequest* requests, size_t count, NtStatus* statuses,
                     uint32_t* transferred) override {
    RunQueued(requests, count, statuses, transferred);
  }
  // On a thread that serves a ring, with a backing file that has a
  // descriptor: each run of adjacent commands is queued there as one
  // transfer, and done is called on this thread once the ring has finished
  // them all. A run that comes back short or failed is carried out again
  // one command at a time, so each gets its own status. A submission the
  // ring cannot take as it is (a command other than a well-formed READ(10)
  // or WRITE(10) on the medium, a buffer not on a sector boundary, a full
  // ring) is carried out here instead, with the same results.
  void SubmitOnThread(std::vector<ScsiRequest> requests, QueuedDone done) override;
  bool QueuesOnRing() const override { return m_backing->NativeFd() >= 0; }
  // Waits for every submission to finish, then stops the helpers. What was
  // started with SubmitOnThread is not waited for: the owner keeps the
  // target until each of those has called its done.
  ~CEmulatedScsiTarget() override;

 private:
  struct RingRun;
  struct RingSubmission;
  // The runs of a submission the ring can carry as they are; false when
  // some command must be carried out here.
  bool PlanRingRuns(const std::vector<ScsiRequest>& requests, std::vector<RingRun>* runs);
  // A run the ring finished with result (bytes, or -errno).
  void FinishRingRun(RingSubmission& submission, const RingRun& run, int result);
  // One run or the queuing of all of them is over; the last calls done.
  static void ReleaseRingSubmission(RingSubmission& submission);
  // Queues a task for the helper threads (started on first use); runs it
  // on the calling thread when no helper can be had.
  void Post(std::function<void()> task);
  // Runs the commands one run of adjacent ones at a time.
  void RunQueued(const ScsiRequest* requests, size_t count, NtStatus* statuses,
                 uint32_t* transferred);
  void HelperProc();

  std::unique_ptr<IFile> m_backing;
  std::mutex m_pool_mutex;
  std::condition_variable m_pool_event;
  std::deque<std::function<void()>> m_tasks;  // guarded by m_pool_mutex
  std::vector<std::thread> m_helpers;         // guarded by m_pool_mutex
  bool m_stopping = false;                     // guarded by m_pool_mutex
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_DISK_EMULATED_SCSI_TARGET_H_
