/*
 * Runs one sarvoctl command, from the argument list to the exit code. RunCommandLine reads the
 * global options into a Context, finds the command's row in the table of Commands(), parses the
 * remaining words by that row's option lists and calls the row's function. Rows that need a
 * session get a started CSession, with the disk manager's lock held until the function returns;
 * the stick commands go without one, and demo is handed over before that. The disk and image
 * commands resolve their target first, refuse or ask while nothing has been changed, then read
 * passwords and call the disk manager. Done and Fail turn its HRESULT into a message and an exit
 * code.
 */
#include "tools/sarvoctl/commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdarg>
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

// Stands for several refusals at once: a size that does not parse, is not a whole number of MiB or
// is too small, and a free region that is missing or too small for the request.
constexpr uint32_t kErrorPartitionSize = 0xE0030008;
// Reported when no password could be read. CmdHeaderRestore also uses it internally for a question
// answered no, and turns it into exit code 1 without a second message.
constexpr uint32_t kErrorCancelled = 0x80004004;
constexpr uint64_t kMiB = 1048576;
// UTF-16 units of a path field of a command record, its NUL included.
constexpr size_t kMaxImagePath = 260;

// What a command function gets besides its own arguments. session points to a local of
// RunCommandLine and stays null for commands whose row does not ask for one, so those must not
// touch it. passwords starts out without a descriptor and is replaced once the options are known.
struct Context {
  Options options;
  PluginSettings settings;
  CSession* session = nullptr;
  CPasswordSource passwords;
};

