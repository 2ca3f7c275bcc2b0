// CDB decoding and execution on a file.
#include "driver/disk/emulated_scsi_target.h"

#include <cstring>

#include "driver/base/byte_order.h"
#include "driver/platform/thread_ring.h"

namespace sarvo {

namespace {

// Helper threads of one target: as many commands as a disk's queue
// usually holds in flight.
constexpr size_t kHelperThreads = 16;

bool IsReadWrite(const ScsiRequest& r) {
  return r.cdb[0] == kScsiRead10 || r.cdb[0] == kScsiWrite10;
}

uint32_t Blocks(const ScsiRequest& r) {
  return (static_cast<uint32_t>(r.cdb[7]) << 8) | r.cdb[8];
}

}  // namespace

CEmulatedScsiTarget::CEmulatedScsiTarget(std::unique_ptr<IFile> backing)
    : m_backing(std::move(backing)) {}

CEmulatedScsiTarget::~CEmulatedScsiTarget() {
  std::vector<std::thread> helpers;
  {
    std::lock_guard<std::mutex> lock(m_pool_mutex);
    m_stopping = true;
    helpers.swap(m_helpers);
  }
  m_pool_event.notify_all();
  for (std::thread& helper : helpers) helper.join();
}

void CEmulatedScsiTarget::HelperProc() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(m_pool_mutex);
      m_pool_event.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
      if (m_tasks.empty()) return;  // stopping, and every task is done
      task = std::move(m_tasks.front());
      m_tasks.pop_front();
    }
    task();
  }
}

void CEmulatedScsiTarget::Post(std::function<void()> task) {
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(m_pool_mutex);
    try {
      while (m_helpers.size() < kHelperThreads && !m_stopping) {
        m_helpers.emplace_back([this] { HelperProc(); });
      }
    } catch (const std::system_error&) {
      // Fewer helpers than wished; with none the task runs below.
    }
    if (!m_helpers.empty()) {
      m_tasks.push_back(std::move(task));
      queued = true;
    }
  }
  if (queued) {
    m_pool_event.notify_one();
  } else {
    task();
  }
}

namespace {

// The end of the run of adjacent commands of one kind, whose buffers follow
// each other, that starts at i.
size_t RunEnd(const ScsiRequest* requests, size_t count, size_t i) {
  size_t j = i + 1;
  if (!IsReadWrite(requests[i])) return j;
  uint64_t next_lba = LoadBE32(requests[i].cdb + 2) + Blocks(requests[i]);
  const uint8_t* next_data = requests[i].data + requests[i].length;
  while (j < count && requests[j].cdb[0] == requests[i].cdb[0] &&
         LoadBE32(requests[j].cdb + 2) == next_lba && requests[j].data == next_data &&
         requests[j].data != nullptr) {
    next_lba += Blocks(requests[j]);
    next_data += requests[j].length;
    ++j;
  }
  return j;
}

}  // namespace

void CEmulatedScsiTarget::RunQueued(const ScsiRequest* requests, size_t count,
                                    NtStatus* statuses, uint32_t* transferred) {
  size_t i = 0;
  while (i < count) {
    const size_t j = RunEnd(requests, count, i);
    bool done = false;
    if (j - i > 1) {
      uint64_t moved = 0;
      if (ExecuteBatch(requests + i, j - i, &moved) == STATUS_SUCCESS) {
        for (size_t k = i; k < j; ++k) {
          statuses[k] = STATUS_SUCCESS;
          transferred[k] = requests[k].length;
        }
        done = true;
      }
    }
    // One at a time, so each command gets its own status.
    for (size_t k = i; k < j && !done; ++k) statuses[k] = Execute(requests[k], &transferred[k]);
    i = j;
  }
}

void CEmulatedScsiTarget::SubmitQueued(std::vector<ScsiRequest> requests, QueuedDone done) {
  Post([this, requests = std::move(requests), done = std::move(done)] {
    std::vector<NtStatus> statuses(requests.size(), STATUS_SUCCESS);
    std::vector<uint32_t> transferred(requests.size(), 0);
    RunQueued(requests.data(), requests.size(), statuses.data(), transferred.data());
    done(statuses, transferred);
  });
}

namespace {

// The most one ring transfer carries: what the kernel moves in one
// read or write at most, on a sector boundary.
constexpr uint64_t kMaxRingTransfer = 0x7FFFF000;

}  // namespace

// Commands [first, end) of a submission as one transfer of bytes at
// offset, into or out of the first command's buffer.
struct CEmulatedScsiTarget::RingRun {
  size_t first = 0;
  size_t end = 0;
  bool write = false;
  uint64_t offset = 0;
  uint32_t bytes = 0;
};

