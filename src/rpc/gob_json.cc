/*
 * Turns tagged dynamic values into JSON text and back. Reading has two steps: ParseJson builds a
 * JsonNode tree by recursive descent, keeping numbers as text, and ValueFromJson converts that
 * tree, choosing the target type and range from the type name that wraps the value. ValueToJson is
 * the way out: it writes null, or an object whose single key is that type name. Containers are
 * handed to ToJson and FromJson. The first error ends the work and travels up as a Status; no
 * state outlives a call.
 */
#include "rpc/gob_json.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace rpc {
namespace {

// JSON nesting the parser follows before it gives up.
constexpr int kMaxJsonDepth = 512;

// JSON grammar (RFC 8259), read by recursive descent:
//   value  = object | array | string | number | true | false | null
//   object = "{" [ string ":" value *( "," string ":" value ) ] "}"
//   array  = "[" [ value *( "," value ) ] "]"
class JsonParser {
 public:
  // Keeps only a view of the text, so the caller's buffer must stay alive and unchanged until
  // Parse returns. The nodes hold their own copies of strings and numbers.
  explicit JsonParser(std::string_view s) : s_(s) {}

  // Reads one value and then insists on the end of the input: "1 " passes, while "1 2" stops at
  // offset 2. A parser serves one call, because i_ is never set back to 0.
  base::Status Parse(JsonNode* out) {
    VD_RETURN_IF_ERROR(ParseValue(out, 0));
    SkipBlanks();
    if (i_ != s_.size()) return Error("trailing data");
    return base::Status::OK();
  }

 private:
  // The offset is wherever i_ stands at the failure, in bytes from 0. ParseString steps past a
  // byte before judging it, so it reports the position after that byte.
  base::Status Error(std::string_view what) const {
    return base::Status::Error("json: " + std::string(what) + " at offset " + std::to_string(i_));
  }
  void SkipBlanks() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  // Moves i_ only on a match, so ParseValue can try several words from the same place. "nullx"
  // matches too; the leftover x is refused by the caller's check for a comma, a bracket or the
  // end.
  bool Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // Chooses the rule from the first byte that is not blank. The node must be newly built, since
  // some branches leave fields at their initial values.
  base::Status ParseValue(JsonNode* out, int depth) {
    // The outermost value has depth 0, so a value inside 512 containers still passes and one level
    // more is refused. This bounds the recursion through ParseObject and ParseArray, and with it
    // the stack used by a long run of '['.
    if (depth > kMaxJsonDepth) return Error("nesting too deep");
    SkipBlanks();
    if (i_ >= s_.size()) return Error("unexpected end");
    char c = s_[i_];
    if (c == '{') return ParseObject(out, depth);
    if (c == '[') return ParseArray(out, depth);
    if (c == '"') {
      out->type = JsonNode::Type::kString;
      return ParseString(&out->text);
    }
    if (Literal("true")) {
      out->type = JsonNode::Type::kBool;
      out->boolean = true;
      return base::Status::OK();
    }
    // Only the type is set; the false itself is the node's initial boolean.
    if (Literal("false")) {
      out->type = JsonNode::Type::kBool;
      return base::Status::OK();
    }
    // Sets nothing at all, so it relies on a new node starting out as kNull.
    if (Literal("null")) return base::Status::OK();
    // Whatever is left must be a number. The ']' in "[1,]" also lands here and fails as an invalid
    // value.
    return ParseNumber(out);
  }

