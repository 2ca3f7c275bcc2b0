// Windows of the same user reaching each other across processes: the
// single-instance lock, window properties and messages 3024 (show) and 3025
// (delivery). Each window with a property owns one SOCK_SEQPACKET socket in
// <rt>/sarvo/win/ (<rt> = /run/user/<euid>, else /tmp/sarvo-<euid>; every
// folder 0700 and ours) that answers property queries and the two messages;
// only peers of our own uid are served. A sender waiting for an answer keeps
// serving the requests that reach its own windows, so two windows sending to
// each other both finish, and gives up after a time-out.
#ifndef SARVO_SHELL_PLUGINS_WINDOW_IPC_H_
#define SARVO_SHELL_PLUGINS_WINDOW_IPC_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "nwk/window.h"

namespace sarvo::shell::ipc {

inline constexpr nwk::UINT_MSG kMsgShow = 3024;     // lParam: show code
inline constexpr nwk::UINT_MSG kMsgDeliver = 3025;  // wParam: sender pid, lParam: Delivery*

// What message 3025 carries in this process: the sender's bytes (UTF-16LE
// name, NUL, data, NUL) and who sent them. Valid for the call only.
struct Delivery {
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  uid_t sender_uid = 0;
};

// Largest request a window accepts (name and data together, in bytes).
inline constexpr size_t kMaxRequest = 16u << 20;
// How long a sender waits for one window's answer.
inline constexpr int kDefaultTimeoutMs = 10000;

// <rt>/sarvo, created 0700 where missing; empty (and *error) when a folder
// on the way is not ours or not private. SARVO_RUNTIME_DIR replaces <rt>.
std::string RuntimeDir(std::string* error = nullptr);
// The file-name form of a user-given name: the hex SHA-256 of its UTF-8.
std::string HashedName(const std::u16string& name);

// The single-instance lock: flock on <dir>/<hash>_WndMutex, held while the
// object lives.
class CInstanceLock {
 public:
  CInstanceLock() = default;
  ~CInstanceLock() { Release(); }
  CInstanceLock(const CInstanceLock&) = delete;
  CInstanceLock& operator=(const CInstanceLock&) = delete;
  // True when the lock is ours now; false with *other = true when another
  // process holds it, false with *other = false when it cannot be taken.
  bool Acquire(const std::string& dir, const std::u16string& name, bool* other);
  void Release();
  bool held() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

// Delivers a message to the window it serves (UI thread); the answer goes
// back to the sender.
using Handler = std::function<nwk::LRESULT(nwk::UINT_MSG, nwk::WPARAM, nwk::LPARAM)>;

// One window's socket and properties. Opened on the UI thread; serves from
// the GLib main loop and from the wait of a sender in this process.
class CEndpoint {
 public:
  // Null (and *error) when the folder or socket cannot be made.
  static CEndpoint* Open(const std::string& runtime_dir, Handler handler, std::string* error);
  ~CEndpoint();
  CEndpoint(const CEndpoint&) = delete;
  CEndpoint& operator=(const CEndpoint&) = delete;

  void SetProperty(const std::u16string& name, uint32_t value) { m_props[name] = value; }
  void RemoveProperty(const std::u16string& name) { m_props.erase(name); }
  uint32_t Property(const std::u16string& name) const;
  const std::string& path() const { return m_path; }
  // Whether this process made it (not a copy a fork inherited).
  bool own() const;
  // Serves what is waiting on the listening socket and connections.
  void ServeReady();
  // A message to the window this endpoint serves.
  nwk::LRESULT Call(nwk::UINT_MSG msg, nwk::WPARAM wparam, nwk::LPARAM lparam) {
    return m_handler ? m_handler(msg, wparam, lparam) : 0;
  }

 private:
  struct Conn {
    int fd = -1;
    uint32_t op = 0;
    uint32_t total = 0;
    bool header = false;
    bool busy = false;
    unsigned watch = 0;
    std::vector<uint8_t> data;
  };
  CEndpoint() = default;
  void Accept();
  // False when the connection is to be dropped.
  bool ReadConn(Conn* c);
  void Watch(Conn* c);
  void ServeConn(int fd);
  void Answer(Conn* c);
  void Drop(int fd);

  int m_listen = -1;
  pid_t m_pid = 0;  // a forked child has a copy that is not its own
  unsigned m_watch = 0;
  std::string m_path;
  Handler m_handler;
  std::map<std::u16string, uint32_t> m_props;
  std::map<int, Conn> m_conns;
  friend void ServeAllReady();
  friend std::vector<int> ServingFds();
};

// Sends op with payload to every window under runtime_dir whose property
// prop_name is prop_value (windows of this process are called directly).
// For each window that answered within timeout_ms, on_answer gets its
// answer. Returns how many windows carried the property; *answered counts
// the answers.
int SendToWindows(const std::string& runtime_dir, const std::u16string& prop_name,
                  uint32_t prop_value, nwk::UINT_MSG op, const std::vector<uint8_t>& payload,
                  int timeout_ms, int* answered,
                  const std::function<void(nwk::LRESULT)>& on_answer);

// Message 3025's bytes: name, NUL, data, NUL in UTF-16LE.
std::vector<uint8_t> EncodeDelivery(const std::u16string& name, const std::u16string& data);
// Reads them back with every read inside size: false for a name without its
// NUL or an odd size. The data ends at its NUL or at the end.
bool DecodeDelivery(const uint8_t* bytes, size_t size, std::u16string* name,
                    std::u16string* data);

}  // namespace sarvo::shell::ipc

#endif  // SARVO_SHELL_PLUGINS_WINDOW_IPC_H_
