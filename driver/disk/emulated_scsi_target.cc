// CDB decoding and execution on a file.
#include "driver/disk/emulated_scsi_target.h"

#include <cstring>

#include "driver/base/byte_order.h"

namespace sarvo {

CEmulatedScsiTarget::CEmulatedScsiTarget(std::unique_ptr<IFile> backing)
    : m_backing(std::move(backing)) {}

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
    default:
      return STATUS_INVALID_DEVICE_REQUEST;  // ILLEGAL REQUEST
  }
}

}  // namespace sarvo
