// CAesXtsCipher: argument rules, agreement of all AES paths, and a
// differential test against OpenSSL's XTS (OpenSSL only as the oracle).
#include <gtest/gtest.h>

#include <cstring>
#include <openssl/evp.h>

#include <random>

#include "driver/crypto/aes_xts_cipher.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

// Tests the XTS cipher by its answers to wrong arguments, by comparing the AES paths with one
// another, and by comparing them with OpenSSL. SupportedPaths keeps the loops to what this
// processor can run. The comparing tests build a cipher for a path, call Init with 512-byte units,
// then SetKey, then encrypt and check the output before decrypting over it. Their random
// generators have fixed seeds, so a failing case comes up again on the next run.
std::vector<AesPath> SupportedPaths() {
  std::vector<AesPath> out;
  for (AesPath p : {AesPath::kTable, AesPath::kAesNi, AesPath::kVaes512}) {
    if (AesPathSupported(p)) out.push_back(p);
  }
  return out;
}

TEST(XtsCipher, SetKeyRules) {
  auto key = test::PseudoRandomBytes(64, 1);
  struct Case {
    size_t len;
    uint32_t selector;
    bool ok;
  } cases[] = {
      {32, 256, false}, {64, 256, true},  {64, 512, false}, {64, 128, true},
      {64, 16, true},   {64, 24, true},   {64, 192, true},  {64, 32, true},
      {63, 256, false}, {65, 256, false}, {64, 0, false},   {64, 64, false},
  };
  // The key must be 64 bytes whatever the selector, which is accepted as 128, 192 or 256 and
  // equally as 16, 24 or 32. A new cipher per case keeps an accepted key from influencing the next
  // one.
  for (const Case& c : cases) {
    CAesXtsCipher cipher;
    EXPECT_EQ(cipher.SetKey(key.data(), c.len, c.selector), c.ok)
        << c.len << " bytes, selector " << c.selector;
  }
  CAesXtsCipher cipher;
  EXPECT_FALSE(cipher.SetKey(nullptr, 64, 256));
}

TEST(XtsCipher, InitAndLengthRules) {
  CAesXtsCipher cipher;
  EXPECT_FALSE(cipher.Init(0));
  EXPECT_FALSE(cipher.Init(100));
  EXPECT_FALSE(cipher.Init(513));
  EXPECT_TRUE(cipher.Init(512));
  EXPECT_TRUE(cipher.Init(4096));
  auto key = test::PseudoRandomBytes(64, 2);
  uint8_t buf[64] = {};
  // No key yet: refused rather than encrypting with zero keys.
  EXPECT_FALSE(cipher.Encrypt(buf, buf, 32, 0));
  ASSERT_TRUE(cipher.SetKey(key.data(), 64, 256));
  // With a key set, the length is what is wrong here: 24 is not a multiple of the 16-byte AES
  // block. In the null pointer calls below the length is valid, so the pointer alone must cause
  // the refusal.
  EXPECT_FALSE(cipher.Encrypt(buf, buf, 24, 0));
  EXPECT_FALSE(cipher.Decrypt(buf, buf, 24, 0));
  EXPECT_FALSE(cipher.Encrypt(nullptr, buf, 16, 0));
  EXPECT_FALSE(cipher.Encrypt(buf, nullptr, 16, 0));
  uint8_t before[64];
  std::memcpy(before, buf, 64);
  EXPECT_TRUE(cipher.Encrypt(buf, buf, 0, 0));
  EXPECT_TRUE(cipher.Decrypt(buf, buf, 0, 0));
  EXPECT_EQ(0, std::memcmp(before, buf, 64));
}

// All paths give identical output for whole units and for odd lengths, with
// every key size, and decrypt back.
TEST(XtsCipher, AllPathsAgree) {
  auto paths = SupportedPaths();
  std::mt19937_64 gen(7);
  // All are multiples of 16, but not all of the 512-byte unit: 528 is one unit and a single block,
  // and 32672 is 63 units and 416 bytes.
  const size_t lengths[] = {16, 48, 496, 512, 528, 1024, 4096, 65536, 32672, 144, 416};
  for (uint32_t selector : {128u, 192u, 256u}) {
    for (size_t len : lengths) {
      auto key = test::PseudoRandomBytes(64, static_cast<uint32_t>(len + selector));
      auto data = test::PseudoRandomBytes(len, static_cast<uint32_t>(len));
      uint64_t unit = gen();
      std::vector<uint8_t> reference;
      for (AesPath path : paths) {
        CAesXtsCipher cipher(path);
        ASSERT_TRUE(cipher.Init(512));
        ASSERT_TRUE(cipher.SetKey(key.data(), 64, selector));
        std::vector<uint8_t> out(len);
        ASSERT_TRUE(cipher.Encrypt(data.data(), out.data(), len, unit));
        // The first supported path supplies the reference and the others are held to it. On a
        // machine with one path, only the round trip below is tested.
        if (reference.empty()) {
          reference = out;
        } else {
          EXPECT_EQ(out, reference) << "path " << int(path) << " len " << len
                                    << " selector " << selector;
        }
        // Decrypts over out, so the comparison with the reference has to come before this.
        ASSERT_TRUE(cipher.Decrypt(out.data(), out.data(), len, unit));
        EXPECT_EQ(out, data) << "path " << int(path) << " len " << len;
      }
    }
  }
}

