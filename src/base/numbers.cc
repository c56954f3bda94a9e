// Text-to-number parsing.
//
//   int   = [ "+" | "-" ] uint
//   uint  = digits in the given base; with base 0:
//           ( "0x" | "0X" ) hexdigit { hexdigit }  |  "0" { octdigit }  |  decdigit { decdigit }
//   float = [ "+" | "-" ] ( decimal | hex | "inf" | "infinity" | "nan" )   (any letter case)
//   decimal = ( digits [ "." { digit } ] | "." digits ) [ ( "e" | "E" ) [ "+" | "-" ] digits ]
//   hex     = ( "0x" | "0X" ) ( hexdigits [ "." { hexdigit } ] | "." hexdigits )
//             ( "p" | "P" ) [ "+" | "-" ] digits
//
// Every other input, including the empty text, is a syntax error; integer
// values past the range are range errors.
#include "base/numbers.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/format.h"

namespace base {
namespace {

enum class NumErr { kSyntax, kRange, kBase, kBitSize };

Status NumError(std::string_view func, std::string_view input, NumErr err, int arg = 0) {
  std::string reason;
  switch (err) {
    case NumErr::kSyntax:
      reason = "invalid syntax";
      break;
    case NumErr::kRange:
      reason = "value out of range";
      break;
    case NumErr::kBase:
      reason = Format("invalid base %d", arg);
      break;
    case NumErr::kBitSize:
      reason = Format("invalid bit size %d", arg);
      break;
  }
  return Status::Error(Format("strconv.%s: parsing %s: %s", func, Quote(input), reason));
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

struct UintOutcome {
  uint64_t value = 0;
  bool ok = false;
  NumErr err = NumErr::kSyntax;
  int arg = 0;
};

// The unsigned parse shared by ParseUint and ParseInt; errors are reported
// by the caller under its own name.
UintOutcome ParseUintCore(std::string_view s, int base, int bits) {
  UintOutcome o;
  if (s.empty()) return o;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    o.err = NumErr::kBase;
    o.arg = base;
    return o;
  }
  if (bits == 0) bits = 64;
  if (bits < 0 || bits > 64) {
    o.err = NumErr::kBitSize;
    o.arg = bits;
    return o;
  }
  const uint64_t max = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  const uint64_t ubase = static_cast<uint64_t>(base);
  uint64_t n = 0;
  for (char c : s) {
    const int d = DigitValue(c);
    if (d >= base) return o;  // syntax error
    // The first digit that overflows decides, before later bad characters.
    // A digit above the maximum itself ("2" in one bit) overflows at once;
    // testing it first keeps max - d from wrapping around.
    if (static_cast<uint64_t>(d) > max || n > (max - static_cast<uint64_t>(d)) / ubase) {
      o.value = max;
      o.err = NumErr::kRange;
      return o;
    }
    n = n * ubase + static_cast<uint64_t>(d);
  }
  o.value = n;
  o.ok = true;
  return o;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool IsDigit(char c, bool hex) { return (c >= '0' && c <= '9') || (hex && DigitValue(c) < 16); }

// True when `s` (sign removed) is a decimal or hexadecimal float by the
// grammar above.
bool WellFormedFloat(std::string_view s, bool* hex) {
  size_t i = 0;
  *hex = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (*hex) i = 2;
  size_t mantissa_digits = 0;
  while (i < s.size() && IsDigit(s[i], *hex)) ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i], *hex)) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  const char e = *hex ? 'p' : 'e';
  if (i < s.size() && (s[i] == e || s[i] == e - 'a' + 'A')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i], false)) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  } else if (*hex) {
    return false;  // a hexadecimal mantissa needs its binary exponent
  }
  return i == s.size();
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int base, int bits) {
  const UintOutcome o = ParseUintCore(s, base, bits);
  if (!o.ok) return NumError("ParseUint", s, o.err, o.arg);
  return o.value;
}

Result<int64_t> ParseInt(std::string_view s, int base, int bits) {
  constexpr std::string_view kFunc = "ParseInt";
  if (s.empty()) return NumError(kFunc, s, NumErr::kSyntax);
  std::string_view digits = s;
  const bool neg = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') digits.remove_prefix(1);
  if (bits == 0) bits = 64;
  const UintOutcome o = ParseUintCore(digits, base, bits);
  if (!o.ok && o.err != NumErr::kRange) return NumError(kFunc, s, o.err, o.arg);
  if (!o.ok) return NumError(kFunc, s, NumErr::kRange);
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && o.value >= cutoff) return NumError(kFunc, s, NumErr::kRange);
  if (neg && o.value > cutoff) return NumError(kFunc, s, NumErr::kRange);
  return neg ? static_cast<int64_t>(0 - o.value) : static_cast<int64_t>(o.value);
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return NumError("ParseBool", s, NumErr::kSyntax);
}

Result<double> ParseFloat(std::string_view s) {
  constexpr std::string_view kFunc = "ParseFloat";
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  // "nan" takes no sign.
  if (body.size() == s.size() && EqualFold(body, "nan")) return std::nan("");
  bool hex = false;
  if (!WellFormedFloat(body, &hex)) return NumError(kFunc, s, NumErr::kSyntax);
  // strtod reads both forms with correct rounding and tells overflow
  // (HUGE_VAL with ERANGE) from underflow (a tiny or zero value). The
  // grammar was checked above, so locale and leading blanks cannot matter.
  const std::string text(body);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return NumError(kFunc, s, NumErr::kSyntax);
  if (errno == ERANGE && std::isinf(v)) return NumError(kFunc, s, NumErr::kRange);
  return neg ? -v : v;
}

}  // namespace base
