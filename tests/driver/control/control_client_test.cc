// The client's wait for the daemon's reply: said while it lasts, ended at
// its bound, and the connection not used again after a reply that did not
// come.
#include "driver/control/control_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "driver/base/byte_order.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

using std::chrono::milliseconds;

// A server on a Unix socket that reads one request and answers it after
// a delay, or never (until it is stopped).
class SlowServer {
 public:
  SlowServer(const std::string& path, milliseconds delay, bool answers)
      : m_delay(delay), m_answers(answers) {
    m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    bound_ = bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
             listen(m_listener, 4) == 0;
    m_thread = std::thread([this] { Serve(); });
  }
  ~SlowServer() {
    m_stop = true;
    shutdown(m_listener, SHUT_RDWR);
    m_thread.join();
    close(m_listener);
  }
  bool bound_ = false;

 private:
  void Serve() {
    const int fd = accept(m_listener, nullptr, nullptr);
    if (fd < 0) return;
    uint8_t head[12];
    if (recv(fd, head, sizeof(head), MSG_WAITALL) == 12) {
      std::vector<uint8_t> in(LoadLE32(head + 4));
      if (!in.empty()) recv(fd, in.data(), in.size(), MSG_WAITALL);
      const auto until = std::chrono::steady_clock::now() + m_delay;
      while (!m_stop && (!m_answers || std::chrono::steady_clock::now() < until)) {
        std::this_thread::sleep_for(milliseconds(10));
      }
      if (m_answers && !m_stop) {
        uint8_t reply[12] = {};
        StoreLE32(reply + 4, 4);  // completion 0, 4 bytes: result 0
        send(fd, reply, sizeof(reply), MSG_NOSIGNAL);
      }
    }
    close(fd);
  }

  int m_listener = -1;
  milliseconds m_delay;
  bool m_answers;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

TEST(ReplyWait, SaidWhileItLastsAndEndedAtItsBound) {
  struct Case {
    const char* what;
    milliseconds delay;
    bool answers;
    NtStatus status;
    bool noted;
  } cases[] = {
      {"a quick answer is not waited for aloud", milliseconds(0), true, STATUS_SUCCESS, false},
      {"a slow answer is said to be waited for", milliseconds(900), true, STATUS_SUCCESS, true},
      {"no answer ends at the bound", milliseconds(0), false, STATUS_IO_TIMEOUT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string path = dir.path() + "/control";
    SlowServer server(path, c.delay, c.answers);
    ASSERT_TRUE(server.bound_);
    std::atomic<int> notes{0};
    ReplyWait wait;
    wait.bound = milliseconds(2500);
    wait.first_note = milliseconds(300);
    wait.note_every = milliseconds(300);
    wait.note = [&](milliseconds) { ++notes; };
    SetReplyWait(wait);
    CControlClient client;
    ASSERT_EQ(client.Connect(path), STATUS_SUCCESS);
    ControlReply reply;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Call(kCodeNoop, std::vector<uint8_t>(kCommandRecordSize, 0), 4, &reply),
              c.status);
    // A generous bound against hanging, not a measure of speed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(notes > 0, c.noted) << notes;
    if (c.status == STATUS_IO_TIMEOUT) {
      // The late reply could be taken for the next one's: the connection
      // is closed, and a second call fails at once.
      EXPECT_EQ(client.Call(kCodeNoop, std::vector<uint8_t>(kCommandRecordSize, 0), 4, &reply),
                STATUS_UNSUCCESSFUL);
    } else {
      EXPECT_EQ(reply.completion, STATUS_SUCCESS);
      EXPECT_EQ(reply.result(), STATUS_SUCCESS);
    }
  }
  SetReplyWait(ReplyWait());
}

}  // namespace
}  // namespace sarvo
