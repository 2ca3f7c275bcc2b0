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
  for (AlignedBuffer& buffer : m_queue_buffers) {
    SecureWipe(buffer.data, buffer.size);
    free(buffer.data);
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

void CCryptIO<CScsiIO>::ServeQueued(QueuedIo* ios, size_t count) {
  static const char kFn[] = "CCryptIO<class CScsiIO>::ServeQueued";
  if (m_queue_buffers.size() < count) m_queue_buffers.resize(count);
  std::vector<uint8_t*> transfers(count, nullptr);  // where each raw transfer goes
  std::vector<ScsiRequest> requests;
  std::vector<size_t> owner;  // request -> index in ios
  for (size_t i = 0; i < count; ++i) {
    QueuedIo& io = ios[i];
    io.done = 0;
    if (io.status != STATUS_SUCCESS) continue;
    if (!InRange(io.o, io.n) || m_start + io.o + io.n > kScsiMaxBytes ||
        (io.data == nullptr && io.n != 0)) {
      io.status = STATUS_INVALID_PARAMETER;
      SARVO_TRACE_ERROR(kFn, io.status);
      continue;
    }
    if (io.n == 0) continue;
    uint8_t* transfer = io.data;
    if (!io.in_place || reinterpret_cast<uintptr_t>(io.data) % 4096 != 0) {
      AlignedBuffer& buffer = m_queue_buffers[i];
      if (buffer.size < io.n) {
        if (buffer.data != nullptr) {
          SecureWipe(buffer.data, buffer.size);
          free(buffer.data);
        }
        buffer = {};
        const size_t rounded = (static_cast<size_t>(io.n) + 4095) / 4096 * 4096;
        if (posix_memalign(reinterpret_cast<void**>(&buffer.data), 4096, rounded) != 0) {
          buffer.data = nullptr;
          io.status = STATUS_NO_MEMORY;
          SARVO_TRACE_ERROR(kFn, io.status);
          continue;
        }
        buffer.size = rounded;
      }
      transfer = buffer.data;
    }
    transfers[i] = transfer;
    if (io.write && !m_cipher.Encrypt(io.data, transfer, io.n, io.o / 512)) {
      io.status = STATUS_UNSUCCESSFUL;
      SARVO_TRACE_ERROR(kFn, io.status);
      continue;
    }
    // READ(10)/WRITE(10) in 64 KiB chunks, as a single transfer makes them.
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
      owner.push_back(i);
    }
  }
  std::vector<NtStatus> statuses(requests.size(), STATUS_SUCCESS);
  std::vector<uint32_t> moved(requests.size(), 0);
  if (!requests.empty()) {
    m_disk->transport().ExecuteQueued(requests.data(), requests.size(), statuses.data(),
                                      moved.data());
  }
  for (size_t r = 0; r < requests.size(); ++r) {
    QueuedIo& io = ios[owner[r]];
    if (statuses[r] != STATUS_SUCCESS && io.status == STATUS_SUCCESS) {
      io.status = statuses[r];
      SARVO_TRACE_MSG(CDriverTrace::kLevelError, "CScsiIO::SendScsiCommand", "Error Code: %08X",
                      statuses[r]);
    }
  }
  for (size_t i = 0; i < count; ++i) {
    QueuedIo& io = ios[i];
    if (io.status != STATUS_SUCCESS || io.n == 0) continue;
    if (!io.write && !m_cipher.Decrypt(transfers[i], io.data, io.n, io.o / 512)) {
      io.status = STATUS_UNSUCCESSFUL;
      SARVO_TRACE_ERROR(kFn, io.status);
      continue;
    }
    io.done = io.n;
  }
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
