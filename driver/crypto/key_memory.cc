// Key memory: one private anonymous mapping per block, locked and marked
// don't-dump and wipe-on-fork.
#include "driver/crypto/key_memory.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "driver/crypto/secure_wipe.h"

namespace sarvo {
namespace {

size_t MappedSize(size_t size) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

}  // namespace

void* AllocateKeyMemory(size_t size) {
  if (size == 0) return nullptr;
  const size_t mapped = MappedSize(size);
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Best effort each: a key is still better kept with what holds.
  madvise(p, mapped, MADV_DONTDUMP);
#ifdef MADV_WIPEONFORK
  madvise(p, mapped, MADV_WIPEONFORK);
#endif
  // The system call itself: sanitizer run-times replace mlock by a no-op.
  syscall(SYS_mlock, p, mapped);
  return p;
}

void FreeKeyMemory(void* p, size_t size) {
  if (p == nullptr) return;
  const size_t mapped = MappedSize(size);
  SecureWipe(p, mapped);
  syscall(SYS_munlock, p, mapped);
  munmap(p, mapped);
}

}  // namespace sarvo
