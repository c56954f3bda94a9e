// The JSON writer of request bodies and normalised texts. It gives the exact
// bytes of the host platform's encoder, which the service and existing state
// files expect:
//   - compact: no blank or line break outside strings;
//   - strings: " and \ escaped with a backslash, \n \r \t as such, other
//     control characters and < > & as \u00XX (lower-case hex), U+2028 and
//     U+2029 as \u2028 and \u2029, each byte of invalid UTF-8 as \ufffd,
//     everything else (DEL included) as it is;
//   - numbers: integers in decimal; doubles with the shortest digits that
//     read back to the same double, with an exponent only below 1e-6 or from
//     1e21 ("1e-7", "1e+21", "-0"); NaN and infinities are an error.
// Object keys are written in the order the caller gives them; callers that
// write maps give them in ascending byte order.
//
// Threading: a JsonWriter belongs to one thread; the free functions are pure.
#ifndef VD_JSON_WRITER_H_
#define VD_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/value.h"
#include "json/reader.h"

namespace json {

// Decodes one UTF-8 sequence at s[i] (i < s.size()) the way the platform
// does: an invalid or truncated sequence, a surrogate or a value beyond
// U+10FFFF gives U+FFFD with length 1. Returns the length.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* rune);

// Appends the UTF-8 form of `rune` (at most U+10FFFF) to `out`.
void AppendUtf8(std::string& out, char32_t rune);

// Whether `s` is valid UTF-8 (no surrogates, no overlong forms, nothing
// beyond U+10FFFF), by DecodeUtf8's rule.
bool IsValidUtf8(std::string_view s);

// What a byte of invalid UTF-8 in a string becomes.
enum class InvalidUtf8 : uint8_t {
  kReplace,  // the escape \ufffd
  kRefuse,   // an error; nothing is appended
  kKeep,     // the byte as it is
};

// How a string literal is escaped beyond what JSON requires (" \ and the
// control characters, with \n \r \t as such and the rest as \u00XX). The
// defaults are the escapes described above.
struct StringStyle {
  bool escape_html = true;        // < > & as \u003c \u003e \u0026
  bool escape_separators = true;  // U+2028 and U+2029 as \u2028 and \u2029
  bool short_controls = false;    // \b and \f as such, not \u0008 and \u000c
  InvalidUtf8 invalid_utf8 = InvalidUtf8::kReplace;
};

// Appends `s` as a JSON string literal with the escapes above.
void AppendJsonString(std::string& out, std::string_view s);
// Appends `s` as a JSON string literal escaped by `style`. Fails only with
// InvalidUtf8::kRefuse, with "string N bytes in is not valid UTF-8" for the
// first bad byte at offset N, and then leaves `out` as it was.
base::Status AppendJsonString(std::string& out, std::string_view s, const StringStyle& style);

class JsonWriter {
 public:
  void Null();
  void Bool(bool b);
  void Uint(uint64_t u);
  void Int(int64_t i);
  // Fails with "json: unsupported value: NaN" (or "+Inf", "-Inf") and writes
  // nothing for a value without a JSON form.
  base::Status Double(double d);
  void String(std::string_view s);
  void BeginObject();
  // The key of the next member of the open object.
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  // Writes the comma before a value or key unless it is the first in its
  // container or follows a key.
  void Separate();

  std::string out_;
  std::vector<bool> has_items_;  // per open container: an element was written
  bool after_key_ = false;
};

// Writes a dynamic value as the platform writes a decoded JSON value: absent
// as null, texts, numbers, flags, lists as arrays, maps as objects with their
// keys in ascending byte order. Fails for NaN, infinities and values of the
// schema engine's own kinds.
base::Status WriteJsonValue(JsonWriter& w, const base::Value& v);

// The compact JSON text of `v`, without a line feed.
base::Result<std::string> MarshalValue(const base::Value& v);

// How AppendJsonNode lays out a tree. Numbers are written as their literal
// (the node's text), strings escaped by `strings`, members in the node's
// order.
struct NodeLayout {
  // 0: compact, no blank or line break outside strings. Above 0: the layout
  // of files people read: one element or member a line, nested levels
  // indented by `indent` more spaces, ": " after a key; an array of at most
  // 8 scalars, or an object of one scalar member, stays on one line ("[1,
  // 2]", "{"@int64": 5}") when that line is at most 72 bytes.
  int indent = 0;
  StringStyle strings;
};

// Appends the text of `node` as a value nested `level` deep (inner lines of
// an indented layout are indented (level + 1) x indent spaces), without a
// line feed. Fails only as AppendJsonString does, leaving `out` partly
// written.
base::Status AppendJsonNode(std::string& out, const JsonNode& node, const NodeLayout& layout,
                            int level = 0);

}  // namespace json

#endif  // VD_JSON_WRITER_H_
