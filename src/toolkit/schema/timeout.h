// Operation timeouts of a resource type: which of create, read, update,
// delete and default a type supports (with their defaults), how a user's
// "timeouts" block sets them, and how they travel from the plan into the
// apply and from an answered state into the next refresh, stored in the
// records' Meta under one fixed key as a map from timeout key to nanoseconds.
//
// Threading: a ResourceTimeout is a plain value owned by one call (the
// declaration inside a Resource is read-only and copied before changes).
#ifndef VD_TOOLKIT_SCHEMA_TIMEOUT_H_
#define VD_TOOLKIT_SCHEMA_TIMEOUT_H_

#include <array>
#include <chrono>
#include <optional>
#include <string_view>

#include "base/status.h"
#include "base/value.h"
#include "records/records.h"

namespace schema {

using Duration = std::chrono::nanoseconds;

// The key in the Meta of diffs and states under which timeouts are stored.
inline constexpr char kTimeoutKey[] = "e2bfb730-ecaa-11e6-8f88-34363bc7c4c0";
// The configuration block in which a user sets timeouts.
inline constexpr char kTimeoutsConfigKey[] = "timeouts";

inline constexpr char kTimeoutCreate[] = "create";
inline constexpr char kTimeoutRead[] = "read";
inline constexpr char kTimeoutUpdate[] = "update";
inline constexpr char kTimeoutDelete[] = "delete";
inline constexpr char kTimeoutDefault[] = "default";

// The timeout keys in their fixed order.
inline constexpr std::array<std::string_view, 5> kTimeoutKeys = {
    kTimeoutCreate, kTimeoutRead, kTimeoutUpdate, kTimeoutDelete, kTimeoutDefault};

// The timeout used when neither the operation's entry nor Default is set.
inline constexpr Duration kDefaultOperationTimeout = std::chrono::minutes(20);

struct ResourceTimeout {
  // An absent entry: the resource type does not support configuring it.
  std::optional<Duration> create_timeout = std::nullopt;
  std::optional<Duration> read_timeout = std::nullopt;
  std::optional<Duration> update_timeout = std::nullopt;
  std::optional<Duration> delete_timeout = std::nullopt;
  std::optional<Duration> default_timeout = std::nullopt;

  // The entry named by one of kTimeoutKeys (exact, lower case), or nullptr
  // for any other key.
  std::optional<Duration>* Entry(std::string_view key);
  const std::optional<Duration>* Entry(std::string_view key) const;

  // Sets this record from `declared` (the resource type's timeouts, may be
  // null) overlaid with the "timeouts" block of `config` (may be null).
  // Errors name the offending key: an unknown key, an unparsable or
  // non-text duration, or a key the type does not declare.
  base::Status ConfigDecode(const ResourceTimeout* declared, const records::ResourceConfig* config);

  // Store the present entries (Default filling the missing keys) in the
  // target's Meta, creating it when absent; nothing is stored when no entry
  // is present. They cannot fail; the Status is kept for symmetry with the
  // decoders.
  base::Status DiffEncode(records::InstanceDiff& diff) const;
  base::Status StateEncode(records::InstanceState& state) const;

  // Take every stored entry from the target's Meta. A missing key, an empty
  // map or a stored value that is not a map changes nothing.
  base::Status DiffDecode(const records::InstanceDiff& diff);
  base::Status StateDecode(const records::InstanceState& state);

  friend bool operator==(const ResourceTimeout&, const ResourceTimeout&) = default;

 private:
  // The stored map for Meta, or absent when no entry is present.
  base::Value Encoded() const;
  void Decode(const std::optional<base::ValueMap>& meta);
};

// A stored timeout as a duration: integers are nanoseconds, floats are
// truncated toward zero; anything else (including non-finite floats) logs a
// warning and gives zero.
Duration DefaultTimeout(const base::Value& value);

}  // namespace schema

#endif  // VD_TOOLKIT_SCHEMA_TIMEOUT_H_
