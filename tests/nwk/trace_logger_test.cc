// The shell's trace logger: line forms, UTF-16LE file with one byte-order
// mark, masks.
#include <gtest/gtest.h>

#include <fstream>

#include "nwk/trace_logger.h"
#include "tests/support/test_util.h"

namespace nwk {
namespace {

// Checks the trace logger by writing lines to a temporary file or a debug sink and comparing the
// text. ReadUtf16 reports the byte-order mark through bom and decodes the little-endian pairs
// after the first two bytes, so a second mark would show up as an extra character and fail the
// comparison. The file is read while the logger still exists, so a line must have reached the file
// once Trace returns.
std::u16string ReadUtf16(const std::string& path, bool* bom) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  *bom = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xFE;
  std::u16string out;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    out += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                 (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  return out;
}

TEST(TraceLogger, FileLinesAndByteOrderMarkOnce) {
  sarvo::test::TempDir dir;
  const std::string path = dir.path() + "/SarvoTrace.log";
  CTraceLogger log;
  log.SetClock([] { return time_t{0}; });
  ASSERT_TRUE(log.OpenFile(path));
  log.SetMask(0x1011);
  log.Trace(16, 42, "CDiskManager::MountPartition", "Error: %08X", 0xE0030003u);
  log.Trace(1, 7, "CDiskManager::Init", nullptr);
  // Level 2 has no bit in 0x1011, while 16 and 1 do, so this line must be absent.
  log.Trace(2, 8, "Hidden", nullptr);
  ASSERT_TRUE(log.OpenFile(path));  // switched on again: appended, one mark
  log.Trace(16, 9, "Ünïcode", "%s", "密码");
  bool bom = false;
  std::u16string text = ReadUtf16(path, &bom);
  EXPECT_TRUE(bom);
  EXPECT_EQ(text,
            u"(0042) CDiskManager::MountPartition Error: E0030003\n"
            u"(0007) CDiskManager::Init\n"
            u"(0009) Ünïcode 密码\n");
  log.SetMask(0x3010);
  log.Trace(16, 1, "F", nullptr);
  text = ReadUtf16(path, &bom);
  const std::u16string tail = u"] (0001) F\n";
  ASSERT_GE(text.size(), tail.size() + 20);
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // Twenty back from the tail is the bracket plus 19 characters of stamp; only the width is
  // checked, since the local zone changes the digits.
  EXPECT_EQ(text[text.size() - tail.size() - 20], u'[') << "local time stamp in front";
}

TEST(TraceLogger, MaskZeroWritesNothing) {
  CTraceLogger log;
  std::u16string seen;
  log.SetDebugSink([&](const std::u16string& l) { seen += l; });
  // No mask has been set yet, so even the sink gets nothing.
  log.Trace(16, 1, "F", nullptr);
  EXPECT_TRUE(seen.empty());
  log.SetMask(0x0010);
  log.Trace(16, 1, "F", "x");
  EXPECT_EQ(seen, u"(0001) F x\n");
}

}  // namespace
}  // namespace nwk
