// Key memory: locked, kept out of core dumps, wiped and gone when freed; the
// XTS cipher's round keys live there.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "driver/crypto/aes_xts_cipher.h"
#include "driver/crypto/key_memory.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

// Reads the process's own memory map from /proc/self/smaps and uses the kernel's flags on it to
// check how key bytes are held. Mappings parses the file into address ranges with sizes and flags,
// Containing finds the range around a pointer, and DontDumpKb adds up the ranges flagged dd. A
// parsed map is a snapshot, so the tests take a new one after they allocate or free.
struct Mapping {
  uintptr_t start = 0, end = 0;
  uint64_t size_kb = 0;
  std::set<std::string> flags;
};

std::vector<Mapping> Mappings() {
  std::vector<Mapping> out;
  std::ifstream in("/proc/self/smaps");
  std::string line;
  while (std::getline(in, line)) {
    unsigned long start, end;
    // A line with two hex addresses opens a new mapping; the Size and VmFlags lines that follow
    // belong to it, hence out.back().
    if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2) {
      out.push_back({start, end, 0, {}});
    } else if (!out.empty() && line.rfind("Size:", 0) == 0) {
      out.back().size_kb = std::stoull(line.substr(5));
    } else if (!out.empty() && line.rfind("VmFlags:", 0) == 0) {
      std::istringstream flags(line.substr(8));
      std::string f;
      while (flags >> f) out.back().flags.insert(f);
    }
  }
  return out;
}

// The result points into maps, so it is void once that vector is reassigned. The end address is
// exclusive.
const Mapping* Containing(const std::vector<Mapping>& maps, const void* p) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  for (const Mapping& m : maps) {
    if (a >= m.start && a < m.end) return &m;
  }
  return nullptr;
}

uint64_t DontDumpKb() {
  uint64_t kb = 0;
  for (const Mapping& m : Mappings()) {
    if (m.flags.count("dd") != 0) kb += m.size_kb;
  }
  return kb;
}

TEST(KeyMemory, LockedLeftOutOfDumpsAndGoneWhenFreed) {
  auto* p = static_cast<uint8_t*>(AllocateKeyMemory(100));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0);
  std::memset(p, 0x5A, 100);
  auto maps = Mappings();
  const Mapping* m = Containing(maps, p);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->flags.count("dd"), 1u) << "left out of core dumps";
  if (geteuid() == 0) {
    EXPECT_EQ(m->flags.count("lo"), 1u) << "locked in memory";
  }
  FreeKeyMemory(p, 100);
  maps = Mappings();
  // The old address is compared, not read. This holds only if the allocation had pages of its own
  // that went back to the kernel.
  EXPECT_EQ(Containing(maps, p), nullptr) << "unmapped";

  CKeyBuffer buffer(4096);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer.size(), 4096u);
  maps = Mappings();
  ASSERT_NE(Containing(maps, buffer.data()), nullptr);
  EXPECT_EQ(Containing(maps, buffer.data())->flags.count("dd"), 1u);
}

TEST(KeyMemory, CipherKeysLiveInKeyMemory) {
  const uint64_t before = DontDumpKb();
  auto key = test::PseudoRandomBytes(64, 9);
  {
    CAesXtsCipher cipher;
    ASSERT_TRUE(cipher.Init(512));
    EXPECT_EQ(DontDumpKb(), before) << "nothing before a key is set";
    ASSERT_TRUE(cipher.SetKey(key.data(), 64, 256));
    EXPECT_GT(DontDumpKb(), before) << "the round keys are in key memory";
    uint8_t block[512] = {};
    EXPECT_TRUE(cipher.Encrypt(block, block, sizeof(block), 7));
  }
  // The inner block has ended the cipher's life by now, so its share must be gone from the total.
  EXPECT_EQ(DontDumpKb(), before) << "freed with the cipher";
}

}  // namespace
}  // namespace sarvo
