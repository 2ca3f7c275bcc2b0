#include "tools/sarvoctl/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

#include "common/utf.h"
#include "driver/platform/run_program.h"
#include "driver/platform/volume_probe.h"
#include "plugin/driver_client.h"
#include "plugin/disk/disk_enum.h"
#include "plugin/error_info.h"
#include "tools/sarvoctl/cli_util.h"
#include "tools/sarvoctl/session.h"

namespace sarvo::cli {

namespace {

using nwk::HRESULT;

constexpr uint32_t kErrorPartitionSize = 0xE0030008;
constexpr uint32_t kErrorCancelled = 0x80004004;
constexpr uint64_t kMiB = 1048576;

struct Context {
  Options options;
  PluginSettings settings;
  CSession* session = nullptr;
  CPasswordSource passwords;
};

// Flags and positional arguments of one command.
class CArgParser {
 public:
  CArgParser(const std::vector<std::string>& args, std::vector<std::string> flags,
             std::vector<std::string> valued) {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
        std::string name = a, value;
        bool inline_value = false;
        size_t eq = a.find('=');
        if (eq != std::string::npos) {
          name = a.substr(0, eq);
          value = a.substr(eq + 1);
          inline_value = true;
        }
        if (std::find(flags.begin(), flags.end(), name) != flags.end() && !inline_value) {
          m_flags[name] = "";
        } else if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
          if (!inline_value) {
            if (i + 1 >= args.size()) {
              m_error = name + " needs a value";
              return;
            }
            value = args[++i];
          }
          m_flags[name] = value;
        } else {
          m_error = "unknown option " + name;
          return;
        }
      } else {
        m_positional.push_back(a);
      }
    }
  }
  bool ok() const { return m_error.empty(); }
  const std::string& error() const { return m_error; }
  bool Has(const std::string& name) const { return m_flags.count(name) != 0; }
  std::string Value(const std::string& name) const {
    auto it = m_flags.find(name);
    return it == m_flags.end() ? "" : it->second;
  }
  const std::vector<std::string>& positional() const { return m_positional; }

 private:
  std::map<std::string, std::string> m_flags;
  std::vector<std::string> m_positional;
  std::string m_error;
};

struct Command {
  const char* name;
  const char* usage;
  const char* help;
  bool session;  // needs the daemon and the disk list
  std::vector<std::string> flags;
  std::vector<std::string> valued;
  size_t min_args;
  size_t max_args;
  std::function<int(Context&, const CArgParser&)> run;
};

std::string Text(uint32_t code) {
  const std::string raw = Utf16ToUtf8(GetErrorInfo(code, SystemLanguageIsChinese()));
  std::string text;
  for (char c : raw) {
    if (c != '\r') text.push_back(c);  // line breaks of the texts are CR LF
  }
  return text;
}

int Usage(const Command& command, const std::string& problem) {
  std::fprintf(stderr, "sarvoctl %s: %s\nusage: sarvoctl %s\n(see sarvoctl %s --help)\n",
               command.name, problem.c_str(), command.usage, command.name);
  return 2;
}

std::string Letter(char16_t letter) { return letter ? std::string(1, static_cast<char>(letter)) : ""; }

// The letter a volume is reachable under (its own, or where it is mounted).
char16_t VolumeLetter(const CDiskInfoEx& disk, const VolumeRecord& volume) {
  if (volume.kind != kVolumeCrypted) return volume.letter;
  auto it = disk.mounted.find(volume.start);
  return it == disk.mounted.end() ? 0 : it->second;
}

const char* KindName(uint32_t kind) {
  switch (kind) {
    case kVolumeNormal: return "plain";
    case kVolumeCrypted: return "encrypted";
    case kVolumeFree: return "free";
    default: return "unreadable";
  }
}

bool ParseLetter(const std::string& text, char16_t* letter) {
  if (text.size() != 1 && !(text.size() == 2 && text[1] == ':')) return false;
  char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  if (c < 'A' || c > 'Z') return false;
  *letter = static_cast<char16_t>(c);
  return true;
}

std::string DiskLabel(const CDiskInfoEx& disk) {
  return CSession::DiskName(disk) + " (" + Utf16ToUtf8(disk.record.displayName) + ", " +
         FormatSize(disk.record.size) + ")";
}

bool ConfirmOrYes(const Context& ctx, const std::string& question) {
  if (ctx.options.yes) return true;
  if (Confirm(question)) return true;
  std::fprintf(stderr, "sarvoctl: not confirmed; nothing was changed (use --yes to skip the question)\n");
  return false;
}

CDiskInfoEx* NeedDisk(Context& ctx, const std::string& name) {
  CDiskInfoEx* disk = ctx.session->FindDisk(name);
  if (disk == nullptr) std::fprintf(stderr, "sarvoctl: no disk named %s (see sarvoctl list)\n", name.c_str());
  return disk;
}

bool NeedVolume(Context& ctx, const std::string& spec, CDiskInfoEx** disk, size_t* index) {
  if (ctx.session->FindVolume(spec, disk, index)) return true;
  std::fprintf(stderr, "sarvoctl: no volume %s (volumes are DISK:N, see sarvoctl list)\n",
               spec.c_str());
  return false;
}

int Done(HRESULT hr) { return hr == nwk::S_OK ? 0 : Fail(static_cast<uint32_t>(hr)); }

// list

