// SHA-512 (FIPS 180-4), portable implementation.
#include "driver/crypto/sha512.h"

#include <cstring>

#include "driver/base/byte_order.h"
#include "driver/crypto/secure_wipe.h"

namespace sarvo {
namespace {

// Implements SHA-512 as a running hash over 128-byte blocks. Update compresses whole blocks and
// keeps the remainder in the context's buffer until more input arrives or Final pads it. Both
// block-level functions end in the same Compress: one loads big-endian bytes, the other takes
// ready-made words, which spares the PBKDF2 loop any byte conversion. They work on a bare
// eight-word state, so HMAC can save and resume chaining states without a context. Final wipes the
// context, which needs Init before it is used again.
constexpr uint64_t kK[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL,
    0xe9b5dba58189dbbcULL, 0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL,
    0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL, 0xd807aa98a3030242ULL,
    0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL,
    0xc19bf174cf692694ULL, 0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL,
    0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL, 0x2de92c6f592b0275ULL,
    0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL,
    0xbf597fc7beef0ee4ULL, 0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL,
    0x06ca6351e003826fULL, 0x142929670a0e6e70ULL, 0x27b70a8546d22ffcULL,
    0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL,
    0x92722c851482353bULL, 0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL,
    0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL, 0xd192e819d6ef5218ULL,
    0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL,
    0x34b0bcb5e19b48a8ULL, 0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL,
    0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL, 0x748f82ee5defb2fcULL,
    0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL,
    0xc67178f2e372532bULL, 0xca273eceea26619cULL, 0xd186b8c721c0c207ULL,
    0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL, 0x06f067aa72176fbaULL,
    0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL,
    0x431d67c49c100d4cULL, 0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL,
    0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

// n must be 1 to 63, since a shift by 64 is undefined; the callers here pass constants from 1 to
// 61.
inline uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }
inline uint64_t BigSigma0(uint64_t x) {
  return Rotr(x, 28) ^ Rotr(x, 34) ^ Rotr(x, 39);
}
inline uint64_t BigSigma1(uint64_t x) {
  return Rotr(x, 14) ^ Rotr(x, 18) ^ Rotr(x, 41);
}
inline uint64_t SmallSigma0(uint64_t x) {
  return Rotr(x, 1) ^ Rotr(x, 8) ^ (x >> 7);
}
inline uint64_t SmallSigma1(uint64_t x) {
  return Rotr(x, 19) ^ Rotr(x, 61) ^ (x >> 6);
}

// The compression function with a 16-word rolling message schedule.
// Rounds are unrolled eight at a time with the working variables renamed
// instead of shifted, which keeps everything in registers.
inline void Compress(uint64_t state[8], uint64_t w[16]) {
  uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint64_t e = state[4], f = state[5], g = state[6], h = state[7];

// One round writes just d and h. The new first variable ends up in h, so the next call passes h
// first, and after eight calls the names line up again; that is why the loops step by 8. wi must
// appear only once in the body, because SARVO_SHA512_W changes w each time it is evaluated.
#define SARVO_SHA512_ROUND(a, b, c, d, e, f, g, h, i, wi)                 \
  do {                                                                    \
    uint64_t t1 = h + BigSigma1(e) + ((e & f) ^ (~e & g)) + kK[i] + (wi); \
    uint64_t t2 = BigSigma0(a) + ((a & b) ^ (a & c) ^ (b & c));           \
    d += t1;                                                              \
    h = t1 + t2;                                                          \
  } while (0)

  for (int i = 0; i < 16; i += 8) {
    SARVO_SHA512_ROUND(a, b, c, d, e, f, g, h, i + 0, w[i + 0]);
    SARVO_SHA512_ROUND(h, a, b, c, d, e, f, g, i + 1, w[i + 1]);
    SARVO_SHA512_ROUND(g, h, a, b, c, d, e, f, i + 2, w[i + 2]);
    SARVO_SHA512_ROUND(f, g, h, a, b, c, d, e, i + 3, w[i + 3]);
    SARVO_SHA512_ROUND(e, f, g, h, a, b, c, d, i + 4, w[i + 4]);
    SARVO_SHA512_ROUND(d, e, f, g, h, a, b, c, i + 5, w[i + 5]);
    SARVO_SHA512_ROUND(c, d, e, f, g, h, a, b, i + 6, w[i + 6]);
    SARVO_SHA512_ROUND(b, c, d, e, f, g, h, a, i + 7, w[i + 7]);
  }
// Slot j & 15 still holds word j-16, and the offsets 14, 9 and 1 reach words j-2, j-7 and j-15.
// For j = 16, w[0] gains SmallSigma1(w[14]) + w[9] + SmallSigma0(w[1]). Each word depends on
// earlier ones, so j must rise by one at a time.
#define SARVO_SHA512_W(j)                                               \
  (w[(j) & 15] += SmallSigma1(w[((j) + 14) & 15]) + w[((j) + 9) & 15] + \
                  SmallSigma0(w[((j) + 1) & 15]))
  for (int i = 16; i < 80; i += 8) {
    SARVO_SHA512_ROUND(a, b, c, d, e, f, g, h, i + 0, SARVO_SHA512_W(i + 0));
    SARVO_SHA512_ROUND(h, a, b, c, d, e, f, g, i + 1, SARVO_SHA512_W(i + 1));
    SARVO_SHA512_ROUND(g, h, a, b, c, d, e, f, i + 2, SARVO_SHA512_W(i + 2));
    SARVO_SHA512_ROUND(f, g, h, a, b, c, d, e, i + 3, SARVO_SHA512_W(i + 3));
    SARVO_SHA512_ROUND(e, f, g, h, a, b, c, d, i + 4, SARVO_SHA512_W(i + 4));
    SARVO_SHA512_ROUND(d, e, f, g, h, a, b, c, i + 5, SARVO_SHA512_W(i + 5));
    SARVO_SHA512_ROUND(c, d, e, f, g, h, a, b, i + 6, SARVO_SHA512_W(i + 6));
    SARVO_SHA512_ROUND(b, c, d, e, f, g, h, a, i + 7, SARVO_SHA512_W(i + 7));
  }
#undef SARVO_SHA512_W
#undef SARVO_SHA512_ROUND

  // The old state is added back in, so state must stay untouched during the rounds.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

}  // namespace

const uint64_t kSha512InitialState[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
    0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
    0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// Chains n consecutive blocks into state; with n of 0 the state is unchanged. No padding or length
// is added, which is left to the caller.
void Sha512CompressBlocks(uint64_t state[8], const uint8_t* blocks, size_t n) {
  uint64_t w[16];
  for (size_t blk = 0; blk < n; ++blk) {
    const uint8_t* p = blocks + blk * kSha512BlockSize;
    for (int i = 0; i < 16; ++i) w[i] = LoadBE64(p + 8 * i);
    Compress(state, w);
  }
  SecureWipe(w, sizeof(w));
}

// The schedule is expanded in place, so words holds other values afterwards and all 16 must be set
// again before the next call. Nothing is wiped here; that falls to the caller, which owns the
// array.
void Sha512CompressScratch(uint64_t state[8], uint64_t words[16]) {
  Compress(state, words);
}

Sha512Context::~Sha512Context() { SecureWipe(this, sizeof(*this)); }

void Sha512Context::Init() {
  std::memcpy(state, kSha512InitialState, sizeof(state));
  bytes_low = 0;
  bytes_high = 0;
  buffered = 0;
  std::memset(buffer, 0, sizeof(buffer));
}

void Sha512Context::Update(const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t old = bytes_low;
  bytes_low += len;
  // An unsigned sum smaller than before means the low counter wrapped, so one is carried into the
  // high half.
  if (bytes_low < old) ++bytes_high;
  // A partial block has to be completed before new input is compressed, or the bytes would be
  // hashed out of order. With 100 bytes buffered and 300 arriving, 28 fill the block, 256 go
  // through as two whole blocks and 16 stay buffered.
  if (buffered != 0) {
    size_t take = kSha512BlockSize - buffered;
    if (take > len) take = len;
    std::memcpy(buffer + buffered, p, take);
    buffered += take;
    p += take;
    len -= take;
    if (buffered < kSha512BlockSize) return;
    Sha512CompressBlocks(state, buffer, 1);
    buffered = 0;
  }
  size_t whole = len / kSha512BlockSize;
  if (whole != 0) {
    // Whole blocks are compressed straight from the caller's memory, without passing through
    // buffer.
    Sha512CompressBlocks(state, p, whole);
    p += whole * kSha512BlockSize;
    len -= whole * kSha512BlockSize;
  }
  if (len != 0) {
    // buffered is 0 whenever this is reached, so the tail starts at the front of buffer and is
    // shorter than a block.
    std::memcpy(buffer, p, len);
    buffered = len;
  }
}

void Sha512Context::Final(uint8_t digest[kSha512DigestSize]) {
  // Multiplying the 128-bit byte count by 8 moves the top three bits of the low half into the high
  // half.
  uint64_t bits_high = (bytes_high << 3) | (bytes_low >> 61);
  uint64_t bits_low = bytes_low << 3;
  // Update never leaves a full buffer behind, so there is always room for the marker.
  buffer[buffered++] = 0x80;
  // The length needs the last 16 bytes. With 111 bytes buffered the marker makes 112 and it still
  // fits; with 112 it makes 113, so this block is zero-filled and compressed and the length goes
  // into another.
  if (buffered > kSha512BlockSize - 16) {
    std::memset(buffer + buffered, 0, kSha512BlockSize - buffered);
    Sha512CompressBlocks(state, buffer, 1);
    buffered = 0;
  }
  std::memset(buffer + buffered, 0, kSha512BlockSize - 16 - buffered);
  StoreBE64(buffer + kSha512BlockSize - 16, bits_high);
  StoreBE64(buffer + kSha512BlockSize - 8, bits_low);
  Sha512CompressBlocks(state, buffer, 1);
  for (int i = 0; i < 8; ++i) StoreBE64(digest + 8 * i, state[i]);
  // The digest has been written out by now; the wipe clears the state and any message bytes left
  // in buffer.
  SecureWipe(this, sizeof(*this));
}

void Sha512(const void* data, size_t len, uint8_t digest[kSha512DigestSize]) {
  Sha512Context ctx;
  ctx.Update(data, len);
  ctx.Final(digest);
}

}  // namespace sarvo
