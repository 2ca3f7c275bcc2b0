// MD5 (RFC 1321) and the password key derivation.
#include "driver/crypto/md5.h"

#include <cstring>
#include <vector>

#include "driver/base/byte_order.h"
#include "driver/crypto/secure_wipe.h"

namespace sarvo {
namespace {

// Hashes byte streams with MD5 and derives the password key from them. Update collects input in a
// 64-byte buffer and hands each full block to Transform, which folds it into the four state words.
// Final sends its padding through the same Update, writes the state out and wipes the context.
// DerivePasswordKey keeps one context running and finalises copies of it.
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a,
    0xa8304613, 0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
    0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340,
    0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8,
    0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
    0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92,
    0xffeff47d, 0x85845dd1, 0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7,
                            12, 17, 22, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,
                            14, 20, 5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16,
                            23, 4, 11, 16, 23, 4, 11, 16, 23, 6, 10, 15, 21,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// n must be 1 to 31, since a shift by 32 is undefined; kShift holds 4 to 23.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void Transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = LoadLE32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // Each group of 16 steps visits all 16 message words in its own order: here i = 16, 17, 18
      // picks words 1, 6, 11.
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    uint32_t tmp = d;
    d = c;
    c = b;
    b = b + Rotl(a + f + kT[i] + m[g], kShift[i]);
    a = tmp;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  SecureWipe(m, sizeof(m));
}

// "Qorbel-Tinvaska-08" with its terminating NUL: 19 bytes.
constexpr char kPasswordSalt[] = "Qorbel-Tinvaska-08";
// The terminating NUL is hashed too, so a salt of another length would change every derived key.
static_assert(sizeof(kPasswordSalt) == 19);
constexpr int kPasswordRounds = 5;

}  // namespace

Md5Context::~Md5Context() { SecureWipe(this, sizeof(*this)); }

void Md5Context::Init() {
  state[0] = 0x67452301;
  state[1] = 0xefcdab89;
  state[2] = 0x98badcfe;
  state[3] = 0x10325476;
  bytes = 0;
  buffered = 0;
  std::memset(buffer, 0, sizeof(buffer));
}

void Md5Context::Update(const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  bytes += len;
  while (len != 0) {
    size_t take = 64 - buffered;
    if (take > len) take = len;
    std::memcpy(buffer + buffered, p, take);
    buffered += take;
    p += take;
    len -= take;
    if (buffered == 64) {
      Transform(state, buffer);
      buffered = 0;
    }
  }
}

void Md5Context::Final(uint8_t digest[kMd5DigestSize]) {
  // Taken before padding, because Update adds the padding bytes to the count as well.
  uint64_t bits = bytes << 3;
  static const uint8_t kPad[64] = {0x80};
  // Pads up to byte 56 of a block, leaving 8 for the length: with 3 bytes buffered it adds 53,
  // with 60 it adds 60 and runs into a second block. The result is 1 to 64, so the 0x80 marker is
  // always written and kPad is long enough.
  size_t pad = (buffered < 56) ? 56 - buffered : 120 - buffered;
  Update(kPad, pad);
  uint8_t len_le[8];
  StoreLE64(len_le, bits);
  Update(len_le, 8);
  for (int i = 0; i < 4; ++i) StoreLE32(digest + 4 * i, state[i]);
  SecureWipe(this, sizeof(*this));
}

void Md5(const void* data, size_t len, uint8_t digest[kMd5DigestSize]) {
  Md5Context ctx;
  ctx.Update(data, len);
  ctx.Final(digest);
}

void DerivePasswordKey(std::u16string_view password,
                       uint8_t key[kPasswordKeySize]) {
  std::vector<uint8_t> utf16le(password.size() * 2);
  for (size_t i = 0; i < password.size(); ++i) {
    StoreLE16(utf16le.data() + 2 * i, static_cast<uint16_t>(password[i]));
  }
  Md5Context ctx;
  for (int round = 0; round < kPasswordRounds; ++round) {
    ctx.Update(utf16le.data(), utf16le.size());
    ctx.Update(kPasswordSalt, sizeof(kPasswordSalt));
    // Final pads and wipes the context it runs on, so a copy is used and ctx can go on taking
    // input.
    Md5Context copy = ctx;
    uint8_t digest[kMd5DigestSize];
    copy.Final(digest);
    ctx.Update(digest, sizeof(digest));
    SecureWipe(digest, sizeof(digest));
  }
  ctx.Final(key);
  // The vector frees its storage without clearing it, so the password bytes are wiped here first.
  SecureWipe(utf16le.data(), utf16le.size());
}

}  // namespace sarvo