void PrintJson(Context& ctx) {
  CDiskManager& disks = ctx.session->disks();
  std::string out = "{\"disks\":[";
  bool first_disk = true;
  for (const auto& disk : disks.disks()) {
    if (!first_disk) out += ",";
    first_disk = false;
    const DiskRecord& r = disk->record;
    out += "{\"disk\":" + JsonString(CSession::DiskName(*disk));
    out += ",\"device\":" +
           (r.isSvf ? std::string("null") : JsonString(DiskDevicePath(ctx.settings, r.diskName)));
    out += ",\"name\":" + JsonString(Utf16ToUtf8(r.displayName));
    out += ",\"size\":" + std::to_string(r.size);
    out += std::string(",\"svf\":") + (r.isSvf ? "true" : "false");
    out += std::string(",\"removable\":") + (r.isFixed ? "false" : "true");
    out += std::string(",\"local\":") + (r.isLocal ? "true" : "false");
    out += std::string(",\"encrypted\":") + (disk->parts.isCrypted ? "true" : "false");
    out += ",\"image\":" + (r.isSvf ? JsonString(Utf16ToUtf8(r.imagePath)) : std::string("null"));
    out += ",\"volumes\":[";
    for (size_t i = 0; i < disk->parts.volumes.size(); ++i) {
      const VolumeRecord& v = disk->parts.volumes[i];
      const char16_t letter = VolumeLetter(*disk, v);
      const std::string mount = letter ? disks.space().MountPoint(letter) : "";
      if (i) out += ",";
      out += "{\"volume\":" + JsonString(CSession::DiskName(*disk) + ":" + std::to_string(i + 1));
      out += ",\"kind\":" + JsonString(KindName(v.kind));
      out += ",\"start\":" + std::to_string(v.start);
      out += ",\"size\":" + std::to_string(v.size);
      out += ",\"label\":" + JsonString(Utf16ToUtf8(v.label));
      out += ",\"letter\":" + (letter ? JsonString(Letter(letter)) : std::string("null"));
      out += ",\"mountPoint\":" +
             (letter && IsMountPoint(mount) ? JsonString(mount) : std::string("null"));
      out += "}";
    }
    out += "]}";
  }
  out += "]}\n";
  std::fputs(out.c_str(), stdout);
}

int CmdList(Context& ctx, const CArgParser& args) {
  if (args.Has("--json") || ctx.options.json) {
    PrintJson(ctx);
    return 0;
  }
  CDiskManager& disks = ctx.session->disks();
  if (disks.disks().empty()) {
    std::printf("No disk found. Plug in a USB stick, or make one with sarvoctl stick-create.\n");
    return 0;
  }
  for (const auto& disk : disks.disks()) {
    const DiskRecord& r = disk->record;
    std::printf("%s  %s  %s  %s%s\n", CSession::DiskName(*disk).c_str(),
                Utf16ToUtf8(r.displayName).c_str(), FormatSize(r.size).c_str(),
                r.isSvf ? "image" : (r.isFixed ? "fixed" : "removable"),
                disk->parts.isCrypted && !r.isSvf ? ", encrypted disk" : "");
    for (size_t i = 0; i < disk->parts.volumes.size(); ++i) {
      const VolumeRecord& v = disk->parts.volumes[i];
      const char16_t letter = VolumeLetter(*disk, v);
      std::string where;
      if (letter) {
        const std::string mount = disks.space().MountPoint(letter);
        where.append("  ").append(Letter(letter)).append(":");
        if (IsMountPoint(mount)) where.append("  ").append(mount);
      }
      std::string label;
      if (!v.label.empty()) label.append("\"").append(Utf16ToUtf8(v.label)).append("\"");
      std::printf("  %s:%zu  %-10s %10s  %s%s\n", CSession::DiskName(*disk).c_str(), i + 1,
                  KindName(v.kind), FormatSize(v.size).c_str(), label.c_str(), where.c_str());
    }
  }
  return 0;
}

// disk commands

int CmdConvert(Context& ctx, const CArgParser& args) {
  CDiskInfoEx* disk = NeedDisk(ctx, args.positional()[0]);
  if (disk == nullptr || disk->record.isSvf) return disk ? Fail(nwk::E_INVALIDARG) : 1;
  if (!ConfirmOrYes(ctx, "Convert " + DiskLabel(*disk) +
                             " to an encrypted disk? Its partition table is rewritten.")) {
    return 1;
  }
  HRESULT hr = ctx.session->disks().InitCryptDisk(disk);
  if (hr == nwk::S_OK) std::printf("%s is an encrypted disk now.\n", CSession::DiskName(*disk).c_str());
  return Done(hr);
}

int CmdCreate(Context& ctx, const CArgParser& args) {
  CDiskInfoEx* disk = NeedDisk(ctx, args.positional()[0]);
  if (disk == nullptr || disk->record.isSvf) return disk ? Fail(nwk::E_INVALIDARG) : 1;
  std::vector<WizardEntry> entries;
  for (size_t i = 1; i < args.positional().size(); ++i) {
    std::string spec = args.positional()[i];
    WizardEntry entry;
    entry.encrypted = true;
    size_t colon = spec.find(':');
    if (colon != std::string::npos) {
      const std::string kind = spec.substr(colon + 1);
      spec = spec.substr(0, colon);
      if (kind == "plain") {
        entry.encrypted = false;
      } else if (kind != "encrypted") {
        std::fprintf(stderr, "sarvoctl create: %s: the kind is plain or encrypted\n", kind.c_str());
        return 2;
      }
    }
    if (!ParseSize(spec, &entry.size) || entry.size % kMiB != 0 || entry.size < 10 * kMiB) {
      return Fail(kErrorPartitionSize);
    }
    entries.push_back(entry);
  }
  if (!ConfirmOrYes(ctx, "Erase the partition table of " + DiskLabel(*disk) +
                             " and create " + std::to_string(entries.size()) + " partition(s)?")) {
    return 1;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].encrypted) continue;
    uint32_t code = ctx.passwords.ReadNew("partition " + std::to_string(i + 1),
                                          &entries[i].password);
    if (code != 0) {
      for (WizardEntry& e : entries) Wipe(&e.password);
      return Fail(code);
    }
  }
  HRESULT hr = ctx.session->disks().InitWizard(disk, entries);
  for (WizardEntry& e : entries) Wipe(&e.password);
  return Done(hr);
}

