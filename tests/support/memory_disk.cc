/*
 * Puts disks held in memory behind the SCSI interface, so that handlers run against them while a
 * test watches and disturbs the commands. CMemoryDiskResolver finds a disk by name, answers the
 * gate's question in Admit, and in Resolve stacks a fresh recording transport on an emulated
 * target over the disk's bytes. The transport notes each command, applies whatever tear,
 * unreadable range, failure or short transfer is armed, and passes the rest on. CMemoryVolumeHost
 * works apart from these: it keeps published names and letters in maps and logs system requests as
 * text.
 */
#include "tests/support/memory_disk.h"

#include "driver/disk/scsi_io.h"

namespace sarvo::test {

// m_tearing stays set from here on, so batches keep going through Execute, where a pulled disk is
// refused.
void CRecordingTransport::TearAfterSectors(uint64_t n) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_tearing = true;
  m_tear_budget = n;
}

uint64_t CRecordingTransport::sectors_written() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_sectors_written;
}

NtStatus CRecordingTransport::Execute(const ScsiRequest& request, uint32_t* transferred) {
  bool is_short = false;
  uint32_t short_bytes = 0;
  ScsiRequest partial;
  bool tear = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cdbs.emplace_back(request.cdb, request.cdb + request.cdb_length);
    if (m_pulled) {
      *transferred = 0;
      return STATUS_NO_SUCH_DEVICE;
    }
    if (m_unreadable && m_unreadable->count != 0 &&
        (request.cdb[0] == kScsiRead10 || request.cdb[0] == kScsiWrite10)) {
      const uint64_t lba = (uint64_t{request.cdb[2]} << 24) | (uint64_t{request.cdb[3]} << 16) |
                           (uint64_t{request.cdb[4]} << 8) | request.cdb[5];
      const uint64_t blocks = (uint64_t{request.cdb[7]} << 8) | request.cdb[8];
      // Two ranges overlap when each starts before the other ends. With sectors 8 to 11 unreadable
      // (first 8, count 4), a read of 4 at 10 fails since 10 < 12 and 8 < 14, while one at 12
      // passes. A write touching one of them clears the whole range.
      if (lba < m_unreadable->first + m_unreadable->count && m_unreadable->first < lba + blocks) {
        if (request.cdb[0] == kScsiRead10) {
          *transferred = 0;
          return STATUS_DEVICE_DATA_ERROR;
        }
        m_unreadable->count = 0;  // written again: readable
      }
    }
    if (request.cdb[0] == kScsiWrite10) {
      const uint32_t blocks = (static_cast<uint32_t>(request.cdb[7]) << 8) | request.cdb[8];
      // With a budget of 10, a write of 4 leaves 6, and a following write of 8 is cut to 6
      // sectors, 3072 bytes. A write that exactly uses up the budget still goes through. The
      // budget is below a 16-bit block count here, so it fits the two CDB bytes.
      if (m_tearing && blocks > m_tear_budget) {
        tear = true;
        m_pulled = true;
        partial = request;
        partial.cdb[7] = static_cast<uint8_t>(m_tear_budget >> 8);
        partial.cdb[8] = static_cast<uint8_t>(m_tear_budget);
        partial.length = static_cast<uint32_t>(m_tear_budget * 512);
        m_sectors_written += m_tear_budget;
      } else {
        if (m_tearing) m_tear_budget -= blocks;
        m_sectors_written += blocks;
      }
    }
    // The countdown fires at 0 and goes back to -1, which means disarmed, so one FailAfter fails
    // one command. With n = 2, two commands pass and the third fails without reaching the inner
    // target or the short countdown below.
    if (m_fail_after == 0) {
      m_fail_after = -1;
      *transferred = 0;
      return m_fail_status;
    }
    if (m_fail_after > 0) --m_fail_after;
    if (m_short_after == 0) {
      m_short_after = -1;
      short_bytes = m_short_bytes;
      is_short = true;
    } else if (m_short_after > 0) {
      --m_short_after;
    }
  }
  if (tear) {
    // The sectors before the tear reach the medium; the rest never do.
    uint32_t moved = 0;
    if (partial.length != 0) m_inner->Execute(partial, &moved);
    *transferred = 0;
    return STATUS_NO_SUCH_DEVICE;
  }
  if (!is_short || (request.cdb[0] != kScsiRead10 && request.cdb[0] != kScsiWrite10) ||
      short_bytes >= request.length) {
    return m_inner->Execute(request, transferred);
  }
  // Only the first short_bytes (whole blocks) reach the target.
  ScsiRequest part = request;
  // Rounds down to whole blocks, then shrinks the CDB count and the length together so that they
  // agree. Less than one block becomes zero, which succeeds with nothing moved.
  const uint16_t blocks = static_cast<uint16_t>(short_bytes / kScsiBlockSize);
  part.cdb[7] = static_cast<uint8_t>(blocks >> 8);
  part.cdb[8] = static_cast<uint8_t>(blocks);
  part.length = blocks * kScsiBlockSize;
  if (part.length == 0) {
    *transferred = 0;
    return STATUS_SUCCESS;
  }
  return m_inner->Execute(part, transferred);
}

