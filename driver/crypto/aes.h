// AES (FIPS-197): round keys, key expansion and the block implementations.
//
// Round keys are kept as bytes in the order of FIPS-197, so the table code
// and the processor-instruction code share one key expansion. Decryption
// keys are those of the equivalent inverse cipher (InvMixColumns applied to
// the middle round keys, order reversed), which is also what AESDEC expects.
#ifndef SARVO_DRIVER_CRYPTO_AES_H_
#define SARVO_DRIVER_CRYPTO_AES_H_

#include <cstddef>
#include <cstdint>

namespace sarvo {

inline constexpr size_t kAesBlockSize = 16;

struct AesRoundKeys {
  alignas(64) uint8_t rk[15][16];
  int rounds;  // 10, 12 or 14
};

// Expands a 16-, 24- or 32-byte key into encryption round keys.
// Returns false for any other key length.
bool AesExpandEncryptKey(const uint8_t* key, size_t key_len, AesRoundKeys* enc);

// Derives the equivalent-inverse-cipher keys from encryption keys.
void AesMakeDecryptKey(const AesRoundKeys& enc, AesRoundKeys* dec);

// Which implementation runs the block cipher.
enum class AesPath {
  kTable,      // portable lookup tables
  kAesNi,      // AES-NI, 128-bit
  kVaes512,    // VAES on 512-bit vectors (four blocks per instruction)
};

// The fastest path this processor supports.
AesPath BestAesPath();
// True when the processor can run the given path.
bool AesPathSupported(AesPath path);

// One implementation of the operations the XTS mode needs.
struct AesBackend {
  // One block, in place allowed.
  void (*encrypt_block)(const AesRoundKeys& k, const uint8_t in[16],
                        uint8_t out[16]);
  void (*decrypt_block)(const AesRoundKeys& dk, const uint8_t in[16],
                        uint8_t out[16]);
  // XTS tweaks of one data unit: tweaks[0] = AES(k2, unit number as a
  // 128-bit little-endian value), tweaks[i+1] = tweaks[i] * x in GF(2^128).
  void (*make_tweaks)(const AesRoundKeys& k2, uint64_t unit,
                      uint8_t* tweaks, size_t blocks);
  // data[i] = AES(data[i] ^ tweaks[i]) ^ tweaks[i] for n blocks, with the
  // encryption keys when encrypt is true, else with the decryption keys.
  void (*crypt_blocks)(const AesRoundKeys& k, bool encrypt, uint8_t* data,
                       const uint8_t* tweaks, size_t blocks);
  // The tweaks of units first_unit .. first_unit + units - 1 (at most
  // kAesTweakUnits), blocks each, one unit after the other, as make_tweaks
  // makes them; nullptr where the backend has no faster way.
  void (*make_unit_tweaks)(const AesRoundKeys& k2, uint64_t first_unit, size_t units,
                           size_t blocks, uint8_t* tweaks);
};
inline constexpr size_t kAesTweakUnits = 8;

const AesBackend& GetAesBackend(AesPath path);

// Backends; the processor ones may only be called when supported.
extern const AesBackend kAesTableBackend;
extern const AesBackend kAesNiBackend;
extern const AesBackend kAesVaesBackend;

// Multiplies a 128-bit little-endian XTS tweak by x (portable).
inline void XtsDoubleTweak(uint64_t t[2]) {
  uint64_t carry = t[1] >> 63;
  t[1] = (t[1] << 1) | (t[0] >> 63);
  t[0] = (t[0] << 1) ^ (0x87 & (0 - carry));
}

}  // namespace sarvo

#endif  // SARVO_DRIVER_CRYPTO_AES_H_