// Sealing 32672 bytes at unit u equals the first 32256 at u and the last 416
// at u + 63.
TEST(XtsCipher, SealSplitsIntoUnits) {
  auto key = test::PseudoRandomBytes(64, 3);
  auto data = test::PseudoRandomBytes(32672, 4);
  for (AesPath path : SupportedPaths()) {
    CAesXtsCipher cipher(path);
    ASSERT_TRUE(cipher.Init(512));
    ASSERT_TRUE(cipher.SetKey(key.data(), 64, 256));
    std::vector<uint8_t> whole(data.size()), parts(data.size());
    ASSERT_TRUE(cipher.Encrypt(data.data(), whole.data(), 32672, kTweakBase));
    ASSERT_TRUE(cipher.Encrypt(data.data(), parts.data(), 32256, kTweakBase));
    // 32256 / 512 = 63 whole units are already done, so the rest must continue at kTweakBase + 63
    // to match the single call.
    ASSERT_TRUE(cipher.Encrypt(data.data() + 32256, parts.data() + 32256, 416,
                               kTweakBase + 63));
    EXPECT_EQ(whole, parts) << "path " << int(path);
  }
}

// OpenSSL's XTS encrypts one data unit per call with the unit number as a
// 16-byte little-endian IV.
std::vector<uint8_t> OpenSslXts(bool encrypt, const uint8_t* key, size_t half,
                                const std::vector<uint8_t>& in, uint64_t unit) {
  const EVP_CIPHER* c = half == 32 ? EVP_aes_256_xts() : EVP_aes_128_xts();
  uint8_t k[64];
  std::memcpy(k, key, half);
  // The second half key sits at byte 32 of the 64-byte key for either size, while OpenSSL wants
  // the halves adjacent. With half = 16, k gets bytes 0-15 and then 32-47.
  std::memcpy(k + half, key + 32, half);
  std::vector<uint8_t> out(in.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The unit number is 64 bits wide and wraps to 0 after its maximum, with the upper 8 IV bytes
  // left at zero. The cipher must therefore wrap as well and not carry into the upper half of the
  // tweak.
  for (size_t off = 0; off < in.size(); off += 512, ++unit) {
    uint8_t iv[16] = {};
    for (int i = 0; i < 8; ++i) iv[i] = static_cast<uint8_t>(unit >> (8 * i));
    size_t n = std::min<size_t>(512, in.size() - off);
    int outl = 0;
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx, c, nullptr, k, iv, encrypt ? 1 : 0));
    EXPECT_EQ(1, EVP_CipherUpdate(ctx, out.data() + off, &outl, in.data() + off,
                                  static_cast<int>(n)));
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(XtsCipher, MatchesOpenSslOnRandomInputs) {
  // All cases draw from this one sequence, so adding, removing or reordering a gen() call changes
  // the cases after it.
  std::mt19937_64 gen(12345);
  auto paths = SupportedPaths();
  for (int round = 0; round < 60; ++round) {
    auto key = test::PseudoRandomBytes(64, static_cast<uint32_t>(gen()));
    // XTS forbids equal halves; random keys essentially never have them.
    size_t len = 16 * (1 + gen() % 256);  // 16 .. 4096 bytes, odd tails too
    if (round % 3 == 0) len = 512 * (1 + gen() % 16);
    auto data = test::PseudoRandomBytes(len, static_cast<uint32_t>(gen()));
    uint64_t unit = gen();
    // Starts at one of the last four unit numbers. From the very last one, a buffer of 1024 bytes
    // has its second unit at 0.
    if (round % 5 == 0) unit = ~uint64_t{0} - gen() % 4;  // carries at the top
    // One round in four uses AES-128. 192 is left to the test of path agreement, because OpenSSL
    // has no XTS cipher of that size.
    size_t half = (round % 4 == 3) ? 16 : 32;
    auto expect = OpenSslXts(true, key.data(), half, data, unit);
    for (AesPath path : paths) {
      CAesXtsCipher cipher(path);
      ASSERT_TRUE(cipher.Init(512));
      ASSERT_TRUE(cipher.SetKey(key.data(), 64, half == 32 ? 256 : 128));
      std::vector<uint8_t> out(len);
      ASSERT_TRUE(cipher.Encrypt(data.data(), out.data(), len, unit));
      ASSERT_EQ(out, expect) << "path " << int(path) << " len " << len
                             << " unit " << unit;
      auto plain = OpenSslXts(false, key.data(), half, out, unit);
      ASSERT_EQ(plain, data);
      ASSERT_TRUE(cipher.Decrypt(out.data(), out.data(), len, unit));
      ASSERT_EQ(out, data);
    }
  }
}

TEST(XtsCipher, DefaultPathUsesProcessorWhenAvailable) {
  CAesXtsCipher cipher;
  // Without an argument the constructor must choose a processor path exactly when AES-NI is
  // supported; an explicit kTable below holds even on such a machine.
  EXPECT_EQ(cipher.processor_path(), AesPathSupported(AesPath::kAesNi));
  CAesXtsCipher table(AesPath::kTable);
  EXPECT_FALSE(table.processor_path());
  EXPECT_EQ(table.path(), AesPath::kTable);
}

}  // namespace
}  // namespace sarvo
