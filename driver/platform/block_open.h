// Opening a block device a caller named, so that nothing else is ever
// opened for I/O: the name is looked up as a bare node (O_PATH), with no
// link followed anywhere in it where the kernel has openat2
// (RESOLVE_NO_SYMLINKS; else O_NOFOLLOW guards the last component), the node
// is checked with fstat, and only then opened with the real flags through
// that descriptor (/proc/self/fd/N), which can not be swapped any more.
// A stat-then-open by path could open whatever a link flipped to in between
// (a root file read-write, a watchdog device whose open has effects).
#ifndef SARVO_DRIVER_PLATFORM_BLOCK_OPEN_H_
#define SARVO_DRIVER_PLATFORM_BLOCK_OPEN_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace sarvo {

// Any device number is taken.
inline constexpr dev_t kAnyBlockDevice = static_cast<dev_t>(-1);

// Opens path (a name without links; see ResolveDeviceName) with flags
// (O_CLOEXEC is added) when it is a block device, and the device expected
// unless that is kAnyBlockDevice. Returns the descriptor, or -errno:
// ENOTBLK when the node is no block device, ENXIO when it is another one,
// ELOOP when the name holds a link, and the open's own errors.
// *st (when given) receives the fstat of the descriptor.
int OpenBlockDevice(const std::string& path, int flags, dev_t expected,
                    struct stat* st = nullptr);

// A device name as a caller may give it (/dev/disk/by-id/... are links),
// resolved once with realpath to the name without links that
// OpenBlockDevice takes; "" when it names nothing.
std::string ResolveDeviceName(const std::string& path);

}  // namespace sarvo

#endif  // SARVO_DRIVER_PLATFORM_BLOCK_OPEN_H_
