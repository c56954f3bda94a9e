#include "json/reader.h"

#include <locale.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/format.h"
#include "json/position_reader.h"
#include "json/writer.h"

namespace json {
namespace {

using Json = nlohmann::json;

// Number literals that the text given to the parser holds in a stand-in
// form: (position among the text's numbers, the literal), ascending.
using NumberLiterals = std::vector<std::pair<size_t, std::string>>;

// Builds the JsonNode tree from the parser's events. The stack holds the open
// containers; a container only grows while it is the innermost one, so the
// pointers to the outer ones stay valid.
class TreeBuilder {
 public:
  // `originals` outlives the builder.
  TreeBuilder(size_t max_depth, bool refuse_duplicates, const NumberLiterals& originals)
      : max_depth_(max_depth), refuse_duplicates_(refuse_duplicates), originals_(originals) {}

  bool null() {
    Slot();
    return true;
  }
  bool boolean(bool b) {
    JsonNode* n = Slot();
    n->type = JsonNode::Type::kBool;
    n->boolean = b;
    return true;
  }
  // The parser reports a literal that starts with a minus sign as a signed
  // integer and any other as an unsigned one. The grammar allows no leading
  // zeros, so the decimal form of the value is the literal itself, except
  // for "-0": a zero here had its sign, which a float target keeps.
  bool number_integer(Json::number_integer_t v) {
    return Number(v == 0 ? std::string("-0") : std::to_string(v));
  }
  bool number_unsigned(Json::number_unsigned_t v) { return Number(std::to_string(v)); }
  bool number_float(Json::number_float_t, const Json::string_t& literal) { return Number(literal); }
  bool string(Json::string_t& s) {
    JsonNode* n = Slot();
    n->type = JsonNode::Type::kString;
    n->text = std::move(s);
    return true;
  }
  bool binary(Json::binary_t&) { return false; }  // not produced by the JSON parser
  bool start_object(size_t) { return Open(JsonNode::Type::kObject); }
  bool key(Json::string_t& k) {
    if (refuse_duplicates_) {
      for (const auto& m : stack_.back()->members) {
        if (m.first == k) {
          duplicate_ = std::move(k);
          return false;
        }
      }
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(size_t) { return Open(JsonNode::Type::kArray); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& e) {
    position_ = position;
    message_ = e.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  // The key written twice in one object, when that stopped the parse.
  const std::optional<std::string>& duplicate() const { return duplicate_; }
  size_t position() const { return position_; }
  const std::string& message() const { return message_; }
  JsonNode& root() { return root_; }

 private:
  bool Number(std::string literal) {
    JsonNode* n = Slot();
    n->type = JsonNode::Type::kNumber;
    const size_t index = numbers_++;
    if (next_original_ < originals_.size() && originals_[next_original_].first == index) {
      literal = originals_[next_original_++].second;
    }
    n->text = std::move(literal);
    return true;
  }

  // A new null node in the innermost container (or the root), for the event
  // to fill in: nodes are made where they stay, never moved there.
  JsonNode* Slot() {
    if (stack_.empty()) return &root_;
    JsonNode* top = stack_.back();
    if (top->type == JsonNode::Type::kArray) return &top->items.emplace_back();
    return &top->members.emplace_back(std::move(key_), JsonNode()).second;
  }
  bool Open(JsonNode::Type type) {
    if (stack_.size() >= max_depth_) {
      too_deep_ = true;
      return false;
    }
    JsonNode* n = Slot();
    n->type = type;
    stack_.push_back(n);
    return true;
  }

  const size_t max_depth_;
  const bool refuse_duplicates_;
  const NumberLiterals& originals_;
  size_t numbers_ = 0;        // number events so far
  size_t next_original_ = 0;  // the first entry of originals_ not reached yet
  JsonNode root_;
  std::vector<JsonNode*> stack_;
  std::string key_;
  bool too_deep_ = false;
  std::optional<std::string> duplicate_;
  size_t position_ = 0;
  std::string message_;
};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code unit of a "\uXXXX" escape starting at s[i], if there is one.
std::optional<uint32_t> Escape4(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
  uint32_t v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!IsHex(s[k])) return std::nullopt;
    const char c = s[k];
    v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// Rewrites the strings of `s` so that the strict parser accepts what the
// platform's decoder accepts: each invalid UTF-8 byte becomes U+FFFD, each
// unpaired surrogate escape becomes "\ufffd". Text outside strings is copied
// as it is, so syntax errors stay errors. `grown` receives, in ascending
// order, the output offset of each U+FFFD that stands for one input byte
// (two bytes longer), so that error offsets can be told in the input's terms.
// With `bytes` false only the escapes are replaced, and invalid UTF-8 stays
// for the parser to refuse.
std::string ReplaceInvalidText(std::string_view s, bool bytes, std::vector<size_t>* grown) {
  std::string out;
  out.reserve(s.size() + 16);
  bool in_string = false;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '\\') {
      const std::optional<uint32_t> u = Escape4(s, i);
      if (u && *u >= 0xD800 && *u <= 0xDFFF) {
        const std::optional<uint32_t> low = Escape4(s, i + 6);
        if (*u <= 0xDBFF && low && *low >= 0xDC00 && *low <= 0xDFFF) {
          out.append(s.substr(i, 12));
          i += 12;
        } else {
          out.append("\\ufffd");
          i += 6;
        }
        continue;
      }
      out.append(s.substr(i, std::min<size_t>(2, s.size() - i)));
      i += 2;
      continue;
    }
    char32_t r;
    const size_t n = DecodeUtf8(s, i, &r);
    if (bytes && r == 0xFFFD && n == 1) {
      grown->push_back(out.size());
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// number = [ "-" ] ( "0" / %x31-39 *DIGIT ) [ "." 1*DIGIT ] [ ( "e" / "E" ) [ "+" / "-" ] 1*DIGIT ]
bool IsJsonNumber(std::string_view s) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// The parser refuses a number beyond the range of a double, where the
// platform's decoder takes any literal of the grammar and only a target that
// cannot hold it fails (an ignored key never does). So every such literal of
// `s` is put into `originals` and replaced, in the text returned, by a
// finite literal of the same length ("0.000"), which keeps error offsets.
// Outside strings a run of number characters that starts like a number is
// one number token in a text that parses, so counting runs counts the
// parser's number events.
std::string StandInForLargeNumbers(std::string_view s, NumberLiterals* originals) {
  std::string out(s);
  size_t numbers = 0;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && !IsDigit(c)) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < s.size() &&
           (IsDigit(s[end]) || std::string_view("+-.eE").find(s[end]) != std::string_view::npos)) {
      ++end;
    }
    const std::string_view literal = s.substr(i, end - i);
    double d;
    if (IsJsonNumber(literal) && !ParseJsonDouble(literal, &d)) {
      originals->emplace_back(numbers, std::string(literal));
      out.replace(i, literal.size(), "0." + std::string(literal.size() - 2, '0'));
    }
    ++numbers;
    i = end;
  }
  return out;
}

bool NeedsReplacement(const std::string& message) {
  return message.find("ill-formed UTF-8") != std::string::npos ||
         message.find("surrogate") != std::string::npos;
}

constexpr std::string_view kEndOfInput = "unexpected end of JSON input";

// The syntax error for the byte `bad` at `offset`, shown as the platform
// shows characters: 'x', '\'', '"', '\x01', '\x00'.
base::Status InvalidCharacter(char bad, size_t offset) {
  std::string quoted = bad == '"' ? "\"\"\"" : base::Quote(std::string(1, bad));
  if (bad == '\'') quoted = "\"\\'\"";
  return base::Status::Error(base::Format("invalid character '%s' at offset %d of JSON input",
                                          quoted.substr(1, quoted.size() - 2), offset));
}

// What the parser's text is made from besides the input: ReplaceInvalidText's
// `grown` offsets (error offsets are the input's) and the literals of
// StandInForLargeNumbers.
struct Rewrites {
  std::vector<size_t> grown;
  NumberLiterals originals;
};

// Parses `text`, which holds no NUL byte (the parser would take one for the
// end of the input). `parser_message` receives the parser's own message of a
// failure, which tells whether a rewrite would help.
base::Result<JsonNode> ParseOnce(std::string_view text, const Rewrites& rewrites,
                                 const JsonOptions& o, std::string* parser_message) {
  TreeBuilder b(o.limits.max_depth, o.duplicate_keys == DuplicateKeys::kRefuse,
                rewrites.originals);
  const bool ok =
      Json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json,
                      o.mode == JsonInput::kWhole);
  if (ok) return std::move(b.root());
  *parser_message = b.message();
  if (b.too_deep()) {
    return base::Status::Error(
        base::Format("json: nesting deeper than %d levels", o.limits.max_depth));
  }
  if (b.duplicate()) {
    return base::Status::Error("json: duplicate key " + base::Quote(*b.duplicate()));
  }
  // The position counts the characters read, the offending one included.
  const size_t pos = b.position();
  if (pos == 0 || pos > text.size() ||
      b.message().find("unexpected end of input") != std::string::npos) {
    return base::Status::Error(std::string(kEndOfInput));
  }
  const std::string& m = b.message();
  if (const size_t at = m.find("number overflow parsing '"); at != std::string::npos) {
    const size_t from = at + 25;
    const std::string literal = m.substr(from, m.find('\'', from) - from);
    return base::Status::Error(
        base::Format("json: cannot unmarshal number %s into value of type float64", literal));
  }
  // The offending byte is never inside a replacement (those are valid
  // UTF-8), so each replacement before it moved it by two bytes.
  const std::vector<size_t>& grown = rewrites.grown;
  const size_t before =
      static_cast<size_t>(std::lower_bound(grown.begin(), grown.end(), pos - 1) - grown.begin());
  return InvalidCharacter(text[pos - 1], pos - 1 - 2 * before);
}

// ParseOnce, and again over a rewritten text when the input holds what the
// platform's decoder takes but the parser refuses: invalid text in strings,
// numbers too large for a double. Each rewrite is done at most once.
base::Result<JsonNode> ParseText(std::string_view text, const JsonOptions& o) {
  std::string work;
  Rewrites rewrites;
  bool replaced = false;
  bool stood_in = false;
  for (;;) {
    std::string message;
    const std::string_view current = replaced || stood_in ? std::string_view(work) : text;
    base::Result<JsonNode> r = ParseOnce(current, rewrites, o, &message);
    if (r.ok()) return r;
    if (!replaced && NeedsReplacement(message)) {
      work = ReplaceInvalidText(current, o.invalid_utf8 == InvalidText::kReplace, &rewrites.grown);
      replaced = true;
    } else if (!stood_in && message.find("number overflow") != std::string::npos) {
      work = StandInForLargeNumbers(current, &rewrites.originals);
      stood_in = true;
    } else {
      return r;
    }
  }
}

// The offset just past the first value of `text` and the blanks after it.
// `text` begins with a well-formed value (a first-value parse took it), so
// brackets, strings and escapes are all that need following.
size_t EndOfFirstValue(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t i = 0;
  while (i < text.size() && blank(text[i])) ++i;
  int depth = 0;
  do {
    if (i >= text.size()) return i;
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      --depth;
      ++i;
    } else if (depth > 0) {
      ++i;
    } else {
      // A literal or a number: its characters up to the first other one.
      while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) ||
                                 text[i] == '+' || text[i] == '-' || text[i] == '.')) {
        ++i;
      }
    }
  } while (depth > 0);
  while (i < text.size() && blank(text[i])) ++i;
  return i;
}

