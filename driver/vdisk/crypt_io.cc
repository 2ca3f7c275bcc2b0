// Encrypted partition I/O: decrypt on read, encrypt on write.
#include "driver/vdisk/crypt_io.h"

#include <cstdlib>
#include <cstring>

#include "driver/base/driver_trace.h"
#include "driver/crypto/secure_wipe.h"

namespace sarvo {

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
  return o % 512 == 0 && n % 512 == 0 && o <= m_size && n <= m_size - o;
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
  if (done > 0 && !m_cipher.Decrypt(m_io, out, done, o / 512)) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  *m = static_cast<uint32_t>(done);
  return STATUS_SUCCESS;
}

void CCryptIO<CScsiIO>::SubmitQueued(const QueuedIo& io, QueuedDone done) {
  static const char kFn[] = "CCryptIO<class CScsiIO>::SubmitQueued";
  if (!InRange(io.o, io.n) || m_start + io.o + io.n > kScsiMaxBytes ||
      (io.data == nullptr && io.n != 0)) {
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
  if (!io.in_place || reinterpret_cast<uintptr_t>(io.data) % 4096 != 0) {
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
  if (io.write && !m_cipher.Encrypt(io.data, transfer, io.n, io.o / 512)) {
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
  m_disk->transport().SubmitQueued(
      std::move(requests),
      [this, io, transfer, own, done = std::move(done)](const std::vector<NtStatus>& statuses,
                                                        const std::vector<uint32_t>&) {
        NtStatus status = STATUS_SUCCESS;
        for (NtStatus s : statuses) {
          if (s != STATUS_SUCCESS) {
            SARVO_TRACE_MSG(CDriverTrace::kLevelError, "CScsiIO::SendScsiCommand",
                            "Error Code: %08X", s);
            status = s;
            break;
          }
        }
        if (status == STATUS_SUCCESS && !io.write &&
            !m_cipher.Decrypt(transfer, io.data, io.n, io.o / 512)) {
          status = STATUS_UNSUCCESSFUL;
          SARVO_TRACE_ERROR(kFn, status);
        }
        done(status, status == STATUS_SUCCESS ? io.n : 0);
      });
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
  *m = static_cast<uint32_t>(done);
  return STATUS_SUCCESS;
}

}  // namespace sarvo
