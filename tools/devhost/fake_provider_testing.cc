/*
 * Acts as an in-memory provider for devhost tests: it validates configuration, plans changes,
 * carries them out on objects held in a map and reads them back. Diff compares configuration with
 * the prior state and returns the planned changes; Apply turns such a diff into a new state and
 * updates objects_, which Refresh and ReadDataApply read later. Tests steer it through FailApply,
 * ExtraKeyOnceKnown, Forget and AddObject, and inspect copies of the recorded data. One mutex,
 * mu_, guards this shared state, and Apply gives it up while it sleeps or waits so that Stop can
 * get in.
 */
#include "fake_provider_testing.h"

#include <chrono>

#include "base/format.h"

namespace devhost {
namespace {

struct Attr {
  // When set, a change to the attribute makes Diff plan a new object instead of an update in
  // place.
  bool force_new = false;
};

const std::map<std::string, std::map<std::string, Attr>>& Schemas() {
  // The map is allocated once and never freed, so no destructor runs at exit and references into
  // it stay valid.
  static const auto* schemas = new std::map<std::string, std::map<std::string, Attr>>{
      {"fake_space", {{"name", {}}, {"slow", {}}, {"block", {}}}},
      {"fake_chart",
       {{"space_id", {true}}, {"name", {}}, {"label", {}}, {"slow", {}}, {"block", {}}}},
      {"fake_service", {{"type", {true}}, {"title", {}}, {"slow", {}}, {"block", {}}}},
  };
  return *schemas;
}

// The configured value of `key` as flat text, or nullopt when unset.
std::optional<std::string> ConfigText(const records::ResourceConfig& c, const std::string& key) {
  if (!c.Config) return std::nullopt;
  auto it = c.Config->find(key);
  if (it == c.Config->end()) return std::nullopt;
  const base::Value& v = it->second;
  // Ints and bools become text so that they compare with stored attributes, which are strings: 5
  // gives "5" and true gives "true". The unknown marker is a string too and passes through for
  // Change to spot.
  if (v.is_string()) return v.AsString();
  if (v.is_int()) return std::to_string(v.AsInt());
  if (v.is_bool()) return std::string(v.AsBool() ? "true" : "false");
  return v.GoString();
}

// Sorts the new value into three cases: nullopt marks the attribute removed, the unknown marker
// marks it computed, and other text goes into New. The first two leave New untouched, so a reader
// of the diff needs the flags as well.
std::shared_ptr<records::ResourceAttrDiff> Change(std::string old_value,
                                                  std::optional<std::string> new_value) {
  auto d = std::make_shared<records::ResourceAttrDiff>();
  d->Old = std::move(old_value);
  if (!new_value) {
    d->NewRemoved = true;
  } else if (*new_value == records::kUnknownValue) {
    d->NewComputed = true;
  } else {
    d->New = *new_value;
  }
  return d;
}

}  // namespace

FakeProvider::FakeProvider(waits::Clock* clock) : clock_(clock) {
  // A clock passed in is only borrowed and has to outlive the provider; with null, own_clock_
  // keeps the system clock alive while clock_ points at it.
  if (clock_ == nullptr) {
    own_clock_ = waits::SystemClock();
    clock_ = own_clock_.get();
  }
}

waits::Clock& FakeProvider::clock() { return *clock_; }

// Takes no lock and records no call, since it reads only the constant schema table.
base::Result<std::vector<ResourceTypeInfo>> FakeProvider::Resources() {
  std::vector<ResourceTypeInfo> out;
  for (const auto& [name, s] : Schemas()) out.push_back({name, true});
  return out;
}

base::Result<ValidationResult> FakeProvider::Validate(const records::ResourceConfig& config) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("Validate");
  ValidationResult r;
  // Problems in the configuration travel inside the ValidationResult; the call itself still
  // succeeds.
  if (!ConfigText(config, "email")) r.errors.push_back("email: required field is not set");
  if (ConfigText(config, "old_setting")) r.warnings.push_back("old_setting is deprecated");
  return r;
}

base::Result<ValidationResult> FakeProvider::ValidateResource(
    const std::string& type, const records::ResourceConfig& config) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("ValidateResource " + type);
  ValidationResult r;
  auto schema = Schemas().find(type);
  if (schema == Schemas().end()) {
    r.errors.push_back("Provider doesn't support resource: " + type);
    return r;
  }
  for (const auto& [k, v] : *config.Config) {
    if (schema->second.count(k) == 0)
      r.errors.push_back(base::Format(": invalid or unknown key: %s", k));  // as the schema engine
  }
  // The schema of fake_service has no name attribute, so that type is exempt.
  if (config.Config->count("name") == 0 && type != "fake_service") {
    r.errors.push_back("name: required field is not set");
  }
  return r;
}

