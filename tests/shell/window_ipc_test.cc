// Messages between windows without a display: the single-instance lock and
// its file name, the private runtime folder, the delivery bytes, messages
// 3024/3025 posted to a CMessageWindow, and sendMsg between two processes
// (answers, a sender that serves while it waits, the time-out).
#include <dirent.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/utf.h"
#include "nwk/dispatch.h"
#include "nwk/window.h"
#include "shell/core/bundle.h"
#include "shell/plugins/window_ipc.h"
#include "shell/plugins/window_messages.h"

namespace sarvo::shell {
namespace {

using namespace nwk;

// Checks the messaging between windows in throwaway runtime folders, so that no test meets a real
// instance or another test's files. This guard points SARVO_RUNTIME_DIR at a fresh folder, and the
// locks and window sockets of a test then appear below it, where List can count them. Some tests
// call the message handler directly, others fork a second process and follow it through a pipe.
// The guard must stand before anything that asks for the runtime folder, so that it is also
// destroyed last.
class RuntimeFolder {
 public:
  RuntimeFolder() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/sarvo-rt-XXXXXX";
    path_ = mkdtemp(tmpl);
    const char* old = getenv("SARVO_RUNTIME_DIR");
    if (old) old_ = old;
    // Kept apart from old_ because a variable set to an empty string and one not set at all must
    // be restored differently.
    had_old_ = old != nullptr;
    setenv("SARVO_RUNTIME_DIR", path_.c_str(), 1);
  }
  ~RuntimeFolder() {
    if (had_old_) {
      setenv("SARVO_RUNTIME_DIR", old_.c_str(), 1);
    } else {
      unsetenv("SARVO_RUNTIME_DIR");
    }
    RemoveFolderTree(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_, old_;
  bool had_old_ = false;
};

// Names starting with a dot are left out, and a folder that cannot be opened gives an empty list.
// readdir promises no order, so callers compare sizes or a single entry.
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    }
    closedir(d);
  }
  return out;
}

// A script callback stand-in: records (data, context) and answers a value.
struct Callback : CDispatchBase {
  // Both lists grow together, one entry for each call with two arguments; other calls are answered
  // but not recorded.
  std::vector<std::u16string> data, context;
  // Runs after the call is recorded and before the answer is given, so a test can delay the answer
  // or send from inside the callback.
  std::function<void(const std::u16string&)> also;
  int32_t answer = 7;
  HRESULT OnInvoke(DISPID, WORD, DISPPARAMS* p, VARIANT* result) override {
    CArgs args(p);
    if (args.count() == 2) {
      auto s = [](const VARIANT& v) {
        // A value that is no string is recorded by its type number, so a wrong type shows up in
        // the comparison: an empty variant (type 0) becomes "<0>".
        return v.vt == VT_BSTR ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal))
                               : std::u16string(u"<") + char16_t(u'0' + v.vt) + u">";
      };
      data.push_back(s(args[0]));
      context.push_back(s(args[1]));
      if (also) also(data.back());
    }
    if (result) *result = MakeI4Variant(answer);
    return S_OK;
  }
};

TEST(WindowIpcTest, UniqueNameBecomesAHashedFileInsideTheFolder) {
  RuntimeFolder rt;
  const std::string dir = ipc::RuntimeDir();
  ASSERT_EQ(dir, rt.path() + "/sarvo");
  // Names that are no file names: separators, parent steps, length, NUL.
  const std::u16string names[] = {u"../../escape", u"a/b", std::u16string(5000, u'x'),
                                  std::u16string(u"nul\0x", 5), u"Grüße ✓"};
  // The lock goes at the end of each round but its file stays, which is why the count after the
  // loop is six: five files and the "win" folder.
  for (const auto& name : names) {
    ipc::CInstanceLock lock;
    bool other = true;
    ASSERT_TRUE(lock.Acquire(dir, name, &other)) << sarvo::Utf16ToUtf8(name);
    EXPECT_FALSE(other);
    const std::string file = ipc::HashedName(name) + "_WndMutex";
    // 64 hex digits whatever the input, so 5000 characters still make a valid file name and no
    // separator can get into it.
    EXPECT_EQ(ipc::HashedName(name).size(), 64u);
    EXPECT_EQ(ipc::HashedName(name).find_first_not_of("0123456789abcdef"), std::string::npos);
    struct stat st {};
    EXPECT_EQ(stat((dir + "/" + file).c_str(), &st), 0);
  }
  // Only the five lock files and the window folder, nothing outside.
  EXPECT_EQ(List(dir).size(), 6u);
  EXPECT_EQ(List(rt.path()), std::vector<std::string>{"sarvo"});
  // Names that differ only in case are different instances.
  EXPECT_NE(ipc::HashedName(u"a"), ipc::HashedName(u"A"));
}

