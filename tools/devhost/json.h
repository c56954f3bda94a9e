// devhost's conveniences over the project's JSON node (json::JsonNode) for
// its own files, configurations and the state file: the parse options those
// files are read with (positions for error messages, duplicate keys and
// invalid UTF-8 refused), the number kinds the state file tells apart,
// builders, and the indented layout and escaping devhost writes. The escapes
// keep the files readable: only what JSON requires is escaped (\b and \f in
// their short forms) and bytes of invalid UTF-8 are copied as they are (the
// state file wraps such texts itself).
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
#include "json/reader.h"

namespace devhost {

using JsonValue = json::JsonNode;
// A place in a text: 1-based line and column (columns count characters).
// Zero means "unknown".
using Pos = json::TextPosition;

// How a number was written and what it holds.
enum class NumberKind {
  kInt,    // an integer literal within int64
  kUint,   // an integer literal above int64's range, within uint64
  kFloat,  // a fraction or exponent, or an integer beyond 64 bits
};

// The kind of the number `j`.
NumberKind KindOf(const JsonValue& j);
// The number `j` of kind kInt (0 otherwise).
int64_t IntValue(const JsonValue& j);
// The number `j` of kind kInt or kUint (0 for a negative or a float).
uint64_t UintValue(const JsonValue& j);
// The number `j` as a double (rounded for large integers).
double FloatValue(const JsonValue& j);

// "null", "boolean", "number", "string", "array" or "object": the words of
// devhost's messages.
const char* TypeWord(const JsonValue& j);

// Where the key `key` of the object `o` was written (the object's own
// position when unknown).
Pos KeyPos(const JsonValue& o, std::string_view key);

// Builders of nodes for writing.
JsonValue NullNode();
JsonValue BoolNode(bool b);
JsonValue IntNode(int64_t i);
JsonValue UintNode(uint64_t u);
// A float written so that it reads back as one ("1.0", "1e+21"); NaN and
// the infinities have no JSON form and give null.
JsonValue FloatNode(double d);
JsonValue StringNode(std::string s);
JsonValue ArrayNode(std::vector<JsonValue> items = {});
JsonValue ObjectNode();
// Appends a member to the object `o`.
void Add(JsonValue& o, std::string key, JsonValue v);

// The limits devhost reads its files with (nesting to 64 levels).
json::JsonLimits DevhostJsonLimits();

// Parses one document of devhost's (json::ParseJson with positions;
// duplicate keys and invalid UTF-8 are errors). A failure's message is
// "LINE:COLUMN: what was wrong".
base::Result<JsonValue> ParseJson(std::string_view text,
                                  const json::JsonLimits& limits = DevhostJsonLimits());

// Whether `s` is valid UTF-8 (no surrogates, no overlong forms).
bool IsValidUtf8(std::string_view s);

// Indented JSON text of `v` with two spaces per level and a final line feed.
std::string WriteJson(const JsonValue& v);
// Appends the text WriteJson gives for `v` as a value nested `level` deep
// (its inner lines indented 2 x (level + 1) spaces), without a line feed:
// the piece of a larger document.
void AppendJson(const JsonValue& v, int level, std::string* out);
// The JSON string literal of `s`, quotes included, with devhost's escapes.
std::string JsonQuote(std::string_view s);
// Appends JsonQuote(s) to `out`.
void AppendJsonQuote(std::string_view s, std::string* out);

}  // namespace devhost

#endif  // VD_TOOLS_DEVHOST_JSON_H_
