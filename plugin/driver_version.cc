// ELF section walk for the version note.
#include "plugin/driver_version.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "driver/daemon/version_note.h"

namespace sarvo {
namespace {

// Comparing len with what is left after offset avoids a sum that could wrap: with size 100, offset
// 90 and len 20, 20 exceeds 10 and the range is refused.
bool InRange(size_t offset, size_t len, size_t size) {
  return offset <= size && len <= size - offset;
}

}  // namespace

bool ReadDriverVersion(const std::string& path, DriverVersion* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t size = file.size();
  if (size < sizeof(Elf64_Ehdr)) return false;
  Elf64_Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof(eh));
  // section() strides by sizeof(Elf64_Shdr) and checks nothing itself, so the entry size, the name
  // table's index and the whole header table are settled here.
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum ||
      !InRange(eh.e_shoff, static_cast<size_t>(eh.e_shnum) * sizeof(Elf64_Shdr), size)) {
    return false;
  }
  // Copied out because the byte buffer promises no alignment for an Elf64_Shdr; i must be below
  // e_shnum.
  auto section = [&](size_t i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, file.data() + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof(sh));
    return sh;
  };
  const Elf64_Shdr names = section(eh.e_shstrndx);
  if (!InRange(names.sh_offset, names.sh_size, size)) return false;
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sh = section(i);
    if (sh.sh_type != SHT_NOTE || sh.sh_name >= names.sh_size) continue;
    const char* name = file.data() + names.sh_offset + sh.sh_name;
    const size_t name_max = names.sh_size - sh.sh_name;
    // A name with no NUL before the table's end is skipped first, as strcmp would read past it.
    if (strnlen(name, name_max) == name_max || std::strcmp(name, kVersionNoteSection) != 0) {
      continue;
    }
    // From here the first section of that name decides: a malformed note fails the call instead of
    // continuing the search.
    if (!InRange(sh.sh_offset, sh.sh_size, size) || sh.sh_size < 12) return false;
    const char* note = file.data() + sh.sh_offset;
    uint32_t namesz, descsz, type;
    std::memcpy(&namesz, note, 4);
    std::memcpy(&descsz, note + 4, 4);
    std::memcpy(&type, note + 8, 4);
    // The descriptor starts at a multiple of 4: namesz 6 pads to 8, putting it at byte 20.
    const size_t name_pad = (static_cast<size_t>(namesz) + 3) & ~size_t{3};
    if (type != kVersionNoteType || !InRange(12 + name_pad, descsz, sh.sh_size) ||
        namesz != sizeof(kVersionNoteOwner) ||
        std::memcmp(note + 12, kVersionNoteOwner, namesz) != 0) {
      return false;
    }
    const char* desc = note + 12 + name_pad;
    const size_t first = strnlen(desc, descsz);
    if (first >= descsz) return false;
    const size_t second = strnlen(desc + first + 1, descsz - first - 1);
    out->company.assign(desc, first);
    out->version.assign(desc + first + 1, second);
    return true;
  }
  return false;
}

}  // namespace sarvo
