// Pieces shared by the formatter's files; not for use outside src/base.
//
// Threading: pure functions.
#ifndef VD_BASE_FORMAT_INTERNAL_H_
#define VD_BASE_FORMAT_INTERNAL_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace base::internal {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the UTF-8 rune at the start of `s` (not empty). Invalid input
// (bad lead or continuation bytes, overlong forms, surrogates, values above
// U+10FFFF, truncation) gives kRuneError with *width 1.
char32_t DecodeRune(std::string_view s, size_t* width);
// Appends the UTF-8 form of `r`; invalid runes append U+FFFD.
void AppendRune(std::string& out, char32_t r);
// The rune as a single-quoted literal, as the %q verb prints integers.
std::string QuoteRune(char32_t r);

// Float text by verb: 'e', 'E', 'f', 'g', 'G' with `prec` digits (after the
// point for e and f, significant for g); prec < 0 means the shortest digits
// that read back to the same value (of a float when `float32`).
std::string FormatFloatVerb(double x, char verb, int prec, bool float32);

}  // namespace base::internal

#endif  // VD_BASE_FORMAT_INTERNAL_H_