base::Result<records::ResourceConfig> FakeProvider::Input(UserInput& ui,
                                                          const records::ResourceConfig& config) {
  {
    // The lock covers the log entry only, because a prompt can take long to answer and must not
    // hold up Stop.
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("Input");
  }
  records::ResourceConfig out = config;
  if (!ConfigText(config, "email")) {
    VD_ASSIGN_OR_RETURN(std::string answer,
                        ui.Input(InputOpts{"email", "provider.fake.email",
                                           "The email address for the account.", ""}));
    (*out.Config)["email"] = base::Value(answer);
  }
  if (!ConfigText(config, "token")) {
    VD_ASSIGN_OR_RETURN(std::string answer,
                        ui.Input(InputOpts{"token", "provider.fake.token",
                                           "The auth token for the account.", ""}));
    (*out.Config)["token"] = base::Value(answer);
  }
  return out;
}

base::Status FakeProvider::Configure(const records::ResourceConfig& config) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("Configure");
  configured_ = config;
  return base::Status::OK();
}

base::Result<std::unique_ptr<records::InstanceDiff>> FakeProvider::Diff(
    const records::InstanceInfo& info, const records::InstanceState* state,
    const records::ResourceConfig& config) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("Diff " + info.Id);
  // Recorded before the type check, so diff_configs also returns configurations whose Diff failed.
  diff_configs_[info.Id].push_back(config);
  auto schema = Schemas().find(info.Type);
  if (schema == Schemas().end()) {
    return base::Status::Error("unknown resource type: " + info.Type);
  }
  const base::StringMap empty;
  // A state with an empty ID counts as no object, and the diff is planned as a create.
  const bool exists = state != nullptr && !state->ID.empty();
  const base::StringMap& old = exists && state->Attributes ? *state->Attributes : empty;
  // Lists only attributes whose configured text differs from `against`. One absent on both sides
  // is skipped, and one present only in `against` becomes a removal. A missing old value counts as
  // "", so configuring "" where nothing is stored yields no change.
  auto compute = [&](const base::StringMap& against) {
    auto d = std::make_unique<records::InstanceDiff>();
    d->Attributes.emplace();
    for (const auto& [k, a] : schema->second) {
      auto it = against.find(k);
      const std::string before = it == against.end() ? "" : it->second;
      std::optional<std::string> now = ConfigText(config, k);
      if (!now && it == against.end()) continue;
      if (now && *now == before) continue;
      auto change = Change(before, now);
      change->RequiresNew = a.force_new && (now.has_value() || it != against.end());
      d->Attributes->emplace(k, change);
    }
    return d;
  };
  std::unique_ptr<records::InstanceDiff> d = compute(old);
  // Take a chart stored with space_id "1" and name "a", now configured with space_id "2" and the
  // same name. The first pass lists space_id alone; the second, against nothing, lists name too,
  // and the loop puts the old values "1" and "a" back.
  if (exists && d->RequiresNew()) {
    // A replacement lists the whole new object, old values kept.
    std::unique_ptr<records::InstanceDiff> full = compute(empty);
    for (auto& [k, a] : *full->Attributes) {
      auto it = old.find(k);
      a->Old = it == old.end() ? "" : it->second;
      auto planned = d->Attributes->find(k);
      a->RequiresNew = planned != d->Attributes->end() && planned->second->RequiresNew;
    }
    // emplace leaves existing keys alone, so this adds just what the second pass skipped:
    // attributes dropped from the configuration, which d holds as removals.
    for (auto& [k, a] : *d->Attributes) full->Attributes->emplace(k, a);
    d = std::move(full);
  }
  // Apply picks the ID of a new object, so here it can only be planned as unknown. An update keeps
  // its ID and lists no change for it.
  if (!exists || d->RequiresNew()) {
    auto id = Change(exists ? old.count("id") ? old.at("id") : "" : "",
                     std::string(records::kUnknownValue));
    d->Attributes->emplace("id", id);
  }
  // A plan made while some values are unknown lacks the extra key; a later one with all values
  // known has it.
  const bool all_known = config.ComputedKeys.empty();
  if (all_known && extra_key_.count(info.Id) != 0) {
    d->Attributes->emplace("surprise", Change("", std::string("x")));
  }
  bool changes = false;
  for (const auto& [k, a] : *d->Attributes) changes = changes || (k != "id" || !exists);
  // A null diff means there is nothing to do. That happens only for an existing object, as a
  // create carries at least the id.
  if (!changes || d->Attributes->empty()) return std::unique_ptr<records::InstanceDiff>();
  d->Meta =
      base::ValueMap{{"e2bfb730-ecaa-11e6-8f88-34363bc7c4c0",
                      base::Value(base::ValueMap{
                          {"create", base::Value::Integer(60000000000, base::NumTag::kInt64)}})}};
  return d;
}

