/*
 * Moves operation timeouts between the user's configuration, the declared entries and the Meta of
 * diffs and states. ConfigDecode copies the declaration first and then overlays the block, because
 * an entry that holds a value is what marks a key as configurable. The encoders share Encoded,
 * which turns the entries into a map of nanosecond counts, and the decoders share Decode, which
 * reads that map back through DefaultTimeout. Errors in block entries are returned to the caller,
 * while malformed stored data is skipped or read as zero.
 */
#include "toolkit/schema/timeout.h"

#include <cmath>
#include <string>
#include <utility>

#include "base/duration.h"
#include "base/format.h"
#include "base/log.h"

namespace schema {

// Reuses the const lookup; casting the const away is allowed because this overload runs only on a
// non-const object.
std::optional<Duration>* ResourceTimeout::Entry(std::string_view key) {
  return const_cast<std::optional<Duration>*>(std::as_const(*this).Entry(key));
}

const std::optional<Duration>* ResourceTimeout::Entry(std::string_view key) const {
  if (key == kTimeoutCreate) return &create_timeout;
  if (key == kTimeoutRead) return &read_timeout;
  if (key == kTimeoutUpdate) return &update_timeout;
  if (key == kTimeoutDelete) return &delete_timeout;
  if (key == kTimeoutDefault) return &default_timeout;
  return nullptr;
}

namespace {

// One entry of a timeouts block: the key must be a timeout key, the value a
// duration text, and the type must declare the entry.
base::Status ApplyBlockEntry(ResourceTimeout& t, const std::string& key, const base::Value& value) {
  std::optional<Duration>* entry = t.Entry(key);
  if (entry == nullptr) {
    return base::Status::Error(
        base::Format("Unsupported Timeout configuration key found (%s)", key));
  }
  if (!value.is_string()) {
    return base::Status::Error(
        base::Format("Error parsing Timeout for (%s): expected a duration text such as "
                     "\"10m\", got %s",
                     key, value.TypeName()));
  }
  base::Result<int64_t> parsed = base::ParseDuration(value.AsString());
  if (!parsed.ok()) {
    return base::Status::Error(
        base::Format("Error parsing Timeout for (%s): %s", key, parsed.status()));
  }
  // Comes after the parse, so a bad duration under an undeclared key reports the parse error. A
  // declared default does not open the other keys: with only create and default set, "update" ends
  // here.
  if (!entry->has_value()) {
    return base::Status::Error(base::Format("Timeout Key (%s) is not supported", key));
  }
  *entry = Duration(*parsed);
  return base::Status::OK();
}

template <class M>
base::Status ApplyBlockMap(ResourceTimeout& t, const M& m) {
  for (const auto& [key, value] : m) {
    // The first bad entry ends the decode; entries applied before it stay changed in t.
    VD_RETURN_IF_ERROR(ApplyBlockEntry(t, key, base::Value(value)));
  }
  return base::Status::OK();
}

bool IsMap(const base::Value& v) { return v.is_map() || v.is_string_map(); }

}  // namespace

base::Status ResourceTimeout::ConfigDecode(const ResourceTimeout* declared,
                                           const records::ResourceConfig* config) {
  // With no declaration the record keeps the entries it already had, and those decide which keys
  // the block may set.
  if (declared != nullptr) *this = *declared;
  if (config == nullptr || !config->Config) return base::Status::OK();
  auto it = config->Config->find(kTimeoutsConfigKey);
  if (it == config->Config->end()) return base::Status::OK();
  const base::Value& raw = it->second;

  // The block arrives as a list of maps (one per block written); a list of
  // values that are all maps is the same thing in another container.
  bool list_of_maps = raw.is_map_list();
  if (raw.is_list()) {
    list_of_maps = true;
    // An empty list stays true here and then applies nothing, so it gives no warning.
    for (const base::Value& e : raw.AsList()) list_of_maps = list_of_maps && IsMap(e);
  }
  if (!list_of_maps) {
    base::ProcessLogger().Log(base::LogLevel::kWarn,
                              "Invalid Timeout structure found, skipping timeouts");
    return base::Status::OK();
  }
  if (raw.is_map_list()) {
    // Blocks apply in list order, so a key repeated in a later block overwrites the earlier value.
    for (const base::ValueMap& m : raw.AsMapList()) VD_RETURN_IF_ERROR(ApplyBlockMap(*this, m));
    return base::Status::OK();
  }
  for (const base::Value& e : raw.AsList()) {
    if (e.is_map()) {
      VD_RETURN_IF_ERROR(ApplyBlockMap(*this, e.AsMap()));
    } else {
      VD_RETURN_IF_ERROR(ApplyBlockMap(*this, e.AsStringMap()));
    }
  }
  return base::Status::OK();
}

base::Value ResourceTimeout::Encoded() const {
  base::ValueMap m;
  for (std::string_view key : kTimeoutKeys) {
    const std::optional<Duration>& e = *Entry(key);
    if (e) m.emplace(std::string(key), base::Value::Integer(e->count(), base::NumTag::kInt64));
  }
  if (default_timeout) {
    // With create at 10 minutes and default at 20, create keeps 10 while read, update and delete
    // get 20. Since these are stored as ordinary entries, a later decode sets all five.
    for (std::string_view key : kTimeoutKeys) {
      // emplace keeps an entry that is already there.
      m.emplace(std::string(key),
                base::Value::Integer(default_timeout->count(), base::NumTag::kInt64));
    }
  }
  if (m.empty()) return base::Value();
  return base::Value(std::move(m));
}

base::Status ResourceTimeout::DiffEncode(records::InstanceDiff& diff) const {
  base::Value enc = Encoded();
  if (enc.is_absent()) return base::Status::OK();
  if (!diff.Meta) diff.Meta.emplace();
  (*diff.Meta)[kTimeoutKey] = std::move(enc);
  return base::Status::OK();
}

base::Status ResourceTimeout::StateEncode(records::InstanceState& state) const {
  base::Value enc = Encoded();
  if (enc.is_absent()) return base::Status::OK();
  // Meta may already hold other keys, such as a schema version, so it is created only when missing
  // and just one key is written.
  if (!state.Meta) state.Meta.emplace();
  (*state.Meta)[kTimeoutKey] = std::move(enc);
  return base::Status::OK();
}

void ResourceTimeout::Decode(const std::optional<base::ValueMap>& meta) {
  if (!meta) return;
  auto it = meta->find(kTimeoutKey);
  if (it == meta->end()) return;
  // A stored entry that is not a map is left alone, as if it were missing:
  // the stored state must never stop the call.
  const base::Value& raw = it->second;
  if (!raw.is_map()) return;
  for (std::string_view key : kTimeoutKeys) {
    auto e = raw.AsMap().find(key);
    // Entry cannot return null here, as the keys come from kTimeoutKeys. A stored value of an
    // unusable type sets the entry to zero instead of leaving it alone.
    if (e != raw.AsMap().end()) *Entry(key) = DefaultTimeout(e->second);
  }
}

base::Status ResourceTimeout::DiffDecode(const records::InstanceDiff& diff) {
  Decode(diff.Meta);
  return base::Status::OK();
}

base::Status ResourceTimeout::StateDecode(const records::InstanceState& state) {
  Decode(state.Meta);
  return base::Status::OK();
}

Duration DefaultTimeout(const base::Value& value) {
  if (value.is_int()) {
    if (base::IsUnsignedTag(value.num_tag())) {
      uint64_t u = value.AsUint();
      // A count above INT64_MAX is capped, since a plain cast would turn it negative.
      return Duration(u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u));
    }
    return Duration(value.AsInt());
  }
  if (value.is_float()) {
    const double d = std::trunc(value.AsFloat());
    // The range test also rejects NaN; 2^63 itself does not fit.
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return Duration(static_cast<int64_t>(d));
    }
  }
  base::ProcessLogger().Logf(base::LogLevel::kWarn, "Unknown type in DefaultTimeout: %#v", value);
  return Duration(0);
}

}  // namespace schema
