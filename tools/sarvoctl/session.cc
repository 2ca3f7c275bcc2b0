#include "tools/sarvoctl/session.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/utf.h"
#include "plugin/disk/disk_enum.h"
#include "plugin/disk/sysfs.h"
#include "plugin/driver_client.h"

namespace sarvo::cli {

CSession::CSession(const PluginSettings& settings)
    : m_settings(settings),
      m_driver(std::make_unique<CDriverManager>(settings, EmbeddedDriverImage())),
      m_disks(std::make_unique<CDiskManager>(settings)) {
  // Listing changes nothing: plain partitions get a letter (and a mount)
  // only from a command that asks for one.
  m_disks->SetMapPlainVolumes(false);
}

CSession::~CSession() {
  m_disks->WaitForFormats();
  // A person never installed or started the daemon as its own (see
  // EnsureDriver): it is left as it is.
  if (geteuid() != 0) return;
  if (!m_started || m_state.isOurs != 1 || m_state.needReboot != 0) return;
  // Stopping the daemon unmounts by force whatever it serves: it stops only
  // when the listing worked, found nothing, and the daemon confirms it.
  const bool mounted = !m_listed || m_disks->AnythingMounted() || !DaemonIdle();
  if (m_state.ready == 0) {
    // Installed by this run: it stays only while it serves a mount (its
    // service then marked for deletion, for the next run to pick up).
    m_driver->UninstallDriver(!mounted);
  } else if (m_state.deleteFlag != 0 && !mounted) {
    // Left running by an earlier run for its mounts, which are gone now.
    m_driver->UninstallDriver(true);
  }
  // A daemon someone else installed and runs is left as it is.
}

nwk::HRESULT CSession::Start() {
  nwk::HRESULT hr = EnsureDriver(m_driver.get(), &m_state);
  if (hr != nwk::S_OK) return hr;
  m_started = true;
  CDriverClient client(m_settings.control_socket);
  if (client.Open() != nwk::S_OK) return kErrorDriverNotReady;
  // Mounts of earlier runs are asked of the daemon whenever it was running.
  hr = m_disks->Init(m_state.ready != 0);
  m_listed = hr == nwk::S_OK;
  return hr;
}

bool CSession::DaemonIdle() {
  CDriverClient client(m_settings.control_socket);
  if (client.Open() != nwk::S_OK) return true;  // not running: nothing to stop
  if (!client.QueryCanUnload()) return false;
  std::vector<SvfInfoEntry> images;
  if (client.GetAllSvfInfos(&images) != nwk::S_OK || !images.empty()) return false;
  for (const auto& disk : m_disks->disks()) {
    if (disk->record.isSvf) continue;
    CDriverClient one(m_settings.control_socket);
    std::vector<MountedPartEntry> parts;
    if (one.Open() != nwk::S_OK ||
        one.SetTarget(Utf8ToUtf16(disk->DevicePath()), nullptr, 0) != nwk::S_OK ||
        one.QueryMountedPart(&parts) != nwk::S_OK || !parts.empty()) {
      return false;
    }
  }
  return true;
}

void CSession::FormatInForeground() {
  CDiskManager* disks = m_disks.get();
  const std::string type = NewVolumeFileSystem(m_settings);
  disks->SetFormatter([disks, type](char16_t letter) {
    std::fprintf(stderr, "Formatting %c: as %s ...", static_cast<char>(letter), type.c_str());
    std::fflush(stderr);
    const auto start = std::chrono::steady_clock::now();
    nwk::HRESULT hr = disks->space().FormatVolume(letter, type, "");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (hr == nwk::S_OK) {
      std::fprintf(stderr, " done (%.1f s), mounted at %s\n", seconds,
                   disks->space().MountPoint(letter).c_str());
    } else {
      std::fprintf(stderr, " failed (0x%08X)\n", static_cast<unsigned>(hr));
    }
    return hr;
  });
}

std::string CSession::DiskName(const CDiskInfoEx& disk) {
  return disk.record.isSvf ? Utf16ToUtf8(disk.record.imagePath)
                           : Utf16ToUtf8(disk.record.diskName);
}

namespace {

// The same file (device and inode) for two paths that both exist.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat x {}, y {};
  return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

// The serial number of the USB device (or other bus device) a disk sits on.
std::string DiskSerial(const PluginSettings& settings, const std::string& name) {
  std::string dir = RealPath(settings.sys_root + "/block/" + name + "/device");
  const std::string top = RealPath(settings.sys_root + "/devices");
  while (!dir.empty() && dir.size() > top.size() && dir.rfind(top, 0) == 0) {
    const std::string serial = ReadAttribute(dir + "/serial");
    if (!serial.empty()) return serial;
    dir = dir.substr(0, dir.rfind('/'));
  }
  return "";
}

}  // namespace

std::string CSession::StableName(const CDiskInfoEx& disk) const {
  if (disk.record.isSvf) return Utf16ToUtf8(disk.record.imagePath);
  const std::string name = Utf16ToUtf8(disk.record.diskName);
  const std::string image = EmulatedDiskImage(m_settings, name);
  if (!image.empty()) return image;
  // The disk's link in /dev/disk/by-id (a USB one first), else its serial.
  const std::string device = RealPath(m_settings.dev_root + "/" + name);
  std::string best;
  DIR* dir = opendir((m_settings.dev_root + "/disk/by-id").c_str());
  if (dir != nullptr) {
    while (const dirent* entry = readdir(dir)) {
      const std::string link = entry->d_name;
      if (link[0] == '.' || link.find("-part") != std::string::npos) continue;
      if (device.empty() || RealPath(m_settings.dev_root + "/disk/by-id/" + link) != device) continue;
      const bool usb = link.rfind("usb-", 0) == 0;
      if (best.empty() || (usb && best.rfind("usb-", 0) != 0) ||
          (usb == (best.rfind("usb-", 0) == 0) && link < best)) {
        best = link;
      }
    }
    closedir(dir);
  }
  if (!best.empty()) return best;
  const std::string serial = DiskSerial(m_settings, name);
  return serial.empty() ? "" : "serial:" + serial;
}

CDiskInfoEx* CSession::FindDisk(const std::string& name) {
  std::string wanted = name;
  if (wanted.rfind("/dev/", 0) == 0) {
    // /dev/sdb, or a link to it (/dev/disk/by-id/...).
    const std::string real = RealPath(name);
    wanted = real.rfind("/dev/", 0) == 0 ? real.substr(5) : wanted.substr(5);
  }
  for (const auto& disk : m_disks->disks()) {
    if (!disk->record.isSvf && Utf16ToUtf8(disk->record.diskName) == wanted) return disk.get();
  }
  // A stable name: an image's path (also spelt another way), a stick's
  // by-id name or serial.
  for (const auto& disk : m_disks->disks()) {
    const std::string stable = StableName(*disk);
    if (stable.empty()) continue;
    if (stable == name || (stable[0] == '/' && SameFile(stable, name))) return disk.get();
  }
  return nullptr;
}

bool CSession::FindVolume(const std::string& spec, CDiskInfoEx** disk, size_t* index) {
  size_t colon = spec.rfind(':');
  if (colon == std::string::npos || colon + 1 >= spec.size()) return false;
  char* end = nullptr;
  unsigned long number = std::strtoul(spec.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || number == 0) return false;
  CDiskInfoEx* found = FindDisk(spec.substr(0, colon));
  if (found == nullptr || number > found->parts.volumes.size()) return false;
  *disk = found;
  *index = number - 1;
  return true;
}

}  // namespace sarvo::cli
