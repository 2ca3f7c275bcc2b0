// sarvo-svf-demo: creates an SVF image in a folder, writes a text into it
// through the image's block I/O, reopens the image with its password, reads
// the text back, and checks the raw file for the plaintext.
//
// usage: sarvo-svf-demo [folder]   (default: a new folder under /tmp)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/crypto/md5.h"
#include "driver/format/svf_image.h"

namespace {

int Fail(const char* what, sarvo::NtStatus status) {
  std::fprintf(stderr, "sarvo-svf-demo: %s failed: 0x%08X\n", what, status);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sarvo;
  std::string folder;
  if (argc > 1) {
    folder = argv[1];
  } else {
    char tmpl[] = "/tmp/sarvo-demo-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    folder = tmpl;
  }
  const std::string path = folder + "/demo.svf";

  // The demo's password; a real user types it. Only its key is used.
  uint8_t key[kPasswordKeySize];
  DerivePasswordKey(u"demo password", key);

  const uint64_t size = 8 * 1024 * 1024;
  {
    CSVFImage image(PosixFileSystem());
    NtStatus s = image.Create(path, key, sizeof(key), size);
    if (s != STATUS_SUCCESS) return Fail("create", s);
  }
  std::printf("created %s: virtual size %llu bytes\n", path.c_str(),
              static_cast<unsigned long long>(size));

  const std::string text =
      "Sarvo demo: this sentence is stored only in encrypted form.";
  std::vector<uint8_t> sector(4096, 0);
  std::memcpy(sector.data(), text.data(), text.size());
  {
    CSVFImage image(PosixFileSystem());
    NtStatus s = image.Open(path, key, sizeof(key));
    if (s != STATUS_SUCCESS) return Fail("open", s);
    uint64_t done = 0;
    s = image.ReadOrWrite(false, sector.data(), 3 * 1024 * 1024, sector.size(),
                          &done);
    if (s != STATUS_SUCCESS) return Fail("write", s);
  }
  std::vector<uint8_t> back(sector.size());
  {
    CSVFImage image(PosixFileSystem());
    NtStatus s = image.Open(path, key, sizeof(key));
    if (s != STATUS_SUCCESS) return Fail("reopen", s);
    uint64_t done = 0;
    s = image.ReadOrWrite(true, back.data(), 3 * 1024 * 1024, back.size(), &done);
    if (s != STATUS_SUCCESS) return Fail("read", s);
  }
  if (back != sector) {
    std::fprintf(stderr, "sarvo-svf-demo: data read back differs\n");
    return 1;
  }
  std::printf("wrote and read back: \"%s\"\n", text.c_str());

  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    std::perror(path.c_str());
    return 1;
  }
  std::vector<uint8_t> raw;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) raw.insert(raw.end(), buf, buf + n);
  std::fclose(f);
  const std::string needle = "this sentence";
  bool found = std::search(raw.begin(), raw.end(), needle.begin(), needle.end()) != raw.end();
  std::printf("raw image %s is %zu bytes (grows on demand)\n", path.c_str(), raw.size());
  if (found) {
    std::printf("the raw image CONTAINS the plaintext: encryption failed\n");
    return 1;
  }
  std::printf("the raw image holds no plaintext of the written text\n");
  return 0;
}
