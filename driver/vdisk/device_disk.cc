// Shared parts of the virtual disks: the control code table, device names.
#include "driver/vdisk/device_disk.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "driver/base/byte_order.h"
#include "driver/partition/crypt_part_manager.h"

namespace sarvo {

NtStatus AnswerDiskControl(uint32_t code, uint64_t size, bool read_only,
                           const DeviceRequest& request, size_t* count,
                           const char* function) {
  *count = 0;
  uint8_t* out = request.output;
  // Without an output buffer the length counts as zero, so the size checks below refuse the
  // request before anything is written.
  const size_t out_len = out ? request.output_length : 0;
  switch (code) {
    case kIoctlDiskGetDriveGeometry:
    case kIoctlDiskGetMediaTypes:
      if (out_len < 24) return STATUS_BUFFER_TOO_SMALL;
      std::memset(out, 0, 24);
      // With one track per cylinder and one sector per track, the cylinder count equals the sector
      // count: 1 MiB gives 2048.
      StoreLE64(out, size / 512);  // Cylinders
      StoreLE32(out + 8, 12);      // FixedMedia
      StoreLE32(out + 12, 1);      // TracksPerCylinder
      StoreLE32(out + 16, 1);      // SectorsPerTrack
      StoreLE32(out + 20, 512);    // BytesPerSector
      *count = 24;
      return STATUS_SUCCESS;
    case kIoctlDiskVerify:
      return request.input_length >= 16 ? STATUS_SUCCESS : STATUS_INFO_LENGTH_MISMATCH;
    case kIoctlDiskIsWritable:
      return read_only ? STATUS_MEDIA_WRITE_PROTECTED : STATUS_SUCCESS;
    case kIoctlDiskGetPartitionInfoEx:
      if (out_len < 144) return STATUS_BUFFER_TOO_SMALL;
      // Clearing the whole reply first zeroes the gaps between the fields stored below, such as
      // bytes 4 to 7, so none of the buffer's old contents remain there.
      std::memset(out, 0, 144);
      StoreLE32(out, 0);         // PartitionStyle MBR
      StoreLE64(out + 8, 512);   // StartingOffset
      StoreLE64(out + 16, size); // PartitionLength
      *count = 144;
      return STATUS_SUCCESS;
    case kIoctlDiskGetPartitionInfo:
      if (out_len < 32) return STATUS_BUFFER_TOO_SMALL;
      std::memset(out, 0, 32);
      StoreLE64(out, 512);
      StoreLE64(out + 8, size);
      *count = 32;
      return STATUS_SUCCESS;
    case kIoctlDiskGetLengthInfo:
      if (out_len < 8) return STATUS_BUFFER_TOO_SMALL;
      StoreLE64(out, size);
      *count = 8;
      return STATUS_SUCCESS;
    case kIoctlDiskCheckVerify:
    case kIoctlStorageCheckVerify:
      // The output is optional here: a caller with room for 4 bytes gets a zero, others still get
      // success with a count of 0.
      if (out_len >= 4) {
        StoreLE32(out, 0);
        *count = 4;
      }
      return STATUS_SUCCESS;
    default:
      SARVO_TRACE_MSG(CDriverTrace::kLevelProgress, function, "Unknown Control Code: %08X",
                      code);
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

std::string NextVirtualDiskName(std::string* file_name) {
  static std::mutex mutex;
  static uint64_t last = 0;
  uint64_t t = SystemTimeAs1601();
  {
    std::lock_guard<std::mutex> lock(mutex);
    // This also covers a clock set back: with last at 100, a reading of 100 or 90 becomes 101. The
    // lock makes the comparison and the update one step.
    if (t <= last) t = last + 1;  // unique even within one clock tick
    last = t;
  }
  char buf[64];
  std::snprintf(buf, sizeof(buf), "uDisk_%08X%08X", static_cast<unsigned>(t & 0xFFFFFFFF),
                static_cast<unsigned>(t >> 32));
  if (file_name != nullptr) *file_name = buf;
  return std::string("\\Device\\") + buf;
}

namespace {
std::atomic<int> g_senders_thread_requests{0};
}  // namespace

bool TakeSendersThreadSlot() {
  int n = g_senders_thread_requests.load(std::memory_order_relaxed);
  while (n < kMaxRequestsOnSendersThreads) {
    // A failed exchange reloads n, so the limit is tested again against the current count: if two
    // threads both see 15, one takes the slot and the other then reads 16 and gets false.
    if (g_senders_thread_requests.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

void ReleaseSendersThreadSlot() { g_senders_thread_requests.fetch_sub(1); }

std::string DriveLetterLinkName(char16_t letter) {
  std::string s = "\\??\\Global\\";
  // Only ASCII characters survive the narrowing to char; others become a question mark.
  s += static_cast<char>(letter < 0x80 ? letter : '?');
  s += ':';
  return s;
}

}  // namespace sarvo
