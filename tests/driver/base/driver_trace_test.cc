// CDriverTrace: mask selection, the four line forms, appending to the file,
// deferred lines, truncation, and lines from many threads never mixing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "driver/base/driver_trace.h"
#include "driver/platform/memory_file.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

// 2026-12-16 06:05:09 UTC
constexpr time_t kFixedTime = 1797401109;

// The clock stands still, so time stamps can be compared as text, and debug output is collected in
// m_debug. m_fs is declared before m_trace and so is destroyed after it.
class DriverTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_trace.SetClock([] { return kFixedTime; });
    m_trace.SetDebugSink([this](const std::string& l) { m_debug += l; });
    ASSERT_EQ(m_trace.OpenFile(m_fs, "trace.log"), STATUS_SUCCESS);
  }
  // Flushes first, because a traced line may still be queued when Trace returns.
  std::string File() {
    m_trace.Flush();
    auto d = m_fs.Get("trace.log");
    return std::string(d->bytes.begin(), d->bytes.end());
  }
  CMemoryFileSystem m_fs;
  CDriverTrace m_trace;
  std::string m_debug;
};

// The cases show how a mask is read: 0x1000 sends lines to the file, 0x2000 adds the time, and the
// low bits select levels. 0x1010 passes level 16 (0x10) but not level 1; 0x1002 has the file bit
// but not level 1, so nothing comes out. The number 605 is padded to four digits.
TEST_F(DriverTraceTest, LineForms) {
  struct Case {
    uint32_t mask;
    uint32_t level;
    const char* msg;  // null: no message
    std::string expect;
  } cases[] = {
      {0x1010, 16, "Marten: Error:%08X", "(0605) CDeviceControl::AddPartition Marten: Error:C000000D\n"},
      {0x1010, 1, nullptr, ""},
      {0x3011, 1, nullptr, "[2026-12-16 06:05:09] (0605) CDeviceControl::AddPartition\n"},
      {0x3011, 16, "Marten: Error:%08X",
       "[2026-12-16 06:05:09] (0605) CDeviceControl::AddPartition Marten: Error:C000000D\n"},
      {0x1001, 1, nullptr, "(0605) CDeviceControl::AddPartition\n"},
      {0x1002, 1, nullptr, ""},
      {0x0000, 16, nullptr, ""},
  };
  for (const Case& c : cases) {
    // Emptied for each case, so that the comparison sees the output of a single Trace call.
    m_fs.Get("trace.log")->bytes.clear();
    m_trace.SetMask(c.mask);
    if (c.msg) {
      m_trace.Trace(c.level, 605, "CDeviceControl::AddPartition", c.msg, 0xC000000Du);
    } else {
      m_trace.Trace(c.level, 605, "CDeviceControl::AddPartition", nullptr);
    }
    EXPECT_EQ(File(), c.expect) << "mask " << std::hex << c.mask;
  }
  // With the file bit set, lines go to the file alone; the case without it selects no level.
  EXPECT_TRUE(m_debug.empty());
}

// 0x0010 selects level 16 but lacks 0x1000. The number 12345 also shows that four digits is a
// minimum width, not a limit.
TEST_F(DriverTraceTest, WithoutFileBitLinesGoToDebugOutput) {
  m_trace.SetMask(0x0010);
  m_trace.Trace(16, 12345, "F", "x=%d", 7);
  EXPECT_EQ(m_debug, "(12345) F x=7\n");
  EXPECT_EQ(File(), "");
}

TEST_F(DriverTraceTest, DeferredLinesGoOutWithTheNextLine) {
  m_trace.SetMask(0x1001);
  {
    CTraceDeferScope defer;
    m_trace.Trace(1, 1, "A", nullptr);
  }
  // File() flushes, yet the line stays pending: a flush does not push out deferred lines. The next
  // line traced outside the scope does, and they come before it.
  EXPECT_EQ(File(), "");
  EXPECT_GT(m_trace.pending_size(), 0u);
  m_trace.Trace(1, 2, "B", nullptr);
  EXPECT_EQ(File(), "(0001) A\n(0002) B\n");
  EXPECT_EQ(m_trace.pending_size(), 0u);
}