NtStatus CRecordingTransport::ExecuteBatch(const ScsiRequest* requests, size_t count,
                                           uint64_t* transferred) {
  bool injecting;
  {
    // Commands are recorded here only when they bypass Execute; it records its own, so doing both
    // would list them twice. The lock must be released before the one-by-one path, because Execute
    // takes the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(m_mutex);
    injecting = Injecting();
    if (!injecting) {
      for (size_t i = 0; i < count; ++i) {
        m_cdbs.emplace_back(requests[i].cdb, requests[i].cdb + requests[i].cdb_length);
        if (requests[i].cdb[0] == kScsiWrite10) m_sectors_written += requests[i].length / 512;
      }
    }
  }
  // With a failure to inject, one command at a time, so it lands on the
  // right one; otherwise the inner target carries the batch out.
  return injecting ? IScsiTransport::ExecuteBatch(requests, count, transferred)
                   : m_inner->ExecuteBatch(requests, count, transferred);
}

void CRecordingTransport::ExecuteQueued(const ScsiRequest* requests, size_t count,
                                        NtStatus* statuses, uint32_t* transferred) {
  bool injecting;
  {
    // Once a batch has gone to the inner target, a failure armed meanwhile waits for a later call.
    std::lock_guard<std::mutex> lock(m_mutex);
    injecting = Injecting();
    if (!injecting) {
      for (size_t i = 0; i < count; ++i) {
        m_cdbs.emplace_back(requests[i].cdb, requests[i].cdb + requests[i].cdb_length);
        if (requests[i].cdb[0] == kScsiWrite10) m_sectors_written += requests[i].length / 512;
      }
    }
  }
  if (injecting) {
    IScsiTransport::ExecuteQueued(requests, count, statuses, transferred);
  } else {
    m_inner->ExecuteQueued(requests, count, statuses, transferred);
  }
}

void CRecordingTransport::SubmitQueued(std::vector<ScsiRequest> requests, QueuedDone done) {
  bool injecting;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    injecting = Injecting();
    if (!injecting) {
      // Recording must come before the hand-over below, since the vector is moved away there.
      for (const ScsiRequest& r : requests) {
        m_cdbs.emplace_back(r.cdb, r.cdb + r.cdb_length);
        if (r.cdb[0] == kScsiWrite10) m_sectors_written += r.length / 512;
      }
    }
  }
  if (injecting) {
    IScsiTransport::SubmitQueued(std::move(requests), std::move(done));
  } else {
    m_inner->SubmitQueued(std::move(requests), std::move(done));
  }
}

std::vector<std::vector<uint8_t>> CRecordingTransport::cdbs() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_cdbs;
}

void CRecordingTransport::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_cdbs.clear();
}

