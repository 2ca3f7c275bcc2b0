// Frame encoding and blocking frame I/O of the script bridge.
#include "shell/core/wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sarvo::shell {

void CWireWriter::Raw(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  m_buf.insert(m_buf.end(), b, b + n);
}

void CWireWriter::String(const char16_t* s, size_t n) {
  U32(static_cast<uint32_t>(n));
  Raw(s, n * 2);
}

bool CWireReader::Take(void* out, size_t n) {
  // Failure is sticky: after one short read every later one fails too and yields zeros, so a
  // caller can read several fields and test failed() once. The zeroing also gives the callers'
  // uninitialized variables a value.
  if (m_failed || static_cast<size_t>(m_end - m_p) < n) {
    m_failed = true;
    std::memset(out, 0, n);
    return false;
  }
  std::memcpy(out, m_p, n);
  m_p += n;
  return true;
}

uint8_t CWireReader::U8() {
  uint8_t v;
  Take(&v, 1);
  return v;
}
uint16_t CWireReader::U16() {
  uint16_t v;
  Take(&v, 2);
  return v;
}
uint32_t CWireReader::U32() {
  uint32_t v;
  Take(&v, 4);
  return v;
}
int32_t CWireReader::I32() {
  int32_t v;
  Take(&v, 4);
  return v;
}
double CWireReader::F64() {
  double v;
  Take(&v, 8);
  return v;
}

std::u16string CWireReader::String() {
  const uint32_t n = U32();
  // Dividing the bytes left, rather than doubling n, avoids overflow and rejects a huge count
  // before allocating. With 7 bytes left, 3 units fit and 4 fail.
  if (m_failed || static_cast<size_t>(m_end - m_p) / 2 < n) {
    m_failed = true;
    return {};
  }
  std::u16string s(n, u'\0');
  std::memcpy(s.data(), m_p, static_cast<size_t>(n) * 2);
  m_p += static_cast<size_t>(n) * 2;
  return s;
}

namespace {

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the process. A short send just continues with the rest.
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // 0 means the peer closed the stream, which is a failure even between frames.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

bool WriteFrame(int fd, FrameType type, uint32_t seq, const std::vector<uint8_t>& payload) {
  if (payload.size() > kMaxFrame - 5) return false;
  std::vector<uint8_t> frame(9 + payload.size());
  // The length counts type and sequence but not itself: a 10-byte payload gives length 15 and a
  // frame of 19 bytes. Threads sharing a socket must take turns, since a partial send could mix
  // their frames.
  const uint32_t length = static_cast<uint32_t>(5 + payload.size());
  std::memcpy(frame.data(), &length, 4);
  frame[4] = static_cast<uint8_t>(type);
  std::memcpy(frame.data() + 5, &seq, 4);
  if (!payload.empty()) std::memcpy(frame.data() + 9, payload.data(), payload.size());
  return WriteAll(fd, frame.data(), frame.size());
}

bool ReadFrame(int fd, FrameType* type, uint32_t* seq, std::vector<uint8_t>* payload) {
  uint8_t head[9];
  if (!ReadAll(fd, head, sizeof(head))) return false;
  uint32_t length;
  std::memcpy(&length, head, 4);
  // The lower bound keeps length - 5 from wrapping around; the upper one limits the resize below.
  if (length < 5 || length > kMaxFrame) return false;
  if (head[4] < 1 || head[4] > 4) return false;
  *type = static_cast<FrameType>(head[4]);
  // type and seq are already set if reading the payload then fails, so use them only when true is
  // returned.
  std::memcpy(seq, head + 5, 4);
  payload->resize(length - 5);
  return payload->empty() || ReadAll(fd, payload->data(), payload->size());
}

}  // namespace sarvo::shell