// ParseText, where a whole text whose first value is well formed but is
// followed by more than blanks fails on the first byte after that value, as
// the platform reports it, not where the parser gave up reading the token
// that byte begins ("{} trailing" is wrong at the 't', not at the 'a').
base::Result<JsonNode> ParseValueText(std::string_view text, const JsonOptions& o) {
  base::Result<JsonNode> r = ParseText(text, o);
  if (r.ok() || o.mode != JsonInput::kWhole) return r;
  JsonOptions first = o;
  first.mode = JsonInput::kFirstValue;
  if (!ParseText(text, first).ok()) return r;
  const size_t end = EndOfFirstValue(text);
  if (end >= text.size()) return r;
  return InvalidCharacter(text[end], end);
}

}  // namespace

bool ParseJsonDouble(std::string_view literal, double* out) {
  const char* begin = literal.data();
  const char* end = begin + literal.size();
  auto [p, ec] = std::from_chars(begin, end, *out);
  if (p != end || literal.empty()) return false;
  if (ec == std::errc()) return std::isfinite(*out);
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range towards zero rounds to zero (or a subnormal); towards
  // infinity it fails. The C library tells the two apart; its "C" locale
  // keeps the decimal point a full stop whatever the process's locale.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  const std::string copy(literal);
  const double d = strtod_l(copy.c_str(), nullptr, c_locale);
  if (!std::isfinite(d)) return false;
  *out = d;
  return true;
}