TEST_F(DriverTraceTest, LongMessagesAreCut) {
  m_trace.SetMask(0x1001);
  std::string big(5000, 'z');
  m_trace.Trace(1, 1, "F", "%s", big.c_str());
  std::string line = File();
  // The limit counts the whole line, prefix included: the 9 characters of "(0001) F " leave 1014
  // for the rest.
  EXPECT_EQ(line.size(), 1023u);
  EXPECT_EQ(line.substr(0, 9), "(0001) F ");
}

// Were the name pasted into the format string, its %s and %n would consume arguments, and %n would
// write through one. The argument "%d" must come out as text too.
TEST_F(DriverTraceTest, PercentInNamesIsNotAFormat) {
  m_trace.SetMask(0x1001);
  m_trace.Trace(1, 3, "odd%s%n", "%s", "%d");
  EXPECT_EQ(File(), "(0003) odd%s%n %d\n");
}

TEST_F(DriverTraceTest, ConcurrentLinesNeverInterleave) {
  m_trace.SetMask(0x1001);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 200; ++i) {
        // Mixes both paths: of i = 0 to 199, the 29 multiples of 7 are traced deferred and the
        // others directly.
        if (i % 7 == 0) {
          CTraceDeferScope defer;
          m_trace.Trace(1, t, "Worker", "line %d %s", i, std::string(60, 'a' + t).c_str());
        } else {
          m_trace.Trace(1, t, "Worker", "line %d %s", i, std::string(60, 'a' + t).c_str());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Pushes out lines that are still deferred; the loop below leaves it out of the count.
  m_trace.Trace(1, 99, "Flush", nullptr);
  std::istringstream in(File());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    if (line == "(0099) Flush") continue;
    ++lines;
    // In "(0003) Worker line ..." index 4 is the last digit of the number, which is the thread, as
    // t stays below 8. Its letter must fill the final 60 characters; a line mixed with another
    // thread's would end differently.
    int t = line[4] - '0';
    std::string tail(60, 'a' + t);
    ASSERT_EQ(line.substr(line.size() - 60), tail) << line;
  }
  EXPECT_EQ(lines, 8 * 200);
}

// A trace file whose writes wait until the test lets them go (a reader that
// stopped reading, a hung network file system).
class GatedFile final : public IFile {
 public:
  // Shared by the test and the file, so the test can read text whatever becomes of the file
  // object. mutex guards the other members; once open is set it stays set.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
    std::string text;
  };
  explicit GatedFile(std::shared_ptr<Gate> gate) : m_gate(std::move(gate)) {}
  NtStatus ReadAt(uint64_t, void*, size_t, size_t* done) override {
    *done = 0;
    return STATUS_SUCCESS;
  }
  NtStatus WriteAt(uint64_t, const void*, size_t, size_t* done) override {
    *done = 0;
    return STATUS_NOT_SUPPORTED;
  }
  NtStatus Append(const void* buf, size_t len) override {
    std::unique_lock<std::mutex> lock(m_gate->mutex);
    // Announces the blocked writer before waiting, so the test can tell that an append has begun
    // and not merely that none has come yet.
    ++m_gate->waiting;
    m_gate->cv.notify_all();
    m_gate->cv.wait(lock, [this] { return m_gate->open; });
    --m_gate->waiting;
    m_gate->text.append(static_cast<const char*>(buf), len);
    return STATUS_SUCCESS;
  }
  NtStatus GetSize(uint64_t* size) override {
    *size = 0;
    return STATUS_SUCCESS;
  }

 private:
  std::shared_ptr<Gate> m_gate;
};

class GatedFileSystem final : public IFileSystem {
 public:
  NtStatus Open(const std::string&, FileOpenMode, std::unique_ptr<IFile>* file) override {
    file->reset(new GatedFile(gate));
    return STATUS_SUCCESS;
  }
  std::shared_ptr<GatedFile::Gate> gate = std::make_shared<GatedFile::Gate>();
};