StateResult FakeProvider::Apply(const records::InstanceInfo& info,
                                const records::InstanceState* state,
                                const records::InstanceDiff& diff) {
  std::unique_lock<std::mutex> lock(mu_);
  calls_.push_back((diff.Destroy && !diff.RequiresNew() ? "Destroy " : "Apply ") + info.Id);
  const bool exists = state != nullptr && !state->ID.empty();
  // The planned value wins over the stored one. A destroy whose diff does not list the key falls
  // back to the state, so an object stored with "slow" is slow to destroy too.
  auto read = [&](const std::string& key) -> std::string {
    auto [d, found] = diff.GetAttribute(key);
    if (found && d) return d->New;
    if (exists && state->Attributes && state->Attributes->count(key)) {
      return state->Attributes->at(key);
    }
    return "";
  };
  if (!read("slow").empty()) {
    const auto seconds = std::stoi(read("slow"));
    // Other calls may run during the sleep and change objects_, so nothing looked up in the maps
    // may be carried across this gap.
    lock.unlock();
    clock().SleepFor(std::chrono::seconds(seconds));
    lock.lock();
  }
  if (read("block") == "true" || read("block") == "1") {
    // The wait releases mu_, which lets Stop take it and set the flag. The flag is not reset, so
    // after a Stop later blocked applies come through at once.
    cv_.wait(lock, [&] { return stopped_; });
    // Interrupted: the object was made anyway, as a real create that set
    // its ID before the wait would report it.
    records::InstanceState s = records::MergeDiff(state, &diff);
    s.ID = std::to_string(next_id_++);
    (*s.Attributes)["id"] = s.ID;
    objects_[s.ID] = *s.Attributes;
    object_types_[s.ID] = info.Type;
    return StateResult{std::make_unique<records::InstanceState>(s),
                       base::Status::Error("interrupted while waiting for the object")};
  }
  if (diff.Destroy && !diff.RequiresNew()) {
    if (auto failure = failures_.find(info.Id); failure != failures_.end()) {
      // The message is copied first because erase destroys the entry. Erasing makes the failure a
      // one-off: the next destroy can succeed, and until then the object stays in objects_.
      const std::string message = failure->second.message;
      failures_.erase(failure);
      return StateResult{std::make_unique<records::InstanceState>(*state),
                         base::Status::Error(message)};
    }
    // The object_types_ entry stays behind; reads also need an entry in objects_, and next_id_
    // moves on to a new number each time.
    if (exists) objects_.erase(state->ID);
    return StateResult{nullptr, base::Status::OK()};
  }
  // The old object goes before the failure check, so a replacement that then fails has already
  // lost it.
  if (exists && diff.RequiresNew()) objects_.erase(state->ID);
  const bool create = !exists || diff.RequiresNew();
  // A create merges onto no state, so the replaced object's state is not an input. With next_id_
  // at 4, replacing object "3" yields "4", while an update keeps "3".
  records::InstanceState s = records::MergeDiff(create ? nullptr : state, &diff);
  s.ID = create ? std::to_string(next_id_++) : state->ID;
  (*s.Attributes)["id"] = s.ID;
  s.Meta = diff.Meta;
  auto failure = failures_.find(info.Id);
  if (failure != failures_.end()) {
    Failure f = failure->second;
    failures_.erase(failure);
    // Without keep_object nothing new is stored: a failed create returns no state, and a failed
    // update returns the state it was given.
    if (!f.keep_object) {
      if (create) return StateResult{nullptr, base::Status::Error(f.message)};
      return StateResult{std::make_unique<records::InstanceState>(*state),
                         base::Status::Error(f.message)};
    }
    // The object is stored and its state returned along with the error, so the caller has to
    // handle both.
    objects_[s.ID] = *s.Attributes;
    object_types_[s.ID] = info.Type;
    return StateResult{std::make_unique<records::InstanceState>(s), base::Status::Error(f.message)};
  }
  objects_[s.ID] = *s.Attributes;
  object_types_[s.ID] = info.Type;
  return StateResult{std::make_unique<records::InstanceState>(s), base::Status::OK()};
}

StateResult FakeProvider::Refresh(const records::InstanceInfo& info,
                                  const records::InstanceState& state) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("Refresh " + info.Id);
  auto it = objects_.find(state.ID);
  auto type = object_types_.find(state.ID);
  // An ID that belongs to another type counts as not found, for example a space's ID imported as a
  // fake_chart.
  if (type != object_types_.end() && type->second != info.Type) it = objects_.end();
  // No state with an OK status reports that the object is gone, which is not an error.
  if (it == objects_.end()) return StateResult{nullptr, base::Status::OK()};
  auto s = std::make_unique<records::InstanceState>(state);
  s->Attributes = it->second;
  s->Tainted = false;  // as the schema engine: refresh does not carry the mark
  return StateResult{std::move(s), base::Status::OK()};
}

