// Duration texts.
//
//   duration = [ "+" | "-" ] ( "0" | term { term } )
//   term     = ( digits [ "." { digit } ] | "." digits ) unit
//   unit     = "ns" | "us" | "µs" (U+00B5) | "μs" (U+03BC) | "ms" | "s" | "m" | "h"
//
// The total must fit in a signed 64-bit count of nanoseconds.
#include "base/duration.h"

#include <cstdint>

namespace base {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative duration

// Quotes like the platform's time package: printable ASCII as it is (with \"
// and \\), every byte of anything else as \xNN.
std::string TimeQuote(std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return kNanosecond;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return 0;
}

// Writes v / 10^prec's fraction (".5", without trailing zeros, nothing when
// zero) in front of `tail` and returns v / 10^prec.
uint64_t FracInFront(std::string& tail, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  if (print) tail.insert(0, "." + frac);
  return v;
}

void IntInFront(std::string& tail, uint64_t v) { tail.insert(0, std::to_string(v)); }

}  // namespace

Result<int64_t> ParseDuration(std::string_view orig) {
  const auto invalid = [&] { return Status::Error("time: invalid duration " + TimeQuote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return int64_t{0};
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    // Whole part; a value that cannot fit is invalid.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool whole = i > 0;
    s.remove_prefix(i);
    // Fraction; digits past what 63 bits hold are dropped.
    uint64_t f = 0;
    double scale = 1;
    bool frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && IsDigit(s[i]); ++i) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      frac = i > 0;
      s.remove_prefix(i);
    }
    if (!whole && !frac) return invalid();
    for (i = 0; i < s.size() && s[i] != '.' && !IsDigit(s[i]); ++i) {
    }
    if (i == 0) return Status::Error("time: missing unit in duration " + TimeQuote(orig));
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Status::Error("time: unknown unit " + TimeQuote(unit_text) + " in duration " +
                           TimeQuote(orig));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) return static_cast<int64_t>(0 - total);
  if (total > kLimit - 1) return invalid();
  return static_cast<int64_t>(total);
}

std::string FormatDuration(int64_t nanos) {
  const bool neg = nanos < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(nanos) : static_cast<uint64_t>(nanos);
  std::string out;
  if (u < static_cast<uint64_t>(kSecond)) {
    // Below one second the largest fitting small unit is used: 1.5µs, 500ms.
    int prec;
    if (u == 0) return "0s";
    if (u < static_cast<uint64_t>(kMicrosecond)) {
      prec = 0;
      out = "ns";
    } else if (u < static_cast<uint64_t>(kMillisecond)) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = FracInFront(out, u, prec);
    IntInFront(out, u);
  } else {
    out = "s";
    u = FracInFront(out, u, 9);
    IntInFront(out, u % 60);  // seconds
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      IntInFront(out, u % 60);  // minutes
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        out.insert(0, "h");
        IntInFront(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace base
