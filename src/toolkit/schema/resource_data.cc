/*
 * Holds one instance while a resource function works on it, and turns the outcome into a new
 * state. Reads go through up to four levels stacked as state, config, diff and set, where a higher
 * level lies over the lower ones; writes go to the set level alone, so the input records stay
 * unchanged. Init builds the readers and the new state's ID and ephemeral part on first use, and
 * methods that touch them call it first. State() reads the schema's fields back through the levels
 * and flattens them into attributes. A failed read throws on the thread that made the object and
 * answers an empty result on others.
 */
#include "toolkit/schema/resource_data.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/log.h"
#include "toolkit/schema/field_reader.h"
#include "toolkit/schema/field_reader_config.h"
#include "toolkit/schema/field_reader_diff.h"
#include "toolkit/schema/field_reader_map.h"
#include "toolkit/schema/field_reader_multi.h"
#include "toolkit/schema/field_writer.h"

namespace schema {

// The level readers and the set level's writer, built once by init().
struct FieldReaders {
  // Declared before multi because the set level's reader points into this writer's map; members
  // are destroyed in reverse order, so the reader goes first.
  std::unique_ptr<MapFieldWriter> set_writer;
  std::unique_ptr<MultiLevelFieldReader> multi;
};

namespace {

constexpr char kLevelState[] = "state";
constexpr char kLevelConfig[] = "config";
constexpr char kLevelDiff[] = "diff";
constexpr char kLevelSet[] = "set";

// A schema field that asks State() to keep raw keys written outside the
// schema (UnsafeSetFieldRaw).
constexpr char kDynamicAttributes[] = "__has_dynamic_attributes";

// Masks off the exact flag, then tests from the highest level down, so config combined with exact
// still gives "config". The order of the tests matters, since a higher source also passes the
// lower comparisons.
const char* LevelName(GetSource source) {
  const int level = source & kGetSourceLevelMask;
  if (level >= kGetSourceSet) return kLevelSet;
  if (level >= kGetSourceDiff) return kLevelDiff;
  if (level >= kGetSourceConfig) return kLevelConfig;
  return kLevelState;
}

}  // namespace

std::string String(GetSource s) {
  switch (s) {
    case kGetSourceState:
      return "getSourceState";
    case kGetSourceConfig:
      return "getSourceConfig";
    case kGetSourceDiff:
      return "getSourceDiff";
    case kGetSourceSet:
      return "getSourceSet";
    case kGetSourceLevelMask:
      return "getSourceLevelMask";
    case kGetSourceExact:
      return "getSourceExact";
  }
  // Combined values, such as config with the exact flag, have no case of their own and are printed
  // as a number.
  return base::Format("getSource(%d)", static_cast<int>(s));
}

base::Status UnexpectedFailure(const std::exception& e) {
  return base::Status::Error(base::Format("unexpected failure in the provider: %s", e.what()));
}

// The schema is a plain pointer and must outlive this object, while the three records are kept
// alive by shared ownership and may be null. The constructing thread becomes the owner, which
// decides how ReadFailed reports.
ResourceData::ResourceData(const SchemaMap* schema,
                           std::shared_ptr<const records::InstanceState> state,
                           std::shared_ptr<const records::ResourceConfig> config,
                           std::shared_ptr<const records::InstanceDiff> diff)
    : schema_(schema),
      state_(std::move(state)),
      config_(std::move(config)),
      diff_(std::move(diff)),
      owner_(std::this_thread::get_id()) {}

ResourceData::~ResourceData() = default;

// Const, because the getters need it too. Threads that arrive together wait until the first has
// finished, and later calls cost little.
void ResourceData::Init() const {
  std::call_once(once_, [this] {
    // Only the ID and the ephemeral part of the new state live here (the
    // attributes are assembled by State()), so only they are copied.
    new_state_ = std::make_unique<records::InstanceState>();
    if (state_ != nullptr) {
      // The record's lock is held while its ID and ephemeral part are copied, so the two belong
      // together.
      std::lock_guard<const records::RecordLock> hold(state_->lock);
      new_state_->ID = state_->ID;
      new_state_->Ephemeral = state_->Ephemeral;
    }
    auto readers = std::make_unique<FieldReaders>();
    readers->set_writer = std::make_unique<MapFieldWriter>(schema_);

    MultiLevelFieldReader::ReaderMap levels;
    if (state_ != nullptr) {
      const base::StringMap* attrs = state_->Attributes ? &*state_->Attributes : nullptr;
      levels[kLevelState] = std::make_shared<MapFieldReader>(
          std::make_shared<BasicMapReader>(attrs, MapChanges::kNever), schema_);
    }
    // A missing record gets no entry in levels at all. The full list of names is still passed
    // below, so a data over the schema alone works with just the set level.
    if (config_ != nullptr) {
      levels[kLevelConfig] = std::make_shared<ConfigFieldReader>(config_.get(), schema_);
    }
    if (diff_ != nullptr) {
      // The diff lies over state and configuration merged.
      auto under = std::make_shared<MultiLevelFieldReader>(
          std::vector<std::string>{kLevelState, kLevelConfig}, levels);
      // The source beneath was built before the diff level joined the map, so it resolves to state
      // and configuration and can't lead back to the diff.
      auto diff_reader = std::make_shared<DiffFieldReader>(diff_.get(), under, schema_);
      diff_reader->SourceSharesSchema = true;  // every level reads under schema_
      levels[kLevelDiff] = std::move(diff_reader);
    }
    // Reads the writer's live map, not a copy, so a value stored by Set is seen by the next Get.
    // Unlike the state level, it isn't marked as never changing.
    levels[kLevelSet] = std::make_shared<MapFieldReader>(
        std::make_shared<BasicMapReader>(&readers->set_writer->Map()), schema_);
    // Listed from lowest to highest, which is the order in which a merge lays one level over
    // another.
    readers->multi = std::make_unique<MultiLevelFieldReader>(
        std::vector<std::string>{kLevelState, kLevelConfig, kLevelDiff, kLevelSet},
        std::move(levels));
    readers_ = std::move(readers);
  });
}

// Keeps the first error for Err() but counts every failure. The lock is released before the throw.
// On other threads it returns, and the caller goes on with an empty result.
void ResourceData::ReadFailed(const base::Status& error) {
  {
    std::lock_guard<std::mutex> hold(err_mu_);
    if (err_.ok()) err_ = error;
    ++failures_;
  }
  if (std::this_thread::get_id() == owner_) throw ReadAbort(error);
}

// A running count lets State() notice a new failure even when err_ already holds an older one.
uint64_t ResourceData::failures() const {
  std::lock_guard<std::mutex> hold(err_mu_);
  return failures_;
}

base::Status ResourceData::Err() const {
  std::lock_guard<std::mutex> hold(err_mu_);
  return err_;
}

GetResult ResourceData::GetAt(std::vector<std::string>& address, GetSource source) {
  // Every level reads under schema_, so the address is resolved once here.
  SchemaChain chain;
  const bool valid = ResolveAddress(address, *schema_, &chain);
  return GetResolved(address, source, valid ? &chain : nullptr);
}

// The exact flag reads the named level alone, otherwise the levels up to it are merged. A null
// resolved means that the address doesn't fit the schema; the result then carries no schema and no
// zero value.
GetResult ResourceData::GetResolved(const std::vector<std::string>& address, GetSource source,
                                    const SchemaChain* resolved) {
  Init();
  const char* level = LevelName(source);
  const bool valid = resolved != nullptr;
  base::Result<FieldReadResult> read =
      (source & kGetSourceExact) != 0 ? readers_->multi->ReadFieldExact(address, level, resolved)
                                     : readers_->multi->ReadFieldMerge(address, level, resolved);
  static const FieldReadResult kNothing;
  if (!read.ok()) {
    ReadFailed(read.status());
    read = kNothing;  // what another thread answers after a failure
  }
  FieldReadResult& r = *read;
  GetResult out;
  // An absent value becomes the zero value of its type, so callers needn't test for absence. The
  // exists flag stays as read and still tells an unset field from a stored zero.
  if (valid) {
    out.schema = resolved->back().owned();
    if (r.value.is_absent()) r.value = r.ValueOrZero(*out.schema);
  }
  out.value = std::move(r.value);
  out.value_processed = std::move(r.value_processed);
  out.computed = r.computed;
  out.exists = r.exists;
  return out;
}

GetResult ResourceData::GetRaw(std::string_view key, GetSource source) {
  Address address = SplitAddress(key);
  return GetAt(address, source);
}

std::pair<GetResult, GetResult> ResourceData::GetChangeFrom(std::string_view key, GetSource old_source,
                                                        GetSource new_source) {
  GetResult o = GetRaw(key, old_source);
  GetResult n = GetRaw(key, new_source);
  return {std::move(o), std::move(n)};
}

ResourceData::DiffChange ResourceData::DiffChangeAt(std::string_view key) {
  // As GetChangeFrom, with the key split once for both reads (into the
  // storage of the previous call's key).
  Address& address = diff_address_;
  // Reusing diff_address_ saves an allocation per key but means that two threads must not run this
  // on the same object at once.
  SplitAddressInto(key, &address);
  SchemaChain chain;
  const SchemaChain* resolved = ResolveAddress(address, *schema_, &chain) ? &chain : nullptr;
  GetResult o = GetResolved(address, kGetSourceState, resolved);
  GetResult n =
      GetResolved(address, static_cast<GetSource>(kGetSourceConfig | kGetSourceExact), resolved);
  // A side that doesn't exist stays absent instead of taking the type's zero. A field stored as
  // "a" and missing from the configuration thus compares "a" with absent and counts as changed.
  DiffChange c;
  if (o.exists) c.old_value = std::move(o.value);
  if (n.exists) c.new_value = std::move(n.value);
  c.changed = !c.old_value.Equal(c.new_value);
  c.computed = n.computed;
  return c;
}

// The flag means set to something other than zero: a number configured as 0 gives 0 and false. A
// computed value also gives false, as it isn't known yet. The value is returned either way.
std::pair<base::Value, bool> ResourceData::GetOk(std::string_view key) {
  GetResult r = GetRaw(key, kGetSourceSet);
  bool exists = r.exists && !r.computed;
  if (exists && r.schema != nullptr) {
    // Set to its type's zero value counts as not set (a Set compares by its
    // own equality through Value::Equal).
    exists = !r.value.Equal(Zero(r.schema->type));
  }
  return {std::move(r.value), exists};
}

base::Value ResourceData::Get(std::string_view key) { return GetOk(key).first; }

// Compares the prior state with the planned values, so values written by Set during the call don't
// show up here or in HasChange.
std::pair<base::Value, base::Value> ResourceData::GetChange(std::string_view key) {
  auto [o, n] = GetChangeFrom(key, kGetSourceState, kGetSourceDiff);
  return {std::move(o.value), std::move(n.value)};
}

bool ResourceData::HasChange(std::string_view key) {
  auto [o, n] = GetChange(key);
  return !o.Equal(n);
}

// Id and ConnInfo initialise: the new state starts with the prior one's ID
// and ephemeral part, so the answers are the same, and the once-guard makes reading
// new_state_ safe while another thread's first Set builds it.
std::string ResourceData::Id() const {
  Init();
  return new_state_->ID;
}

std::optional<base::StringMap> ResourceData::ConnInfo() const {
  Init();
  return new_state_->Ephemeral.ConnInfo;
}

// Looks for the operation's own timeout, then the configured default, then the built-in one. The
// key is lowered first, so "Create" and "create" find the same entry.
Duration ResourceData::Timeout(std::string_view key) const {
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!timeouts_) return kDefaultOperationTimeout;
  // The default key skips the entry lookup and goes straight to the default below.
  const std::optional<Duration>* entry =
      lower == kTimeoutDefault ? nullptr : timeouts_->Entry(lower);
  if (entry != nullptr && entry->has_value()) return **entry;
  if (timeouts_->default_timeout) return *timeouts_->default_timeout;
  return kDefaultOperationTimeout;
}