// Flags and positional arguments of one command.
class CArgParser {
 public:
  // Sorts the words after the command name into options and positional arguments. Parsing stops at
  // the first error, leaving what follows unread, so ok() has to be checked before anything else
  // is used. "--size 2G" and "--size=2G" both store "2G" under "--size"; an option given twice
  // keeps its last value.
  CArgParser(const std::vector<std::string>& args, std::vector<std::string> flags,
             std::vector<std::string> valued) {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      // A bare "--" and words with a single dash fall through to the positional arguments, so
      // there is no marker that ends the options. A file whose name begins with two dashes can be
      // given as "./--name".
      if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
        std::string name = a, value;
        bool inline_value = false;
        // Split at the first '=', so the value itself may contain more of them: "--from=a=b" gives
        // the name "--from" and the value "a=b".
        size_t eq = a.find('=');
        if (eq != std::string::npos) {
          name = a.substr(0, eq);
          value = a.substr(eq + 1);
          inline_value = true;
        }
        // A flag with an inline value does not match here. "--plain=1" goes on to the valued list,
        // is not found there either, and ends as an unknown option.
        if (std::find(flags.begin(), flags.end(), name) != flags.end() && !inline_value) {
          m_flags[name] = "";
        } else if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
          if (!inline_value) {
            if (i + 1 >= args.size()) {
              m_error = name + " needs a value";
              return;
            }
            // Takes the next word whatever it looks like and moves the loop past it, so it is not
            // read again as an option or a positional argument.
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
  // Returns "" both for an option that is absent and for one given an empty value; Has tells the
  // two apart.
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

// One row of the command table. min_args and max_args count positional arguments, the disk or path
// included. flags are the options without a value and valued those with one; both are spelled with
// their leading dashes, as CArgParser compares them. --yes is left out, since RunCommandLine adds
// it to each command's flags.
struct Command {
  const char* name;
  const char* usage;
  const char* help;
  bool session;  // needs the daemon and the disk list
  std::vector<std::string> flags;
  std::vector<std::string> valued;
  size_t min_args;
  size_t max_args;
  // Empty for demo, which RunCommandLine passes to RunDemo before it would get to this call.
  std::function<int(Context&, const CArgParser&)> run;
};

// The message for a result code, in the system's language. The refusal code is answered here,
// ahead of the shared error table, and other codes go to GetErrorInfo. The result may be empty,
// which Fail handles.
std::string Text(uint32_t code) {
  // The daemon's refusal of a request to this user: said as such, never as
  // a busy volume or an unknown failure.
  if (code == static_cast<uint32_t>(kErrorRefused)) {
    return SystemLanguageIsChinese()
               ? "拒绝访问：守护进程拒绝了您的此项操作（该卷可能属于其他用户，或此操作需要管理员）。"
               : "access denied: the daemon refused this to you (the volume may be another "
                 "user's, or it needs an administrator).";
  }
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

// "" for 0, the value that stands for no letter. Narrowing to char loses nothing for A to Z, the
// range ParseLetter lets through.
std::string Letter(char16_t letter) { return letter ? std::string(1, static_cast<char>(letter)) : ""; }

// The letter a volume is reachable under (its own, or where it is mounted).
char16_t VolumeLetter(const CDiskInfoEx& disk, const VolumeRecord& volume) {
  // Encrypted volumes are looked up in the disk's mounted map, keyed by the volume's start offset;
  // other kinds carry their letter in the record. 0 means the volume is not reachable under a
  // letter, and callers test for that before they build a mount point.
  if (volume.kind != kVolumeCrypted) return volume.letter;
  auto it = disk.mounted.find(volume.start);
  return it == disk.mounted.end() ? 0 : it->second;
}

// Who mounted the image whose volume is reachable under letter, for root's
// listing: the owner's folder the daemon made its mount point in (its name
// is the uid), as a user name where the system knows it. Anyone may mount
// an image under any path text; this tells two that go by one path apart.
// "" for callers other than root (they see their own images only) and when
// not known.
std::string ImageOwner(CSession& session, char16_t letter) {
  // Takes the folder just above the mount point. For "/media/1000/E" the last slash is at 11 and
  // the one before it at 6, so the text between them is "1000". Each test that fails returns "",
  // and the listing then names no owner.
  if (getuid() != 0 || letter == 0) return "";
  const std::string point = session.disks().space().MountPoint(letter);
  const size_t slash = point.rfind('/');
  // A slash at 0 leaves no folder above the mount point. It has to be ruled out here, because the
  // next search starts at slash - 1, which would wrap around to the largest size_t.
  if (point.empty() || slash == 0 || slash == std::string::npos) return "";
  const size_t folder = point.rfind('/', slash - 1);
  if (folder == std::string::npos) return "";
  const std::string uid_text = point.substr(folder + 1, slash - folder - 1);
  // Ten digits are enough for the largest 32-bit uid, 4294967295. With digits alone and that
  // length limit, the conversion below needs no end pointer or error check.
  if (uid_text.empty() || uid_text.find_first_not_of("0123456789") != std::string::npos ||
      uid_text.size() > 10) {
    return "";
  }
  const unsigned long uid = std::strtoul(uid_text.c_str(), nullptr, 10);
  // getpwuid returns a pointer to static storage; the name is copied into the returned string at
  // once, so a later lookup cannot change it. A uid without an account is shown as its number.
  if (const passwd* pw = getpwuid(static_cast<uid_t>(uid))) return pw->pw_name;
  return uid_text;
}

const char* KindName(uint32_t kind) {
  switch (kind) {
    case kVolumeNormal: return "plain";
    case kVolumeCrypted: return "encrypted";
    case kVolumeFree: return "free";
    default: return "unreadable";
  }
}

// Accepts "e", "E" and "E:" and stores 'E' for all three. *letter is not written on failure. The
// cast to unsigned char is needed because toupper is undefined for negative char values, which
// bytes of UTF-8 text can be.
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

// The question in front of a change. --yes answers it without showing it, so anything the user
// must see even then has to be printed by the caller, as CmdHeaderRestore does with overlaps.
// After a false the caller just returns its exit code: the refusal has been printed here.
bool ConfirmOrYes(const Context& ctx, const std::string& question) {
  if (ctx.options.yes) return true;
  bool no_terminal = false;
  if (Confirm(question, &no_terminal)) return true;
  // Without a terminal the question is shown, and the answer is no.
  if (no_terminal) std::fprintf(stderr, "%s\n", question.c_str());
  std::fprintf(stderr, "sarvoctl: not confirmed; nothing was changed (use --yes to skip the question)\n");
  return false;
}

// A null result means the message is already printed, so callers return 1 without adding one.
CDiskInfoEx* NeedDisk(Context& ctx, const std::string& name) {
  CDiskInfoEx* disk = ctx.session->FindDisk(name);
  if (disk == nullptr) std::fprintf(stderr, "sarvoctl: no disk named %s (see sarvoctl list)\n", name.c_str());
  return disk;
}

// On success *disk and *index name an entry of disk->parts.volumes. The index counts from 0, while
// the N of DISK:N counts from 1. On failure the message has been printed.
bool NeedVolume(Context& ctx, const std::string& spec, CDiskInfoEx** disk, size_t* index) {
  if (ctx.session->FindVolume(spec, disk, index)) return true;
  std::fprintf(stderr, "sarvoctl: no volume %s (volumes are DISK:N, see sarvoctl list)\n",
               spec.c_str());
  return false;
}

// Exactly S_OK counts as success. Another success code, such as kSuccessUncleanRemoval, would be
// reported as a failure here, so CmdMount settles that one before it calls this.
int Done(HRESULT hr) { return hr == nwk::S_OK ? 0 : Fail(static_cast<uint32_t>(hr)); }

// A refusal of sarvoctl's own, checked before anything is asked or sent.
[[gnu::format(printf, 2, 3)]] int Refuse(int code, const char* format, ...) {
  // Prints the prefix, the formatted text and a newline to stderr, and hands back the caller's
  // exit code so that a refusal fits in one return statement. Names and paths go in through %s and
  // never as the format itself; the attribute lets the compiler check the arguments.
  va_list args;
  va_start(args, format);
  std::fputs("sarvoctl: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  return code;
}

std::string VolumeName(const CDiskInfoEx& disk, size_t index) {
  return CSession::DiskName(disk) + ":" + std::to_string(index + 1);
}

// "loop3:1 (encrypted, 16 MiB, "Docs")".
std::string VolumeDescription(const CDiskInfoEx& disk, size_t index) {
  const VolumeRecord& v = disk.parts.volumes[index];
  std::string text = VolumeName(disk, index) + " (" + KindName(v.kind) + ", " + FormatSize(v.size);
  if (!v.label.empty()) text += ", \"" + Utf16ToUtf8(v.label) + "\"";
  return text + ")";
}

// The volumes of a disk of the given kind, described, comma separated.
std::string VolumesOfKind(const CDiskInfoEx& disk, uint32_t kind) {
  // Empty when the disk has no volume of that kind, which WhatIsLost and CmdRestore use as their
  // test for whether to mention the kind at all.
  std::string list;
  for (size_t i = 0; i < disk.parts.volumes.size(); ++i) {
    if (disk.parts.volumes[i].kind != kind) continue;
    if (!list.empty()) list += ", ";
    list += VolumeDescription(disk, i);
  }
  return list;
}

// Completes the sentence "NAME is ...", so each text begins with an article or reads as a noun
// phrase.
const char* WhatItIs(uint32_t kind) {
  switch (kind) {
    case kVolumeNormal: return "a plain partition: it has no password and is not mounted by sarvoctl";
    case kVolumeFree: return "free space, not a partition (sarvoctl add makes one there)";
    case kVolumeCrypted: return "an encrypted partition";
    default: return "an entry that cannot be read";
  }
}

// Who holds a letter: a listed volume, else what is there.
std::string LetterHolder(Context& ctx, char16_t letter) {
  // Searches the listed volumes first, since a name like "by loop3:1" tells the user what to
  // unmount. Without a match it reports the mount point if something is mounted there, and
  // otherwise the letter's link. The text ends up in the brackets of ChooseLetter's refusal.
  CDiskManager& disks = ctx.session->disks();
  for (const auto& disk : disks.disks()) {
    for (size_t i = 0; i < disk->parts.volumes.size(); ++i) {
      if (VolumeLetter(*disk, disk->parts.volumes[i]) == letter) {
        return "by " + VolumeName(*disk, i);
      }
    }
  }
  const std::string mount = disks.space().MountPoint(letter);
  return IsMountPoint(mount) ? "something is mounted at " + mount
                             : "its link " + disks.space().LetterLink(letter) + " exists";
}

// The letter of --letter (free) or the highest free one; an exit code when
// there is none.
bool ChooseLetter(Context& ctx, const CArgParser& args, char16_t* letter, int* code) {
  // On true *letter holds a free letter; on false *code holds the exit code, the reason has been
  // printed, and *letter must not be used. The mount commands call this before they ask for a
  // password, so nobody types one for a mount that has no letter to go to.
  CVolumeSpace& space = ctx.session->disks().space();
  if (args.Has("--letter")) {
    if (!ParseLetter(args.Value("--letter"), letter)) {
      *code = Refuse(kExitUsage, "a letter is A to Z");
      return false;
    }
    if (!space.IsLetterFree(*letter)) {
      *code = Refuse(kExitInUse, "the letter %c: is in use (%s); choose another with --letter",
                     static_cast<char>(*letter), LetterHolder(ctx, *letter).c_str());
      return false;
    }
    return true;
  }
  *letter = space.HighestFreeLetter();
  // HighestFreeLetter returns 0 when all letters are taken.
  if (*letter == 0) {
    *code = Refuse(kExitInUse, "every letter is in use: unmount a volume first");
    return false;
  }
  return true;
}

// list

std::map<uint64_t, PartKdfInfo> KdfInfos(Context& ctx, CDiskInfoEx* disk);
std::string KdfText(const PartKdfInfo& k);
std::string KdfJson(const PartKdfInfo& k);
// What mounted images take on their hosts, by letter (none when the daemon
// does not answer).
std::vector<SvfSpaceEntry> ImageSpaces(Context& ctx) {
  // Opens a client connection of its own beside the session. The figures are an extra: if the
  // connection or the query fails, the list is emptied, partial entries included, and the listing
  // goes on without them.
  std::vector<SvfSpaceEntry> spaces;
  CDriverClient client(ctx.settings.control_socket);
  if (client.Open() != nwk::S_OK || client.QuerySvfSpace(&spaces) != nwk::S_OK) spaces.clear();
  return spaces;
}

// Builds the whole document in one string and writes it with a single call at the end. Text values
// pass through JsonString; values that are not known or do not apply are written as null, so the
// keys stay in place, apart from "owner" and "host", which are left out.
void PrintJson(Context& ctx) {
  CDiskManager& disks = ctx.session->disks();
  const std::vector<SvfSpaceEntry> spaces = ImageSpaces(ctx);
  std::string out = "{\"disks\":[";
  bool first_disk = true;
  for (const auto& disk : disks.disks()) {
    if (!first_disk) out += ",";
    first_disk = false;
    const DiskRecord& r = disk->record;
    const std::string stable = ctx.session->StableName(*disk);
    out += "{\"disk\":" + JsonString(CSession::DiskName(*disk));
    out += ",\"stable\":" + (stable.empty() ? std::string("null") : JsonString(stable));
    out += ",\"device\":" +
           (r.isSvf ? std::string("null") : JsonString(DiskDevicePath(ctx.settings, r.diskName)));
    out += ",\"name\":" + JsonString(Utf16ToUtf8(r.displayName));
    out += ",\"size\":" + std::to_string(r.size);
    out += std::string(",\"svf\":") + (r.isSvf ? "true" : "false");
    out += std::string(",\"removable\":") + (r.isFixed ? "false" : "true");
    out += std::string(",\"local\":") + (r.isLocal ? "true" : "false");
    out += std::string(",\"encrypted\":") + (disk->parts.isCrypted ? "true" : "false");
    out += ",\"image\":" + (r.isSvf ? JsonString(Utf16ToUtf8(r.imagePath)) : std::string("null"));
    // The key is present only for images listed by root, as ImageOwner returns nothing for other
    // callers. The loop keeps the first owner it finds: once one is set, the remaining volumes are
    // no longer looked up.
    if (r.isSvf && getuid() == 0) {
      std::string owner;
      for (const VolumeRecord& v : disk->parts.volumes) {
        if (owner.empty()) owner = ImageOwner(*ctx.session, VolumeLetter(*disk, v));
      }
      out += ",\"owner\":" + (owner.empty() ? std::string("null") : JsonString(owner));
    }
    out += ",\"volumes\":[";
    // Fetched once for the disk and then looked up by the start offset of each volume.
    const std::map<uint64_t, PartKdfInfo> kdf = KdfInfos(ctx, disk.get());
    for (size_t i = 0; i < disk->parts.volumes.size(); ++i) {
      const VolumeRecord& v = disk->parts.volumes[i];
      const char16_t letter = VolumeLetter(*disk, v);
      const std::string mount = letter ? disks.space().MountPoint(letter) : "";
      if (i) out += ",";
      out += "{\"volume\":" + JsonString(CSession::DiskName(*disk) + ":" + std::to_string(i + 1));
      out += ",\"stableVolume\":" +
             (stable.empty() ? std::string("null") : JsonString(stable + ":" + std::to_string(i + 1)));
      out += ",\"kind\":" + JsonString(KindName(v.kind));
      out += ",\"start\":" + std::to_string(v.start);
      out += ",\"size\":" + std::to_string(v.size);
      out += ",\"label\":" + JsonString(Utf16ToUtf8(v.label));
      out += ",\"letter\":" + (letter ? JsonString(Letter(letter)) : std::string("null"));
      // A volume can have a letter and still give null here: attached as a device, with no file
      // system mounted at the letter's folder.
      out += ",\"mountPoint\":" +
             (letter && IsMountPoint(mount) ? JsonString(mount) : std::string("null"));
      auto k = kdf.find(v.start);
      out += ",\"kdf\":" +
             (v.kind == kVolumeCrypted && k != kdf.end() ? KdfJson(k->second) : std::string("null"));
      // Host figures are matched by letter and belong to images alone. Entries that were not
      // measured are skipped, so a missing "host" key means not known rather than zero.
      for (const SvfSpaceEntry& s : spaces) {
        if (!r.isSvf || letter == 0 || s.letter != letter || !s.measured) continue;
        out += ",\"host\":{\"fileSize\":" + std::to_string(s.file_size) +
               ",\"allocated\":" + std::to_string(s.allocated) +
               ",\"mayGrow\":" + std::to_string(s.may_grow) +
               ",\"free\":" + std::to_string(s.host_free) +
               ",\"full\":" + (s.host_full ? "true" : "false") + "}";
      }
      out += "}";
    }
    out += "]}";
  }
  out += "]}\n";
  std::fputs(out.c_str(), stdout);
}

std::string FormatTime1601(uint64_t time);
std::string DescribeVersion(const HeaderVersion& v);

// How the encrypted partitions of a disk derive their keys (empty for an
// image or when the daemon cannot say).
std::map<uint64_t, PartKdfInfo> KdfInfos(Context& ctx, CDiskInfoEx* disk) {
  // The result of the query is not checked. Partitions missing from the map are shown without a
  // derivation in the list and as null in the JSON.
  std::map<uint64_t, PartKdfInfo> infos;
  if (!disk->record.isSvf && disk->parts.isCrypted) {
    ctx.session->disks().GetPartKdfInfos(disk, &infos);
  }
  return infos;
}

std::string KdfText(const PartKdfInfo& k) {
  // Algorithm 0 is the older derivation; every other value is shown as Argon2id. With 3 passes,
  // 65536 KiB and 1 lane the text is "argon2id t=3 m=65536KiB p=1".
  if (k.algorithm == 0) return "legacy PBKDF2";
  return "argon2id t=" + std::to_string(k.passes) + " m=" + std::to_string(k.memory_kib) +
         "KiB p=" + std::to_string(k.lanes);
}

std::string KdfJson(const PartKdfInfo& k) {
  if (k.algorithm == 0) return "{\"algorithm\":\"legacy\"}";
  return "{\"algorithm\":\"argon2id\",\"time\":" + std::to_string(k.passes) +
         ",\"memoryKib\":" + std::to_string(k.memory_kib) +
         ",\"lanes\":" + std::to_string(k.lanes) + "}";
}

// Three forms of output, tried in this order: JSON, names, then the readable list, so --json wins
// when --names is given too. The hint about an empty list belongs to the readable form; scripts
// get an empty array from --json and no lines from --names.
int CmdList(Context& ctx, const CArgParser& args) {
  if (args.Has("--json") || ctx.options.json) {
    PrintJson(ctx);
    return 0;
  }
  CDiskManager& disks = ctx.session->disks();
  if (args.Has("--names")) {
    // One name a line, for scripts and shell completion.
    for (const auto& disk : disks.disks()) {
      const std::string name = CSession::DiskName(*disk);
      std::printf("%s\n", name.c_str());
      const std::string stable = disk->record.isSvf ? "" : ctx.session->StableName(*disk);
      if (!stable.empty()) std::printf("%s\n", stable.c_str());
      for (size_t i = 0; i < disk->parts.volumes.size(); ++i) {
        std::printf("%s:%zu\n", name.c_str(), i + 1);
      }
    }
    return 0;
  }
  if (disks.disks().empty()) {
    std::printf("No disk found. Plug in a USB stick, or make one with sarvoctl stick-create.\n");
    return 0;
  }
  const std::vector<SvfSpaceEntry> spaces = ImageSpaces(ctx);
  for (const auto& disk : disks.disks()) {
    const DiskRecord& r = disk->record;
    // Scripts may name the disk by its stable name too ("NAME:N" volumes).
    const std::string stable = r.isSvf ? "" : ctx.session->StableName(*disk);
    // The strings built inside the argument list live until the whole call has ended, so their
    // c_str() pointers remain valid while printf reads them.
    std::printf("%s  %s  %s  %s%s%s\n", CSession::DiskName(*disk).c_str(),
                Utf16ToUtf8(r.displayName).c_str(), FormatSize(r.size).c_str(),
                r.isSvf ? "image" : (r.isFixed ? "fixed" : "removable"),
                disk->parts.isCrypted && !r.isSvf ? ", encrypted disk" : "",
                stable.empty() ? "" : ("  also: " + stable).c_str());
    if (!r.isSvf && !disk->parts.isCrypted) {
      // A header erased by another program, whose copy is still there.
      std::vector<HeaderVersion> kept;
      // A listing asks for no password, so the versions are requested with an empty one. Just the
      // first entry is looked at, and a failed request simply leaves the hint out.
      if (disks.ListHeaderVersions(disk.get(), u"", &kept) == nwk::S_OK && !kept.empty() &&
          kept[0].erased_copy) {
        std::printf("  header erased; a copy from %s holds %s (sarvoctl header-restore %s "
                    "--copy)\n",
                    FormatTime1601(kept[0].time).c_str(), DescribeVersion(kept[0]).c_str(),
                    CSession::DiskName(*disk).c_str());
      }
    }
    const std::map<uint64_t, PartKdfInfo> kdf = KdfInfos(ctx, disk.get());
    for (size_t i = 0; i < disk->parts.volumes.size(); ++i) {
      const VolumeRecord& v = disk->parts.volumes[i];
      const char16_t letter = VolumeLetter(*disk, v);
      std::string where;
      auto k = kdf.find(v.start);
      if (v.kind == kVolumeCrypted && k != kdf.end()) where.append("  [").append(KdfText(k->second)).append("]");
      if (letter) {
        const std::string mount = disks.space().MountPoint(letter);
        where.append("  ").append(Letter(letter)).append(":");
        if (IsMountPoint(mount)) where.append("  ").append(mount);
        const std::string owner = r.isSvf ? ImageOwner(*ctx.session, letter) : "";
        if (!owner.empty()) where.append("  mounted by ").append(owner);
      }
      std::string label;
      if (!v.label.empty()) label.append("\"").append(Utf16ToUtf8(v.label)).append("\"");
      std::printf("  %s:%zu  %-10s %10s  %s%s\n", CSession::DiskName(*disk).c_str(), i + 1,
                  KindName(v.kind), FormatSize(v.size).c_str(), label.c_str(), where.c_str());
      for (const SvfSpaceEntry& s : spaces) {
        // The same filter as in PrintJson, so both outputs show host figures for the same volumes.
        if (!r.isSvf || letter == 0 || s.letter != letter || !s.measured) continue;
        std::printf("    on its host: %s (file %s); may grow by %s; the host has %s free\n",
                    FormatSize(s.allocated).c_str(), FormatSize(s.file_size).c_str(),
                    FormatSize(s.may_grow).c_str(), FormatSize(s.host_free).c_str());
        // A write that has already failed is reported ahead of the forecast. The second message is
        // for images that still work: one that may grow by 3 GiB on a host with 2 GiB free gets
        // it.
        if (s.host_full) {
          std::printf("    the host ran out of space: a write into the image failed; free space "
                      "there, or delete files in the volume and run fstrim on it\n");
        } else if (s.may_grow > s.host_free) {
          std::printf("    the host has less free space than the image may still take\n");
        }
      }
    }
  }
  return 0;
}

// disk commands

// What a change of a disk's layout loses, for its question: the encrypted
// partitions by name (when the disk has a header) and the plain
// partitions' table.
std::string WhatIsLost(const CDiskInfoEx& disk, bool plain_lost, bool table_kept) {
  // Encrypted partitions are listed as lost whatever the flags say. plain_lost adds the plain
  // ones, and table_kept chooses whether their table is described as saved. Converting passes
  // true, true; restore-mbr passes true, false; restore passes the opposite of --keep-plain, and
  // false.
  std::string text;
  const std::string encrypted = VolumesOfKind(disk, kVolumeCrypted);
  const std::string plain = VolumesOfKind(disk, kVolumeNormal);
  if (!encrypted.empty()) text += "\n  Lost with their data: the encrypted partitions " + encrypted + ".";
  if (plain_lost && !plain.empty()) {
    text += "\n  Lost: the partition table holding the plain partitions " + plain +
            (table_kept ? " (a copy is kept for restore-mbr; their space is offered for new partitions)."
                        : "; their data becomes unreachable.");
  }
  if (text.empty()) text = "\n  The disk holds no partitions: nothing on it is lost.";
  return text;
}

// Converts in up to two steps. The first attempt may come back saying that a kept header still
// records partitions; those are then named in a second question, and the conversion is repeated
// with permission to overwrite them.
int CmdConvert(Context& ctx, const CArgParser& args) {
  CDiskInfoEx* disk = NeedDisk(ctx, args.positional()[0]);
  // NeedDisk has already explained a null pointer, so that case returns 1 silently; an image gets
  // its own message through Fail. The other commands that work on disks alone use the same line.
  if (disk == nullptr || disk->record.isSvf) return disk ? Fail(nwk::E_INVALIDARG) : 1;
  if (!ConfirmOrYes(ctx, "Convert " + DiskLabel(*disk) + " to an encrypted disk?" +
                             WhatIsLost(*disk, true, true) + "\nConvert it?")) {
    return 1;
  }
  std::vector<HeaderVersionPart> kept;
  // The false withholds permission to overwrite a kept header. In that case the call returns
  // STATUS_CRYPT_KEPT_HEADER and fills kept with the partitions to name. The second call below
  // passes true and needs no list.
  HRESULT hr = ctx.session->disks().InitCryptDisk(disk, false, &kept);
  if (hr == nwk::MakeHresult(STATUS_CRYPT_KEPT_HEADER)) {
    // The header was erased or damaged, but a kept one records partitions.
    std::string names;
    for (const HeaderVersionPart& p : kept) {
      names += "\n  \"" + Utf16ToUtf8(p.name) + "\" " + FormatSize(p.size) + " at " +
               FormatSize(p.start);
    }
    if (names.empty()) names = "\n  (partitions the disk key does not show)";
    // --yes does not answer this one: only the terminal or --overwrite-kept.
    const std::string question =
        DiskLabel(*disk) + " shows no header, but a copy kept on it records encrypted "
        "partitions whose data converting overwrites:" + names + "\nsarvoctl header-restore " +
        args.positional()[0] + " --copy (or --version) brings them back instead. Convert it all "
        "the same?";
    bool no_terminal = false;
    // Calls Confirm directly, because ConfirmOrYes would let --yes agree to losing these
    // partitions too. With --overwrite-kept the question is not asked at all.
    if (!args.Has("--overwrite-kept") && !Confirm(question, &no_terminal)) {
      if (no_terminal) std::fprintf(stderr, "%s\n", question.c_str());
      std::fprintf(stderr, "sarvoctl: not confirmed; nothing was changed (--overwrite-kept "
                   "converts without asking)\n");
      return 1;
    }
    hr = ctx.session->disks().InitCryptDisk(disk, true, nullptr);
  }
  if (hr == nwk::S_OK) std::printf("%s is an encrypted disk now.\n", CSession::DiskName(*disk).c_str());
  return Done(hr);
}

// Parses every size before the question, asks the question before the passwords, and touches the
// disk last, in one InitWizard call. A mistake in the last SIZE argument therefore costs nothing
// that was typed or stored.
int CmdCreate(Context& ctx, const CArgParser& args) {
  CDiskInfoEx* disk = NeedDisk(ctx, args.positional()[0]);
  if (disk == nullptr || disk->record.isSvf) return disk ? Fail(nwk::E_INVALIDARG) : 1;
  std::vector<WizardEntry> entries;
  for (size_t i = 1; i < args.positional().size(); ++i) {
    std::string spec = args.positional()[i];
    WizardEntry entry;
    entry.encrypted = true;
    // "2G:plain" becomes the size "2G" and the kind "plain". Without a colon the partition stays
    // encrypted, as set above.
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
    // Whole MiB, and at least 10 of them: 10M passes, while 9M and 10241K are refused. The parse
    // comes first in the condition because entry.size means nothing until it has succeeded.
    if (!ParseSize(spec, &entry.size) || entry.size % kMiB != 0 || entry.size < 10 * kMiB) {
      return Fail(kErrorPartitionSize);
    }
    entries.push_back(entry);
  }
  if (!ConfirmOrYes(ctx, "Convert " + DiskLabel(*disk) + " and create " +
                             std::to_string(entries.size()) + " partition(s) on it?" +
                             WhatIsLost(*disk, true, true) + "\nGo ahead?")) {
    return 1;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].encrypted) continue;
    // The number counts all partitions, plain ones included. For "1G:plain 2G" a single password
    // is asked for, and it is the one for partition 2.
    uint32_t code = ctx.passwords.ReadNew("partition " + std::to_string(i + 1),
                                          &entries[i].password);
    if (code != 0) {
      // Passwords for earlier partitions may be in the list already, so every entry is wiped and
      // not just the one that failed.
      for (WizardEntry& e : entries) Wipe(&e.password);
      return Fail(code);
    }
  }
  HRESULT hr = ctx.session->disks().InitWizard(disk, entries);
  for (WizardEntry& e : entries) Wipe(&e.password);
  if (hr != nwk::S_OK) return Fail(static_cast<uint32_t>(hr));
  // What is on the disk now, as list names it.
  std::vector<size_t> made;
  // Counts what the disk holds after the call, in the order list shows it, leaving out free
  // regions and unreadable entries. These indexes also give the names printed below.
  for (size_t i = 0; i < disk->parts.volumes.size(); ++i) {
    const uint32_t kind = disk->parts.volumes[i].kind;
    if (kind == kVolumeCrypted || kind == kVolumeNormal) made.push_back(i);
  }
  std::printf("%s is an encrypted disk now, with %zu partition(s):\n",
              CSession::DiskName(*disk).c_str(), made.size());
  for (size_t i : made) std::printf("  %s\n", VolumeDescription(*disk, i).c_str());
  // S_OK does not settle that every partition was made. A shortfall is reported with both numbers
  // and a failure code, after the partitions that do exist have been listed.
  if (made.size() < entries.size()) {
    return Refuse(kExitFailed, "only %zu of the %zu partitions asked for were created",
                  made.size(), entries.size());
  }
  return kExitDone;
}

// Adds one partition to a free region. The size is checked first, then the region is found, and a
// password is asked for only if the new partition is to be encrypted.
int CmdAdd(Context& ctx, const CArgParser& args) {
  CDiskManager& disks = ctx.session->disks();
  uint64_t size = 0;
  // The same lower limit as in CmdCreate, written differently: for whole MiB, more than 9 MiB
  // means at least 10.
  if (!ParseSize(args.Value("--size"), &size) || size % kMiB != 0 || size <= 9 * kMiB) {
    return Fail(kErrorPartitionSize);
  }
  CDiskInfoEx* disk = nullptr;
  size_t index = 0;
  const std::string& target = args.positional()[0];
  // A colon names one particular free region as DISK:N. A name without one leaves the choice to
  // the loop below, which takes the first free region that is large enough.
  if (target.find(':') != std::string::npos) {
    if (!NeedVolume(ctx, target, &disk, &index)) return 1;
  } else {
    disk = NeedDisk(ctx, target);
    if (disk == nullptr) return 1;
    // SIZE_MAX means nothing found yet. It also ends the loop at the first fit, and if it is still
    // there afterwards no region was large enough.
    index = SIZE_MAX;
    for (size_t i = 0; i < disk->parts.volumes.size() && index == SIZE_MAX; ++i) {
      const VolumeRecord& v = disk->parts.volumes[i];
      if (v.kind == kVolumeFree && v.size >= size) index = i;
    }
    if (index == SIZE_MAX) return Fail(kErrorPartitionSize);
  }
  // A copy, so the start offset handed to AddPartiton does not depend on the disk's volume list
  // staying as it is.
  const VolumeRecord volume = disk->parts.volumes[index];
  // Decides for a region named by the user. One picked by the loop has passed the same tests
  // already.
  if (volume.kind != kVolumeFree || volume.size < size) return Fail(kErrorPartitionSize);
  const bool plain = args.Has("--plain");
  std::u16string password;
  if (!plain) {
    uint32_t code = ctx.passwords.ReadNew("the new partition", &password);
    if (code != 0) return Fail(code);
  }
  ctx.session->FormatInForeground();
  // For a plain partition the password is left empty and the encrypted argument is false.
  HRESULT hr = disks.AddPartiton(disk, volume.start, !plain, size, password, args.Has("--format"));
  Wipe(&password);
  if (hr == nwk::S_OK) {
    disk->RefreshPartInfos(false);
    std::printf("Added %s partition of %s.\n", plain ? "a plain" : "an encrypted",
                FormatSize(size).c_str());
  }
  return Done(hr);
}

// Deletes a plain or an encrypted partition. Free regions and unreadable entries are refused by
// kind before the question, as there is no partition in them to delete.
int CmdDelete(Context& ctx, const CArgParser& args) {
  CDiskInfoEx* disk = nullptr;
  size_t index = 0;
  if (!NeedVolume(ctx, args.positional()[0], &disk, &index)) return 1;
  const VolumeRecord volume = disk->parts.volumes[index];
  if (volume.kind != kVolumeNormal && volume.kind != kVolumeCrypted) {
    return Refuse(kExitWrongTarget, "%s is %s", args.positional()[0].c_str(), WhatItIs(volume.kind));
  }
  if (!ConfirmOrYes(ctx, "Delete the partition " + VolumeDescription(*disk, index) +
                             "?\n  Lost: everything in it.\nDelete it?")) {
    return 1;
  }
  HRESULT hr = ctx.session->disks().DeletePartiton(disk, volume);
  if (hr == nwk::S_OK) std::printf("Deleted %s.\n", VolumeDescription(*disk, index).c_str());
  return Done(hr);
}

// The partition was mounted without its file system after an unclean
// removal: offers fsck on its device, then mounts it again (unmounted
// cleanly, it mounts with its file system). S_OK, or why not. It is never
// mounted read-write unchecked unless --no-fsck or the answer at the
// terminal says so: without a terminal to ask (and without --fsck,
// --no-fsck or --yes), or when the check fails, it stays attached without
// its file system (*left_attached, its mark kept), as the page leaves it.
HRESULT AfterUncleanRemoval(Context& ctx, const CArgParser& args, CDiskInfoEx* disk,
                            uint64_t start, char16_t letter, const std::u16string& password,
                            bool* left_attached) {
  *left_attached = false;
  CDiskManager& disks = ctx.session->disks();
  const std::string volume = args.positional()[0];
  const std::string device = disks.space().LetterLink(letter);
  std::fprintf(stderr,
               "sarvoctl: %s was not unmounted cleanly last time (the disk went away while it "
               "was mounted); its file system is not mounted yet (device %s).\n",
               volume.c_str(), device.c_str());
  // How to go on from a partition left attached: an unmount keeps the
  // mark, so the next mount asks again (or takes --fsck / --no-fsck).
  auto left = [&](const char* why) {
    *left_attached = true;
    std::fprintf(stderr,
                 "sarvoctl: %s, so %s is not mounted read-write unchecked: it stays attached as "
                 "%c: without its file system (device %s).\n"
                 "sarvoctl: to use it, `sarvoctl unmount %s`, then `sarvoctl mount %s --fsck` "
                 "(checks it first) or `--no-fsck`.\n",
                 why, volume.c_str(), static_cast<char>(letter), device.c_str(), volume.c_str(),
                 volume.c_str());
    // S_OK here means the volume stays attached, not that its file system is mounted.
    // *left_attached carries that difference, and CmdMount turns it into an exit code of its own.
    return nwk::S_OK;
  };
  // --fsck wins when both options are given, and --yes counts as --fsck unless --no-fsck is there.
  // With none of the three the question below decides.
  bool check = args.Has("--fsck") || (!args.Has("--no-fsck") && ctx.options.yes);
  if (!check && !args.Has("--no-fsck")) {
    bool no_terminal = false;
    // A no typed at the terminal is a decision: check stays false and the volume is mounted again
    // unchecked. A missing terminal is not an answer, so that case leaves the volume attached
    // instead.
    check = Confirm("Check its file system with fsck first?", &no_terminal);
    if (no_terminal) {
      return left("there is no terminal to ask whether to check it first, and none of --fsck, "
                  "--no-fsck or --yes was given");
    }
  }
  if (check) {
    // The daemon runs it (the device is root's), on the volume it attached.
    std::fprintf(stderr, "Running fsck -y %s ...\n", device.c_str());
    // -1 stands for a check that did not run. It is set again when the connection or the request
    // fails, so a half-filled result is not mistaken for an exit status of fsck.
    int rc = -1;
    CDriverClient client(ctx.settings.control_socket);
    if (client.Open() != nwk::S_OK || client.CheckVolume(letter, &rc) != nwk::S_OK) rc = -1;
    if (rc < 0) return left("fsck could not be run");
    // fsck's exit status: 0 clean, 1 errors corrected, 4 and above errors left.
    std::fprintf(stderr, "fsck: %s (exit status %d)\n",
                 rc == 0 ? "no errors" : rc < 4 ? "errors corrected" : "errors left uncorrected",
                 rc);
    // The status is a sum of bits, and 4 is the one for errors left. 1 goes on to the mount; 4,
    // and 5 with some errors corrected and some left, keep the volume attached without its file
    // system.
    if (rc >= 4) return left("fsck left errors uncorrected");
  }
  // Checked now (or the user said not to): the mark goes with this unmount,
  // and the mount that follows mounts its file system.
  HRESULT hr = disks.UnmountPartition(disk, start, true);
  if (hr == nwk::S_OK) hr = disks.MountPartition(disk, password, start, letter, false);
  return hr;
}

// Refusals that need no password come first: wrong kind of volume, already mounted, no letter
// available. After that the password is read, the partition is mounted, and an unclean removal
// reported by the mount is dealt with.
int CmdMount(Context& ctx, const CArgParser& args) {
  CDiskInfoEx* disk = nullptr;
  size_t index = 0;
  const std::string& name = args.positional()[0];
  if (!NeedVolume(ctx, name, &disk, &index)) return 1;
  CDiskManager& disks = ctx.session->disks();
  const VolumeRecord volume = disk->parts.volumes[index];
  if (volume.kind != kVolumeCrypted) {
    return Refuse(kExitWrongTarget, "%s is %s", name.c_str(), WhatItIs(volume.kind));
  }
  // mounted is keyed by start offset, so this finds the volume whichever of its names the user
  // typed.
  if (disk->mounted.count(volume.start) != 0) {
    const char16_t held = VolumeLetter(*disk, volume);
    return Refuse(kExitAlready, "%s is already mounted%s", name.c_str(),
                  held ? (" as " + Letter(held) + ": at " + disks.space().MountPoint(held)).c_str()
                       : "");
  }
  char16_t letter = 0;
  int code = 0;
  if (!ChooseLetter(ctx, args, &letter, &code)) return code;
  std::u16string password;
  if (!ctx.passwords.Read("Password for " + name + ": ", &password)) {
    return Fail(kErrorCancelled);
  }
  HRESULT hr = disks.MountPartition(disk, password, volume.start, letter, args.Has("--read-only"));
  bool left_attached = false;
  // A success code of its own: the partition is attached, but its file system is not mounted yet.
  // It has to be replaced by a final result before Done sees it.
  if (hr == kSuccessUncleanRemoval) {
    hr = AfterUncleanRemoval(ctx, args, disk, volume.start, letter, password, &left_attached);
  }
  // Wiped only here because AfterUncleanRemoval may need the password for a second mount.
  Wipe(&password);
  // Tested before the ordinary success below, since both carry S_OK and the "Mounted" message
  // would be untrue for a volume left without its file system.
  if (hr == nwk::S_OK && left_attached) return kExitNotChecked;
  if (hr == nwk::S_OK) {
    const std::string mount = disks.space().MountPoint(letter);
    std::printf("Mounted %s as %c:%s\n", name.c_str(), static_cast<char>(letter),
                IsMountPoint(mount) ? (" at " + mount).c_str()
                                    : (" (no file system yet; device " +
                                       disks.space().LetterLink(letter) + ")").c_str());
  }
  return Done(hr);
}

// Refuses volumes that are not encrypted, and reports one that is not mounted with the exit code
// for nothing to do, so a script can tell that from a failed unmount.
int CmdUnmount(Context& ctx, const CArgParser& args) {
  CDiskInfoEx* disk = nullptr;
  size_t index = 0;
  const std::string& name = args.positional()[0];
  if (!NeedVolume(ctx, name, &disk, &index)) return 1;
  const VolumeRecord volume = disk->parts.volumes[index];
  if (volume.kind != kVolumeCrypted) {
    return Refuse(kExitWrongTarget, "%s is %s", name.c_str(), WhatItIs(volume.kind));
  }
  if (disk->mounted.count(volume.start) == 0) {
    return Refuse(kExitAlready, "%s is not mounted", name.c_str());
  }
  HRESULT hr = ctx.session->disks().UnmountPartition(disk, volume.start);
  if (hr == nwk::S_OK) std::printf("Unmounted %s.\n", name.c_str());
  return Done(hr);
}

// Shared by passwd and svf-passwd; images pass 0 as their start. With --password-fd the current
// password is the first line and the new one the second, as they are read in that order.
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
  // The longer message is for disks: a saved header backup goes on opening with the old password,
  // which the user has to be told about.
  if (hr == nwk::S_OK && disk->record.isSvf) {
    std::printf("The password of %s is changed.\n", what.c_str());
  } else if (hr == nwk::S_OK) {
    std::printf("The password of %s is changed; the old one opens nothing on the disk any "
                "more.\nA header backup file saved earlier still opens with the passwords of "
                "its day: delete it, or save a new one. If the old password or a backup may have "
                "leaked, the data key may have too: copy the data to a new partition.\n",
                what.c_str());
  }
  return Done(hr);
}

// Runs a password change in which the old and the new password are the same, so what changes is
// how the key is derived from it. Images and partitions that are not encrypted are refused.
int CmdUpgradeKdf(Context& ctx, const CArgParser& args) {
  CDiskInfoEx* disk = nullptr;
  size_t index = 0;
  if (!NeedVolume(ctx, args.positional()[0], &disk, &index)) return 1;
  const VolumeRecord& volume = disk->parts.volumes[index];
  if (disk->record.isSvf || volume.kind != kVolumeCrypted) return Fail(nwk::E_INVALIDARG);
  // The same password, resealed with today's derivation (Argon2id unless
  // --kdf says otherwise).
  KdfChoice choice = ctx.options.kdf;
  // --kdf-time or --kdf-memory alone sets kdf_set without naming an algorithm. Testing for the
  // default as well gives Argon2id in that case too, with the time and memory the user asked for.
  if (!ctx.options.kdf_set || choice.algorithm == kKdfChoiceDefault) {
    choice.algorithm = kKdfChoiceArgon2id;
  }
  // Replaces the choice RunCommandLine may have set, and has to come before the password change
  // that uses it.
  ctx.session->disks().SetKdfChoice(choice);
  std::u16string password;
  if (!ctx.passwords.Read("Password for " + args.positional()[0] + ": ", &password)) {
    return Fail(kErrorCancelled);
  }
  HRESULT hr = ctx.session->disks().ChangePartPassword(disk, volume.start, password, password);
  Wipe(&password);
  if (hr == nwk::S_OK) {
    std::printf("%s now derives its key with %s; its earlier header versions too.\n",
                args.positional()[0].c_str(),
                choice.algorithm == kKdfChoiceLegacy ? "the legacy derivation" : "Argon2id");
  }
  return Done(hr);
}

int CmdPasswd(Context& ctx, const CArgParser& args) {
  CDiskInfoEx* disk = nullptr;
  size_t index = 0;
  if (!NeedVolume(ctx, args.positional()[0], &disk, &index)) return 1;
  return ChangePassword(ctx, disk, disk->parts.volumes[index].start, args.positional()[0]);
}

// Turns the disk back into a normal one. --keep-plain decides both what the question lists as lost
// and what RestoreDisk is told, so the two cannot disagree.
int CmdRestore(Context& ctx, const CArgParser& args) {
  CDiskInfoEx* disk = NeedDisk(ctx, args.positional()[0]);
  if (disk == nullptr || disk->record.isSvf) return disk ? Fail(nwk::E_INVALIDARG) : 1;
  const bool keep = args.Has("--keep-plain");
  std::string question = "Restore " + DiskLabel(*disk) + " to a normal disk?" +
                         WhatIsLost(*disk, !keep, false);
  if (keep && !VolumesOfKind(*disk, kVolumeNormal).empty()) {
    question += "\n  Kept: the plain partitions " + VolumesOfKind(*disk, kVolumeNormal) + ".";
  }
  if (!ConfirmOrYes(ctx, question + "\nRestore it?")) return 1;
  HRESULT hr = ctx.session->disks().RestoreDisk(disk, keep);
  if (hr == nwk::S_OK) std::printf("%s is a normal disk now.\n", CSession::DiskName(*disk).c_str());
  return Done(hr);
}

// Asks with both kinds of partition listed as lost: the saved table replaces the present one, and
// no copy of the present one is promised.
int CmdRestoreMbr(Context& ctx, const CArgParser& args) {
  CDiskInfoEx* disk = NeedDisk(ctx, args.positional()[0]);
  if (disk == nullptr || disk->record.isSvf) return disk ? Fail(nwk::E_INVALIDARG) : 1;
  if (!ConfirmOrYes(ctx, "Put back the partition table saved when " + DiskLabel(*disk) +
                             " was converted?" + WhatIsLost(*disk, true, false) +
                             "\nPut it back?")) {
    return 1;
  }
  return Done(ctx.session->disks().RestoreMbr(disk));
}

// Takes disks and images alike and picks the call by the record's type.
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
  // Counts 100 ns steps since 1601, and 0 means no time was recorded. Dividing by 10000000 gives
  // seconds, and subtracting 11644473600 moves the origin to 1970: 116444736000000000 comes out as
  // 0, or "1970-01-01 00:00:00 UTC". That text takes 24 bytes with its NUL, so it fits the buffer.
  if (time == 0) return "unknown time";
  const time_t seconds = static_cast<time_t>(time / 10000000ULL - 11644473600ULL);
  struct tm tm {};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

std::string DescribeVersion(const HeaderVersion& v) {
  // opened is 0 when the version could be opened and otherwise the status code of the failure,
  // which is shown in place of a partition list. A readable version with one partition gives: 1
  // partition: "Docs" 64 MiB at 1 MiB.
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

// Like NeedDisk, but an image counts as a failure too, so a null result again means the message
// has been printed.
CDiskInfoEx* NeedPhysicalDisk(Context& ctx, const std::string& name) {
  CDiskInfoEx* disk = NeedDisk(ctx, name);
  if (disk != nullptr && disk->record.isSvf) {
    std::fprintf(stderr, "sarvoctl: %s is an image; headers are kept on disks\n", name.c_str());
    return nullptr;
  }
  return disk;
}

// The password that shows (and puts back) earlier header versions: that
// of a partition in them. Empty when none is given.
std::u16string VersionPassword(Context& ctx, const std::string& what) {
  std::u16string password;
  // A failed read is turned into an empty password instead of an error. header-list therefore
  // still works without a terminal, though it may then show no more than the current header.
  if (!ctx.passwords.Read("Password of a partition in " + what +
                              " (Enter: the current header only): ",
                          &password)) {
    password.clear();
  }
  return password;
}

// Asks for the password before listing, with --json as well, because the earlier versions depend
// on it. The password is wiped as soon as the versions are in memory, ahead of the error check.
int CmdHeaderList(Context& ctx, const CArgParser& args) {
  CDiskInfoEx* disk = NeedPhysicalDisk(ctx, args.positional()[0]);
  if (disk == nullptr) return 1;
  std::vector<HeaderVersion> versions;
  std::u16string password = VersionPassword(ctx, "the versions to list");
  HRESULT hr = ctx.session->disks().ListHeaderVersions(disk, password, &versions);
  Wipe(&password);
  if (hr != nwk::S_OK) return Done(hr);
  if (ctx.options.json || args.Has("--json")) {
    std::string out = "{\"versions\":[";
    for (size_t i = 0; i < versions.size(); ++i) {
      const HeaderVersion& v = versions[i];
      if (i) out += ",";
      out += "{\"version\":" + std::to_string(v.generation);
      out += std::string(",\"current\":") + (v.current ? "true" : "false");
      // Written only when true, unlike the other flags, so a reader of the JSON has to treat a
      // missing "erased" as false.
      if (v.erased_copy) out += ",\"erased\":true";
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
    if (v.erased_copy) {
      std::printf("  header erased; a copy from %s holds %s (header-restore %s --copy puts it "
                  "back)\n",
                  FormatTime1601(v.time).c_str(), DescribeVersion(v).c_str(),
                  args.positional()[0].c_str());
      continue;
    }
    // The width of 9 is the length of "(current)", which keeps the dates in one column for
    // versions without that mark.
    std::printf("  version %-6llu %-9s written %s  %s\n",
                static_cast<unsigned long long>(v.generation), v.current ? "(current)" : "",
                FormatTime1601(v.time).c_str(), DescribeVersion(v).c_str());
  }
  return 0;
}

// Putting back another header can change where partitions lie, so it is refused while one of them
// is in use. True means nothing is mounted; on false the reason has been printed.
bool NothingMounted(CDiskInfoEx* disk, const std::string& name) {
  if (disk->mounted.empty()) return true;
  std::fprintf(stderr, "sarvoctl: partitions of %s are mounted; unmount them first (nothing was "
               "changed)\n", name.c_str());
  return false;
}

// "the partition at 1 MiB (64 MiB) overlaps a plain partition at ..." for
// each overlap a restore was refused for.
std::string DescribeOverlaps(const std::vector<HeaderOverlap>& overlaps) {
  // Starts with a newline and is appended to a question or a message. Sizes and offsets are given
  // for both sides, because the partition in the old header may have no counterpart in the present
  // list.
  std::string text;
  for (const HeaderOverlap& o : overlaps) {
    text += "\n  Its partition at " + FormatSize(o.start) + " (" + FormatSize(o.size) +
            ") overlaps " + (o.other_plain ? "the plain partition" : "the encrypted partition") +
            " at " + FormatSize(o.other_start) + " (" + FormatSize(o.other_size) + ")" +
            (o.other_plain ? "" : ", made since") + ".";
  }
  return text + "\n  Writing to either of them destroys the other's data; a partition that "
                "overlaps a plain one does not mount while that one exists.";
}

// Puts back a header from one of three sources: a numbered version, the copy of an erased header,
// or a file. The sources differ in how the header is found and which call writes it; the
// questions, including the second one about overlaps, are shared through the restore lambda.
int CmdHeaderRestore(Context& ctx, const CArgParser& args) {
  const std::string name = args.positional()[0];
  // Counted as numbers so that one comparison catches both no source and more than one.
  const int sources = (args.Has("--version") ? 1 : 0) + (args.Has("--from") ? 1 : 0) +
                      (args.Has("--copy") ? 1 : 0);
  if (sources != 1) {
    std::fprintf(stderr, "sarvoctl header-restore: give --version N, --copy or --from FILE\n");
    return 2;
  }
  CDiskInfoEx* disk = NeedPhysicalDisk(ctx, name);
  if (disk == nullptr) return 1;
  if (!NothingMounted(disk, name)) return 1;
  CDiskManager& disks = ctx.session->disks();
  // Text for the prompts and messages. The branches below look at the options again to decide what
  // to do.
  const std::string source = args.Has("--from") ? args.Value("--from")
                             : args.Has("--copy") ? "the copy of the erased header"
                                                  : "version " + args.Value("--version");
  std::u16string password;
  if (!ctx.passwords.Read("Password of a partition in " + source + ": ", &password)) {
    return Fail(kErrorCancelled);
  }
  // The function has many ways out from here on. This guard wipes the password on each of them,
  // and since it is declared after the string, its destructor runs while the string still exists.
  struct WipeOnExit {
    std::u16string& text;
    ~WipeOnExit() { Wipe(&text); }
  } wipe{password};
  std::vector<HeaderVersion> versions;
  // A failed listing does not end the command. --from can go on, and does not need a readable
  // header on the disk; the other two sources find nothing to choose below and stop there.
  HRESULT listed = disks.ListHeaderVersions(disk, password, &versions);
  const HeaderVersion* current = nullptr;
  for (const HeaderVersion& v : versions) {
    // Points into versions, as chosen does later, so that vector must not be changed for the rest
    // of the function.
    if (v.current) current = &v;
  }
  const std::string replaced =
      current == nullptr ? " The disk holds no readable header now."
                         : " The current header (" + DescribeVersion(*current) +
                               ") is kept as a version.";
  std::vector<HeaderOverlap> overlaps;
  // Asks, puts back, and asks again naming the overlaps when there are.
  auto restore = [&](const std::string& question,
                     const std::function<HRESULT(bool, std::vector<HeaderOverlap>*)>& put) {
    // A no is passed on as the cancelled code, which the end of the function recognises.
    // ConfirmOrYes has already printed that nothing was changed.
    if (!ConfirmOrYes(ctx, question)) return nwk::MakeHresult(kErrorCancelled);
    // The first attempt passes false, so a header that does not fit is refused and the overlaps
    // are filled in. Once they have been named and agreed to, the second call passes true. A
    // layout conflict without any overlaps to name is returned as a plain failure.
    HRESULT hr = put(false, &overlaps);
    if (hr != nwk::MakeHresult(STATUS_CRYPT_LAYOUT_CONFLICT) || overlaps.empty()) return hr;
    // Said even when --yes answers.
    if (ctx.options.yes) std::fprintf(stderr, "sarvoctl: %s\n", DescribeOverlaps(overlaps).c_str());
    if (!ConfirmOrYes(ctx, "The header of " + source + " does not fit the disk as it is now:" +
                               DescribeOverlaps(overlaps) + "\nPut it back all the same?")) {
      return nwk::MakeHresult(kErrorCancelled);
    }
    return put(true, &overlaps);
  };
  HRESULT hr;
  if (!args.Has("--from")) {
    uint64_t generation = 0;
    const HeaderVersion* chosen = nullptr;
    const std::string text = args.Value("--version");
    if (args.Has("--version")) {
      char* end = nullptr;
      generation = std::strtoull(text.c_str(), &end, 10);
      // The whole text has to be a number: for "12x" the end pointer stops at the x. The empty
      // text needs its own test, as there the end pointer is at the terminator right away.
      if (text.empty() || *end != '\0') {
        std::fprintf(stderr,
                     "sarvoctl header-restore: --version takes a number (see header-list)\n");
        return 2;
      }
    }
    for (const HeaderVersion& v : versions) {
      // Entries from a listing that failed are not used, so chosen stays null and the message
      // below is shown.
      if (listed != nwk::S_OK) break;
      if (args.Has("--copy") ? v.erased_copy : v.generation == generation) chosen = &v;
    }
    if (chosen == nullptr) {
      if (args.Has("--copy")) {
        std::fprintf(stderr, "sarvoctl: %s holds no copy of an erased header\n", name.c_str());
      } else {
        std::fprintf(stderr, "sarvoctl: %s keeps no header version %llu that this password "
                     "opens (see sarvoctl header-list %s)\n", name.c_str(),
                     static_cast<unsigned long long>(generation), name.c_str());
      }
      return 1;
    }
    // For --copy no number was typed and generation is still 0. Taking it from the chosen entry
    // gives RestoreHeaderVersion the right one in both cases; the lambda captures it by reference
    // and runs after this line.
    generation = chosen->generation;
    hr = restore("Put back " + source + " of " + DiskLabel(*disk) + " (written " +
                     FormatTime1601(chosen->time) + ", " + DescribeVersion(*chosen) + ")?" +
                     replaced,
                 [&](bool confirmed, std::vector<HeaderOverlap>* o) {
                   return disks.RestoreHeaderVersion(disk, generation, password, confirmed, o);
                 });
    if (hr == nwk::S_OK) std::printf("The header of %s is %s again.\n", name.c_str(),
                                     source.c_str());
  } else {
    const std::string file = args.Value("--from");
    std::string note;
    std::vector<uint8_t> now;
    // Only a regular file of a header's size is read (a FIFO or a device
    // named here would wait or read on); the daemon's side refuses others.
    std::vector<uint8_t> backup;
    // This read serves only the warning in the question. The restore gets the path, not these
    // bytes. A file that cannot be opened, is a link or has another size just gets no note about
    // its origin, and the verdict on it is left to RestoreHeaderFromFile.
    const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 32768) {
      backup.resize(32768);
      // A short read empties the buffer, so the comparison below works on a full header or is
      // skipped.
      if (pread(fd, backup.data(), backup.size(), 0) != 32768) backup.clear();
    }
    if (fd >= 0) close(fd);
    // Salt and creation time (bytes 20-95) name one conversion of a disk.
    if (backup.size() == 32768 && disks.ReadHeaderImage(disk, &now) == nwk::S_OK &&
        !std::equal(now.begin() + 20, now.begin() + 96, backup.begin() + 20)) {
      note = " The backup is of another conversion than the header on the disk now: partitions "
             "only the current header records become unreachable.";
    }
    note += " Each partition in it opens again with the password it had when the file was "
            "saved.";
    hr = restore("Make the header saved in " + file + " the header of " + DiskLabel(*disk) +
                     "?" + replaced + note,
                 [&](bool confirmed, std::vector<HeaderOverlap>* o) {
                   return disks.RestoreHeaderFromFile(disk, file, password, confirmed, o);
                 });
    if (hr == nwk::S_OK) std::printf("The header of %s is the one saved in %s.\n", name.c_str(),
                                     file.c_str());
  }
  // The no was reported when it was given; going through Done would print an error on top of it.
  if (hr == nwk::MakeHresult(kErrorCancelled)) return 1;
  return Done(hr);
}

// Saves the header to a file. lstat looks at the name itself, so a link is refused instead of its
// target being replaced.
int CmdHeaderBackup(Context& ctx, const CArgParser& args) {
  const std::string name = args.positional()[0];
  const std::string file = args.positional()[1];
  CDiskInfoEx* disk = NeedPhysicalDisk(ctx, name);
  if (disk == nullptr) return 1;
  struct stat st {};
  // Stays false when nothing was found at the path. BackupHeader is then told that the user has
  // not agreed to replace a file, which covers one that appears between this check and the write.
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
                "opens with the password it had when it was saved, and goes on opening with it "
                "after that password is changed, for as long as this file exists: keep it as you "
                "would keep the password, and delete it when a password changes.\n",
                name.c_str(), file.c_str());
  }
  return Done(hr);
}

// images

std::string AbsolutePath(const std::string& path) {
  // Joins the text to the working folder without resolving links or "..". When the working folder
  // cannot be found the path comes back unchanged; a bare file name then still has no slash, which
  // CheckNewFilePath reports.
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  return getcwd(cwd, sizeof(cwd)) ? std::string(cwd) + "/" + path : path;
}

// A mounted image by path (any spelling of it); not a stick's image.
CDiskInfoEx* MountedImage(Context& ctx, const std::string& path) {
  CDiskInfoEx* disk = ctx.session->FindDisk(path);
  return disk != nullptr && disk->record.isSvf ? disk : nullptr;
}

// The loop device whose backing file is this file ("" when none). The
// other loop devices' backing files are not looked up (any of them may lie
// on a file system that does not answer): the loop devices tell.
std::string LoopDeviceOver(const PluginSettings& settings, const std::string& path) {
  char real[PATH_MAX];
  struct stat file {};
  // A path that cannot be resolved counts as not in use. Callers that need the file to exist have
  // to check that themselves.
  if (realpath(path.c_str(), real) == nullptr || stat(real, &file) != 0) return "";
  const std::vector<std::string> loops = LoopsBackedByFile(real, file, settings.system_paths());
  // Several loop devices can lie over one file. The last one is enough for the message.
  return loops.empty() ? "" : loops.back();
}

// Where a new file goes: its folder must exist; an existing path must be a
// regular file, not a link (the daemon never follows one there: whoever may
// write the folder could point it at a file of root's). *resolved gets the absolute path
// with the folder's links resolved, *exists whether a file is there. An
// exit code when the path cannot take a new file.
int CheckNewFilePath(const std::string& given, std::string* resolved, struct stat* existing,
                     bool* exists) {
  // Works from the text to the disk: splits the path, checks who owns the links on the way,
  // resolves the folder, then looks at what stands at the final name. The outputs hold results
  // only when kExitDone is returned, and *existing is filled just when *exists is true.
  std::string path = AbsolutePath(given);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return Refuse(kExitWrongTarget, "%s: the working folder cannot be found", given.c_str());
  }
  // For a file directly under the root the part before the slash is empty, and the folder is "/".
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  const std::string leaf = path.substr(slash + 1);
  // Trailing slashes were cut from path above, so "/tmp/a.svf/" would pass as the file a.svf. The
  // text as given is tested as well, because a slash at the end means a folder.
  if (leaf.empty() || leaf == "." || leaf == ".." || given.back() == '/') {
    return Refuse(kExitWrongTarget, "%s is a folder; give the path of a file in it", given.c_str());
  }
  // Folder links on the way are followed only when root's or this user's
  // (the plug-in makes the file so too): another user's would have a root
  // sarvoctl make it wherever that user chose.
  std::string name, refused;
  // Used as a check, so the descriptor is closed at once. A failure that names no link is not
  // reported here: the steps below find the cause, such as a missing folder, and say it more
  // exactly.
  const int checked = OpenNewFileFolder(path, &name, &refused);
  if (checked >= 0) close(checked);
  if (checked < 0 && !refused.empty()) {
    return Refuse(kExitWrongTarget, "%s leads through %s, a link of another user's; give the "
                  "path without it", given.c_str(), refused.c_str());
  }
  char real[PATH_MAX];
  struct stat folder_st {};
  if (realpath(folder.c_str(), real) == nullptr || stat(real, &folder_st) != 0) {
    return Refuse(kExitWrongTarget, "the folder %s does not exist", folder.c_str());
  }
  if (!S_ISDIR(folder_st.st_mode)) {
    return Refuse(kExitWrongTarget, "%s is not a folder", folder.c_str());
  }
  *resolved = (std::string(real) == "/" ? "" : std::string(real)) + "/" + leaf;
  *exists = false;
  struct stat st {};
  // lstat, so a link at the final name is seen as a link even if its target is missing. ENOENT is
  // the one error that means the name is free; others, such as a denied lookup, are refused.
  if (lstat(resolved->c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return Refuse(kExitWrongTarget, "%s: %s", given.c_str(), std::strerror(errno));
    }
    // Callers treat a nonzero result as the exit code to return, so success has to be 0.
    return kExitDone;
  }
  if (S_ISLNK(st.st_mode)) {
    return Refuse(kExitWrongTarget, "%s is a link; give the path of the file itself",
                  given.c_str());
  }
  if (S_ISDIR(st.st_mode)) {
    return Refuse(kExitWrongTarget, "%s is a folder; give the path of a file in it", given.c_str());
  }
  if (!S_ISREG(st.st_mode)) {
    return Refuse(kExitWrongTarget, "%s is a %s, not a regular file", given.c_str(),
                  S_ISBLK(st.st_mode)    ? "block device"
                  : S_ISCHR(st.st_mode)  ? "character device"
                  : S_ISFIFO(st.st_mode) ? "pipe"
                  : S_ISSOCK(st.st_mode) ? "socket"
                                         : "special file");
  }
  *existing = st;
  *exists = true;
  return kExitDone;
}

