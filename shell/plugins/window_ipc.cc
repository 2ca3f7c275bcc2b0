// Window sockets, properties and the single-instance lock.
#include "shell/plugins/window_ipc.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "common/utf.h"
#include "nwk/trusted_env.h"

namespace sarvo::shell::ipc {

using namespace nwk;

// Lets windows of one user find and call each other over sequenced-packet Unix sockets, and holds
// a single-instance lock on a file. An endpoint listens under the runtime folder, gathers a
// request from its packets, answers it from its properties or its handler and closes the
// connection. A sender scans the folder, asks each socket for a property on one connection and
// sends the message on a second. While it waits it serves the endpoints of its own process, kept
// in one live set. A handler can therefore run inside a send, and may delete its own endpoint.
void ServeAllReady();
std::vector<int> ServingFds();

namespace {

constexpr uint32_t kMagic = 0x314D5753;  // "SWM1"
constexpr uint32_t kOpProperty = 1;
constexpr size_t kHeader = 12;           // magic, op, total
constexpr size_t kPacket = 32 * 1024;    // one SEQPACKET message at most
constexpr size_t kReply = 12;            // magic, i64 answer

// Endpoints enter in Open and leave in the destructor, so membership tells whether a pointer still
// stands after a handler ran. The set is never freed and so outlasts endpoints destroyed at exit.
// It has no lock: endpoints and senders belong on one thread.
std::set<CEndpoint*>& Live() {
  static auto* live = new std::set<CEndpoint*>();
  return *live;
}

// Monotonic, so setting the wall clock does not move a deadline. 2 s and 500000000 ns give 2500.
uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A private folder of ours: made 0700 where missing; refused when it is a
// link, someone else's, or open to others.
bool PrivateFolder(const std::string& path, std::string* error) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    if (error) *error = path + ": " + strerror(errno);
    return false;
  }
  // lstat does not follow a link, so a link to a folder fails the S_ISDIR test instead of passing
  // as its target.
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (error) *error = path + ": not a folder";
    return false;
  }
  if (st.st_uid != geteuid()) {
    if (error) *error = path + ": owned by another user";
    return false;
  }
  // A folder of ours with any group or other bit is tightened: 0755 & 077 is 055, so it becomes
  // 0700. Only a failing chmod refuses it.
  if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) {
    if (error) *error = path + ": cannot be made private";
    return false;
  }
  return true;
}

// The kernel supplies these credentials, not the peer's packets. pid may be null, and is filled
// even when the uid differs.
bool PeerIsUs(int fd, pid_t* pid) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  if (pid) *pid = cred.pid;
  return cred.uid == geteuid();
}

bool SockAddr(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  // The path must leave room for its NUL: where sun_path holds 108 bytes, 107 is the longest path
  // taken.
  if (path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Sends one packet; while the peer's buffer is full, our own windows are
// served, so two windows sending large messages to each other both go on.
bool SendAll(int fd, const uint8_t* p, size_t n, uint64_t deadline) {
  // A packet is sent whole or not at all, so no offset is kept. A full buffer is retried until the
  // deadline; other errors give false, and MSG_NOSIGNAL makes a closed peer one of them instead of
  // a signal.
  while (true) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w == static_cast<ssize_t>(n)) return true;
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const uint64_t now = NowMs();
      if (now >= deadline) return false;
      std::vector<pollfd> pfds;
      pfds.push_back({fd, POLLOUT, 0});
      for (int s : ServingFds()) pfds.push_back({s, POLLIN, 0});
      // The peer's queue draining does not always wake a poll for POLLOUT on
      // a sequenced-packet socket: look again after a short while.
      const int wait = static_cast<int>(std::min<uint64_t>(deadline - now, 5));
      if (poll(pfds.data(), pfds.size(), wait) < 0 && errno != EINTR) {
        return false;
      }
      bool mine = false;
      for (size_t i = 1; i < pfds.size(); ++i) mine = mine || pfds[i].revents != 0;
      if (mine) ServeAllReady();
      continue;
    }
    return false;
  }
}

