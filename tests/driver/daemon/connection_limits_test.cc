// sarvod's control socket under a peer that tries to hold it: a member of
// the daemon's group opening many connections and dripping bytes. Root
// must still be served, the member's connections over its cap refused at
// once, and slow or idle connections closed.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/base/byte_order.h"
#include "driver/control/control_client.h"
#include "driver/control/command_record.h"
#include "driver/daemon/control_server.h"
// temp_user.h before daemon_fixture.h: its type RunAs is hidden by the
// fixture's function of that name once that is declared.
#include "tests/support/temp_user.h"
#include "tests/support/daemon_fixture.h"

namespace sarvo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 40;  // well over one user's cap
constexpr int kDripping = 8;      // of the held ones, these drip bytes

int RawConnect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What the member saw; written to the parent through a pipe.
struct FloodReport {
  int connected = 0;
  int held = 0;     // no answer: a thread of the daemon serves it
  int refused = 0;  // answered STATUS_TOO_MANY_SESSIONS and closed
  uint32_t client_completion = 0;  // what CControlClient reports when refused
  int dripping_cut = 0;  // dripping connections the daemon closed
  int idle_cut = 0;      // idle ones it closed
  int served_after = 0;  // a new connection is served once the others are gone
};

struct FloodArgs {
  std::string socket;
  int report_fd;  // the first report once the connections are sorted, then the last
};

