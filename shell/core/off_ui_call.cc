// Native calls on worker threads, with the UI thread serving its loop.
#include "shell/core/off_ui_call.h"

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "shell/core/shell_app.h"
#include "shell/core/ui_thread.h"

namespace sarvo::shell {
namespace {

struct Job {
  const void* key = nullptr;
  const Job* parent = nullptr;           // the call this one is made on behalf of
  const Job* previous_holder = nullptr;  // the key's holder it took over from
  std::function<void()> fn;
  std::thread thread;
  bool done = false;  // guarded by State::mutex
};

struct State {
  std::mutex mutex;
  std::condition_variable finished;
  std::list<std::unique_ptr<Job>> jobs;       // guarded by mutex; freed on the UI thread
  std::map<const void*, const Job*> holders;  // guarded by mutex
};

State& S() {
  static State* state = new State();  // workers may outlive main
  return *state;
}

// Whether chain is holder or was made on its behalf: the holder's worker
// is then blocked, waiting for the UI thread.
bool OnBehalfOf(const Job* holder, const void* chain) {
  for (auto* j = static_cast<const Job*>(chain); j != nullptr; j = j->parent) {
    if (j == holder) return true;
  }
  return false;
}

void Work(Job* job) {
  const void* outer = CUiThread::Chain();
  CUiThread::SetChain(job);
  job->fn();
  CUiThread::SetChain(outer);
  State& s = S();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    job->done = true;
    auto it = s.holders.find(job->key);
    if (it != s.holders.end() && it->second == job) {
      if (job->previous_holder != nullptr) {
        it->second = job->previous_holder;
      } else {
        s.holders.erase(it);
      }
    }
  }
  s.finished.notify_all();
  g_main_context_wakeup(nullptr);
}

// Frees a finished job (its thread joined, its fn destroyed here).
void Free(Job* job) {
  if (job->thread.joinable()) job->thread.join();
  std::unique_ptr<Job> owned;
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    for (auto it = S().jobs.begin(); it != S().jobs.end(); ++it) {
      if (it->get() == job) {
        owned = std::move(*it);
        S().jobs.erase(it);
        break;
      }
    }
  }
}

struct BusySign {
  const std::function<void(bool)>* hook = nullptr;
  guint timer = 0;
  bool shown = false;
};

gboolean OnBusy(gpointer data) {
  auto* sign = static_cast<BusySign*>(data);
  sign->timer = 0;
  sign->shown = true;
  (*sign->hook)(true);
  return G_SOURCE_REMOVE;
}

}  // namespace

COffUiCall::Outcome COffUiCall::Run(const void* key, std::function<void()> fn,
                                    const std::function<void(bool)>& busy) {
  State& s = S();
  CShellApp& app = CShellApp::Get();
  if (app.quitting()) return Outcome::kAbandoned;
  auto job = std::make_unique<Job>();
  job->key = key;
  job->parent = static_cast<const Job*>(CUiThread::Chain());
  job->fn = std::move(fn);
  Job* raw = job.get();

  bool ended = false;
  const uint64_t nested = app.EnterNested([&ended] {
    ended = true;
    g_main_context_wakeup(nullptr);
  });
  BusySign sign;
  if (busy) {
    sign.hook = &busy;
    sign.timer = g_timeout_add(kBusySignAfterMs, OnBusy, &sign);
  }

  // The key: free, or held by a call this one is made on behalf of.
  bool held = false;
  while (!ended) {
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      auto it = s.holders.find(key);
      if (it == s.holders.end() || OnBehalfOf(it->second, raw->parent)) {
        raw->previous_holder = it == s.holders.end() ? nullptr : it->second;
        s.holders[key] = raw;
        s.jobs.push_back(std::move(job));
        held = true;
      }
    }
    if (held) break;
    g_main_context_iteration(nullptr, TRUE);
  }

  Outcome outcome = Outcome::kAbandoned;
  if (held) {
    try {
      raw->thread = std::thread(Work, raw);
    } catch (const std::system_error&) {
      Work(raw);  // no thread to be had: here, as before
    }
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (raw->done) outcome = Outcome::kDone;
      }
      if (outcome == Outcome::kDone || ended) break;
      g_main_context_iteration(nullptr, TRUE);
    }
    if (outcome == Outcome::kDone) Free(raw);
  }

  app.LeaveNested(nested);
  if (sign.timer != 0) g_source_remove(sign.timer);
  if (sign.shown) busy(false);
  return outcome;
}

bool COffUiCall::FinishAll(int timeout_ms) {
  State& s = S();
  std::vector<Job*> finished;
  bool left = false;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.finished.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&s] {
      for (const auto& job : s.jobs) {
        if (!job->done) return false;
      }
      return true;
    });
    for (const auto& job : s.jobs) {
      if (job->done) {
        finished.push_back(job.get());
      } else {
        left = true;
      }
    }
    if (!left) s.holders.clear();
  }
  for (Job* job : finished) Free(job);
  return !left;
}

int COffUiCall::Outstanding() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return static_cast<int>(S().jobs.size());
}

}  // namespace sarvo::shell
