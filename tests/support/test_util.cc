/*
 * Turns hex text into bytes and back, reads test vectors from the data folder, and supplies
 * repeatable bytes and scratch folders. Both readers find their file through DataPath and throw
 * when it cannot be opened; one returns a flat list in file order, the other groups lines into
 * records at blank lines. Malformed hex throws as well, while lines without an equals sign are
 * skipped.
 */
#include "tests/support/test_util.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace sarvo::test {

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  // Checked before the loop, which reads hex[i + 1] for each pair; 1f becomes 1 * 16 + 15 = 31.
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  for (size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return out;
}

std::string ToHex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

std::string DataPath(const std::string& name) {
  return std::string(SARVO_TEST_DATA_DIR) + "/" + name;
}

static std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::vector<std::pair<std::string, std::string>> ReadKeyValueLines(
    const std::string& name) {
  std::ifstream in(DataPath(name));
  if (!in) throw std::runtime_error("cannot open " + name);
  std::vector<std::pair<std::string, std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The first match splits the line, so "k = a = b" gives k and "a = b".
    size_t eq = line.find(" = ");
    if (eq == std::string::npos) {
      if (Trim(line).empty()) continue;
      // "Name =" with an empty value
      size_t e2 = line.find(" =");
      if (e2 == std::string::npos) continue;
      out.emplace_back(Trim(line.substr(0, e2)), "");
      continue;
    }
    // Values keep inner spaces but not the trailing line end.
    std::string value = line.substr(eq + 3);
    if (!value.empty() && value.back() == '\r') value.pop_back();
    out.emplace_back(Trim(line.substr(0, eq)), value);
  }
  return out;
}

std::vector<VectorRecord> ReadVectorFile(const std::string& name) {
  std::ifstream in(DataPath(name));
  if (!in) throw std::runtime_error("cannot open " + name);
  std::vector<VectorRecord> out;
  VectorRecord current;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '#') continue;
    if (Trim(line).empty()) {
      // Several blank lines in a row add no empty records.
      if (!current.empty()) out.push_back(current);
      current.clear();
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // A name repeated within one record keeps its last value.
    current[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
  }
  // The last record may end at the end of the file without a blank line.
  if (!current.empty()) out.push_back(current);
  return out;
}

std::vector<uint8_t> PseudoRandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  // The standard fixes mt19937's sequence, so a seed gives the same bytes everywhere; each keeps
  // the low 8 bits of one output.
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/sarvo-test-XXXXXX";
  // mkdtemp overwrites the X characters in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = buf.data();
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure there instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

}  // namespace sarvo::test
