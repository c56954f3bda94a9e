#include "state_store.h"

namespace devhost {

StateStore::StateStore(StateFile* file, State state) : file_(file), state_(std::move(state)) {}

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
                             const records::InstanceState& instance) {
  std::unique_lock<std::mutex> lock(mu_);
  StateResource& r = state_.resources[address];
  r.type = type;
  r.depends_on = depends_on;
  r.instance = instance;
  return Commit(lock);
}

base::Status StateStore::Remove(const std::string& address) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = state_.resources.find(address);
  if (it == state_.resources.end()) return base::Status::OK();
  state_.resources.erase(it);
  return Commit(lock);
}

bool StateStore::SetDependsOn(const std::string& address,
                              const std::vector<std::string>& depends_on) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = state_.resources.find(address);
  if (it == state_.resources.end() || it->second.depends_on == depends_on) return false;
  it->second.depends_on = depends_on;
  return true;
}

base::Status StateStore::Flush() {
  std::unique_lock<std::mutex> lock(mu_);
  return Commit(lock);
}

base::Status StateStore::Commit(std::unique_lock<std::mutex>& lock) {
  if (file_ == nullptr) return base::Status::OK();
  const uint64_t mine = ++changes_;
  while (true) {
    if (durable_ >= mine) return base::Status::OK();
    if (attempted_ >= mine) return last_error_;  // the write that held it failed
    if (writing_) {
      cv_.wait(lock);
      continue;
    }
    writing_ = true;
    ++state_.serial;
    const State snapshot = state_;
    const uint64_t upto = changes_;
    lock.unlock();
    base::Status st = file_->Write(snapshot);
    lock.lock();
    writing_ = false;
    attempted_ = upto;
    if (st.ok()) {
      durable_ = upto;
    } else {
      last_error_ = st;
    }
    cv_.notify_all();
  }
}

}  // namespace devhost