base::Status ResourceData::Set(std::string_view key, const base::Value& value) {
  Init();
  return readers_->set_writer->WriteField(SplitAddress(key), value);
}

base::Status ResourceData::Set(std::string_view key, const std::vector<std::string>& value) {
  base::ValueList list;
  list.reserve(value.size());
  for (const std::string& s : value) list.emplace_back(s);
  return Set(key, base::Value(std::move(list)));
}

void ResourceData::SetId(std::string id) {
  Init();
  new_state_->ID = std::move(id);
}

void ResourceData::SetConnInfo(base::StringMap info) {
  Init();
  new_state_->Ephemeral.ConnInfo = std::move(info);
}

void ResourceData::SetType(std::string type) {
  Init();
  new_state_->Ephemeral.Type = std::move(type);
}

void ResourceData::Partial(bool on) {
  partial_ = on;
  if (on) {
    // Switching partial mode on twice keeps the keys recorded so far; switching it off drops them.
    if (!partial_map_) partial_map_.emplace();
  } else {
    partial_map_.reset();
  }
}

void ResourceData::SetPartial(std::string_view key) {
  // The map exists only while partial mode is on, so the test also guards the dereference. Outside
  // partial mode the call does nothing.
  if (partial_) partial_map_->emplace(key);
}

void ResourceData::UnsafeSetFieldRaw(std::string_view key, std::string text) {
  Init();
  readers_->set_writer->UnsafeWriteField(std::string(key), text);
}