TEST(WindowIpcTest, SecondLockOnTheSameNameSeesTheFirst) {
  RuntimeFolder rt;
  const std::string dir = ipc::RuntimeDir();
  ipc::CInstanceLock first, second;
  bool other = false;
  ASSERT_TRUE(first.Acquire(dir, u"app", &other));
  // Both objects live in the same process, so the lock has to hold between two objects and not
  // only between processes. The flag tells "held by someone else" from other failures.
  EXPECT_FALSE(second.Acquire(dir, u"app", &other));
  EXPECT_TRUE(other);
  // A refused Acquire leaves the object usable for another name.
  EXPECT_TRUE(second.Acquire(dir, u"other app", &other));
  first.Release();
  EXPECT_TRUE(first.Acquire(dir, u"app", &other)) << "a released lock is free again";
}

TEST(WindowIpcTest, RuntimeFolderMustBePrivateAndOurs) {
  RuntimeFolder rt;
  ASSERT_FALSE(ipc::RuntimeDir().empty());
  struct stat st {};
  // The "win" folder is made by the RuntimeDir call as well, with access for the owner only.
  ASSERT_EQ(stat((rt.path() + "/sarvo/win").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Opened up by someone: made private again.
  chmod((rt.path() + "/sarvo").c_str(), 0777);
  // The mode is checked on every call and not just at creation, so the folder opened up above is
  // put right by asking for it again.
  EXPECT_FALSE(ipc::RuntimeDir().empty());
  ASSERT_EQ(stat((rt.path() + "/sarvo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link in its place: refused.
  RemoveFolderTree(rt.path() + "/sarvo");
  mkdir((rt.path() + "/elsewhere").c_str(), 0700);
  // The target is our own folder with mode 0700, so the refusal can only come from the link
  // itself.
  ASSERT_EQ(symlink((rt.path() + "/elsewhere").c_str(), (rt.path() + "/sarvo").c_str()), 0);
  std::string error;
  EXPECT_TRUE(ipc::RuntimeDir(&error).empty());
  EXPECT_FALSE(error.empty());
  // Only root may give a folder to another user; for others this part is left out.
  if (geteuid() == 0) {
    // Another user's folder: refused.
    unlink((rt.path() + "/sarvo").c_str());
    mkdir((rt.path() + "/sarvo").c_str(), 0700);
    ASSERT_EQ(chown((rt.path() + "/sarvo").c_str(), 65534, 65534), 0);
    EXPECT_TRUE(ipc::RuntimeDir().empty());
  }
}

TEST(WindowIpcTest, DeliveryBytesAreReadWithinTheirSize) {
  const auto bytes = ipc::EncodeDelivery(u"name", u"dätä ✓");
  // "name" has 4 units and "dätä ✓" has 6, two bytes each, and each string ends in a two-byte NUL:
  // 20 + 4 = 24 bytes.
  EXPECT_EQ(bytes.size(), 2 * (4 + 6) + 4u);
  struct Case {
    std::vector<uint8_t> in;
    bool ok;
    std::u16string name, data;
  } cases[] = {
      {bytes, true, u"name", u"dätä ✓"},
      {ipc::EncodeDelivery(u"", u""), true, u"", u""},
      // data without its NUL ends at the end
      {std::vector<uint8_t>(bytes.begin(), bytes.end() - 2), true, u"name", u"dätä ✓"},
      // a name without its NUL: refused, nothing read past the end
      {{'n', 0, 'a', 0}, false, u"", u""},
      {{}, false, u"", u""},
      // odd size
      {{'n', 0, 0, 0, 'd'}, false, u"", u""},
  };
  for (const auto& c : cases) {
    std::u16string name, data;
    // An exact-size heap copy lets the address sanitizer see any overread.
    auto* copy = new uint8_t[c.in.size() + (c.in.empty() ? 1 : 0)];
    // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
    // The size passed on below is still 0.
    if (!c.in.empty()) std::memcpy(copy, c.in.data(), c.in.size());
    EXPECT_EQ(ipc::DecodeDelivery(copy, c.in.size(), &name, &data), c.ok);
    delete[] copy;
    // The output strings are compared only after a success; a refused delivery promises nothing
    // about them.
    if (c.ok) {
      EXPECT_EQ(name, c.name);
      EXPECT_EQ(data, c.data);
    }
  }
}

TEST(WindowIpcTest, ShowRequestAcceptsOnlyShowCodes) {
  std::vector<int> shown;
  CWindowMessages m([&shown](int code) { shown.push_back(code); });
  // The first five are valid codes, 11 being the highest. 12 lies just above the range and -1 just
  // below it.
  const LPARAM codes[] = {0, 1, 5, 9, 11, 12, -1, 0x7FFFFFFF, 3024};
  std::vector<LRESULT> answers;
  for (LPARAM c : codes) {
    bool handled = false;
    // A refused code still counts as handled: the message was ours, and only the answer tells that
    // it was turned down.
    answers.push_back(m.OnMessage(ipc::kMsgShow, 0, c, &handled));
    EXPECT_TRUE(handled);
  }
  // The refused codes must not reach the show function at all.
  EXPECT_EQ(shown, (std::vector<int>{0, 1, 5, 9, 11}));
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i], i < 5 ? 0 : static_cast<LRESULT>(E_INVALIDARG)) << codes[i];
  }
}

TEST(WindowIpcTest, DeliveryPostedToAMessageWindow) {
  CMessageWindow window;
  CWindowMessages m(nullptr);
  window.AddSubclass(
      [](void* ctx, UINT_MSG msg, WPARAM w, LPARAM l, bool* handled) -> LRESULT {
        return static_cast<CWindowMessages*>(ctx)->OnMessage(msg, w, l, handled);
      },
      &m);
  // The test keeps the reference from new until the end, so it can read the records even after
  // Unregister.
  auto* cb = new Callback();
  VARIANT ctx = MakeBstrVariant(u"my context");
  ASSERT_TRUE(m.Register(u"hello", cb, ctx));
  EXPECT_FALSE(m.Register(u"hello", cb, ctx)) << "the first registration stays";
  // Cleared before any delivery arrives, so finding "my context" later shows that Register keeps
  // its own copy.
  VariantClear(&ctx);

  const auto good = ipc::EncodeDelivery(u"hello", u"ünï ✓");
  const auto unknown = ipc::EncodeDelivery(u"nobody", u"x");
  const std::vector<uint8_t> unterminated = {'h', 0, 'e', 0, 'l', 0};
  ipc::Delivery deliveries[] = {
      {good.data(), good.size(), geteuid()},
      {good.data(), good.size(), geteuid() + 1},  // another user's message
      {unknown.data(), unknown.size(), geteuid()},
      {unterminated.data(), unterminated.size(), geteuid()},
  };
  for (auto& d : deliveries) {
    // The message carries only a pointer, so the deliveries and their bytes must stay alive until
    // Pump has handled them.
    window.PostMessage(ipc::kMsgDeliver, 1, reinterpret_cast<LPARAM>(&d));
  }
  // Four messages are waiting, but only the first has the right user, a registered name and
  // complete bytes, so the callback runs once.
  window.Pump(0);
  EXPECT_EQ(cb->data, std::vector<std::u16string>{u"ünï ✓"});
  EXPECT_EQ(cb->context, std::vector<std::u16string>{u"my context"});
  bool handled = false;
  // Called directly because PostMessage gives no answer back. The 7 is the value the callback
  // returns.
  EXPECT_EQ(m.OnMessage(ipc::kMsgDeliver, 1, reinterpret_cast<LPARAM>(&deliveries[0]), &handled),
            7);
  // Wrong user, unknown name and missing NUL are refused with the same E_FAIL, so the answer does
  // not tell the reason.
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(m.OnMessage(ipc::kMsgDeliver, 1, reinterpret_cast<LPARAM>(&deliveries[i]),
                          &handled),
              static_cast<LRESULT>(E_FAIL))
        << i;
  }
  m.Unregister(u"hello");
  EXPECT_EQ(m.OnMessage(ipc::kMsgDeliver, 1, reinterpret_cast<LPARAM>(&deliveries[0]), &handled),
            static_cast<LRESULT>(E_FAIL));
  cb->Release();
  window.Destroy();
}

// A window in a child process with target id "peer": its "ping" callback
// writes the data to a pipe and, with pong set, first sends "pong" back to
// "main" and waits for that (the two windows wait for each other); with
// slow set it sleeps before answering.
pid_t StartPeer(int report_fd, bool pong, bool slow) {
  // The parent leaves at once with the pid. The child never returns into the test: it serves its
  // window until it is killed, so the callback may refer to the local peer.
  const pid_t pid = fork();
  if (pid != 0) return pid;
  {
    CWindowMessages peer(nullptr);
    peer.SetTargetId(u"peer");
    auto* cb = new Callback();
    cb->also = [&peer, report_fd, pong, slow](const std::u16string& data) {
      // Must be well above the 300 ms the time-out test waits for.
      if (slow) sleep(3);
      bool back = true;
      if (pong) back = peer.Send(u"main", u"pong", data + u"/pong", 5000);
      const std::string line = sarvo::Utf16ToUtf8(data) + (back ? "|sent" : "|failed") + "\n";
      if (write(report_fd, line.data(), line.size()) < 0) _exit(3);
    };
    VARIANT none;
    VariantInit(&none);
    peer.Register(u"ping", cb, none);
    cb->Release();
    // Reported only after the id is set and the callback registered; a parent that sent earlier
    // would find no window.
    const std::string ready = "ready\n";
    if (write(report_fd, ready.data(), ready.size()) < 0) _exit(3);
    // Messages are served from this loop; TRUE lets it sleep until there is something to do.
    for (;;) g_main_context_iteration(nullptr, TRUE);
  }
}

// Reads byte by byte so that nothing of the next line is taken from the pipe. At the end of the
// data or on an error it returns what it has so far.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

TEST(WindowIpcTest, SendMsgToAnotherProcessAndBack) {
  RuntimeFolder rt;
  // First a plain call, then one where the peer sends back to us before it answers.
  struct Variant {
    bool pong;
  } variants[] = {{false}, {true}};
  for (const auto& v : variants) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    CWindowMessages main(nullptr);
    ASSERT_TRUE(main.SetTargetId(u"main"));
    auto* pong = new Callback();
    VARIANT ctx = MakeBstrVariant(u"main ctx");
    main.Register(u"pong", pong, ctx);
    VariantClear(&ctx);
    const pid_t child = StartPeer(fds[1], v.pong, false);
    // Waits until the peer can be found; without this the first Send could come too early.
    ASSERT_EQ(ReadLine(fds[0]), "ready");
    // While the child's callback sends back to us, we serve it.
    EXPECT_TRUE(main.Send(u"peer", u"ping", u"Grüße ✓ 😀", 5000));
    // In the second round "sent" also shows that our window answered the pong while it was itself
    // waiting in Send; otherwise the two would block each other until a time-out.
    EXPECT_EQ(ReadLine(fds[0]), "Grüße ✓ 😀|sent");
    if (v.pong) {
      EXPECT_EQ(pong->data, std::vector<std::u16string>{u"Grüße ✓ 😀/pong"});
      EXPECT_EQ(pong->context, std::vector<std::u16string>{u"main ctx"});
    }
    EXPECT_FALSE(main.Send(u"nobody", u"ping", u"x", 2000)) << "no window carries that id";
    // SIGKILL gives the child no chance to remove its socket, so the next Send meets a file that
    // nobody serves. The empty folder expected after the loop shows that such a file is removed.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(main.Send(u"peer", u"ping", u"x", 2000)) << "the window is gone";
    pong->Release();
    close(fds[0]);
    close(fds[1]);
  }
  // Only our own socket is left once the child's is found dead.
  EXPECT_EQ(List(rt.path() + "/sarvo/win").size(), 0u);
}

