#include "toolkit/waits/clock.h"

#include <cstdio>
#include <system_error>
#include <utility>

namespace waits {

namespace {

// How long a virtual wait sleeps in real time before it looks again. Waits
// are normally woken at once; this only bounds the cost of a wake-up that
// was sent while the waiter was between its check and its sleep.
constexpr std::chrono::milliseconds kFakePoll(1);

}  // namespace

TimePoint AddSaturated(TimePoint t, Duration d) {
  if (d > Duration::zero() && t > TimePoint::max() - d) return TimePoint::max();
  if (d < Duration::zero() && t < TimePoint::min() - d) return TimePoint::min();
  return t + d;
}

std::thread Clock::StartThread(std::function<void()> fn) { return std::thread(std::move(fn)); }

TimePoint RealClock::Now() {
  return std::chrono::duration_cast<TimePoint>(std::chrono::steady_clock::now().time_since_epoch());
}

void RealClock::SleepFor(Duration d) {
  if (d > Duration::zero()) std::this_thread::sleep_for(d);
}

bool RealClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          TimePoint deadline, const std::function<bool()>& done) {
  if (deadline == kNever) {
    cv.wait(lock, done);
    return true;
  }
  return cv.wait_until(lock, std::chrono::steady_clock::time_point(deadline), done);
}

std::shared_ptr<Clock> SystemClock() { return std::make_shared<RealClock>(); }

FakeClock::FakeClock(TimePoint start) : now_(start) {}

TimePoint FakeClock::Now() {
  std::lock_guard<std::mutex> g(mu_);
  return now_;
}

void FakeClock::SleepFor(Duration d) {
  if (d <= Duration::zero()) return;
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  WaitUntil(lock, cv, AddSaturated(Now(), d), [] { return false; });
}

bool FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          TimePoint deadline, const std::function<bool()>& done) {
  Waiter w{std::this_thread::get_id(), deadline, &cv};
  std::list<Waiter*>::iterator self;
  uint64_t round;
  {
    std::lock_guard<std::mutex> g(mu_);
    self = waiters_.insert(waiters_.end(), &w);
    ChangedLocked();
    round = round_;
  }
  for (;;) {
    // `round` was read before done() runs: a change made while it runs ends
    // that round, so the answer cannot confirm a round it did not see whole.
    const bool result = done();
    bool look_again;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (result || now_ >= deadline) {
        waiters_.erase(self);
        ChangedLocked();
        WakeAllLocked();
        return result;
      }
      w.confirmed_round = round;
      MaybeAdvanceLocked();
      // A round that ended, or time that moved, calls for another look now.
      look_again = round != round_ || now_ >= deadline;
      round = round_;
    }
    if (!look_again) cv.wait_for(lock, kFakePoll);
  }
}

std::thread FakeClock::StartThread(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(mu_);
    ++starting_;
  }
  try {
    return std::thread([this, fn = std::move(fn)] {
      {
        std::lock_guard<std::mutex> g(mu_);
        --starting_;
        ++entered_[std::this_thread::get_id()];
      }
      fn();
      // `fn` (which may hold the last owner of this clock) is destroyed only
      // after Leave, with the thread's callable.
      Leave();
    });
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> g(mu_);
    --starting_;
    ChangedLocked();
    throw;
  }
}

void FakeClock::Enter() {
  std::lock_guard<std::mutex> g(mu_);
  ++entered_[std::this_thread::get_id()];
}

void FakeClock::Leave() {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entered_.find(std::this_thread::get_id());
  if (it != entered_.end() && --it->second == 0) entered_.erase(it);
  // The leaving thread may have changed what some waiter waits for.
  ChangedLocked();
  WakeAllLocked();
}

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> g(mu_);
  now_ = AddSaturated(now_, d);
  ChangedLocked();
  WakeAllLocked();
}

void FakeClock::SetStallHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> g(mu_);
  on_stall_ = std::move(handler);
}

void FakeClock::ChangedLocked() {
  ++round_;
  stall_reported_ = false;
}

void FakeClock::WakeAllLocked() {
  for (Waiter* w : waiters_) w->cv->notify_all();
}

void FakeClock::MaybeAdvanceLocked() {
  if (starting_ > 0) return;
  for (const auto& [thread, depth] : entered_) {
    bool blocked = false;
    for (const Waiter* w : waiters_) {
      if (w->thread == thread) {
        blocked = true;
        break;
      }
    }
    if (!blocked) return;  // a taking-part thread is running
  }
  TimePoint earliest = kNever;
  for (const Waiter* w : waiters_) {
    if (w->confirmed_round != round_) return;  // not looked since the last change
    if (w->deadline < earliest) earliest = w->deadline;
  }
  if (earliest == kNever) {
    if (!stall_reported_) {
      stall_reported_ = true;
      if (on_stall_) {
        on_stall_();
      } else {
        std::fprintf(stderr, "FakeClock: every thread is blocked with no deadline\n");
      }
    }
    return;
  }
  if (earliest > now_) now_ = earliest;
  ChangedLocked();
  WakeAllLocked();
}

}  // namespace waits
