// Cipher and key-derivation speed against OpenSSL on the same machine.
//
// XTS: 64 KiB in 512-byte data units, encrypt and decrypt. OpenSSL gets one
// EVP call per unit with the unit number as its IV, which is how a disk
// driver has to use it. PBKDF2: one 1000-iteration derivation, 64 bytes.
// bench/ratios.py turns the JSON output into the ratios (ours / OpenSSL).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "driver/crypto/aes_xts_cipher.h"
#include "driver/crypto/pbkdf2.h"

namespace {

constexpr size_t kBufSize = 64 * 1024;
constexpr size_t kUnit = 512;

// Fixed pattern, so both sides of a comparison get identical keys, data and salt. The cast wraps
// modulo 256: with seed 1 the bytes run 1, 32, 63, and index 9 gives 280, stored as 24. In a
// 64-byte key, the second half is offset from the first by 32 * 31 mod 256 = 224, so the two XTS
// keys differ.
std::vector<uint8_t> Filled(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed);
  return v;
}

void OursXts(benchmark::State& state, sarvo::AesPath path, bool encrypt) {
  // Must come before the timed loop: a skipped run returns without entering it and is reported as
  // an error, not as a speed.
  if (!sarvo::AesPathSupported(path)) {
    state.SkipWithError("path not supported on this processor");
    return;
  }
  auto key = Filled(64, 1);
  auto buf = Filled(kBufSize, 2);
  sarvo::CAesXtsCipher cipher(path);
  cipher.Init(kUnit);
  cipher.SetKey(key.data(), key.size(), sarvo::kAes256);
  uint64_t unit = 1000;
  for (auto _ : state) {
    // Works in place, so one iteration's output is the next one's input. The decrypt run starts
    // from plain pattern bytes, which XTS accepts because it carries no integrity tag.
    bool ok = encrypt ? cipher.Encrypt(buf.data(), buf.data(), kBufSize, unit)
                      : cipher.Decrypt(buf.data(), buf.data(), kBufSize, unit);
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
    // 65536 / 512 = 128 units per pass: the first covers 1000 to 1127, the next starts at 1128,
    // the same numbering as in OpenSslXts.
    unit += kBufSize / kUnit;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufSize));
}

void OpenSslXts(benchmark::State& state, bool encrypt) {
  auto key = Filled(64, 1);
  auto buf = Filled(kBufSize, 2);
  std::vector<uint8_t> out(kBufSize);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Cipher, key and direction are set once here, so key expansion stays out of the timing.
  EVP_CipherInit_ex(ctx, EVP_aes_256_xts(), nullptr, key.data(), nullptr,
                    encrypt ? 1 : 0);
  uint64_t unit = 1000;
  for (auto _ : state) {
    for (size_t off = 0; off < kBufSize; off += kUnit, ++unit) {
      uint8_t iv[16] = {};
      // Fills the low 8 bytes in host order and leaves the rest zero; on a little-endian machine
      // unit 1000 becomes E8 03 00 and so on, the byte order XTS expects.
      std::memcpy(iv, &unit, 8);
      int outl = 0;
      // Null cipher and key with -1 keep what was set before the loop; only the tweak changes.
      EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1);
      EVP_CipherUpdate(ctx, out.data() + off, &outl, buf.data() + off, kUnit);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufSize));
}

void BM_XtsEncrypt_Ours(benchmark::State& s) { OursXts(s, sarvo::BestAesPath(), true); }
void BM_XtsDecrypt_Ours(benchmark::State& s) { OursXts(s, sarvo::BestAesPath(), false); }
void BM_XtsEncrypt_OursAesNi(benchmark::State& s) { OursXts(s, sarvo::AesPath::kAesNi, true); }
void BM_XtsDecrypt_OursAesNi(benchmark::State& s) { OursXts(s, sarvo::AesPath::kAesNi, false); }
void BM_XtsEncrypt_OursTable(benchmark::State& s) { OursXts(s, sarvo::AesPath::kTable, true); }
void BM_XtsEncrypt_OpenSSL(benchmark::State& s) { OpenSslXts(s, true); }
void BM_XtsDecrypt_OpenSSL(benchmark::State& s) { OpenSslXts(s, false); }

void BM_Pbkdf2_Ours(benchmark::State& state) {
  auto salt = Filled(64, 3);
  const char pw[] = "0123456789abcdef";
  uint8_t out[64];
  for (auto _ : state) {
    // The length 16 leaves out the string's terminating zero.
    sarvo::DeriveKey(reinterpret_cast<const uint8_t*>(pw), 16, salt.data(), out);
    benchmark::DoNotOptimize(out);
  }
}

void BM_Pbkdf2_OpenSSL(benchmark::State& state) {
  auto salt = Filled(64, 3);
  const char pw[] = "0123456789abcdef";
  uint8_t out[64];
  for (auto _ : state) {
    // 64 bytes is exactly one SHA-512 output, so PBKDF2 computes a single block.
    PKCS5_PBKDF2_HMAC(pw, 16, salt.data(), 64, 1000, EVP_sha512(), 64, out);
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_XtsEncrypt_Ours);
BENCHMARK(BM_XtsEncrypt_OpenSSL);
BENCHMARK(BM_XtsDecrypt_Ours);
BENCHMARK(BM_XtsDecrypt_OpenSSL);
BENCHMARK(BM_XtsEncrypt_OursAesNi);
BENCHMARK(BM_XtsDecrypt_OursAesNi);
BENCHMARK(BM_XtsEncrypt_OursTable);
BENCHMARK(BM_Pbkdf2_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pbkdf2_OpenSSL)->Unit(benchmark::kMicrosecond);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
