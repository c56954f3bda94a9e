/*
 * Writes JSON text along two paths that share one string escaper. WriteJsonValue walks a dynamic
 * value and drives a JsonWriter, which puts in the commas itself from a stack of open containers,
 * so Begin and End calls must balance and a value in an object must follow its key. AppendJsonNode
 * lays out a parsed tree instead, compact or indented, keeping member order. A failed walk can
 * leave half a document behind, to be thrown away.
 */
#include "json/writer.h"

#include <cmath>

#include "base/format.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable ASCII that needs no escape: everything from the blank to DEL
// except " \ < > &.
constexpr bool SafeAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// Decodes the character at byte i, which must lie inside s, and returns its length in bytes. A
// malformed sequence gives U+FFFD and 1, so a caller's loop still advances. A U+FFFD really
// present in the text returns 3, which is why callers test rune and length together.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* rune) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const unsigned char c = at(0);
  *rune = 0xFFFD;
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  // The allowed range of the second byte depends on the first (RFC 3629):
  // it rules out overlong forms, surrogates and values beyond U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  size_t n;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // E0 with a second byte below A0 would encode a value under 0x800, which fits two bytes; ED
    // with one above 9F would give a surrogate, D800 to DFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // The length test comes first because it keeps at(1) from reading past the end of a truncated
  // character.
  if (left < n || at(1) < lo || at(1) > hi) return 1;
  for (size_t k = 2; k < n; ++k) {
    if (!Continuation(at(k))) return 1;
  }
  // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E2
  // 82 AC starts with 2, becomes 0x82 after the second byte and 0x20AC after the third.
  char32_t r = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) r = (r << 6) | (at(k) & 0x3F);
  *rune = r;
  return n;
}

