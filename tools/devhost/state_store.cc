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
  std::lock_guard<std::mutex> lock(mu_);
  StateResource& r = state_.resources[address];
  r.type = type;
  r.depends_on = depends_on;
  r.instance = instance;
  return WriteLocked();
}

base::Status StateStore::Remove(const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = state_.resources.find(address);
  if (it == state_.resources.end()) return base::Status::OK();
  state_.resources.erase(it);
  return WriteLocked();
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
  std::lock_guard<std::mutex> lock(mu_);
  return WriteLocked();
}

base::Status StateStore::WriteLocked() {
  if (file_ == nullptr) return base::Status::OK();
  ++state_.serial;
  return file_->Write(state_);
}

}  // namespace devhost
