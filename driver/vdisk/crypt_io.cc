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