bool Closed(int fd) {
  char c;
  const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

int Flood(void* p) {
  auto* a = static_cast<FloodArgs*>(p);
  FloodReport r;
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = RawConnect(a->socket);
    if (fd >= 0) fds.push_back(fd);
  }
  r.connected = static_cast<int>(fds.size());
  // Refusals come at once, from the accept loop.
  std::this_thread::sleep_for(milliseconds(700));
  std::vector<int> held;
  for (int fd : fds) {
    uint8_t head[8];
    const ssize_t n = recv(fd, head, sizeof(head), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      held.push_back(fd);
    } else if (n == sizeof(head) && LoadLE32(head) == STATUS_TOO_MANY_SESSIONS) {
      ++r.refused;
      close(fd);
    }
  }
  r.held = static_cast<int>(held.size());
  {
    CControlClient client;
    ControlReply reply;
    if (client.Connect(a->socket) == STATUS_SUCCESS &&
        client.Call(kCodeNoop, CRecordBuilder().bytes(), 4, &reply) == STATUS_SUCCESS) {
      r.client_completion = reply.completion;
    }
  }
  if (write(a->report_fd, &r, sizeof(r)) != sizeof(r)) return 1;

  // A request dripped a byte a second never arrives whole; connections
  // that say nothing are idle. Both must be closed by the daemon.
  // The dripped request is a valid one (a Noop), so only its pace is wrong.
  std::vector<uint8_t> request(12);
  StoreLE32(request.data(), kCodeNoop);
  StoreLE32(request.data() + 4, static_cast<uint32_t>(kCommandRecordSize));
  StoreLE32(request.data() + 8, 4);
  const CRecordBuilder record;
  request.insert(request.end(), record.bytes().begin(), record.bytes().end());
  std::vector<size_t> sent(held.size(), 0);
  std::vector<bool> gone(held.size(), false);
  const auto give_up = Clock::now() + seconds(25);
  size_t open = held.size();
  while (open > 0 && Clock::now() < give_up) {
    for (size_t i = 0; i < held.size(); ++i) {
      if (gone[i]) continue;
      const bool dripping = i < static_cast<size_t>(kDripping);
      if (dripping) {
        if (send(held[i], &request[sent[i] % request.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT) <
                0 &&
            errno == EPIPE) {
          gone[i] = true;
        }
        ++sent[i];
      }
      if (!gone[i] && Closed(held[i])) gone[i] = true;
      if (gone[i]) {
        --open;
        ++(dripping ? r.dripping_cut : r.idle_cut);
        close(held[i]);
      }
    }
    std::this_thread::sleep_for(seconds(1));
  }
  for (size_t i = 0; i < held.size(); ++i) {
    if (!gone[i]) close(held[i]);
  }
  {
    CControlClient client;
    ControlReply reply;
    r.served_after = client.Connect(a->socket) == STATUS_SUCCESS &&
                     client.Call(kCodeNoop, CRecordBuilder().bytes(), 4, &reply) ==
                         STATUS_SUCCESS &&
                     reply.completion == STATUS_SUCCESS;
  }
  return write(a->report_fd, &r, sizeof(r)) == sizeof(r) ? 0 : 1;
}

bool RootNoop(const std::string& socket) {
  CControlClient client;
  ControlReply reply;
  return client.Connect(socket) == STATUS_SUCCESS &&
         client.Call(kCodeNoop, CRecordBuilder().bytes(), 4, &reply) == STATUS_SUCCESS &&
         reply.completion == STATUS_SUCCESS && reply.result() == STATUS_SUCCESS;
}

TEST(ConnectionLimits, AMemberHoldingManyConnectionsNeitherStarvesRootNorOutstaysItsLimits) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a group member";
  std::string why;
  auto group = test::TempGroup::Make("sarvoc", &why);
  if (!group) GTEST_SKIP() << why;
  auto member = test::TempUser::Make("sarvoc", {group->name()}, &why);
  if (!member) GTEST_SKIP() << why;
  // Short limits, so the test sees them act: a request within 4 s, 4 s of
  // idleness between requests.
  test::DaemonProcess daemon(SARVOD_PATH, {"--group", group->name(), "--request-limit", "4",
                                           "--idle-limit", "4"});
  ASSERT_TRUE(daemon.started());
  chmod(daemon.dir().c_str(), 0755);  // the member reaches the socket (0660, the group's)

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  FloodArgs args{daemon.socket_path(), pipe_fds[1]};
  auto flood = std::async(std::launch::async, [&] {
    return test::RunAs(member->uid(), group->gid(), Flood, &args);
  });
  FloodReport first;
  pollfd wait_report{pipe_fds[0], POLLIN, 0};
  ASSERT_EQ(poll(&wait_report, 1, 30000), 1) << "the member never reported";
  ASSERT_EQ(read(pipe_fds[0], &first, sizeof(first)), static_cast<ssize_t>(sizeof(first)));

  // While the member holds its connections, root is served at once, on
  // as many connections as it likes.
  {
    auto noop = std::async(std::launch::async, [&] { return RootNoop(daemon.socket_path()); });
    ASSERT_EQ(noop.wait_for(seconds(20)), std::future_status::ready) << "root's request hung";
    EXPECT_TRUE(noop.get());
    std::vector<std::unique_ptr<CControlClient>> mine;
    for (int i = 0; i < 24; ++i) {
      auto c = std::make_unique<CControlClient>();
      ASSERT_EQ(c->Connect(daemon.socket_path()), STATUS_SUCCESS);
      mine.push_back(std::move(c));
    }
    int served = 0;
    for (auto& c : mine) {
      ControlReply reply;
      served += c->Call(kCodeNoop, CRecordBuilder().bytes(), 4, &reply) == STATUS_SUCCESS &&
                reply.completion == STATUS_SUCCESS;
    }
    EXPECT_EQ(served, 24) << "root is never capped";
  }

  const int cap = ConnectionLimits{}.per_user;
  EXPECT_EQ(first.connected, kConnections);
  EXPECT_EQ(first.held, cap);
  EXPECT_EQ(first.refused, kConnections - cap);
  EXPECT_EQ(first.client_completion, STATUS_TOO_MANY_SESSIONS) << "the client shows the refusal";

  ASSERT_EQ(flood.wait_for(seconds(60)), std::future_status::ready);
  EXPECT_EQ(flood.get(), 0);
  FloodReport last;
  ASSERT_EQ(read(pipe_fds[0], &last, sizeof(last)), static_cast<ssize_t>(sizeof(last)));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_EQ(last.dripping_cut, kDripping) << "a request dripped byte by byte is cut off";
  EXPECT_EQ(last.idle_cut, cap - kDripping) << "idle connections are closed";
  EXPECT_EQ(last.served_after, 1) << "the member's count is given back as its connections end";
  EXPECT_TRUE(RootNoop(daemon.socket_path()));
  EXPECT_TRUE(daemon.alive());
}

}  // namespace
}  // namespace sarvo