// A submission whose runs are on the ring; only its ring's thread touches it.
struct CEmulatedScsiTarget::RingSubmission {
  std::vector<ScsiRequest> requests;
  std::vector<NtStatus> statuses;
  std::vector<uint32_t> transferred;
  QueuedDone done;
  size_t pending = 0;  // runs on the ring, plus one while they are queued
};

bool CEmulatedScsiTarget::PlanRingRuns(const std::vector<ScsiRequest>& requests,
                                       std::vector<RingRun>* runs) {
  uint64_t size = 0;
  if (m_backing->GetSize(&size) != STATUS_SUCCESS) return false;
  const uint64_t blocks_on_disk = size / 512;
  // Every command as Execute would accept it, on a sector boundary in memory
  // (direct transfers need it; no bounce buffer on the way).
  for (const ScsiRequest& r : requests) {
    if (!IsReadWrite(r) || r.data_in != (r.cdb[0] == kScsiRead10) || r.data == nullptr ||
        Blocks(r) == 0 || r.length != Blocks(r) * 512u ||
        LoadBE32(r.cdb + 2) + uint64_t{Blocks(r)} > blocks_on_disk ||
        reinterpret_cast<uintptr_t>(r.data) % 512 != 0) {
      return false;
    }
  }
  size_t i = 0;
  while (i < requests.size()) {
    RingRun run;
    run.first = i;
    run.write = requests[i].cdb[0] == kScsiWrite10;
    run.offset = uint64_t{LoadBE32(requests[i].cdb + 2)} * 512;
    uint64_t bytes = requests[i].length;
    size_t j = i + 1;
    // Adjacent commands of one kind whose buffers follow each other, as
    // RunEnd takes them.
    while (j < requests.size() && requests[j].cdb[0] == requests[i].cdb[0] &&
           uint64_t{LoadBE32(requests[j].cdb + 2)} * 512 == run.offset + bytes &&
           requests[j].data == requests[i].data + bytes &&
           bytes + requests[j].length <= kMaxRingTransfer) {
      bytes += requests[j].length;
      ++j;
    }
    run.end = j;
    run.bytes = static_cast<uint32_t>(bytes);
    if (run.offset % 512 != 0 || run.bytes % 512 != 0) return false;
    runs->push_back(run);
    i = j;
  }
  return true;
}

void CEmulatedScsiTarget::SubmitOnThread(std::vector<ScsiRequest> requests, QueuedDone done) {
  IThreadRing* ring = CurrentThreadRing();
  const int fd = ring != nullptr ? m_backing->NativeFd() : -1;
  std::vector<RingRun> runs;
  if (fd < 0 || !PlanRingRuns(requests, &runs)) {
    std::vector<NtStatus> statuses(requests.size(), STATUS_SUCCESS);
    std::vector<uint32_t> transferred(requests.size(), 0);
    RunQueued(requests.data(), requests.size(), statuses.data(), transferred.data());
    done(statuses, transferred);
    return;
  }
  auto submission = std::make_shared<RingSubmission>();
  submission->statuses.assign(requests.size(), STATUS_SUCCESS);
  submission->transferred.assign(requests.size(), 0);
  submission->requests = std::move(requests);
  submission->done = std::move(done);
  // Held until every run is queued: a ring that finishes one early does
  // not end the submission.
  submission->pending = 1;
  for (const RingRun& run : runs) {
    ++submission->pending;
    const bool queued = ring->QueueTransfer(
        fd, run.write, submission->requests[run.first].data, run.bytes, run.offset,
        [this, submission, run](int result) {
          FinishRingRun(*submission, run, result);
          ReleaseRingSubmission(*submission);
        });
    if (!queued) {
      // The ring is full (or gone): this run is carried out here.
      --submission->pending;
      RunQueued(submission->requests.data() + run.first, run.end - run.first,
                submission->statuses.data() + run.first,
                submission->transferred.data() + run.first);
    }
  }
  ReleaseRingSubmission(*submission);
}

void CEmulatedScsiTarget::FinishRingRun(RingSubmission& submission, const RingRun& run,
                                        int result) {
  if (result >= 0 && static_cast<uint64_t>(result) == run.bytes) {
    for (size_t k = run.first; k < run.end; ++k) {
      submission.statuses[k] = STATUS_SUCCESS;
      submission.transferred[k] = submission.requests[k].length;
    }
    return;
  }
  // Short or failed: each command again on its own, for its own status
  // (a write lands again as it was; a read reads again).
  for (size_t k = run.first; k < run.end; ++k) {
    submission.statuses[k] = Execute(submission.requests[k], &submission.transferred[k]);
  }
}

