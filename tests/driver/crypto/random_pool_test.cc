// CRandomPool: request limits, readiness, determinism of the pool algorithm
// for fixed inputs, and the kernel generator's part in every gather.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/crypto/random_pool.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

// Fixed clock and process values; the kernel bytes come from a seed.
class FakeSource : public IEntropySource {
 public:
  explicit FakeSource(uint32_t seed) : m_seed(seed) {}
  uint64_t SystemTime() override { return 1000; }
  uint64_t TickCount() override { return 2000; }
  uint64_t PerformanceCounter() override { return 3000; }
  uint64_t CounterFrequency() override { return 4000; }
  uint64_t ProcessId() override { return 5; }
  uint64_t ProcessStartTime() override { return 6; }
  uint64_t ThreadHandle() override { return 7; }
  uint64_t ThreadId() override { return 8; }
  bool KernelRandom(uint8_t out[64]) override {
    if (fail) return false;
    auto bytes = test::PseudoRandomBytes(64, m_seed + m_calls++);
    std::memcpy(out, bytes.data(), 64);
    return true;
  }
  bool fail = false;

 private:
  uint32_t m_seed;
  uint32_t m_calls = 0;
};

TEST(RandomPool, LimitsAndReadiness) {
  FakeSource source(1);
  CRandomPool pool(source);
  uint8_t buf[641];
  EXPECT_FALSE(pool.GetBytes(buf, 16)) << "not started";
  ASSERT_TRUE(pool.Start());
  EXPECT_TRUE(pool.ready());
  EXPECT_FALSE(pool.GetBytes(buf, 641));
  EXPECT_TRUE(pool.GetBytes(buf, 640));
  EXPECT_TRUE(pool.GetBytes(buf, 0));
}

TEST(RandomPool, SuccessiveOutputsDiffer) {
  CRandomPool& pool = CRandomPool::Global();
  ASSERT_TRUE(pool.Start());
  uint8_t a[64], b[64];
  ASSERT_TRUE(pool.GetBytes(a, 64));
  ASSERT_TRUE(pool.GetBytes(b, 64));
  EXPECT_NE(0, std::memcmp(a, b, 64));
}

// The pool algorithm is deterministic for fixed inputs, and the kernel
// bytes change every output, so equal clocks can not give equal keys.
TEST(RandomPool, KernelBytesDecideTheOutput) {
  FakeSource s1(10), s2(10), s3(11);
  CRandomPool p1(s1), p2(s2), p3(s3);
  ASSERT_TRUE(p1.Start());
  ASSERT_TRUE(p2.Start());
  ASSERT_TRUE(p3.Start());
  uint8_t a[100], b[100], c[100];
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(p1.GetBytes(a, 100));
    ASSERT_TRUE(p2.GetBytes(b, 100));
    ASSERT_TRUE(p3.GetBytes(c, 100));
    EXPECT_EQ(0, std::memcmp(a, b, 100));
    EXPECT_NE(0, std::memcmp(a, c, 100));
  }
}

TEST(RandomPool, KernelFailureGivesNoBytes) {
  FakeSource source(3);
  source.fail = true;
  CRandomPool pool(source);
  EXPECT_FALSE(pool.Start());
  EXPECT_FALSE(pool.ready());
  source.fail = false;
  ASSERT_TRUE(pool.Start());
  source.fail = true;
  uint8_t buf[32];
  EXPECT_FALSE(pool.GetBytes(buf, 32));
}

TEST(RandomPool, OutputIsNotAllZeroOrConstant) {
  uint8_t buf[640];
  ASSERT_TRUE(GetRandomBytes(buf, sizeof(buf)));
  int counts[256] = {};
  for (uint8_t b : buf) counts[b]++;
  int max = 0;
  for (int c : counts) max = std::max(max, c);
  EXPECT_LT(max, 20) << "a byte value repeats far too often";
}

}  // namespace
}  // namespace sarvo