const char* JsonNode::TypeName() const {
  switch (type) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "bool";
    case Type::kNumber:
      return "number";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  return "value";
}

const JsonNode* JsonNode::Find(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

base::Result<JsonNode> ParseJson(std::string_view text, const JsonOptions& o) {
  if (o.positions) return ParseJsonWithPositions(text, o);
  if (text.size() > o.limits.max_bytes) {
    return base::Status::Error(
        base::Format("json: input larger than %d bytes", o.limits.max_bytes));
  }
  // JSON has no place for a NUL byte, not even in a string, but the parser
  // takes one for the end of the input. So the text is parsed up to the
  // first one: an error before it stands; if the value ends before it, the
  // NUL is a stray character after a whole text (a first value ignores it);
  // if the parser wanted more, the NUL is where the value breaks off.
  const size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return ParseValueText(text, o);
  base::Result<JsonNode> head = ParseValueText(text.substr(0, nul), o);
  if (head.ok() ? o.mode == JsonInput::kFirstValue : head.status().message() != kEndOfInput) {
    return head;
  }
  return InvalidCharacter('\0', nul);
}

base::Result<JsonNode> ParseJson(std::string_view text, JsonInput mode, const JsonLimits& limits) {
  JsonOptions o;
  o.mode = mode;
  o.limits = limits;
  return ParseJson(text, o);
}

base::Result<base::Value> JsonNodeToValue(const JsonNode& node) {
  switch (node.type) {
    case JsonNode::Type::kNull:
      return base::Value();
    case JsonNode::Type::kBool:
      return base::Value(node.boolean);
    case JsonNode::Type::kNumber: {
      double d = 0;
      if (!ParseJsonDouble(node.text, &d)) {
        return base::Status::Error(
            base::Format("json: cannot unmarshal number %s into value of type float64", node.text));
      }
      return base::Value(d);
    }
    case JsonNode::Type::kString:
      return base::Value(node.text);
    case JsonNode::Type::kArray: {
      base::ValueList list;
      list.reserve(node.items.size());
      for (const JsonNode& item : node.items) {
        VD_ASSIGN_OR_RETURN(base::Value v, JsonNodeToValue(item));
        list.push_back(std::move(v));
      }
      return base::Value(std::move(list));
    }
    case JsonNode::Type::kObject: {
      base::ValueMap map;
      for (const auto& [k, item] : node.members) {
        VD_ASSIGN_OR_RETURN(base::Value v, JsonNodeToValue(item));
        map.insert_or_assign(k, std::move(v));
      }
      return base::Value(std::move(map));
    }
  }
  return base::Value();
}

base::Result<base::Value> ParseJsonValue(std::string_view text) {
  VD_ASSIGN_OR_RETURN(JsonNode node, ParseJson(text));
  return JsonNodeToValue(node);
}

}  // namespace json
