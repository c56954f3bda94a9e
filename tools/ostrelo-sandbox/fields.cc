/*
 * Checks JSON request bodies against tables of known fields and keeps only what the tables name.
 * Filter walks a table and hands each given value to FilterValue, which calls Filter again for
 * nested objects and arrays; the first problem ends the walk. The Check functions test rules that
 * kinds cannot express, and some read texts without checking their type again, so they count on
 * Filter having run. Merge lays such fields over another object, and ProblemReply turns a problem
 * into a reply.
 */
#include "fields.h"

#include <algorithm>
#include <utility>

namespace sandbox {

const std::vector<FieldSpec> kSpaceFields = {{"name", Kind::kString}};

// A stream's period is a kInt, so -1 passes, while the metric's period below is a kUint and
// refuses it.
const std::vector<FieldSpec> kStreamFields = {
    {"metric", Kind::kString},
    {"source", Kind::kString},
    {"composite", Kind::kString},
    {"group_function", Kind::kString},
    {"summary_function", Kind::kString},
    {"color", Kind::kString},
    {"name", Kind::kString},
    {"units_short", Kind::kString},
    {"units_long", Kind::kString},
    {"min", Kind::kNumber},
    {"max", Kind::kNumber},
    {"transform_function", Kind::kString},
    {"period", Kind::kInt},
};

const std::vector<FieldSpec> kChartFields = {
    {"name", Kind::kString},
    {"type", Kind::kString},
    {"min", Kind::kNumber},
    {"max", Kind::kNumber},
    {"label", Kind::kString},
    {"related_space", Kind::kUint},
    {"streams", Kind::kObjectArray, &kStreamFields},
};

const std::vector<FieldSpec> kMetricAttributeFields = {
    {"color", Kind::kString},
    {"display_max", Kind::kStringOrNumber},
    {"display_min", Kind::kStringOrNumber},
    {"display_units_long", Kind::kString},
    {"display_units_short", Kind::kString},
    {"display_stacked", Kind::kBool},
    {"created_by_ua", Kind::kString},
    {"gap_detection", Kind::kBool},
    {"aggregate", Kind::kBool},
};

const std::vector<FieldSpec> kMetricFields = {
    {"name", Kind::kString},
    {"description", Kind::kString},
    {"type", Kind::kString},
    {"period", Kind::kUint},
    {"display_name", Kind::kString},
    {"composite", Kind::kString},
    {"attributes", Kind::kObject, &kMetricAttributeFields},
};

const std::vector<FieldSpec> kConditionFields = {
    {"type", Kind::kString},      {"metric_name", Kind::kString},
    {"source", Kind::kString},    {"detect_reset", Kind::kBool},
    {"threshold", Kind::kNumber}, {"summary_function", Kind::kString},
    {"duration", Kind::kUint},
};

const std::vector<FieldSpec> kAlertAttributeFields = {{"runbook_url", Kind::kString}};

const std::vector<FieldSpec> kAlertFields = {
    {"name", Kind::kString},
    {"conditions", Kind::kObjectArray, &kConditionFields},
    {"services", Kind::kServiceNumbers},
    {"attributes", Kind::kObject, &kAlertAttributeFields},
    {"description", Kind::kString},
    {"active", Kind::kBool},
    {"rearm_seconds", Kind::kUint},
};

const std::vector<FieldSpec> kServiceFields = {
    {"type", Kind::kString},
    {"title", Kind::kString},
    {"settings", Kind::kStringMap},
};

// The JSON library keeps parsed whole numbers of at least 0 as unsigned, but a value set from a
// signed C++ integer stays signed, hence the second test. 3.0 is a float and fails both.
bool IsUint(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

namespace {

// Parses a service number given as a number or a decimal text.
std::optional<uint64_t> ServiceNumber(const Json& v) {
  if (IsUint(v)) return v.get<uint64_t>();
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  // Nineteen digits reach at most 9999999999999999999, below the uint64_t limit of
  // 18446744073709551615, so the loop cannot overflow. Leading zeros are taken: "007" gives 7.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// Checks one present, non-null value against its kind and returns the value
// to store.
std::optional<Problem> FilterValue(const FieldSpec& f, const Json& v, Json* out,
                                   const std::string& path) {
  auto bad = [&](const char* why) { return Problem{path, why}; };
  switch (f.kind) {
    case Kind::kString:
      if (!v.is_string()) return bad("must be a string");
      *out = v;
      return std::nullopt;
    case Kind::kNumber:
      if (!v.is_number()) return bad("must be a number");
      *out = v;
      return std::nullopt;
    case Kind::kUint:
      if (!IsUint(v)) return bad("must be a whole number of at least 0");
      *out = v.get<uint64_t>();
      return std::nullopt;
    case Kind::kInt:
      if (!v.is_number_integer()) return bad("must be a whole number");
      *out = v;
      return std::nullopt;
    case Kind::kBool:
      if (!v.is_boolean()) return bad("must be true or false");
      *out = v;
      return std::nullopt;
    case Kind::kStringOrNumber:
      if (!v.is_string() && !v.is_number()) return bad("must be a string or a number");
      *out = v;
      return std::nullopt;
    case Kind::kStringMap:
      if (!v.is_object()) return bad("must be an object");
      for (const auto& [k, item] : v.items()) {
        // The key of the entry joins the path, so a number under "url" in a service's settings is
        // reported as "settings.url".
        if (!item.is_string()) return Problem{path + "." + k, "must be a string"};
      }
      *out = v;
      return std::nullopt;
    case Kind::kObject:
      if (!v.is_object()) return bad("must be an object");
      return Filter(v, *f.nested, out, path + ".");
    case Kind::kObjectArray: {
      if (!v.is_array()) return bad("must be an array");
      *out = Json::array();
      for (size_t i = 0; i < v.size(); ++i) {
        if (!v[i].is_object()) return bad("must be an array of objects");
        Json item;
        // A text as the `min` of the second stream is reported as "streams.1.min"; indexes count
        // from 0.
        if (auto p = Filter(v[i], *f.nested, &item, path + "." + std::to_string(i) + ".")) {
          return p;
        }
        out->push_back(std::move(item));
      }
      return std::nullopt;
    }
    case Kind::kServiceNumbers: {
      if (!v.is_array()) return bad("must be an array");
      *out = Json::array();
      for (const Json& item : v) {
        auto n = ServiceNumber(item);
        if (!n) return bad("must hold service numbers");
        // Numbers and texts are stored alike: ["12", 7] becomes [12, 7].
        out->push_back(*n);
      }
      return std::nullopt;
    }
  }
  // The switch has no default case, so a compiler can warn when a new Kind is not handled; this
  // return covers a value outside the enumerators.
  return bad("is invalid");
}

}  // namespace

// Copies the known keys of `in` into the object `out`, checking their kinds.
// A null value counts as not given.
std::optional<Problem> Filter(const Json& in, const std::vector<FieldSpec>& spec, Json* out,
                              const std::string& prefix) {
  *out = Json::object();
  // The empty key marks a problem of the whole body, which ProblemReply answers with status 400.
  // Nested calls never get here, since FilterValue checks for an object first.
  if (!in.is_object()) return Problem{"", "request body must be a JSON object"};
  for (const FieldSpec& f : spec) {
    auto it = in.find(f.key);
    // A skipped null never reaches `out`, so a later Merge leaves the stored field as it was.
    // Unknown keys in `in` are dropped without an error, because the loop runs over `spec`.
    if (it == in.end() || it->is_null()) continue;
    Json value;
    if (auto p = FilterValue(f, *it, &value, prefix + f.key)) return p;
    (*out)[f.key] = std::move(value);
  }
  return std::nullopt;
}

Reply ProblemReply(const Problem& p) {
  if (p.key.empty()) return RequestError(400, p.message);
  return ParamError(p.key, p.message);
}

bool NonEmptyString(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// A required key that an update may leave out but not clear.
std::optional<Problem> RequireIfGiven(const Json& fields, const char* key) {
  // An absent key passes, while a given "" is refused.
  if (fields.contains(key) && !NonEmptyString(fields, key)) return Problem{key, "can't be blank"};
  return std::nullopt;
}

// The merge is shallow: a given "attributes" or "streams" replaces the stored one whole, and keys
// absent from `fields` keep their value.
void Merge(Json& target, const Json& fields) {
  for (const auto& [k, v] : fields.items()) target[k] = v;
}

bool ValidMetricName(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  // Plain ranges instead of isalnum, so the answer does not depend on the locale and bytes beyond
  // ASCII are refused.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == ':' || c == '_' || c == '-';
  });
}

// `fields` must come from Filter: get_ref throws when "type" is not a string. Absent keys pass, so
// an update can leave them out.
std::optional<Problem> CheckChart(const Json& fields) {
  if (fields.contains("type")) {
    const std::string& t = fields["type"].get_ref<const std::string&>();
    if (t != "line" && t != "stacked" && t != "bignumber") {
      return Problem{"type", "is not included in the list"};
    }
  }
  if (fields.contains("streams")) {
    for (const Json& s : fields["streams"]) {
      // A key given as null was dropped by Filter and so counts as missing here.
      if (!s.contains("metric") && !s.contains("composite")) {
        return Problem{"streams", "each stream must name a metric or a composite"};
      }
    }
  }
  return std::nullopt;
}

// The metric must already hold a string "type": operator[] on a const object does not check for
// the key. A whole metric is therefore needed here, not the partial fields of an update.
std::optional<Problem> CheckMetricType(const Json& metric) {
  const std::string& t = metric["type"].get_ref<const std::string&>();
  if (t != "gauge" && t != "counter" && t != "composite") {
    return Problem{"type", "is not included in the list"};
  }
  if (t == "composite" && !NonEmptyString(metric, "composite")) {
    return Problem{"composite", "can't be blank for a composite metric"};
  }
  return std::nullopt;
}

std::optional<Problem> CheckConditions(const Json& fields) {
  if (!fields.contains("conditions")) return std::nullopt;
  for (const Json& c : fields["conditions"]) {
    // Tested before the text is read, so get_ref below cannot throw.
    if (!NonEmptyString(c, "type")) return Problem{"conditions", "each condition needs a type"};
    const std::string& t = c["type"].get_ref<const std::string&>();
    if (t != "above" && t != "below" && t != "absent") {
      return Problem{"conditions", "type is not included in the list"};
    }
    if (!NonEmptyString(c, "metric_name")) {
      return Problem{"conditions", "each condition needs a metric_name"};
    }
  }
  return std::nullopt;
}

}  // namespace sandbox