// Answers null when the instance has no ID, when a read fails on a thread other than the owner, or
// when the values can't be written under the schema. On the owner thread a failed read throws out
// of here.
std::unique_ptr<records::InstanceState> ResourceData::State() {
  auto result = std::make_unique<records::InstanceState>();
  result->ID = Id();
  result->Meta = meta_;
  if (result->ID.empty()) return nullptr;

  if (timeouts_) {
    // A timeout that can't be encoded is logged and the state still returned, because losing the
    // state would lose track of a real object.
    if (base::Status err = timeouts_->StateEncode(*result); !err.ok()) {
      base::ProcessLogger().Logf(base::LogLevel::kErr,
                                 "Error encoding Timeout meta to Instance State: %s", err);
    }
  }
  const bool dynamic = schema_->find(kDynamicAttributes) != schema_->end();
  if (dynamic)
    base::ProcessLogger().Logf(base::LogLevel::kInfo, "Resource %s has dynamic attributes",
                               result->ID);

  // Every known field, each from the level partial mode allows.
  const uint64_t failures_before = failures();
  base::ValueMap raw;
  for (const auto& [name, s] : *schema_) {
    GetSource source = kGetSourceSet;
    // In partial mode a field not named by SetPartial falls back to its prior value. After an
    // update that fails halfway, only the fields reported as done take their new values.
    if (partial_ && partial_map_->find(name) == partial_map_->end()) source = kGetSourceState;
    Address address{name};
    GetResult r = GetAt(address, source);
    // Values still computed are left out, since an unknown must not be stored as if it were a
    // result.
    if (r.exists && !r.computed) {
      raw.emplace(
          name, r.value_processed.is_absent() ? std::move(r.value) : std::move(r.value_processed));
    }
  }
  // Compares counts instead of asking Err(), so a failure before this call doesn't suppress the
  // state.
  if (failures() != failures_before) return nullptr;

  // A fresh writer flattens the merged values in one go, so the attributes come from the result as
  // a whole and not from the pieces written by Set.
  MapFieldWriter writer(schema_);
  if (!writer.WriteField(Address{}, base::Value(std::move(raw))).ok()) return nullptr;
  base::StringMap attrs = std::move(writer.Map());

  if (dynamic) {
    // emplace doesn't overwrite, so a key already produced from the schema wins over the same key
    // written raw.
    for (const auto& [k, v] : readers_->set_writer->Map()) attrs.emplace(k, v);
  }
  result->Ephemeral = new_state_->Ephemeral;

  // The removal marker of a map never reaches the state.
  for (const auto& [name, s] : *schema_) {
    if (s->type != kTypeMap) continue;
    auto it = attrs.find(name);
    // The marker is an empty value under the map's bare name; the map's other keys are left alone.
    if (it != attrs.end() && it->second.empty()) attrs.erase(it);
  }
  // Written after the fields, so the instance's ID replaces whatever a schema field called id
  // produced.
  attrs["id"] = result->ID;
  result->Attributes = std::move(attrs);
  // The taint mark is carried over from the prior state; a new instance starts without it.
  result->Tainted = state_ != nullptr && state_->Tainted;
  return result;
}

}  // namespace schema