TEST(WindowIpcTest, SendMsgGivesUpAfterItsTimeOut) {
  RuntimeFolder rt;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = StartPeer(fds[1], false, true);
  ASSERT_EQ(ReadLine(fds[0]), "ready");
  // This window has no target id: one is needed to be found, not to send.
  CWindowMessages main(nullptr);
  // The peer sleeps 3 s in its callback, so 300 ms run out long before the answer.
  EXPECT_FALSE(main.Send(u"peer", u"ping", u"late", 300));
  // Blocks until the peer has finished its sleep. Giving up does not take the message back, so the
  // callback still runs to its end.
  EXPECT_EQ(ReadLine(fds[0]), "late|sent") << "it was delivered, only too late";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(fds[0]);
  close(fds[1]);
}

TEST(WindowIpcTest, OtherUsersCannotTalkToAWindow) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  RuntimeFolder rt;
  CWindowMessages main(nullptr);
  ASSERT_TRUE(main.SetTargetId(u"main"));
  const auto sockets = List(rt.path() + "/sarvo/win");
  // Only our own window exists, so the single entry is its socket and its hashed name need not be
  // worked out.
  ASSERT_EQ(sockets.size(), 1u);
  const std::string path = rt.path() + "/sarvo/win/" + sockets[0];
  // Opened up so that the other user reaches the socket at all.
  chmod(rt.path().c_str(), 0755);
  // With the folders and the socket open to others, the file modes no longer stop the child, and
  // the result rests on the window's own check of who is calling.
  chmod((rt.path() + "/sarvo").c_str(), 0755);
  chmod((rt.path() + "/sarvo/win").c_str(), 0755);
  chmod(path.c_str(), 0777);
  const pid_t pid = fork();
  if (pid == 0) {
    // The group must change first, since after setuid the process no longer has the right to do
    // it. Codes 2 and 4 mark a failed set-up, apart from 1 for an answered query.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure starts zeroed and the last byte is left out, so the path always ends in a NUL.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(4);
    // A property query for "main".
    uint8_t req[12 + 8] = {'S', 'W', 'M', '1', 1, 0, 0, 0, 8, 0, 0, 0,
                           'm', 0,   'a', 0,   'i', 0, 'n', 0};
    // The 8 in the header matches the four two-byte units of "main" that follow it. MSG_NOSIGNAL
    // turns a connection already dropped into an error, where SIGPIPE would otherwise kill the
    // child.
    send(fd, req, sizeof(req), MSG_NOSIGNAL);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    uint8_t reply[16];
    const ssize_t n = recv(fd, reply, sizeof(reply), 0);
    _exit(n > 0 ? 1 : 0);  // 0: no answer, the connection was dropped
  }
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    // Our window is served only while this context runs, so a blocking waitpid would leave the
    // child's query untouched and test nothing.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    usleep(20000);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another user's query was answered";
}

}  // namespace
}  // namespace sarvo::shell