// A request as packets: the header with the first bytes, then the rest.
bool SendRequest(int fd, uint32_t op, const std::vector<uint8_t>& payload, uint64_t deadline) {
  if (payload.size() > kMaxRequest) return false;
  std::vector<uint8_t> first(kHeader);
  Put32(first.data(), kMagic);
  Put32(first.data() + 4, op);
  Put32(first.data() + 8, static_cast<uint32_t>(payload.size()));
  // The header shares its packet with the first bytes: a payload of 40000 goes out as 12 + 32756,
  // then 7244. An empty payload still sends the header alone.
  size_t n = std::min(payload.size(), kPacket - kHeader);
  first.insert(first.end(), payload.begin(), payload.begin() + static_cast<ptrdiff_t>(n));
  if (!SendAll(fd, first.data(), first.size(), deadline)) return false;
  while (n < payload.size()) {
    const size_t k = std::min(payload.size() - n, kPacket);
    if (!SendAll(fd, payload.data() + n, k, deadline)) return false;
    n += k;
  }
  return true;
}

}  // namespace

std::string RuntimeDir(std::string* error) {
  std::string rt;
  const char* forced = nwk::TrustedGetenv("SARVO_RUNTIME_DIR");
  // A relative path is ignored. A forced folder that fails its check gives an empty result, with
  // no fallback to the others.
  if (forced != nullptr && forced[0] == '/') {
    rt = forced;
    if (!PrivateFolder(rt, error)) return std::string();
  } else {
    const std::string user = "/run/user/" + std::to_string(geteuid());
    struct stat st {};
    // This folder is taken only as found, already ours and private; otherwise the one under /tmp
    // is used, and made if missing.
    if (lstat(user.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & 077) == 0) {
      rt = user;
    } else {
      rt = "/tmp/sarvo-" + std::to_string(geteuid());
      if (!PrivateFolder(rt, error)) return std::string();
    }
  }
  const std::string dir = rt + "/sarvo";
  if (!PrivateFolder(dir, error) || !PrivateFolder(dir + "/win", error)) return std::string();
  return dir;
}

// The digest is 64 hex digits whatever the name, so one with slashes or of great length still
// makes a valid file name.
std::string HashedName(const std::u16string& name) {
  const std::string utf8 = sarvo::Utf16ToUtf8(name);
  gchar* hex = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(utf8.data()), utf8.size());
  std::string out = hex;
  g_free(hex);
  return out;
}

bool CInstanceLock::Acquire(const std::string& dir, const std::u16string& name, bool* other) {
  // flock belongs to the open file, not to the process, so a second open would run into this
  // object's own lock if that were still held.
  Release();
  if (other) *other = false;
  if (dir.empty()) return false;
  const std::string path = dir + "/" + HashedName(name) + "_WndMutex";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means somebody holds the lock, which may also be another CInstanceLock in this
    // process. errno is read before close can change it.
    if (other) *other = errno == EWOULDBLOCK;
    close(fd);
    return false;
  }
  m_fd = fd;
  return true;
}

// The file must not be deleted here: one process could keep a lock on the old file while another
// locks a new one of the same name.
void CInstanceLock::Release() {
  if (m_fd >= 0) close(m_fd);  // closing drops the lock; the file stays for the next one
  m_fd = -1;
}