int CmdAdd(Context& ctx, const CArgParser& args) {
  CDiskManager& disks = ctx.session->disks();
  uint64_t size = 0;
  if (!ParseSize(args.Value("--size"), &size) || size % kMiB != 0 || size <= 9 * kMiB) {
    return Fail(kErrorPartitionSize);
  }
  CDiskInfoEx* disk = nullptr;
  size_t index = 0;
  const std::string& target = args.positional()[0];
  if (target.find(':') != std::string::npos) {
    if (!NeedVolume(ctx, target, &disk, &index)) return 1;
  } else {
    disk = NeedDisk(ctx, target);
    if (disk == nullptr) return 1;
    index = SIZE_MAX;
    for (size_t i = 0; i < disk->parts.volumes.size() && index == SIZE_MAX; ++i) {
      const VolumeRecord& v = disk->parts.volumes[i];
      if (v.kind == kVolumeFree && v.size >= size) index = i;
    }
    if (index == SIZE_MAX) return Fail(kErrorPartitionSize);
  }
  const VolumeRecord volume = disk->parts.volumes[index];
  if (volume.kind != kVolumeFree || volume.size < size) return Fail(kErrorPartitionSize);
  const bool plain = args.Has("--plain");
  std::u16string password;
  if (!plain) {
    uint32_t code = ctx.passwords.ReadNew("the new partition", &password);
    if (code != 0) return Fail(code);
  }
  ctx.session->FormatInForeground();
  HRESULT hr = disks.AddPartiton(disk, volume.start, !plain, size, password, args.Has("--format"));
  Wipe(&password);
  if (hr == nwk::S_OK) {
    disk->RefreshPartInfos(false);
    std::printf("Added a %s partition of %s.\n", plain ? "plain" : "encrypted",
                FormatSize(size).c_str());
  }
  return Done(hr);
}

int CmdDelete(Context& ctx, const CArgParser& args) {
  CDiskInfoEx* disk = nullptr;
  size_t index = 0;
  if (!NeedVolume(ctx, args.positional()[0], &disk, &index)) return 1;
  const VolumeRecord volume = disk->parts.volumes[index];
  if (volume.kind != kVolumeNormal && volume.kind != kVolumeCrypted) return Fail(nwk::E_INVALIDARG);
  if (!ConfirmOrYes(ctx, "Delete the " + std::string(KindName(volume.kind)) + " partition " +
                             args.positional()[0] + " (" + FormatSize(volume.size) +
                             ")? Its data is lost.")) {
    return 1;
  }
  return Done(ctx.session->disks().DeletePartiton(disk, volume));
}

// The partition was mounted without its file system after an unclean
// removal: offers fsck on its device, then mounts it again (unmounted
// cleanly, it mounts with its file system). S_OK, or why not.
HRESULT AfterUncleanRemoval(Context& ctx, const CArgParser& args, CDiskInfoEx* disk,
                            uint64_t start, char16_t letter, const std::u16string& password) {
  CDiskManager& disks = ctx.session->disks();
  const std::string volume = args.positional()[0];
  const std::string device = disks.space().LetterLink(letter);
  std::fprintf(stderr,
               "sarvoctl: %s was not unmounted cleanly last time (the disk went away while it "
               "was mounted); its file system is not mounted yet (device %s).\n",
               volume.c_str(), device.c_str());
  const bool check = args.Has("--fsck") ||
                     (!args.Has("--no-fsck") &&
                      (ctx.options.yes || Confirm("Check its file system with fsck first?")));
  if (check) {
    std::fprintf(stderr, "Running fsck -y %s ...\n", device.c_str());
    const int rc = RunProgram({"fsck", "-y", device});
    if (rc < 0) {
      std::fprintf(stderr, "sarvoctl: fsck could not be run; %s stays attached at %s without "
                   "its file system\n", volume.c_str(), device.c_str());
      return nwk::E_FAIL;
    }
    // fsck's exit status: 0 clean, 1 errors corrected, 4 and above errors left.
    std::fprintf(stderr, "fsck: %s (exit status %d)\n",
                 rc == 0 ? "no errors" : rc < 4 ? "errors corrected" : "errors left uncorrected",
                 rc);
    if (rc >= 4) {
      std::fprintf(stderr, "sarvoctl: %s stays attached at %s without its file system\n",
                   volume.c_str(), device.c_str());
      return nwk::E_FAIL;
    }
  }
  HRESULT hr = disks.UnmountPartition(disk, start);
  if (hr == nwk::S_OK) hr = disks.MountPartition(disk, password, start, letter, false);
  return hr;
}

