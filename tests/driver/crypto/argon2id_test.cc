// Argon2id: the RFC 9106 vector and the parameter bounds.
#include "driver/crypto/argon2id.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "tests/support/test_util.h"

namespace sarvo {
namespace {

using test::FromHex;
using test::ToHex;

// Checks Argon2id against one known answer and a table of limits. The first test reads hex inputs
// and costs from a text file and compares the result with the stored tag. The second varies costs
// and salt length, checking the return value and what a refusal leaves in the output.
TEST(Argon2id, Rfc9106Vector) {
  std::map<std::string, std::string> v;
  for (const auto& [k, val] : test::ReadKeyValueLines("argon2id_rfc9106.txt")) v[k] = val;
  const auto pwd = FromHex(v["Password"]), salt = FromHex(v["Salt"]),
             secret = FromHex(v["Secret"]), ad = FromHex(v["AssociatedData"]),
             tag = FromHex(v["Tag"]);
  ASSERT_EQ(tag.size(), 32u);
  Argon2Input in;
  // The struct takes raw pointers, so the decoded vectors must outlive the Argon2id call.
  in.password = pwd.data();
  in.password_len = pwd.size();
  in.salt = salt.data();
  in.salt_len = salt.size();
  in.secret = secret.data();
  in.secret_len = secret.size();
  in.ad = ad.data();
  in.ad_len = ad.size();
  in.time_cost = static_cast<uint32_t>(std::stoul(v["Time"]));
  in.memory_kib = static_cast<uint32_t>(std::stoul(v["MemoryKib"]));
  in.lanes = static_cast<uint32_t>(std::stoul(v["Lanes"]));
  uint8_t out[32];
  ASSERT_TRUE(Argon2id(in, out, sizeof(out)));
  EXPECT_EQ(ToHex(out, sizeof(out)), ToHex(tag));
}

TEST(Argon2id, ParametersOutOfBoundsAreRefused) {
  const uint8_t salt[16] = {};
  // Memory must reach 8 KiB per lane: 4 lanes need 32, so 16 is refused.
  struct Case {
    uint32_t t, m, p;
    size_t salt_len;
    bool ok;
  } cases[] = {
      {1, 8, 1, 16, true},     // the smallest
      {0, 64, 1, 16, false},   // no pass
      {1, 7, 1, 16, false},    // below 8 KiB
      {1, 16, 4, 16, false},   // below 8 KiB per lane
      {1, 64, 0, 16, false},   // no lane
      {1, 64, 65, 16, false},  // too many lanes
      {1001, 64, 1, 16, false},
      {1, 64, 1, 7, false},    // salt too short
  };
  for (const Case& c : cases) {
    Argon2Input in;
    in.salt = salt;
    in.salt_len = c.salt_len;
    in.time_cost = c.t;
    in.memory_kib = c.m;
    in.lanes = c.p;
    uint8_t out[64];
    // The non-zero fill exposes an untouched buffer: a refused call must overwrite all 64 bytes
    // with zeros, 128 hex digits.
    std::memset(out, 0xAA, sizeof(out));
    EXPECT_EQ(Argon2id(in, out, sizeof(out)), c.ok) << c.t << " " << c.m << " " << c.p;
    if (!c.ok) {
      EXPECT_EQ(ToHex(out, sizeof(out)), std::string(128, '0'));
    }
  }
}

}  // namespace
}  // namespace sarvo
