// Result codes of the driver: NT statuses and the driver's own codes.
//
// Every driver operation returns one of these 32-bit values; 0 is success.
// The values are part of the control protocol and never change.
#ifndef SARVO_DRIVER_BASE_NT_STATUS_H_
#define SARVO_DRIVER_BASE_NT_STATUS_H_

#include <cstdint>

namespace sarvo {

using NtStatus = uint32_t;

inline constexpr NtStatus STATUS_SUCCESS = 0x00000000;
inline constexpr NtStatus STATUS_PENDING = 0x00000103;
inline constexpr NtStatus STATUS_BUFFER_OVERFLOW = 0x80000005;
inline constexpr NtStatus STATUS_DEVICE_BUSY = 0x80000011;
inline constexpr NtStatus STATUS_UNSUCCESSFUL = 0xC0000001;
inline constexpr NtStatus STATUS_INFO_LENGTH_MISMATCH = 0xC0000004;
inline constexpr NtStatus STATUS_INVALID_PARAMETER = 0xC000000D;
inline constexpr NtStatus STATUS_NO_SUCH_DEVICE = 0xC000000E;
inline constexpr NtStatus STATUS_INVALID_DEVICE_REQUEST = 0xC0000010;
inline constexpr NtStatus STATUS_END_OF_FILE = 0xC0000011;
inline constexpr NtStatus STATUS_NO_MEMORY = 0xC0000017;
inline constexpr NtStatus STATUS_ACCESS_DENIED = 0xC0000022;
inline constexpr NtStatus STATUS_BUFFER_TOO_SMALL = 0xC0000023;
inline constexpr NtStatus STATUS_OBJECT_TYPE_MISMATCH = 0xC0000024;
inline constexpr NtStatus STATUS_OBJECT_NAME_INVALID = 0xC0000033;
inline constexpr NtStatus STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
inline constexpr NtStatus STATUS_OBJECT_NAME_COLLISION = 0xC0000035;
inline constexpr NtStatus STATUS_OBJECT_PATH_NOT_FOUND = 0xC000003A;
inline constexpr NtStatus STATUS_SHARING_VIOLATION = 0xC0000043;
// A user other than root already holds as many volumes (partitions, images,
// plain volumes) as one user may.
inline constexpr NtStatus STATUS_QUOTA_EXCEEDED = 0xC0000044;
inline constexpr NtStatus STATUS_DISK_FULL = 0xC000007F;
inline constexpr NtStatus STATUS_INSUFFICIENT_RESOURCES = 0xC000009A;
inline constexpr NtStatus STATUS_DEVICE_DATA_ERROR = 0xC000009C;
inline constexpr NtStatus STATUS_MEDIA_WRITE_PROTECTED = 0xC00000A2;
inline constexpr NtStatus STATUS_FILE_IS_A_DIRECTORY = 0xC00000BA;
inline constexpr NtStatus STATUS_NOT_SUPPORTED = 0xC00000BB;
// The control socket refuses a connection: its user already holds as many
// connections to the daemon as one user may, or users other than root hold
// as many as all of them may (the completion of the only reply such a
// connection gets).
inline constexpr NtStatus STATUS_TOO_MANY_SESSIONS = 0xC00000CE;
inline constexpr NtStatus STATUS_IO_TIMEOUT = 0xC00000B5;
inline constexpr NtStatus STATUS_FILE_CORRUPT_ERROR = 0xC0000102;
inline constexpr NtStatus STATUS_CANCELLED = 0xC0000120;
inline constexpr NtStatus STATUS_DEVICE_REMOVED = 0xC00002B6;
inline constexpr NtStatus STATUS_NOT_FOUND = 0xC0000225;

// The driver's own result codes.
inline constexpr NtStatus STATUS_CRYPT_NO_HEADER = 0xE0050001;
inline constexpr NtStatus STATUS_CRYPT_BAD_VERSION = 0xE0050002;
inline constexpr NtStatus STATUS_CRYPT_HEADER_CORRUPT = 0xE0050003;
inline constexpr NtStatus STATUS_CRYPT_WRONG_PASSWORD = 0xE0050005;
inline constexpr NtStatus STATUS_CRYPT_PASSWORD_REQUIRED = 0xE0050006;
// A partition overlaps another partition of the disk (a plain one, or an
// encrypted one made since the header version to be restored).
inline constexpr NtStatus STATUS_CRYPT_LAYOUT_CONFLICT = 0xE0050007;
// The disk shows no header, but a whole one kept beside it (the copy of an
// erased header, an earlier version) records encrypted partitions that a
// new layout would overwrite.
inline constexpr NtStatus STATUS_CRYPT_KEPT_HEADER = 0xE0050008;
// A partition record's start, size or name is not what its password
// sealed: the header was edited outside Sarvo.
inline constexpr NtStatus STATUS_CRYPT_RECORD_ALTERED = 0xE0050009;
// A record's or image's key derivation is unknown, damaged or truncated.
inline constexpr NtStatus STATUS_CRYPT_BAD_KDF = 0xE005000A;
inline constexpr NtStatus STATUS_CRYPT_NOT_SVF = 0xE0050020;
// A success: the partition is mounted, but it was not unmounted cleanly
// the last time (the disk went away while it was mounted). Its volume is
// attached without its file system mounted, so it can be checked first.
inline constexpr NtStatus STATUS_CRYPT_UNCLEAN_REMOVAL = 0x40050001;

// True for success and informational statuses (severity bits 00 or 01).
constexpr bool NT_SUCCESS(NtStatus status) {
  return static_cast<int32_t>(status) >= 0;
}

// Maps an errno value to the NT status that callers of the driver see.
// This is the one place where errno meets the status codes.
NtStatus StatusFromErrno(int err);

}  // namespace sarvo

#endif  // SARVO_DRIVER_BASE_NT_STATUS_H_
