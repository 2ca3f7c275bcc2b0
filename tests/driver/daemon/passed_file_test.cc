// The image file a client passes by descriptor: only a regular file of a
// file system that stores data, open for reading and writing, is taken; a
// file of the kernel's own (proc, sysfs, cgroups...) is refused, as the
// daemon would write to it with root's rights behind the client's open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "driver/daemon/passed_file_system.h"
#include "driver/platform/memory_file.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

TEST(PassedFileSystem, OnlyFilesOfAStoringFileSystemAreTaken) {
  test::TempDir dir;
  const std::string image = dir.path() + "/image.svf";
  {
    const int made = open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(made, 0);
    close(made);
  }
  struct Case {
    const char* name;
    std::string path;
    NtStatus expected;
  };
  const Case cases[] = {
      {"a file of its own", image, STATUS_SUCCESS},
      // Regular and empty as a new image is; written to, the kernel checks
      // the writer's rights then (lowering this needs CAP_SYS_RESOURCE).
      {"proc", "/proc/self/oom_score_adj", STATUS_ACCESS_DENIED},
      {"proc, another entry", "/proc/self/coredump_filter", STATUS_ACCESS_DENIED},
      {"sysfs", "/sys/kernel/uevent_helper", STATUS_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = open(c.path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      // sysfs entries are writable by root only, and may be missing.
      std::printf("skipped %s: %s cannot be opened for writing here\n", c.name, c.path.c_str());
      continue;
    }
    CMemoryFileSystem by_path;
    CPassedFileSystem passed(fd, by_path);
    for (FileOpenMode mode : {FileOpenMode::kCreateNew, FileOpenMode::kOpenExisting}) {
      std::unique_ptr<IFile> file;
      const NtStatus status = passed.Open(c.path, mode, &file);
      EXPECT_EQ(status, c.expected) << static_cast<int>(mode);
      EXPECT_EQ(file != nullptr, status == STATUS_SUCCESS);
    }
  }
}

}  // namespace
}  // namespace sarvo
