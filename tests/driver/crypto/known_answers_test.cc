// Known-answer tests from the standards, driven by the vector files in
// tests/data. Every AES and XTS vector runs on every path the processor
// supports, in place and out of place.
#include <gtest/gtest.h>

#include <cstring>

#include "common/utf.h"
#include "driver/crypto/aes.h"
#include "driver/crypto/aes_xts_cipher.h"
#include "driver/crypto/crc32.h"
#include "driver/crypto/hmac_sha512.h"
#include "driver/crypto/md5.h"
#include "driver/crypto/pbkdf2.h"
#include "driver/crypto/sha512.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

using test::FromHex;
using test::ToHex;

// Checks AES, XTS, the hashes, HMAC, CRC-32 and the password derivations against expected values
// read from text files. FromHex turns the files' hex into bytes, and most results are compared as
// hex so that a failure prints readable values. The AES and XTS tests loop over this list and skip
// what AesPathSupported rejects, so a run covers the paths of the machine it runs on. The line
// order in known_answers.txt matters: an AES key is followed by its plaintext and ciphertext, and
// the HMAC inputs precede their Mac.
const AesPath kAllPaths[] = {AesPath::kTable, AesPath::kAesNi, AesPath::kVaes512};

std::string Unquote(const std::string& s) {
  // "SHA512('abc')" -> abc
  size_t a = s.find('\''), b = s.rfind('\'');
  // For SHA512('abc') the quotes are at 7 and 11, so 11 - 7 - 1 = 3 characters are taken from 8.
  // With no quote, or a single one (a equals b), the result is empty.
  return (a == std::string::npos || b <= a) ? "" : s.substr(a + 1, b - a - 1);
}

TEST(KnownAnswers, AesFips197OnEveryPath) {
  auto lines = test::ReadKeyValueLines("known_answers.txt");
  int checked = 0;
  // Written as i + 2 < size() because size() - 2 would wrap round for a file of fewer than two
  // lines.
  for (size_t i = 0; i + 2 < lines.size(); ++i) {
    if (lines[i].first.rfind("AES", 0) != 0 || lines[i].first.find("Key") == std::string::npos) continue;
    auto key = FromHex(lines[i].second);
    auto pt = FromHex(lines[i + 1].second);
    auto ct = FromHex(lines[i + 2].second);
    AesRoundKeys enc, dec;
    ASSERT_TRUE(AesExpandEncryptKey(key.data(), key.size(), &enc));
    // The decryption keys are derived from the expanded encryption keys, so the expansion has to
    // come first. All paths are given these same two schedules.
    AesMakeDecryptKey(enc, &dec);
    for (AesPath path : kAllPaths) {
      if (!AesPathSupported(path)) continue;
      const AesBackend& be = GetAesBackend(path);
      uint8_t out[16];
      be.encrypt_block(enc, pt.data(), out);
      EXPECT_EQ(ToHex(out, 16), ToHex(ct)) << lines[i].first << " path " << int(path);
      uint8_t inplace[16];
      std::memcpy(inplace, ct.data(), 16);
      be.decrypt_block(dec, inplace, inplace);
      EXPECT_EQ(ToHex(inplace, 16), ToHex(pt)) << lines[i].first << " path " << int(path);
    }
    ++checked;
  }
  // Without this count, a file that yielded no AES lines would let the test pass with nothing
  // checked.
  EXPECT_EQ(checked, 3) << "the file lists AES-128, -192 and -256";
}

TEST(KnownAnswers, HashesMacsAndCrc) {
  auto lines = test::ReadKeyValueLines("known_answers.txt");
  std::map<std::string, std::vector<uint8_t>> hmac_parts;
  for (const auto& [name, value] : lines) {
    if (name.rfind("SHA512(", 0) == 0) {
      std::string msg = Unquote(name);
      uint8_t d[64];
      Sha512(msg.data(), msg.size(), d);
      EXPECT_EQ(ToHex(d, 64), value) << name;
    } else if (name.rfind("MD5(", 0) == 0) {
      std::string msg = Unquote(name);
      uint8_t d[16];
      Md5(msg.data(), msg.size(), d);
      EXPECT_EQ(ToHex(d, 16), value) << name;
    } else if (name.rfind("CRC32(", 0) == 0) {
      std::string msg = Unquote(name);
      char hex[9];
      // The width of 8 keeps leading zeros, which the text comparison needs; hex has room for the
      // 8 digits and the terminator.
      std::snprintf(hex, sizeof(hex), "%08x", Crc32(msg.data(), msg.size()));
      EXPECT_EQ(hex, value) << name;
    } else if (name.rfind("HMAC", 0) == 0) {
      std::string id = name.substr(0, name.find(' '));
      std::string field = name.substr(name.find(' ') + 1);
      // Inputs are stored under the id and field joined without the space, and the Mac line looks
      // them up under the same joined names. An input not seen before the Mac line would be taken
      // as empty, since operator[] creates the entry.
      if (field == "Mac") {
        auto key = hmac_parts[id + "Key"];
        auto data = hmac_parts[id + "Data"];
        uint8_t mac[64];
        HmacSha512(key.data(), key.size(), data.data(), data.size(), mac);
        EXPECT_EQ(ToHex(mac, 64), value) << id;
      } else {
        hmac_parts[id + field] = FromHex(value);
      }
    }
  }
  EXPECT_EQ(Crc32("abc", 3), 0x352441C2u);
}