int CmdMount(Context& ctx, const CArgParser& args) {
  CDiskInfoEx* disk = nullptr;
  size_t index = 0;
  if (!NeedVolume(ctx, args.positional()[0], &disk, &index)) return 1;
  CDiskManager& disks = ctx.session->disks();
  char16_t letter = 0;
  if (args.Has("--letter")) {
    if (!ParseLetter(args.Value("--letter"), &letter)) {
      std::fprintf(stderr, "sarvoctl mount: a letter is A to Z\n");
      return 2;
    }
  } else {
    letter = disks.space().HighestFreeLetter();
    if (letter == 0) return Fail(0xE0030009);
  }
  std::u16string password;
  if (!ctx.passwords.Read("Password for " + args.positional()[0] + ": ", &password)) {
    return Fail(kErrorCancelled);
  }
  const uint64_t start = disk->parts.volumes[index].start;
  HRESULT hr = disks.MountPartition(disk, password, start, letter, args.Has("--read-only"));
  if (hr == kSuccessUncleanRemoval) {
    hr = AfterUncleanRemoval(ctx, args, disk, start, letter, password);
  }
  Wipe(&password);
  if (hr == nwk::S_OK) {
    const std::string mount = disks.space().MountPoint(letter);
    std::printf("Mounted %s as %c:%s\n", args.positional()[0].c_str(), static_cast<char>(letter),
                IsMountPoint(mount) ? (" at " + mount).c_str()
                                    : (" (no file system yet; device " +
                                       disks.space().LetterLink(letter) + ")").c_str());
  }
  return Done(hr);
}

int CmdUnmount(Context& ctx, const CArgParser& args) {
  CDiskInfoEx* disk = nullptr;
  size_t index = 0;
  if (!NeedVolume(ctx, args.positional()[0], &disk, &index)) return 1;
  return Done(ctx.session->disks().UnmountPartition(disk, disk->parts.volumes[index].start));
}

int ChangePassword(Context& ctx, CDiskInfoEx* disk, uint64_t start, const std::string& what) {
  std::u16string old_password, new_password;
  if (!ctx.passwords.Read("Current password for " + what + ": ", &old_password)) {
    return Fail(kErrorCancelled);
  }
  uint32_t code = ctx.passwords.ReadNew(what, &new_password);
  if (code != 0) {
    Wipe(&old_password);
    return Fail(code);
  }
  HRESULT hr = ctx.session->disks().ChangePartPassword(disk, start, old_password, new_password);
  Wipe(&old_password);
  Wipe(&new_password);
  if (hr == nwk::S_OK) std::printf("The password of %s is changed.\n", what.c_str());
  return Done(hr);
}

int CmdPasswd(Context& ctx, const CArgParser& args) {
  CDiskInfoEx* disk = nullptr;
  size_t index = 0;
  if (!NeedVolume(ctx, args.positional()[0], &disk, &index)) return 1;
  return ChangePassword(ctx, disk, disk->parts.volumes[index].start, args.positional()[0]);
}

int CmdRestore(Context& ctx, const CArgParser& args) {
  CDiskInfoEx* disk = NeedDisk(ctx, args.positional()[0]);
  if (disk == nullptr || disk->record.isSvf) return disk ? Fail(nwk::E_INVALIDARG) : 1;
  const bool keep = args.Has("--keep-plain");
  if (!ConfirmOrYes(ctx, "Restore " + DiskLabel(*disk) + " to a normal disk? Every encrypted partition" +
                             (keep ? "" : " and every plain partition") + " is lost.")) {
    return 1;
  }
  return Done(ctx.session->disks().RestoreDisk(disk, keep));
}

int CmdRestoreMbr(Context& ctx, const CArgParser& args) {
  CDiskInfoEx* disk = NeedDisk(ctx, args.positional()[0]);
  if (disk == nullptr || disk->record.isSvf) return disk ? Fail(nwk::E_INVALIDARG) : 1;
  if (!ConfirmOrYes(ctx, "Put back the partition table saved when " + DiskLabel(*disk) +
                             " was converted? The encrypted partitions become unreachable.")) {
    return 1;
  }
  return Done(ctx.session->disks().RestoreMbr(disk));
}

int CmdEject(Context& ctx, const CArgParser& args) {
  CDiskInfoEx* disk = NeedDisk(ctx, args.positional()[0]);
  if (disk == nullptr) return 1;
  CDiskManager& disks = ctx.session->disks();
  HRESULT hr = disk->record.isSvf ? disks.EjectSVF(disk) : disks.EjectDisk(disk);
  if (hr == nwk::S_OK) std::printf("It is safe to remove the device now.\n");
  return Done(hr);
}

// header safety

