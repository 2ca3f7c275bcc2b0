// POSIX files that bypass the host's page cache: aligned transfers go
// straight to the medium, everything else still works through the cache,
// and both views of the file always agree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/platform/file.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

constexpr size_t kSize = 256 * 1024;

// Pages of the file's first bytes held in the host's page cache.
size_t CachedPages(const std::string& path, size_t bytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SIZE_MAX;
  void* map = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return SIZE_MAX;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((bytes + page - 1) / page);
  size_t cached = SIZE_MAX;
  if (mincore(map, bytes, resident.data()) == 0) {
    cached = 0;
    for (unsigned char r : resident) cached += r & 1;
  }
  munmap(map, bytes);
  return cached;
}

// Drops the file's clean pages from the host's page cache.
void DropCache(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fdatasync(fd), 0);
  EXPECT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  close(fd);
}

// The file as another program reads it.
std::vector<uint8_t> Contents(const std::string& path) {
  std::vector<uint8_t> bytes(kSize);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(kSize));
  close(fd);
  return bytes;
}

struct AlignedBuffer {
  explicit AlignedBuffer(size_t n) {
    void* p = nullptr;
    EXPECT_EQ(posix_memalign(&p, 4096, n + 4096), 0);
    data.reset(static_cast<uint8_t*>(p));
  }
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> data;
};

class PosixFileDirect : public ::testing::Test {
 protected:
  void SetUp() override {
    m_path = m_dir.path() + "/image";
    ASSERT_EQ(PosixFileSystem().Open(m_path, FileOpenMode::kCreateNew, &m_file), STATUS_SUCCESS);
    ASSERT_EQ(m_file->SetSize(kSize), STATUS_SUCCESS);
    if (!m_file->BypassCache(512)) {
      GTEST_SKIP() << "the file system under " << m_dir.path() << " takes no direct I/O";
    }
  }
  test::TempDir m_dir;
  std::string m_path;
  std::unique_ptr<IFile> m_file;
};

TEST_F(PosixFileDirect, AlignedTransfersBypassTheCacheAndOthersStillWork) {
  // Each case writes at an offset through a buffer at some misalignment,
  // then the whole file must read back as written, through the file and as
  // another program sees it; aligned writes leave nothing cached.
  struct Case {
    const char* what;
    uint64_t offset;
    size_t length;
    size_t buffer_shift;  // bytes past an aligned address
    bool bypasses;
  };
  const Case cases[] = {
      {"aligned", 64 * 1024, 64 * 1024, 0, true},
      {"buffer not aligned", 8192, 4096, 8, true},
      {"one sector", 512, 512, 0, true},
      {"offset not aligned", 130 * 1024 + 100, 1000, 0, false},
      {"length not aligned", 200 * 1024, 700, 0, false},
  };
  std::vector<uint8_t> expected(kSize, 0);
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DropCache(m_path);
    const std::vector<uint8_t> data = test::PseudoRandomBytes(c.length, seed++);
    AlignedBuffer buffer(c.length);
    uint8_t* p = buffer.data.get() + c.buffer_shift;
    std::memcpy(p, data.data(), c.length);
    size_t done = 0;
    ASSERT_EQ(m_file->WriteAt(c.offset, p, c.length, &done), STATUS_SUCCESS);
    ASSERT_EQ(done, c.length);
    std::memcpy(expected.data() + c.offset, data.data(), c.length);
    if (c.bypasses) {
      EXPECT_EQ(CachedPages(m_path, kSize), 0u) << "a direct write left pages in the cache";
    }
    EXPECT_EQ(Contents(m_path), expected);
    // Read back through the file: aligned (direct) and at odd places.
    AlignedBuffer back(kSize);
    ASSERT_EQ(m_file->ReadAt(0, back.data.get(), kSize, &done), STATUS_SUCCESS);
    ASSERT_EQ(done, kSize);
    EXPECT_EQ(std::memcmp(back.data.get(), expected.data(), kSize), 0);
    ASSERT_EQ(m_file->ReadAt(c.offset, back.data.get() + 3, c.length, &done), STATUS_SUCCESS);
    ASSERT_EQ(done, c.length);
    EXPECT_EQ(std::memcmp(back.data.get() + 3, data.data(), c.length), 0);
  }
  EXPECT_EQ(m_file->Flush(), STATUS_SUCCESS);
}

TEST_F(PosixFileDirect, ReadsEndAtTheEndOfTheFileAndWritesGrowIt) {
  // A file whose size is not aligned: a direct read over its end stops
  // there; an aligned write past the end grows the file.
  ASSERT_EQ(m_file->SetSize(kSize - 100), STATUS_SUCCESS);
  AlignedBuffer back(8192);
  size_t done = 0;
  ASSERT_EQ(m_file->ReadAt(kSize - 4096, back.data.get(), 8192, &done), STATUS_SUCCESS);
  EXPECT_EQ(done, 4096u - 100);
  const std::vector<uint8_t> data = test::PseudoRandomBytes(8192, 9);
  ASSERT_EQ(m_file->WriteAt(kSize + 4096, data.data(), data.size(), &done), STATUS_SUCCESS);
  EXPECT_EQ(done, data.size());
  uint64_t size = 0;
  ASSERT_EQ(m_file->GetSize(&size), STATUS_SUCCESS);
  EXPECT_EQ(size, kSize + 4096 + data.size());
  ASSERT_EQ(m_file->ReadAt(kSize + 4096, back.data.get(), 8192, &done), STATUS_SUCCESS);
  EXPECT_EQ(done, data.size());
  EXPECT_EQ(std::memcmp(back.data.get(), data.data(), data.size()), 0);
}

TEST(PosixFileDirectRefused, AGranularityFinerThanTheFileSystemsIsRefused) {
  test::TempDir dir;
  std::unique_ptr<IFile> file;
  ASSERT_EQ(PosixFileSystem().Open(dir.path() + "/f", FileOpenMode::kCreateNew, &file),
            STATUS_SUCCESS);
  EXPECT_FALSE(file->BypassCache(0));
  EXPECT_FALSE(file->BypassCache(1)) << "no file system does direct I/O by the byte";
  // Refused, the file still works as before.
  size_t done = 0;
  ASSERT_EQ(file->WriteAt(3, "abc", 3, &done), STATUS_SUCCESS);
  char back[3];
  ASSERT_EQ(file->ReadAt(3, back, 3, &done), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(back, "abc", 3), 0);
}

}  // namespace
}  // namespace sarvo
