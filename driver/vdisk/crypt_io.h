// CCryptIO<CScsiIO>: the back end of a mounted encrypted partition. Sector o
// of the partition is raw byte start + o of the disk, encrypted as XTS data
// unit o / 512 with the partition's data key. Used by the disk's worker only.
#ifndef SARVO_DRIVER_VDISK_CRYPT_IO_H_
#define SARVO_DRIVER_VDISK_CRYPT_IO_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "driver/crypto/aes_xts_cipher.h"
#include "driver/disk/raw_disk.h"
#include "driver/disk/scsi_io.h"

namespace sarvo {

template <class Io>
class CCryptIO;

template <>
class CCryptIO<CScsiIO> {
 public:
  CCryptIO() = default;
  ~CCryptIO();
  CCryptIO(const CCryptIO&) = delete;
  CCryptIO& operator=(const CCryptIO&) = delete;

  void SetTarget(std::shared_ptr<CRawDisk> disk, uint64_t start, uint64_t size);
  // Loads the 64-byte data key for AES-256 over 512-byte units.
  bool Init(const uint8_t* data_key, size_t key_len);

  // Reads n bytes at partition offset o into out; *m gets the bytes read.
  // o and n must be multiples of 512 and inside the partition.
  NtStatus ReadSync(uint64_t o, uint32_t n, uint8_t* out, uint32_t* m);
  NtStatus WriteSync(uint64_t o, uint32_t n, const uint8_t* in, uint32_t* m);
  // One request started with SubmitQueued.
  struct QueuedIo {
    bool write = false;
    uint64_t o = 0;
    uint32_t n = 0;
    uint8_t* data = nullptr;  // read: receives the plaintext; write: the plaintext
    // data is 4096-aligned and may carry the raw transfer itself: a read is
    // decrypted in place, a write is encrypted in place (data then holds
    // the ciphertext).
    bool in_place = false;
    // write, with in_place: data already holds the ciphertext (from
    // EncryptFor), written as it is.
    bool encrypted = false;
    // The raw transfer is started on the calling thread rather than handed
    // to the disk's threads: carried out there, done called before
    // SubmitQueued returns; or, when that thread serves a ring
    // (CurrentThreadRing()), queued on the ring, done called later on this
    // thread as the ring completes it.
    bool here = false;
    // A discard of [o, o + n): no data.
    bool discard = false;
  };
  using QueuedDone = std::function<void(NtStatus status, uint32_t done)>;
  // Starts a request and returns: its raw transfer is queued to the disk,
  // which serves queued transfers side by side; done gets the result (on
  // the thread that finished it, or before returning when the request is
  // refused). Requests in flight together must not depend on each other
  // (no overlap with a write among them), and this object must outlive
  // every request in flight. Decryption and encryption may run on several
  // threads at once.
  void SubmitQueued(const QueuedIo& io, QueuedDone done);

  // Encrypts the n bytes at in for a write at partition offset o into out
  // (which may be in), as SubmitQueued would; false when the request is
  // outside the partition or the cipher fails (SubmitQueued then refuses
  // the plaintext as before). Thread-safe.
  bool EncryptFor(uint64_t o, uint32_t n, const uint8_t* in, uint8_t* out);

  // Every write the disk completed is on its medium (SYNCHRONIZE CACHE).
  NtStatus Flush();

  NtStatus PrepareIOBuf(uint32_t n);
  NtStatus EncodeDataToBuf(const uint8_t* source, uint64_t o, uint32_t n);

  uint64_t size() const { return m_size; }
  uint64_t start() const { return m_start; }
  CRawDisk* disk() const { return m_disk.get(); }

 private:
  bool InRange(uint64_t o, uint32_t n) const;

  std::shared_ptr<CRawDisk> m_disk;
  uint64_t m_start = 0;
  uint64_t m_size = 0;
  CAesXtsCipher m_cipher;
  uint8_t* m_io = nullptr;  // 4096-aligned, grows to the largest request
  uint32_t m_io_size = 0;
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_VDISK_CRYPT_IO_H_
