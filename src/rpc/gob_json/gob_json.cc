/*
 * Converts tagged dynamic values to and from JSON, leaving the parsing and string quoting to the
 * json module. ParseJson and AppendJsonString fix the options that module runs with. ValueToJson
 * and ValueFromJson handle the object whose one key names the type, while the header's ToJson and
 * FromJson templates handle containers and call back here for nested values. The number helpers in
 * internal serve both those templates and ValueFromJson, so range rules are the same for typed
 * fields and dynamic values.
 */
#include "rpc/gob_json/gob_json.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "json/writer.h"

namespace rpc {
namespace {

// One row for each integer type name a dynamic value may carry; the width and sign select the
// reader and its range.
struct TagName {
  std::string_view name;
  base::NumTag tag;
  int bits;
  bool is_unsigned;
};

const TagName kIntTags[] = {
    {"int", base::NumTag::kInt, 64, false},        {"int8", base::NumTag::kInt8, 8, false},
    {"int16", base::NumTag::kInt16, 16, false},    {"int32", base::NumTag::kInt32, 32, false},
    {"int64", base::NumTag::kInt64, 64, false},    {"uint", base::NumTag::kUint, 64, true},
    {"uint8", base::NumTag::kUint8, 8, true},      {"uint16", base::NumTag::kUint16, 16, true},
    {"uint32", base::NumTag::kUint32, 32, true},   {"uint64", base::NumTag::kUint64, 64, true},
    {"uintptr", base::NumTag::kUintptr, 64, true},
};

// Drops spaces so that a type name matches with or without the blank that ValueToJson writes in
// "interface {}".
std::string WithoutBlanks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ') out += c;
  }
  return out;
}

}  // namespace

base::Result<JsonNode> ParseJson(std::string_view text) {
  json::JsonOptions o;
  // Lifts the size limit, so the length of the text alone is no reason to refuse it.
  o.limits.max_bytes = std::numeric_limits<size_t>::max();
  o.limits.max_depth = 512;  // nesting of arrays and objects the tools follow
  // FromJson stores map members by key, so without this a repeated key would silently overwrite
  // the earlier value.
  o.duplicate_keys = json::DuplicateKeys::kRefuse;
  o.invalid_utf8 = json::InvalidText::kRefuse;
  return json::ParseJson(text, o);
}

// The header promises that nothing is appended on failure, so this relies on the json module to
// leave *out alone when it refuses a string.
base::Status AppendJsonString(std::string_view s, std::string* out) {
  json::StringStyle style;
  style.escape_html = false;
  style.invalid_utf8 = json::InvalidUtf8::kRefuse;
  return json::AppendJsonString(*out, s, style);
}

// The width decides the digits as well as the limits: a float32 0.1 arrives as 0.10000000149011612
// and prints as 0.1 only because it is narrowed first.
std::string JsonFloat(double d, int bits) {
  if (std::isnan(d)) return "\"NaN\"";
  if (std::isinf(d)) return d > 0 ? "\"+Inf\"" : "\"-Inf\"";
  // Ample room: the fixed form is used only from 1e-6 to below 1e21, so neither leading zeros nor
  // integer digits can grow long.
  char buf[64];
  std::to_chars_result r;
  bool exp;
  if (bits == 32) {
    float f = static_cast<float>(d);
    float a = std::fabs(f);
    // Zero must be excluded, since it lies below 1e-6 but is written in fixed form, as 0 or -0.
    exp = a != 0 && (a < 1e-6f || a >= 1e21f);
    r = std::to_chars(buf, buf + sizeof buf, f,
                      exp ? std::chars_format::scientific : std::chars_format::fixed);
  } else {
    double a = std::fabs(d);
    exp = a != 0 && (a < 1e-6 || a >= 1e21);
    r = std::to_chars(buf, buf + sizeof buf, d,
                      exp ? std::chars_format::scientific : std::chars_format::fixed);
  }
  std::string s(buf, r.ptr);
  // Go writes e-7, not e-07.
  size_t n = s.size();
  // Drops the padding zero of a one-digit negative exponent, so 2.5e-07 becomes 2.5e-7. Positive
  // exponents start at 21 here and need no such step.
  if (exp && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    s.erase(n - 2, 1);
  }
  return s;
}