std::string FormatTime1601(uint64_t time) {
  if (time == 0) return "unknown time";
  const time_t seconds = static_cast<time_t>(time / 10000000ULL - 11644473600ULL);
  struct tm tm {};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

std::string DescribeVersion(const HeaderVersion& v) {
  if (v.opened != 0) {
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%08X", v.opened);
    std::string text = "does not open with this disk's key (";
    text += hex;
    text += ")";
    return text;
  }
  std::string text = std::to_string(v.parts.size()) +
                     (v.parts.size() == 1 ? " partition" : " partitions");
  for (size_t i = 0; i < v.parts.size(); ++i) {
    text += i == 0 ? ": \"" : ", \"";
    text += Utf16ToUtf8(v.parts[i].name);
    text += "\" ";
    text += FormatSize(v.parts[i].size);
    text += " at ";
    text += FormatSize(v.parts[i].start);
  }
  return text;
}

CDiskInfoEx* NeedPhysicalDisk(Context& ctx, const std::string& name) {
  CDiskInfoEx* disk = NeedDisk(ctx, name);
  if (disk != nullptr && disk->record.isSvf) {
    std::fprintf(stderr, "sarvoctl: %s is an image; headers are kept on disks\n", name.c_str());
    return nullptr;
  }
  return disk;
}

int CmdHeaderList(Context& ctx, const CArgParser& args) {
  CDiskInfoEx* disk = NeedPhysicalDisk(ctx, args.positional()[0]);
  if (disk == nullptr) return 1;
  std::vector<HeaderVersion> versions;
  HRESULT hr = ctx.session->disks().ListHeaderVersions(disk, &versions);
  if (hr != nwk::S_OK) return Done(hr);
  if (ctx.options.json || args.Has("--json")) {
    std::string out = "{\"versions\":[";
    for (size_t i = 0; i < versions.size(); ++i) {
      const HeaderVersion& v = versions[i];
      if (i) out += ",";
      out += "{\"version\":" + std::to_string(v.generation);
      out += std::string(",\"current\":") + (v.current ? "true" : "false");
      out += ",\"written\":" + JsonString(FormatTime1601(v.time));
      out += ",\"opens\":" + std::string(v.opened == 0 ? "true" : "false");
      out += ",\"partitions\":[";
      for (size_t k = 0; k < v.parts.size(); ++k) {
        if (k) out += ",";
        out += "{\"name\":" + JsonString(Utf16ToUtf8(v.parts[k].name)) +
               ",\"start\":" + std::to_string(v.parts[k].start) +
               ",\"size\":" + std::to_string(v.parts[k].size) + "}";
      }
      out += "]}";
    }
    std::printf("%s]}\n", out.c_str());
    return 0;
  }
  std::printf("Headers of %s (header-restore %s --version N puts one back):\n",
              DiskLabel(*disk).c_str(), args.positional()[0].c_str());
  for (const HeaderVersion& v : versions) {
    std::printf("  version %-6llu %-9s written %s  %s\n",
                static_cast<unsigned long long>(v.generation), v.current ? "(current)" : "",
                FormatTime1601(v.time).c_str(), DescribeVersion(v).c_str());
  }
  return 0;
}

bool NothingMounted(CDiskInfoEx* disk, const std::string& name) {
  if (disk->mounted.empty()) return true;
  std::fprintf(stderr, "sarvoctl: partitions of %s are mounted; unmount them first (nothing was "
               "changed)\n", name.c_str());
  return false;
}

int CmdHeaderRestore(Context& ctx, const CArgParser& args) {
  const std::string name = args.positional()[0];
  if (args.Has("--version") == args.Has("--from")) {
    std::fprintf(stderr, "sarvoctl header-restore: give --version N or --from FILE\n");
    return 2;
  }
  CDiskInfoEx* disk = NeedPhysicalDisk(ctx, name);
  if (disk == nullptr) return 1;
  if (!NothingMounted(disk, name)) return 1;
  CDiskManager& disks = ctx.session->disks();
  std::vector<HeaderVersion> versions;
  HRESULT listed = disks.ListHeaderVersions(disk, &versions);
  const HeaderVersion* current = nullptr;
  for (const HeaderVersion& v : versions) {
    if (v.current) current = &v;
  }
  const std::string replaced =
      current == nullptr ? " The disk holds no readable header now."
                         : " The current header (" + DescribeVersion(*current) +
                               ") is kept as a version.";
  HRESULT hr;
  if (args.Has("--version")) {
    char* end = nullptr;
    const std::string text = args.Value("--version");
    const unsigned long long generation = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0') {
      std::fprintf(stderr, "sarvoctl header-restore: --version takes a number (see header-list)\n");
      return 2;
    }
    const HeaderVersion* chosen = nullptr;
    for (const HeaderVersion& v : versions) {
      if (listed == nwk::S_OK && v.generation == generation) chosen = &v;
    }
    if (chosen == nullptr) {
      std::fprintf(stderr, "sarvoctl: %s keeps no header version %llu (see sarvoctl header-list "
                   "%s)\n", name.c_str(), generation, name.c_str());
      return 1;
    }
    if (!ConfirmOrYes(ctx, "Put back header version " + text + " of " + DiskLabel(*disk) +
                               " (written " + FormatTime1601(chosen->time) + ", " +
                               DescribeVersion(*chosen) + ")?" + replaced)) {
      return 1;
    }
    hr = disks.RestoreHeaderVersion(disk, generation);
    if (hr == nwk::S_OK) std::printf("Header version %s of %s is current again.\n", text.c_str(),
                                     name.c_str());
  } else {
    const std::string file = args.Value("--from");
    std::string note;
    std::vector<uint8_t> now;
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> backup((std::istreambuf_iterator<char>(in)), {});
    // Salt and creation time (bytes 20-95) name one conversion of a disk.
    if (backup.size() == 32768 && disks.ReadHeaderImage(disk, &now) == nwk::S_OK &&
        !std::equal(now.begin() + 20, now.begin() + 96, backup.begin() + 20)) {
      note = " The backup is of another conversion than the header on the disk now: partitions "
             "only the current header records become unreachable.";
    }
    if (!ConfirmOrYes(ctx, "Make the header saved in " + file + " the header of " +
                               DiskLabel(*disk) + "?" + replaced + note)) {
      return 1;
    }
    hr = disks.RestoreHeaderFromFile(disk, file);
    if (hr == nwk::S_OK) std::printf("The header of %s is the one saved in %s.\n", name.c_str(),
                                     file.c_str());
  }
  return Done(hr);
}