// Low byte first on every machine. Name "a" with data "b" gives 61 00 00 00 62 00 00 00, the 8
// bytes that 2 * (1 + 1) + 4 reserves. A NUL inside the name ends it early when decoded.
std::vector<uint8_t> EncodeDelivery(const std::u16string& name, const std::u16string& data) {
  std::vector<uint8_t> out;
  out.reserve(2 * (name.size() + data.size()) + 4);
  auto add = [&out](const std::u16string& s) {
    for (char16_t c : s) {
      out.push_back(static_cast<uint8_t>(c & 0xFF));
      out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
  };
  add(name);
  add(data);
  return out;
}

// In 61 00 00 00 62 00 the NUL is unit 1, so the name is "a" and the data starts at unit 2. On
// false, name may still hold the units read before the end.
bool DecodeDelivery(const uint8_t* bytes, size_t size, std::u16string* name,
                    std::u16string* data) {
  name->clear();
  data->clear();
  if (bytes == nullptr || size % 2 != 0) return false;
  const size_t units = size / 2;
  size_t i = 0;
  bool terminated = false;
  for (; i < units; ++i) {
    const char16_t c = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    if (c == 0) {
      terminated = true;
      ++i;
      break;
    }
    name->push_back(c);
  }
  if (!terminated) return false;
  for (; i < units; ++i) {
    const char16_t c = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    if (c == 0) break;
    data->push_back(c);
  }
  return true;
}

// ---- endpoint ----

CEndpoint* CEndpoint::Open(const std::string& runtime_dir, Handler handler, std::string* error) {
  // Tells the windows of one process apart: pid 1234 listens on 1234.1, then 1234.2.
  static unsigned serial = 0;
  if (runtime_dir.empty()) {
    if (error) *error = "no runtime folder";
    return nullptr;
  }
  const std::string path = runtime_dir + "/win/" + std::to_string(getpid()) + "." +
                           std::to_string(++serial);
  sockaddr_un addr;
  if (!SockAddr(path, &addr)) {
    if (error) *error = path + ": name too long";
    return nullptr;
  }
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    if (error) *error = strerror(errno);
    return nullptr;
  }
  unlink(path.c_str());  // a dead process of our pid left it
  // bind creates the socket file with the mode that umask leaves. umask holds for the whole
  // process, so it is put back at once.
  const mode_t old = umask(077);
  const int b = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  umask(old);
  if (b != 0 || listen(fd, 16) != 0) {
    if (error) *error = path + ": " + strerror(errno);
    close(fd);
    return nullptr;
  }
  auto* e = new CEndpoint();
  e->m_listen = fd;
  e->m_pid = getpid();
  e->m_path = path;
  e->m_handler = std::move(handler);
  e->m_watch = g_unix_fd_add(
      fd, G_IO_IN,
      [](gint, GIOCondition, gpointer self) -> gboolean {
        static_cast<CEndpoint*>(self)->ServeReady();
        return G_SOURCE_CONTINUE;
      },
      e);
  Live().insert(e);
  return e;
}

// Each watch is removed before its descriptor is closed, because the number can be reused at once
// and the main loop would then poll an unrelated file.
CEndpoint::~CEndpoint() {
  Live().erase(this);
  if (m_watch != 0) g_source_remove(m_watch);
  for (auto& [fd, c] : m_conns) {
    if (c.watch != 0) g_source_remove(c.watch);
    close(fd);
  }
  m_conns.clear();
  if (m_listen >= 0) close(m_listen);
  if (!m_path.empty()) unlink(m_path.c_str());
}

bool CEndpoint::own() const { return m_pid == getpid(); }

uint32_t CEndpoint::Property(const std::u16string& name) const {
  auto it = m_props.find(name);
  return it == m_props.end() ? 0 : it->second;
}

void CEndpoint::Drop(int fd) {
  auto it = m_conns.find(fd);
  if (it != m_conns.end() && it->second.watch != 0) g_source_remove(it->second.watch);
  m_conns.erase(fd);
  close(fd);
}

// The watch serves one wake-up. Its field is zeroed before ServeConn so that Drop does not remove
// a source that is ending by itself, and GLib frees ref however the source ends.
void CEndpoint::Watch(Conn* c) {
  struct Ref {
    CEndpoint* endpoint;
    int fd;
  };
  auto* ref = new Ref{this, c->fd};
  c->watch = g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, c->fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](gint, GIOCondition, gpointer data) -> gboolean {
        auto* r = static_cast<Ref*>(data);
        CEndpoint* e = r->endpoint;
        auto it = e->m_conns.find(r->fd);
        if (it == e->m_conns.end()) return G_SOURCE_REMOVE;
        it->second.watch = 0;  // this source ends here; Serve puts a new one if needed
        e->ServeConn(r->fd);
        return G_SOURCE_REMOVE;
      },
      ref, [](gpointer data) { delete static_cast<Ref*>(data); });
}

// Runs from the connection's watch or from ServeReady, perhaps with only part of a request there.
// A busy connection is left alone, as its handler is still running further up the stack.
void CEndpoint::ServeConn(int fd) {
  auto it = m_conns.find(fd);
  if (it == m_conns.end() || it->second.busy) return;
  Conn* c = &it->second;
  if (!ReadConn(c)) {
    Drop(fd);
    return;
  }
  if (c->header && c->data.size() == c->total) {
    // The watch goes before the handler runs, since a handler that spins the main loop would be
    // woken for a request already read.
    if (c->watch != 0) g_source_remove(c->watch);
    c->watch = 0;
    Answer(c);
  } else if (c->watch == 0) {
    Watch(c);
  }
}

void CEndpoint::Accept() {
  for (;;) {
    const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (!PeerIsUs(fd, nullptr) || m_conns.size() >= 64) {
      close(fd);  // only our own user's windows talk to ours
      continue;
    }
    m_conns[fd].fd = fd;
    Watch(&m_conns[fd]);
  }
}

