// Helpers shared by the tests: hex conversion, vector files, temp folders.
#ifndef SARVO_TESTS_SUPPORT_TEST_UTIL_H_
#define SARVO_TESTS_SUPPORT_TEST_UTIL_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sarvo::test {

std::vector<uint8_t> FromHex(const std::string& hex);
std::string ToHex(const uint8_t* p, size_t n);
inline std::string ToHex(const std::vector<uint8_t>& v) {
  return ToHex(v.data(), v.size());
}

// One record of a "Name = value" vector file: records are separated by blank
// lines; comments start with '#'.
using VectorRecord = std::map<std::string, std::string>;
std::vector<VectorRecord> ReadVectorFile(const std::string& name);

// All "key = value" lines of a file, in order, comments skipped.
std::vector<std::pair<std::string, std::string>> ReadKeyValueLines(
    const std::string& name);

// Path of a file in tests/data.
std::string DataPath(const std::string& name);

// Random bytes from a seeded generator (reproducible test inputs).
std::vector<uint8_t> PseudoRandomBytes(size_t n, uint32_t seed);

// A fresh folder under $TMPDIR, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

}  // namespace sarvo::test

#endif  // SARVO_TESTS_SUPPORT_TEST_UTIL_H_