int CmdHeaderBackup(Context& ctx, const CArgParser& args) {
  const std::string name = args.positional()[0];
  const std::string file = args.positional()[1];
  CDiskInfoEx* disk = NeedPhysicalDisk(ctx, name);
  if (disk == nullptr) return 1;
  struct stat st {};
  bool overwrite = false;
  if (lstat(file.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      std::fprintf(stderr, "sarvoctl: %s exists and is not a plain file (links are not "
                   "followed); nothing was written\n", file.c_str());
      return 1;
    }
    if (!ConfirmOrYes(ctx, file + " exists. Replace it with the header of " + DiskLabel(*disk) +
                               "?")) {
      return 1;
    }
    overwrite = true;
  }
  HRESULT hr = ctx.session->disks().BackupHeader(disk, file, overwrite);
  if (hr == nwk::S_OK) {
    std::printf("Saved the header of %s to %s (mode 0600). It holds no password; each partition "
                "opens with the password it had when it was saved.\n",
                name.c_str(), file.c_str());
  }
  return Done(hr);
}

// images

std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  return getcwd(cwd, sizeof(cwd)) ? std::string(cwd) + "/" + path : path;
}

int CmdSvfCreate(Context& ctx, const CArgParser& args) {
  uint64_t size = 0;
  if (!ParseSize(args.Value("--size"), &size) || size % kMiB != 0) return Fail(kErrorPartitionSize);
  const std::string path = AbsolutePath(args.positional()[0]);
  std::u16string password;
  uint32_t code = ctx.passwords.ReadNew(path, &password);
  if (code != 0) return Fail(code);
  ctx.session->FormatInForeground();
  std::fprintf(stderr, "Creating image %s (%s) ...\n", path.c_str(), FormatSize(size).c_str());
  HRESULT hr = ctx.session->disks().CreateSVF(Utf8ToUtf16(path), password, size, args.Has("--mount"));
  Wipe(&password);
  if (hr == nwk::S_OK) std::printf("Created %s.\n", path.c_str());
  return Done(hr);
}

int CmdSvfMount(Context& ctx, const CArgParser& args) {
  char resolved[PATH_MAX];
  if (realpath(args.positional()[0].c_str(), resolved) == nullptr) return Fail(kErrorPathInvalid);
  const std::u16string path = Utf8ToUtf16(resolved);
  CDiskManager& disks = ctx.session->disks();
  if (disks.FindSvf(path) != nullptr) return Fail(kErrorSvfMounted);
  char16_t letter = 0;
  if (args.Has("--letter")) {
    if (!ParseLetter(args.Value("--letter"), &letter)) {
      std::fprintf(stderr, "sarvoctl svf-mount: a letter is A to Z\n");
      return 2;
    }
  } else {
    letter = disks.space().HighestFreeLetter();
    if (letter == 0) return Fail(0xE0030009);
  }
  std::u16string password;
  if (!ctx.passwords.Read("Password for " + std::string(resolved) + ": ", &password)) {
    return Fail(kErrorCancelled);
  }
  HRESULT hr = disks.MountSVF(path, password, letter, args.Has("--read-only"));
  Wipe(&password);
  if (hr == nwk::S_OK) {
    std::printf("Mounted %s as %c: at %s\n", resolved, static_cast<char>(letter),
                disks.space().MountPoint(letter).c_str());
  }
  return Done(hr);
}

CDiskInfoEx* NeedSvf(Context& ctx, const std::string& name) {
  CDiskInfoEx* disk = ctx.session->FindDisk(name);
  if (disk == nullptr || !disk->record.isSvf) {
    std::fprintf(stderr, "sarvoctl: %s is not a mounted image (see sarvoctl list)\n", name.c_str());
    return nullptr;
  }
  return disk;
}

int CmdSvfUnmount(Context& ctx, const CArgParser& args) {
  CDiskInfoEx* disk = NeedSvf(ctx, args.positional()[0]);
  if (disk == nullptr) return 1;
  return Done(ctx.session->disks().UnmountSvf(disk, args.Has("--force")));
}

int CmdSvfEject(Context& ctx, const CArgParser& args) {
  CDiskInfoEx* disk = NeedSvf(ctx, args.positional()[0]);
  if (disk == nullptr) return 1;
  return Done(ctx.session->disks().EjectSVF(disk));
}

int CmdSvfPasswd(Context& ctx, const CArgParser& args) {
  char resolved[PATH_MAX];
  if (realpath(args.positional()[0].c_str(), resolved) == nullptr) return Fail(kErrorPathInvalid);
  CDiskInfoEx* disk = ctx.session->disks().FindSvf(Utf8ToUtf16(resolved));
  std::unique_ptr<CDiskInfoEx> unlisted;
  if (disk == nullptr) {
    // An image need not be mounted to change its password.
    DiskRecord record;
    record.isSvf = 1;
    record.imagePath = Utf8ToUtf16(resolved);
    unlisted = std::make_unique<CDiskInfoEx>(record, ctx.session->disks().space());
    disk = unlisted.get();
  }
  return ChangePassword(ctx, disk, 0, resolved);
}

// emulated sticks