bool CEndpoint::ReadConn(Conn* c) {
  for (;;) {
    uint8_t buf[kPacket];
    // MSG_TRUNC makes recv return the packet's real length even when the buffer cut it, which lets
    // the size test below notice.
    const ssize_t n = recv(c->fd, buf, sizeof(buf), MSG_TRUNC);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) return false;                              // the sender went away
    if (static_cast<size_t>(n) > sizeof(buf)) return false;  // larger than any packet we send
    size_t off = 0;
    if (!c->header) {
      if (static_cast<size_t>(n) < kHeader || Get32(buf) != kMagic) return false;
      c->op = Get32(buf + 4);
      c->total = Get32(buf + 8);
      if (c->total > kMaxRequest) return false;
      c->header = true;
      off = kHeader;
    }
    // With a total of 40000 and 32756 bytes held, up to 7244 more are taken; one byte beyond drops
    // the connection.
    if (c->data.size() + (static_cast<size_t>(n) - off) > c->total) return false;
    c->data.insert(c->data.end(), buf + off, buf + n);
    if (c->data.size() == c->total) return true;
  }
}

void CEndpoint::Answer(Conn* c) {
  // The fd is copied and the payload moved to a local because the handler may delete this
  // endpoint, and c with it. Delivery points into that local.
  const int fd = c->fd;
  pid_t pid = 0;
  PeerIsUs(fd, &pid);
  c->busy = true;
  // Stays the answer for an unknown op, a show code that is not 4 bytes or a missing handler. The
  // cast through int32_t keeps it negative in the 64-bit reply: -2147467259.
  LRESULT answer = static_cast<LRESULT>(static_cast<int32_t>(0x80004005));  // E_FAIL
  std::vector<uint8_t> data = std::move(c->data);
  const uint32_t op = c->op;
  if (op == kOpProperty) {
    std::u16string name;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
      name.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    }
    answer = Property(name);
  } else if (op == kMsgShow && data.size() == 4 && m_handler) {
    int32_t code;
    std::memcpy(&code, data.data(), 4);
    answer = m_handler(kMsgShow, 0, code);
  } else if (op == kMsgDeliver && m_handler) {
    Delivery d{data.data(), data.size(), geteuid()};
    answer = m_handler(kMsgDeliver, static_cast<WPARAM>(pid), reinterpret_cast<LPARAM>(&d));
  }
  // The handler may have closed this window.
  if (Live().count(this) == 0) return;
  auto it = m_conns.find(fd);
  if (it == m_conns.end()) return;
  uint8_t reply[kReply];
  Put32(reply, kMagic);
  const int64_t a = answer;
  std::memcpy(reply + 4, &a, 8);
  // One try without waiting: if the sender has given up, the answer is lost but what the handler
  // did stands.
  send(fd, reply, sizeof(reply), MSG_NOSIGNAL | MSG_DONTWAIT);
  Drop(fd);
}

void CEndpoint::ServeReady() {
  Accept();
  // The numbers are copied out because ServeConn erases from the map.
  std::vector<int> fds;
  for (auto& [fd, c] : m_conns) {
    if (!c.busy) fds.push_back(fd);
  }
  for (int fd : fds) {
    if (Live().count(this) == 0) return;
    ServeConn(fd);
  }
}

void ServeAllReady() {
  // A copy of the set, as handlers may open or delete endpoints during the walk.
  std::vector<CEndpoint*> all(Live().begin(), Live().end());
  for (CEndpoint* e : all) {
    if (Live().count(e) != 0) e->ServeReady();
  }
}

// Endpoints inherited through a fork are passed over. Busy connections stay out too, or a hang-up
// on one would make each poll return at once while its handler runs.
std::vector<int> ServingFds() {
  std::vector<int> fds;
  for (CEndpoint* e : Live()) {
    if (e->m_pid != getpid()) continue;
    fds.push_back(e->m_listen);
    for (auto& [fd, c] : e->m_conns) {
      if (!c.busy) fds.push_back(fd);
    }
  }
  return fds;
}

