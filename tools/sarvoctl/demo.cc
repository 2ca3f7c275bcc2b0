// sarvoctl demo: Sarvo at work on an emulated stick, with a daemon and
// folders of its own, ending with a check of the raw image.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <fstream>

#include "common/utf.h"
#include "driver/platform/loop_device.h"
#include "driver/platform/volume_probe.h"
#include "nwk/secure_path.h"
#include "plugin/disk/disk_enum.h"
#include "tools/sarvoctl/cli_util.h"
#include "tools/sarvoctl/commands.h"
#include "tools/sarvoctl/session.h"

namespace sarvo::cli {

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kStickSize = 128 * kMiB;
constexpr uint64_t kPartitionSize = 64 * kMiB;
constexpr int kFiles = 3;

// Gives two hex digits per random byte, so 16 bytes make 32 digits and 0x3f becomes "3f". When
// getrandom delivers fewer bytes than asked, the result is empty.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (getrandom(raw.data(), bytes, 0) != static_cast<ssize_t>(bytes)) return "";
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : raw) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  // The raw bytes determine the digits, which can be a password. The returned string is the
  // caller's to wipe.
  Wipe(&raw);
  return hex;
}

// The flush comes before the state is tested, so a write error such as a full volume shows in the
// result instead of being lost when the stream closes.
bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// A file that cannot be opened reads as empty, which the comparisons in RunDemo see as a
// difference.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// How many of the markers appear in the file, read in pieces that overlap
// by a marker's length.
int CountMarkers(const std::string& path, const std::vector<std::string>& markers,
                 uint64_t* scanned) {
  // -1 sets a file that could not be opened apart from a count of 0; errno is still open's for the
  // caller.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t longest = 0;
  for (const std::string& m : markers) longest = std::max(longest, m.size());
  std::vector<bool> found(markers.size(), false);
  std::string window;
  std::vector<char> buffer(4 * kMiB);
  *scanned = 0;
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    *scanned += static_cast<uint64_t>(n);
    window.append(buffer.data(), static_cast<size_t>(n));
    for (size_t i = 0; i < markers.size(); ++i) {
      // A flag per marker, not a tally: each text repeats its marker many times, and the kept tail
      // is searched again with the next piece.
      if (window.find(markers[i]) != std::string::npos) found[i] = true;
    }
    // Keeping the longest marker's length is enough for one cut by a read boundary: of 44 bytes,
    // 10 may end one piece and 34 begin the next. It also bounds the window to one buffer plus
    // that tail.
    if (window.size() > longest) window.erase(0, window.size() - longest);
  }
  close(fd);
  int count = 0;
  for (bool f : found) count += f ? 1 : 0;
  return count;
}

// Flushed so the heading shows before a slow step begins, and ahead of its error text when
// standard output is redirected.
int Step(const char* text) {
  std::printf("==> %s\n", text);
  std::fflush(stdout);
  return 0;
}

}  // namespace

