/*
 * Keeps resources in a map with each one's encoded text beside it, and counts changes so that a
 * single thread can write them in batches. A change updates both maps under mu_, takes the next
 * number in changes_ and wakes WriterLoop, which joins the kept texts and writes them unlocked.
 * The writer then moves attempted_, and on success durable_, up to the number it covered; blocking
 * calls compare their own number with these two, and queued callbacks are released by the same
 * number.
 */
#include "state_store.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace devhost {

StateStore::StateStore(StateFile* file, State state, waits::Clock* clock)
    : file_(file), clock_(clock), state_(std::move(state)) {
  if (clock_ == nullptr) {
    system_clock_ = waits::SystemClock();
    clock_ = system_clock_.get();
  }
  if (file_ == nullptr) return;
  for (const auto& [address, r] : state_.resources) {
    encoded_.emplace(address, std::make_shared<const std::string>(EncodeResource(address, r)));
  }
  // Started last, since the loop reads encoded_ and clock_ at once; the filling above needs no
  // lock because no other thread exists yet.
  writer_ = clock_->StartThread([this] { WriterLoop(); });
}

StateStore::~StateStore() {
  if (!writer_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  writer_cv_.notify_one();
  writer_.join();
}

State StateStore::Snapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

std::optional<records::InstanceState> StateStore::Get(const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  const StateResource* r = state_.Find(address);
  if (r == nullptr) return std::nullopt;
  return r->instance;
}

base::Status StateStore::Put(const std::string& address, const std::string& type,
                             const std::vector<std::string>& depends_on,
                             const records::InstanceState& instance,
                             const std::vector<std::string>& sensitive) {
  PutThen(address, type, depends_on, instance, nullptr, sensitive);
  // PutThen has released mu_ by now, so changes_ may already include other threads' changes, and
  // the wait then covers those too.
  std::unique_lock<std::mutex> lock(mu_);
  return WaitAll(lock);
}

void StateStore::PutThen(const std::string& address, const std::string& type,
                         const std::vector<std::string>& depends_on,
                         const records::InstanceState& instance, Written written,
                         const std::vector<std::string>& sensitive) {
  StateResource r;
  r.type = type;
  r.depends_on = depends_on;
  r.instance = instance;
  r.sensitive = sensitive;
  {
    // Only this instance's own calls change its record, and they never run
    // at once: reading it apart from the update below is safe.
    std::lock_guard<std::mutex> lock(mu_);
    if (const StateResource* old = state_.Find(address)) {
      r.sensitive.insert(r.sensitive.end(), old->sensitive.begin(), old->sensitive.end());
    }
  }
  // unique drops only adjacent duplicates, hence the sort. Recorded {settings} and given {token,
  // settings} become {settings, token}.
  std::sort(r.sensitive.begin(), r.sensitive.end());
  r.sensitive.erase(std::unique(r.sensitive.begin(), r.sensitive.end()), r.sensitive.end());
  // Encoded by the caller, outside the lock: parallel applies share the work.
  std::shared_ptr<const std::string> text;
  if (file_ != nullptr) text = std::make_shared<const std::string>(EncodeResource(address, r));
  {
    std::lock_guard<std::mutex> lock(mu_);
    state_.resources[address] = std::move(r);
    if (file_ != nullptr) {
      encoded_[address] = std::move(text);
      CommitLocked(std::move(written));
      return;
    }
  }
  // Without a file the callback runs on the caller's thread, after mu_ is released, so it can call
  // the store again without deadlock.
  if (written) written(base::Status::OK());
}

base::Status StateStore::Remove(const std::string& address) {
  RemoveThen(address, nullptr);
  std::unique_lock<std::mutex> lock(mu_);
  return WaitAll(lock);
}

void StateStore::RemoveThen(const std::string& address, Written written) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = state_.resources.find(address);
    if (it != state_.resources.end() && file_ != nullptr) {
      state_.resources.erase(it);
      encoded_.erase(address);
      CommitLocked(std::move(written));
      return;
    }
    if (it != state_.resources.end()) state_.resources.erase(it);
  }
  if (written) written(base::Status::OK());
}

bool StateStore::SetDependsOn(const std::string& address,
                              const std::vector<std::string>& depends_on) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = state_.resources.find(address);
  // False covers both an unknown address and an unchanged list. No change number is taken, so the
  // new text reaches the disk with the next write another change causes.
  if (it == state_.resources.end() || it->second.depends_on == depends_on) return false;
  it->second.depends_on = depends_on;
  if (file_ != nullptr) {
    encoded_[address] = std::make_shared<const std::string>(EncodeResource(address, it->second));
  }
  return true;
}

base::Status StateStore::Flush() {
  std::unique_lock<std::mutex> lock(mu_);
  if (file_ == nullptr) return base::Status::OK();
  // Takes a number although nothing changed, which forces a write; this also carries earlier
  // SetDependsOn calls and changes whose write failed.
  CommitLocked(nullptr);
  return WaitAll(lock);
}

void StateStore::CommitLocked(Written written) {
  const uint64_t mine = ++changes_;
  if (written) pending_.push_back(Pending{mine, std::move(written)});
  writer_cv_.notify_one();
}

base::Status StateStore::WaitAll(std::unique_lock<std::mutex>& lock) {
  if (file_ == nullptr) return base::Status::OK();
  const uint64_t mine = changes_;
  // With changes_ at 5, a write that covered 4 does not end the wait, but one covering 7 does. If
  // the write of 5 failed and 7 succeeded before this thread woke, durable_ is 7 and the result is
  // OK.
  clock_->WaitUntil(lock, done_cv_, waits::kNever, [&] { return attempted_ >= mine; });
  // A later write that succeeded carries this change too.
  if (durable_ >= mine) return base::Status::OK();
  return last_error_;
}

void StateStore::WriterLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    clock_->WaitUntil(lock, writer_cv_, waits::kNever,
                      [&] { return changes_ > attempted_ || quit_; });
    if (changes_ == attempted_) return;  // quitting with everything written
    // Fixed before unlocking: a change made during the write gets a higher number, so the loop
    // goes round again for it.
    const uint64_t upto = changes_;
    const int64_t serial = ++state_.serial;
    std::vector<std::shared_ptr<const std::string>> parts;
    parts.reserve(encoded_.size());
    // Copies pointers, not text. A change made meanwhile replaces the map's pointer and leaves the
    // string being written intact.
    for (const auto& [address, text] : encoded_) parts.push_back(text);
    lock.unlock();
    std::vector<std::string_view> views;
    views.reserve(parts.size());
    for (const auto& p : parts) views.emplace_back(*p);
    const base::Status st = file_->WriteText(AssembleState(serial, views));
    views.clear();
    parts.clear();
    lock.lock();
    // Advances on failure too, so waiters wake and a failed write is not repeated until another
    // change arrives.
    attempted_ = upto;
    if (st.ok()) {
      durable_ = upto;
    } else {
      last_error_ = st;
    }
    std::vector<Written> done;
    // Numbers rise along the queue, so stopping at the first one above upto leaves exactly the
    // callbacks of later writes.
    while (!pending_.empty() && pending_.front().change <= upto) {
      done.push_back(std::move(pending_.front().written));
      pending_.pop_front();
    }
    done_cv_.notify_all();
    lock.unlock();
    for (Written& w : done) w(st);
    // Destroys the callbacks and what they captured before mu_ is taken again.
    done.clear();
    lock.lock();
  }
}

}  // namespace devhost