namespace {

// One exchange with a window of another process; the wait serves our own
// windows. False when it did not answer in time.
bool Exchange(const std::string& path, uint32_t op, const std::vector<uint8_t>& payload,
              int timeout_ms, LRESULT* answer) {
  sockaddr_un addr;
  if (!SockAddr(path, &addr)) return false;
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno == ECONNREFUSED) unlink(path.c_str());  // its window is gone
    close(fd);
    return false;
  }
  // One deadline covers both sending and waiting, so serving other windows in between does not
  // restart the time-out.
  const uint64_t deadline = NowMs() + static_cast<uint64_t>(timeout_ms);
  // Only a window of our own user is told anything.
  if (!PeerIsUs(fd, nullptr) || !SendRequest(fd, op, payload, deadline)) {
    close(fd);
    return false;
  }
  bool ok = false;
  for (;;) {
    const uint64_t now = NowMs();
    if (now >= deadline) break;
    std::vector<int> serving = ServingFds();
    std::vector<pollfd> pfds;
    pfds.push_back({fd, POLLIN, 0});
    for (int s : serving) pfds.push_back({s, POLLIN, 0});
    const int r = poll(pfds.data(), pfds.size(), static_cast<int>(deadline - now));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    // Tested before the hang-up, since the peer closes right after replying and both bits may be
    // set together. The spare byte in the buffer makes an over-long reply show as 13 and be
    // refused.
    if (pfds[0].revents & POLLIN) {
      uint8_t reply[kReply + 1];
      const ssize_t n = recv(fd, reply, sizeof(reply), 0);
      if (n == static_cast<ssize_t>(kReply) && Get32(reply) == kMagic) {
        int64_t a;
        std::memcpy(&a, reply + 4, 8);
        *answer = static_cast<LRESULT>(a);
        ok = true;
      }
      break;
    }
    if (pfds[0].revents & (POLLHUP | POLLERR)) break;
    bool mine = false;
    for (size_t i = 1; i < pfds.size(); ++i) mine = mine || pfds[i].revents != 0;
    if (mine) ServeAllReady();  // a request to one of our windows: serve it meanwhile
  }
  close(fd);
  return ok;
}

}  // namespace

int SendToWindows(const std::string& runtime_dir, const std::u16string& prop_name,
                  uint32_t prop_value, UINT_MSG op, const std::vector<uint8_t>& payload,
                  int timeout_ms, int* answered, const std::function<void(LRESULT)>& on_answer) {
  if (answered) *answered = 0;
  if (runtime_dir.empty()) return 0;
  const std::string win = runtime_dir + "/win";
  // The names are collected before any call, because handlers may open or close windows and
  // Exchange may unlink dead sockets.
  std::vector<std::string> paths;
  if (DIR* d = opendir(win.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      paths.push_back(win + "/" + e->d_name);
    }
    closedir(d);
  }
  std::vector<uint8_t> name_bytes;
  for (char16_t c : prop_name) {
    name_bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    name_bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  int found = 0;
  for (const std::string& path : paths) {
    // Looked up afresh for each path, as an earlier handler may have closed the window.
    CEndpoint* local = nullptr;
    for (CEndpoint* e : Live()) {
      if (e->path() == path && e->own()) local = e;
    }
    if (local != nullptr) {
      // A window of this process: called directly.
      if (local->Property(prop_name) != prop_value) continue;
      ++found;
      LRESULT a = 0;
      if (op == kMsgDeliver) {
        Delivery dv{payload.data(), payload.size(), geteuid()};
        a = local->Call(kMsgDeliver, static_cast<WPARAM>(getpid()), reinterpret_cast<LPARAM>(&dv));
      } else if (op == kMsgShow && payload.size() == 4) {
        int32_t code;
        std::memcpy(&code, payload.data(), 4);
        a = local->Call(kMsgShow, 0, code);
      }
      if (answered) ++*answered;
      if (on_answer) on_answer(a);
      continue;
    }
    LRESULT value = 0;
    // Asking first keeps the payload from windows without the property. A missing one reads as 0,
    // so prop_value must be non-zero to select anything. Each exchange has its own time-out, so
    // one window can take up to twice timeout_ms.
    if (!Exchange(path, kOpProperty, name_bytes, timeout_ms, &value)) continue;
    if (static_cast<uint32_t>(value) != prop_value) continue;
    ++found;
    LRESULT a = 0;
    if (Exchange(path, op, payload, timeout_ms, &a)) {
      if (answered) ++*answered;
      if (on_answer) on_answer(a);
    }
  }
  return found;
}

}  // namespace sarvo::shell::ipc
