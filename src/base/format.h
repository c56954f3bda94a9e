// Printf-style message formatting with the verbs and texts of the messages
// this program prints, plus the number-to-text forms that the schema engine,
// the hash codes and the JSON writer need.
//
// Verbs: %s %d %t %v %q %#v %T %f %.f %% (also %x %X %o %c %e %g, widths,
// precisions and the flags "-+# 0"). A verb that does not fit its argument,
// a missing argument or a surplus one never fails: they are rendered inline
// as "%!d(string=x)", "%!d(MISSING)" and "%!(EXTRA string=x)".
//
// Threading: pure functions, callable from any thread.
#ifndef VD_BASE_FORMAT_H_
#define VD_BASE_FORMAT_H_

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/status.h"
#include "base/value.h"

namespace base {

// Double-quoted text with backslash escapes: \a \b \f \n \r \t \v \\ \";
// other non-printable characters as \xNN (bytes below 0x80 and bytes that
// are not valid UTF-8), \uNNNN or \UNNNNNNNN; printable characters as they are.
std::string Quote(std::string_view s);

// True when the rune is a printable character (letters, marks, numbers,
// punctuation, symbols and the ASCII space).
bool IsPrintRune(char32_t r);

// Shortest round-trip digits in 'g' form: exponent (lower-case "e", sign, at
// least two digits) when the decimal exponent is below -4 or at least 6,
// plain otherwise: 1e+06, 1.5e-05, 100000, 0.5, 0.0001. Also "+Inf", "-Inf",
// "NaN".
std::string FormatFloatG(double x);
// As FormatFloatG with an upper-case "E": 1E+06, 1E-05.
std::string FormatFloatE(double x);
// Shortest round-trip digits without exponent: 100000, 0.0001, 1e21 as
// 1000000000000000000000.
std::string FormatFloatPlain(double x);
// The JSON number form: exponent only when |x| is below 1e-6 or at least
// 1e21, without exponent padding (1e-7, 1e+21), plain otherwise. Infinite and
// NaN values have no JSON form; they come back as "+Inf", "-Inf", "NaN" and
// the JSON writer must reject them before calling.
std::string FormatFloatJSON(double x);
// Fixed point with `decimals` digits after the point, correctly rounded
// (FormatFloatFixed(90, 6) is "90.000000"; 0 decimals gives no point).
std::string FormatFloatFixed(double x, int decimals);
// As FormatFloatG but with the shortest digits of a 32-bit float.
std::string FormatFloat32G(float x);

// One argument of Format, held by reference: it must outlive the call.
class FormatArg {
 public:
  enum class Type : uint8_t { kString, kInt, kUint, kFloat, kBool, kValue, kStatus };

  FormatArg(std::string_view s) : type_(Type::kString), s_(s) {}      // NOLINT
  FormatArg(const std::string& s) : type_(Type::kString), s_(s) {}    // NOLINT
  FormatArg(const char* s) : type_(Type::kString), s_(s ? s : "") {}  // NOLINT
  FormatArg(bool b) : type_(Type::kBool), b_(b) {}                    // NOLINT
  template <std::signed_integral T>
  FormatArg(T i) : type_(Type::kInt), i_(i) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FormatArg(T u) : type_(Type::kUint), u_(u) {}  // NOLINT
  FormatArg(double d) : type_(Type::kFloat), d_(d) {}                             // NOLINT
  FormatArg(float f) : type_(Type::kFloat), d_(f), float32_(true) {}              // NOLINT
  // Value and Status only as themselves: a temporary made by an implicit
  // conversion (a ValueMap into a Value) would dangle.
  template <class T>
  requires std::same_as<T, Value> FormatArg(const T& v) : type_(Type::kValue), v_(&v) {}  // NOLINT
  template <class T>
  requires std::same_as<T, Status> FormatArg(const T& s)
      : type_(Type::kStatus), st_(&s) {}  // NOLINT

  Type type() const { return type_; }
  std::string_view str() const { return s_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double float_value() const { return d_; }
  bool is_float32() const { return float32_; }
  bool bool_value() const { return b_; }
  const Value& value() const { return *v_; }
  const Status& status() const { return *st_; }

 private:
  Type type_;
  union {
    bool b_;
    int64_t i_ = 0;
    uint64_t u_;
    double d_;
    const Value* v_;
    const Status* st_;
  };
  std::string_view s_;
  bool float32_ = false;
};

// Format over an argument list; Format below is the usual entry.
std::string FormatArgs(std::string_view fmt, std::span<const FormatArg> args);

// Go-style printf: Format("%q: conflicts with %s", key, path). Arguments are
// only borrowed for the call.
template <class... A>
std::string Format(std::string_view fmt, const A&... args) {
  const std::array<FormatArg, sizeof...(A)> list{FormatArg(args)...};
  return FormatArgs(fmt, list);
}

// The default text form ("%v") of a value: maps as map[a:1 b:2], lists as
// [1 2], absent as <nil>, floats in FormatFloatG's form.
std::string ValueText(const Value& v);

}  // namespace base

#endif  // VD_BASE_FORMAT_H_