// Bytes that need no change are copied in runs: start marks the first byte not yet written, and
// everything from there to i is appended when an escape is due. s must not view out's own buffer,
// which may move as it grows.
base::Status AppendJsonString(std::string& out, std::string_view s, const StringStyle& style) {
  const size_t first = out.size();
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (SafeAscii(b) || (!style.escape_html && (b == '<' || b == '>' || b == '&'))) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\':
        case '"':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\b':
        case '\f':
          if (style.short_controls) {
            out.append(b == '\b' ? "\\b" : "\\f");
            break;
          }
          [[fallthrough]];
        default:
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    char32_t r;
    const size_t n = DecodeUtf8(s, i, &r);
    if (r == 0xFFFD && n == 1) {
      if (style.invalid_utf8 == InvalidUtf8::kKeep) {
        ++i;
        continue;
      }
      if (style.invalid_utf8 == InvalidUtf8::kRefuse) {
        // Cuts off the opening quote and all that followed, so a refused string leaves out as it
        // was.
        out.resize(first);
        return base::Status::Error(base::Format("string %d bytes in is not valid UTF-8", i));
      }
      out.append(s.substr(start, i - start));
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // Line and paragraph separators end a statement in script text, so they
    // are escaped like the HTML characters.
    if (style.escape_separators && (r == 0x2028 || r == 0x2029)) {
      out.append(s.substr(start, i - start));
      out.append("\\u202");
      out.push_back(kHex[r & 0xF]);
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.substr(start));
  out.push_back('"');
  return base::Status::OK();
}

void AppendJsonString(std::string& out, std::string_view s) {
  static_cast<void>(AppendJsonString(out, s, StringStyle()));
}

// The inverse of DecodeUtf8: 0x20AC gives E2 82 AC. The rune is not checked here; it must be at
// most 0x10FFFF and no surrogate for the bytes to decode again.
void AppendUtf8(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

bool IsValidUtf8(std::string_view s) {
  char32_t r;
  for (size_t i = 0; i < s.size();) {
    const size_t n = DecodeUtf8(s, i, &r);
    if (r == 0xFFFD && n == 1) return false;
    i += n;
  }
  return true;
}

// Runs before a value or key and decides on a comma. has_items_ holds one flag per open container,
// telling whether something was written in it. For {"a":1,"b":2} the key a finds false and sets
// it, the 1 only clears after_key_, and the key b finds true and writes the comma.
void JsonWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
}

void JsonWriter::Null() {
  Separate();
  out_.append("null");
}

void JsonWriter::Bool(bool b) {
  Separate();
  out_.append(b ? "true" : "false");
}

void JsonWriter::Uint(uint64_t u) {
  Separate();
  out_.append(std::to_string(u));
}

void JsonWriter::Int(int64_t i) {
  Separate();
  out_.append(std::to_string(i));
}

base::Status JsonWriter::Double(double d) {
  // Tested before Separate, so a refused NaN or infinity leaves neither a stray comma nor a
  // changed state.
  if (!std::isfinite(d)) {
    return base::Status::Error("json: unsupported value: " + base::FormatFloatG(d));
  }
  Separate();
  out_.append(base::FormatFloatJSON(d));
  return base::Status::OK();
}

void JsonWriter::String(std::string_view s) {
  Separate();
  AppendJsonString(out_, s);
}

void JsonWriter::BeginObject() {
  Separate();
  out_.push_back('{');
  // Pushed after Separate, which has to see the parent's flag, not the new container's.
  has_items_.push_back(false);
}

void JsonWriter::Key(std::string_view key) {
  Separate();
  AppendJsonString(out_, key);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::EndObject() {
  out_.push_back('}');
  has_items_.pop_back();
}

void JsonWriter::BeginArray() {
  Separate();
  out_.push_back('[');
  has_items_.push_back(false);
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  has_items_.pop_back();
}

base::Status WriteJsonValue(JsonWriter& w, const base::Value& v) {
  switch (v.kind()) {
    case base::Kind::kAbsent:
      w.Null();
      return base::Status::OK();
    case base::Kind::kString:
      w.String(v.AsString());
      return base::Status::OK();
    case base::Kind::kInt:
      // Unsigned values take their own path since those above 9223372036854775807 do not fit
      // int64_t.
      if (base::IsUnsignedTag(v.num_tag())) {
        w.Uint(v.AsUint());
      } else {
        w.Int(v.AsInt());
      }
      return base::Status::OK();
    case base::Kind::kFloat:
      return w.Double(v.AsFloat());
    case base::Kind::kBool:
      w.Bool(v.AsBool());
      return base::Status::OK();
    case base::Kind::kList:
      w.BeginArray();
      for (const base::Value& item : v.AsList()) VD_RETURN_IF_ERROR(WriteJsonValue(w, item));
      w.EndArray();
      return base::Status::OK();
    case base::Kind::kMapList:
      w.BeginArray();
      for (const base::ValueMap& m : v.AsMapList()) {
        w.BeginObject();
        for (const auto& [k, item] : m) {
          w.Key(k);
          VD_RETURN_IF_ERROR(WriteJsonValue(w, item));
        }
        w.EndObject();
      }
      w.EndArray();
      return base::Status::OK();
    case base::Kind::kMap:
      w.BeginObject();
      for (const auto& [k, item] : v.AsMap()) {
        w.Key(k);
        VD_RETURN_IF_ERROR(WriteJsonValue(w, item));
      }
      w.EndObject();
      return base::Status::OK();
    case base::Kind::kStringMap:
      w.BeginObject();
      for (const auto& [k, item] : v.AsStringMap()) {
        w.Key(k);
        w.String(item);
      }
      w.EndObject();
      return base::Status::OK();
    case base::Kind::kExtension:
      break;
  }
  return base::Status::Error("json: unsupported type: " + v.TypeName());
}

base::Result<std::string> MarshalValue(const base::Value& v) {
  JsonWriter w;
  // On failure the half-written text goes away with w.
  VD_RETURN_IF_ERROR(WriteJsonValue(w, v));
  return w.Take();
}

namespace {

bool IsScalar(const JsonNode& n) { return !n.IsArray() && !n.IsObject(); }

constexpr size_t kMaxInlineItems = 8;
// Counts the bytes of the container alone, without the indentation or a key already standing
// before it.
constexpr size_t kMaxInlineBytes = 72;

// The one-line form of a short container of scalars, when it fits.
bool AppendInline(std::string& out, const JsonNode& node, const NodeLayout& layout) {
  const bool array = node.IsArray();
  const size_t count = array ? node.items.size() : node.members.size();
  // An array may hold up to 8 items but an object exactly one member, so {"a": 1} can stay on a
  // line while two members are spread out.
  if (array ? count > kMaxInlineItems : count != 1) return false;
  std::string line(1, array ? '[' : '{');
  for (size_t i = 0; i < count; ++i) {
    const JsonNode& item = array ? node.items[i] : node.members[i].second;
    if (!IsScalar(item)) return false;
    if (i > 0) line += ", ";
    if (!array) {
      // A refused string only means no short form; the caller then takes the long form, meets the
      // same string and returns its error.
      if (!AppendJsonString(line, node.members[i].first, layout.strings).ok()) return false;
      line += ": ";
    }
    if (!AppendJsonNode(line, item, layout, 0).ok()) return false;
  }
  line.push_back(array ? ']' : '}');
  if (line.size() > kMaxInlineBytes || line.find('\n') != std::string::npos) return false;
  out += line;
  return true;
}

}  // namespace

// Appends node without leading indentation, which the caller has written; level is the depth of
// the line it starts on. With an indent of 2, {"a":[[1]]} at level 0 puts "a" after 2 spaces, [1]
// after 4, and the closing brackets after 2 and 0. With an indent of 0 no blanks or newlines are
// added.
base::Status AppendJsonNode(std::string& out, const JsonNode& node, const NodeLayout& layout,
                            int level) {
  switch (node.type) {
    case JsonNode::Type::kNull:
      out += "null";
      return base::Status::OK();
    case JsonNode::Type::kBool:
      out += node.boolean ? "true" : "false";
      return base::Status::OK();
    case JsonNode::Type::kNumber:
      // The literal goes out as it was read, so 3.50 or 1e400 is neither rounded nor refused.
      out += node.text;
      return base::Status::OK();
    case JsonNode::Type::kString:
      return AppendJsonString(out, node.text, layout.strings);
    case JsonNode::Type::kArray:
    case JsonNode::Type::kObject:
      break;
  }
  const bool array = node.IsArray();
  const size_t count = array ? node.items.size() : node.members.size();
  if (count == 0) {
    out += array ? "[]" : "{}";
    return base::Status::OK();
  }
  const bool indented = layout.indent > 0;
  if (indented && AppendInline(out, node, layout)) return base::Status::OK();
  const size_t indent = static_cast<size_t>(layout.indent) * static_cast<size_t>(level + 1);
  out.push_back(array ? '[' : '{');
  for (size_t i = 0; i < count; ++i) {
    if (indented) {
      out += i > 0 ? ",\n" : "\n";
      out.append(indent, ' ');
    } else if (i > 0) {
      out.push_back(',');
    }
    if (!array) {
      VD_RETURN_IF_ERROR(AppendJsonString(out, node.members[i].first, layout.strings));
      out += indented ? ": " : ":";
    }
    VD_RETURN_IF_ERROR(
        AppendJsonNode(out, array ? node.items[i] : node.members[i].second, layout, level + 1));
  }
  if (indented) {
    out.push_back('\n');
    out.append(indent - static_cast<size_t>(layout.indent), ' ');
  }
  out.push_back(array ? ']' : '}');
  return base::Status::OK();
}

}  // namespace json
