/*
 * Reads single-line text attributes and resolves paths for the disk code, reporting failure as an
 * empty string or false, so a missing file and a blank one look the same.
 */
#include "plugin/disk/sysfs.h"

#include <climits>
#include <cstdlib>
#include <fstream>

namespace sarvo {

std::string ReadAttribute(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

bool ReadNumberAttribute(const std::string& path, uint64_t* value) {
  const std::string text = ReadAttribute(path);
  if (text.empty()) return false;
  char* end = nullptr;
  *value = std::strtoull(text.c_str(), &end, 10);
  // The whole text must be digits: "123abc" fails here, but by then *value already holds 123.
  return end != nullptr && *end == '\0';
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return "";
  return resolved;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace sarvo