  // Entered with i_ on the '{' and left just past the matching '}'. After a comma the loop demands
  // another key, so a trailing comma is an error.
  base::Status ParseObject(JsonNode* out, int depth) {
    out->type = JsonNode::Type::kObject;
    ++i_;
    SkipBlanks();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return base::Status::OK();
    }
    for (;;) {
      SkipBlanks();
      if (i_ >= s_.size() || s_[i_] != '"') return Error("expected a key");
      std::string key;
      VD_RETURN_IF_ERROR(ParseString(&key));
      for (const auto& m : out->members) {
        if (m.first == key) return Error("duplicate key \"" + key + "\"");
      }
      SkipBlanks();
      if (i_ >= s_.size() || s_[i_] != ':') return Error("expected ':'");
      ++i_;
      JsonNode value;
      VD_RETURN_IF_ERROR(ParseValue(&value, depth + 1));
      out->members.push_back(JsonMember{std::move(key), std::move(value)});
      SkipBlanks();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return base::Status::OK();
      }
      return Error("expected ',' or '}'");
    }
  }

  base::Status ParseArray(JsonNode* out, int depth) {
    out->type = JsonNode::Type::kArray;
    ++i_;
    SkipBlanks();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return base::Status::OK();
    }
    for (;;) {
      // A new node for each element, because ParseValue would not clear what an earlier element
      // left in a reused one.
      JsonNode item;
      VD_RETURN_IF_ERROR(ParseValue(&item, depth + 1));
      out->items.push_back(std::move(item));
      SkipBlanks();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return base::Status::OK();
      }
      return Error("expected ',' or ']'");
    }
  }

  // Picks the shortest encoding by range: U+20AC is below 0x10000 and becomes the three bytes e2
  // 82 ac. The last branch is enough for surrogate pairs, which reach at most U+10FFFF.
  static void AppendUtf8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xc0 | (cp >> 6));
      *out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xe0 | (cp >> 12));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      *out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      *out += static_cast<char>(0xf0 | (cp >> 18));
      *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      *out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  // Reads four hex digits in either case, most significant first: "20ac" gives 0x20ac. Both i_ and
  // *v change only on success, so an error offset points at the first digit.
  bool Hex4(uint32_t* v) {
    if (i_ + 4 > s_.size()) return false;
    uint32_t x = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_ + k];
      x <<= 4;
      if (c >= '0' && c <= '9') {
        x |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        x |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        x |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    i_ += 4;
    *v = x;
    return true;
  }

  // Entered with i_ on the opening quote and left just past the closing one. Escapes are decoded
  // on the way, so *out holds the text itself; after an error it may hold a part of it.
  base::Status ParseString(std::string* out) {
    ++i_;  // the opening quote
    out->clear();
    for (;;) {
      if (i_ >= s_.size()) return Error("unterminated string");
      char c = s_[i_++];
      if (c == '"') return base::Status::OK();
      // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
      // refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return Error("control character in string");
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (i_ >= s_.size()) return Error("unterminated string");
      char e = s_[i_++];
      switch (e) {
        case '"':
          *out += '"';
          break;
        case '\\':
          *out += '\\';
          break;
        case '/':
          *out += '/';
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          uint32_t cp;
          if (!Hex4(&cp)) return Error("bad \\u escape");
          if (cp >= 0xd800 && cp < 0xdc00) {
            uint32_t lo;
            if (s_.substr(i_, 2) == "\\u") {
              i_ += 2;
              if (!Hex4(&lo)) return Error("bad \\u escape");
              if (lo >= 0xdc00 && lo < 0xe000) {
                cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
              } else {
                AppendUtf8(0xfffd, out);
                cp = lo;
              }
            } else {
              cp = 0xfffd;
            }
          } else if (cp >= 0xdc00 && cp < 0xe000) {
            // A low half that no high half came before is replaced in the same way.
            cp = 0xfffd;
          }
          AppendUtf8(cp, out);
          break;
        }
        default:
          return Error("bad escape");
      }
    }
  }

  // Checks the spelling by the JSON grammar but computes no value, so size and precision are
  // settled later by the reader for the target type. It stops at the first byte that cannot
  // continue the number and leaves that byte to the caller.
  base::Status ParseNumber(JsonNode* out) {
    size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    size_t digits = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    if (i_ == digits) return Error("invalid value");
    // A lone 0 is fine, as in "0.5" or "-0"; "01" has two digits starting with 0 and is refused.
    if (s_[digits] == '0' && i_ - digits > 1) return Error("leading zero");
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      size_t f = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == f) return Error("invalid number");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      size_t f = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == f) return Error("invalid number");
    }
    out->type = JsonNode::Type::kNumber;
    out->text = std::string(s_.substr(start, i_ - start));
    return base::Status::OK();
  }

  std::string_view s_;
  // Index of the next unread byte. It only moves forward and never passes s_.size(), which the
  // substr calls depend on.
  size_t i_ = 0;
};

// Length of the valid UTF-8 sequence at s[i], 0 when invalid.
size_t Utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // The lead byte fixes the length and the first bits of the code point. 0xc0 and 0xc1 are left
  // out because they could only start overlong forms, and bytes above 0xf4 because they would
  // exceed U+10FFFF.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  // Refuses what the lead byte alone cannot rule out: overlong forms, values above U+10FFFF and
  // surrogates. For example, ed a0 80 decodes to 0xd800 and gives 0.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp < 0xe000)) {
    return 0;
  }
  return n;
}

// Links an integer type name to its tag. The width sets the range check on reading, and
// is_unsigned chooses between JsonUint and JsonInt.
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

// Lets ValueFromJson accept "interface {}" and "interface{}" alike by comparing names without
// spaces.
std::string WithoutBlanks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ') out += c;
  }
  return out;
}

}  // namespace

base::Result<JsonNode> ParseJson(std::string_view text) {
  JsonNode node;
  VD_RETURN_IF_ERROR(JsonParser(text).Parse(&node));
  return node;
}

base::Status AppendJsonString(std::string_view s, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  // The text is built aside and added to *out at the end, so a failure leaves *out as it was.
  std::string r;
  r.reserve(s.size() + 2);
  r += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8Len(s, i);
      if (n == 0) {
        return base::Status::Error("string " + std::to_string(i) + " bytes in is not valid UTF-8");
      }
      // U+2028 and U+2029 break JavaScript parsers; Go escapes them.
      if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
        r += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      } else {
        r.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        r += "\\\"";
        break;
      case '\\':
        r += "\\\\";
        break;
      case '\n':
        r += "\\n";
        break;
      case '\r':
        r += "\\r";
        break;
      case '\t':
        r += "\\t";
        break;
      default:
        if (c < 0x20) {
          r += "\\u00";
          r += kHex[c >> 4];
          r += kHex[c & 0xf];
        } else {
          r += static_cast<char>(c);
        }
    }
    ++i;
  }
  r += '"';
  *out += r;
  return base::Status::OK();
}

