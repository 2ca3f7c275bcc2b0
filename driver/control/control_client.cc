// The control socket's client side.
#include "driver/control/control_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "driver/base/byte_order.h"
#include "driver/crypto/secure_wipe.h"

namespace sarvo {

// The buffer gets its full size here and no setter resizes it, so an offset passed to a setter
// must leave room for the whole field inside kCommandRecordSize.
CRecordBuilder::CRecordBuilder() : m_bytes(kCommandRecordSize, 0) {
  StoreLE16(m_bytes.data(), kCommandVersion);
}

// The record may hold key bytes from DiskKey or Key, so they are wiped before the vector frees its
// memory. As the vector never grows, no earlier allocation is left holding them.
CRecordBuilder::~CRecordBuilder() { SecureWipe(m_bytes.data(), m_bytes.size()); }

CRecordBuilder& CRecordBuilder::Target(const std::string& utf8) {
  std::u16string wide = Utf8ToUtf16(utf8);
  // Cleared first, so a shorter name set later leaves no tail of a longer one. The loop stops one
  // unit early, which keeps a zero terminator; a longer name is cut without an error.
  std::memset(m_bytes.data() + kRecTargetName, 0, kRecTargetNameBytes);
  for (size_t i = 0; i < wide.size() && i < kRecTargetNameBytes / 2 - 1; ++i) {
    StoreLE16(m_bytes.data() + kRecTargetName + 2 * i, wide[i]);
  }
  return *this;
}

CRecordBuilder& CRecordBuilder::DiskKey(const uint8_t* key, uint32_t len) {
  return Key(kRecDiskKeyLength, kRecDiskKey, key, len);
}

CRecordBuilder& CRecordBuilder::U16(size_t offset, uint16_t v) {
  StoreLE16(m_bytes.data() + offset, v);
  return *this;
}
CRecordBuilder& CRecordBuilder::U32(size_t offset, uint32_t v) {
  StoreLE32(m_bytes.data() + offset, v);
  return *this;
}
CRecordBuilder& CRecordBuilder::U64(size_t offset, uint64_t v) {
  StoreLE64(m_bytes.data() + offset, v);
  return *this;
}
CRecordBuilder& CRecordBuilder::Bytes(size_t offset, const uint8_t* p, size_t n) {
  // With n zero, p may be null: memcpy must not be given a null pointer even for no bytes.
  if (n != 0) std::memcpy(m_bytes.data() + offset, p, n);
  return *this;
}

CRecordBuilder& CRecordBuilder::Name(size_t offset, const std::u16string& name) {
  std::memset(m_bytes.data() + offset, 0, 68);
  for (size_t i = 0; i < name.size() && i < 33; ++i) {
    StoreLE16(m_bytes.data() + offset + 2 * i, name[i]);
  }
  return *this;
}

CRecordBuilder& CRecordBuilder::Key(size_t length_offset, size_t key_offset,
                                    const uint8_t* key, uint32_t len) {
  // The length is stored as given, but at most 64 bytes are copied: a len of 80 stores 80 and the
  // first 64 key bytes, leaving the field behind the key untouched.
  StoreLE32(m_bytes.data() + length_offset, len);
  std::memset(m_bytes.data() + key_offset, 0, 64);
  if (len != 0) std::memcpy(m_bytes.data() + key_offset, key, len > 64 ? 64 : len);
  return *this;
}

NtStatus ControlReply::result() const {
  // DispatchIOControl stores the result in the first four output bytes. A request that completes
  // with an error carries no data and reads as STATUS_UNSUCCESSFUL here, so check completion
  // first.
  return data.size() >= 4 ? LoadLE32(data.data()) : STATUS_UNSUCCESSFUL;
}

CControlClient::~CControlClient() { Close(); }

void CControlClient::Close() {
  if (m_fd >= 0) close(m_fd);
  // Reset so that a second Close, such as the destructor's, can't close an unrelated descriptor
  // that was given the same number.
  m_fd = -1;
}

NtStatus CControlClient::Connect(const std::string& socket_path) {
  Close();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path exactly is refused too, since the zeroed address must keep one byte
  // as terminator.
  if (socket_path.size() >= sizeof(addr.sun_path)) return STATUS_OBJECT_NAME_INVALID;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size());
  m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) return StatusFromErrno(errno);
  if (connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Taken before Close, which may overwrite errno.
    NtStatus s = StatusFromErrno(errno);
    Close();
    return s;
  }
  return STATUS_SUCCESS;
}

