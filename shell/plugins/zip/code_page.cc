/*
 * Converts names to UTF-8 with iconv and picks the code page to read them in. Each call opens and
 * closes its own descriptor, so no conversion state passes between calls.
 */
#include "shell/plugins/zip/code_page.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>

#include "nwk/trusted_env.h"

namespace sarvo::shell {

namespace {

bool KnownCodePage(const std::string& name) {
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(cd);
  return true;
}

}  // namespace

std::string ZipCodePageFromEnvironment() {
  const char* value = nwk::TrustedGetenv("SARVO_ZIP_CODEPAGE");
  if (value != nullptr && *value != '\0' && KnownCodePage(value)) return value;
  return kDefaultZipCodePage;
}

bool CodePageToUtf8(const std::string& bytes, const std::string& code_page, std::string* out) {
  iconv_t cd = iconv_open("UTF-8", code_page.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out->clear();
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char buffer[256];
  while (in_left > 0) {
    char* o = buffer;
    size_t o_left = sizeof(buffer);
    size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out->append(buffer, sizeof(buffer) - o_left);
    if (r == static_cast<size_t>(-1)) {
      // E2BIG only means buffer is full: iconv has already advanced in and in_left, so the next
      // round goes on from there with an empty buffer.
      if (errno == E2BIG) continue;
      // Undefined or cut-off sequence: one replacement character per byte.
      out->append("\xEF\xBF\xBD");
      ++in;
      --in_left;
      // Back to the initial shift state, so the byte after the bad one starts afresh.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  char* o = buffer;
  size_t o_left = sizeof(buffer);
  // A null input flushes what a stateful conversion still holds.
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out->append(buffer, sizeof(buffer) - o_left);
  iconv_close(cd);
  return true;
}

}  // namespace sarvo::shell
