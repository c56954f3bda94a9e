// Quoting of texts and runes with backslash escapes, and the UTF-8 helpers
// it rests on.
#include <algorithm>
#include <cstdint>

#include "base/format.h"
#include "base/format_internal.h"

namespace base {
namespace {

#include "base/print_table.inc"

constexpr char kHex[] = "0123456789abcdef";

// Quote copies such bytes unchanged, so the quote, the backslash, control characters and bytes
// from 0x80 up must all fail here.
bool IsPlainAscii(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

bool ValidRune(char32_t r) { return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

// The binary search needs ranges that are sorted, do not overlap and include both ends.
template <class T, size_t N>
bool InRanges(const T (&table)[N][2], char32_t r) {
  // First range whose last rune is not below r.
  const auto* it = std::lower_bound(std::begin(table), std::end(table), r,
                                    [](const T(&range)[2], char32_t v) { return range[1] < v; });
  // The search has settled the upper end, leaving only the lower one. With ranges {10, 20} and
  // {30, 40}, 25 lands on the second and fails because 30 > 25.
  return it != std::end(table) && (*it)[0] <= r;
}

void AppendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Appends `r` as it stands inside a literal quoted with `quote`.
void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  // This comes before the printable test, because the quote and the backslash are printable and
  // would otherwise go out bare.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrintRune(r)) {
    internal::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    AppendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  // Replacing an invalid rune first lets the digit count below follow the rune really written.
  if (!ValidRune(r)) r = internal::kRuneError;
  const bool small = r < 0x10000;
  out += small ? "\\u" : "\\U";
  // Four digits start at shift 12 and eight at 28, highest digit first: 0x85 gives 0, 0, 8, 5.
  for (int shift = small ? 12 : 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
}

}  // namespace

namespace internal {

// The text must not be empty, as the first byte is read unchecked. On bad input the result is
// kRuneError with width 1, so a caller can step over one byte and try again.
char32_t DecodeRune(std::string_view s, size_t* width) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  *width = 1;
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return c0;
  size_t n;
  char32_t r;
  // C0 and C1 could only begin overlong forms, and bytes from F5 up would pass the last rune, so
  // neither is accepted as a lead byte.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    r = c0 & 0x0F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    r = c0 & 0x07;
  } else {
    return kRuneError;
  }
  for (size_t i = 1; i < n; ++i) {
    if (!cont(i)) return kRuneError;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (b(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past the last rune are invalid.
  const char32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
  if (r < min || !ValidRune(r)) return kRuneError;
  *width = n;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // The lead byte holds the high bits: 0xE9 becomes C3 A9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string QuoteRune(char32_t r) {
  std::string out = "'";
  AppendEscapedRune(out, r, '\'');
  out += '\'';
  return out;
}

}  // namespace internal

bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // The tables split at 0x10000, so a rune must be looked up in the one for its size.
  if (r < 0x10000) return InRanges(kPrint16, r);
  return InRanges(kPrint32, r);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // The common case, a run of printable ASCII, is copied whole.
    size_t j = i;
    while (j < s.size() && IsPlainAscii(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) {
      out.append(s.substr(i, j - i));
      i = j;
      // Going back to the loop test matters when the run reached the end of the text, since
      // DecodeRune needs at least one byte.
      continue;
    }
    size_t width;
    const char32_t r = internal::DecodeRune(s.substr(i), &width);
    // The width tells a bad byte from a properly encoded kRuneError, which is longer than one
    // byte. A lone FF byte is thus shown as \xff.
    if (width == 1 && r == internal::kRuneError) {
      // A byte that is not valid UTF-8 is shown as the byte itself.
      AppendHexByte(out, static_cast<unsigned char>(s[i]));
    } else {
      AppendEscapedRune(out, r, '"');
    }
    i += width;
  }
  out += '"';
  return out;
}

}  // namespace base
