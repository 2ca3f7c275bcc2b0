// The kernel's FUSE-over-io_uring interface, from include/uapi/linux/fuse.h
// (protocol 7.42): Debian 12's header predates it.
#ifndef SARVO_DRIVER_VDISK_FUSE_URING_ABI_H_
#define SARVO_DRIVER_VDISK_FUSE_URING_ABI_H_

#include <cstddef>
#include <cstdint>

namespace fuse_uring {
constexpr uint64_t kOverIoUring = 1ULL << 41;  // FUSE_OVER_IO_URING (init flags)
constexpr size_t kHeaderInOut = 128;
constexpr size_t kHeaderOp = 128;
struct EntInOut {
  uint64_t flags;
  uint64_t commit_id;  // the answer names it (struct CmdReq)
  uint32_t payload_sz;
  uint32_t padding;
  uint64_t reserved;
};
struct ReqHeader {
  char in_out[kHeaderInOut];  // fuse_in_header / fuse_out_header
  char op_in[kHeaderOp];      // the request's own header (fuse_read_in...)
  EntInOut ring_ent_in_out;
};
enum Cmd : uint32_t { kRegister = 1, kCommitAndFetch = 2 };
// In the 80-byte command area of a 128-byte SQE.
struct CmdReq {
  uint64_t flags;
  uint64_t commit_id;
  uint16_t qid;
  uint8_t padding[6];
};
static_assert(sizeof(ReqHeader) == 288);
static_assert(sizeof(CmdReq) == 24);
}  // namespace fuse_uring

#endif  // SARVO_DRIVER_VDISK_FUSE_URING_ABI_H_
