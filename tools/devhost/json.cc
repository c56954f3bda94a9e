/*
 * Reads and writes devhost's JSON on top of the shared JSON library, fixing the strict parse
 * options and the one layout used for output. Number nodes keep their literal text, and the kind
 * and value functions interpret that text on demand, which is how large integers keep all their
 * digits and floats stay distinct from integers. The builders produce nodes of the same form, so
 * parsed and built values can be mixed and written alike.
 */
#include "json.h"

#include <charconv>
#include <cmath>
#include <string>

#include "base/format.h"
#include "json/writer.h"

namespace devhost {
namespace {

// Looks only for a fraction or exponent mark; it does not check that the text is a number.
bool IsIntegerLiteral(const std::string& s) { return s.find_first_of(".eE") == std::string::npos; }

json::NodeLayout Layout() {
  json::NodeLayout layout;
  layout.indent = 2;
  layout.strings.escape_html = false;
  layout.strings.escape_separators = false;
  layout.strings.short_controls = true;
  // Writing keeps invalid bytes while ParseJson refuses them, so text written from such a string
  // cannot be read back by ParseJson.
  layout.strings.invalid_utf8 = json::InvalidUtf8::kKeep;
  return layout;
}

JsonValue Number(std::string literal) {
  JsonValue v;
  v.type = JsonValue::Type::kNumber;
  v.text = std::move(literal);
  return v;
}

}  // namespace

NumberKind KindOf(const JsonValue& j) {
  const std::string& s = j.text;
  if (!IsIntegerLiteral(s)) return NumberKind::kFloat;
  int64_t i = 0;
  // Signed is tried first, so 5 is kInt, not kUint. 9223372036854775808 overflows int64 and falls
  // to the unsigned attempt. -9223372036854775809 overflows too, but the unsigned parse rejects
  // its minus sign, which leaves kFloat.
  if (std::from_chars(s.data(), s.data() + s.size(), i).ec == std::errc()) return NumberKind::kInt;
  uint64_t u = 0;
  if (std::from_chars(s.data(), s.data() + s.size(), u).ec == std::errc()) {
    return NumberKind::kUint;
  }
  return NumberKind::kFloat;
}

int64_t IntValue(const JsonValue& j) {
  int64_t i = 0;
  // Needed because from_chars stops at the first character it cannot use: without this check "2.5"
  // would give 2 instead of 0.
  if (!IsIntegerLiteral(j.text)) return 0;
  const auto r = std::from_chars(j.text.data(), j.text.data() + j.text.size(), i);
  return r.ec == std::errc() ? i : 0;
}

uint64_t UintValue(const JsonValue& j) {
  if (!IsIntegerLiteral(j.text)) return 0;
  uint64_t u = 0;
  const auto r = std::from_chars(j.text.data(), j.text.data() + j.text.size(), u);
  return r.ec == std::errc() ? u : 0;
}

double FloatValue(const JsonValue& j) {
  // An integer converts from its value, so "-0" is the integer zero.
  switch (KindOf(j)) {
    case NumberKind::kInt:
      return static_cast<double>(IntValue(j));
    case NumberKind::kUint:
      return static_cast<double>(UintValue(j));
    case NumberKind::kFloat:
      break;
  }
  double d = 0;
  std::from_chars(j.text.data(), j.text.data() + j.text.size(), d);
  return d;
}

const char* TypeWord(const JsonValue& j) { return j.IsBool() ? "boolean" : j.TypeName(); }

Pos KeyPos(const JsonValue& o, std::string_view key) {
  // A linear search; the position returned is that of the key, not of its value.
  for (const auto& [k, v] : o.members) {
    if (k == key) return v.key_pos;
  }
  return o.pos;
}

JsonValue NullNode() { return JsonValue(); }

JsonValue BoolNode(bool b) {
  JsonValue v;
  v.type = JsonValue::Type::kBool;
  v.boolean = b;
  return v;
}

JsonValue IntNode(int64_t i) { return Number(std::to_string(i)); }
JsonValue UintNode(uint64_t u) { return Number(std::to_string(u)); }

JsonValue FloatNode(double d) {
  // Handled before formatting, since a non-finite number has no literal that could go into the
  // node's text.
  if (!std::isfinite(d)) return NullNode();
  std::string s = base::FormatFloatJSON(d);
  // Without the suffix, 1.0 written as "1" would read back as kInt. A text such as "1e+21" already
  // has an exponent and is left alone.
  if (IsIntegerLiteral(s)) s += ".0";
  return Number(std::move(s));
}

JsonValue StringNode(std::string s) {
  JsonValue v;
  v.type = JsonValue::Type::kString;
  v.text = std::move(s);
  return v;
}

JsonValue ArrayNode(std::vector<JsonValue> items) {
  JsonValue v;
  v.type = JsonValue::Type::kArray;
  v.items = std::move(items);
  return v;
}

JsonValue ObjectNode() {
  JsonValue v;
  v.type = JsonValue::Type::kObject;
  return v;
}

void Add(JsonValue& o, std::string key, JsonValue v) {
  // Does not look for an existing member, so members keep the order of the calls and adding a key
  // twice leaves two entries.
  o.members.emplace_back(std::move(key), std::move(v));
}

json::JsonLimits DevhostJsonLimits() {
  json::JsonLimits limits;
  limits.max_depth = 64;
  return limits;
}

base::Result<JsonValue> ParseJson(std::string_view text, const json::JsonLimits& limits) {
  json::JsonOptions o;
  o.limits = limits;
  // KeyPos depends on this: it returns positions stored in the nodes while parsing.
  o.positions = true;
  o.duplicate_keys = json::DuplicateKeys::kRefuse;
  o.invalid_utf8 = json::InvalidText::kRefuse;
  return json::ParseJson(text, o);
}

bool IsValidUtf8(std::string_view s) { return json::IsValidUtf8(s); }

void AppendJsonQuote(std::string_view s, std::string* out) {
  // kKeep never fails.
  static_cast<void>(json::AppendJsonString(*out, s, Layout().strings));
}

std::string JsonQuote(std::string_view s) {
  std::string out;
  AppendJsonQuote(s, &out);
  return out;
}

void AppendJson(const JsonValue& v, int level, std::string* out) {
  static_cast<void>(json::AppendJsonNode(*out, v, Layout(), level));
}

std::string WriteJson(const JsonValue& v) {
  std::string out;
  AppendJson(v, 0, &out);
  // The line feed is added here and not in AppendJson, whose output must fit inside a larger
  // document.
  out.push_back('\n');
  return out;
}

}  // namespace devhost
