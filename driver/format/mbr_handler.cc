// MBR sector edits.
#include "driver/format/mbr_handler.h"

#include <cstring>

#include "driver/base/byte_order.h"
#include "driver/base/driver_trace.h"
#include "driver/crypto/random_pool.h"
#include "driver/format/format_constants.h"

namespace sarvo {
namespace {

// Reads the last two bytes, so it needs the full 512-byte sector. The add and delete methods
// refuse a sector that fails this test.
bool HasBootSignature(const uint8_t* sector) {
  return sector[510] == 0x55 && sector[511] == 0xAA;
}

}  // namespace

// Takes sectors, not bytes, and checks nothing; callers bound both values first. The CHS bytes are
// the same for every entry, so only the LBA fields locate the partition.
MbrEntry CMBRHandler::MakeEntry(uint32_t first_sector, uint32_t sectors,
                                uint8_t type) {
  MbrEntry e{};
  e[0] = 0;
  e[1] = 0xFE;
  e[2] = 0xFF;
  e[3] = 0xFF;
  e[4] = type;
  e[5] = 0xFE;
  e[6] = 0xFF;
  e[7] = 0xFF;
  // Little-endian: a partition at 1 MiB has first sector 2048, stored as 00 08 00 00.
  StoreLE32(e.data() + 8, first_sector);
  StoreLE32(e.data() + 12, sectors);
  return e;
}

NtStatus CMBRHandler::GenMBR(uint8_t* sector, uint64_t size, uint64_t start,
                             uint8_t type) {
  static const char kFn[] = "CMBRHandler::GenMBR";
  if (sector == nullptr) {
    SARVO_TRACE_ERROR(kFn, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  // The second test catches 64-bit wrap: start 2^64 - 512 plus size 1024 gives 512, which passes
  // the limit but is below start.
  if (size != 0 && (start + size > kMbrMaxBytes || start + size < start)) {
    SARVO_TRACE_ERROR(kFn, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  std::memset(sector, 0, kSectorSize);
  // The old contents are already gone here. A failure leaves the sector without 55 AA, so later
  // edits refuse it.
  if (!GetRandomBytes(sector + kMbrSignatureOffset, 4)) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  sector[510] = 0x55;
  sector[511] = 0xAA;
  if (size == 0) return STATUS_SUCCESS;
  MbrEntry e = MakeEntry(static_cast<uint32_t>(start / kSectorSize),
                         static_cast<uint32_t>(size / kSectorSize), type);
  std::memcpy(sector + kMbrTableOffset, e.data(), kMbrEntrySize);
  return STATUS_SUCCESS;
}

NtStatus CMBRHandler::ParseDpt(const uint8_t* table, MbrTable* parsed) {
  if (table == nullptr || parsed == nullptr) {
    SARVO_TRACE_ERROR("CMBRHandler::ParseDpt", STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  parsed->clear();
  for (size_t i = 0; i < kMbrEntries; ++i) {
    const uint8_t* p = table + i * kMbrEntrySize;
    if (LoadLE32(p + 12) == 0) continue;  // empty slot
    MbrEntry e;
    // The whole entry is copied, so boot flag, CHS bytes and type survive a later rewrite.
    std::memcpy(e.data(), p, kMbrEntrySize);
    // emplace leaves an existing key alone; assigning through the key would let the later slot
    // win.
    parsed->emplace(LoadLE32(p + 8), e);
  }
  return STATUS_SUCCESS;
}

// Clearing the table first is what removes deleted entries. Map order decides the slots: first
// sectors 4096 and 2048 end up as 2048 in slot 0 and 4096 in slot 1.
void CMBRHandler::WriteDpt(uint8_t* table, const MbrTable& parsed) {
  std::memset(table, 0, kMbrEntries * kMbrEntrySize);
  size_t slot = 0;
  for (const auto& [first, entry] : parsed) {
    if (slot == kMbrEntries) break;
    std::memcpy(table + slot * kMbrEntrySize, entry.data(), kMbrEntrySize);
    ++slot;
  }
}

NtStatus CMBRHandler::AddOnePartition(uint8_t* sector, uint64_t start,
                                      uint64_t size) {
  static const char kFn[] = "CMBRHandler::AddOnePartition";
  // Sector 0 holds the MBR itself, so start is at least 512. With the end capped at 2^41 bytes,
  // both sector numbers stay at or below 2^32 - 1 and the casts below lose nothing.
  if (sector == nullptr || start == 0 || size == 0 ||
      start % kSectorSize != 0 || size % kSectorSize != 0 ||
      start + size > kMbrMaxBytes || start + size < start) {
    SARVO_TRACE_ERROR(kFn, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  if (!HasBootSignature(sector)) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  MbrTable parsed;
  NtStatus status = ParseDpt(sector + kMbrTableOffset, &parsed);
  if (status != STATUS_SUCCESS) return status;
  if (parsed.size() >= kMbrEntries) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  const uint32_t first = static_cast<uint32_t>(start / kSectorSize);
  if (parsed.count(first) != 0) {
    // The sector belongs to an existing partition: nothing changes.
    SARVO_TRACE_ERROR(kFn, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  parsed.emplace(first, MakeEntry(first, static_cast<uint32_t>(size / kSectorSize),
                                  kMbrPartitionType));
  WriteDpt(sector + kMbrTableOffset, parsed);
  return STATUS_SUCCESS;
}

// start is a byte offset and must match an entry's first sector exactly.
NtStatus CMBRHandler::DeleteOnePartition(uint8_t* sector, uint64_t start) {
  static const char kFn[] = "CMBRHandler::DeleteOnePartition";
  if (sector == nullptr || start == 0 || start % kSectorSize != 0) {
    SARVO_TRACE_ERROR(kFn, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  if (!HasBootSignature(sector)) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  MbrTable parsed;
  NtStatus status = ParseDpt(sector + kMbrTableOffset, &parsed);
  if (status != STATUS_SUCCESS) return status;
  // The range test must come before the cast: start 2^41 is sector 2^32, which would truncate to 0
  // and could erase an entry keyed 0.
  if (start / kSectorSize > UINT32_MAX ||
      parsed.erase(static_cast<uint32_t>(start / kSectorSize)) == 0) {
    SARVO_TRACE_ERROR(kFn, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  WriteDpt(sector + kMbrTableOffset, parsed);
  return STATUS_SUCCESS;
}

}  // namespace sarvo
