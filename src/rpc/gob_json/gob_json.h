// The canonical JSON form of values that travel over gob, as the oracle
// tools print and read it: one value per line, no blanks, object keys in
// ascending byte order at every level (record fields included), every
// record field present, nil maps/pointers/interfaces as null, lists as
// arrays (nil and empty alike), interface values as {"<registered name>":
// value}, floats as the shortest text that reads back to the same bits
// (exponent form below 1e-6 and from 1e21 on; NaN and the infinities as
// "NaN", "+Inf", "-Inf").
//
// The reader accepts any valid JSON for the same values: numbers in any
// spelling (integers must be integral and in range), keys in any order
// (duplicates refused), null for lists, maps, pointers and interfaces;
// an unknown record field is an error.
//
// This is a debugging and testing aid (the gob-roundtrip tool and the
// tests), a library of its own so that the plugin never links it. It reads
// and writes through the JSON module.
//
// Threading: pure functions.
#ifndef VD_RPC_GOB_JSON_GOB_JSON_H_
#define VD_RPC_GOB_JSON_GOB_JSON_H_

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "base/value.h"
#include "json/reader.h"
#include "rpc/gob_types.h"

namespace rpc {

// A parsed JSON document. Numbers keep their text so that integers and
// floats are converted exactly for their target type.
using json::JsonNode;

// Parses one JSON document; trailing blanks are allowed, anything else not.
// Duplicate keys and invalid UTF-8 are errors.
base::Result<JsonNode> ParseJson(std::string_view text);

// Appends `s` as a JSON string, escaping no more than JSON and the oracle
// require (< > & stay as they are); fails (appending nothing) when `s` is
// not valid UTF-8.
base::Status AppendJsonString(std::string_view s, std::string* out);
// The JSON text of a float of `bits` (32 or 64) bits.
std::string JsonFloat(double d, int bits);

base::Status ValueToJson(const base::Value& v, std::string* out);
base::Status ValueFromJson(const JsonNode& j, base::Value* v);

namespace internal {

base::Status JsonTypeError(std::string_view want, const JsonNode& j);
base::Result<int64_t> JsonInt(const JsonNode& j, int bits);
base::Result<uint64_t> JsonUint(const JsonNode& j, int bits);
base::Result<double> JsonDouble(const JsonNode& j, int bits);

// Field indices of a record in ascending byte order of their names.
template <class T>
const std::vector<size_t>& SortedFields() {
  static const std::vector<size_t> order = [] {
    const auto& fields = TypeOf<T>()->fields;
    std::vector<size_t> o(fields.size());
    for (size_t i = 0; i < o.size(); ++i) o[i] = i;
    std::sort(o.begin(), o.end(),
              [&](size_t a, size_t b) { return fields[a].name < fields[b].name; });
    return o;
  }();
  return order;
}

}  // namespace internal

template <class T>
base::Status ToJson(const T& v, std::string* out) {
  if constexpr (std::is_same_v<T, bool>) {
    *out += v ? "true" : "false";
  } else if constexpr (internal::Integer<T>) {
    *out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    *out += JsonFloat(static_cast<double>(v), sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return AppendJsonString(v, out);
  } else if constexpr (std::is_same_v<T, base::Value>) {
    return ValueToJson(v, out);
  } else if constexpr (internal::IsVector<T>::value) {
    *out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) *out += ',';
      VD_RETURN_IF_ERROR(ToJson(v[i], out));
    }
    *out += ']';
  } else if constexpr (internal::IsStringMap<T>::value) {
    *out += '{';
    bool first = true;
    for (const auto& [key, e] : v) {
      if (!first) *out += ',';
      first = false;
      VD_RETURN_IF_ERROR(AppendJsonString(key, out));
      *out += ':';
      VD_RETURN_IF_ERROR(ToJson(e, out));
    }
    *out += '}';
  } else if constexpr (internal::IsOptional<T>::value || internal::IsSharedPtr<T>::value) {
    if (!v) {
      *out += "null";
    } else {
      return ToJson(*v, out);
    }
  } else if constexpr (internal::Record<T>) {
    *out += '{';
    base::Status st;
    bool first = true;
    for (size_t want : internal::SortedFields<T>()) {
      size_t index = 0;
      T::Fields(v, [&](std::string_view name, const auto& field) {
        if (index++ != want || !st.ok()) return;
        if (!first) *out += ',';
        first = false;
        st = AppendJsonString(name, out);
        *out += ':';
        if (st.ok()) st = ToJson(field, out);
      });
      VD_RETURN_IF_ERROR(st);
    }
    *out += '}';
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
  return base::Status::OK();
}

template <class T>
base::Status FromJson(const JsonNode& j, T* v) {
  using Type = JsonNode::Type;
  if constexpr (std::is_same_v<T, bool>) {
    if (j.type != Type::kBool) return internal::JsonTypeError("bool", j);
    *v = j.boolean;
  } else if constexpr (internal::Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      VD_ASSIGN_OR_RETURN(int64_t i, internal::JsonInt(j, sizeof(T) * 8));
      *v = static_cast<T>(i);
    } else {
      VD_ASSIGN_OR_RETURN(uint64_t u, internal::JsonUint(j, sizeof(T) * 8));
      *v = static_cast<T>(u);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    VD_ASSIGN_OR_RETURN(double d, internal::JsonDouble(j, sizeof(T) * 8));
    *v = static_cast<T>(d);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (j.type != Type::kString) return internal::JsonTypeError("string", j);
    *v = j.text;
  } else if constexpr (std::is_same_v<T, base::Value>) {
    return ValueFromJson(j, v);
  } else if constexpr (internal::IsVector<T>::value) {
    v->clear();
    if (j.type == Type::kNull) return base::Status::OK();
    if (j.type != Type::kArray) return internal::JsonTypeError("array", j);
    v->resize(j.items.size());
    for (size_t i = 0; i < j.items.size(); ++i) {
      VD_RETURN_IF_ERROR(FromJson(j.items[i], &(*v)[i]));
    }
  } else if constexpr (internal::IsStringMap<T>::value) {
    v->clear();
    if (j.type == Type::kNull) return base::Status::OK();
    if (j.type != Type::kObject) return internal::JsonTypeError("object", j);
    for (const auto& [key, e] : j.members) {
      VD_RETURN_IF_ERROR(FromJson(e, &(*v)[key]));
    }
  } else if constexpr (internal::IsOptional<T>::value) {
    v->reset();
    if (j.type == Type::kNull) return base::Status::OK();
    v->emplace();
    return FromJson(j, &**v);
  } else if constexpr (internal::IsSharedPtr<T>::value) {
    v->reset();
    if (j.type == Type::kNull) return base::Status::OK();
    *v = std::make_shared<typename T::element_type>();
    return FromJson(j, v->get());
  } else if constexpr (internal::Record<T>) {
    if (j.type != Type::kObject) return internal::JsonTypeError("object", j);
    for (const auto& m : j.members) {
      const std::string& key = m.first;  // named, not bound: lambdas capture it
      const JsonNode& e = m.second;
      bool found = false;
      base::Status st;
      T::Fields(*v, [&](std::string_view name, auto& field) {
        if (found || name != key) return;
        found = true;
        st = FromJson(e, &field);
      });
      if (!found) return base::Status::Error("json: unknown field \"" + key + "\"");
      VD_RETURN_IF_ERROR(st.Prefixed(key + ": "));
    }
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
  return base::Status::OK();
}

// Parses `text` and converts it into `*v`.
template <class T>
base::Status FromJson(std::string_view text, T* v) {
  VD_ASSIGN_OR_RETURN(JsonNode j, ParseJson(text));
  *v = T();
  return FromJson(j, v);
}

}  // namespace rpc

#endif  // VD_RPC_GOB_JSON_GOB_JSON_H_
