// Linked into every test program: records and images made in-process
// derive with 8 MiB and one pass, so tests stay quick. Tests of the
// parameters themselves set their own.
#include "driver/format/record_kdf.h"

namespace sarvo::test {
namespace {

const bool kSmallKdf = [] {
  KdfSettings s;
  s.time_ms = 1;
  s.min_memory_kib = 8192;
  s.max_memory_kib = 8192;
  SetKdfSettings(s);
  return true;
}();

}  // namespace
}  // namespace sarvo::test