namespace internal {

base::Status JsonTypeError(std::string_view want, const JsonNode& j) {
  // The position of each name must equal the value of its JsonNode::Type.
  static const char* const kNames[] = {"null", "bool", "number", "string", "array", "object"};
  return base::Status::Error("json: cannot use " + std::string(kNames[static_cast<int>(j.type)]) +
                             " as " + std::string(want));
}

// Works on the number's text, so large integers lose nothing to a double on the way.
base::Result<int64_t> JsonInt(const JsonNode& j, int bits) {
  if (j.type != JsonNode::Type::kNumber) return JsonTypeError("integer", j);
  int64_t v;
  auto [p, ec] = std::from_chars(j.text.data(), j.text.data() + j.text.size(), v);
  // An early stop, as at the dot in "1.5", and a value beyond 64 bits both end here; v is read
  // only after this check.
  if (ec != std::errc() || p != j.text.data() + j.text.size()) {
    return base::Status::Error("json: " + j.text + " is not an int" + std::to_string(bits));
  }
  if (bits < 64) {
    // For 16 bits lim is 32768, which allows -32768 to 32767.
    int64_t lim = int64_t{1} << (bits - 1);
    if (v < -lim || v >= lim) {
      return base::Status::Error("json: " + j.text + " overflows int" + std::to_string(bits));
    }
  }
  return v;
}

base::Result<uint64_t> JsonUint(const JsonNode& j, int bits) {
  if (j.type != JsonNode::Type::kNumber) return JsonTypeError("integer", j);
  uint64_t v;
  auto [p, ec] = std::from_chars(j.text.data(), j.text.data() + j.text.size(), v);
  if (ec != std::errc() || p != j.text.data() + j.text.size()) {
    return base::Status::Error("json: " + j.text + " is not a uint" + std::to_string(bits));
  }
  // For 8 bits the bound is 256, so 255 is the largest value accepted. At 64 bits the shift would
  // be undefined and is skipped.
  if (bits < 64 && v >= (uint64_t{1} << bits)) {
    return base::Status::Error("json: " + j.text + " overflows uint" + std::to_string(bits));
  }
  return v;
}

base::Result<double> JsonDouble(const JsonNode& j, int bits) {
  if (j.type == JsonNode::Type::kString) {
    // The host's NaN has these bits; using them keeps encodings identical.
    if (j.text == "NaN") return std::bit_cast<double>(uint64_t{0x7ff8000000000001});
    if (j.text == "+Inf") return HUGE_VAL;
    if (j.text == "-Inf") return -HUGE_VAL;
  }
  // Strings other than the three above arrive here and are refused, so a quoted number such as
  // "1.5" is not accepted.
  if (j.type != JsonNode::Type::kNumber) return JsonTypeError("float", j);
  double d;
  auto [p, ec] = std::from_chars(j.text.data(), j.text.data() + j.text.size(), d);
  if (ec != std::errc() || p != j.text.data() + j.text.size()) {
    return base::Status::Error("json: " + j.text + " is out of range for float" +
                               std::to_string(bits));
  }
  if (bits == 32 && std::fabs(d) > std::numeric_limits<float>::max()) {
    return base::Status::Error("json: " + j.text + " overflows float32");
  }
  return d;
}

}  // namespace internal