int CmdStickCreate(Context& ctx, const CArgParser& args) {
  uint64_t size = 0;
  if (!ParseSize(args.Value("--size"), &size) || size < 16 * kMiB) {
    std::fprintf(stderr, "sarvoctl stick-create: --size of at least 16M is needed\n");
    return 2;
  }
  const std::string path = args.positional()[0];
  int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "sarvoctl stick-create: %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  const bool sized = ftruncate(fd, static_cast<off_t>(size)) == 0;
  close(fd);
  if (!sized) {
    unlink(path.c_str());
    return Fail(nwk::HresultFromErrno(errno));
  }
  std::string disk;
  HRESULT hr = AttachEmulatedDisk(ctx.settings, path, &disk);
  if (hr != nwk::S_OK) return Fail(static_cast<uint32_t>(hr));
  std::printf("%s\n", disk.c_str());
  std::fprintf(stderr, "Stick %s (%s) plugged in from %s.\n", disk.c_str(),
               FormatSize(size).c_str(), path.c_str());
  return 0;
}

int CmdStickAttach(Context& ctx, const CArgParser& args) {
  std::string disk;
  HRESULT hr = AttachEmulatedDisk(ctx.settings, args.positional()[0], &disk);
  if (hr != nwk::S_OK) return Fail(static_cast<uint32_t>(hr));
  std::printf("%s\n", disk.c_str());
  return 0;
}

int CmdStickDetach(Context& ctx, const CArgParser& args) {
  std::string name = args.positional()[0];
  if (name.rfind("/dev/", 0) == 0) name = name.substr(5);
  if (!IsEmulatedDisk(ctx.settings, name)) {
    std::fprintf(stderr, "sarvoctl stick-detach: %s is not an emulated stick\n", name.c_str());
    return 1;
  }
  return Done(DetachEmulatedDisk(ctx.settings, name));
}

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"list", "list [--json]", "Lists the disks and their volumes (DISK:N), sizes, letters and mount points.",
       true, {"--json"}, {}, 0, 0, CmdList},
      {"convert", "convert DISK [--yes]",
       "Converts a disk into an encrypted disk (its partition table is saved first, see restore-mbr).",
       true, {}, {}, 1, 1, CmdConvert},
      {"create", "create DISK SIZE[:plain|:encrypted]... [--yes]",
       "Converts a disk and creates the partitions back to back from 1 MiB, encrypted unless\n"
       "marked :plain; asks a password for each encrypted one.",
       true, {}, {}, 2, 64, CmdCreate},
      {"add", "add DISK|VOLUME --size SIZE [--plain] [--format]",
       "Adds a partition in a free region (the first large enough on DISK). --format makes a\n"
       "file system and mounts it (an encrypted one under the highest free letter).",
       true, {"--plain", "--format"}, {"--size"}, 1, 1, CmdAdd},
      {"delete", "delete VOLUME [--yes]", "Deletes a partition.", true, {}, {}, 1, 1, CmdDelete},
      {"mount", "mount VOLUME [--letter L] [--read-only] [--fsck|--no-fsck]",
       "Mounts an encrypted partition under a letter (the highest free one unless given).\n"
       "When the partition was not unmounted cleanly last time (the disk went away while it\n"
       "was mounted), this is said and fsck is offered before its file system is mounted:\n"
       "--fsck (or --yes) runs it without asking, --no-fsck skips it.",
       true, {"--read-only", "--fsck", "--no-fsck"}, {"--letter"}, 1, 1, CmdMount},
      {"unmount", "unmount VOLUME", "Unmounts an encrypted partition (fails while files are open).",
       true, {}, {}, 1, 1, CmdUnmount},
      {"passwd", "passwd VOLUME", "Changes the password of an encrypted partition.", true, {}, {}, 1,
       1, CmdPasswd},
      {"restore", "restore DISK [--keep-plain] [--yes]",
       "Turns an encrypted disk back into a normal one; --keep-plain keeps the plain partitions.",
       true, {"--keep-plain"}, {}, 1, 1, CmdRestore},
      {"restore-mbr", "restore-mbr DISK [--yes]",
       "Puts back the partition table saved when the disk was converted.", true, {}, {}, 1, 1,
       CmdRestoreMbr},
      {"header-list", "header-list DISK [--json]",
       "Lists the encrypted-disk header and the earlier versions kept on the disk (the last\n"
       "16 changes): version number, when it was written, its partitions and their names.",
       true, {"--json"}, {}, 1, 1, CmdHeaderList},
      {"header-restore", "header-restore DISK --version N|--from FILE [--yes]",
       "Puts back a header version kept on the disk (see header-list), or the header saved\n"
       "in FILE by header-backup. The header it replaces is kept as a version. Refused while\n"
       "a partition of the disk is mounted.",
       true, {}, {"--version", "--from"}, 1, 1, CmdHeaderRestore},
      {"header-backup", "header-backup DISK FILE [--yes]",
       "Saves the sealed encrypted-disk header (32 KiB) to FILE, created with mode 0600; an\n"
       "existing FILE is replaced only when confirmed, and never through a link. The file\n"
       "holds no password: each partition opens with the password it had when saved.",
       true, {}, {}, 2, 2, CmdHeaderBackup},
      {"eject", "eject DISK|IMAGE", "Unmounts everything of a disk and ejects it (or an image).",
       true, {}, {}, 1, 1, CmdEject},
      {"svf-create", "svf-create PATH --size SIZE [--mount]",
       "Creates an encrypted image file that grows on demand; --mount mounts and formats it.",
       true, {"--mount"}, {"--size"}, 1, 1, CmdSvfCreate},
      {"svf-mount", "svf-mount PATH [--letter L] [--read-only]", "Mounts an image.", true,
       {"--read-only"}, {"--letter"}, 1, 1, CmdSvfMount},
      {"svf-unmount", "svf-unmount PATH [--force]", "Unmounts an image (--force even when busy).",
       true, {"--force"}, {}, 1, 1, CmdSvfUnmount},
      {"svf-eject", "svf-eject PATH", "Unmounts an image, even when busy.", true, {}, {}, 1, 1,
       CmdSvfEject},
      {"svf-passwd", "svf-passwd PATH", "Changes the password of an image.", true, {}, {}, 1, 1,
       CmdSvfPasswd},
      {"stick-create", "stick-create IMAGE --size SIZE",
       "Creates a disk image and plugs it in as an emulated USB stick; prints its disk name.",
       false, {}, {"--size"}, 1, 1, CmdStickCreate},
      {"stick-attach", "stick-attach IMAGE", "Plugs an existing disk image in as an emulated stick.",
       false, {}, {}, 1, 1, CmdStickAttach},
      {"stick-detach", "stick-detach DISK", "Pulls an emulated stick out.", false, {}, {}, 1, 1,
       CmdStickDetach},
      {"demo", "demo [--dir DIR]",
       "Shows Sarvo at work on an emulated stick in a folder of its own and checks that the raw\n"
       "image holds none of the text written.",
       false, {}, {"--dir"}, 0, 0, nullptr},
  };
  return commands;
}

