#include "json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "base/format.h"
#include "json/writer.h"

namespace devhost {

JsonValue JsonValue::Bool(bool b) {
  JsonValue v;
  v.type_ = Type::kBool;
  v.b_ = b;
  return v;
}

JsonValue JsonValue::Int(int64_t i) {
  JsonValue v;
  v.type_ = Type::kNumber;
  v.num_ = NumberKind::kInt;
  v.i_ = i;
  v.u_ = static_cast<uint64_t>(i);
  v.d_ = static_cast<double>(i);
  return v;
}

JsonValue JsonValue::Uint(uint64_t u) {
  if (u <= static_cast<uint64_t>(INT64_MAX)) return Int(static_cast<int64_t>(u));
  JsonValue v;
  v.type_ = Type::kNumber;
  v.num_ = NumberKind::kUint;
  v.u_ = u;
  v.d_ = static_cast<double>(u);
  return v;
}

JsonValue JsonValue::Float(double d) {
  JsonValue v;
  v.type_ = Type::kNumber;
  v.num_ = NumberKind::kFloat;
  v.d_ = d;
  return v;
}

JsonValue JsonValue::String(std::string s) {
  JsonValue v;
  v.type_ = Type::kString;
  v.s_ = std::move(s);
  return v;
}

JsonValue JsonValue::Array(std::vector<JsonValue> items) {
  JsonValue v;
  v.type_ = Type::kArray;
  v.items_ = std::move(items);
  return v;
}

JsonValue JsonValue::Object(std::vector<Member> members) {
  JsonValue v;
  v.type_ = Type::kObject;
  v.members_ = std::move(members);
  return v;
}

const char* JsonValue::TypeName() const {
  switch (type_) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "boolean";
    case Type::kNumber:
      return "number";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  return "?";
}

const JsonValue* JsonValue::Find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

Pos JsonValue::KeyPos(std::string_view key) const {
  for (size_t i = 0; i < members_.size() && i < key_pos_.size(); ++i) {
    if (members_[i].first == key) return key_pos_[i];
  }
  return pos_;
}

namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is invalid.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  char32_t rune;
  const size_t n = json::DecodeUtf8(s, i, &rune);
  return rune == 0xFFFD && n == 1 ? 0 : n;
}

}  // namespace

bool IsValidUtf8(std::string_view s) { return json::IsValidUtf8(s); }

// Grammar (RFC 8259):
//   document = ws value ws
//   value    = object | array | string | number | "true" | "false" | "null"
//   object   = "{" ws [ string ws ":" ws value ws *( "," ws string ws ":" ws value ws ) ] "}"
//   array    = "[" ws [ value ws *( "," ws value ws ) ] "]"
//   number   = [ "-" ] ( "0" | digit1-9 *digit ) [ "." 1*digit ] [ ( "e" | "E" ) [ "+" | "-" ]
//   1*digit ] string   = '"' *( unescaped-utf8 | "\" ( '"' | "\" | "/" | "b" | "f" | "n" | "r" |
//   "t" | "u" 4hex ) ) '"' ws       = *( " " | "\t" | "\n" | "\r" )
class JsonParser {
 public:
  JsonParser(std::string_view text, const JsonLimits& limits) : text_(text), limits_(limits) {}

  base::Result<JsonValue> Parse() {
    if (text_.size() > limits_.max_bytes) {
      return base::Status::Error(base::Format("1:1: the document is larger than %d bytes",
                                              static_cast<int64_t>(limits_.max_bytes)));
    }
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") Advance(3);
    SkipSpace();
    JsonValue v;
    if (!ParseValue(&v, 0)) return Failure();
    SkipSpace();
    if (i_ < text_.size()) {
      Fail("unexpected text after the JSON value");
      return Failure();
    }
    return v;
  }

 private:
  base::Status Failure() const {
    return base::Status::Error(
        base::Format("%d:%d: %s", error_pos_.line, error_pos_.column, error_));
  }

  bool Fail(std::string message) { return FailAt(Here(), std::move(message)); }
  bool FailAt(Pos pos, std::string message) {
    if (error_.empty()) {
      error_ = std::move(message);
      error_pos_ = pos;
    }
    return false;
  }

  Pos Here() const { return Pos{line_, column_}; }

  // Moves over `n` bytes, keeping line and column (columns count characters:
  // continuation bytes of UTF-8 sequences do not advance them).
  void Advance(size_t n) {
    for (size_t k = 0; k < n && i_ < text_.size(); ++k, ++i_) {
      const auto c = static_cast<unsigned char>(text_[i_]);
      if (c == '\n') {
        ++line_;
        column_ = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++column_;
      }
    }
  }

