/*
 * Turns JSON text into a tree of JsonNode, each marked with the line and column where it starts,
 * in one recursive descent over the input. The parsing methods share one cursor (offset, line and
 * column): a value's method starts on the value's first byte and, on success, leaves the cursor
 * just past its last one. A failing method stores a message with its place and returns false,
 * which the callers hand up unchanged until Parse turns the stored error into a Status. The state
 * belongs to one document, so a parser object serves a single Parse call.
 */
#include "json/position_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/format.h"
#include "json/writer.h"

namespace json {
namespace {

// Grammar (RFC 8259):
//   document = [ BOM ] ws value ws
//   value    = object | array | string | number | "true" | "false" | "null"
//   object   = "{" ws [ string ws ":" ws value ws *( "," ws string ws ":" ws value ws ) ] "}"
//   array    = "[" ws [ value ws *( "," ws value ws ) ] "]"
//   number   = [ "-" ] ( "0" | digit1-9 *digit ) [ "." 1*digit ]
//              [ ( "e" | "E" ) [ "+" | "-" ] 1*digit ]
//   string   = '"' *( unescaped-utf8 | "\" ( '"' | "\" | "/" | "b" | "f" | "n" | "r" | "t"
//              | "u" 4hex ) ) '"'
//   ws       = *( " " | "\t" | "\n" | "\r" )
// The first error found is the one reported, at the place it was found.
class PositionParser {
 public:
  PositionParser(std::string_view text, const JsonOptions& options)
      : text_(text), options_(options) {}

  base::Result<JsonNode> Parse() {
    // Checked before a byte is read, so an oversized document costs nothing to refuse. A text of
    // exactly max_bytes is accepted.
    if (text_.size() > options_.limits.max_bytes) {
      return base::Status::Error(
          base::Format("1:1: the document is larger than %d bytes", options_.limits.max_bytes));
    }
    // The three bytes of the mark count as one column, since two of them are continuation bytes: a
    // value right after the mark starts at 1:2.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") Advance(3);
    SkipSpace();
    JsonNode v;
    if (!ParseValue(&v, 0)) return Failure();
    SkipSpace();
    if (i_ < text_.size()) {
      Fail("unexpected text after the JSON value");
      return Failure();
    }
    return v;
  }

 private:
  // ParseObject and CheckDuplicates must share this bound. The first 16 keys are looked up as they
  // are read; a 17th member makes CheckDuplicates go over the whole object, so no key escapes both
  // checks.
  static constexpr size_t kLinearCheck = 16;

  base::Status Failure() const {
    return base::Status::Error(
        base::Format("%d:%d: %s", error_pos_.line, error_pos_.column, error_));
  }

  bool Fail(std::string message) { return FailAt(Here(), std::move(message)); }
  bool FailAt(TextPosition pos, std::string message) {
    // An empty error_ means that nothing has failed yet, so a message must never be empty, or a
    // later failure would overwrite it.
    if (error_.empty()) {
      error_ = std::move(message);
      error_pos_ = pos;
    }
    // The result is false in either case, which lets callers record the error and leave in one
    // return statement.
    return false;
  }

  TextPosition Here() const { return TextPosition{line_, column_}; }

