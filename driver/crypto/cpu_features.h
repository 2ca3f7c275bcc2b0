// Processor features that select the AES implementation. Read once.
#ifndef SARVO_DRIVER_CRYPTO_CPU_FEATURES_H_
#define SARVO_DRIVER_CRYPTO_CPU_FEATURES_H_

namespace sarvo {

struct CpuFeatures {
  bool aes = false;         // CPUID leaf 1, ECX bit 25
  bool pclmul = false;      // CPUID leaf 1, ECX bit 1
  bool vaes_avx512 = false; // VAES + VPCLMULQDQ + AVX-512F/BW/VL, OS-enabled
};

// The features of this processor, read from CPUID on first use.
// Thread-safe.
const CpuFeatures& GetCpuFeatures();

}  // namespace sarvo

#endif  // SARVO_DRIVER_CRYPTO_CPU_FEATURES_H_