  void SkipSpace() {
    while (i_ < text_.size()) {
      const char c = text_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      Advance(1);
    }
  }

  // A description of the byte at the cursor for messages.
  std::string Describe() const {
    if (i_ >= text_.size()) return "end of file";
    const char c = text_[i_];
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      return base::Format("byte 0x%02x", static_cast<int>(static_cast<unsigned char>(c)));
    }
    return base::Format("'%s'", std::string(1, c));
  }

  bool ParseValue(JsonValue* out, int depth) {
    out->pos_ = Here();
    if (i_ >= text_.size()) return Fail("unexpected end of file, expected a value");
    const char c = text_[i_];
    switch (c) {
      case '{':
        return ParseObject(out, depth + 1);
      case '[':
        return ParseArray(out, depth + 1);
      case '"':
        out->type_ = JsonValue::Type::kString;
        return ParseString(&out->s_);
      case 't':
        return ParseWord("true", out, JsonValue::Bool(true));
      case 'f':
        return ParseWord("false", out, JsonValue::Bool(false));
      case 'n':
        return ParseWord("null", out, JsonValue::Null());
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(out);
        return Fail("unexpected " + Describe() + ", expected a value");
    }
  }

  bool ParseWord(std::string_view word, JsonValue* out, JsonValue v) {
    if (text_.substr(i_, word.size()) != word) {
      return Fail("unexpected " + Describe() + ", expected a value");
    }
    const Pos p = out->pos_;
    *out = std::move(v);
    out->pos_ = p;
    Advance(word.size());
    return true;
  }

  bool ParseObject(JsonValue* out, int depth) {
    if (depth > limits_.max_depth) {
      return Fail(base::Format("nesting deeper than %d levels", limits_.max_depth));
    }
    out->type_ = JsonValue::Type::kObject;
    Advance(1);
    SkipSpace();
    if (i_ < text_.size() && text_[i_] == '}') {
      Advance(1);
      return true;
    }
    while (true) {
      if (i_ >= text_.size() || text_[i_] != '"') {
        return Fail("unexpected " + Describe() + ", expected a string key");
      }
      const Pos key_pos = Here();
      std::string key;
      if (!ParseString(&key)) return false;
      // Small objects are checked as they go; large ones once at the end,
      // which keeps a big object linear-logarithmic instead of quadratic.
      if (out->members_.size() < kLinearCheck && out->Find(key) != nullptr) {
        return FailAt(key_pos, base::Format("duplicate key %s", base::Quote(key)));
      }
      SkipSpace();
      if (i_ >= text_.size() || text_[i_] != ':') {
        return Fail("unexpected " + Describe() + ", expected ':' after the key");
      }
      Advance(1);
      SkipSpace();
      JsonValue v;
      if (!ParseValue(&v, depth)) return false;
      out->members_.emplace_back(std::move(key), std::move(v));
      out->key_pos_.push_back(key_pos);
      SkipSpace();
      if (i_ < text_.size() && text_[i_] == ',') {
        Advance(1);
        SkipSpace();
        continue;
      }
      if (i_ < text_.size() && text_[i_] == '}') {
        Advance(1);
        return CheckDuplicates(*out);
      }
      return Fail("unexpected " + Describe() + ", expected ',' or '}'");
    }
  }

  static constexpr size_t kLinearCheck = 16;

  // The first key (in written order) that repeats an earlier one, in an
  // object too large for the check as it goes.
  bool CheckDuplicates(const JsonValue& o) {
    const auto& m = o.members_;
    if (m.size() <= kLinearCheck) return true;
    std::vector<size_t> idx(m.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
      return m[a].first != m[b].first ? m[a].first < m[b].first : a < b;
    });
    size_t first_repeat = m.size();
    for (size_t k = 1; k < idx.size(); ++k) {
      if (m[idx[k]].first == m[idx[k - 1]].first) first_repeat = std::min(first_repeat, idx[k]);
    }
    if (first_repeat == m.size()) return true;
    return FailAt(o.key_pos_[first_repeat],
                  base::Format("duplicate key %s", base::Quote(m[first_repeat].first)));
  }

  bool ParseArray(JsonValue* out, int depth) {
    if (depth > limits_.max_depth) {
      return Fail(base::Format("nesting deeper than %d levels", limits_.max_depth));
    }
    out->type_ = JsonValue::Type::kArray;
    Advance(1);
    SkipSpace();
    if (i_ < text_.size() && text_[i_] == ']') {
      Advance(1);
      return true;
    }
    while (true) {
      JsonValue v;
      if (!ParseValue(&v, depth)) return false;
      out->items_.push_back(std::move(v));
      SkipSpace();
      if (i_ < text_.size() && text_[i_] == ',') {
        Advance(1);
        SkipSpace();
        continue;
      }
      if (i_ < text_.size() && text_[i_] == ']') {
        Advance(1);
        return true;
      }
      return Fail("unexpected " + Describe() + ", expected ',' or ']'");
    }
  }

  bool IsDigit(size_t at) const {
    return at < text_.size() && text_[at] >= '0' && text_[at] <= '9';
  }

  bool ParseNumber(JsonValue* out) {
    const size_t start = i_;
    size_t j = i_;
    if (text_[j] == '-') ++j;
    if (!IsDigit(j)) return Fail("invalid number: expected a digit");
    if (text_[j] == '0') {
      ++j;
      if (IsDigit(j)) return Fail("invalid number: leading zero");
    } else {
      while (IsDigit(j)) ++j;
    }
    bool integer = true;
    if (j < text_.size() && text_[j] == '.') {
      integer = false;
      ++j;
      if (!IsDigit(j)) return Fail("invalid number: expected a digit after '.'");
      while (IsDigit(j)) ++j;
    }
    if (j < text_.size() && (text_[j] == 'e' || text_[j] == 'E')) {
      integer = false;
      ++j;
      if (j < text_.size() && (text_[j] == '+' || text_[j] == '-')) ++j;
      if (!IsDigit(j)) return Fail("invalid number: expected a digit in the exponent");
      while (IsDigit(j)) ++j;
    }
    const std::string_view lit = text_.substr(start, j - start);
    out->type_ = JsonValue::Type::kNumber;
    const char* first = lit.data();
    const char* last = lit.data() + lit.size();
    if (integer) {
      int64_t i = 0;
      if (std::from_chars(first, last, i).ec == std::errc()) {
        const Pos p = out->pos_;
        *out = JsonValue::Int(i);
        out->pos_ = p;
        Advance(j - start);
        return true;
      }
      uint64_t u = 0;
      if (lit[0] != '-' && std::from_chars(first, last, u).ec == std::errc()) {
        const Pos p = out->pos_;
        *out = JsonValue::Uint(u);
        out->pos_ = p;
        Advance(j - start);
        return true;
      }
    }
    double d = 0;
    const auto r = std::from_chars(first, last, d);
    if (r.ec != std::errc() || !std::isfinite(d)) {
      return Fail(base::Format("number %s is out of range", std::string(lit)));
    }
    const Pos p = out->pos_;
    *out = JsonValue::Float(d);
    out->pos_ = p;
    Advance(j - start);
    return true;
  }

  bool ParseHex4(uint32_t* out) {
    if (i_ + 4 > text_.size()) return Fail("invalid \\u escape: expected four hex digits");
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text_[i_ + k];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        return Fail("invalid \\u escape: expected four hex digits");
      }
    }
    Advance(4);
    *out = v;
    return true;
  }

  bool ParseString(std::string* out) {
    Advance(1);  // the opening quote
    while (true) {
      if (i_ >= text_.size()) return Fail("unexpected end of file inside a string");
      const auto c = static_cast<unsigned char>(text_[i_]);
      if (c == '"') {
        Advance(1);
        return true;
      }
      if (c < 0x20) return Fail("control character inside a string (write it as an escape)");
      if (c == '\\') {
        const Pos esc = Here();
        Advance(1);
        if (i_ >= text_.size()) return Fail("unexpected end of file inside a string");
        const char e = text_[i_];
        Advance(1);
        switch (e) {
          case '"':
          case '\\':
          case '/':
            out->push_back(e);
            break;
          case 'b':
            out->push_back('\b');
            break;
          case 'f':
            out->push_back('\f');
            break;
          case 'n':
            out->push_back('\n');
            break;
          case 'r':
            out->push_back('\r');
            break;
          case 't':
            out->push_back('\t');
            break;
          case 'u': {
            uint32_t cp = 0;
            if (!ParseHex4(&cp)) return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
              return FailAt(esc, "invalid \\u escape: lone low surrogate");
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              uint32_t lo = 0;
              if (text_.substr(i_, 2) != "\\u") {
                return FailAt(esc, "invalid \\u escape: high surrogate without its low half");
              }
              Advance(2);
              if (!ParseHex4(&lo)) return false;
              if (lo < 0xDC00 || lo > 0xDFFF) {
                return FailAt(esc, "invalid \\u escape: high surrogate without its low half");
              }
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            json::AppendUtf8(*out, cp);
            break;
          }
          default:
            return FailAt(esc, base::Format("invalid escape \\%s in a string", std::string(1, e)));
        }
        continue;
      }
      const size_t n = Utf8SequenceLength(text_, i_);
      if (n == 0) return Fail("invalid UTF-8 in a string");
      out->append(text_.substr(i_, n));
      Advance(n);
    }
  }

  const std::string_view text_;
  const JsonLimits limits_;
  size_t i_ = 0;
  int line_ = 1;
  int column_ = 1;
  std::string error_;
  Pos error_pos_;
};

