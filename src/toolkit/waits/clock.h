// Time as the waits see it: the current instant, sleeps, timed waits on a
// condition and the start of helper threads all go through a Clock, so that
// tests can replace real time with virtual time and run schedules of minutes
// in milliseconds.
//
// RealClock is the steady clock of the machine. FakeClock is virtual time
// that moves by itself: whenever every thread taking part in it is blocked in
// one of its waits, and each has found its condition false since the last
// change any of them could have made, it jumps to the earliest deadline. A thread takes part while
// it is inside a wait, while a ClockScope of it is open, and for the whole life of a thread started
// by StartThread; a taking-part thread that is running keeps time still, so work between two waits
// takes no virtual time.
//
// Threading: both clocks are thread-safe. A clock must outlive every wait on
// it and every thread it started (owners hold it by shared_ptr and join).
#ifndef VD_TOOLKIT_WAITS_CLOCK_H_
#define VD_TOOLKIT_WAITS_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace waits {

using Duration = std::chrono::nanoseconds;
// An instant as the time since the clock's own epoch.
using TimePoint = std::chrono::nanoseconds;
// A deadline that never comes.
inline constexpr TimePoint kNever = TimePoint::max();

// `t` + `d`, saturated at kNever (and at TimePoint::min() below).
TimePoint AddSaturated(TimePoint t, Duration d);

class Clock {
 public:
  virtual ~Clock() = default;

  // The current instant.
  virtual TimePoint Now() = 0;
  // Blocks the calling thread for `d` (no time for d <= 0).
  virtual void SleepFor(Duration d) = 0;
  // With `lock` held on entry (and again on return), blocks on `cv` until
  // `done()` is true or `deadline` has come; returns done()'s last answer.
  // `done` runs with `lock` held. Whoever makes `done` true must notify `cv`
  // while holding (or after releasing) the same mutex, as with any condition
  // variable.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         TimePoint deadline, const std::function<bool()>& done) = 0;
  // WaitUntil with the deadline `d` from now.
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
               const std::function<bool()>& done) {
    return WaitUntil(lock, cv, AddSaturated(Now(), d), done);
  }
  // Starts `fn` on a new thread that takes part in this clock's time until
  // it ends; the caller must join the returned thread. Throws
  // std::system_error when the system cannot start a thread.
  virtual std::thread StartThread(std::function<void()> fn);

  // Counts the calling thread as taking part in this clock's time until the
  // matching Leave (calls nest). No-ops for real time; prefer ClockScope.
  virtual void Enter() {}
  virtual void Leave() {}
};

// Enter() for the life of the scope.
class ClockScope {
 public:
  explicit ClockScope(Clock& clock) : clock_(clock) { clock_.Enter(); }
  ~ClockScope() { clock_.Leave(); }
  ClockScope(const ClockScope&) = delete;
  ClockScope& operator=(const ClockScope&) = delete;

 private:
  Clock& clock_;
};

// The machine's steady clock. Stateless: one instance may serve everyone.
class RealClock final : public Clock {
 public:
  TimePoint Now() override;
  void SleepFor(Duration d) override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline, const std::function<bool()>& done) override;
};

// A shared RealClock, for settings that leave the clock out.
std::shared_ptr<Clock> SystemClock();

// Virtual time for tests; see the file comment for when it moves.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(0));
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  TimePoint Now() override;
  void SleepFor(Duration d) override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline, const std::function<bool()>& done) override;
  std::thread StartThread(std::function<void()> fn) override;
  void Enter() override;
  void Leave() override;

  // Moves time forward by `d` at once, waking the waits that it ends.
  void Advance(Duration d);

  // Called once per stall: every taking-part thread blocked with no deadline,
  // so virtual time can never move again (in a test that owns all threads,
  // a deadlock). The default prints a line on standard error; tests may fail
  // at once instead. Runs with the clock's lock held: it must not use the
  // clock.
  void SetStallHandler(std::function<void()> handler);

 private:
  struct Waiter {
    std::thread::id thread;
    TimePoint deadline;
    std::condition_variable* cv;
    uint64_t confirmed_round = 0;  // a round throughout which done() was false
  };

  // A change that may have made some done() true ends the current round:
  // every waiter must look again before time may move.
  void ChangedLocked();
  // Moves time to the earliest deadline when every taking-part thread is
  // blocked and every waiter has found its condition false within the
  // current round.
  void MaybeAdvanceLocked();
  void WakeAllLocked();

  std::mutex mu_;
  TimePoint now_;                                     // guarded by mu_
  std::unordered_map<std::thread::id, int> entered_;  // guarded by mu_; Enter depth
  int starting_ = 0;                                  // guarded by mu_; threads not yet running
  std::list<Waiter*> waiters_;                        // guarded by mu_
  uint64_t round_ = 1;                                // guarded by mu_
  bool stall_reported_ = false;                       // guarded by mu_
  std::function<void()> on_stall_;                    // guarded by mu_
};

}  // namespace waits

#endif  // VD_TOOLKIT_WAITS_CLOCK_H_