// Creates an image file. The checks run from the cheapest to the ones that need an answer: size,
// path, a letter for --mount, an existing file, room on the host. The password is asked for last,
// when nothing but the creation itself can still fail.
int CmdSvfCreate(Context& ctx, const CArgParser& args) {
  uint64_t size = 0;
  if (!ParseSize(args.Value("--size"), &size) || size % kMiB != 0) return Fail(kErrorPartitionSize);
  std::string path;
  struct stat existing {};
  bool exists = false;
  if (int code = CheckNewFilePath(args.positional()[0], &path, &existing, &exists)) return code;
  // The limit counts UTF-16 units with the NUL, so 259 remain for the path. A character outside
  // the basic plane takes two of them.
  if (Utf8ToUtf16(path).size() >= kMaxImagePath) {
    return Refuse(kExitWrongTarget, "the path %s is too long (at most %zu characters)",
                  path.c_str(), kMaxImagePath - 1);
  }
  CDiskManager& disks = ctx.session->disks();
  // Found out now, because otherwise the image would be created first and then fail to mount.
  if (args.Has("--mount") && disks.space().HighestFreeLetter() == 0) {
    return Refuse(kExitInUse, "every letter is in use: unmount a volume first");
  }
  if (exists) {
    // An existing file may be in use as a disk or as a mounted image. Both are refused before the
    // overwrite question, so that --yes cannot replace a file that is in use.
    const std::string loop = LoopDeviceOver(ctx.settings, path);
    if (!loop.empty()) {
      return Refuse(kExitInUse, "%s is in use as the disk %s; pull it out first", path.c_str(),
                    loop.c_str());
    }
    if (CDiskInfoEx* mounted = MountedImage(ctx, path)) {
      // An image is treated as having one volume, the first, and the letter is taken from that.
      const char16_t held = VolumeLetter(*mounted, mounted->parts.volumes[0]);
      return Refuse(kExitInUse, "%s is a mounted image%s; unmount it first", path.c_str(),
                    held ? (" (" + Letter(held) + ":)").c_str() : "");
    }
    if (!ConfirmOrYes(ctx, "Overwrite the existing file " + path + " (" +
                               FormatSize(static_cast<uint64_t>(existing.st_size)) +
                               ")? Everything in it is lost.")) {
      return kExitFailed;
    }
  }
  {
    // The image grows as it is written: a host without room for all of it
    // fails writes into the volume once it is full.
    const size_t slash = path.find_last_of('/');
    // Keeps the slash, so a file directly under the root gives "/" and not an empty name.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    struct statvfs vfs {};
    if (statvfs(folder.c_str(), &vfs) == 0) {
      // f_bavail is the space open to ordinary users and is counted in units of f_frsize.
      // st_blocks below is counted in units of 512 bytes whatever the file system: an old file of
      // 2097152 blocks gives back 1 GiB when it is replaced, so that much is added.
      uint64_t free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
      if (exists) free_bytes += static_cast<uint64_t>(existing.st_blocks) * 512;
      // A warning and a question, not a refusal, since the image takes its space only as it is
      // written. When statvfs fails the check is skipped.
      if (free_bytes < size) {
        std::fprintf(stderr,
                     "sarvoctl: warning: the file system of %s has %s free, less than the "
                     "image's %s: writes into the image fail once the host is full\n",
                     path.c_str(), FormatSize(free_bytes).c_str(), FormatSize(size).c_str());
        if (!ConfirmOrYes(ctx, "Create it anyway?")) return kExitFailed;
      }
    }
  }
  std::u16string password;
  uint32_t code = ctx.passwords.ReadNew(path, &password);
  if (code != 0) return Fail(code);
  ctx.session->FormatInForeground();
  std::fprintf(stderr, "Creating image %s (%s) ...\n", path.c_str(), FormatSize(size).c_str());
  const bool mount = args.Has("--mount");
  HRESULT hr = disks.CreateSVF(Utf8ToUtf16(path), password, size, mount);
  Wipe(&password);
  if (hr != nwk::S_OK) {
    // Called for its message; the exit code is returned below, after a possible hint about the
    // file.
    Fail(static_cast<uint32_t>(hr));
    // The daemon removes a file it could not make an image of: a new file
    // still there is an image that was made but could not be mounted.
    struct stat now {};
    // The hint needs all four conditions. If a file was there before, finding one now proves
    // nothing about whether the image was made.
    if (mount && !exists && stat(path.c_str(), &now) == 0 && MountedImage(ctx, path) == nullptr) {
      std::fprintf(stderr, "sarvoctl: %s was created but not mounted (sarvoctl svf-mount mounts it)\n",
                   path.c_str());
    }
    return kExitFailed;
  }
  // CreateSVF does not hand back the letter it used, so the image is looked up again by path.
  // Without a letter the message just says that the file was created.
  CDiskInfoEx* image = mount ? MountedImage(ctx, path) : nullptr;
  const char16_t letter = image ? VolumeLetter(*image, image->parts.volumes[0]) : 0;
  if (letter) {
    std::printf("Created %s (%s), mounted as %c: at %s.\n", path.c_str(), FormatSize(size).c_str(),
                static_cast<char>(letter), disks.space().MountPoint(letter).c_str());
  } else {
    std::printf("Created %s (%s).\n", path.c_str(), FormatSize(size).c_str());
  }
  return kExitDone;
}

