/*
 * Turns a State into JSON text and back, and keeps that text in a file that is locked, backed up
 * and replaced in one step. Writing goes from EncodeState through EncodeResource and AssembleState
 * to StateFile::WriteText; reading goes from StateFile::Read through ParseJson and DecodeDocument.
 * Values that plain JSON cannot tell apart are wrapped in an object with a single key starting
 * with "@", so each encoder has a decoder that must accept the same tags. Decoding errors begin
 * with line and column, which later steps extend with the address and the file name. A caller that
 * changes the state should call Lock before Read and keep the same StateFile for the write.
 */
#include "state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/write_all.h"

namespace devhost {

// Returns null when the address is not held. The pointer leads into the map, so it is good only
// while that entry exists.
const StateResource* State::Find(std::string_view address) const {
  auto it = resources.find(address);
  return it == resources.end() ? nullptr : &it->second;
}

namespace {

// AssembleState writes this name and the version below, and DecodeDocument refuses a file in which
// either differs.
constexpr const char kFormat[] = "devhost-state";
constexpr int64_t kVersion = 1;
// The position of a character is its six-bit value. Base64 indexes into the table and Unbase64
// searches it, so the order must not change.
constexpr const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and writes them as four characters. For "Ma" the bits are
// 0x4D6100, whose first three groups are 19, 22 and 4, which gives "TWE=".
std::string Base64(std::string_view s) {
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for texts shorter than two bytes.
  for (; i + 2 < s.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte such as 0xFF would otherwise become
    // -1 and set all the higher bits.
    const uint32_t n = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kB64[(n >> k) & 63]);
  }
  if (i + 1 == s.size()) {
    const uint32_t n = uint8_t(s[i]) << 16;
    out.push_back(kB64[(n >> 18) & 63]);
    out.push_back(kB64[(n >> 12) & 63]);
    out += "==";
  } else if (i + 2 == s.size()) {
    const uint32_t n = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
    out.push_back(kB64[(n >> 18) & 63]);
    out.push_back(kB64[(n >> 12) & 63]);
    out.push_back(kB64[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// Reverses Base64 and gives nullopt for text that is not whole groups of four, has a character
// outside the alphabet or has padding in the wrong place. Empty text decodes to empty bytes.
std::optional<std::string> Unbase64(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    uint32_t n = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = s[i + k];
      // strchr also finds the terminating zero of the table, so a zero character must be kept away
      // from it or it would count as position 64.
      const char* p = c ? std::strchr(kB64, c) : nullptr;
      // Padding is accepted only as the third or fourth character of the last group. The shift
      // keeps the bits in place as if a zero had been read.
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        ++pad;
        n <<= 6;
        continue;
      }
      // Nothing but more padding may follow padding: "TW=E" fails at the E.
      if (p == nullptr || pad > 0) return std::nullopt;
      n = (n << 6) | static_cast<uint32_t>(p - kB64);
    }
    out.push_back(static_cast<char>(n >> 16));
    // Each padding character drops one byte: "TWE=" has one and yields two bytes, and a group with
    // two yields one.
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

// Makes the one-key object that TagOf recognises; `tag` has to start with "@".
JsonValue Tagged(const char* tag, JsonValue v) {
  JsonValue o = ObjectNode();
  Add(o, tag, std::move(v));
  return o;
}

// A text: plain when it is UTF-8, else {"@bytes": base64}.
JsonValue EncodeText(std::string_view s) {
  if (IsValidUtf8(s)) return StringNode(std::string(s));
  return Tagged("@bytes", StringNode(Base64(s)));
}

// The "LINE:COLUMN: " start is relied on by InContext, which inserts text after it, and by
// DecodeState, which puts the file name before it.
base::Status Bad(const JsonValue& j, std::string_view what) {
  return base::Status::Error(base::Format("%d:%d: %s", j.pos.line, j.pos.column, what));
}

// The tag of a tagged object, or "" for a plain value. A plain object never
// has a key starting with "@".
base::Result<std::string> TagOf(const JsonValue& j) {
  if (!j.IsObject()) return std::string();
  bool any = false;
  // Looks at every key, not just the first, so an object that mixes an "@" key with ordinary ones
  // is refused instead of passing as a plain map.
  for (const auto& [k, v] : j.members) any = any || (!k.empty() && k[0] == '@');
  if (!any) return std::string();
  if (j.members.size() != 1) return Bad(j, "a tagged value must have exactly one key");
  // A tag that is not empty thus promises exactly one member, which is why the callers read
  // members[0] without checking.
  return j.members[0].first;
}

// Accepts both forms written by EncodeText. Base64 that does not decode ends in the same error as
// a value of the wrong type.
base::Result<std::string> DecodeText(const JsonValue& j) {
  if (j.IsString()) return j.text;
  VD_ASSIGN_OR_RETURN(std::string tag, TagOf(j));
  if (tag == "@bytes" && j.members[0].second.IsString()) {
    std::optional<std::string> b = Unbase64(j.members[0].second.text);
    if (b) return *b;
  }
  return Bad(j, "expected a text");
}

// Tells whether all keys can be written as JSON object keys. One that starts with "@" cannot,
// because TagOf would take it for a tag. An empty key is fine, and so is an empty map.
bool PlainKeys(const std::vector<std::string_view>& keys) {
  for (std::string_view k : keys) {
    if (!IsValidUtf8(k) || (!k.empty() && k[0] == '@')) return false;
  }
  return true;
}

// A text-to-text map: a plain object, or {"@pairs": [[k, v], ...]} when a
// key is not UTF-8 or starts with "@".
JsonValue EncodeStringMap(const base::StringMap& m) {
  // The views point into the keys of `m`, which is not changed here.
  std::vector<std::string_view> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  if (PlainKeys(keys)) {
    JsonValue o = ObjectNode();
    for (const auto& [k, v] : m) Add(o, k, EncodeText(v));
    return o;
  }
  JsonValue pairs = ArrayNode();
  for (const auto& [k, v] : m)
    pairs.items.push_back(ArrayNode({EncodeText(k), EncodeText(v)}));
  return Tagged("@pairs", std::move(pairs));
}

// Reads both forms written by EncodeStringMap and fails at the first bad entry, so a partly filled
// map is never returned.
base::Result<base::StringMap> DecodeStringMap(const JsonValue& j) {
  base::StringMap out;
  VD_ASSIGN_OR_RETURN(std::string tag, TagOf(j));
  if (tag == "@pairs") {
    const JsonValue& pairs = j.members[0].second;
    if (!pairs.IsArray()) return Bad(pairs, "expected an array of pairs");
    for (const JsonValue& p : pairs.items) {
      if (!p.IsArray() || p.items.size() != 2) return Bad(p, "expected a [key, value] pair");
      VD_ASSIGN_OR_RETURN(std::string k, DecodeText(p.items[0]));
      VD_ASSIGN_OR_RETURN(std::string v, DecodeText(p.items[1]));
      // emplace leaves the map as it is when the key is already there, so without this check the
      // second value would be lost silently.
      if (!out.emplace(std::move(k), std::move(v)).second) return Bad(p, "duplicate key");
    }
    return out;
  }
  // Both tests are needed: TagOf gives "" for something that is not an object at all, and a
  // different tag here means a value of another kind.
  if (!j.IsObject() || !tag.empty()) return Bad(j, "expected an object of texts");
  for (const auto& [k, v] : j.members) {
    VD_ASSIGN_OR_RETURN(std::string text, DecodeText(v));
    out.emplace(k, std::move(text));
  }
  return out;
}

// Calls EncodeMetaValue for each value, which calls back here for nested maps. One value that
// cannot be kept fails the whole map. The form for unusual keys is tagged "@map", unlike the
// "@pairs" of text maps.
base::Result<JsonValue> EncodeValueMap(const base::ValueMap& m) {
  std::vector<std::string_view> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  if (PlainKeys(keys)) {
    JsonValue o = ObjectNode();
    for (const auto& [k, v] : m) {
      VD_ASSIGN_OR_RETURN(JsonValue e, EncodeMetaValue(v));
      Add(o, k, std::move(e));
    }
    return o;
  }
  JsonValue pairs = ArrayNode();
  for (const auto& [k, v] : m) {
    VD_ASSIGN_OR_RETURN(JsonValue e, EncodeMetaValue(v));
    pairs.items.push_back(ArrayNode({EncodeText(k), std::move(e)}));
  }
  return Tagged("@map", std::move(pairs));
}

// Counterpart of EncodeValueMap, with values decoded by DecodeMetaValue. It expects the whole
// tagged object, not what is inside the tag.
base::Result<base::ValueMap> DecodeValueMap(const JsonValue& j) {
  base::ValueMap out;
  VD_ASSIGN_OR_RETURN(std::string tag, TagOf(j));
  if (tag == "@map") {
    const JsonValue& pairs = j.members[0].second;
    if (!pairs.IsArray()) return Bad(pairs, "expected an array of pairs");
    for (const JsonValue& p : pairs.items) {
      if (!p.IsArray() || p.items.size() != 2) return Bad(p, "expected a [key, value] pair");
      VD_ASSIGN_OR_RETURN(std::string k, DecodeText(p.items[0]));
      VD_ASSIGN_OR_RETURN(base::Value v, DecodeMetaValue(p.items[1]));
      if (!out.emplace(std::move(k), std::move(v)).second) return Bad(p, "duplicate key");
    }
    return out;
  }
  if (!j.IsObject() || !tag.empty()) return Bad(j, "expected an object");
  for (const auto& [k, v] : j.members) {
    VD_ASSIGN_OR_RETURN(base::Value e, DecodeMetaValue(v));
    out.emplace(k, std::move(e));
  }
  return out;
}

// JSON numbers cannot express NaN or the infinities, so they become texts. JsonFloat has to know
// the same three spellings.
JsonValue FloatJson(double d) {
  if (std::isnan(d)) return StringNode("NaN");
  if (std::isinf(d)) return StringNode(d > 0 ? "+Inf" : "-Inf");
  return FloatNode(d);
}

// Called only for what stands under a float tag, so an ordinary text "NaN" in the meta stays a
// text.
base::Result<double> JsonFloat(const JsonValue& j) {
  if (j.IsNumber()) return FloatValue(j);
  if (j.IsString()) {
    if (j.text == "NaN") return std::nan("");
    if (j.text == "+Inf") return HUGE_VAL;
    if (j.text == "-Inf") return -HUGE_VAL;
  }
  return Bad(j, "expected a number");
}

}  // namespace

JsonValue EncodeAttributes(const base::StringMap& attributes) {
  return EncodeStringMap(attributes);
}

// Keeps the exact type of a value, not only its content. What a plain JSON value already decodes
// to is written plain and the rest gets a tag: an int 7 is written as 7, but a uint64 7 as
// {"@uint64": 7}. A new kind needs a matching branch in DecodeMetaValue.
base::Result<JsonValue> EncodeMetaValue(const base::Value& v) {
  switch (v.kind()) {
    case base::Kind::kAbsent:
      return NullNode();
    case base::Kind::kString:
      return EncodeText(v.AsString());
    case base::Kind::kBool:
      return BoolNode(v.AsBool());
    case base::Kind::kInt: {
      const base::NumTag tag = v.num_tag();
      // The plain int carries no tag because DecodeMetaValue turns an untagged integer into
      // exactly this type.
      if (tag == base::NumTag::kInt) return IntNode(v.AsInt());
      const std::string name = std::string("@") + base::NumTagName(tag);
      if (base::IsUnsignedTag(tag)) return Tagged(name.c_str(), UintNode(v.AsUint()));
      return Tagged(name.c_str(), IntNode(v.AsInt()));
    }
    case base::Kind::kFloat:
      if (v.num_tag() == base::NumTag::kFloat32) return Tagged("@float32", FloatJson(v.AsFloat()));
      // A finite 64-bit float is written as a bare number; NaN and the infinities need the tag, as
      // their text form would otherwise be read back as a string.
      if (!std::isfinite(v.AsFloat())) return Tagged("@float64", FloatJson(v.AsFloat()));
      return FloatNode(v.AsFloat());
    case base::Kind::kList: {
      JsonValue a = ArrayNode();
      for (const base::Value& e : v.AsList()) {
        VD_ASSIGN_OR_RETURN(JsonValue j, EncodeMetaValue(e));
        a.items.push_back(std::move(j));
      }
      return a;
    }
    case base::Kind::kMapList: {
      JsonValue a = ArrayNode();
      for (const base::ValueMap& m : v.AsMapList()) {
        VD_ASSIGN_OR_RETURN(JsonValue j, EncodeValueMap(m));
        a.items.push_back(std::move(j));
      }
      // Without the tag an array of objects would come back as a plain list of maps, which is a
      // different kind.
      return Tagged("@maplist", std::move(a));
    }
    case base::Kind::kMap:
      return EncodeValueMap(v.AsMap());
    case base::Kind::kStringMap:
      // The inner object may have a tag of its own: with unusual keys the result is {"@stringmap":
      // {"@pairs": [...]}}.
      return Tagged("@stringmap", EncodeStringMap(v.AsStringMap()));
    case base::Kind::kExtension:
      break;
  }
  return base::Status::Error(
      base::Format("a value of type %s cannot be kept in the state", v.TypeName()));
}

// Reads what EncodeMetaValue wrote. Plain JSON types are settled in the switch; objects go on
// below, where the tag decides. An unknown tag is an error, so such a value is never taken for an
// ordinary map.
base::Result<base::Value> DecodeMetaValue(const JsonValue& j) {
  switch (j.type) {
    case JsonValue::Type::kNull:
      return base::Value();
    case JsonValue::Type::kBool:
      return base::Value(j.boolean);
    case JsonValue::Type::kString:
      return base::Value(j.text);
    case JsonValue::Type::kNumber:
      if (KindOf(j) == NumberKind::kInt) {
        return base::Value(static_cast<long long>(IntValue(j)));
      }
      // The encoder tags every unsigned value, so a bare number of this size has no type that
      // could be given back.
      if (KindOf(j) == NumberKind::kUint) {
        return Bad(j, "an integer above the int range needs a tag such as \"@uint64\"");
      }
      return base::Value(FloatValue(j));
    case JsonValue::Type::kArray: {
      base::ValueList list;
      for (const JsonValue& e : j.items) {
        VD_ASSIGN_OR_RETURN(base::Value v, DecodeMetaValue(e));
        list.push_back(std::move(v));
      }
      return base::Value(std::move(list));
    }
    case JsonValue::Type::kObject:
      break;
  }
  VD_ASSIGN_OR_RETURN(std::string tag, TagOf(j));
  // DecodeValueMap is given `j` and not its inner value, since it looks at the tag again to choose
  // between the two forms. The "@bytes" branch below does the same with DecodeText.
  if (tag.empty() || tag == "@map") {
    VD_ASSIGN_OR_RETURN(base::ValueMap m, DecodeValueMap(j));
    return base::Value(std::move(m));
  }
  const JsonValue& inner = j.members[0].second;
  if (tag == "@bytes") {
    VD_ASSIGN_OR_RETURN(std::string s, DecodeText(j));
    return base::Value(std::move(s));
  }
  if (tag == "@maplist") {
    if (!inner.IsArray()) return Bad(inner, "expected an array of objects");
    base::MapList list;
    for (const JsonValue& e : inner.items) {
      VD_ASSIGN_OR_RETURN(base::ValueMap m, DecodeValueMap(e));
      list.push_back(std::move(m));
    }
    return base::Value(std::move(list));
  }
  if (tag == "@stringmap") {
    VD_ASSIGN_OR_RETURN(base::StringMap m, DecodeStringMap(inner));
    return base::Value(std::move(m));
  }
  // JsonFloat also takes the three special texts, which are valid only inside these tags.
  if (tag == "@float32" || tag == "@float64") {
    VD_ASSIGN_OR_RETURN(double d, JsonFloat(inner));
    return base::Value::Float(d,
                              tag == "@float32" ? base::NumTag::kFloat32 : base::NumTag::kFloat64);
  }
  for (base::NumTag t :
       {base::NumTag::kInt8, base::NumTag::kInt16, base::NumTag::kInt32, base::NumTag::kInt64,
        base::NumTag::kUint, base::NumTag::kUint8, base::NumTag::kUint16, base::NumTag::kUint32,
        base::NumTag::kUint64, base::NumTag::kUintptr, base::NumTag::kInt}) {
    // Compares with the names EncodeMetaValue builds its tags from, so the two sides agree without
    // a second table. The list also holds kInt, although the encoder writes that type without a
    // tag.
    if (tag != std::string("@") + base::NumTagName(t)) continue;
    if (!inner.IsNumber() || KindOf(inner) == NumberKind::kFloat) {
      return Bad(inner, "expected an integer");
    }
    if (base::IsUnsignedTag(t)) {
      // Refused here, before UintValue would have to express a negative number as unsigned.
      if (KindOf(inner) == NumberKind::kInt && IntValue(inner) < 0) {
        return Bad(inner, "expected an unsigned integer");
      }
      return base::Value::Unsigned(UintValue(inner), t);
    }
    // What is left is an integer above the signed range, which a signed tag cannot hold.
    if (KindOf(inner) != NumberKind::kInt) return Bad(inner, "integer too large");
    return base::Value::Integer(IntValue(inner), t);
  }
  return Bad(j, base::Format("unknown value tag %s", base::Quote(tag)));
}

// Produces the complete text of one entry, with its address and indentation but without a comma or
// line end; AssembleState adds those.
std::string EncodeResource(const std::string& address, const StateResource& r) {
  const records::InstanceState& s = r.instance;
  JsonValue o = ObjectNode();
  Add(o, "type", StringNode(r.type));
  JsonValue deps = ArrayNode();
  for (const std::string& d : r.depends_on) deps.items.push_back(StringNode(d));
  Add(o, "depends_on", std::move(deps));
  // Goes through EncodeText because an ID may hold bytes that are not UTF-8.
  Add(o, "id", EncodeText(s.ID));
  Add(o, "tainted", BoolNode(s.Tainted));
  // Left out when empty, so that a resource without secrets reads the same
  // to every devhost version.
  if (!r.sensitive.empty()) {
    JsonValue names = ArrayNode();
    for (const std::string& n : r.sensitive) names.items.push_back(StringNode(n));
    Add(o, "sensitive", std::move(names));
  }
  // Attributes that are not set are left out, while an empty map is written as an empty object, so
  // the two stay distinct after reading.
  if (s.Attributes) Add(o, "attributes", EncodeAttributes(*s.Attributes));
  if (s.Meta) {
    base::Result<JsonValue> meta = EncodeValueMap(*s.Meta);
    // Meta comes from the plugin over the wire, which carries no
    // extensions; should one appear it is left out rather than lose the
    // whole state.
    if (meta.ok()) Add(o, "meta", std::move(*meta));
  }
  // A member of "resources": two levels deep. The object always has several
  // members, so it is never written on one line and its text does not
  // depend on its neighbours.
  std::string out = "    ";
  AppendJsonQuote(address, &out);
  out += ": ";
  AppendJson(o, 2, &out);
  return out;
}

// Joins finished entries, as EncodeResource made them, into a whole file. They are copied in the
// given order and nothing is checked or escaped, so each must already be valid.
std::string AssembleState(int64_t serial, const std::vector<std::string_view>& resources) {
  // Room for the fixed text around the entries, plus two characters per entry for the comma and
  // line end. It only saves reallocations; a wrong guess would not change the result.
  size_t size = 128;
  for (std::string_view r : resources) size += r.size() + 2;
  std::string out;
  out.reserve(size);
  out += "{\n  \"format\": \"";
  out += kFormat;
  out += "\",\n  \"version\": ";
  out += std::to_string(kVersion);
  out += ",\n  \"serial\": ";
  out += std::to_string(serial);
  if (resources.empty()) {
    out += ",\n  \"resources\": {}\n}\n";
    return out;
  }
  out += ",\n  \"resources\": {\n";
  for (size_t i = 0; i < resources.size(); ++i) {
    out += resources[i];
    out += i + 1 < resources.size() ? ",\n" : "\n";
  }
  out += "  }\n}\n";
  return out;
}

std::string EncodeState(const State& state) {
  std::vector<std::string> texts;
  texts.reserve(state.resources.size());
  for (const auto& [address, r] : state.resources) texts.push_back(EncodeResource(address, r));
  // The views are taken after `texts` is full, so no growth of the vector can move the strings
  // under them, and it outlives the call.
  return AssembleState(state.serial, std::vector<std::string_view>(texts.begin(), texts.end()));
}

namespace {

// `s` (a "LINE:COLUMN: what" error) with `context` put after the position.
base::Status InContext(const base::Status& s, std::string_view context) {
  const std::string& m = s.message();
  // Searches for a colon with a space, so the colon between line and column is passed over: "3:5:
  // expected a text" with the context `a.b: "id"` becomes `3:5: a.b: "id": expected a text`.
  const size_t colon = m.find(": ");
  if (colon == std::string::npos) return base::Status::Error(std::string(context) + ": " + m);
  return base::Status::Error(m.substr(0, colon + 2) + std::string(context) + ": " +
                             m.substr(colon + 2));
}

// Checks the format and version before anything else and stops at the first error. Members it does
// not know are ignored, and an optional member that is absent leaves the field at its default.
base::Result<State> DecodeDocument(const JsonValue& doc) {
  if (!doc.IsObject()) return Bad(doc, "a state file is a JSON object");
  const JsonValue* format = doc.Find("format");
  if (format == nullptr || !format->IsString() || format->text != kFormat) {
    return Bad(doc, "not a devhost state file (\"format\" is not \"devhost-state\")");
  }
  const JsonValue* version = doc.Find("version");
  // The kind is tested along with the value, so a number that is not an integer is refused even if
  // it converts to 1.
  if (version == nullptr || !version->IsNumber() || IntValue(*version) != kVersion ||
      KindOf(*version) != NumberKind::kInt) {
    return Bad(version ? *version : doc, "unsupported state file version (this devhost reads 1)");
  }
  State state;
  if (const JsonValue* serial = doc.Find("serial")) {
    if (!serial->IsNumber() || KindOf(*serial) != NumberKind::kInt) {
      return Bad(*serial, "\"serial\" must be an integer");
    }
    state.serial = IntValue(*serial);
  }
  const JsonValue* resources = doc.Find("resources");
  if (resources == nullptr) return state;
  if (!resources->IsObject()) return Bad(*resources, "\"resources\" must be an object");
  for (const auto& [address, o] : resources->members) {
    if (!o.IsObject()) return Bad(o, base::Format("%s: expected an object", address));
    StateResource r;
    const JsonValue* type = o.Find("type");
    // A data source's address is "data.TYPE.NAME".
    const size_t skip = address.compare(0, 5, "data.") == 0 ? 5 : 0;
    // The address must be the type, a dot and a name that is not empty. For
    // "data.ostrelo_metric.cpu", `skip` is 5 and the 15 characters after it must be
    // "ostrelo_metric."; an address of only 20 characters would end at that dot and is refused.
    if (type == nullptr || !type->IsString() || type->text.empty() ||
        address.compare(skip, type->text.size() + 1, type->text + ".") != 0 ||
        address.size() == skip + type->text.size() + 1) {
      return Bad(o, base::Format("%s: \"type\" must be the type part of the address", address));
    }
    r.type = type->text;
    if (const JsonValue* deps = o.Find("depends_on")) {
      if (!deps->IsArray())
        return Bad(*deps, base::Format("%s: \"depends_on\" must be a list", address));
      for (const JsonValue& d : deps->items) {
        if (!d.IsString())
          return Bad(d, base::Format("%s: \"depends_on\" holds addresses", address));
        r.depends_on.push_back(d.text);
      }
    }
    if (const JsonValue* id = o.Find("id")) {
      base::Result<std::string> text = DecodeText(*id);
      if (!text.ok()) return InContext(text.status(), address + ": \"id\"");
      r.instance.ID = std::move(*text);
    }
    if (const JsonValue* tainted = o.Find("tainted")) {
      if (!tainted->IsBool())
        return Bad(*tainted, base::Format("%s: \"tainted\" must be true or false", address));
      r.instance.Tainted = tainted->boolean;
    }
    if (const JsonValue* names = o.Find("sensitive")) {
      if (!names->IsArray())
        return Bad(*names, base::Format("%s: \"sensitive\" must be a list", address));
      for (const JsonValue& n : names->items) {
        if (!n.IsString())
          return Bad(n, base::Format("%s: \"sensitive\" holds attribute names", address));
        r.sensitive.push_back(n.text);
      }
      // std::unique drops only neighbouring duplicates, so the sort has to come first: token, key,
      // token becomes key, token.
      std::sort(r.sensitive.begin(), r.sensitive.end());
      r.sensitive.erase(std::unique(r.sensitive.begin(), r.sensitive.end()), r.sensitive.end());
    }
    if (const JsonValue* attrs = o.Find("attributes")) {
      base::Result<base::StringMap> m = DecodeStringMap(*attrs);
      if (!m.ok()) return InContext(m.status(), address + ": \"attributes\"");
      r.instance.Attributes = std::move(*m);
    }
    if (const JsonValue* meta = o.Find("meta")) {
      base::Result<base::ValueMap> m = DecodeValueMap(*meta);
      if (!m.ok()) return InContext(m.status(), address + ": \"meta\"");
      r.instance.Meta = std::move(*m);
    }
    state.resources.emplace(address, std::move(r));
  }
  return state;
}

}  // namespace

// `file` serves only to start error messages, as in "state.json:3:5: ...".
base::Result<State> DecodeState(std::string_view text, const std::string& file) {
  base::Result<JsonValue> doc = ParseJson(text);
  if (!doc.ok()) return base::Status::Error(file + ":" + doc.status().message());
  base::Result<State> state = DecodeDocument(*doc);
  if (!state.ok()) return base::Status::Error(file + ":" + state.status().message());
  return state;
}

namespace {

// Reads errno, so it has to run before any other call that might change it.
base::Status Errno(std::string_view what, const std::string& path) {
  return base::Status::Error(base::Format("%s %s: %s", what, path, std::strerror(errno)));
}

// Gives "." for "state.json", "/" for "/state.json" and "a" for "a/state.json", so the result can
// always be opened as a directory.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The root is a special case so that the result does not begin with two slashes.
std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Writes `text` over the file at `path` (no symbolic link: ResolveFile's
// result). A file that exists keeps its permission bits; a new one has 0600.
base::Status WriteResolvedFile(const std::string& path, std::string_view text) {
  mode_t mode = 0600;
  struct stat old {};
  // The mask keeps the permission bits together with setuid, setgid and sticky, and drops the file
  // type.
  if (stat(path.c_str(), &old) == 0) mode = old.st_mode & 07777;
  // Placed beside the target because rename cannot cross file systems. The process ID keeps two
  // processes on one machine from using the same name.
  const std::string tmp = path + ".tmp." + std::to_string(getpid());
  // Removes what an earlier process with the same ID may have left; otherwise O_EXCL would make
  // the open below fail.
  unlink(tmp.c_str());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("cannot create", tmp);
  auto fail = [&](std::string_view what) {
    // The message is built before close and unlink, either of which could overwrite errno.
    base::Status s = Errno(what, tmp);
    close(fd);
    unlink(tmp.c_str());
    return s;
  };
  // Set explicitly: the umask applies to open's mode, not to fchmod's.
  if (fchmod(fd, mode) != 0) return fail("cannot set the mode of");
  if (!base::WriteAll(fd, text).ok()) return fail("cannot write");
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (fsync(fd) != 0) return fail("cannot sync");
  // Does not use `fail`, which would close the descriptor a second time.
  if (close(fd) != 0) {
    base::Status s = Errno("cannot close", tmp);
    unlink(tmp.c_str());
    return s;
  }
  // The replacement is one step: whoever opens `path` finds either the whole old file or the whole
  // new one.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    base::Status s = Errno("cannot rename the new state over", path);
    unlink(tmp.c_str());
    return s;
  }
  const std::string dir = DirectoryOf(path);
  // Syncing the directory makes the rename itself last through a crash. Errors are ignored here
  // because the new file is already in place.
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return base::Status::OK();
}

}  // namespace

// Finds the real file behind `path`, including one that does not exist yet, so that a rename
// replaces the target and not the link. When the path cannot be resolved it comes back unchanged,
// and the error shows up when the file is used.
std::string ResolveFile(const std::string& path) {
  std::string p = path;
  // As many links as the kernel follows in one lookup.
  for (int hops = 0; hops <= 40; ++hops) {
    char real[PATH_MAX];
    if (realpath(p.c_str(), real) != nullptr) return real;
    // Only a missing file is worked out further; a link loop or a directory that may not be
    // searched ends here.
    if (errno != ENOENT) return path;
    struct stat st {};
    if (lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // A link to a file that is not made yet: follow it by hand.
      std::string target(PATH_MAX, '\0');
      const ssize_t n = readlink(p.c_str(), target.data(), target.size());
      if (n <= 0) return path;
      // readlink writes no terminating zero, so the length has to come from its result.
      target.resize(static_cast<size_t>(n));
      // A relative target counts from the directory of the link: "/a/link" pointing to
      // "../b/s.json" gives "/a/../b/s.json", which the next round resolves.
      p = target[0] == '/' ? target : Join(DirectoryOf(p), target);
      continue;
    }
    // No such file yet: its directory decides where it will be.
    if (realpath(DirectoryOf(p).c_str(), real) == nullptr) return path;
    return Join(real, BaseName(p));
  }
  return path;
}

base::Status WriteFileAtomically(const std::string& path, std::string_view text) {
  return WriteResolvedFile(ResolveFile(path), text);
}

// The link is resolved once, so lock, reads and writes stay on the same file even if the link
// changes later. As real_ is computed from path_, path_ has to be declared first in the class.
StateFile::StateFile(std::string path) : path_(std::move(path)), real_(ResolveFile(path_)) {}

// Closing the descriptor releases the lock. The lock file itself stays on disk.
StateFile::~StateFile() {
  if (lock_fd_ >= 0) close(lock_fd_);
}

// Takes an exclusive lock and holds it until this object is destroyed; a second call does nothing.
// It does not wait: if another run holds the lock, an error comes back at once.
base::Status StateFile::Lock() {
  if (lock_fd_ >= 0) return base::Status::OK();
  // On the real file: two runs that reach it by different names (a link)
  // still exclude each other.
  const std::string lock_path = real_ + ".lock";
  const int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("cannot open the lock file", lock_path);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close may change errno, which both the test below and the message from Errno
    // depend on.
    const int e = errno;
    close(fd);
    if (e == EWOULDBLOCK) {
      return base::Status::Error(base::Format(
          "the state file %s is in use by another devhost run (it holds %s)", path_, lock_path));
    }
    errno = e;
    return Errno("cannot lock", lock_path);
  }
  lock_fd_ = fd;
  return base::Status::OK();
}

// A missing file counts as an empty state, so a first run needs no setup. The raw text is
// remembered in previous_, from which WriteText makes the backup.
base::Result<State> StateFile::Read() {
  // A directory opens as a file that reads as empty: name the mistake.
  struct stat st {};
  if (stat(real_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return base::Status::Error(base::Format(
        "the state file %s is a directory; give a file (such as %s/devhost.state.json) instead",
        path_, path_));
  }
  std::ifstream in(real_, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) {
      previous_.reset();
      return State{};
    }
    return Errno("cannot read the state file", path_);
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Errno("cannot read the state file", path_);
  // Stored before decoding, so the backup is an exact copy of the bytes read and not a re-encoded
  // state.
  previous_ = text.str();
  return DecodeState(*previous_, path_);
}

base::Status StateFile::Write(const State& state) { return WriteText(EncodeState(state)); }

// Before the first write of this object it saves the old text as the backup. Later writes leave
// the backup alone, so after several of them it still shows the file as it was before the first.
base::Status StateFile::WriteText(std::string_view text) {
  if (!backed_up_) {
    // Reached when nothing has been read or the file was missing at the last Read. If there is
    // still no file, previous_ stays empty and no backup is made.
    if (!previous_) {
      std::ifstream in(real_, std::ios::binary);
      if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        previous_ = text.str();
      }
    }
    // When the backup fails the state is not written either, and backed_up_ stays false, so the
    // next write tries the backup again.
    if (previous_) VD_RETURN_IF_ERROR(WriteFileAtomically(real_ + ".backup", *previous_));
    backed_up_ = true;
  }
  // Through a link to its target: the link stays and keeps naming the file.
  return WriteResolvedFile(real_, text);
}

}  // namespace devhost
