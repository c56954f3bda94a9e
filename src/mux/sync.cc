#include "mux/sync.h"

#include <thread>

namespace mux {

bool SpinAllowed() {
  static const bool allowed = std::thread::hardware_concurrency() >= 4;
  return allowed;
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
  if (spin && SpinUntil(take, horizon)) return true;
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