// Gives the shortest text that reads back to the same value at the given width. The narrowing for
// 32 bits matters: 0.1f widened to double would otherwise print as 0.10000000149011612 and not
// 0.1. NaN and the infinities are quoted because JSON has no number for them.
std::string JsonFloat(double d, int bits) {
  if (std::isnan(d)) return "\"NaN\"";
  if (std::isinf(d)) return d > 0 ? "\"+Inf\"" : "\"-Inf\"";
  char buf[64];
  std::to_chars_result r;
  bool exp;
  if (bits == 32) {
    float f = static_cast<float>(d);
    float a = std::fabs(f);
    // Zero is kept out of the exponent form, which the lower limit would otherwise choose for it.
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
  // Turns "1e-07" into "1e-7". Exponents such as e-10 have no leading zero and stay whole.
  if (exp && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    s.erase(n - 2, 1);
  }
  return s;
}

namespace internal {

base::Status JsonTypeError(std::string_view want, const JsonNode& j) {
  // Indexed by the numeric value of JsonNode::Type, so the order here must follow that enum.
  static const char* const kNames[] = {"null", "bool", "number", "string", "array", "object"};
  return base::Status::Error("json: cannot use " + std::string(kNames[static_cast<int>(j.type)]) +
                             " as " + std::string(want));
}

base::Result<int64_t> JsonInt(const JsonNode& j, int bits) {
  if (j.type != JsonNode::Type::kNumber) return JsonTypeError("integer", j);
  int64_t v;
  // The whole text must be consumed. "1.0" and "1e3" stop early and are refused, even though their
  // values are integral.
  auto [p, ec] = std::from_chars(j.text.data(), j.text.data() + j.text.size(), v);
  if (ec != std::errc() || p != j.text.data() + j.text.size()) {
    return base::Status::Error("json: " + j.text + " is not an int" + std::to_string(bits));
  }
  // Eight bits give lim = 128 and so the range -128 to 127. At 64 bits from_chars has already
  // checked the range.
  if (bits < 64) {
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
  // For an unsigned target from_chars takes no minus sign, so "-1" fails here and does not wrap
  // around.
  auto [p, ec] = std::from_chars(j.text.data(), j.text.data() + j.text.size(), v);
  if (ec != std::errc() || p != j.text.data() + j.text.size()) {
    return base::Status::Error("json: " + j.text + " is not a uint" + std::to_string(bits));
  }
  // The width is tested first because shifting a 64-bit value by 64 is undefined.
  if (bits < 64 && v >= (uint64_t{1} << bits)) {
    return base::Status::Error("json: " + j.text + " overflows uint" + std::to_string(bits));
  }
  return v;
}

// Only the three strings below stand for numbers; any other string falls through to the type
// error.
base::Result<double> JsonDouble(const JsonNode& j, int bits) {
  if (j.type == JsonNode::Type::kString) {
    // The host's NaN has these bits; using them keeps encodings identical.
    if (j.text == "NaN") return std::bit_cast<double>(uint64_t{0x7ff8000000000001});
    if (j.text == "+Inf") return HUGE_VAL;
    if (j.text == "-Inf") return -HUGE_VAL;
  }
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

// Writes one value with its type name as the key. After an error *out may end in an unfinished
// object, so the caller must discard it.
base::Status ValueToJson(const base::Value& v, std::string* out) {
  using base::Kind;
  switch (v.kind()) {
    // Returns at once, since null has no wrapper and the closing brace below would not belong to
    // it.
    case Kind::kAbsent:
      *out += "null";
      return base::Status::OK();
    case Kind::kString:
      *out += "{\"string\":";
      VD_RETURN_IF_ERROR(AppendJsonString(v.AsString(), out));
      break;
    case Kind::kInt: {
      base::NumTag tag = v.num_tag();
      // An integer may carry a float tag. It is written as "int", because under a float name the
      // reader would build a float from it.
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
      return base::Status::Error("json: " + v.TypeName() + " has no JSON form");
  }
  *out += '}';
  return base::Status::OK();
}

// *v is reset first and assigned only after a successful conversion, so null and every error leave
// it as a default Value.
base::Status ValueFromJson(const JsonNode& j, base::Value* v) {
  *v = base::Value();
  if (j.type == JsonNode::Type::kNull) return base::Status::OK();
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
    // Rounds to what a float32 can hold, so 0.1 is stored as 0.10000000149011612.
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
      // Names in the table are distinct, so the first match decides and returns; leaving the loop
      // means the name is unknown.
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
    return base::Status::Error("json: interface type \"" + j.members[0].first +
                               "\" is not registered");
  }
  return base::Status::OK();
}

}  // namespace rpc