// Nested containers come back here through ToJson, so every level adds its own wrapper. On failure
// the text already appended stays in *out.
base::Status ValueToJson(const base::Value& v, std::string* out) {
  using base::Kind;
  switch (v.kind()) {
    case Kind::kAbsent:
      *out += "null";
      return base::Status::OK();
    case Kind::kString:
      *out += "{\"string\":";
      VD_RETURN_IF_ERROR(AppendJsonString(v.AsString(), out));
      break;
    case Kind::kInt: {
      base::NumTag tag = v.num_tag();
      // A float name would make ValueFromJson build a float, so an integer with such a tag goes
      // out as "int".
      if (tag == base::NumTag::kFloat64 || tag == base::NumTag::kFloat32) tag = base::NumTag::kInt;
      *out += "{\"";
      *out += base::NumTagName(tag);
      *out += "\":";
      *out += base::IsUnsignedTag(tag) ? std::to_string(v.AsUint()) : std::to_string(v.AsInt());
      break;
    }
    case Kind::kFloat:
      if (v.num_tag() == base::NumTag::kFloat32) {
        *out += "{\"float32\":" + JsonFloat(v.AsFloat(), 32);
      } else {
        *out += "{\"float64\":" + JsonFloat(v.AsFloat(), 64);
      }
      break;
    case Kind::kBool:
      *out += v.AsBool() ? "{\"bool\":true" : "{\"bool\":false";
      break;
    case Kind::kList:
      *out += "{\"[]interface {}\":";
      VD_RETURN_IF_ERROR(ToJson(v.AsList(), out));
      break;
    case Kind::kMapList:
      *out += "{\"[]map[string]interface {}\":";
      VD_RETURN_IF_ERROR(ToJson(v.AsMapList(), out));
      break;
    case Kind::kMap:
      *out += "{\"map[string]interface {}\":";
      VD_RETURN_IF_ERROR(ToJson(v.AsMap(), out));
      break;
    case Kind::kStringMap:
      *out += "{\"map[string]string\":";
      VD_RETURN_IF_ERROR(ToJson(v.AsStringMap(), out));
      break;
    case Kind::kExtension:
      // Fails before adding anything for this value, though text from enclosing containers may
      // already be in *out.
      return base::Status::Error("json: " + v.TypeName() + " has no JSON form");
  }
  *out += '}';
  return base::Status::OK();
}

// Starts from a default Value and replaces it only once the content has been converted, so a
// failed read never leaves half a list or map in *v.
base::Status ValueFromJson(const JsonNode& j, base::Value* v) {
  *v = base::Value();
  if (j.type == JsonNode::Type::kNull) return base::Status::OK();
  // With no key there is no type, and with two the type would be ambiguous.
  if (j.type != JsonNode::Type::kObject || j.members.size() != 1) {
    return base::Status::Error("json: an interface value is null or an object with one key");
  }
  const std::string name = WithoutBlanks(j.members[0].first);
  const JsonNode& e = j.members[0].second;
  if (name == "string") {
    if (e.type != JsonNode::Type::kString) return internal::JsonTypeError("string", e);
    *v = base::Value(e.text);
  } else if (name == "bool") {
    if (e.type != JsonNode::Type::kBool) return internal::JsonTypeError("bool", e);
    *v = base::Value(e.boolean);
  } else if (name == "float64" || name == "float32") {
    int bits = name == "float32" ? 32 : 64;
    VD_ASSIGN_OR_RETURN(double d, internal::JsonDouble(e, bits));
    // Narrowing and widening again gives the stored double exactly the precision of a float32.
    if (bits == 32) d = static_cast<double>(static_cast<float>(d));
    *v = base::Value::Float(d, bits == 32 ? base::NumTag::kFloat32 : base::NumTag::kFloat64);
  } else if (name == "[]interface{}") {
    base::ValueList list;
    VD_RETURN_IF_ERROR(FromJson(e, &list));
    *v = base::Value(std::move(list));
  } else if (name == "[]map[string]interface{}") {
    base::MapList list;
    VD_RETURN_IF_ERROR(FromJson(e, &list));
    *v = base::Value(std::move(list));
  } else if (name == "map[string]interface{}") {
    base::ValueMap map;
    VD_RETURN_IF_ERROR(FromJson(e, &map));
    *v = base::Value(std::move(map));
  } else if (name == "map[string]string") {
    base::StringMap map;
    VD_RETURN_IF_ERROR(FromJson(e, &map));
    *v = base::Value(std::move(map));
  } else {
    for (const TagName& t : kIntTags) {
      if (t.name != name) continue;
      if (t.is_unsigned) {
        VD_ASSIGN_OR_RETURN(uint64_t u, internal::JsonUint(e, t.bits));
        *v = base::Value::Unsigned(u, t.tag);
      } else {
        VD_ASSIGN_OR_RETURN(int64_t i, internal::JsonInt(e, t.bits));
        *v = base::Value::Integer(i, t.tag);
      }
      return base::Status::OK();
    }
    // Reports the name as it was written, with its blanks.
    return base::Status::Error("json: interface type \"" + j.members[0].first +
                               "\" is not registered");
  }
  return base::Status::OK();
}

}  // namespace rpc
