// CControlClient: sends command records to the daemon's control socket and
// reads the replies (the framing of the control protocol). Also builds
// command records. Used by tools and tests; not thread-safe (one
// connection, one caller).
#ifndef SARVO_DRIVER_CONTROL_CONTROL_CLIENT_H_
#define SARVO_DRIVER_CONTROL_CONTROL_CLIENT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "driver/base/nt_status.h"
#include "driver/control/command_record.h"

namespace sarvo {

// A command record under construction: version 3, the rest zero.
class CRecordBuilder {
 public:
  CRecordBuilder();
  ~CRecordBuilder();
  CRecordBuilder& Target(const std::string& utf8);
  CRecordBuilder& DiskKey(const uint8_t* key, uint32_t len);
  CRecordBuilder& U16(size_t offset, uint16_t v);
  CRecordBuilder& U32(size_t offset, uint32_t v);
  CRecordBuilder& U64(size_t offset, uint64_t v);
  CRecordBuilder& Bytes(size_t offset, const uint8_t* p, size_t n);
  // A UTF-16LE name in a 68-byte field (truncated to 33 characters).
  CRecordBuilder& Name(size_t offset, const std::u16string& name);
  // A key: length at length_offset, bytes at key_offset.
  CRecordBuilder& Key(size_t length_offset, size_t key_offset, const uint8_t* key,
                      uint32_t len);
  const std::vector<uint8_t>& bytes() const { return m_bytes; }

 private:
  std::vector<uint8_t> m_bytes;
};

struct ControlReply {
  NtStatus completion = STATUS_SUCCESS;  // status the request completed with
  std::vector<uint8_t> data;             // byte count bytes
  // The command's result (reply bytes 0-3); only when data holds them.
  NtStatus result() const;
};

class CControlClient {
 public:
  CControlClient() = default;
  ~CControlClient();
  CControlClient(const CControlClient&) = delete;
  CControlClient& operator=(const CControlClient&) = delete;

  // Connects to the socket; an NT status on failure.
  NtStatus Connect(const std::string& socket_path);
  // Sends one request and reads its reply. A transport failure gives
  // STATUS_UNSUCCESSFUL (connection lost) or the socket's error. A
  // connection the daemon refused gives success with the refusal as the
  // reply's completion (STATUS_TOO_MANY_SESSIONS).
  NtStatus Call(uint32_t code, const std::vector<uint8_t>& input,
                uint32_t output_capacity, ControlReply* reply);
  // The same, passing pass_fd (an image file the caller opened itself)
  // with the request (SCM_RIGHTS); the descriptor stays the caller's.
  NtStatus Call(uint32_t code, const std::vector<uint8_t>& input,
                uint32_t output_capacity, ControlReply* reply, int pass_fd);
  // Sends raw bytes (tests of malformed requests).
  bool SendRaw(const void* p, size_t n);
  bool ReadReply(ControlReply* reply);
  // Tells the daemon that nothing more will be sent (shuts down writing).
  void FinishSending();
  void Close();
  // The process id of the server at the other end (SO_PEERCRED); -1 when
  // not connected.
  int PeerPid() const;

 private:
  int m_fd = -1;
};

}  // namespace sarvo

#endif  // SARVO_DRIVER_CONTROL_CONTROL_CLIENT_H_
