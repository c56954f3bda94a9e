#include "progress.h"

#include "base/duration.h"
#include "base/format.h"

namespace devhost {

Progress::Progress(Ui& ui, waits::Clock& clock, waits::Duration every)
    : ui_(ui), clock_(clock), every_(every) {
  thread_ = clock_.StartThread([this] { Run(); });
}

Progress::~Progress() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
    ++changes_;
  }
  cv_.notify_all();
  thread_.join();
}

int Progress::Begin(const std::string& address, const std::string& verb, const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  const int token = next_token_++;
  const waits::TimePoint now = clock_.Now();
  calls_[token] = Call{address, verb, id, now, 0};
  // The reporter wakes by itself no later than this call's first line is
  // due unless it waits for nothing earlier: only then is it woken.
  if (waits::AddSaturated(now, every_) < wake_at_) {
    ++changes_;
    cv_.notify_one();
  }
  return token;
}

waits::Duration Progress::End(int token) {
  std::lock_guard<std::mutex> lock(mu_);
  waits::Duration ran{0};
  auto it = calls_.find(token);
  if (it != calls_.end()) {
    ran = clock_.Now() - it->second.start;
    calls_.erase(it);
  }
  // No wake-up: without this call the reporter's next moment can only come
  // later, and waking at the earlier one finds nothing due.
  return ran;
}

void Progress::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!quit_) {
    // The next moment some call completes another interval.
    waits::TimePoint next = waits::kNever;
    for (const auto& [token, c] : calls_) {
      next = std::min(next, c.start + every_ * (c.reported + 1));
    }
    const uint64_t seen = changes_;
    wake_at_ = next;
    clock_.WaitUntil(lock, cv_, next, [&] { return changes_ != seen; });
    wake_at_ = waits::TimePoint::min();
    if (quit_) return;
    const waits::TimePoint now = clock_.Now();
    for (auto& [token, c] : calls_) {
      const auto due = static_cast<int>((now - c.start) / every_);
      if (due <= c.reported) continue;
      c.reported = due;
      const std::string elapsed =
          base::FormatDuration(static_cast<int64_t>((every_ * due).count()));
      const std::string where =
          c.id.empty() ? elapsed + " elapsed" : "ID: " + c.id + ", " + elapsed + " elapsed";
      ui_.Line(base::Format("%s: Still %s... (%s)", c.address, c.verb, where));
    }
  }
}

}  // namespace devhost
