// CPUID and XGETBV probing, done once per process.
#include "driver/crypto/cpu_features.h"

#include <cpuid.h>
#include <cstdint>

namespace sarvo {
namespace {

uint64_t ReadXcr0() {
  uint32_t eax, edx;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<uint64_t>(edx) << 32) | eax;
}

CpuFeatures Probe() {
  CpuFeatures f;
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
  f.aes = (ecx >> 25) & 1;
  f.pclmul = (ecx >> 1) & 1;
  bool osxsave = (ecx >> 27) & 1;
  if (!osxsave || !f.aes || !f.pclmul) return f;
  // The OS must save SSE, AVX and the three AVX-512 state components.
  constexpr uint64_t kZmmState = 0x2 | 0x4 | 0x20 | 0x40 | 0x80;
  if ((ReadXcr0() & kZmmState) != kZmmState) return f;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return f;
  bool avx512f = (ebx >> 16) & 1;
  bool avx512bw = (ebx >> 30) & 1;
  bool avx512vl = (ebx >> 31) & 1;
  bool vaes = (ecx >> 9) & 1;
  bool vpclmulqdq = (ecx >> 10) & 1;
  f.vaes_avx512 = avx512f && avx512bw && avx512vl && vaes && vpclmulqdq;
  return f;
}

}  // namespace

const CpuFeatures& GetCpuFeatures() {
  static const CpuFeatures features = Probe();
  return features;
}

}  // namespace sarvo
