#include "mux/sync.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace mux {

int UsableCpus() {
  static const int cpus = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  }();
  return cpus;
}

bool SpinAllowed() {
  static const bool allowed = UsableCpus() >= 4;
  return allowed;
}

namespace {

std::atomic<int> spinners{0};

// Threads ready to run now, or -1 when /proc/loadavg cannot be read.
int RunnableThreads() {
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  return RunnableFromLoadavg(text);
}

}  // namespace

// /proc/loadavg := avg1 ' ' avg5 ' ' avg15 ' ' running '/' total ' ' lastpid
int RunnableFromLoadavg(const char* text) {
  const char* p = text;
  for (int field = 0; field < 3; ++field) {
    p = std::strchr(p, ' ');
    if (p == nullptr) return -1;
    ++p;
  }
  if (*p < '0' || *p > '9') return -1;
  char* end = nullptr;
  const long running = std::strtol(p, &end, 10);
  if (*end != '/' || running > 1'000'000) return -1;
  return static_cast<int>(running);
}

bool CpusToSpare() {
  static std::atomic<int64_t> checked_at{0};  // steady-clock nanoseconds
  static std::atomic<bool> spare{true};
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t last = checked_at.load(std::memory_order_relaxed);
  if (now - last >= 10'000'000 && checked_at.compare_exchange_strong(last, now)) {
    const int runnable = RunnableThreads();
    // Machine-wide: the threads ready to run may be anywhere.
    const int cpus = static_cast<int>(std::thread::hardware_concurrency());
    spare.store(runnable < 0 || runnable * 4 < cpus * 3, std::memory_order_relaxed);
  }
  return spare.load(std::memory_order_relaxed);
}

int SpinBudget() {
  // Two, so that a request and its reply both find a place; a quarter of
  // the CPUs beyond that (64 busy streams on 15 CPUs moved 2.0-2.3 GB/s with
  // 3 places, 1.5-1.8 with 2, 4 or 7, and 1.1 with no limit).
  static const int budget = std::max(2, UsableCpus() / 4);
  return budget;
}

SpinSlot::SpinSlot() {
  if (!SpinAllowed()) return;  // nobody spins: no place to count
  int n = spinners.load(std::memory_order_relaxed);
  while (n < SpinBudget()) {
    if (spinners.compare_exchange_weak(n, n + 1)) {
      held_ = true;
      return;
    }
  }
}

SpinSlot::~SpinSlot() {
  if (held_) spinners.fetch_sub(1);
}

void Notifier::Post() {
  pending_.store(true);
  // Pairs with the sleeper's increment-then-check: either the sleeper sees
  // pending_ or this sees the sleeper (both sequentially consistent).
  if (sleepers_.load() > 0) {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }
}

bool Notifier::Wait(SteadyTime deadline, SpinGate* gate, const SpinHorizon* horizon) {
  // A pending wake-up is often stale (a waker posts after each hand-off in
  // case another waiter is due), so it is no wait the gate should count.
  if (pending_.exchange(false)) return true;
  auto take = [this] {
    return pending_.load(std::memory_order_relaxed) && pending_.exchange(false);
  };
  if (deadline != SteadyTime::max() && std::chrono::steady_clock::now() >= deadline) return take();
  if (gate == nullptr) return Sleep(deadline);
  GateTimer timed(*gate);
  if (SpinUntilWithSlot(take, *gate, horizon)) return true;
  return Sleep(deadline);
}

bool Notifier::Sleep(SteadyTime deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  sleepers_.fetch_add(1);
  bool got = true;
  while (!pending_.exchange(false)) {
    if (deadline == SteadyTime::max()) {
      cv_.wait(lock);
    } else if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      got = pending_.exchange(false);
      break;
    }
  }
  sleepers_.fetch_sub(1);
  return got;
}

void Event::Fire() {
  std::lock_guard<std::mutex> lock(mu_);
  fired_.store(true, std::memory_order_release);
  cv_.notify_all();
}

void Event::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return fired_.load(std::memory_order_acquire); });
}

}  // namespace mux
