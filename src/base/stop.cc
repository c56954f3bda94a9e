/*
 * Keeps the wake-ups of a one-shot signal in a map keyed by registration id, and a per-thread
 * pointer to the current refresh cancel. Fire, OnFire and Unregister share one mutex, which Fire
 * holds while it runs the wake-ups, so an Unregister from another thread waits until they have
 * finished.
 */
#include "base/stop.h"

#include <utility>

namespace base {

namespace {
thread_local StopSignal* current_refresh_cancel = nullptr;
}  // namespace

StopSignal* CurrentRefreshCancel() { return current_refresh_cancel; }

RefreshCancelScope::RefreshCancelScope(StopSignal* cancel)
    : previous_(std::exchange(current_refresh_cancel, cancel)) {}

RefreshCancelScope::~RefreshCancelScope() { current_refresh_cancel = previous_; }

StopSignal::Registration::Registration(Registration&& other) noexcept
    : signal_(std::exchange(other.signal_, nullptr)), id_(std::exchange(other.id_, 0)) {}

StopSignal::Registration& StopSignal::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // Ends the registration held so far; otherwise its id would be lost and its wake-up would stay
    // in the map.
    Reset();
    signal_ = std::exchange(other.signal_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

StopSignal::Registration::~Registration() { Reset(); }

void StopSignal::Registration::Reset() {
  if (signal_ != nullptr) signal_->Unregister(id_);
  signal_ = nullptr;
  id_ = 0;
}

void StopSignal::Fire() {
  std::lock_guard<std::mutex> g(mu_);
  if (fired_.exchange(true, std::memory_order_acq_rel)) return;
  for (auto& [id, wake] : wakeups_) wake();
  wakeups_.clear();
}

StopSignal::Registration StopSignal::OnFire(std::function<void()> wake) {
  std::lock_guard<std::mutex> g(mu_);
  // Tested under the lock that Fire takes, so a wake-up is either in the map before Fire walks it
  // or refused here.
  if (fired()) return Registration();
  const uint64_t id = next_id_++;
  wakeups_.emplace(id, std::move(wake));
  return Registration(this, id);
}

void StopSignal::Unregister(uint64_t id) {
  std::lock_guard<std::mutex> g(mu_);
  wakeups_.erase(id);
}

}  // namespace base
