// A JSON document model for devhost's own files (configurations and the
// state file): every value remembers the line and column where it starts, so
// that configuration errors can point at the text; integers keep all 64 bits;
// object members keep their written order. The writer gives indented text
// and can write any byte string losslessly only when it is valid UTF-8 (the
// state file wraps other texts itself).
//
// Threading: values and pure functions; no shared state.
#ifndef VD_TOOLS_DEVHOST_JSON_H_
#define VD_TOOLS_DEVHOST_JSON_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace devhost {

// A place in a text: 1-based line and column (columns count characters, not
// bytes). Zero means "unknown".
struct Pos {
  int line = 0;
  int column = 0;
};

class JsonValue {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  // How a number was written and what it holds.
  enum class NumberKind {
    kInt,    // an integer literal within int64
    kUint,   // an integer literal above int64's range, within uint64
    kFloat,  // a fraction or exponent, or an integer beyond 64 bits
  };
  using Member = std::pair<std::string, JsonValue>;

  JsonValue() = default;
  static JsonValue Null() { return JsonValue(); }
  static JsonValue Bool(bool b);
  static JsonValue Int(int64_t i);
  static JsonValue Uint(uint64_t u);
  static JsonValue Float(double d);
  static JsonValue String(std::string s);
  static JsonValue Array(std::vector<JsonValue> items = {});
  static JsonValue Object(std::vector<Member> members = {});

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  bool is_bool() const { return type_ == Type::kBool; }
  bool is_number() const { return type_ == Type::kNumber; }
  bool is_string() const { return type_ == Type::kString; }
  bool is_array() const { return type_ == Type::kArray; }
  bool is_object() const { return type_ == Type::kObject; }
  // "null", "boolean", "number", "string", "array" or "object".
  const char* TypeName() const;

  Pos pos() const { return pos_; }
  void set_pos(Pos p) { pos_ = p; }

  // Accessors; each requires the matching type.
  bool boolean() const { return b_; }
  NumberKind number_kind() const { return num_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  // The number as a double (rounded for large integers).
  double float_value() const { return d_; }
  const std::string& str() const { return s_; }
  const std::vector<JsonValue>& items() const { return items_; }
  std::vector<JsonValue>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }
  // Where each member's key starts; parallel to members() for parsed
  // objects, empty for built ones.
  const std::vector<Pos>& key_pos() const { return key_pos_; }

  // The member named `key`, or nullptr (also for a non-object).
  const JsonValue* Find(std::string_view key) const;
  // Where the key `key` of this object was written (this object's own
  // position when unknown).
  Pos KeyPos(std::string_view key) const;
  // Appends a member (objects only).
  void Add(std::string key, JsonValue v) { members_.emplace_back(std::move(key), std::move(v)); }

 private:
  friend class JsonParser;
  Type type_ = Type::kNull;
  Pos pos_;
  bool b_ = false;
  NumberKind num_ = NumberKind::kInt;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string s_;
  std::vector<JsonValue> items_;
  std::vector<Member> members_;
  std::vector<Pos> key_pos_;
};

// Hard limits of the reader.
struct JsonLimits {
  size_t max_bytes = 64u << 20;  // whole document
  int max_depth = 64;            // nesting of arrays and objects
};

// Parses one JSON document (RFC 8259; a leading UTF-8 byte order mark is
// skipped). Duplicate object keys, invalid UTF-8, lone surrogate escapes,
// control characters in strings and text after the value are errors. A
// failure's message is "LINE:COLUMN: what was wrong".
base::Result<JsonValue> ParseJson(std::string_view text, const JsonLimits& limits = {});

// Whether `s` is valid UTF-8 (no surrogates, no overlong forms).
bool IsValidUtf8(std::string_view s);

// Indented JSON text of `v` with two spaces per level and a final line feed.
// Strings must be valid UTF-8 (they are written as they are, with the
// required escapes); floats are written so that they read back as floats
// ("1.0", "1e+21"); NaN and infinities are not representable and are
// written as null.
std::string WriteJson(const JsonValue& v);
// Appends the text WriteJson gives for `v` as a value nested `level` deep
// (its inner lines indented 2 x (level + 1) spaces), without a line feed:
// the piece of a larger document.
void AppendJson(const JsonValue& v, int level, std::string* out);
// The JSON string literal of `s` (valid UTF-8), quotes included.
std::string JsonQuote(std::string_view s);
// Appends JsonQuote(s) to `out`.
void AppendJsonQuote(std::string_view s, std::string* out);

}  // namespace devhost

#endif  // VD_TOOLS_DEVHOST_JSON_H_