void PrintHelp() {
  std::printf(
      "usage: sarvoctl [--yes] [--json] [--password-fd N] COMMAND [ARGS]\n\n"
      "Encrypted partitions on USB disks and encrypted image files.\n\n"
      "Disks are named by their device (sdb, loop3) or, for images, by their path;\n"
      "volumes are DISK:N as `sarvoctl list` shows them. Sizes: 100M, 2G, 512K (a bare\n"
      "number is MiB). Passwords are read from the terminal without echo, or one per\n"
      "line from --password-fd N; never from the command line.\n\ncommands:\n");
  for (const Command& command : Commands()) std::printf("  %s\n", command.usage);
  std::printf("\nsarvoctl COMMAND --help tells more. Run as root.\n");
}

}  // namespace

int Fail(uint32_t code) {
  std::string text = Text(code);
  if (text.empty()) text = "Cancelled.";
  char hex[16];
  std::snprintf(hex, sizeof(hex), "0x%08X", code);
  if (text.find(hex) == std::string::npos && code != 0) text += " (" + std::string(hex) + ")";
  std::fprintf(stderr, "sarvoctl: %s\n", text.c_str());
  return 1;
}

int RunCommandLine(const std::vector<std::string>& args, const PluginSettings& settings) {
  Context ctx;
  ctx.settings = settings;
  size_t i = 0;
  for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      PrintHelp();
      return 0;
    } else if (args[i] == "--yes" || args[i] == "-y") {
      ctx.options.yes = true;
    } else if (args[i] == "--json") {
      ctx.options.json = true;
    } else if (args[i] == "--password-fd" && i + 1 < args.size()) {
      char* end = nullptr;
      long fd = std::strtol(args[++i].c_str(), &end, 10);
      if (*end != '\0' || fd < 0 || fcntl(static_cast<int>(fd), F_GETFD) < 0) {
        std::fprintf(stderr, "sarvoctl: --password-fd needs an open file descriptor\n");
        return 2;
      }
      ctx.options.password_fd = static_cast<int>(fd);
    } else {
      std::fprintf(stderr, "sarvoctl: unknown option %s (see sarvoctl --help)\n", args[i].c_str());
      return 2;
    }
  }
  if (i >= args.size()) {
    PrintHelp();
    return 2;
  }
  const std::string name = args[i];
  std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
  const Command* command = nullptr;
  for (const Command& c : Commands()) {
    if (name == c.name) command = &c;
  }
  if (command == nullptr) {
    std::fprintf(stderr, "sarvoctl: no command %s (see sarvoctl --help)\n", name.c_str());
    return 2;
  }
  for (const std::string& a : rest) {
    if (a == "--help" || a == "-h") {
      std::printf("usage: sarvoctl %s\n\n%s\n", command->usage, command->help);
      return 0;
    }
  }
  std::vector<std::string> flags = command->flags;
  flags.push_back("--yes");
  CArgParser parsed(rest, flags, command->valued);
  if (!parsed.ok()) return Usage(*command, parsed.error());
  if (parsed.positional().size() < command->min_args ||
      parsed.positional().size() > command->max_args) {
    return Usage(*command, "wrong number of arguments");
  }
  for (const std::string& valued : command->valued) {
    if (valued == "--size" && !parsed.Has("--size")) return Usage(*command, "--size is needed");
  }
  if (parsed.Has("--yes")) ctx.options.yes = true;
  if (std::string(command->name) == "demo") return RunDemo(rest, settings);
  if (geteuid() != 0) return Fail(0xE0030100);  // "Must run with administrator privileges!"
  ctx.passwords = CPasswordSource(ctx.options.password_fd);
  if (!command->session) return command->run(ctx, parsed);
  CSession session(settings);
  HRESULT hr = session.Start();
  if (hr != nwk::S_OK) return Fail(static_cast<uint32_t>(hr));
  ctx.session = &session;
  std::lock_guard<std::recursive_mutex> guard(session.disks().lock());
  return command->run(ctx, parsed);
}

}  // namespace sarvo::cli
