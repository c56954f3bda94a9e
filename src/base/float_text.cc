// Number-to-text forms of floats. Every form starts from the digits that
// std::to_chars produces (shortest round-trip or correctly rounded to a
// precision) and lays them out itself, so each form's rules live in one
// place.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/format.h"
#include "base/format_internal.h"

namespace base {
namespace {

// A finite non-negative float as decimal digits: value = 0.d1d2d3... * 10^dp.
// `digits` has no trailing zeros; zero has no digits and dp 0.
struct Decimal {
  std::string digits;
  int dp = 0;
};

// `sci` is to_chars' scientific text of a non-negative value, "d.ddde±XX".
Decimal FromScientific(std::string_view sci) {
  Decimal d;
  const size_t e = sci.find('e');
  for (char c : sci.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  if (d.digits.empty()) return Decimal{};
  d.dp = exp + 1;
  return d;
}

// The shortest digits of |x| (of a float when `float32`).
Decimal Shortest(double x, bool float32) {
  char buf[64];
  std::to_chars_result r =
      float32 ? std::to_chars(buf, buf + sizeof buf, std::fabs(static_cast<float>(x)),
                              std::chars_format::scientific)
              : std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  return FromScientific(std::string_view(buf, r.ptr - buf));
}

// |x| rounded to `n` >= 1 significant digits.
Decimal Significant(double x, int n) {
  char buf[1100];
  std::to_chars_result r =
      std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific, n - 1);
  return FromScientific(std::string_view(buf, r.ptr - buf));
}

// Exponent form with `prec` digits after the point (zero-padded), `e` the
// exponent letter; the exponent has at least `min_exp_digits` digits.
void AppendExp(std::string& out, const Decimal& d, int prec, char e, int min_exp_digits) {
  out += d.digits.empty() ? '0' : d.digits[0];
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      out += i < static_cast<int>(d.digits.size()) ? d.digits[i] : '0';
    }
  }
  out += e;
  int exp = d.digits.empty() ? 0 : d.dp - 1;
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  std::string ed = std::to_string(exp);
  if (static_cast<int>(ed.size()) < min_exp_digits) ed.insert(0, min_exp_digits - ed.size(), '0');
  out += ed;
}

// Plain form with `prec` digits after the point (zero-padded).
void AppendPlain(std::string& out, const Decimal& d, int prec) {
  const int nd = static_cast<int>(d.digits.size());
  if (d.dp > 0) {
    for (int i = 0; i < d.dp; ++i) out += i < nd ? d.digits[i] : '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i) {
      const int j = d.dp + i;
      out += j >= 0 && j < nd ? d.digits[j] : '0';
    }
  }
}

// The 'g' layout: exponent when the decimal exponent is below -4 or at least
// `eprec`; `prec` is the count of significant digits wanted.
void AppendG(std::string& out, const Decimal& d, int prec, int eprec, char e) {
  const int nd = static_cast<int>(d.digits.size());
  const int exp = d.dp - 1;
  if (exp < -4 || exp >= eprec) {
    AppendExp(out, d, std::min(prec, nd) - 1, e, 2);
    return;
  }
  AppendPlain(out, d, std::max(std::min(prec, nd) - d.dp, 0));
}

// "+Inf", "-Inf" or "NaN" for a value that is not finite, else "".
const char* NonFinite(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  return nullptr;
}

std::string ShortestG(double x, char e, bool float32) {
  if (const char* s = NonFinite(x)) return s;
  std::string out = std::signbit(x) ? "-" : "";
  const Decimal d = Shortest(x, float32);
  AppendG(out, d, static_cast<int>(d.digits.size()), 6, e);
  return out;
}

}  // namespace

std::string FormatFloatG(double x) { return ShortestG(x, 'e', false); }

std::string FormatFloatE(double x) { return ShortestG(x, 'E', false); }

std::string FormatFloat32G(float x) { return ShortestG(x, 'e', true); }

std::string FormatFloatPlain(double x) {
  if (const char* s = NonFinite(x)) return s;
  std::string out = std::signbit(x) ? "-" : "";
  const Decimal d = Shortest(x, false);
  AppendPlain(out, d, std::max(static_cast<int>(d.digits.size()) - d.dp, 0));
  return out;
}

std::string FormatFloatJSON(double x) {
  if (const char* s = NonFinite(x)) return s;
  std::string out = std::signbit(x) ? "-" : "";
  const Decimal d = Shortest(x, false);
  const double a = std::fabs(x);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    AppendExp(out, d, static_cast<int>(d.digits.size()) - 1, 'e', 1);
  } else {
    AppendPlain(out, d, std::max(static_cast<int>(d.digits.size()) - d.dp, 0));
  }
  return out;
}

std::string FormatFloatFixed(double x, int decimals) {
  return internal::FormatFloatVerb(x, 'f', std::max(decimals, 0), false);
}

namespace internal {

std::string FormatFloatVerb(double x, char verb, int prec, bool float32) {
  if (const char* s = NonFinite(x)) return s;
  const bool upper = verb == 'E' || verb == 'G';
  const char e = upper ? 'E' : 'e';
  if (verb == 'g' || verb == 'G') {
    if (prec < 0) return ShortestG(x, e, float32);
    std::string out = std::signbit(x) ? "-" : "";
    if (prec == 0) prec = 1;
    const Decimal d = Significant(x, prec);
    // Fewer digits than asked for print without padding zeros.
    int eprec = prec;
    const int nd = static_cast<int>(d.digits.size());
    if (eprec > nd && nd >= d.dp) eprec = nd;
    AppendG(out, d, prec, eprec, e);
    return out;
  }
  std::string out = std::signbit(x) ? "-" : "";
  if (prec < 0) {
    const Decimal d = Shortest(x, float32);
    const int nd = static_cast<int>(d.digits.size());
    if (verb == 'f' || verb == 'F') {
      AppendPlain(out, d, std::max(nd - d.dp, 0));
    } else {
      AppendExp(out, d, std::max(nd - 1, 0), e, 2);
    }
    return out;
  }
  // Correctly rounded digits at a fixed precision; the fixed form of a large
  // value can need over 300 digits before the point plus the precision.
  std::string buf(static_cast<size_t>(prec) + 400, '\0');
  const auto fmt =
      verb == 'f' || verb == 'F' ? std::chars_format::fixed : std::chars_format::scientific;
  std::to_chars_result r =
      std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(x), fmt, prec);
  std::string body(buf.data(), r.ptr - buf.data());
  if (upper) {
    for (char& c : body) {
      if (c == 'e') c = 'E';
    }
  }
  return out + body;
}

}  // namespace internal
}  // namespace base