int CControlClient::PeerPid() const {
  if (m_fd < 0) return -1;
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(m_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return cred.pid;
}

void CControlClient::FinishSending() {
  // Only the sending half is shut, so ReadReply still works afterwards.
  if (m_fd >= 0) shutdown(m_fd, SHUT_WR);
}

bool CControlClient::SendRaw(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  size_t done = 0;
  while (done < n) {
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE and by default end the
    // process; Call needs the plain failure so it can go on to read a reply.
    ssize_t k = send(m_fd, b + done, n - done, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    done += static_cast<size_t>(k);
  }
  return true;
}

static bool RecvAll(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  size_t done = 0;
  while (done < n) {
    ssize_t k = recv(fd, b + done, n - done, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    done += static_cast<size_t>(k);
  }
  return true;
}

bool CControlClient::ReadReply(ControlReply* reply) {
  uint8_t head[8];
  if (!RecvAll(m_fd, head, sizeof(head))) return false;
  reply->completion = LoadLE32(head);
  const uint32_t count = LoadLE32(head + 4);
  // Checked before the allocation, so a bad count can't ask for more than 1 MiB (1048576 is still
  // accepted). The data is then left unread, so the connection can't be used for another reply.
  if (count > (1u << 20)) return false;
  reply->data.assign(count, 0);
  return count == 0 || RecvAll(m_fd, reply->data.data(), count);
}

NtStatus CControlClient::Call(uint32_t code, const std::vector<uint8_t>& input,
                              uint32_t output_capacity, ControlReply* reply) {
  return Call(code, input, output_capacity, reply, -1);
}

// Sends the head with the descriptor attached to its bytes.
static bool SendHeadWithFd(int fd, const uint8_t* head, size_t len, int pass_fd) {
  iovec iov{const_cast<uint8_t*>(head), len};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counted for the buffer.
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
  ssize_t n;
  do {
    n = sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // A Unix socket takes a 12-byte head whole; the rest, if any, goes plain.
  if (n <= 0) return false;
  const size_t done = static_cast<size_t>(n);
  if (done == len) return true;
  // The descriptor travelled with the first bytes; attaching it again would pass it twice.
  const uint8_t* rest = head + done;
  size_t left = len - done;
  while (left > 0) {
    ssize_t k = send(fd, rest, left, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    rest += k;
    left -= static_cast<size_t>(k);
  }
  return true;
}

NtStatus CControlClient::Call(uint32_t code, const std::vector<uint8_t>& input,
                              uint32_t output_capacity, ControlReply* reply, int pass_fd) {
  if (m_fd < 0) return STATUS_UNSUCCESSFUL;
  uint8_t head[12];
  StoreLE32(head, code);
  StoreLE32(head + 4, static_cast<uint32_t>(input.size()));
  StoreLE32(head + 8, output_capacity);
  const bool head_sent = pass_fd >= 0 ? SendHeadWithFd(m_fd, head, sizeof(head), pass_fd)
                                      : SendRaw(head, sizeof(head));
  const bool sent = head_sent && SendRaw(input.data(), input.size());
  // A daemon that refuses the connection (too many of this user's, see
  // STATUS_TOO_MANY_SESSIONS) answers once and closes it at once, perhaps
  // before the request is sent: its reply is still read and given.
  if (!ReadReply(reply)) return STATUS_UNSUCCESSFUL;
  // A success can't answer a request that was not fully sent, while a refusal can. STATUS_SUCCESS
  // from Call therefore only means a reply arrived: the outcome is in completion and then
  // result().
  if (!sent && reply->completion == STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

}  // namespace sarvo
