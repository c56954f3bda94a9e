// Small wake-up primitives of the multiplexer: a wake-up slot of capacity one
// (posting never waits; a second post while one is pending is dropped), a
// one-shot event, and a short spin used before a thread goes to sleep, so a
// hand-off between the multiplexer's threads that completes within
// microseconds costs no sleep/wake cycle, with a process-wide budget of
// application threads that may spin at once.
//
// A spin is only worth its CPU where waits are short: a plugin waits mostly
// for a service that answers in milliseconds, and a spin before each such
// wait burns its whole length for nothing. So every place that may spin
// keeps a SpinGate, which times its waits and lets it spin only while they
// have lately ended within a spin's length; elsewhere a waiter sleeps in the
// kernel at once.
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

// True when spinning may pay: with few cores a spinning waiter only steals
// time from the thread it waits for. Counts the CPUs this process may run on,
// so a process pinned to two of a large machine's CPUs does not spin.
bool SpinAllowed();

// The number of CPUs this process may run on (at its start).
int UsableCpus();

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

  // True while large frames flow: a waiter spins whatever its gate says.
  bool Bulk(SteadyTime now) const {
    return SteadyTime{SteadyTime::duration(until_.load(std::memory_order_relaxed))} > now;
  }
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

// Whether the waiters of one place spin before they sleep: after kOpenAfter
// waits in a row that ended within SpinHorizon::kShort, until the first
// that did not. Every wait is timed, spun or slept, so a place whose waits
// turn short again opens without spinning to find out, and a place whose
// waits last milliseconds (a call to a remote service, an idle connection)
// pays at most one spin of kShort per run of short waits. Between the
// frames of a busy connection, or the calls of a caller that calls again at
// once, the gate stays open.
class SpinGate {
 public:
  static constexpr int kOpenAfter = 3;

  bool Open() const { return short_waits_.load(std::memory_order_relaxed) >= kOpenAfter; }
  // A wait of this place ended after `waited`.
  void Record(std::chrono::nanoseconds waited) {
    if (waited > SpinHorizon::kShort) {
      short_waits_.store(0, std::memory_order_relaxed);
      return;
    }
    // Waiters of one place race here only in rare turns; a lost count only
    // delays the opening by one wait.
    const int n = short_waits_.load(std::memory_order_relaxed);
    if (n < kOpenAfter) short_waits_.store(n + 1, std::memory_order_relaxed);
  }

 private:
  std::atomic<int> short_waits_{0};
};

// Times one wait of a gate's place, from construction to destruction.
class GateTimer {
 public:
  explicit GateTimer(SpinGate& gate) : gate_(gate), start_(std::chrono::steady_clock::now()) {}
  ~GateTimer() { gate_.Record(std::chrono::steady_clock::now() - start_); }
  GateTimer(const GateTimer&) = delete;
  GateTimer& operator=(const GateTimer&) = delete;

 private:
  SpinGate& gate_;
  const SteadyTime start_;
};

// Calls `ready` repeatedly for a few microseconds (longer while `horizon`,
// when given, says large frames flow), returning true as soon as it does,
// false when that time is spent. Returns false at once when spinning is not
// allowed, the machine is busy, or `gate` is closed and no large frames flow.
template <class F>
bool SpinUntil(F&& ready, const SpinGate& gate, const SpinHorizon* horizon = nullptr) {
  if (!SpinAllowed()) return false;
  const auto start = std::chrono::steady_clock::now();
  if (!gate.Open() && (horizon == nullptr || !horizon->Bulk(start))) return false;
  if (!CpusToSpare()) return false;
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
bool SpinUntilWithSlot(F&& ready, const SpinGate& gate, const SpinHorizon* horizon = nullptr) {
  if (!SpinAllowed()) return false;
  if (!gate.Open() && (horizon == nullptr || !horizon->Bulk(std::chrono::steady_clock::now()))) {
    return false;
  }
  if (!CpusToSpare()) return false;
  SpinSlot slot;
  return slot.held() && SpinUntil(std::forward<F>(ready), gate, horizon);
}

// A wake-up queue of capacity one.
class Notifier {
 public:
  // Posts a wake-up without waiting; dropped when one is already pending.
  void Post();
  // Takes a pending wake-up, waiting for one until `deadline`
  // (SteadyTime::max() for none). False when the deadline passed first.
  // `gate`, when given: poll briefly before sleeping as it (and `horizon`,
  // when given) says, for a waiter that must wake fast; the wait is timed
  // for it. Without one the waiter sleeps at once.
  bool Wait(SteadyTime deadline, SpinGate* gate = nullptr, const SpinHorizon* horizon = nullptr);

 private:
  // Waits in the kernel for a wake-up until `deadline`.
  bool Sleep(SteadyTime deadline);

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
