// The version check reads maker and version from sarvod's ELF note.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "plugin/driver_version.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

// Checks the version reader against the real daemon binary and against files derived from it. The
// tests load that binary into memory, alter or cut a copy, write it into a temporary folder and
// read it back through ReadDriverVersion.
std::vector<char> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::vector<char>& bytes) {
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // reader opens it; opening truncates, so one path can serve case after case.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(DriverVersion, ReadsTheBuiltDaemon) {
  DriverVersion v;
  ASSERT_TRUE(ReadDriverVersion(SARVOD_PATH, &v));
  EXPECT_EQ(v.company, "Nordvane");
  EXPECT_EQ(v.version, "0.1.6");
}

TEST(DriverVersion, OtherFilesHaveNone) {
  test::TempDir dir;
  auto bytes = ReadAll(SARVOD_PATH);
  // Keeps the cut at byte 64 below within range; an unreadable file gives an empty vector and
  // stops here.
  ASSERT_GT(bytes.size(), 4096u);
  // The note's maker changed: read as it is, so the caller's check fails.
  auto changed = bytes;
  const std::string maker = "Nordvane";
  // Only the first match is altered, so the test relies on the note holding the earliest copy of
  // this name. Replacing one byte by another leaves the file's offsets as they were.
  auto at = std::search(changed.begin(), changed.end(), maker.begin(), maker.end());
  ASSERT_NE(at, changed.end());
  *at = 'X';
  WriteAll(dir.path() + "/changed", changed);
  DriverVersion v;
  ASSERT_TRUE(ReadDriverVersion(dir.path() + "/changed", &v));
  EXPECT_EQ(v.company, "Xordvane");
  struct Case {
    const char* what;
    std::vector<char> content;
  } cases[] = {
      {"empty", {}},
      {"text", std::vector<char>{'h', 'i'}},
      {"cut after the ELF header", std::vector<char>(bytes.begin(), bytes.begin() + 64)},
      {"cut in half", std::vector<char>(bytes.begin(), bytes.begin() + bytes.size() / 2)},
  };
  for (const Case& c : cases) {
    WriteAll(dir.path() + "/f", c.content);
    EXPECT_FALSE(ReadDriverVersion(dir.path() + "/f", &v)) << c.what;
  }
  EXPECT_FALSE(ReadDriverVersion(dir.path() + "/missing", &v));
  // A 64-bit ELF without the note (this test binary).
  EXPECT_FALSE(ReadDriverVersion("/proc/self/exe", &v));
}

}  // namespace
}  // namespace sarvo
