// Encrypted partition I/O: decrypt on read, encrypt on write.
#include "driver/vdisk/crypt_io.h"

#include <cstdlib>
#include <cstring>

#include "driver/base/driver_trace.h"
#include "driver/crypto/secure_wipe.h"
#include "driver/platform/thread_ring.h"

namespace sarvo {

namespace {

// A 4096-aligned buffer of the calling thread for transfers carried out on
// it, grown to the largest one; wiped and freed when the thread ends.
struct ThreadBuffer {
  uint8_t* p = nullptr;
  size_t size = 0;
  ~ThreadBuffer() {
    if (p != nullptr) {
      SecureWipe(p, size);
      free(p);
    }
  }
};

uint8_t* ThreadTransferBuffer(uint32_t n) {
  thread_local ThreadBuffer buffer;
  if (buffer.size < n) {
    const size_t rounded = (static_cast<size_t>(n) + 4095) / 4096 * 4096;
    uint8_t* p = nullptr;
    if (posix_memalign(reinterpret_cast<void**>(&p), 4096, rounded) != 0) return nullptr;
    if (buffer.p != nullptr) {
      SecureWipe(buffer.p, buffer.size);
      free(buffer.p);
    }
    buffer.p = p;
    buffer.size = rounded;
  }
  return buffer.p;
}

}  // namespace

CCryptIO<CScsiIO>::~CCryptIO() {
  if (m_io != nullptr) {
    SecureWipe(m_io, m_io_size);
    free(m_io);
  }
}

void CCryptIO<CScsiIO>::SetTarget(std::shared_ptr<CRawDisk> disk, uint64_t start,
                                  uint64_t size) {
  m_disk = std::move(disk);
  m_start = start;
  m_size = size;
}

bool CCryptIO<CScsiIO>::Init(const uint8_t* data_key, size_t key_len) {
  bool ok = m_cipher.Init(kXtsDataUnitSize) && m_cipher.SetKey(data_key, key_len, kAes256);
  if (!ok) SARVO_TRACE_ERROR("CCryptIO<class CScsiIO>::Init", STATUS_UNSUCCESSFUL);
  return ok;
}

bool CCryptIO<CScsiIO>::InRange(uint64_t o, uint32_t n) const {
  // Whole sectors inside the partition, and the partition's raw bytes
  // start + o .. start + o + n inside the disk's block addresses, with no
  // sum that can wrap: a record with a start near 2^64 (or not on a sector
  // boundary) reaches no sector outside the partition.
  return o % 512 == 0 && n % 512 == 0 && m_start % 512 == 0 && o <= m_size &&
         n <= m_size - o && m_start <= kScsiMaxBytes && o <= kScsiMaxBytes - m_start &&
         n <= kScsiMaxBytes - m_start - o;
}

NtStatus CCryptIO<CScsiIO>::PrepareIOBuf(uint32_t n) {
  if (m_io_size < n) {
    if (m_io != nullptr) {
      SecureWipe(m_io, m_io_size);
      free(m_io);
    }
    m_io = nullptr;
    m_io_size = 0;
    size_t rounded = (static_cast<size_t>(n) + 4095) / 4096 * 4096;
    if (posix_memalign(reinterpret_cast<void**>(&m_io), 4096, rounded) != 0) {
      m_io = nullptr;
      SARVO_TRACE_ERROR("CCryptIO<class CScsiIO>::PrepareIOBuf", STATUS_NO_MEMORY);
      return STATUS_NO_MEMORY;
    }
    m_io_size = static_cast<uint32_t>(rounded);
  }
  std::memset(m_io, 0, n);
  return STATUS_SUCCESS;
}

NtStatus CCryptIO<CScsiIO>::ReadSync(uint64_t o, uint32_t n, uint8_t* out, uint32_t* m) {
  static const char kFn[] = "CCryptIO<class CScsiIO>::ReadSync";
  *m = 0;
  // Requests outside the partition never reach the raw disk.
  if (!InRange(o, n)) {
    SARVO_TRACE_ERROR(kFn, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  if (n == 0) return STATUS_SUCCESS;
  NtStatus status = PrepareIOBuf(n);
  if (status != STATUS_SUCCESS) return status;
  uint64_t done = 0;
  status = CScsiIO::ReadRaw(m_disk->transport(), m_io, m_start + o, n, &done);
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  done -= done % 512;  // whole sectors only
  if (done > 0 && !m_cipher.Decrypt(m_io, out, done, o / 512)) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  *m = static_cast<uint32_t>(done);
  return STATUS_SUCCESS;
}

void CCryptIO<CScsiIO>::SubmitQueued(const QueuedIo& io, QueuedDone done) {
  static const char kFn[] = "CCryptIO<class CScsiIO>::SubmitQueued";
  if (!InRange(io.o, io.n) || (io.data == nullptr && io.n != 0)) {
    SARVO_TRACE_ERROR(kFn, STATUS_INVALID_PARAMETER);
    done(STATUS_INVALID_PARAMETER, 0);
    return;
  }
  if (io.n == 0) {
    done(STATUS_SUCCESS, 0);
    return;
  }
  // The transfer goes straight through the request's buffer when it can,
  // else through an aligned buffer of its own.
  std::shared_ptr<uint8_t> own;
  uint8_t* transfer = io.data;
  const bool aligned = io.in_place && reinterpret_cast<uintptr_t>(io.data) % 4096 == 0;
  // Started here on a ring thread, the transfer is still in flight when the
  // thread takes its next request: it needs a buffer of its own.
  const bool on_ring = io.here && CurrentThreadRing() != nullptr;
  if (!aligned && io.here && !on_ring) {
    // Done before returning: the thread's own buffer, kept for its next
    // request.
    transfer = ThreadTransferBuffer(io.n);
    if (transfer == nullptr) {
      SARVO_TRACE_ERROR(kFn, STATUS_NO_MEMORY);
      done(STATUS_NO_MEMORY, 0);
      return;
    }
  } else if (!aligned) {
    const size_t rounded = (static_cast<size_t>(io.n) + 4095) / 4096 * 4096;
    uint8_t* p = nullptr;
    if (posix_memalign(reinterpret_cast<void**>(&p), 4096, rounded) != 0) {
      SARVO_TRACE_ERROR(kFn, STATUS_NO_MEMORY);
      done(STATUS_NO_MEMORY, 0);
      return;
    }
    own.reset(p, [rounded](uint8_t* q) {
      SecureWipe(q, rounded);
      free(q);
    });
    transfer = p;
  }
  if (io.write && io.encrypted) {
    if (transfer != io.data) std::memcpy(transfer, io.data, io.n);
  } else if (io.write && !m_cipher.Encrypt(io.data, transfer, io.n, io.o / 512)) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    done(STATUS_UNSUCCESSFUL, 0);
    return;
  }
  // READ(10)/WRITE(10) in 64 KiB chunks, as a single transfer makes them.
  std::vector<ScsiRequest> requests;
  const uint64_t at = m_start + io.o;
  for (uint32_t pos = 0; pos < io.n; pos += kScsiChunkBytes) {
    const uint32_t chunk = io.n - pos < kScsiChunkBytes ? io.n - pos : kScsiChunkBytes;
    ScsiRequest& request = requests.emplace_back();
    CScsiIO::BuildReadWrite10(request.cdb, !io.write,
                              static_cast<uint32_t>((at + pos) / kScsiBlockSize),
                              static_cast<uint16_t>(chunk / kScsiBlockSize));
    request.data_in = !io.write;
    request.data = transfer + pos;
    request.length = chunk;
  }
  auto finish = [this, io, transfer, own, done = std::move(done)](
          const std::vector<NtStatus>& statuses, const std::vector<uint32_t>& transferred) {
        // What the disk moved: the chunks up to the first failed or short
        // one (a SCSI residual), whole sectors only. Bytes after that were
        // not transferred: a read does not return them, a write does not
        // count them.
        NtStatus status = STATUS_SUCCESS;
        uint64_t moved = 0;
        for (size_t i = 0; i < statuses.size(); ++i) {
          if (statuses[i] != STATUS_SUCCESS) {
            SARVO_TRACE_MSG(CDriverTrace::kLevelError, "CScsiIO::SendScsiCommand",
                            "Error Code: %08X", statuses[i]);
            status = statuses[i];
            break;
          }
          const uint32_t chunk =
              io.n - i * kScsiChunkBytes < kScsiChunkBytes
                  ? static_cast<uint32_t>(io.n - i * kScsiChunkBytes)
                  : kScsiChunkBytes;
          const uint32_t got = i < transferred.size() ? transferred[i] : 0;
          moved += got < chunk ? got : chunk;
          if (got < chunk) break;
        }
        moved -= moved % 512;
        if (status == STATUS_SUCCESS && !io.write && moved > 0 &&
            !m_cipher.Decrypt(transfer, io.data, moved, io.o / 512)) {
          status = STATUS_UNSUCCESSFUL;
          SARVO_TRACE_ERROR(kFn, status);
        }
        done(status, status == STATUS_SUCCESS ? static_cast<uint32_t>(moved) : 0);
      };
  if (on_ring) {
    m_disk->transport().SubmitOnThread(std::move(requests), std::move(finish));
  } else if (io.here) {
    std::vector<NtStatus> statuses(requests.size(), STATUS_SUCCESS);
    std::vector<uint32_t> transferred(requests.size(), 0);
    m_disk->transport().ExecuteQueued(requests.data(), requests.size(), statuses.data(),
                                      transferred.data());
    finish(statuses, transferred);
  } else {
    m_disk->transport().SubmitQueued(std::move(requests), std::move(finish));
  }
}

bool CCryptIO<CScsiIO>::EncryptFor(uint64_t o, uint32_t n, const uint8_t* in, uint8_t* out) {
  return InRange(o, n) && n != 0 && m_cipher.Encrypt(in, out, n, o / 512);
}

NtStatus CCryptIO<CScsiIO>::Flush() {
  NtStatus status = CScsiIO::SynchronizeCache(m_disk->transport());
  if (status != STATUS_SUCCESS) SARVO_TRACE_ERROR("CCryptIO<class CScsiIO>::Flush", status);
  return status;
}

NtStatus CCryptIO<CScsiIO>::EncodeDataToBuf(const uint8_t* source, uint64_t o, uint32_t n) {
  if (!InRange(o, n)) return STATUS_INVALID_PARAMETER;
  NtStatus status = PrepareIOBuf(n);
  if (status != STATUS_SUCCESS) return status;
  return m_cipher.Encrypt(source, m_io, n, o / 512) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NtStatus CCryptIO<CScsiIO>::WriteSync(uint64_t o, uint32_t n, const uint8_t* in, uint32_t* m) {
  static const char kFn[] = "CCryptIO<class CScsiIO>::WriteSync";
  *m = 0;
  if (!InRange(o, n)) {
    SARVO_TRACE_ERROR(kFn, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  if (n == 0) return STATUS_SUCCESS;
  NtStatus status = EncodeDataToBuf(in, o, n);
  uint64_t done = 0;
  if (status == STATUS_SUCCESS) {
    status = CScsiIO::WriteRaw(m_disk->transport(), m_io, m_start + o, n, &done);
  }
  if (status != STATUS_SUCCESS) {
    SARVO_TRACE_ERROR(kFn, status);
    return status;
  }
  done -= done % 512;
  *m = static_cast<uint32_t>(done);
  return STATUS_SUCCESS;
}

}  // namespace sarvo
