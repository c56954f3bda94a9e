// Small wake-up primitives of the multiplexer: a wake-up slot of capacity one
// (posting never waits; a second post while one is pending is dropped), a
// one-shot event, and a short spin used before a thread goes to sleep, so a
// hand-off between the multiplexer's threads that completes within
// microseconds costs no sleep/wake cycle, with a process-wide budget of
// application threads that may spin at once.
//
// Threading: all members are thread-safe.
#ifndef VD_MUX_SYNC_H_
#define VD_MUX_SYNC_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace mux {

using SteadyTime = std::chrono::steady_clock::time_point;

// True when spinning pays: with few cores a spinning waiter only steals time
// from the thread it waits for.
bool SpinAllowed();

// False while the machine is busy: threads ready to run (from /proc/loadavg,
// looked at every 10 ms at most) take three quarters of the CPUs or more.
// A spinner then only keeps a CPU from runnable threads, often the very one
// it waits for, while a thread that sleeps is woken at once by a busy CPU.
bool CpusToSpare();

// The number of threads ready to run in the text of /proc/loadavg; -1 when
// the text is not of that form.
int RunnableFromLoadavg(const char* text);

// How many SpinSlots may be held at once in this process.
int SpinBudget();

// A place among the application threads that may spin at once in this
// process (readers waiting for data, producers waiting for their frame to be
// written). Beyond a few, spinners only take CPUs from the threads they wait
// for: with many streams busy at once most of their waiters sleep. The
// receive thread of a session spins outside this budget; every stream waits
// on it.
class SpinSlot {
 public:
  SpinSlot();  // takes a place when one is free
  ~SpinSlot();
  SpinSlot(const SpinSlot&) = delete;
  SpinSlot& operator=(const SpinSlot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// How long the waiters of one connection spin: a few microseconds, or while
// large frames have flowed lately. A bulk transfer moves a window per round
// trip; a waiter that sleeps between windows pays a wake-up, which on a busy
// or virtual machine takes longer than the window takes to cross, so both
// ends fall into sleeping on every window. Small messages never extend it,
// so request/reply traffic spins for kShort at most. A waiter with a
// deadline may see it up to kBulk late while large frames flow.
class SpinHorizon {
 public:
  static constexpr std::chrono::microseconds kShort{200};
  static constexpr std::chrono::microseconds kBulk{2000};

  // A large frame went out or came in: spin for kBulk from now.
  void Extend() {
    until_.store((std::chrono::steady_clock::now() + kBulk).time_since_epoch().count(),
                 std::memory_order_relaxed);
  }
  // The end of a spin that began at `start`: kShort after it, or later
  // while large frames flow.
  SteadyTime Until(SteadyTime start) const {
    const SteadyTime bulk{SteadyTime::duration(until_.load(std::memory_order_relaxed))};
    return std::max(start + kShort, bulk);
  }

 private:
  std::atomic<SteadyTime::rep> until_{0};
};

// Calls `ready` repeatedly for a few microseconds (longer while `horizon`,
// when given, says large frames flow), returning true as soon as it does,
// false when that time is spent (or spinning is not allowed, or the machine
// is busy).
template <class F>
bool SpinUntil(F&& ready, const SpinHorizon* horizon = nullptr) {
  if (!SpinAllowed() || !CpusToSpare()) return false;
  const auto start = std::chrono::steady_clock::now();
  auto until = horizon != nullptr ? horizon->Until(start) : start + SpinHorizon::kShort;
  for (int i = 0;; ++i) {
    if (ready()) return true;
    if ((i & 63) == 63) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) {
        if (horizon == nullptr) return false;
        until = horizon->Until(start);  // extended meanwhile?
        if (now >= until) return false;
      }
      // No sched_yield here: it hands the CPU to whatever else is runnable
      // on it for a whole time slice, even a background job of idle
      // priority, and the wait then ends milliseconds late. The bounded
      // spin time, the SpinSlot budget and the scheduler's own preemption
      // already keep spinners from holding off the threads they wait for.
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

// As SpinUntil, for an application thread: it spins only while it holds a
// SpinSlot, and returns false at once when none is free.
template <class F>
bool SpinUntilWithSlot(F&& ready, const SpinHorizon* horizon = nullptr) {
  if (!SpinAllowed() || !CpusToSpare()) return false;
  SpinSlot slot;
  return slot.held() && SpinUntil(std::forward<F>(ready), horizon);
}

// A wake-up queue of capacity one.
class Notifier {
 public:
  // Posts a wake-up without waiting; dropped when one is already pending.
  void Post();
  // Takes a pending wake-up, waiting for one until `deadline`
  // (SteadyTime::max() for none). False when the deadline passed first.
  // `spin`: poll briefly before sleeping (as `horizon` says, when given),
  // for a waiter that must wake fast.
  bool Wait(SteadyTime deadline, bool spin = true, const SpinHorizon* horizon = nullptr);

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