void CRecordingTransport::ShortAfter(int n, uint32_t bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_short_after = n;
  m_short_bytes = bytes;
}

void CRecordingTransport::FailAfter(int n, NtStatus status) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_fail_after = n;
  m_fail_status = status;
}

// The disk starts zero-filled. Adding a name again replaces its whole entry, refusals and pending
// swaps included, but holders of the old bytes keep them.
std::shared_ptr<MemoryFileData> CMemoryDiskResolver::AddDisk(const std::string& name,
                                                             uint64_t size,
                                                             uint64_t identity) {
  auto data = std::make_shared<MemoryFileData>();
  data->bytes.assign(size, 0);
  std::lock_guard<std::mutex> lock(m_mutex);
  Entry entry;
  entry.data = data;
  entry.identity = identity;
  m_disks[name] = std::move(entry);
  return data;
}

NtStatus CMemoryDiskResolver::Resolve(const std::string& path,
                                      std::shared_ptr<CRawDisk>* disk) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_disks.find(path);
  if (it == m_disks.end()) return STATUS_NOT_FOUND;
  auto target = std::make_unique<CEmulatedScsiTarget>(
      std::make_unique<CMemoryFile>(it->second.data));
  auto recording = std::make_unique<CRecordingTransport>(std::move(target));
  // The tear is spent on this resolve. The next one gets a transport that writes normally, over
  // the same bytes as the torn write left them.
  if (it->second.tear_next >= 0) {
    recording->TearAfterSectors(static_cast<uint64_t>(it->second.tear_next));
    it->second.tear_next = -1;
  }
  recording->SetUnreadable(it->second.unreadable);
  // A bare pointer, taken before ownership moves into the disk below; it is valid only while that
  // disk lives.
  it->second.last = recording.get();
  uint64_t identity = it->second.identity;
  // The swapped identity serves once and the entry keeps its own, so Admit goes on reporting the
  // old one.
  if (it->second.next_identity != 0) {
    identity = it->second.next_identity;
    it->second.next_identity = 0;
  }
  *disk = std::make_shared<CRawDisk>(path, identity, std::move(recording));
  if (m_keep_last) it->second.kept = *disk;
  return STATUS_SUCCESS;
}

void CMemoryDiskResolver::MakeUnreadable(const std::string& name, uint64_t offset,
                                         uint64_t length) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_disks.find(name);
  if (it == m_disks.end()) return;
  // Widens the byte range to whole sectors: offset 1000 and length 100 give first 1 and count 1611
  // / 512 - 1 = 2, sectors 1 and 2. The shared object is changed in place, so transports already
  // opened see the new range.
  it->second.unreadable->first = offset / 512;
  it->second.unreadable->count = (offset + length + 511) / 512 - offset / 512;
}

NtStatus CMemoryDiskResolver::Admit(const std::string& path, DiskAccess access,
                                    uint64_t* identity) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_disks.find(path);
  if (it == m_disks.end()) return STATUS_NOT_FOUND;
  // DiskAccess is ordered, so a refusal from kWrite lets kRead by and stops kWrite and kLayout. On
  // a refusal identity is left untouched.
  if (it->second.refusal != STATUS_SUCCESS && access >= it->second.refused_from) {
    return it->second.refusal;
  }
  *identity = it->second.identity;
  return STATUS_SUCCESS;
}

void CMemoryDiskResolver::Refuse(const std::string& name, DiskAccess from, NtStatus status) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_disks.find(name);
  if (it == m_disks.end()) return;
  it->second.refused_from = from;
  it->second.refusal = status;
}

void CMemoryDiskResolver::SwapIdentityOnNextResolve(const std::string& name, uint64_t identity) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_disks.find(name);
  if (it != m_disks.end()) it->second.next_identity = identity;
}

void CMemoryDiskResolver::TearNextAfterSectors(const std::string& name, uint64_t n) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_disks.find(name);
  if (it != m_disks.end()) it->second.tear_next = static_cast<int64_t>(n);
}

