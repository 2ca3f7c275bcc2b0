// CDeviceBase: the object behind every device the driver creates (control
// device, disk filters, virtual disks). Every request reaches its object
// through one dispatch routine that first applies the ownership test to the
// device's extension record.
#ifndef SARVO_DRIVER_DEVICE_DEVICE_BASE_H_
#define SARVO_DRIVER_DEVICE_DEVICE_BASE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <shared_mutex>
#include <utility>
#include <vector>
#include <string>

#include "driver/base/nt_status.h"
#include "driver/platform/file.h"

namespace sarvo {

class CAttachDevice;
class CDeviceBase;

enum DeviceKind : uint32_t {
  kDeviceKindFilter = 3,
  kDeviceKindVirtualDisk = 4,
  kDeviceKindControl = 5,
};

inline constexpr uint8_t kDeviceFlagDeleting = 0x01;

// The 24-byte extension of every device object the driver creates.
struct DeviceExtension {
  uint32_t signature;
  uint32_t kind;
  std::atomic<uint8_t> flags;
  uint8_t zero[7];
  CDeviceBase* owner;
};
static_assert(sizeof(DeviceExtension) == 24);

// A device object: its extension, its name and the open references to it.
struct DeviceObject {
  DeviceExtension extension{};
  std::string name;
  // Held shared while a request is dispatched to the owner and exclusively
  // while the device is being deleted, so no request reaches an owner that
  // is going away.
  std::shared_mutex dispatch_lock;
};

// Request major functions.
enum MajorFunction : uint8_t {
  kIrpMjCreate = 0x00,
  kIrpMjClose = 0x02,
  kIrpMjRead = 0x03,
  kIrpMjWrite = 0x04,
  kIrpMjFlushBuffers = 0x09,
  kIrpMjDeviceControl = 0x0E,
  kIrpMjShutdown = 0x10,
  kIrpMjCleanup = 0x12,
};

// A read or write of a virtual disk. It is completed exactly once, by the
// disk's worker (or at once when it is refused), through complete().
// Storage of transfer buffers: aligned for direct I/O, so a raw disk can
// move data straight in and out of them, and not zero-filled when they
// grow (every byte is written before it is read).
template <class T>
struct TransferAllocator {
  using value_type = T;
  static constexpr size_t kAlign = 4096;
  TransferAllocator() = default;
  template <class U>
  TransferAllocator(const TransferAllocator<U>&) {}
  T* allocate(size_t n) {
    const size_t bytes = (n * sizeof(T) + kAlign - 1) / kAlign * kAlign;
    void* p = std::aligned_alloc(kAlign, bytes == 0 ? kAlign : bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { std::free(p); }
  template <class U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;  // default-initialised: no zero fill
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const TransferAllocator<U>&) const { return true; }
};
using TransferBuffer = std::vector<uint8_t, TransferAllocator<uint8_t>>;

struct DiskIo {
  bool write = false;
  // A flush (IRP_MJ_FLUSH_BUFFERS): every write completed before it is on
  // stable storage when it completes; offset, length and data are unused.
  bool flush = false;
  // A discard (sent as a write, without data): [offset, offset + length)
  // reads as zeros afterwards, and the disk may give its space back. Disks
  // that must not show which sectors are free refuse it
  // (STATUS_NOT_SUPPORTED).
  bool discard = false;
  uint64_t offset = 0;
  uint32_t length = 0;
  TransferBuffer data;  // write: the data; read: filled when served
  // write: the data in the sender's own buffer, valid only while it is
  // dispatched (instead of data); a disk that keeps the request for later
  // copies it into data first.
  const uint8_t* source = nullptr;
  // write: source stays valid until complete is called, and the disk may
  // overwrite it (it encrypts in place there): the write is never copied,
  // not even when it is kept for later.
  bool source_kept = false;
  // write: data already holds what goes to the medium (the disk's back end
  // prepared it from source when the request was kept for later).
  bool prepared = false;
  std::function<void(DiskIo& io, NtStatus status, uint32_t count)> complete;
};

// Who sent a control request over the socket: the peer's credentials as
// the kernel gave them when it connected.
struct RequestCaller {
  int32_t pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // supplementary groups
  // When the process started (clock ticks after boot, as /proc/PID/stat
  // gives it), read at connect: with the pid it names this process only,
  // not a later one given the same pid. 0 when it could not be read.
  uint64_t start_time = 0;
};

// One request to a device, completed by the object that serves it.
struct DeviceRequest {
  uint8_t major = kIrpMjDeviceControl;
  uint32_t control_code = 0;
  const uint8_t* input = nullptr;
  size_t input_length = 0;
  uint8_t* output = nullptr;
  size_t output_length = 0;
  // The sender's view of the file system: paths named by the sender are
  // opened with its own rights.
  IFileSystem* file_system = nullptr;
  // The socket peer; nullptr for requests made inside the daemon (root).
  const RequestCaller* caller = nullptr;
  // Reads and writes of virtual disks (answered with STATUS_PENDING).
  std::shared_ptr<DiskIo> io;
  // Completion.
  NtStatus status = STATUS_SUCCESS;
  size_t information = 0;  // byte count
  void Complete(NtStatus s, size_t count) {
    status = s;
    information = count;
  }
};

// True when the device is one of the driver's own and its owner reachable:
// the extension exists, the signature matches, the kind is non-zero and the
// deleting flag is clear.
bool PassesOwnershipTest(const DeviceObject* device);

class CDeviceBase {
 public:
  CDeviceBase() = default;
  virtual ~CDeviceBase();
  CDeviceBase(const CDeviceBase&) = delete;
  CDeviceBase& operator=(const CDeviceBase&) = delete;

  // Slot 0: take the device down (and, for filters and virtual disks, the
  // object). The base deletes the device object and returns 0.
  virtual NtStatus Remove(bool force);
  // Slot 1: serve a request; the base completes nothing.
  virtual NtStatus Dispatch(DeviceRequest& request);
  // Slot 2: the filter (or virtual disk) behind this object, if any.
  virtual CAttachDevice* AsAttachDevice() { return nullptr; }

  // The one dispatch routine: ownership test, then the owner's Dispatch.
  // Requests for a device that fails the test are answered here: close and
  // cleanup succeed, everything else is STATUS_INVALID_DEVICE_REQUEST.
  static NtStatus DispatchRequest(const std::shared_ptr<DeviceObject>& device,
                                  DeviceRequest& request);

  // Creates the device object with a filled extension.
  NtStatus CreateDevice(const std::string& name, DeviceKind kind);
  // Sets the deleting flag, drops the link name and the device object.
  NtStatus DeleteDevice();

  const std::shared_ptr<DeviceObject>& device() const { return m_device; }
  const std::string& link_name() const { return m_link_name; }
  void set_link_name(const std::string& name) { m_link_name = name; }

 protected:
  std::shared_ptr<DeviceObject> m_device;
  std::string m_link_name;
  std::string m_name;
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_DEVICE_DEVICE_BASE_H_
