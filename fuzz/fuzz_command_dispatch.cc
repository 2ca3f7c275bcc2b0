// Fuzzes the command dispatch: sequences of records of every control code
// against memory disks, one of which holds a header without a password,
// two encrypted partitions, a plain one and a mounted volume. Whatever the
// records hold: no crash, and while a partition of a disk is mounted no
// command writes to that disk outside its header, and the header still
// records every mounted partition where it is mounted.
//
// Input: up to 16 commands, each 4 selector bytes (control code, target,
// keys, starts) and then bytes 602..825 of the record (the rest is zero);
// the selectors put known keys and starts into some fields.
#include <cstring>
#include <vector>

#include "driver/base/byte_order.h"
#include "driver/base/driver_trace.h"
#include "driver/control/control_client.h"
#include "driver/control/device_control.h"
#include "driver/format/crypt_header.h"
#include "driver/partition/crypt_part_manager.h"
#include "driver/partition/header_store.h"
#include "driver/platform/memory_file.h"
#include "driver/vdisk/device_disk.h"
#include "tests/support/memory_disk.h"

using namespace sarvo;

namespace {

constexpr uint64_t kKiB = 1 << 10;
// Small disks keep each input fast: 1 MiB - 512 bytes usable.
constexpr uint64_t kDiskSize = 3 << 20;
constexpr uint64_t kHeaderOffset = kDiskSize - kHeaderDistanceFromEnd;
constexpr uint64_t kIdentityA = 0x801, kIdentityB = 0x802;
constexpr uint64_t kStartA = 64 * kKiB, kStartB = 320 * kKiB, kPlainStart = 640 * kKiB;
constexpr uint64_t kPartSize = 192 * kKiB;
constexpr size_t kMaxCommands = 16;
constexpr size_t kTailOffset = 602;
constexpr size_t kTailSize = kCommandRecordSize - kTailOffset;
const uint8_t kPartKey[16] = {7, 1, 7, 2, 7, 3, 7, 4, 7, 5, 7, 6, 7, 7, 7, 8};

const uint32_t kCodes[] = {
    kCodeGetAllPartInfos, kCodeMountPartition, kCodeUnmountPartition, kCodeAddPartition,
    kCodeDeletePartition, kCodeModifyPartPass, kCodeModifyDiskPass, kCodeModifyVolumeName,
    kCodeInitDisk,        kCodeRestoreDisk,    kCodeQueryMountedPart, kCodeQueryCanUnload,
    kCodeCreateSVF,       kCodeMountSVF,       kCodeChangeSVFPass,   kCodeRemoveSvf,
    kCodeQuerySVFInfo,    kCodeGetAllSvfInfos, kCodeNoop,            kCodeSetTrace,
    0x99872033u,  // function 0x80C: no command
};
const char* const kTargets[] = {"/dev/sda", "/dev/sdb", "/dev/none", "/img/a.svf",
                                "/trace.log", "dev/sda", ""};

NtStatus Run(CDeviceControl& control, IFileSystem& fs, uint32_t code,
             const std::vector<uint8_t>& record, uint32_t capacity = 1024) {
  std::vector<uint8_t> out(capacity, 0);
  DeviceRequest request;
  request.major = kIrpMjDeviceControl;
  request.control_code = code;
  request.input = record.data();
  request.input_length = record.size();
  request.output = out.data();
  request.output_length = out.size();
  request.file_system = &fs;
  CDeviceBase::DispatchRequest(control.device(), request);
  if (request.information > out.size()) __builtin_trap();
  return request.status == STATUS_SUCCESS && request.information >= 4 ? LoadLE32(out.data())
                                                                      : request.status;
}

// Disk A as every input starts with it, built once.
const std::vector<uint8_t>& PreparedDisk() {
  static const std::vector<uint8_t> bytes = [] {
    test::CMemoryDiskResolver resolver;
    auto data = resolver.AddDisk("/dev/sda", kDiskSize, kIdentityA);
    CMemoryFileSystem fs;
    CDeviceControl control(resolver, resolver, nullptr);
    control.CreateDevice("\\Device\\Sarvo", kDeviceKindControl);
    CRecordBuilder init;
    init.Target("/dev/sda");
    if (Run(control, fs, kCodeInitDisk, init.bytes()) != STATUS_SUCCESS) __builtin_trap();
    for (uint64_t start : {kStartA, kStartB}) {
      CRecordBuilder add;
      add.Target("/dev/sda").U32(670, 1).U64(674, start).U64(682, kPartSize).Name(690, u"v")
          .Key(758, 762, kPartKey, 16);
      if (Run(control, fs, kCodeAddPartition, add.bytes()) != STATUS_SUCCESS) __builtin_trap();
    }
    CRecordBuilder plain;
    plain.Target("/dev/sda").U32(670, 0).U64(674, kPlainStart).U64(682, kPartSize);
    if (Run(control, fs, kCodeAddPartition, plain.bytes()) != STATUS_SUCCESS) __builtin_trap();
    std::lock_guard<std::mutex> lock(data->mutex);
    return data->bytes;
  }();
  return bytes;
}

// Start and size of each mounted partition of disk A.
std::vector<std::pair<uint64_t, uint64_t>> MountedOnA(CDeviceControl& control) {
  std::vector<std::pair<uint64_t, uint64_t>> mounted;
  CAttachDevice* filter = control.attachment().FindFilter(kIdentityA);
  if (filter == nullptr) return mounted;
  for (const auto& [start, device] : filter->partition_map()) {
    auto* part = dynamic_cast<CPartitionDisk*>(device.get());
    if (part == nullptr) __builtin_trap();
    mounted.emplace_back(start, part->size());
  }
  return mounted;
}

// Equal but for the header's reserved area (primary, copy, mount marks,
// earlier versions), which header commands keep up to date.
bool OutsideHeaderEqual(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return false;
  return std::memcmp(a.data(), b.data(), kHeaderOffset) == 0 &&
         std::memcmp(a.data() + kHeaderOffset + kHeaderStoreEnd,
                     b.data() + kHeaderOffset + kHeaderStoreEnd,
                     a.size() - kHeaderOffset - kHeaderStoreEnd) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t>& prepared = PreparedDisk();
  // The disks live from input to input and are put back in place: fresh
  // pages are what would cost most here.
  static test::CMemoryDiskResolver resolver;
  static std::shared_ptr<MemoryFileData> disk_a = resolver.AddDisk("/dev/sda", 0, kIdentityA);
  static std::shared_ptr<MemoryFileData> disk_b =
      resolver.AddDisk("/dev/sdb", kMinEncryptedDiskSize + 64 * kKiB, kIdentityB);
  {
    std::lock_guard<std::mutex> lock(disk_a->mutex);
    disk_a->bytes.assign(prepared.begin(), prepared.end());
  }
  {
    std::lock_guard<std::mutex> lock(disk_b->mutex);
    std::fill(disk_b->bytes.begin(), disk_b->bytes.end(), 0);
  }
  test::CMemoryVolumeHost host;
  CMemoryFileSystem fs;
  {
    CDeviceControl control(resolver, resolver, &host);
    control.CreateDevice("\\Device\\Sarvo", kDeviceKindControl);
    CRecordBuilder mount;
    mount.Target("/dev/sda").U64(670, kStartA).U16(678, u'F').Key(680, 688, kPartKey, 16);
    if (Run(control, fs, kCodeMountPartition, mount.bytes()) != STATUS_SUCCESS) __builtin_trap();

    std::vector<uint8_t> disk_key;  // disk A's current password material
    // The disk as the mount left it (the mount marks it in use).
    static std::vector<uint8_t> before;
    {
      std::lock_guard<std::mutex> lock(disk_a->mutex);
      before.assign(disk_a->bytes.begin(), disk_a->bytes.end());
    }
    for (size_t n = 0; n < kMaxCommands && size >= 4; ++n) {
      const uint32_t code = kCodes[data[0] % (sizeof(kCodes) / sizeof(kCodes[0]))];
      const char* target = kTargets[data[1] % (sizeof(kTargets) / sizeof(kTargets[0]))];
      const uint8_t keys = data[2], starts = data[3];
      data += 4;
      size -= 4;
      CRecordBuilder rec;
      rec.Target(target);
      const size_t tail = size < kTailSize ? size : kTailSize;
      rec.Bytes(kTailOffset, data, tail);
      data += tail;
      size -= tail;
      // Known values where a random record would rarely hit one: disk A's
      // current password, a partition's start, the encrypted flag.
      static const uint64_t kStarts[] = {0, kStartA, kStartB, kPlainStart};
      const uint64_t start = kStarts[starts & 3];
      if (start != 0 && (starts & 4)) rec.U64(670, start);
      if (start != 0 && (starts & 8)) rec.U64(674, start);
      if (start != 0 && (starts & 0x10)) rec.U64(602, start);
      if (starts & 0x20) {
        rec.U32(602, static_cast<uint32_t>(disk_key.size()))
            .Bytes(606, disk_key.data(), disk_key.size());
      }
      if (starts & 0x40) rec.U32(670, 1);
      // Images stay small: the block table of a new image is built in
      // memory at its full size.
      if (code == kCodeCreateSVF) rec.U64(670, LoadLE64(rec.bytes().data() + 670) % (64 << 20));
      if (keys & 1) rec.Key(680, 688, kPartKey, 16);  // MountPartition
      if (keys & 2) rec.Key(678, 682, kPartKey, 16);  // ModifyPartPass, old key
      if (keys & 4) rec.Key(758, 762, kPartKey, 16);  // AddPartition
      if (keys & 8) rec.U16(0, static_cast<uint16_t>(keys >> 4));  // another version

      const bool mounted_before = !MountedOnA(control).empty();
      const NtStatus result = Run(control, fs, code, rec.bytes());
      const std::vector<uint8_t>& bytes = rec.bytes();
      if (result == STATUS_SUCCESS && std::strcmp(target, "/dev/sda") == 0 &&
          LoadLE16(bytes.data()) == kCommandVersion) {
        if (code == kCodeModifyDiskPass) {
          const uint32_t len = LoadLE32(bytes.data() + 670);
          disk_key.assign(bytes.data() + 674, bytes.data() + 674 + len);
        } else if (code == kCodeInitDisk) {
          const uint32_t len = LoadLE32(bytes.data() + 602);
          disk_key.assign(bytes.data() + 606, bytes.data() + 606 + len);
        }
      }

      std::lock_guard<std::mutex> lock(disk_a->mutex);
      const std::vector<uint8_t>& now = disk_a->bytes;
      // Nothing outside the header changes under a mounted volume.
      if (mounted_before && !OutsideHeaderEqual(before, now)) __builtin_trap();
      // Every mounted partition is still recorded where it is mounted.
      const auto mounted = MountedOnA(control);
      if (!mounted.empty()) {
        CCryptHeader header;
        NtStatus parsed = header.ParseHeader(now.data() + kHeaderOffset, disk_key.data(),
                                             static_cast<uint32_t>(disk_key.size()));
        if (parsed != STATUS_SUCCESS && result == STATUS_SUCCESS) {
          // Every header command writes the header back sealed with the
          // record's disk key: that key may be the disk's password now.
          const uint32_t len = LoadLE32(bytes.data() + 602);
          if (len <= 64) {
            std::vector<uint8_t> key(bytes.data() + 606, bytes.data() + 606 + len);
            parsed = header.ParseHeader(now.data() + kHeaderOffset, key.data(), len);
            if (parsed == STATUS_SUCCESS) disk_key = std::move(key);
          }
        }
        if (parsed != STATUS_SUCCESS) __builtin_trap();
        for (const auto& [start, part_size] : mounted) {
          auto it = header.partitions().find(start);
          if (it == header.partitions().end() || PartRecordSize(it->second) != part_size) {
            __builtin_trap();
          }
        }
      }
      before.assign(now.begin(), now.end());
    }
    control.Shutdown();
  }
  CDriverTrace::Global().SetMask(0);
  CDriverTrace::Global().Release();
  return 0;
}
