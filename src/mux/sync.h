// Small wake-up primitives of the multiplexer: a wake-up slot of capacity one
// (posting never waits; a second post while one is pending is dropped), a
// one-shot event, and a short spin used before a thread goes to sleep, so a
// hand-off between the multiplexer's threads that completes within
// microseconds costs no sleep/wake cycle.
//
// Threading: all members are thread-safe.
#ifndef VD_MUX_SYNC_H_
#define VD_MUX_SYNC_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace mux {

using SteadyTime = std::chrono::steady_clock::time_point;

// True when spinning pays: with few cores a spinning waiter only steals time
// from the thread it waits for.
bool SpinAllowed();

// Calls `ready` repeatedly for a few microseconds, returning true as soon as
// it does, false when the budget is spent (or spinning is not allowed).
template <class F>
bool SpinUntil(F&& ready) {
  if (!SpinAllowed()) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
  for (int i = 0;; ++i) {
    if (ready()) return true;
    if ((i & 63) == 63) {
      if (std::chrono::steady_clock::now() >= until) return false;
      // Lets a runnable thread (often the one being waited for) have the
      // CPU when the machine is busy; returns at once otherwise.
      std::this_thread::yield();
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

// A wake-up queue of capacity one.
class Notifier {
 public:
  // Posts a wake-up without waiting; dropped when one is already pending.
  void Post();
  // Takes a pending wake-up, waiting for one until `deadline`
  // (SteadyTime::max() for none). False when the deadline passed first.
  // `spin`: poll briefly before sleeping, for a waiter that must wake fast.
  bool Wait(SteadyTime deadline, bool spin = true);

 private:
  std::atomic<bool> pending_{false};
  std::atomic<int> sleepers_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

// A one-shot event.
class Event {
 public:
  void Fire();
  bool Fired() const { return fired_.load(std::memory_order_acquire); }
  void Wait();

 private:
  std::atomic<bool> fired_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace mux

#endif  // VD_MUX_SYNC_H_
