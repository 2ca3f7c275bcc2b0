// errno to NT status mapping.
#include "driver/base/nt_status.h"

#include <cerrno>

namespace sarvo {

// Folds errno values into a smaller set of statuses, so several errnos can share one and the
// original cannot be recovered from the result.
NtStatus StatusFromErrno(int err) {
  switch (err) {
    case 0:
      return STATUS_SUCCESS;
    case ENOENT:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR:
      return STATUS_OBJECT_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return STATUS_ACCESS_DENIED;
    case EEXIST:
      return STATUS_OBJECT_NAME_COLLISION;
    case EISDIR:
      return STATUS_FILE_IS_A_DIRECTORY;
    case ENAMETOOLONG:
      return STATUS_OBJECT_NAME_INVALID;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return STATUS_DISK_FULL;
    case EROFS:
      return STATUS_MEDIA_WRITE_PROTECTED;
    case EIO:
      return STATUS_DEVICE_DATA_ERROR;
    case ENOMEM:
      return STATUS_NO_MEMORY;
    case EINVAL:
      return STATUS_INVALID_PARAMETER;
    // 0x80000011 has severity bits 10, so NT_SUCCESS is false for it just as for the 0xC codes.
    case EBUSY:
      return STATUS_DEVICE_BUSY;
    case ENODEV:
    case ENXIO:
      return STATUS_NO_SUCH_DEVICE;
    case EOPNOTSUPP:
      return STATUS_NOT_SUPPORTED;
    // An errno without a case still reads as a failure, never as success.
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

}  // namespace sarvo
