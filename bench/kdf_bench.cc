// Password guesses per second against one partition record: the legacy
// derivation (PBKDF2-HMAC-SHA-512 x1000 over the header salt) and Argon2id
// with the parameters the daemon chooses on this machine, side by side in
// one run. A guess is what an attacker with the header does: derive, open
// the 144-byte sealed part, check its CRC. Per core is per CPU-second
// (Argon2id runs one thread per lane).
//
// usage: kdf_bench [--kdf-time MS] [--kdf-memory KIB] [--seconds S]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "driver/format/crypt_header.h"
#include "driver/format/record_kdf.h"

namespace {

using namespace sarvo;

double Now(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Rate {
  long guesses = 0;
  double wall = 0;
  double cpu = 0;
};

// Guesses with wrong passwords against the record at start, for at least
// seconds and at least min_guesses.
Rate Guess(const CCryptHeader& header, uint64_t start, double seconds, long min_guesses) {
  Rate r;
  const double wall0 = Now(CLOCK_MONOTONIC), cpu0 = Now(CLOCK_PROCESS_CPUTIME_ID);
  uint8_t guess[16] = {};
  while (r.guesses < min_guesses || Now(CLOCK_MONOTONIC) - wall0 < seconds) {
    std::memcpy(guess, &r.guesses, sizeof(r.guesses));
    PartRecord copy = header.partitions().at(start);
    if (header.DecodePartInfo(&copy, guess, sizeof(guess)) != STATUS_CRYPT_WRONG_PASSWORD) {
      std::fprintf(stderr, "kdf_bench: a guess did not fail as a wrong password\n");
      std::exit(1);
    }
    ++r.guesses;
  }
  r.wall = Now(CLOCK_MONOTONIC) - wall0;
  r.cpu = Now(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  KdfSettings settings = GetKdfSettings();
  double seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const unsigned long v = std::strtoul(argv[i + 1], nullptr, 10);
    if (a == "--kdf-time") {
      settings.time_ms = static_cast<uint32_t>(v);
    } else if (a == "--kdf-memory") {
      settings.max_memory_kib = static_cast<uint32_t>(v);
      settings.min_memory_kib = std::min(settings.min_memory_kib, settings.max_memory_kib);
    } else if (a == "--seconds") {
      seconds = static_cast<double>(v);
    } else {
      std::fprintf(stderr, "usage: kdf_bench [--kdf-time MS] [--kdf-memory KIB] [--seconds S]\n");
      return 2;
    }
  }
  SetKdfSettings(settings);
  uint8_t salt[kHeaderSaltSize];
  for (size_t i = 0; i < sizeof(salt); ++i) salt[i] = static_cast<uint8_t>(i * 7 + 1);

  AddPartitionRequest request;
  request.size = 64 << 20;
  request.key_length = 16;
  std::memset(request.key, 0x5A, 16);

  CCryptHeader legacy;
  legacy.SetSaltAndTime(salt, 0);
  request.start = 1 << 20;
  if (legacy.AddOnePartition(&request) != STATUS_SUCCESS) return 1;

  KdfDescriptor kdf;
  const double choose0 = Now(CLOCK_MONOTONIC);
  if (!ChooseKdfDescriptor(settings, &kdf)) {
    std::fprintf(stderr, "kdf_bench: no Argon2id parameters (memory?)\n");
    return 1;
  }
  const double choose_s = Now(CLOCK_MONOTONIC) - choose0;
  CCryptHeader argon;
  argon.SetSaltAndTime(salt, 0);
  argon.SetNewRecordKdf(&kdf);
  if (argon.AddOnePartition(&request) != STATUS_SUCCESS) return 1;

  const Rate old_rate = Guess(legacy, request.start, seconds, 100);
  const Rate new_rate = Guess(argon, request.start, seconds, 3);
  const double old_per_core = old_rate.guesses / old_rate.cpu;
  const double new_per_core = new_rate.guesses / new_rate.cpu;
  std::printf("record derivation   guesses/s  guesses/s per core  ms per guess  memory per guess\n");
  std::printf("legacy PBKDF2 x1000 %9.1f  %18.1f  %12.3f  %13s\n", old_rate.guesses / old_rate.wall,
              old_per_core, 1000 * old_rate.wall / old_rate.guesses, "-");
  std::printf("argon2id t=%u m=%u p=%u  %9.3f  %18.3f  %12.1f  %10.0f MiB\n", kdf.time_cost,
              kdf.memory_kib, kdf.lanes, new_rate.guesses / new_rate.wall, new_per_core,
              1000 * new_rate.wall / new_rate.guesses, kdf.memory_kib / 1024.0);
  const double ratio = new_per_core / old_per_core;
  std::printf("per-core ratio argon2id/legacy: %.6f (at most 0.001: %s); memory at least 256 MiB: %s\n",
              ratio, ratio <= 0.001 ? "yes" : "NO", kdf.memory_kib >= 256 * 1024 ? "yes" : "NO");
  std::printf("parameters measured in %.2f s (one probe derivation)\n", choose_s);
  return 0;
}
