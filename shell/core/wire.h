// The frames of the script bridge between the shell and the web-process
// extension. A frame is `u32 length` then `u8 type, u32 sequence` and the
// payload, all little-endian. Requests are answered by a reply carrying the
// request's sequence; releases are one-way. Either side may send a request
// while it waits for a reply (calls nest), so replies are matched by
// sequence, not by order.
#ifndef SARVO_SHELL_CORE_WIRE_H_
#define SARVO_SHELL_CORE_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sarvo::shell {

enum class FrameType : uint8_t { kRequest = 1, kReply = 2, kRelease = 3, kHello = 4 };

// Requests from the page to the shell.
enum class PageOp : uint8_t {
  kAttach = 1,   // string uri -> value (external object) or refusal
  kGet = 2,      // u32 object, string name -> value, method marker or undefined
  kPut = 3,      // u32 object, string name, value
  kCall = 4,     // u32 object, string name ("" = the object itself), u32 argc, values
  kError = 5,    // string message, string source, i32 line, i32 column
  kKeys = 6,     // u32 object -> u32 count, strings
  kDragWindow = 7,  // the left button went down on a dragWindow element
};

// Requests from the shell to the page (objects held by the page).
enum class ShellOp : uint8_t {
  kInvoke = 1,   // u32 object, string name ("" = the object), u16 flags, u32 argc, values
  kHas = 2,      // u32 object, string name, u8 ensure -> bool
  kDropTarget = 3,  // i32 x, i32 y -> ids of the element there and its ancestors
};

// Value tags.
enum class Tag : uint8_t {
  kUndefined = 0,
  kNull = 1,
  kFalse = 2,
  kTrue = 3,
  kInt32 = 4,
  kDouble = 5,
  kString = 6,        // u32 unit count, UTF-16 code units
  kNative = 7,        // u32 id of a shell object, u8 callable
  kPageObject = 8,    // u32 id of a page object, u8 callable
  kOpaque = 9,        // u32 id of a raw pointer (VT_PTR)
  kMethod = 10,       // reply to kGet: the member is a method
};

// The page's global object; never released.
inline constexpr uint32_t kPageGlobalId = 0;
// Bounds on what a frame may carry: refuses absurd input before allocating.
inline constexpr uint32_t kMaxFrame = 64u << 20;
inline constexpr uint32_t kMaxArgs = 4096;

class CWireWriter {
 public:
  void U8(uint8_t v) { m_buf.push_back(v); }
  void U16(uint16_t v) { Raw(&v, 2); }
  void U32(uint32_t v) { Raw(&v, 4); }
  void I32(int32_t v) { Raw(&v, 4); }
  void F64(double v) { Raw(&v, 8); }
  void String(const char16_t* s, size_t n);
  void String(const std::u16string& s) { String(s.data(), s.size()); }
  void Raw(const void* p, size_t n);
  std::vector<uint8_t>& buffer() { return m_buf; }

 private:
  std::vector<uint8_t> m_buf;
};

// Reads a payload; every read checks the bounds and sets failed() instead
// of reading past the end.
class CWireReader {
 public:
  CWireReader(const uint8_t* data, size_t size) : m_p(data), m_end(data + size) {}
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  int32_t I32();
  double F64();
  std::u16string String();
  bool failed() const { return m_failed; }
  bool at_end() const { return m_p == m_end; }

 private:
  bool Take(void* out, size_t n);
  const uint8_t* m_p;
  const uint8_t* m_end;
  bool m_failed = false;
};

// Blocking frame I/O on a stream socket. Each returns false when the peer is
// gone or sent a malformed frame.
bool WriteFrame(int fd, FrameType type, uint32_t seq, const std::vector<uint8_t>& payload);
bool ReadFrame(int fd, FrameType* type, uint32_t* seq, std::vector<uint8_t>* payload);

}  // namespace sarvo::shell

#endif  // SARVO_SHELL_CORE_WIRE_H_