TEST(KnownAnswers, Pbkdf2HmacSha512) {
  auto records = test::ReadVectorFile("pbkdf2_hmac_sha512.txt");
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) {
    auto pw = FromHex(r.at("Password"));
    auto salt = FromHex(r.at("Salt"));
    auto expect = FromHex(r.at("Key"));
    // The expected key sets the length to derive, so the vectors may differ in output size.
    std::vector<uint8_t> out(expect.size());
    Pbkdf2HmacSha512(pw.data(), pw.size(), salt.data(), salt.size(),
                     static_cast<uint32_t>(std::stoul(r.at("Iterations"))),
                     out.data(), out.size());
    EXPECT_EQ(ToHex(out), ToHex(expect)) << "iterations " << r.at("Iterations");
  }
}

TEST(KnownAnswers, PasswordKey) {
  auto lines = test::ReadKeyValueLines("password_key.txt");
  ASSERT_EQ(lines.size() % 2, 0u);
  for (size_t i = 0; i < lines.size(); i += 2) {
    ASSERT_EQ(lines[i].first, "Password");
    // UTF-8 in the file, UTF-16 for the derivation.
    const std::string& s = lines[i].second;
    const std::u16string pw = Utf8ToUtf16(s);
    uint8_t key[kPasswordKeySize];
    DerivePasswordKey(pw, key);
    // Compares the first 16 bytes, so the line after the password must hold exactly 32 hex digits.
    EXPECT_EQ(ToHex(key, 16), lines[i + 1].second) << "password '" << s << "'";
  }
}

TEST(KnownAnswers, XtsIeee1619OnEveryPath) {
  auto records = test::ReadVectorFile("xts_aes256_ieee1619.txt");
  ASSERT_EQ(records.size(), 5u);
  for (const auto& r : records) {
    auto key = FromHex(r.at("Key"));
    auto pt = FromHex(r.at("Plaintext"));
    auto unit_bytes = FromHex(r.at("DataUnit"));
    uint64_t unit = 0;
    // The unit number is written most significant byte first: bytes 12 34 give 0x1234.
    for (size_t i = 0; i < unit_bytes.size(); ++i) unit = (unit << 8) | unit_bytes[i];
    ASSERT_EQ(pt.size(), 512u);
    for (AesPath path : kAllPaths) {
      if (!AesPathSupported(path)) continue;
      SCOPED_TRACE("vector " + r.at("Count") + " path " + std::to_string(int(path)));
      CAesXtsCipher cipher(path);
      ASSERT_TRUE(cipher.Init(512));
      ASSERT_TRUE(cipher.SetKey(key.data(), key.size(), 256));
      std::vector<uint8_t> out(512);
      ASSERT_TRUE(cipher.Encrypt(pt.data(), out.data(), 512, unit));
      // A record holds either the whole ciphertext or just its first 32 and last 16 bytes; the
      // tail starts at 512 - 16 = 496.
      if (r.count("Ciphertext")) {
        EXPECT_EQ(ToHex(out), r.at("Ciphertext"));
      } else {
        EXPECT_EQ(ToHex(out.data(), 32), r.at("CiphertextHead"));
        EXPECT_EQ(ToHex(out.data() + 496, 16), r.at("CiphertextTail"));
      }
      // In place, both directions.
      std::vector<uint8_t> buf = pt;
      ASSERT_TRUE(cipher.Encrypt(buf.data(), buf.data(), 512, unit));
      EXPECT_EQ(buf, out);
      ASSERT_TRUE(cipher.Decrypt(buf.data(), buf.data(), 512, unit));
      EXPECT_EQ(buf, pt);
      std::vector<uint8_t> back(512);
      ASSERT_TRUE(cipher.Decrypt(out.data(), back.data(), 512, unit));
      EXPECT_EQ(back, pt);
    }
  }
}

}  // namespace
}  // namespace sarvo