CRecordingTransport* CMemoryDiskResolver::last_transport(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_disks.find(name);
  return it == m_disks.end() ? nullptr : it->second.last;
}

NtStatus CMemoryVolumeHost::Publish(const std::string& file_name, std::shared_ptr<DeviceObject>,
                                    uint64_t size, bool) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_published.emplace(file_name, size).second) return STATUS_OBJECT_NAME_COLLISION;
  return STATUS_SUCCESS;
}

void CMemoryVolumeHost::Unpublish(const std::string& file_name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_published.erase(file_name);
}

NtStatus CMemoryVolumeHost::CreateLetter(const std::string& file_name, char16_t letter, bool,
                                         const VolumeOwner&) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Virtual disks and plain volumes share this map, so a letter taken by one kind is refused to
  // the other. The file name is not checked against m_published.
  if (!m_letters.emplace(letter, file_name).second) return STATUS_OBJECT_NAME_COLLISION;
  return STATUS_SUCCESS;
}

// Only answers whether the volume would let go; the letter stays taken until RemoveLetter.
NtStatus CMemoryVolumeHost::Dismount(char16_t, bool force) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_busy && !force ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
}

void CMemoryVolumeHost::RemoveLetter(char16_t letter) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_letters.erase(letter);
}

// The caller must already hold m_mutex; locking it again here would deadlock.
void CMemoryVolumeHost::Note(const std::string& line) { m_calls.push_back(line); }

std::vector<std::string> CMemoryVolumeHost::calls() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_calls;
}

NtStatus CMemoryVolumeHost::MapPlainVolume(const std::string& disk_path, uint64_t, uint64_t start,
                                           uint64_t size, char16_t letter,
                                           const VolumeOwner& owner) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A taken letter is refused before the note, so calls() lists only mappings that succeeded.
  if (!m_letters.emplace(letter, "plain").second) return STATUS_OBJECT_NAME_COLLISION;
  Note("map " + std::string(1, static_cast<char>(letter)) + " " + disk_path + " " +
       std::to_string(start) + " " + std::to_string(size) + " uid " + std::to_string(owner.uid));
  return STATUS_SUCCESS;
}

NtStatus CMemoryVolumeHost::UnmapPlainVolume(char16_t letter, bool force) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A busy refusal leaves no note, while a letter that is not taken is noted and then answered
  // with STATUS_NOT_FOUND.
  if (m_busy && !force) return STATUS_DEVICE_BUSY;
  Note("unmap " + std::string(1, static_cast<char>(letter)));
  return m_letters.erase(letter) != 0 ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

NtStatus CMemoryVolumeHost::VolumeBusy(char16_t) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_busy ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
}

NtStatus CMemoryVolumeHost::FormatVolume(char16_t letter, const std::string& fs_type,
                                         const std::string&, const VolumeOwner& owner) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Note("format " + std::string(1, static_cast<char>(letter)) + " " + fs_type + " uid " +
       std::to_string(owner.uid));
  return STATUS_SUCCESS;
}

// The returned status and exit_status are separate results: the call succeeds while exit_status is
// 1.
NtStatus CMemoryVolumeHost::CheckVolume(char16_t letter, int* exit_status) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Note("check " + std::string(1, static_cast<char>(letter)));
  *exit_status = 1;
  return STATUS_SUCCESS;
}

NtStatus CMemoryVolumeHost::RereadPartitions(const std::string& disk_path, uint64_t) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Note("reread " + disk_path);
  return STATUS_SUCCESS;
}

// Only logs the request; the path is not looked up and no letter is given back.
NtStatus CMemoryVolumeHost::EjectDisk(const std::string& disk_path, uint64_t) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Note("eject " + disk_path);
  return STATUS_SUCCESS;
}

size_t CMemoryVolumeHost::published() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_published.size();
}

// One flag serves the whole host, whatever the letter; forced dismounts and unmaps ignore it.
void CMemoryVolumeHost::SetBusy(bool busy) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_busy = busy;
}

}  // namespace sarvo::test