void CEmulatedScsiTarget::ReleaseRingSubmission(RingSubmission& submission) {
  if (--submission.pending != 0) return;
  // Nothing of the target is touched from here on: done may let it go.
  QueuedDone done = std::move(submission.done);
  done(submission.statuses, submission.transferred);
}

NtStatus CEmulatedScsiTarget::Execute(const ScsiRequest& request,
                                      uint32_t* transferred) {
  *transferred = 0;
  uint64_t size = 0;
  NtStatus status = m_backing->GetSize(&size);
  if (status != STATUS_SUCCESS) return status;
  const uint64_t blocks_on_disk = size / 512;

  switch (request.cdb[0]) {
    case kScsiReadCapacity10: {
      if (!request.data_in || request.data == nullptr || request.length < 8) {
        return STATUS_INVALID_PARAMETER;
      }
      if (blocks_on_disk == 0) return STATUS_NO_SUCH_DEVICE;
      const uint64_t last = blocks_on_disk - 1;
      StoreBE32(request.data, last > 0xFFFFFFFFu ? 0xFFFFFFFFu
                                                 : static_cast<uint32_t>(last));
      StoreBE32(request.data + 4, 512);
      *transferred = 8;
      return STATUS_SUCCESS;
    }
    case kScsiRead10:
    case kScsiWrite10: {
      const bool read = request.cdb[0] == kScsiRead10;
      const uint64_t lba = LoadBE32(request.cdb + 2);
      const uint32_t count = (static_cast<uint32_t>(request.cdb[7]) << 8) | request.cdb[8];
      if (read != request.data_in || request.data == nullptr ||
          request.length != count * 512u) {
        return STATUS_INVALID_PARAMETER;
      }
      if (lba + count > blocks_on_disk) return STATUS_NONEXISTENT_SECTOR;
      size_t done = 0;
      status = read ? m_backing->ReadAt(lba * 512, request.data, request.length, &done)
                    : m_backing->WriteAt(lba * 512, request.data, request.length, &done);
      if (status != STATUS_SUCCESS) return status;
      if (done != request.length) return STATUS_DEVICE_DATA_ERROR;
      *transferred = request.length;
      return STATUS_SUCCESS;
    }
    case kScsiSynchronizeCache10:
      // Every write completed before it reaches the backing store.
      return m_backing->Flush();
    default:
      return STATUS_INVALID_DEVICE_REQUEST;  // ILLEGAL REQUEST
  }
}

NtStatus CEmulatedScsiTarget::ExecuteBatch(const ScsiRequest* requests, size_t count,
                                           uint64_t* transferred) {
  *transferred = 0;
  uint64_t size = 0;
  NtStatus status = m_backing->GetSize(&size);
  if (status != STATUS_SUCCESS) return status;
  const uint64_t blocks_on_disk = size / 512;
  size_t i = 0;
  while (i < count) {
    const ScsiRequest& first = requests[i];
    const uint8_t op = first.cdb[0];
    if (op != kScsiRead10 && op != kScsiWrite10) {
      uint32_t moved = 0;
      status = Execute(first, &moved);
      if (status != STATUS_SUCCESS) return status;
      *transferred += moved;
      ++i;
      continue;
    }
    // Decode a run of well-formed adjacent commands of the same kind.
    const bool read = op == kScsiRead10;
    const uint64_t start_lba = LoadBE32(first.cdb + 2);
    uint64_t next_lba = start_lba;
    uint8_t* next_data = first.data;
    size_t j = i;
    uint64_t bytes = 0;
    while (j < count) {
      const ScsiRequest& r = requests[j];
      const uint32_t blocks = (static_cast<uint32_t>(r.cdb[7]) << 8) | r.cdb[8];
      if (r.cdb[0] != op || r.data_in != read || r.data == nullptr ||
          r.length != blocks * 512u || LoadBE32(r.cdb + 2) != next_lba ||
          r.data != next_data) {
        break;
      }
      next_lba += blocks;
      next_data += r.length;
      bytes += r.length;
      ++j;
    }
    if (j == i || next_lba > blocks_on_disk) {
      // Not a clean run (or it leaves the medium): one command at a time
      // gives each its own status.
      uint32_t moved = 0;
      status = Execute(first, &moved);
      if (status != STATUS_SUCCESS) return status;
      *transferred += moved;
      ++i;
      continue;
    }
    size_t done = 0;
    status = read ? m_backing->ReadAt(start_lba * 512, first.data, bytes, &done)
                  : m_backing->WriteAt(start_lba * 512, first.data, bytes, &done);
    if (status != STATUS_SUCCESS) return status;
    if (done != bytes) return STATUS_DEVICE_DATA_ERROR;
    *transferred += bytes;
    i = j;
  }
  return STATUS_SUCCESS;
}

}  // namespace sarvo
