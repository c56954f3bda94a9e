/*
 * Puts kSensitive in place of service settings before values and structs become log text.
 * RedactSettings rebuilds nested lists and maps and passes what it finds under a "settings" key of
 * a value map to Hidden. The LogText overloads fill in a copy of the struct and stringify that.
 */
#include "ostrelo/redact.h"

#include <utility>

#include "client/codec.h"

namespace ostrelo {
namespace {

// Keeps the setting names and hides their values: {"a": "x", "b": {"c": 1}} becomes {"a":
// kSensitive, "b": kSensitive}, so a nested map goes as a whole.
base::Value Hidden(const base::Value& settings) {
  if (settings.is_map()) {
    base::ValueMap out;
    for (const auto& [key, value] : settings.AsMap()) out.emplace(key, base::Value(kSensitive));
    return base::Value(std::move(out));
  }
  if (settings.is_string_map()) {
    base::StringMap out;
    for (const auto& [key, value] : settings.AsStringMap()) out.emplace(key, kSensitive);
    return base::Value(std::move(out));
  }
  // Absent settings stay absent, so the log does not suggest that some were given.
  if (settings.is_absent()) return settings;
  return base::Value(kSensitive);
}

}  // namespace

base::Value RedactSettings(const base::Value& v) {
  switch (v.kind()) {
    case base::Kind::kList: {
      base::ValueList out;
      out.reserve(v.AsList().size());
      for (const base::Value& item : v.AsList()) out.push_back(RedactSettings(item));
      return base::Value(std::move(out));
    }
    case base::Kind::kMapList: {
      base::MapList out;
      out.reserve(v.AsMapList().size());
      for (const base::ValueMap& m : v.AsMapList()) {
        // A map always comes back from the kMap case, so AsMap fits the result.
        base::Value redacted = RedactSettings(base::Value(m));
        out.push_back(std::move(redacted.AsMap()));
      }
      return base::Value(std::move(out));
    }
    case base::Kind::kMap: {
      base::ValueMap out;
      for (const auto& [key, value] : v.AsMap()) {
        out.emplace(key, key == "settings" ? Hidden(value) : RedactSettings(value));
      }
      return base::Value(std::move(out));
    }
    case base::Kind::kStringMap: {
      base::StringMap out;
      for (const auto& [key, value] : v.AsStringMap()) {
        // Values here are plain strings, so there are no inner keys to keep or to search.
        out.emplace(key, key == "settings" ? std::string(kSensitive) : value);
      }
      return base::Value(std::move(out));
    }
    default:
      return v;
  }
}

std::string LogText(const client::Service& service) {
  client::Service shown = service;
  if (shown.Settings) {
    for (auto& [key, value] : *shown.Settings) value = kSensitive;
  }
  return client::Stringify(shown);
}

std::string LogText(const client::Alert& alert) {
  client::Alert shown = alert;
  shown.Services = RedactSettings(alert.Services);
  return client::Stringify(shown);
}

}  // namespace ostrelo
