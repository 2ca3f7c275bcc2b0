#include "tools/sarvoctl/session.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "common/utf.h"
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
  if (!m_started || m_state.isOurs != 1 || m_state.needReboot != 0) return;
  const bool mounted = m_disks->AnythingMounted();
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
  return m_disks->Init(m_state.ready != 0);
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

CDiskInfoEx* CSession::FindDisk(const std::string& name) {
  std::string wanted = name;
  if (wanted.rfind("/dev/", 0) == 0) wanted = wanted.substr(5);
  char resolved[PATH_MAX];
  const std::string real = realpath(name.c_str(), resolved) ? resolved : name;
  for (const auto& disk : m_disks->disks()) {
    if (!disk->record.isSvf && Utf16ToUtf8(disk->record.diskName) == wanted) return disk.get();
    if (disk->record.isSvf && (Utf16ToUtf8(disk->record.imagePath) == name ||
                               Utf16ToUtf8(disk->record.imagePath) == real)) {
      return disk.get();
    }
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
