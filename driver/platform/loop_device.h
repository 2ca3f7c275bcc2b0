// Loop devices through /dev/loop-control and LOOP_CONFIGURE (no shelling
// out): attach a file, optionally read-only, at an offset and size, with or
// without partition scanning; detach.
#ifndef SARVO_DRIVER_PLATFORM_LOOP_DEVICE_H_
#define SARVO_DRIVER_PLATFORM_LOOP_DEVICE_H_

#include <cstdint>
#include <string>

#include "driver/base/nt_status.h"

namespace sarvo {

struct LoopAttachOptions {
  bool read_only = false;
  bool direct_io = false;    // LO_FLAGS_DIRECT_IO
  bool partscan = false;     // LO_FLAGS_PARTSCAN
  uint64_t offset = 0;
  uint64_t size_limit = 0;   // 0: to the end of the file
  uint32_t block_size = 512; // logical block size of the device
};

// Attaches path to a free loop device; *device gets "/dev/loopN".
NtStatus AttachLoopDevice(const std::string& path, const LoopAttachOptions& options,
                          std::string* device);
// Attaches the open file fd (opened read-write, or read-only for a
// read-only device) to a free loop device: the device is configured from
// the descriptor, so what was checked is what is attached. name is what
// the device records as its file's name. fd stays the caller's.
NtStatus AttachLoopDeviceFd(int fd, const std::string& name, const LoopAttachOptions& options,
                            std::string* device);
// Detaches the loop device (LOOP_CLR_FD); succeeds when already detached.
NtStatus DetachLoopDevice(const std::string& device);
// The backing file of a loop device ("" when detached), from sysfs: text to
// show or compare, never to stat or open (a loop device that is not ours
// may be backed by a file on a file system that does not answer; see
// LoopBackedByFile in device_usage.h to tell which file it is).
std::string LoopBackingFile(const std::string& device);
// True when the loop device was detached, or its detach was asked for while
// it is still open (the kernel then sets autoclear and detaches it at the
// last close).
bool LoopDetachRequested(const std::string& device);
// True when loop devices can be made here (root and /dev/loop-control).
bool LoopDevicesAvailable();

}  // namespace sarvo

#endif  // SARVO_DRIVER_PLATFORM_LOOP_DEVICE_H_