// An image named by a link is refused: the exit code, else 0.
int RefuseLink(const std::string& given) {
  // A path that cannot be examined gives 0 and is left to the caller's other checks. This has to
  // be given the path as typed: realpath has already followed the link in its result.
  struct stat st {};
  if (lstat(given.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return Refuse(kExitWrongTarget, "%s is a link; give the path of the image itself",
                  given.c_str());
  }
  return 0;
}

// Mounts an image file. The path is resolved first, so that the checks for a loop device and for
// an image already mounted see the same file however it was spelled. These, the link test and the
// choice of a letter come before the password.
int CmdSvfMount(Context& ctx, const CArgParser& args) {
  char resolved[PATH_MAX];
  const std::string& given = args.positional()[0];
  if (realpath(given.c_str(), resolved) == nullptr) return Fail(kErrorPathInvalid);
  struct stat st {};
  if (stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) {
    // st is zeroed beforehand, so after a failed stat the folder test is false and the text is
    // "not a regular file".
    return Refuse(kExitWrongTarget, "%s is not an image file (%s)", given.c_str(),
                  S_ISDIR(st.st_mode) ? "a folder" : "not a regular file");
  }
  const std::u16string path = Utf8ToUtf16(resolved);
  CDiskManager& disks = ctx.session->disks();
  const std::string loop = LoopDeviceOver(ctx.settings, resolved);
  if (!loop.empty()) {
    return Refuse(kExitInUse, "%s is in use as the disk %s", given.c_str(), loop.c_str());
  }
  if (CDiskInfoEx* mounted = MountedImage(ctx, resolved)) {
    const char16_t held = VolumeLetter(*mounted, mounted->parts.volumes[0]);
    return Refuse(kExitAlready, "%s is already mounted%s", given.c_str(),
                  held ? (" as " + Letter(held) + ": at " + disks.space().MountPoint(held)).c_str()
                       : "");
  }
  // The image is the file named, never what a link there points to (the
  // daemon refuses one too; said here before a password is asked).
  if (int refused = RefuseLink(given)) return refused;
  char16_t letter = 0;
  int code = 0;
  if (!ChooseLetter(ctx, args, &letter, &code)) return code;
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

// A mounted image by path; else the exit code of the refusal.
CDiskInfoEx* NeedSvf(Context& ctx, const std::string& name, int* code) {
  // Looks for the name among the listed disks and images. When it returns null, *code is set and
  // the message has been printed: a disk and a missing file are the wrong target, while an image
  // file that exists but is not mounted counts as nothing to do.
  CDiskInfoEx* disk = ctx.session->FindDisk(name);
  if (disk != nullptr && disk->record.isSvf) return disk;
  struct stat st {};
  if (disk != nullptr) {
    *code = Refuse(kExitWrongTarget, "%s is a disk, not an image (sarvoctl eject takes disks)",
                   name.c_str());
  } else if (stat(name.c_str(), &st) != 0) {
    *code = Refuse(kExitWrongTarget, "%s: no such image file", name.c_str());
  } else {
    *code = Refuse(kExitAlready, "%s is not mounted", name.c_str());
  }
  return nullptr;
}

int CmdSvfUnmount(Context& ctx, const CArgParser& args) {
  int code = 0;
  CDiskInfoEx* disk = NeedSvf(ctx, args.positional()[0], &code);
  if (disk == nullptr) return code;
  // --force is passed on as is; without it an image that is in use makes the unmount fail.
  HRESULT hr = ctx.session->disks().UnmountSvf(disk, args.Has("--force"));
  if (hr == nwk::S_OK) std::printf("Unmounted %s.\n", args.positional()[0].c_str());
  return Done(hr);
}

int CmdSvfEject(Context& ctx, const CArgParser& args) {
  int code = 0;
  CDiskInfoEx* disk = NeedSvf(ctx, args.positional()[0], &code);
  if (disk == nullptr) return code;
  HRESULT hr = ctx.session->disks().EjectSVF(disk);
  if (hr == nwk::S_OK) std::printf("Unmounted %s.\n", args.positional()[0].c_str());
  return Done(hr);
}

// Changes the password of an image, mounted or not. The link test comes first, since the resolved
// path used afterwards no longer shows whether a link was given.
int CmdSvfPasswd(Context& ctx, const CArgParser& args) {
  if (int refused = RefuseLink(args.positional()[0])) return refused;
  char resolved[PATH_MAX];
  if (realpath(args.positional()[0].c_str(), resolved) == nullptr) return Fail(kErrorPathInvalid);
  CDiskInfoEx* disk = ctx.session->disks().FindSvf(Utf8ToUtf16(resolved));
  // Owns the stand-alone entry for an image that is not listed. disk points into it, so it has to
  // live until ChangePassword has returned.
  std::unique_ptr<CDiskInfoEx> unlisted;
  if (disk == nullptr) {
    // An image need not be mounted to change its password.
    DiskRecord record;
    // The type and the path are all that is filled in. ChangePassword needs no more from here: it
    // passes the entry on and checks isSvf for its message.
    record.isSvf = 1;
    record.imagePath = Utf8ToUtf16(resolved);
    unlisted = std::make_unique<CDiskInfoEx>(record, ctx.session->disks().space());
    disk = unlisted.get();
  }
  return ChangePassword(ctx, disk, 0, resolved);
}

// Compacts an image that is not mounted: a mounted one is refused before the password is asked
// for. Progress goes to stderr and the result to stdout.
int CmdSvfCompact(Context& ctx, const CArgParser& args) {
  char resolved[PATH_MAX];
  const std::string& given = args.positional()[0];
  if (realpath(given.c_str(), resolved) == nullptr) return Fail(kErrorPathInvalid);
  struct stat st {};
  if (stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) {
    return Refuse(kExitWrongTarget, "%s is not an image file", given.c_str());
  }
  if (MountedImage(ctx, resolved) != nullptr) {
    return Refuse(kExitInUse, "%s is mounted; unmount it to compact it", given.c_str());
  }
  if (int refused = RefuseLink(given)) return refused;
  std::u16string password;
  if (!ctx.passwords.Read("Password for " + std::string(resolved) + ": ", &password)) {
    return Fail(kErrorCancelled);
  }
  // Taken now, because st is filled again after the work to get the new size.
  const uint64_t before = static_cast<uint64_t>(st.st_size);
  // On a terminal each report starts with a carriage return and overwrites the one before, and the
  // newline after the call ends that line. Elsewhere every report gets a line of its own, so logs
  // stay readable.
  const bool tty = isatty(STDERR_FILENO) != 0;
  HRESULT hr = ctx.session->disks().CompactSVF(
      Utf8ToUtf16(resolved), password, [tty](uint32_t moved, uint32_t total) {
        std::fprintf(stderr, "%sMoved %u of %u blocks%s", tty ? "\r" : "", moved, total,
                     tty ? "" : "\n");
      });
  Wipe(&password);
  if (tty) std::fprintf(stderr, "\n");
  if (hr == nwk::S_OK) {
    // If the file cannot be examined any more, the old size is shown twice rather than a wrong
    // one.
    const uint64_t after = stat(resolved, &st) == 0 ? static_cast<uint64_t>(st.st_size) : before;
    std::printf("Compacted %s: %s -> %s\n", given.c_str(), FormatSize(before).c_str(),
                FormatSize(after).c_str());
  }
  return Done(hr);
}

// emulated sticks

int CmdStickCreate(Context& ctx, const CArgParser& args) {
  uint64_t size = 0;
  if (!ParseSize(args.Value("--size"), &size) || size < 16 * kMiB) {
    std::fprintf(stderr, "sarvoctl stick-create: --size of at least 16M is needed\n");
    return 2;
  }
  std::string path;
  struct stat existing {};
  bool exists = false;
  if (int code = CheckNewFilePath(args.positional()[0], &path, &existing, &exists)) return code;
  if (exists) {
    return Refuse(kExitInUse, "%s exists; a stick is made from a new file (stick-attach plugs an "
                  "existing image in)", path.c_str());
  }
  // O_EXCL makes the creation fail if something has appeared at the name since the check above, so
  // no existing file is opened or cut here. The mode leaves the file to its owner.
  int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "sarvoctl stick-create: %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  struct stat made {};
  // The device and inode numbers identify the file made here for the clean-up below.
  const bool known = fstat(fd, &made) == 0;
  // Sets the length without writing data; on file systems with sparse files the image takes up
  // space only as it is used.
  const bool sized = known && ftruncate(fd, static_cast<off_t>(size)) == 0;
  // Saved before close, which may change errno.
  const int error = errno;
  close(fd);
  // A failure leaves nothing: the file made here goes again (when it still
  // is the one made here).
  auto remove_made = [&] {
    struct stat now {};
    // Compares device and inode, so a different file that has taken the name in the meantime is
    // left alone.
    if (lstat(path.c_str(), &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino) {
      unlink(path.c_str());
    }
  };
  if (!sized) {
    // Without a successful fstat there is no identity to compare and the lambda would remove
    // nothing, so the name is unlinked directly.
    if (!known) unlink(path.c_str());
    remove_made();
    return Fail(static_cast<uint32_t>(nwk::HresultFromErrno(error)));
  }
  std::string disk;
  HRESULT hr = AttachEmulatedDisk(ctx.settings, path, &disk);
  if (hr != nwk::S_OK) {
    remove_made();
    return Fail(static_cast<uint32_t>(hr));
  }
  // The disk name goes to stdout on a line of its own, for scripts to capture; the sentence for
  // people goes to stderr.
  std::printf("%s\n", disk.c_str());
  std::fprintf(stderr, "Stick %s (%s) plugged in from %s.\n", disk.c_str(),
               FormatSize(size).c_str(), path.c_str());
  return 0;
}

int CmdStickAttach(Context& ctx, const CArgParser& args) {
  // Said plainly here; AttachEmulatedDisk refuses the same on the file it
  // opens, whatever the name names by then.
  struct stat st {};
  // Kept as typed for the messages and for lstat, so that a link is recognised as one.
  // OpenImageNode gets the absolute form.
  const std::string& given = args.positional()[0];
  std::string refused;
  // Opened just to learn whether the path leads through another user's link, which refused then
  // names. Other failures are left to the lstat below, which gives the reason.
  const int node = OpenImageNode(AbsolutePath(given), &refused);
  if (node >= 0) close(node);
  if (!refused.empty()) {
    return Refuse(kExitWrongTarget,
                  "%s is a link of another user's; give the path of the image itself",
                  refused.c_str());
  }
  if (lstat(given.c_str(), &st) != 0) {
    return Refuse(kExitWrongTarget, "%s: %s", given.c_str(), std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) {
    return Refuse(kExitWrongTarget, "%s is a link; give the path of the image itself",
                  given.c_str());
  }
  if (!S_ISREG(st.st_mode)) {
    return Refuse(kExitWrongTarget, "%s is not a regular file; a stick is made from an image file",
                  given.c_str());
  }
  const std::string loop = LoopDeviceOver(ctx.settings, args.positional()[0]);
  if (!loop.empty()) {
    return Refuse(kExitInUse, "%s is plugged in already, as %s", args.positional()[0].c_str(),
                  loop.c_str());
  }
  std::string disk;
  HRESULT hr = AttachEmulatedDisk(ctx.settings, args.positional()[0], &disk);
  if (hr != nwk::S_OK) return Fail(static_cast<uint32_t>(hr));
  std::printf("%s\n", disk.c_str());
  return 0;
}

// Pulls out a stick named either by its device or by its image file. "/dev/loop3" is cut to
// "loop3", as the prefix is five characters long; if that is no emulated stick, the argument is
// tried as the path of an image.
int CmdStickDetach(Context& ctx, const CArgParser& args) {
  std::string name = args.positional()[0];
  if (name.rfind("/dev/", 0) == 0) name = name.substr(5);
  if (!IsEmulatedDisk(ctx.settings, name)) {
    // The stick's image names it too.
    std::string found;
    if (DIR* dir = opendir(ctx.settings.emulated_dir.c_str())) {
      while (const dirent* entry = readdir(dir)) {
        const std::string loop = entry->d_name;
        struct stat a {}, b {};
        const std::string image = EmulatedDiskImage(ctx.settings, loop);
        // Files are compared by device and inode, so any spelling of the image's path matches. The
        // entry must also pass IsEmulatedDisk before it is taken as the stick to pull out.
        if (!image.empty() && stat(image.c_str(), &a) == 0 &&
            stat(args.positional()[0].c_str(), &b) == 0 && a.st_dev == b.st_dev &&
            a.st_ino == b.st_ino && IsEmulatedDisk(ctx.settings, loop)) {
          found = loop;
        }
      }
      closedir(dir);
    }
    if (found.empty()) {
      return Refuse(kExitWrongTarget, "%s is not an emulated stick", args.positional()[0].c_str());
    }
    name = found;
  }
  HRESULT hr = DetachEmulatedDisk(ctx.settings, name);
  if (hr == nwk::S_OK) std::printf("Stick %s pulled out.\n", name.c_str());
  return Done(hr);
}

const std::vector<Command>& Commands() {
  // Built on the first call and kept, so the row pointer RunCommandLine holds stays valid. The
  // order here is the order in the help. The argument limits include the disk: create takes 2 to
  // 64, which means 1 to 63 partitions. A new option has to be named in the row's flags or valued
  // list, or CArgParser rejects it.
  static const std::vector<Command> commands = {
      {"list", "list [--json|--names]",
       "Lists the disks and their volumes (DISK:N), sizes, letters and mount points;\n"
       "--names prints only the names, one a line: each disk, its stable name, its volumes.",
       true, {"--json", "--names"}, {}, 0, 0, CmdList},
      {"convert", "convert DISK [--yes] [--overwrite-kept]",
       "Converts a disk into an encrypted disk (its partition table is saved first, see restore-mbr).\n"
       "A disk whose header was erased while a copy of it still records encrypted partitions\n"
       "is converted only when the question naming them is answered (not by --yes), or with\n"
       "--overwrite-kept.",
       true, {"--overwrite-kept"}, {}, 1, 1, CmdConvert},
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
       "--fsck (or --yes) runs it without asking, --no-fsck skips it. With no terminal to\n"
       "ask and none of these, or when fsck fails, it is never mounted read-write unchecked:\n"
       "it stays attached without its file system (exit 6); an unmount keeps it marked,\n"
       "so the next mount asks again (or takes --fsck or --no-fsck).",
       true, {"--read-only", "--fsck", "--no-fsck"}, {"--letter"}, 1, 1, CmdMount},
      {"unmount", "unmount VOLUME", "Unmounts an encrypted partition (fails while files are open).",
       true, {}, {}, 1, 1, CmdUnmount},
      {"passwd", "passwd VOLUME",
       "Changes the password of an encrypted partition; its key derivation becomes today's\n"
       "(Argon2id unless the daemon or --kdf says otherwise).", true, {}, {}, 1, 1, CmdPasswd},
      {"upgrade-kdf", "upgrade-kdf VOLUME",
       "Reseals an encrypted partition with the same password and Argon2id (or --kdf,\n"
       "--kdf-time, --kdf-memory); asks for its password. The data stays as it is.",
       true, {}, {}, 1, 1, CmdUpgradeKdf},
      {"restore", "restore DISK [--keep-plain] [--yes]",
       "Turns an encrypted disk back into a normal one; --keep-plain keeps the plain partitions.",
       true, {"--keep-plain"}, {}, 1, 1, CmdRestore},
      {"restore-mbr", "restore-mbr DISK [--yes]",
       "Puts back the partition table saved when the disk was converted.", true, {}, {}, 1, 1,
       CmdRestoreMbr},
      {"header-list", "header-list DISK [--json]",
       "Lists the encrypted-disk header and the earlier versions kept on the disk (the last\n"
       "16 changes): version number, when it was written, its partitions and their names.\n"
       "Earlier versions are shown for the password of a partition in them (asked for).",
       true, {"--json"}, {}, 1, 1, CmdHeaderList},
      {"header-restore", "header-restore DISK --version N|--from FILE|--copy [--yes]",
       "Puts back a header version kept on the disk (see header-list), the copy of a header\n"
       "another program erased (--copy), or the header saved in FILE by header-backup; asks\n"
       "for the password of a partition in it. The header it replaces is kept as a version.\n"
       "Refused while a partition of the disk is mounted; partitions that overlap partitions\n"
       "made since are named and put back only when confirmed.",
       true, {"--copy"}, {"--version", "--from"}, 1, 1, CmdHeaderRestore},
      {"header-backup", "header-backup DISK FILE [--yes]",
       "Saves the sealed encrypted-disk header (32 KiB) to FILE, created with mode 0600; an\n"
       "existing FILE is replaced only when confirmed, and never through a link. The file\n"
       "holds no password: each partition opens with the password it had when saved, for as\n"
       "long as the file exists, even after the password is changed.",
       true, {}, {}, 2, 2, CmdHeaderBackup},
      {"eject", "eject DISK|IMAGE", "Unmounts everything of a disk and ejects it (or an image).",
       true, {}, {}, 1, 1, CmdEject},
      {"svf-create", "svf-create PATH --size SIZE [--mount] [--yes]",
       "Creates an encrypted image file that grows on demand; --mount mounts and formats it.\n"
       "An existing file is replaced only when confirmed (or with --yes).",
       true, {"--mount"}, {"--size"}, 1, 1, CmdSvfCreate},
      {"svf-mount", "svf-mount PATH [--letter L] [--read-only]", "Mounts an image.", true,
       {"--read-only"}, {"--letter"}, 1, 1, CmdSvfMount},
      {"svf-unmount", "svf-unmount PATH [--force]", "Unmounts an image (--force even when busy).",
       true, {"--force"}, {}, 1, 1, CmdSvfUnmount},
      {"svf-eject", "svf-eject PATH", "Unmounts an image, even when busy.", true, {}, {}, 1, 1,
       CmdSvfEject},
      {"svf-passwd", "svf-passwd PATH", "Changes the password of an image.", true, {}, {}, 1, 1,
       CmdSvfPasswd},
      {"svf-compact", "svf-compact PATH",
       "Gives the space of discarded blocks back: moves the blocks at the end of an image that\n"
       "is not mounted into freed places and cuts the file.",
       true, {}, {}, 1, 1, CmdSvfCompact},
      {"stick-create", "stick-create IMAGE --size SIZE",
       "Creates a disk image and plugs it in as an emulated USB stick; prints its disk name.",
       false, {}, {"--size"}, 1, 1, CmdStickCreate},
      {"stick-attach", "stick-attach IMAGE", "Plugs an existing disk image in as an emulated stick.",
       false, {}, {}, 1, 1, CmdStickAttach},
      {"stick-detach", "stick-detach DISK|IMAGE", "Pulls an emulated stick out.", false, {}, {}, 1, 1,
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
      "usage: sarvoctl [--yes] [--json] [--password-fd N] [--wait SECONDS]\n"
      "                [--kdf legacy|argon2id] [--kdf-time MS] [--kdf-memory KIB] COMMAND [ARGS]\n\n"
      "Encrypted partitions on USB disks and encrypted image files.\n\n"
      "Disks are named by their device (sdb, loop3) or, for images, by their path;\n"
      "volumes are DISK:N as `sarvoctl list` shows them. A disk also has the stable name\n"
      "list shows after \"also:\" (an emulated stick's image path, its /dev/disk/by-id\n"
      "name, or serial:NUMBER), which stays when it comes back under another device\n"
      "name: /tmp/stick.img:1 names the same volume as loop3:1. Sizes: 100M, 2G, 512K\n"
      "(a bare number is MiB). Passwords are read from the terminal without echo, or one\n"
      "per line from --password-fd N; never from the command line. A daemon that takes\n"
      "longer than 3 s is said to be waited for; one that does not answer within\n"
      "--wait SECONDS (15 minutes) ends the command with an error. New encrypted partitions\n"
      "and changed passwords derive their key as the daemon is set (Argon2id measured to\n"
      "take about 1 s); --kdf legacy|argon2id, --kdf-time MS and --kdf-memory KIB choose.\n"
      "\ncommands:\n");
  // The command list comes from the table, so a new row appears here by itself. The texts around
  // it are printf formats: a literal percent sign would have to be doubled, and the defaults at
  // the end must stay in the order of their %s.
  for (const Command& command : Commands()) std::printf("  %s\n", command.usage);
  std::printf(
      "\nexit codes: 0 done; 1 failed or not confirmed; 2 wrong usage; 3 nothing to do\n"
      "(already mounted, not mounted); 4 not something the command works on (a plain or\n"
      "free volume to mount, a folder or device as image file, a missing folder); 5 in\n"
      "the way (the letter is in use, the image is mounted or plugged in); 6 attached\n"
      "without its file system (a partition not unmounted cleanly last time, not checked:\n"
      "no terminal to ask, or fsck failed).\n"
      "\nenvironment (the defaults in brackets):\n"
      "  SARVO_CONTROL       the daemon's control socket [%s]\n"
      "  SARVO_STATE_DIR     the daemon's state, letters/ [%s]\n"
      "  SARVO_DRIVES_ROOT   mount points of the letters [%s]\n"
      "  SARVO_DRIVER_DIR    where the daemon is installed [%s]\n"
      "  SARVO_EMULATED_DIR  emulated sticks [%s]\n"
      "  SARVO_FS_TYPE       file system of new volumes [vfat when the kernel has it, else ext4]\n"
      "  SARVO_KDF_TIME      ms one key derivation takes, for a daemon started here [1000]\n"
      "  SARVO_KDF_MEMORY    KiB one key derivation takes at most, likewise [1048576]\n"
      "  SARVO_GROUP         group allowed on the control socket [%s]\n"
      "\nsarvoctl COMMAND --help tells more. Run it as yourself (a member of the group\n"
      "above): the daemon decides what you may do and asks polkit, which may ask for a\n"
      "password. The stick commands need root.\n",
      kDefaultControlSocket, kDefaultStateDir, kDefaultDrivesRoot, kDefaultDriverDir,
      kDefaultEmulatedDir, kDefaultGroup);
}

}  // namespace

// Prints the message for a code and returns 1 whatever the code is. The number is added in
// brackets unless the text already contains it in the same upper-case form, such as 0xE0030008;
// for code 0 it is left out. A code without a text is reported as cancelled.
int Fail(uint32_t code) {
  std::string text = Text(code);
  if (text.empty()) text = "Cancelled.";
  char hex[16];
  std::snprintf(hex, sizeof(hex), "0x%08X", code);
  if (text.find(hex) == std::string::npos && code != 0) text += " (" + std::string(hex) + ")";
  std::fprintf(stderr, "sarvoctl: %s\n", text.c_str());
  return 1;
}

// Everything before the command word is a global option, and the rest belongs to the command.
// Errors in the usage return 2 before the daemon is contacted, and the help needs neither the
// daemon nor root.
int RunCommandLine(const std::vector<std::string>& args, const PluginSettings& settings) {
  Context ctx;
  ctx.settings = settings;
  size_t i = 0;
  // Ends at the first word that does not begin with two dashes, which is the command. --wait,
  // --kdf and the other options with a value have to stand before it, because the command's own
  // parser does not know them.
  for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      PrintHelp();
      return 0;
    } else if (args[i] == "--yes" || args[i] == "-y") {
      ctx.options.yes = true;
    } else if (args[i] == "--json") {
      ctx.options.json = true;
    } else if (args[i] == "--wait" && i + 1 < args.size()) {
      char* end = nullptr;
      const long seconds = std::strtol(args[++i].c_str(), &end, 10);
      // The range also covers bad input: an empty text gives 0, and a number too large for long
      // gives LONG_MAX, so both are refused here.
      if (*end != '\0' || seconds < 1 || seconds > 86400) {
        std::fprintf(stderr, "sarvoctl: --wait needs a number of seconds (1 to 86400)\n");
        return 2;
      }
      ctx.options.wait_seconds = static_cast<int>(seconds);
    } else if (args[i] == "--kdf" && i + 1 < args.size()) {
      const std::string kind = args[++i];
      if (kind != "legacy" && kind != "argon2id") {
        std::fprintf(stderr, "sarvoctl: --kdf is legacy or argon2id\n");
        return 2;
      }
      ctx.options.kdf.algorithm = kind == "legacy" ? kKdfChoiceLegacy : kKdfChoiceArgon2id;
      ctx.options.kdf_set = true;
    } else if ((args[i] == "--kdf-time" || args[i] == "--kdf-memory") && i + 1 < args.size()) {
      const bool time = args[i] == "--kdf-time";
      char* end = nullptr;
      const unsigned long v = std::strtoul(args[++i].c_str(), &end, 10);
      // The memory limit of 4ul << 20 is 4194304 KiB, or 4 GiB; the lower limit is 64 KiB. Both
      // limits fit in 32 bits, which the cast below relies on for memory.
      const unsigned long lo = time ? 1 : 64, hi = time ? kMaxKdfChoiceTimeMs : 4ul << 20;
      // strtoul accepts a minus sign and wraps the value around. With a 64-bit long,
      // "-18446744073709551516" would come out as 100 and pass the range test, so the sign is
      // refused by itself.
      if (args[i].empty() || args[i][0] == '-' || *end != '\0' || v < lo || v > hi) {
        std::fprintf(stderr, "sarvoctl: %s needs a number from %lu to %lu\n",
                     time ? "--kdf-time (milliseconds)" : "--kdf-memory (KiB)", lo, hi);
        return 2;
      }
      (time ? ctx.options.kdf.time_ms : ctx.options.kdf.memory_kib) = static_cast<uint32_t>(v);
      ctx.options.kdf_set = true;
    } else if (args[i] == "--password-fd" && i + 1 < args.size()) {
      char* end = nullptr;
      long fd = std::strtol(args[++i].c_str(), &end, 10);
      // F_GETFD fails for a descriptor that is not open, so a wrong number is noticed now and not
      // when the first password is due.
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
  // Looked for before the command's words are parsed, so the help appears even when the other
  // arguments are wrong or missing.
  for (const std::string& a : rest) {
    if (a == "--help" || a == "-h") {
      std::printf("usage: sarvoctl %s\n\n%s\n", command->usage, command->help);
      return 0;
    }
  }
  std::vector<std::string> flags = command->flags;
  // Every command accepts --yes, also those that ask nothing, so a script can pass it throughout.
  flags.push_back("--yes");
  CArgParser parsed(rest, flags, command->valued);
  if (!parsed.ok()) return Usage(*command, parsed.error());
  if (parsed.positional().size() < command->min_args ||
      parsed.positional().size() > command->max_args) {
    return Usage(*command, "wrong number of arguments");
  }
  for (const std::string& valued : command->valued) {
    // Commands that list --size cannot work without it, so one check here serves them all. The
    // text of the size is judged by each command.
    if (valued == "--size" && !parsed.Has("--size")) return Usage(*command, "--size is needed");
  }
  // Only ever switches it on: a --yes given before the command stays in force.
  if (parsed.Has("--yes")) ctx.options.yes = true;
  // A daemon that takes long is said to be waited for; one that does not
  // answer within the bound ends the command with a clear error.
  ReplyWait wait;
  // 0 means --wait was not given, and the bound that ReplyWait starts with is kept.
  if (ctx.options.wait_seconds > 0) wait.bound = std::chrono::seconds(ctx.options.wait_seconds);
  wait.note = [](std::chrono::milliseconds waited) {
    // Whole seconds, rounded down: after 3400 ms the message says 3 s.
    std::fprintf(stderr, "sarvoctl: waiting for the daemon's answer (%lld s)...\n",
                 static_cast<long long>(waited.count() / 1000));
  };
  SetReplyWait(wait);
  // Has to come before the call through the table, because this row has no function. RunDemo gets
  // the unparsed words and does its own handling.
  if (std::string(command->name) == "demo") return RunDemo(rest, settings);
  // Emulated sticks are loop devices, root's alone ("Must run with
  // administrator privileges!"); everything else goes to the daemon, which
  // decides what this user may do.
  if (geteuid() != 0 && !command->session) return Fail(0xE0030100);
  ctx.passwords = CPasswordSource(ctx.options.password_fd);
  if (!command->session) return command->run(ctx, parsed);
  CSession session(settings);
  HRESULT hr = session.Start();
  if (hr != nwk::S_OK) {
    if (session.ListingFailed()) {
      std::fprintf(stderr, "sarvoctl: the disks and the daemon's mounts could not be listed; "
                           "nothing was changed\n");
    }
    return Fail(static_cast<uint32_t>(hr));
  }
  // The session is a local of this function, and the commands use it through this pointer until
  // they return.
  ctx.session = &session;
  // Held for the whole command, so other threads that take this lock cannot change the disk list
  // while a command works with pointers into it. The guard is declared after the session and is
  // therefore released before the session is destroyed.
  std::lock_guard<std::recursive_mutex> guard(session.disks().lock());
  // Set only when an option asked for it; otherwise the daemon's own setting applies.
  if (ctx.options.kdf_set) session.disks().SetKdfChoice(ctx.options.kdf);
  return command->run(ctx, parsed);
}

}  // namespace sarvo::cli