// Prepares a folder and a blank image, attaches the image as a disk, and does the encrypted work
// inside a session. The image is scanned only after the session has ended, the stick is detached
// and the earlier steps succeeded. Failures return a nonzero code.
int RunDemo(const std::vector<std::string>& args, const PluginSettings& base) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "sarvoctl demo: needs root (it attaches loop devices and mounts).\n");
    return Fail(0xE0030100);
  }
  if (!LoopDevicesAvailable()) {
    std::fprintf(stderr, "sarvoctl demo: loop devices are not available here.\n");
    return 1;
  }
  std::string dir;
  // The last --dir wins; one without a value after it is not taken.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--dir") dir = args[i + 1];
  }
  if (dir.empty()) {
    // mkdtemp replaces the X's in place, so the pattern must be a writable array. The new folder
    // is open to its owner alone.
    char pattern[] = "/tmp/sarvo-demo-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return Fail(nwk::HresultFromErrno(errno));
    dir = pattern;
  } else {
    // Made absolute so the socket, state and image paths built from it do not depend on a
    // process's working directory.
    if (dir[0] != '/') {
      char cwd[PATH_MAX];
      if (getcwd(cwd, sizeof(cwd)) == nullptr) return Fail(nwk::HresultFromErrno(errno));
      dir = std::string(cwd) + "/" + dir;
    }
    // An existing folder is accepted and goes through the check below; missing parents are not
    // created.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(nwk::HresultFromErrno(errno));
    }
    // Root writes the image, the daemon and its folders in there: a folder
    // anyone else can change (theirs, or one above it) could hold a link
    // where the image goes, and root would truncate whatever it names.
    std::string why;
    if (!nwk::IsTrustedPath(dir, nwk::TrustedKind::kFolder, &why)) {
      std::fprintf(stderr, "sarvoctl demo: %s is not a folder only root can change (%s).\n",
                   dir.c_str(), why.c_str());
      return Fail(nwk::HresultFromErrno(EACCES));
    }
  }
  // Only this copy is redirected into the demo folder; the other settings stay as the caller gave
  // them.
  PluginSettings settings = base;
  settings.control_socket = dir + "/control";
  settings.state_dir = dir + "/state";
  settings.drives_root = dir + "/drives";
  settings.driver_dir = dir + "/lib";
  settings.emulated_dir = dir + "/emulated";
  std::printf("Sarvo demo in %s\n", dir.c_str());

  Step("Plugging in an emulated USB stick");
  const std::string image = dir + "/stick.img";
  {
    // O_TRUNC drops an earlier run's contents, and ftruncate then extends the empty file to 128
    // MiB that read as zeros.
    int fd = open(image.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(kStickSize)) != 0) {
      if (fd >= 0) close(fd);
      return Fail(nwk::HresultFromErrno(errno));
    }
    close(fd);
  }
  std::string disk_name;
  nwk::HRESULT hr = AttachEmulatedDisk(settings, image, &disk_name);
  if (hr != nwk::S_OK) return Fail(static_cast<uint32_t>(hr));
  std::printf("    %s: %s backed by %s\n", disk_name.c_str(), FormatSize(kStickSize).c_str(),
              image.c_str());

  int result = 1;
  // Declared outside the session's scope because the scan needs the markers after the session is
  // gone.
  std::vector<std::string> markers;
  {
    CSession session(settings);
    Step("Starting the daemon");
    hr = session.Start();
    if (hr != nwk::S_OK) {
      DetachEmulatedDisk(settings, disk_name);
      return Fail(static_cast<uint32_t>(hr));
    }
    session.FormatInForeground();
    CDiskManager& disks = session.disks();
    // Held for the whole run, as the disk pointer and its volume list are used throughout.
    // Declared after the session, it is released before the session is destroyed.
    std::lock_guard<std::recursive_mutex> guard(disks.lock());
    CDiskInfoEx* disk = session.FindDisk(disk_name);
    std::u16string password = Utf8ToUtf16(RandomHex(16));  // never shown
    // A lambda, so that its early returns still reach the wiping of the password and the detaching
    // of the stick.
    auto run = [&]() -> int {
      if (disk == nullptr) return Fail(0xE0030019);
      Step("Converting it into an encrypted disk");
      nwk::HRESULT r = disks.InitCryptDisk(disk);
      if (r != nwk::S_OK) return Fail(static_cast<uint32_t>(r));
      // The conversion changes the layout, so the volumes are read again. The first must be free
      // space; its start then identifies the partition in the later calls.
      disk->RefreshPartInfos(false);
      if (disk->parts.volumes.empty() || disk->parts.volumes[0].kind != kVolumeFree) {
        return Fail(0xE003000A);
      }
      const uint64_t start = disk->parts.volumes[0].start;
      Step("Adding an encrypted partition of 64 MiB (random password), mounting and formatting it");
      r = disks.AddPartiton(disk, start, true, kPartitionSize, password, true);
      if (r != nwk::S_OK) return Fail(static_cast<uint32_t>(r));
      auto it = disk->mounted.find(start);
      if (it == disk->mounted.end() || it->second == 0) return Fail(0xE0030000);
      char16_t letter = it->second;
      std::string mount = disks.space().MountPoint(letter);
      // The manager's record alone is not enough: without a real mount the files would land in a
      // plain folder.
      if (!IsMountPoint(mount)) return Fail(0xE0030000);
      std::printf("    mounted as %c: at %s\n", static_cast<char>(letter), mount.c_str());

      Step("Writing files");
      std::vector<std::string> contents;
      for (int i = 0; i < kFiles; ++i) {
        // With 12 random bytes a marker is 44 characters that will not occur in the image by
        // chance. It is recorded before the write, so the scan looks for it.
        markers.push_back("Sarvo demo secret " + std::to_string(i + 1) + " " + RandomHex(12));
        std::string text;
        while (text.size() < 64 * 1024) text += markers.back() + "\n";
        contents.push_back(text);
        const std::string path = mount + "/file" + std::to_string(i + 1) + ".txt";
        if (!WriteText(path, text)) return Fail(nwk::HresultFromErrno(errno));
        std::printf("    %s (%zu bytes)\n", path.c_str(), text.size());
      }
      for (int i = 0; i < kFiles; ++i) {
        if (ReadText(mount + "/file" + std::to_string(i + 1) + ".txt") != contents[i]) {
          std::fprintf(stderr, "sarvoctl demo: file %d reads back differently\n", i + 1);
          return 1;
        }
      }
      std::printf("    read back: identical\n");

      Step("Unmounting, mounting again with the same password, checking the files");
      // The first read back may be served from the cache; after an unmount the files have to come
      // from the encrypted volume.
      r = disks.UnmountPartition(disk, start);
      if (r != nwk::S_OK) return Fail(static_cast<uint32_t>(r));
      // The same letter is asked for again, so the mount path found earlier still applies.
      r = disks.MountPartition(disk, password, start, letter, false);
      if (r != nwk::S_OK) return Fail(static_cast<uint32_t>(r));
      for (int i = 0; i < kFiles; ++i) {
        if (ReadText(mount + "/file" + std::to_string(i + 1) + ".txt") != contents[i]) {
          std::fprintf(stderr, "sarvoctl demo: file %d did not survive the remount\n", i + 1);
          return 1;
        }
      }
      std::printf("    all %d files intact\n", kFiles);
      Step("A wrong password is refused");
      r = disks.UnmountPartition(disk, start);
      if (r != nwk::S_OK) return Fail(static_cast<uint32_t>(r));
      r = disks.MountPartition(disk, u"not the password", start, letter, false);
      std::printf("    %s\n", r == nwk::S_OK ? "ACCEPTED (wrong)" : "refused");
      if (r == nwk::S_OK) return 1;
      return 0;
    };
    result = run();
    Wipe(&password);
  }
  // The session has stopped the daemon; the stick is pulled out.
  DetachEmulatedDisk(settings, disk_name);
  // After a failed run the markers may be missing or unwritten, and finding none would prove
  // nothing.
  if (result != 0) return result;

  Step("Scanning the raw image for the written text");
  uint64_t scanned = 0;
  // Reads the backing file directly, below the encryption.
  const int found = CountMarkers(image, markers, &scanned);
  if (found < 0) return Fail(nwk::HresultFromErrno(errno));
  std::printf("    raw image: %s (%s scanned)\n", image.c_str(), FormatSize(scanned).c_str());
  if (found != 0) {
    std::printf("    %d of %d written texts found in the raw image: NOT encrypted\n", found, kFiles);
    return 1;
  }
  std::printf("    none of the %d written texts appears in it: the raw image holds no plaintext\n",
              kFiles);
  std::printf("The raw image stays at %s\n", image.c_str());
  return 0;
}

}  // namespace sarvo::cli