TEST(DriverTraceFile, ASlowFileNeverHoldsUpTheTracingThread) {
  GatedFileSystem fs;
  CDriverTrace trace;
  trace.SetMask(0x1002);
  ASSERT_EQ(trace.OpenFile(fs, "slow.log"), STATUS_SUCCESS);
  const std::string payload(200, 'x');
  // The payloads alone come to about three times kMaxQueued, before the prefixes are counted.
  const int kLines = 3 * static_cast<int>(CDriverTrace::kMaxQueued / 200);
  // A disk worker tracing every request while the file does not move.
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread worker([&] {
    for (int i = 0; i < kLines; ++i) trace.Trace(2, i, "Worker", "%s", payload.c_str());
    done.set_value();
  });
  // The time limit turns a blocked Trace into a failed check instead of a hang. It is not an
  // ASSERT, because returning here would destroy a joinable thread; the gate is opened below in
  // either case.
  const bool returned = finished.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "tracing waited for the file";
  {
    std::unique_lock<std::mutex> lock(fs.gate->mutex);
    fs.gate->cv.wait(lock, [&] { return fs.gate->waiting > 0; });
    EXPECT_TRUE(fs.gate->text.empty()) << "the file has taken nothing yet";
  }
  {
    std::lock_guard<std::mutex> lock(fs.gate->mutex);
    fs.gate->open = true;
    fs.gate->cv.notify_all();
  }
  worker.join();
  trace.Flush();
  std::string text;
  {
    std::lock_guard<std::mutex> lock(fs.gate->mutex);
    text = fs.gate->text;
  }
  // Lines kept arrive whole and in order, then the count of the dropped.
  std::istringstream in(text);
  std::string line;
  int kept = 0, last = -1;
  unsigned long long dropped = 0;
  while (std::getline(in, line)) {
    if (line.rfind("(0000) CDriverTrace::Trace Dropped lines: ", 0) == 0) {
      // 42 is the length of the prefix matched above, so the count starts there.
      dropped += std::stoull(line.substr(42));
      continue;
    }
    // Skips the parenthesis; stoi stops at the closing one, so "(0012) Worker" gives 12. Dropped
    // lines leave gaps, hence greater than the last and not the last plus one.
    int point = std::stoi(line.substr(1));
    EXPECT_GT(point, last);
    last = point;
    EXPECT_EQ(line.substr(line.size() - 200), payload);
    ++kept;
  }
  EXPECT_GT(kept, 0);
  // The writer holds at most one batch while the file stands still, so more
  // than two queues' worth of lines cannot all be kept. Their count may have
  // gone into the writer's batch before it blocked, so it is read here.
  EXPECT_GT(dropped, 0u) << "a full queue drops lines";
  EXPECT_EQ(kept + static_cast<long long>(dropped), kLines) << "every line written or counted";
  // The count goes back to zero once it has been written to the file as a line.
  EXPECT_EQ(trace.dropped_lines(), 0u);
}

TEST(DriverTraceFile, SetTraceTwiceAppendsToTheSameFile) {
  test::TempDir dir;
  const std::string path = dir.path() + "/SarvoDriverTrace.log";
  CDriverTrace trace;
  trace.SetMask(0x1001);
  ASSERT_EQ(trace.OpenFile(PosixFileSystem(), path), STATUS_SUCCESS);
  trace.Trace(1, 1, "First", nullptr);
  // Opening the path a second time must keep the first line, so the file is appended to and not
  // truncated.
  ASSERT_EQ(trace.OpenFile(PosixFileSystem(), path), STATUS_SUCCESS);
  trace.Trace(1, 2, "Second", nullptr);
  // The file is read directly below, not through File(), so the trace has to write out and let go
  // of it first.
  trace.Release();
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "(0001) First\n(0002) Second\n");
  EXPECT_NE(trace.OpenFile(PosixFileSystem(), dir.path() + "/no/such/dir/x.log"), STATUS_SUCCESS);
  trace.Trace(1, 3, "Lost", nullptr);  // no file: the line is dropped quietly
}

}  // namespace
}  // namespace sarvo
