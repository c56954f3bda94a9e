// Test support for the waits: virtual time with a log that remembers when
// each line was written, and a scripted refresh function that remembers when
// it was called.
//
// Threading: the recorders are locked; read them after the wait returned.
#ifndef VD_TOOLKIT_WAITS_WAIT_TESTING_H_
#define VD_TOOLKIT_WAITS_WAIT_TESTING_H_

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/stop.h"
#include "toolkit/waits/clock.h"
#include "toolkit/waits/state.h"

namespace waits::test_support {

// Instants given in seconds, kept to the millisecond.
inline std::vector<Duration> Seconds(std::initializer_list<double> secs) {
  std::vector<Duration> out;
  for (double s : secs) {
    out.push_back(std::chrono::round<std::chrono::milliseconds>(std::chrono::duration<double>(s)));
  }
  return out;
}

inline Duration Sec(double s) { return Seconds({s})[0]; }

// A fake clock, a stop signal and a log of (virtual time, line).
class VirtualTime {
 public:
  struct Line {
    Duration at;
    std::string text;
  };

  VirtualTime() {
    // Every thread of these tests takes part in virtual time, so a stall is
    // a deadlock: fail fast instead of hanging.
    clock->SetStallHandler([] {
      std::fprintf(stderr, "virtual time stalled: every thread waits forever\n");
      std::abort();
    });
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<base::StopSignal> stop = std::make_shared<base::StopSignal>();

  // A context on the fake clock; with the stop signal when `stoppable`.
  WaitContext Context(bool stoppable = false) {
    auto log = log_;
    auto clock_copy = clock;
    return WaitContext{clock, stoppable ? stop : nullptr, [log, clock_copy](std::string_view line) {
                         TimePoint at = clock_copy->Now();
                         std::lock_guard<std::mutex> g(log->mu);
                         log->lines.push_back({at, std::string(line)});
                       },
                       /*workers=*/nullptr};
  }

  Duration Now() { return clock->Now(); }

  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> g(log_->mu);
    return log_->lines;
  }

  // The texts of the lines that start with `prefix`.
  std::vector<std::string> LinesStartingWith(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const Line& l : Lines()) {
      if (l.text.starts_with(prefix)) out.push_back(l.text);
    }
    return out;
  }

  // When the first line equal to `text` was written, or -1ns when never.
  Duration WhenLogged(std::string_view text) const {
    for (const Line& l : Lines()) {
      if (l.text == text) return l.at;
    }
    return Duration(-1);
  }

 private:
  struct Log {
    mutable std::mutex mu;
    std::vector<Line> lines;
  };
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

// A refresh that plays `steps` in order (the last one again and again) and
// records the virtual time of every call.
class Script {
 public:
  struct Step {
    Step() = default;
    Step(RefreshResult r, Duration t = Duration(0), std::function<void()> a = {})  // NOLINT
        : result(std::move(r)), takes(t), action(std::move(a)) {}

    RefreshResult result;
    // Virtual time the call takes before it answers.
    Duration takes{0};
    // Runs at the start of the call (to fire a stop signal, say).
    std::function<void()> action;
  };

  Script(std::shared_ptr<Clock> clock, std::vector<Step> steps)
      : state_(std::make_shared<State>()) {
    state_->clock = std::move(clock);
    state_->steps = std::move(steps);
  }

  StateRefreshFunc Func() const {
    auto s = state_;
    return [s]() {
      Step step;
      {
        std::lock_guard<std::mutex> g(s->mu);
        s->calls.push_back(s->clock->Now());
        step = s->steps[std::min(s->calls.size(), s->steps.size()) - 1];
      }
      if (step.action) step.action();
      s->clock->SleepFor(step.takes);
      return step.result;
    };
  }

  std::vector<Duration> Calls() const {
    std::lock_guard<std::mutex> g(state_->mu);
    return state_->calls;
  }

 private:
  struct State {
    std::shared_ptr<Clock> clock;
    std::vector<Step> steps;
    std::mutex mu;
    std::vector<Duration> calls;
  };
  std::shared_ptr<State> state_;
};

// Refresh results: an object in `state`, no object, or a failed read.
inline RefreshResult Obj(std::string state) { return {std::any(state), std::move(state), {}}; }
inline RefreshResult Gone() { return {std::any(), "", {}}; }
inline RefreshResult Failed(std::string state, std::string message) {
  return {std::any(state), std::move(state), base::Status::Error(std::move(message))};
}

}  // namespace waits::test_support

#endif  // VD_TOOLKIT_WAITS_WAIT_TESTING_H_
