// The JSON reader beneath the record decoder: parses text into a small tree
// that keeps what the decoder needs — object members in document order
// (duplicates included, so a later key wins as it does on the platform) and
// the literal text of every number (so an unsigned field can refuse "-1" and
// "3.5", and a double is rounded once, from the literal).
//
// Input (RFC 8259):
//   value  = ws ( object / array / string / number / "true" / "false" / "null" ) ws
//   object = "{" [ string ":" value *( "," string ":" value ) ] "}"
//   array  = "[" [ value *( "," value ) ] "]"
// Strings may hold invalid UTF-8 and unpaired surrogate escapes; like the
// platform's decoder the reader turns each into U+FFFD instead of failing.
// A NUL byte is an invalid character wherever it stands. A number keeps its
// literal as written, so "-0" stays negative zero for a float target, and a
// number of any size is read: only a target that cannot hold it fails.
// Limits (JsonLimits) bound the input size and the nesting depth; every
// malformed input is an error, never a crash.
//
// Files that people write (devhost's configurations and state) are read with
// JsonOptions::positions: every node then records the line and column where
// it starts (and, for a member's value, where its key starts), a leading
// UTF-8 byte order mark is skipped, a number must fit a double, and errors
// read "LINE:COLUMN: what was wrong" so that they can point at the text.
// Without it no position is recorded and the parse costs nothing more.
//
// Threading: pure functions, callable from any thread.
#ifndef VD_JSON_READER_H_
#define VD_JSON_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "base/value.h"

namespace json {

struct JsonLimits {
  size_t max_bytes = size_t{64} << 20;
  size_t max_depth = 1000;
};

// A place in a text: 1-based line and column, the column counting
// characters (not bytes). Zero means unknown: not recorded, or a built node.
struct TextPosition {
  uint32_t line = 0;
  uint32_t column = 0;
};

// The node holds pairs of itself, so its special members are defaulted below
// the record, where it is complete: clang++ with GCC 12's library refuses
// the implicit ones (std::pair's conditionally explicit default constructor
// asks about the still incomplete JsonNode). They stay inline: the parser
// moves nodes all the time.
struct JsonNode {
  enum class Type : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  JsonNode();
  JsonNode(const JsonNode&);
  JsonNode(JsonNode&&) noexcept;
  JsonNode& operator=(const JsonNode&);
  JsonNode& operator=(JsonNode&&) noexcept;
  ~JsonNode();

  Type type = Type::kNull;
  bool boolean = false;
  // Recorded only by a parse with JsonOptions::positions (16 bytes of the
  // node; the parser never touches them otherwise).
  TextPosition pos;      // where the value starts
  TextPosition key_pos;  // a member's value: where its key starts
  std::string text;  // a string's contents, or a number's literal ("-1", "3.5e2")
  std::vector<JsonNode> items;
  std::vector<std::pair<std::string, JsonNode>> members;

  bool IsNull() const { return type == Type::kNull; }
  bool IsBool() const { return type == Type::kBool; }
  bool IsNumber() const { return type == Type::kNumber; }
  bool IsString() const { return type == Type::kString; }
  bool IsArray() const { return type == Type::kArray; }
  bool IsObject() const { return type == Type::kObject; }

  // The value of the first member named `key`, or nullptr (also for a node
  // that is not an object). The pointer lives as long as this node is not
  // changed.
  const JsonNode* Find(std::string_view key) const;

  // "null", "bool", "number", "string", "array" or "object": the words of
  // the decoder's type-mismatch messages.
  const char* TypeName() const;
};

inline JsonNode::JsonNode() = default;
inline JsonNode::JsonNode(const JsonNode&) = default;
inline JsonNode::JsonNode(JsonNode&&) noexcept = default;
inline JsonNode& JsonNode::operator=(const JsonNode&) = default;
inline JsonNode& JsonNode::operator=(JsonNode&&) noexcept = default;
inline JsonNode::~JsonNode() = default;

enum class JsonInput {
  kWhole,       // the text must be exactly one value (surrounded by blanks)
  kFirstValue,  // one value is read from the front; what follows is ignored
};

// What a reader does with an object that names a key twice.
enum class DuplicateKeys : uint8_t {
  kKeep,    // every member is kept in order (a decoder lets the last win)
  kRefuse,  // an error: "json: duplicate key \"k\""
};

// What a reader does with invalid UTF-8 in a string. An unpaired surrogate
// escape becomes U+FFFD either way, except in a parse with positions, which
// refuses it too under kRefuse.
enum class InvalidText : uint8_t {
  kReplace,  // each bad byte becomes U+FFFD
  kRefuse,   // a syntax error at the bad byte
};

// Everything a caller can choose about a parse.
struct JsonOptions {
  JsonInput mode = JsonInput::kWhole;
  JsonLimits limits;
  DuplicateKeys duplicate_keys = DuplicateKeys::kKeep;
  InvalidText invalid_utf8 = InvalidText::kReplace;
  // Record positions and report errors by line and column (see the top of
  // this file). The text is then always one whole value: `mode` is not
  // consulted.
  bool positions = false;
};

// Parses `text` as `options` say. Errors: "unexpected end of JSON input" for empty or
// truncated text; "invalid character 'x' at offset N of JSON input" for a
// syntax error, N being the byte offset in `text` and the character written
// as the platform writes it ('x', '\'', '\x00'); "json: nesting deeper than
// N levels"; "json: input larger than N bytes". With `positions` every
// error is "LINE:COLUMN: message", the message telling what was found and
// what was expected ("unexpected '}', expected a string key", "duplicate key
// \"k\"", "invalid UTF-8 in a string", "nesting deeper than N levels",
// "the document is larger than N bytes", ...).
base::Result<JsonNode> ParseJson(std::string_view text, const JsonOptions& options);
// ParseJson with the default options but for `mode` and `limits`.
base::Result<JsonNode> ParseJson(std::string_view text, JsonInput mode = JsonInput::kWhole,
                                 const JsonLimits& limits = JsonLimits());

// The dynamic value of a node as the platform decodes into an untyped
// target: null absent, numbers as doubles, arrays as lists, objects as maps.
// Fails for a number beyond the range of a double.
base::Result<base::Value> JsonNodeToValue(const JsonNode& node);

// Reads a number literal of the JSON grammar as a double, correctly rounded;
// a value too small for a double gives zero, one too large fails.
bool ParseJsonDouble(std::string_view literal, double* out);

// ParseJson then JsonNodeToValue.
base::Result<base::Value> ParseJsonValue(std::string_view text);

}  // namespace json

#endif  // VD_JSON_READER_H_
