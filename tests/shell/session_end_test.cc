// The session's end as window messages: logind's shutdown and the session
// manager's end posted to CSessionEnd with a recording port and windows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/core/window_handle.h"
#include "shell/plugins/session_end.h"

namespace sarvo::shell {
namespace {

using namespace nwk;

// Records what reaches the desktop's services and the windows, in order.
class Recorder final : public ISessionEndPort {
 public:
  void TakeShutdownDelay() override { log.push_back("take"); }
  void ReleaseShutdownDelay() override { log.push_back("release"); }
  void AnswerEndSession() override { log.push_back("answer"); }
  void Window(UINT_MSG msg, WPARAM wparam, LPARAM lparam) {
    const std::string why = lparam == ENDSESSION_LOGOFF ? "logoff" : lparam == 0 ? "" : "?";
    if (msg == WM_QUERYENDSESSION) log.push_back("query " + why);
    if (msg == WM_ENDSESSION) log.push_back((wparam ? "end " : "cancel ") + why);
  }
  std::vector<std::string> log;
};

enum Event { kShutdown, kShutdownUndone, kQuery, kEnd, kCancel, kStop };

void Post(CSessionEnd* end, Event e) {
  switch (e) {
    case kShutdown: end->OnPrepareForShutdown(true); break;
    case kShutdownUndone: end->OnPrepareForShutdown(false); break;
    case kQuery: end->OnQueryEndSession(); break;
    case kEnd: end->OnEndSession(); break;
    case kCancel: end->OnCancelEndSession(); break;
    case kStop: end->OnStop(); break;
  }
}

TEST(SessionEndTest, EventsBecomeWindowMessagesOnceEachAndTheEndGoesOn) {
  struct Case {
    const char* what;
    std::vector<Event> events;
    std::vector<std::string> log;  // after "take" from Start
  } cases[] = {
      {"machine shuts down: the windows answer before the lock goes",
       {kShutdown},
       {"query ", "end ", "release"}},
      {"log off: asked, ended, then told to exit",
       {kQuery, kEnd, kStop},
       {"query logoff", "answer", "end logoff", "answer", "quit"}},
      {"shutdown from the desktop: the session manager first, logind after",
       {kQuery, kEnd, kShutdown},
       {"query logoff", "answer", "end logoff", "answer", "release"}},
      {"a cancelled log off is told, the next one asked anew",
       {kQuery, kCancel, kQuery},
       {"query logoff", "answer", "cancel logoff", "query logoff", "answer"}},
      {"a forced end is still asked first", {kEnd}, {"query logoff", "end logoff", "answer"}},
      {"a shutdown called off takes the lock again and is told anew",
       {kShutdown, kShutdownUndone, kShutdown},
       {"query ", "end ", "release", "take", "query ", "end ", "release"}},
      {"a cancel with nothing asked tells nothing", {kCancel}, {}},
  };
  for (const Case& c : cases) {
    Recorder r;
    CSessionEnd end(
        &r, [&r](UINT_MSG m, WPARAM w, LPARAM l) { r.Window(m, w, l); },
        [&r] { r.log.push_back("quit"); });
    end.Start();
    for (Event e : c.events) Post(&end, e);
    std::vector<std::string> expect = {"take"};
    expect.insert(expect.end(), c.log.begin(), c.log.end());
    EXPECT_EQ(r.log, expect) << c.what;
  }
}

TEST(SessionEndTest, AnEndArrivingWhileThePagesAnswerIsNotAskedTwice) {
  // A page's handler runs a nested loop (a message box) in which the
  // session manager's EndSession arrives.
  Recorder r;
  CSessionEnd* self = nullptr;
  int queries = 0;
  CSessionEnd end(
      &r,
      [&](UINT_MSG m, WPARAM w, LPARAM l) {
        r.Window(m, w, l);
        if (m == WM_QUERYENDSESSION && ++queries == 1) self->OnEndSession();
      },
      nullptr);
  self = &end;
  end.OnQueryEndSession();
  end.OnStop();  // no quit given: nothing happens
  EXPECT_EQ(r.log, (std::vector<std::string>{"query logoff", "end logoff", "answer", "answer"}));
  EXPECT_EQ(queries, 1);
}

}  // namespace
}  // namespace sarvo::shell