base::Status FakeProvider::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("Stop");
  // Set under mu_, so an Apply about to wait either sees the flag or is already waiting when the
  // notification comes.
  stopped_ = true;
  cv_.notify_all();
  return base::Status::OK();
}

base::Result<std::vector<records::InstanceState>> FakeProvider::ImportState(
    const records::InstanceInfo& info, const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("ImportState " + info.Id + " " + id);
  if (Schemas().count(info.Type) == 0)
    return base::Status::Error("unknown resource type: " + info.Type);
  // As the schema engine: the import sets the ID only; the refresh reads the rest.
  records::InstanceState s;
  // The ID is not looked up here, so importing one that does not exist succeeds, and the Refresh
  // after it returns no state.
  s.ID = id;
  s.Init();
  (*s.Attributes)["id"] = id;
  std::vector<records::InstanceState> out;
  out.push_back(std::move(s));
  return out;
}

base::Result<std::vector<std::string>> FakeProvider::DataSources() {
  return std::vector<std::string>{"fake_space"};
}

base::Result<ValidationResult> FakeProvider::ValidateDataSource(
    const std::string& type, const records::ResourceConfig& config) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("ValidateDataSource " + type);
  ValidationResult r;
  if (type != "fake_space") {
    r.errors.push_back("Provider doesn't support data source: " + type);
    return r;
  }
  for (const auto& [k, v] : *config.Config) {
    if (k != "name") r.errors.push_back(base::Format(": invalid or unknown key: %s", k));
  }
  if (config.Config->count("name") == 0) r.errors.push_back("name: required field is not set");
  return r;
}

base::Result<std::unique_ptr<records::InstanceDiff>> FakeProvider::ReadDataDiff(
    const records::InstanceInfo& info, const records::ResourceConfig& config) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("ReadDataDiff " + info.Id);
  if (info.Type != "fake_space") return base::Status::Error("unknown data source: " + info.Type);
  auto d = std::make_unique<records::InstanceDiff>();
  d->Attributes.emplace();
  // There is no prior state to compare with: the old values are empty, and the id stays unknown
  // until ReadDataApply finds the object.
  d->Attributes->emplace("id", Change("", std::string(records::kUnknownValue)));
  d->Attributes->emplace("name", Change("", ConfigText(config, "name")));
  return d;
}

StateResult FakeProvider::ReadDataApply(const records::InstanceInfo& info,
                                        const records::InstanceDiff& diff) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("ReadDataApply " + info.Id);
  auto [name, found] = diff.GetAttribute("name");
  const std::string wanted = found && name ? name->New : "";
  // The first match wins, in text order of the IDs: if spaces "2" and "10" share a name, "10" is
  // returned.
  for (const auto& [id, attrs] : objects_) {
    auto type = object_types_.find(id);
    auto n = attrs.find("name");
    if (type == object_types_.end() || type->second != "fake_space" || n == attrs.end() ||
        n->second != wanted) {
      continue;
    }
    auto s = std::make_unique<records::InstanceState>();
    s->ID = id;
    s->Attributes = base::StringMap{{"id", id}, {"name", n->second}};
    return StateResult{std::move(s), base::Status::OK()};
  }
  return StateResult{nullptr, base::Status::Error(base::Format("no space is named %q", wanted))};
}

std::string FakeProvider::AddObject(const std::string& type, base::StringMap attributes) {
  std::lock_guard<std::mutex> lock(mu_);
  // Shares the counter with Apply so that IDs cannot collide; an "id" supplied by the caller is
  // overwritten.
  const std::string id = std::to_string(next_id_++);
  attributes["id"] = id;
  objects_[id] = std::move(attributes);
  object_types_[id] = type;
  return id;
}

void FakeProvider::FailApply(const std::string& address, const std::string& message,
                             bool keep_object) {
  std::lock_guard<std::mutex> lock(mu_);
  // A second call for the same address replaces the pending failure, so failures do not queue up.
  failures_[address] = Failure{message, keep_object};
}

void FakeProvider::ExtraKeyOnceKnown(const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  // Unlike a planned failure this is not used up: each later Diff of the address with all values
  // known adds the key.
  extra_key_.insert(address);
}

void FakeProvider::Forget(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  objects_.erase(id);
}

std::vector<std::string> FakeProvider::Calls() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::map<std::string, base::StringMap> FakeProvider::Objects() {
  std::lock_guard<std::mutex> lock(mu_);
  return objects_;
}

records::ResourceConfig FakeProvider::configured() {
  std::lock_guard<std::mutex> lock(mu_);
  return configured_;
}

std::vector<records::ResourceConfig> FakeProvider::diff_configs(const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  return diff_configs_[address];
}

bool FakeProvider::stopped() {
  std::lock_guard<std::mutex> lock(mu_);
  return stopped_;
}

}  // namespace devhost