  // Moves over `n` bytes, keeping line and column (continuation bytes of
  // UTF-8 sequences do not advance the column).
  void Advance(size_t n) {
    // Stops at the end of the text even when n is larger, so i_ never exceeds text_.size(); the
    // substr(i_, ...) calls rely on that, as they throw for a start beyond the end.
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

  // The byte at the cursor as messages show it.
  std::string Describe() const {
    if (i_ >= text_.size()) return "end of file";
    const auto c = static_cast<unsigned char>(text_[i_]);
    // A byte from 0x80 up is only a piece of a UTF-8 sequence, and quoting it alone would put
    // invalid text into the message, so it is shown in hex.
    if (c < 0x20 || c >= 0x7F) return base::Format("byte 0x%02x", static_cast<int>(c));
    return base::Format("'%s'", std::string(1, static_cast<char>(c)));
  }

  bool ParseValue(JsonNode* out, size_t depth) {
    // Recorded before the cursor moves, so a container points at its opening bracket and a string
    // at its opening quote.
    out->pos = Here();
    if (i_ >= text_.size()) return Fail("unexpected end of file, expected a value");
    const char c = text_[i_];
    switch (c) {
      case '{':
        // depth counts the containers already open, so an outermost object or array gets 1. The
        // callee passes its own depth on to its elements without adding to it.
        return ParseObject(out, depth + 1);
      case '[':
        return ParseArray(out, depth + 1);
      case '"':
        out->type = JsonNode::Type::kString;
        return ParseString(&out->text);
      case 't':
        return ParseWord("true", out, JsonNode::Type::kBool, true);
      case 'f':
        return ParseWord("false", out, JsonNode::Type::kBool, false);
      case 'n':
        return ParseWord("null", out, JsonNode::Type::kNull, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(out);
        return Fail("unexpected " + Describe() + ", expected a value");
    }
  }

  bool ParseWord(std::string_view word, JsonNode* out, JsonNode::Type type, bool b) {
    // Near the end of the text substr returns fewer bytes, so "tru" simply compares unequal. What
    // follows the word is left to the caller: in "truex" the word is taken and Parse then fails at
    // the x.
    if (text_.substr(i_, word.size()) != word) {
      return Fail("unexpected " + Describe() + ", expected a value");
    }
    out->type = type;
    out->boolean = b;
    Advance(word.size());
    return true;
  }

  bool TooDeep(size_t depth) {
    if (depth <= options_.limits.max_depth) return false;
    // Fail returns false, and the negation makes that "yes, too deep". The callers ask before
    // moving past the bracket, so the error points at the bracket that goes one level too far; the
    // limit also bounds the recursion.
    return !Fail(base::Format("nesting deeper than %d levels", options_.limits.max_depth));
  }

  static bool HasKey(const JsonNode& o, std::string_view key) { return o.Find(key) != nullptr; }

  bool ParseObject(JsonNode* out, size_t depth) {
    if (TooDeep(depth)) return false;
    const bool refuse = options_.duplicate_keys == DuplicateKeys::kRefuse;
    out->type = JsonNode::Type::kObject;
    Advance(1);
    SkipSpace();
    if (i_ < text_.size() && text_[i_] == '}') {
      Advance(1);
      return true;
    }
    while (true) {
      // A comma leads back here, so a trailing one, as in {"a": 1,}, is refused at the closing
      // brace.
      if (i_ >= text_.size() || text_[i_] != '"') {
        return Fail("unexpected " + Describe() + ", expected a string key");
      }
      const TextPosition key_pos = Here();
      std::string key;
      if (!ParseString(&key)) return false;
      // Small objects are checked as they go; large ones once at the end,
      // which keeps a big object linear-logarithmic instead of quadratic.
      if (refuse && out->members.size() < kLinearCheck && HasKey(*out, key)) {
        return FailAt(key_pos, base::Format("duplicate key %s", base::Quote(key)));
      }
      SkipSpace();
      if (i_ >= text_.size() || text_[i_] != ':') {
        return Fail("unexpected " + Describe() + ", expected ':' after the key");
      }
      Advance(1);
      SkipSpace();
      JsonNode v;
      if (!ParseValue(&v, depth)) return false;
      // CheckDuplicates reads this position when it reports a repeat, so it must be set before the
      // member is stored.
      v.key_pos = key_pos;
      out->members.emplace_back(std::move(key), std::move(v));
      SkipSpace();
      if (i_ < text_.size() && text_[i_] == ',') {
        Advance(1);
        SkipSpace();
        continue;
      }
      if (i_ < text_.size() && text_[i_] == '}') {
        Advance(1);
        return !refuse || CheckDuplicates(*out);
      }
      return Fail("unexpected " + Describe() + ", expected ',' or '}'");
    }
  }

  // The first key (in written order) that repeats an earlier one, in an
  // object too large for the check as it goes.
  bool CheckDuplicates(const JsonNode& o) {
    const auto& m = o.members;
    if (m.size() <= kLinearCheck) return true;
    std::vector<size_t> idx(m.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    // Sorts indexes rather than members, so the object keeps its written order. Equal keys are
    // ordered by index, which makes the right one of two equal neighbours a repeat. For keys a, b,
    // b, a the order is 0, 3, 1, 2; the repeats are 3 and 2, and the smaller, 2, is the one
    // reported.
    std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
      return m[a].first != m[b].first ? m[a].first < m[b].first : a < b;
    });
    size_t first_repeat = m.size();
    for (size_t k = 1; k < idx.size(); ++k) {
      if (m[idx[k]].first == m[idx[k - 1]].first) first_repeat = std::min(first_repeat, idx[k]);
    }
    if (first_repeat == m.size()) return true;
    return FailAt(m[first_repeat].second.key_pos,
                  base::Format("duplicate key %s", base::Quote(m[first_repeat].first)));
  }

  bool ParseArray(JsonNode* out, size_t depth) {
    if (TooDeep(depth)) return false;
    out->type = JsonNode::Type::kArray;
    Advance(1);
    SkipSpace();
    if (i_ < text_.size() && text_[i_] == ']') {
      Advance(1);
      return true;
    }
    while (true) {
      JsonNode v;
      // A trailing comma, as in [1,], fails in this call, because ParseValue meets the bracket
      // where a value has to start.
      if (!ParseValue(&v, depth)) return false;
      out->items.push_back(std::move(v));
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

  // Accepts an offset past the end and answers false, so ParseNumber can probe the next byte
  // without a bounds check of its own.
  bool IsDigit(size_t at) const {
    return at < text_.size() && text_[at] >= '0' && text_[at] <= '9';
  }

  // Whether an integer `literal` fits 64 bits, signed or not; such a number
  // is always within a double's range.
  static bool FitsInteger(std::string_view literal) {
    const char* first = literal.data();
    const char* last = first + literal.size();
    int64_t i = 0;
    // The signed type is tried first, then the unsigned one for literals without a minus:
    // 18446744073709551615 fits only the second, and 18446744073709551616 fits neither and goes on
    // to the caller's check as a double. The end of the match need not be compared, since the
    // caller passes only digits after an optional minus.
    if (std::from_chars(first, last, i).ec == std::errc()) return true;
    uint64_t u = 0;
    return literal[0] != '-' && std::from_chars(first, last, u).ec == std::errc();
  }

  bool ParseNumber(JsonNode* out) {
    // Only j moves while the literal is scanned. The cursor stays on the first character, so each
    // error here is reported at the start of the number.
    const size_t start = i_;
    size_t j = i_;
    if (text_[j] == '-') ++j;
    if (!IsDigit(j)) return Fail("invalid number: expected a digit");
    if (text_[j] == '0') {
      ++j;
      // A zero must stand alone before a fraction or exponent: 0, -0 and 0.5 pass, 01 does not.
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
    if (!integer || !FitsInteger(lit)) {
      // Too small a magnitude is refused as well as too large a one: a
      // literal that reads as zero or infinity was not meant as either.
      double d = 0;
      const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
      if (r.ec != std::errc() || !std::isfinite(d)) {
        return Fail(base::Format("number %s is out of range", std::string(lit)));
      }
    }
    out->type = JsonNode::Type::kNumber;
    // The literal is kept and d is dropped, because a double would lose digits of integers above
    // 2^53.
    out->text = std::string(lit);
    Advance(j - start);
    return true;
  }

  bool ParseHex4(uint32_t* out) {
    // The cursor moves only after four good digits, so the error points at the place where the
    // digits should begin.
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

  bool Replacing() const { return options_.invalid_utf8 == InvalidText::kReplace; }

  // The code point of a "\u" escape whose "\" stands at `esc` and whose
  // "u" was read; a surrogate pair is one escape.
  bool ParseUnicodeEscape(TextPosition esc, char32_t* out) {
    uint32_t cp = 0;
    if (!ParseHex4(&cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      // U+FFFD lies above both surrogate ranges, so the test for a high surrogate below does not
      // match it.
      if (Replacing()) cp = 0xFFFD;
      else return FailAt(esc, "invalid \\u escape: lone low surrogate");
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t lo = 0;
      if (text_.substr(i_, 2) == "\\u") {
        const size_t back_i = i_;
        const TextPosition back = Here();
        Advance(2);
        if (!ParseHex4(&lo)) return false;
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          *out = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          return true;
        }
        if (Replacing()) {
          // The second escape stands on its own: read it again.
          i_ = back_i;
          line_ = back.line;
          column_ = back.column;
        }
      }
      if (!Replacing()) {
        return FailAt(esc, "invalid \\u escape: high surrogate without its low half");
      }
      cp = 0xFFFD;
    }
    *out = cp;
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
      // This covers raw tabs and line breaks too, so a string cannot run over several lines.
      if (c < 0x20) return Fail("control character inside a string (write it as an escape)");
      if (c == '\\') {
        if (!ParseEscape(out)) return false;
        continue;
      }
      char32_t rune;
      const size_t n = DecodeUtf8(text_, i_, &rune);
      // Length 1 tells an invalid byte from a U+FFFD written in the input, which takes three bytes
      // and is copied like other text.
      if (rune == 0xFFFD && n == 1) {
        if (!Replacing()) return Fail("invalid UTF-8 in a string");
        AppendUtf8(*out, 0xFFFD);
      } else {
        out->append(text_.substr(i_, n));
      }
      Advance(n);
    }
  }

  bool ParseEscape(std::string* out) {
    // Saved before the backslash is passed, so that errors about the escape as a whole point at
    // its start.
    const TextPosition esc = Here();
    Advance(1);
    if (i_ >= text_.size()) return Fail("unexpected end of file inside a string");
    const char e = text_[i_];
    Advance(1);
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out->push_back(e);
        return true;
      case 'b':
        out->push_back('\b');
        return true;
      case 'f':
        out->push_back('\f');
        return true;
      case 'n':
        out->push_back('\n');
        return true;
      case 'r':
        out->push_back('\r');
        return true;
      case 't':
        out->push_back('\t');
        return true;
      case 'u': {
        char32_t cp = 0;
        if (!ParseUnicodeEscape(esc, &cp)) return false;
        AppendUtf8(*out, cp);
        return true;
      }
      default:
        return FailAt(esc, base::Format("invalid escape \\%s in a string", std::string(1, e)));
    }
  }

  // Both the text and the options are borrowed and must outlive the parser. The tree does not
  // refer to them: it holds its own strings.
  const std::string_view text_;
  const JsonOptions& options_;
  // These three change together, in Advance and in the step back in ParseUnicodeEscape; line and
  // column always describe the byte at i_.
  size_t i_ = 0;
  uint32_t line_ = 1;
  uint32_t column_ = 1;
  std::string error_;
  TextPosition error_pos_;
};

}  // namespace

base::Result<JsonNode> ParseJsonWithPositions(std::string_view text, const JsonOptions& options) {
  return PositionParser(text, options).Parse();
}

}  // namespace json
