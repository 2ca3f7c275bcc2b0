// SHA-512, HMAC, PBKDF2 and the password key against OpenSSL on random
// inputs (OpenSSL only as the oracle), plus the wiping of contexts.
#include <gtest/gtest.h>

#include <cstring>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>

#include "driver/crypto/hmac_sha512.h"
#include "driver/crypto/md5.h"
#include "driver/crypto/pbkdf2.h"
#include "driver/crypto/sha512.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

// Compares the driver's hash and key derivation code with OpenSSL, mostly on seeded pseudo-random
// inputs, so a failure repeats on the next run. Each comparison computes the expected bytes with
// OpenSSL, runs the driver's function on the same input and compares both as hex. The last test
// needs no oracle: it inspects the memory of a finished context.
TEST(Sha512, IncrementalUpdatesMatchOpenSsl) {
  std::mt19937 gen(99);
  // Lengths sit around the padding edges: 111 bytes plus the 0x80 byte and 16 length bytes fill
  // one 128-byte block, while 112 spills into a second; 239 and 240 do the same one block later.
  for (size_t len : {0u, 1u, 111u, 112u, 127u, 128u, 129u, 239u, 240u, 1000u, 4097u}) {
    auto msg = test::PseudoRandomBytes(len, static_cast<uint32_t>(len));
    uint8_t expect[64];
    unsigned int n = 0;
    EVP_Digest(msg.data(), msg.size(), expect, &n, EVP_sha512(), nullptr);
    Sha512Context ctx;
    size_t off = 0;
    while (off < len) {
      // The draw can be 0, so empty updates are covered too; the loop goes on until later draws
      // use up the message.
      size_t take = std::min<size_t>(len - off, gen() % 200);
      ctx.Update(msg.data() + off, take);
      off += take;
    }
    uint8_t got[64];
    ctx.Final(got);
    EXPECT_EQ(test::ToHex(got, 64), test::ToHex(expect, 64)) << len;
  }
}

TEST(HmacSha512, MatchesOpenSslForAllKeyLengths) {
  // Keys up to the 128-byte block are zero-padded, while longer ones are hashed first, so 128 and
  // 129 take different paths.
  for (size_t key_len : {0u, 1u, 64u, 127u, 128u, 129u, 300u}) {
    auto key = test::PseudoRandomBytes(key_len, 5);
    auto msg = test::PseudoRandomBytes(77, 6);
    uint8_t expect[64];
    unsigned int n = 0;
    HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), msg.data(),
         msg.size(), expect, &n);
    uint8_t got[64];
    HmacSha512(key.data(), key.size(), msg.data(), msg.size(), got);
    EXPECT_EQ(test::ToHex(got, 64), test::ToHex(expect, 64)) << key_len;
  }
}

TEST(Pbkdf2, DeriveKeyMatchesOpenSsl) {
  std::mt19937 gen(1);
  for (size_t pw_len : {0u, 1u, 16u, 64u, 128u, 129u}) {
    auto pw = test::PseudoRandomBytes(pw_len, static_cast<uint32_t>(gen()));
    auto salt = test::PseudoRandomBytes(64, static_cast<uint32_t>(gen()));
    uint8_t expect[64];
    ASSERT_EQ(1, PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pw.data()),
                                   static_cast<int>(pw.size()), salt.data(), 64,
                                   1000, EVP_sha512(), 64, expect));
    uint8_t got[64];
    // DeriveKey takes no count or lengths, so this match pins it to 1000 iterations, a 64-byte
    // salt and 64 bytes of output.
    DeriveKey(pw.data(), pw.size(), salt.data(), got);
    EXPECT_EQ(test::ToHex(got, 64), test::ToHex(expect, 64)) << pw_len;
  }
}

TEST(Pbkdf2, MultiBlockOutputMatchesOpenSsl) {
  auto salt = test::PseudoRandomBytes(20, 8);
  // 150 bytes need three SHA-512 blocks, 64 + 64 + 22, so the block counter and the cut-off last
  // block are both exercised.
  uint8_t expect[150], got[150];
  ASSERT_EQ(1, PKCS5_PBKDF2_HMAC("pw", 2, salt.data(), 20, 3, EVP_sha512(),
                                 150, expect));
  Pbkdf2HmacSha512(reinterpret_cast<const uint8_t*>("pw"), 2, salt.data(), 20,
                   3, got, 150);
  EXPECT_EQ(test::ToHex(got, 150), test::ToHex(expect, 150));
}

// The password key computed step by step with OpenSSL's MD5 as the oracle.
TEST(PasswordKey, MatchesStepsWithOpenSslMd5) {
  for (std::u16string pw : {std::u16string(), std::u16string(u"x"),
                            std::u16string(u"a much longer password, 64+ chars......................")}) {
    std::vector<uint8_t> bytes;
    for (char16_t c : pw) {
      // Low byte first, whatever the host's byte order: u"x" becomes 78 00.
      bytes.push_back(static_cast<uint8_t>(c));
      bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    for (int round = 0; round < 5; ++round) {
      EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
      // Length 19 is the 18 characters plus the terminating NUL, which is hashed too.
      EVP_DigestUpdate(ctx, "Qorbel-Tinvaska-08", 19);
      // Finalising ends a context, so the digest is taken from a copy and the running one can
      // carry on into the next round.
      EVP_MD_CTX* copy = EVP_MD_CTX_new();
      EVP_MD_CTX_copy_ex(copy, ctx);
      uint8_t d[16];
      unsigned n = 0;
      EVP_DigestFinal_ex(copy, d, &n);
      EVP_MD_CTX_free(copy);
      EVP_DigestUpdate(ctx, d, 16);
    }
    uint8_t expect[16];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, expect, &n);
    EVP_MD_CTX_free(ctx);
    uint8_t got[16];
    DerivePasswordKey(pw, got);
    EXPECT_EQ(test::ToHex(got, 16), test::ToHex(expect, 16));
  }
}

TEST(Sha512, FinalWipesTheContext) {
  Sha512Context ctx;
  ctx.Update("secret", 6);
  uint8_t d[64];
  ctx.Final(d);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&ctx);
  // Covers the whole object, including any padding, and stops at the first byte left non-zero.
  for (size_t i = 0; i < sizeof(ctx); ++i) ASSERT_EQ(raw[i], 0) << i;
}

}  // namespace
}  // namespace sarvo