base::Result<JsonValue> ParseJson(std::string_view text, const JsonLimits& limits) {
  return JsonParser(text, limits).Parse();
}

void AppendJsonQuote(std::string_view s, std::string* out) {
  // Only what JSON requires is escaped (\b and \f in their short forms), so
  // the files stay readable; a byte of invalid UTF-8 is copied as it is.
  json::StringStyle style;
  style.escape_html = false;
  style.escape_separators = false;
  style.short_controls = true;
  style.invalid_utf8 = json::InvalidUtf8::kKeep;
  static_cast<void>(json::AppendJsonString(*out, s, style));
}

std::string JsonQuote(std::string_view s) {
  std::string out;
  AppendJsonQuote(s, &out);
  return out;
}

namespace {

std::string FloatText(double d) {
  if (!std::isfinite(d)) return "null";
  std::string s = base::FormatFloatJSON(d);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

bool IsScalar(const JsonValue& v) { return !v.is_array() && !v.is_object(); }

void Write(const JsonValue& v, int level, std::string* out);

// Short arrays and objects of scalars go on one line ("[1, 2]",
// "{"@int64": 5}"): easier to read, and a state file stays short.
bool WriteInline(const JsonValue& v, std::string* out) {
  constexpr size_t kMaxInline = 72;
  std::string line;
  if (v.is_array()) {
    line = "[";
    for (size_t i = 0; i < v.items().size(); ++i) {
      if (!IsScalar(v.items()[i])) return false;
      if (i > 0) line += ", ";
      Write(v.items()[i], 0, &line);
    }
    line += "]";
  } else {
    line = "{";
    for (size_t i = 0; i < v.members().size(); ++i) {
      if (!IsScalar(v.members()[i].second)) return false;
      if (i > 0) line += ", ";
      AppendJsonQuote(v.members()[i].first, &line);
      line += ": ";
      Write(v.members()[i].second, 0, &line);
    }
    line += "}";
  }
  if (line.size() > kMaxInline || line.find('\n') != std::string::npos) return false;
  *out += line;
  return true;
}

void Write(const JsonValue& v, int level, std::string* out) {
  const size_t indent = 2 * static_cast<size_t>(level + 1);
  const size_t close_indent = 2 * static_cast<size_t>(level);
  switch (v.type()) {
    case JsonValue::Type::kNull:
      *out += "null";
      return;
    case JsonValue::Type::kBool:
      *out += v.boolean() ? "true" : "false";
      return;
    case JsonValue::Type::kNumber:
      switch (v.number_kind()) {
        case JsonValue::NumberKind::kInt:
          *out += std::to_string(v.int_value());
          return;
        case JsonValue::NumberKind::kUint:
          *out += std::to_string(v.uint_value());
          return;
        case JsonValue::NumberKind::kFloat:
          *out += FloatText(v.float_value());
          return;
      }
      return;
    case JsonValue::Type::kString:
      AppendJsonQuote(v.str(), out);
      return;
    case JsonValue::Type::kArray:
      if (v.items().empty()) {
        *out += "[]";
        return;
      }
      if (v.items().size() <= 8 && WriteInline(v, out)) return;
      *out += "[\n";
      for (size_t i = 0; i < v.items().size(); ++i) {
        out->append(indent, ' ');
        Write(v.items()[i], level + 1, out);
        *out += i + 1 < v.items().size() ? ",\n" : "\n";
      }
      out->append(close_indent, ' ');
      out->push_back(']');
      return;
    case JsonValue::Type::kObject:
      if (v.members().empty()) {
        *out += "{}";
        return;
      }
      if (v.members().size() == 1 && WriteInline(v, out)) return;
      *out += "{\n";
      for (size_t i = 0; i < v.members().size(); ++i) {
        out->append(indent, ' ');
        AppendJsonQuote(v.members()[i].first, out);
        *out += ": ";
        Write(v.members()[i].second, level + 1, out);
        *out += i + 1 < v.members().size() ? ",\n" : "\n";
      }
      out->append(close_indent, ' ');
      out->push_back('}');
      return;
  }
}

}  // namespace

std::string WriteJson(const JsonValue& v) {
  std::string out;
  Write(v, 0, &out);
  out.push_back('\n');
  return out;
}

void AppendJson(const JsonValue& v, int level, std::string* out) { Write(v, level, out); }

}  // namespace devhost
