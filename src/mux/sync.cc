#include "mux/sync.h"

#include <algorithm>
#include <thread>

namespace mux {

bool SpinAllowed() {
  static const bool allowed = std::thread::hardware_concurrency() >= 4;
  return allowed;
}

namespace {

std::atomic<int> spinners{0};

}  // namespace

int SpinBudget() {
  // Two, so that a request and its reply both find a place; a quarter of
  // the CPUs beyond that (64 busy streams on 15 CPUs moved 2.0-2.3 GB/s with
  // 3 places, 1.5-1.8 with 2, 4 or 7, and 1.1 with no limit).
  static const int budget =
      std::max(2, static_cast<int>(std::thread::hardware_concurrency() / 4));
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

bool Notifier::Wait(SteadyTime deadline, bool spin, const SpinHorizon* horizon) {
  if (pending_.exchange(false)) return true;
  auto take = [this] {
    return pending_.load(std::memory_order_relaxed) && pending_.exchange(false);
  };
  if (deadline != SteadyTime::max() && std::chrono::steady_clock::now() >= deadline) return take();
  if (spin) {
    SpinSlot slot;
    if (slot.held() && SpinUntil(take, horizon)) return true;
  }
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
