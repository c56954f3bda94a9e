/*
 * Implements the provider operations as small deterministic answers that a test can predict. Each
 * operation first records itself through Count, then reads its switches from the config with
 * StringOf and ListOf, which treat missing or wrongly typed values as empty. The validation calls
 * share ValidationOf, the two diff calls share DiffOf, and the two apply calls build their state
 * with MergeDiff. Data passes from one call to another only through members under mu_: the
 * counters, the barrier count, and the name that Configure stores and Refresh reports.
 */
#include "host/echo_provider.h"

#include <unistd.h>

#include <chrono>

#include "base/log.h"
#include "base/write_all.h"

namespace host {
namespace {

using records::ResourceAttrDiff;

// The string under `key` of the config, or "" when absent or not a string.
std::string StringOf(const std::shared_ptr<records::ResourceConfig>& config, std::string_view key) {
  // Callers cannot tell an absent key from an empty string, so a "fail" key set to "" does not
  // make an operation fail.
  if (config == nullptr || !config->Config.has_value()) return "";
  auto it = config->Config->find(key);
  if (it == config->Config->end() || !it->second.is_string()) return "";
  return it->second.AsString();
}

// The strings of the list under `key`, in order. Elements of other types are skipped, and a
// missing config, a missing key or a value that is not a list gives an empty result.
std::vector<std::string> ListOf(const std::shared_ptr<records::ResourceConfig>& config,
                                std::string_view key) {
  std::vector<std::string> out;
  if (config == nullptr || !config->Config.has_value()) return out;
  auto it = config->Config->find(key);
  if (it == config->Config->end() || !it->second.is_list()) return out;
  for (const base::Value& v : it->second.AsList()) {
    if (v.is_string()) out.push_back(v.AsString());
  }
  return out;
}

// Puts `first_warning` ahead of the config's own warnings; an empty one adds nothing, which is
// what Validate relies on. For type "echo_thing" and warnings ["w"], ValidateResource returns
// "resource echo_thing", then "w".
plugin::ValidateResult ValidationOf(const std::shared_ptr<records::ResourceConfig>& config,
                                    std::string first_warning) {
  plugin::ValidateResult result;
  if (!first_warning.empty()) result.warnings.push_back(std::move(first_warning));
  for (std::string& w : ListOf(config, "warnings")) result.warnings.push_back(std::move(w));
  for (std::string& e : ListOf(config, "errors")) {
    result.errors.push_back(base::Status::Error(std::move(e)));
  }
  return result;
}

// One attribute per string key whose value differs from `state`.
std::shared_ptr<records::InstanceDiff> DiffOf(
    const records::InstanceState* state, const std::shared_ptr<records::ResourceConfig>& config) {
  if (config == nullptr || !config->Config.has_value()) return nullptr;
  auto diff = std::make_shared<records::InstanceDiff>();
  // Only config keys are visited, so an attribute that is in the state but no longer in the config
  // produces no entry.
  for (const auto& [key, value] : *config->Config) {
    if (!value.is_string()) continue;
    // Stays "" when the state lacks the key, so an absent attribute and an empty one compare
    // equal. State {a: "1"} with config {a: "2", b: ""} gives a single attribute, a from "1" to
    // "2".
    std::string old;
    if (state != nullptr && state->Attributes.has_value()) {
      auto it = state->Attributes->find(key);
      if (it != state->Attributes->end()) old = it->second;
    }
    if (old == value.AsString()) continue;
    auto attr = std::make_shared<ResourceAttrDiff>();
    attr->Old = old;
    attr->New = value.AsString();
    // The map is created at the first difference, so its presence after the loop tells whether
    // anything changed.
    if (!diff->Attributes.has_value()) diff->Attributes.emplace();
    (*diff->Attributes)[key] = std::move(attr);
  }
  if (!diff->Attributes.has_value()) return nullptr;
  if (state != nullptr) diff->Meta = state->Meta;
  return diff;
}

}  // namespace

// Takes and releases mu_ before the operation goes on. The mutex is not recursive, so operations
// must call this before they lock mu_ themselves.
void EchoProvider::Count(const char* operation) {
  std::lock_guard<std::mutex> lock(mu_);
  ++calls_[operation];
}

int EchoProvider::Calls(const std::string& operation) {
  std::lock_guard<std::mutex> lock(mu_);
  // Looks up with find so that asking about an operation that was not called adds no entry to the
  // map.
  auto it = calls_.find(operation);
  return it == calls_.end() ? 0 : it->second;
}

base::Status EchoProvider::Apply(std::shared_ptr<InstanceInfo> info,
                                 std::shared_ptr<InstanceState> state,
                                 std::shared_ptr<InstanceDiff> diff,
                                 std::shared_ptr<InstanceState>* new_state) {
  Count("Apply");
  // A destroy succeeds without touching *new_state; the caller sees no state because nothing was
  // assigned.
  if (diff != nullptr && diff->Destroy) return base::Status::OK();
  auto next = std::make_shared<InstanceState>(records::MergeDiff(state.get(), diff.get()));
  // An ID already in the merged state is kept. A new one for type "echo_thing" becomes
  // "echo_thing-1", and without info it is just "-1".
  if (next->ID.empty()) next->ID = (info == nullptr ? std::string() : info->Type) + "-1";
  *new_state = next;
  // Checked only after *new_state is assigned, so the caller gets the merged state together with
  // the error, like an apply that failed partway.
  if (diff != nullptr && diff->GetAttribute("fail").second) {
    return base::Status::Error("apply failed");
  }
  return base::Status::OK();
}

base::Status EchoProvider::Configure(std::shared_ptr<ResourceConfig> config) {
  Count("Configure");
  // Output and logging come before the "fail" check, so a failing Configure still produces them.
  // Write results are dropped, so a closed descriptor does not turn into a Configure error.
  if (const std::string out = StringOf(config, "stdout"); !out.empty()) (void)base::WriteAll(1, out);
  if (const std::string err = StringOf(config, "stderr"); !err.empty()) (void)base::WriteAll(2, err);
  if (const std::string line = StringOf(config, "log"); !line.empty()) {
    base::ProcessLogger().Log(line);
  }
  if (const std::string fail = StringOf(config, "fail"); !fail.empty()) {
    return base::Status::Error("configure failed: " + fail);
  }
  // Reached only on success: a failed Configure leaves the earlier name in place, while a
  // successful one without "name" resets it to "". The lock is taken this late so that no output
  // is written while holding it.
  std::lock_guard<std::mutex> lock(mu_);
  name_ = StringOf(config, "name");
  return base::Status::OK();
}

std::vector<plugin::DataSource> EchoProvider::DataSources() {
  Count("DataSources");
  return {plugin::DataSource{"echo_data"}};
}

base::Status EchoProvider::Diff(std::shared_ptr<InstanceInfo>, std::shared_ptr<InstanceState> state,
                                std::shared_ptr<ResourceConfig> config,
                                std::shared_ptr<InstanceDiff>* diff) {
  Count("Diff");
  // The barrier comes before the "fail" check, so a call that is going to fail still counts
  // towards releasing the others.
  if (config != nullptr && config->Config.has_value()) {
    auto it = config->Config->find("barrier");
    if (it != config->Config->end() && it->second.is_int()) {
      const int64_t n = it->second.AsInt();
      std::unique_lock<std::mutex> lock(mu_);
      // The count never goes down, not even after a timeout. With N = 2 the first call waits at 1
      // and the second raises it to 2 and releases both; a third call on the same provider makes
      // it 3 and passes at once.
      ++in_barrier_;
      // Wakes all waiters because each compares the count with its own N. Waiting releases mu_, so
      // further calls can enter meanwhile.
      cv_.notify_all();
      // Generous: the wait only ends early when the calls really overlap.
      const bool met =
          cv_.wait_for(lock, std::chrono::seconds(30), [&] { return in_barrier_ >= n; });
      if (!met) return base::Status::Error("barrier not reached");
    }
  }
  if (const std::string fail = StringOf(config, "fail"); !fail.empty()) {
    return base::Status::Error("diff failed: " + fail);
  }
  *diff = DiffOf(state.get(), config);
  return base::Status::OK();
}

base::Status EchoProvider::ImportState(std::shared_ptr<InstanceInfo> info, std::string id,
                                       std::vector<std::shared_ptr<InstanceState>>* states) {
  Count("ImportState");
  if (id.empty()) return base::Status::Error("import id required");
  size_t start = 0;
  // Splits at commas and keeps empty parts: "a,b" gives IDs "a" and "b", while "a," gives "a" and
  // "". States are appended to the vector without clearing it first.
  for (;;) {
    const size_t comma = id.find(',', start);
    auto s = std::make_shared<InstanceState>();
    s->ID = id.substr(start, comma == id.npos ? id.npos : comma - start);
    s->Attributes = records::StringMap{{"id", s->ID}};
    s->Ephemeral.Type = info == nullptr ? "" : info->Type;
    states->push_back(std::move(s));
    if (comma == id.npos) break;
    start = comma + 1;
  }
  return base::Status::OK();
}

base::Status EchoProvider::Input(plugin::UIInput& input, std::shared_ptr<ResourceConfig>,
                                 std::shared_ptr<ResourceConfig>* new_config) {
  Count("Input");
  plugin::InputOpts opts;
  opts.Id = "name";
  opts.Query = "Name?";
  opts.Description = "The name to use";
  opts.Default = "anonymous";
  base::Result<std::string> answer = input.Input(opts);
  // On this path *new_config is left unassigned. Otherwise the new config holds only the answer,
  // since the config passed in is ignored.
  if (!answer.ok()) return answer.status();
  auto config = std::make_shared<ResourceConfig>();
  config->Config = records::ValueMap{{"name", base::Value(*answer)}};
  *new_config = std::move(config);
  return base::Status::OK();
}

base::Status EchoProvider::ReadDataApply(std::shared_ptr<InstanceInfo> info,
                                         std::shared_ptr<InstanceDiff> diff,
                                         std::shared_ptr<InstanceState>* state) {
  Count("ReadDataApply");
  // Merging onto no state means the attributes come from the diff alone.
  auto s = std::make_shared<InstanceState>(records::MergeDiff(nullptr, diff.get()));
  s->ID = "data-" + (info == nullptr ? std::string() : info->Type);
  *state = std::move(s);
  return base::Status::OK();
}

base::Status EchoProvider::ReadDataDiff(std::shared_ptr<InstanceInfo>,
                                        std::shared_ptr<ResourceConfig> config,
                                        std::shared_ptr<InstanceDiff>* diff) {
  Count("ReadDataDiff");
  // There is no barrier here. With no prior state, DiffOf then reports each non-empty string key
  // with an empty old value.
  if (const std::string fail = StringOf(config, "fail"); !fail.empty()) {
    return base::Status::Error("read data diff failed: " + fail);
  }
  *diff = DiffOf(nullptr, config);
  return base::Status::OK();
}

base::Status EchoProvider::Refresh(std::shared_ptr<InstanceInfo>,
                                   std::shared_ptr<InstanceState> state,
                                   std::shared_ptr<InstanceState>* new_state) {
  Count("Refresh");
  // OK with *new_state untouched is how a vanished instance is reported, so a missing input state
  // and the ID "gone" look the same to the caller.
  if (state == nullptr || state->ID == "gone") return base::Status::OK();
  // Works on a deep copy so that the caller's state is not changed; the attribute map may be
  // absent and must exist before it is written to.
  auto next = std::make_shared<InstanceState>(state->DeepCopy());
  if (!next->Attributes.has_value()) next->Attributes.emplace();
  std::lock_guard<std::mutex> lock(mu_);
  (*next->Attributes)["configured_name"] = name_;
  *new_state = std::move(next);
  return base::Status::OK();
}

std::vector<plugin::ResourceType> EchoProvider::Resources() {
  Count("Resources");
  return {plugin::ResourceType{"echo_thing", true}, plugin::ResourceType{"echo_other", false}};
}

base::Status EchoProvider::Stop() {
  // Only counts the call; a Diff waiting at the barrier is not woken by it.
  Count("Stop");
  return base::Status::OK();
}

plugin::ValidateResult EchoProvider::Validate(std::shared_ptr<ResourceConfig> config) {
  Count("Validate");
  return ValidationOf(config, "");
}

plugin::ValidateResult EchoProvider::ValidateDataSource(std::string type,
                                                        std::shared_ptr<ResourceConfig> config) {
  Count("ValidateDataSource");
  return ValidationOf(config, "data source " + type);
}

plugin::ValidateResult EchoProvider::ValidateResource(std::string type,
                                                      std::shared_ptr<ResourceConfig> config) {
  Count("ValidateResource");
  return ValidationOf(config, "resource " + type);
}

}  // namespace host
