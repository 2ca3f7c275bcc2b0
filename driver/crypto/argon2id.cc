// Argon2id through libargon2; the memory comes from key memory.
#include "driver/crypto/argon2id.h"

#include <argon2.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "driver/crypto/key_memory.h"
#include "driver/crypto/secure_wipe.h"

namespace sarvo {
namespace {

int AllocateArgonMemory(uint8_t** memory, size_t bytes) {
  *memory = static_cast<uint8_t*>(AllocateKeyMemory(bytes));
  return *memory != nullptr ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

// Key memory wipes before it unmaps.
void FreeArgonMemory(uint8_t* memory, size_t bytes) { FreeKeyMemory(memory, bytes); }

}  // namespace

bool Argon2ParamsValid(uint32_t time_cost, uint32_t memory_kib, uint32_t lanes) {
  return time_cost >= 1 && time_cost <= kArgon2MaxTime && lanes >= 1 &&
         lanes <= kArgon2MaxLanes && memory_kib >= kArgon2MinMemoryKib &&
         memory_kib >= 8 * lanes &&
         memory_kib <= kArgon2MaxMemoryKib;
}

bool Argon2id(const Argon2Input& in, uint8_t* out, size_t out_len) {
  if (out == nullptr || out_len < 4) return false;
  std::memset(out, 0, out_len);
  if (!Argon2ParamsValid(in.time_cost, in.memory_kib, in.lanes) || in.salt == nullptr ||
      in.salt_len < 8 || (in.password_len != 0 && in.password == nullptr)) {
    return false;
  }
  // The library wants writable inputs (it may clear them); it gets copies
  // that it never clears, wiped here.
  std::vector<uint8_t> pwd(in.password, in.password + in.password_len);
  std::vector<uint8_t> salt(in.salt, in.salt + in.salt_len);
  std::vector<uint8_t> secret;
  if (in.secret_len != 0) secret.assign(in.secret, in.secret + in.secret_len);
  std::vector<uint8_t> ad;
  if (in.ad_len != 0) ad.assign(in.ad, in.ad + in.ad_len);
  argon2_context ctx{};
  ctx.out = out;
  ctx.outlen = static_cast<uint32_t>(out_len);
  ctx.pwd = pwd.empty() ? nullptr : pwd.data();
  ctx.pwdlen = static_cast<uint32_t>(pwd.size());
  ctx.salt = salt.data();
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.secret = secret.empty() ? nullptr : secret.data();
  ctx.secretlen = static_cast<uint32_t>(secret.size());
  ctx.ad = ad.empty() ? nullptr : ad.data();
  ctx.adlen = static_cast<uint32_t>(ad.size());
  ctx.t_cost = in.time_cost;
  ctx.m_cost = in.memory_kib;
  ctx.lanes = in.lanes;
  // The result does not depend on the threads: no more than the cores,
  // whatever lane count a stored descriptor names.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  ctx.threads = std::min<uint32_t>(in.lanes, cores);
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = AllocateArgonMemory;
  ctx.free_cbk = FreeArgonMemory;
  // The library clears its memory before freeing it, and key memory wipes
  // it again before unmapping.
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  SecureWipe(pwd.data(), pwd.size());
  SecureWipe(secret.data(), secret.size());
  if (rc != ARGON2_OK) {
    SecureWipe(out, out_len);
    return false;
  }
  return true;
}

}  // namespace sarvo
