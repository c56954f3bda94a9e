// The printf engine. Verbs, flags and the texts for misuse follow the
// platform the host is built on, so that messages read byte for byte as the
// host's own:
//
//   directive = "%" flags [ "[" n "]" ] [ width ] [ "." [ prec ] ] [ "[" n "]" ] verb
//   flags     = { "#" | "0" | "+" | "-" | " " }
//   width     = digits | "*"        prec = digits | "*"
//
// A misfit between verb and argument never fails: it prints inline as
// "%!verb(type=value)"; a missing argument as "%!verb(MISSING)"; unused ones
// as "%!(EXTRA type=value, ...)".
#include "base/format.h"

#include <cstdint>

#include "base/format_internal.h"

namespace base {
namespace {

// One parsed directive. A width or prec of -1 means none was given, which differs from a precision
// of 0. A default Spec behaves like a plain %v.
struct Spec {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool sharp_v = false;  // "%#v"
  int width = -1;
  int prec = -1;
  char32_t verb = 'v';
};

// Widths count runes, not bytes: "µs" is three bytes but two runes. The loop advances by what
// DecodeRune reports, so that must be at least 1.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t w;
    internal::DecodeRune(s.substr(i), &w);
    i += w;
  }
  return n;
}

// Appends `body` padded to the width. Numbers pad with zeros after their
// sign when the zero flag asks for it.
void Pad(std::string& out, const Spec& sp, std::string_view body, bool numeric) {
  const size_t n = sp.width < 0 ? 0 : RuneCount(body);
  if (sp.width < 0 || n >= static_cast<size_t>(sp.width)) {
    out += body;
    return;
  }
  const size_t fill = sp.width - n;
  // Left alignment is tested first because zeros after a number would change its value.
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero) {
    // The sign goes out before the zeros: -42 at width 6 has a fill of 3 and becomes -00042. Text
    // that is not numeric gets its zeros in front of everything.
    if (numeric && !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) {
      out += body[0];
      body.remove_prefix(1);
    }
    out.append(fill, '0');
    out += body;
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

void AppendVerb(std::string& out, char32_t verb) { internal::AppendRune(out, verb); }

// Reports a misfit inline, for example %!d(string=hi) for a string under %d.
void BadVerb(std::string& out, const Spec& sp, std::string_view type, std::string_view value) {
  out += "%!";
  AppendVerb(out, sp.verb);
  out += '(';
  out += type;
  out += '=';
  out += value;
  out += ')';
}

void BadVerbNil(std::string& out, const Spec& sp) {
  out += "%!";
  AppendVerb(out, sp.verb);
  out += "(<nil>)";
}

std::string Hex(std::string_view s, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

// Truncation comes before rendering, so with precision 2 the text abc prints as 6162 under %x. The
// width then applies to the rendered text.
void FmtString(std::string& out, const Spec& sp, std::string_view s, std::string_view type) {
  if (sp.prec >= 0) {
    // Precision truncates to that many runes.
    size_t i = 0;
    for (int n = 0; n < sp.prec && i < s.size(); ++n) {
      size_t w;
      internal::DecodeRune(s.substr(i), &w);
      i += w;
    }
    s = s.substr(0, i);
  }
  if (sp.sharp_v) return Pad(out, sp, Quote(s), false);
  switch (sp.verb) {
    case 'v':
    case 's':
      return Pad(out, sp, s, false);
    case 'q':
      return Pad(out, sp, Quote(s), false);
    case 'x':
    case 'X':
      return Pad(out, sp, Hex(s, sp.verb == 'X'), false);
    default:
      return BadVerb(out, sp, type, s);
  }
}

// Takes the lowest digit first and inserts each one in front: 13 in base 2 gives 1, 01, 101, 1101.
// The loop body runs at least once so that zero prints as "0". The digit table limits the base to
// 16.
std::string Digits(uint64_t u, unsigned base, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), digits[u % base]);
    u /= base;
  } while (u != 0);
  return s;
}

// An integer with magnitude `u`, negative when `neg`.
void FmtInteger(std::string& out, const Spec& sp, uint64_t u, bool neg, bool is_unsigned,
                std::string_view type) {
  std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  std::string body;
  if (sp.sharp_v) {
    body = is_unsigned ? "0x" + Digits(u, 16, false) : Digits(u, 10, false);
    return Pad(out, sp, sign + body, true);
  }
  switch (sp.verb) {
    case 'v':
    case 'd':
      body = Digits(u, 10, false);
      break;
    case 'b':
      body = Digits(u, 2, false);
      break;
    case 'o':
      body = Digits(u, 8, false);
      // Zero already starts with the octal marker, so it stays "0"; 8 becomes 010.
      if (sp.sharp && body != "0") body.insert(0, "0");
      break;
    case 'O':
      body = "0o" + Digits(u, 8, false);
      break;
    case 'x':
    case 'X':
      body = Digits(u, 16, sp.verb == 'X');
      if (sp.sharp) body.insert(0, sp.verb == 'X' ? "0X" : "0x");
      break;
    case 'c':
    case 'q': {
      // The range is checked on the full 64 bits before the cast, since 0x100000041 would
      // otherwise shrink to the letter A. These verbs return directly, so sign flags and precision
      // have no effect on them.
      const char32_t r = neg || u > 0x10FFFF ? internal::kRuneError : static_cast<char32_t>(u);
      std::string text;
      if (sp.verb == 'c') {
        internal::AppendRune(text, r);
      } else {
        text = internal::QuoteRune(r);
      }
      return Pad(out, sp, text, false);
    }
    default:
      return BadVerb(out, sp, type, (neg ? "-" : "") + Digits(u, 10, false));
  }
  // For integers the precision is a minimum digit count, applied before the sign is added: -42
  // with precision 5 gives -00042.
  if (sp.prec >= 0 && static_cast<int>(body.size()) < sp.prec) {
    body.insert(0, sp.prec - body.size(), '0');
  }
  // Zero at precision 0 has no digits; with width 3 and no sign flag only three spaces print.
  if (sp.prec == 0 && u == 0) body.clear();
  Spec padded = sp;
  if (sp.prec >= 0) padded.zero = false;  // precision already sets the digits
  Pad(out, padded, sign + body, true);
}

void FmtSigned(std::string& out, const Spec& sp, int64_t i, std::string_view type) {
  // Negating in unsigned arithmetic is defined even for the smallest int64_t, whose magnitude 2^63
  // does not fit in the signed type.
  const uint64_t mag = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  FmtInteger(out, sp, mag, i < 0, false, type);
}

void FmtFloat(std::string& out, const Spec& sp, double d, bool float32) {
  const std::string_view type = float32 ? "float32" : "float64";
  char verb;
  int prec = sp.prec;
  if (sp.sharp_v) {
    verb = 'g';
    prec = -1;
  } else {
    switch (sp.verb) {
      case 'v':
        verb = 'g';
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
        verb = static_cast<char>(sp.verb);
        // The e and f verbs default to six decimals, so 1.5 prints as 1.500000 under %f. For g, -1
        // stays and asks for the shortest digits that round-trip.
        if (prec < 0 && verb != 'g' && verb != 'G') prec = 6;
        break;
      default:
        return BadVerb(out, sp, type, internal::FormatFloatVerb(d, 'g', -1, float32));
    }
  }
  std::string num = internal::FormatFloatVerb(d, verb, prec, float32);
  // Both tests compare whole texts, so they must run before a sign or space is put in front.
  const bool nan = num == "NaN";
  const bool inf = num == "+Inf" || num == "-Inf";
  if (num[0] != '-' && num[0] != '+') {
    if (sp.plus) {
      num.insert(0, "+");
    } else if (sp.space) {
      num.insert(0, " ");
    }
  } else if (num[0] == '+' && !sp.plus && !inf) {
    num.erase(0, 1);
  }
  Spec padded = sp;
  if (nan || inf) padded.zero = false;  // they do not look like numbers
  Pad(out, padded, num, true);
}

void FmtBool(std::string& out, const Spec& sp, bool b) {
  const char* text = b ? "true" : "false";
  if (sp.sharp_v || sp.verb == 'v' || sp.verb == 't') return Pad(out, sp, text, false);
  BadVerb(out, sp, "bool", text);
}

// Declared ahead because maps and values format each other recursively.
void FmtValue(std::string& out, const Spec& sp, const Value& v);

// Lists and maps print element by element with the same verb, as
// [a b] and map[k:v k:v].
template <class Map>
void FmtMap(std::string& out, const Spec& sp, const Map& m) {
  out += "map[";
  bool first = true;
  for (const auto& [k, e] : m) {
    if (!first) out += ' ';
    first = false;
    // Keys are strings and take the same verb as the elements, so {a: 1} under %d prints
    // map[%!d(string=a):1]. Width also applies to each key and element, not to the map as a whole.
    FmtString(out, sp, k, "string");
    out += ':';
    // Elements of a StringMap are strings, those of the other map are Values; the compile-time
    // branch keeps each call from being compiled for the wrong type.
    if constexpr (std::is_same_v<Map, StringMap>) {
      FmtString(out, sp, e, "string");
    } else {
      FmtValue(out, sp, e);
    }
  }
  out += ']';
}

void FmtValue(std::string& out, const Spec& sp, const Value& v) {
  // The debug form covers the whole value and is padded once, so the recursion below never sees
  // sharp_v.
  if (sp.sharp_v) return Pad(out, sp, v.GoString(), false);
  switch (v.kind()) {
    case Kind::kAbsent:
      if (sp.verb == 'v') return Pad(out, sp, "<nil>", false);
      return BadVerbNil(out, sp);
    case Kind::kString:
      return FmtString(out, sp, v.AsString(), "string");
    case Kind::kInt:
      if (IsUnsignedTag(v.num_tag())) {
        return FmtInteger(out, sp, v.AsUint(), false, true, v.TypeName());
      }
      return FmtSigned(out, sp, v.AsInt(), v.TypeName());
    case Kind::kFloat:
      return FmtFloat(out, sp, v.AsFloat(), v.num_tag() == NumTag::kFloat32);
    case Kind::kBool:
      return FmtBool(out, sp, v.AsBool());
    case Kind::kList: {
      // Padding happens per element: the list 1, 2 under %3d prints as [  1   2].
      out += '[';
      bool first = true;
      for (const Value& e : v.AsList()) {
        if (!first) out += ' ';
        first = false;
        FmtValue(out, sp, e);
      }
      out += ']';
      return;
    }
    case Kind::kMapList: {
      out += '[';
      bool first = true;
      for (const ValueMap& m : v.AsMapList()) {
        if (!first) out += ' ';
        first = false;
        FmtMap(out, sp, m);
      }
      out += ']';
      return;
    }
    case Kind::kMap:
      return FmtMap(out, sp, v.AsMap());
    case Kind::kStringMap:
      return FmtMap(out, sp, v.AsStringMap());
    case Kind::kExtension:
      // Extension values print their debug text under every verb that gets here; none counts as a
      // misfit.
      return Pad(out, sp, v.GoString(), false);
  }
}

constexpr std::string_view kErrorType = "*errors.errorString";

// An OK status prints as <nil> under %v and as a misfit such as %!d(<nil>) under other verbs. A
// failure acts like a string holding its message, except that %c, %d and the like report
// kErrorType.
void FmtStatus(std::string& out, const Spec& sp, const Status& st) {
  if (st.ok()) {
    // Success is the absent error.
    if (sp.verb == 'v') return Pad(out, sp, "<nil>", false);
    return BadVerbNil(out, sp);
  }
  if (sp.sharp_v) return Pad(out, sp, "&errors.errorString{s:" + Quote(st.message()) + "}", false);
  switch (sp.verb) {
    case 'v':
    case 's':
    case 'q':
    case 'x':
    case 'X':
      return FmtString(out, sp, st.message(), kErrorType);
    default:
      return BadVerb(out, sp, kErrorType, st.message());
  }
}

std::string TypeOf(const FormatArg& a) {
  switch (a.type()) {
    case FormatArg::Type::kString:
      return "string";
    case FormatArg::Type::kInt:
      return "int";
    case FormatArg::Type::kUint:
      return "uint";
    case FormatArg::Type::kFloat:
      return a.is_float32() ? "float32" : "float64";
    case FormatArg::Type::kBool:
      return "bool";
    case FormatArg::Type::kValue:
      return a.value().TypeName();
    case FormatArg::Type::kStatus:
      return a.status().ok() ? "<nil>" : std::string(kErrorType);
  }
  return "?";
}

// Both an absent Value and an OK Status count as nil; the list of extra arguments prints them as a
// bare <nil> without a type.
bool IsNil(const FormatArg& a) {
  return (a.type() == FormatArg::Type::kValue && a.value().is_absent()) ||
         (a.type() == FormatArg::Type::kStatus && a.status().ok());
}

void FmtArg(std::string& out, const Spec& sp, const FormatArg& a) {
  if (sp.verb == 'T') {
    // Only width and alignment carry over, so a type name is padded with spaces even under the
    // zero flag.
    Spec plain;
    plain.width = sp.width;
    plain.minus = sp.minus;
    return Pad(out, plain, TypeOf(a), false);
  }
  switch (a.type()) {
    case FormatArg::Type::kString:
      return FmtString(out, sp, a.str(), "string");
    case FormatArg::Type::kInt:
      return FmtSigned(out, sp, a.int_value(), "int");
    case FormatArg::Type::kUint:
      return FmtInteger(out, sp, a.uint_value(), false, true, "uint");
    case FormatArg::Type::kFloat:
      return FmtFloat(out, sp, a.float_value(), a.is_float32());
    case FormatArg::Type::kBool:
      return FmtBool(out, sp, a.bool_value());
    case FormatArg::Type::kValue:
      return FmtValue(out, sp, a.value());
    case FormatArg::Type::kStatus:
      return FmtStatus(out, sp, a.status());
  }
}

// Parses digits at fmt[*i] into *n; false when there are none. Values are
// capped so a huge width cannot exhaust memory.
bool ParseNumber(std::string_view fmt, size_t* i, int* n) {
  const size_t start = *i;
  int64_t v = 0;
  while (*i < fmt.size() && fmt[*i] >= '0' && fmt[*i] <= '9') {
    v = v * 10 + (fmt[*i] - '0');
    // Capping inside the loop keeps v far from overflow while the remaining digits are still
    // consumed, so they cannot be mistaken for the verb.
    if (v > 1000000) v = 1000000;
    ++*i;
  }
  *n = static_cast<int>(v);
  return *i > start;
}

// Walks the format with two cursors: i_ is the next byte to read and arg_ the next argument to
// use. Run copies literal text and hands each "%" to Directive, which moves both cursors. The
// format and arguments are only viewed, so they must outlive the Printer. Run moves the output
// away, so an instance serves for one call.
class Printer {
 public:
  Printer(std::string_view fmt, std::span<const FormatArg> args) : fmt_(fmt), args_(args) {}

  std::string Run() {
    while (i_ < fmt_.size()) {
      const size_t pct = fmt_.find('%', i_);
      if (pct == std::string_view::npos) {
        out_ += fmt_.substr(i_);
        break;
      }
      out_ += fmt_.substr(i_, pct - i_);
      i_ = pct + 1;
      Directive();
    }
    // After an explicit index, arg_ no longer tells which arguments were used, so leftovers are
    // reported only for formats without one. Formatting 1 and "x" with "%d" gives 1%!(EXTRA
    // string=x).
    if (!reordered_ && arg_ < args_.size()) {
      out_ += "%!(EXTRA ";
      for (size_t k = arg_; k < args_.size(); ++k) {
        if (k > arg_) out_ += ", ";
        if (IsNil(args_[k])) {
          out_ += "<nil>";
          continue;
        }
        out_ += TypeOf(args_[k]);
        out_ += '=';
        FmtArg(out_, Spec{}, args_[k]);
      }
      out_ += ')';
    }
    return std::move(out_);
  }

 private:
  // Reads an optional "[n]" argument index.
  void ArgIndex() {
    if (i_ >= fmt_.size() || fmt_[i_] != '[') return;
    reordered_ = true;
    const size_t close = fmt_.find(']', i_);
    int n = 0;
    size_t j = i_ + 1;
    // Indexes count from 1 and must fill the brackets: "[2]" sets arg_ to 1, while "[2x]" stops
    // short of the bracket and is rejected. A rejected index is skipped so that the verb can still
    // be read and named in the BADINDEX text. Without a closing bracket the rest of the format is
    // consumed.
    if (close == std::string_view::npos || !ParseNumber(fmt_, &j, &n) || j != close || n < 1 ||
        static_cast<size_t>(n) > args_.size()) {
      good_index_ = false;
      i_ = close == std::string_view::npos ? fmt_.size() : close + 1;
      return;
    }
    arg_ = static_cast<size_t>(n - 1);
    i_ = close + 1;
  }

  // Reads a width or precision given as "*" from the next argument.
  bool StarArg(int* n) {
    if (arg_ >= args_.size() || args_[arg_].type() != FormatArg::Type::kInt ||
        args_[arg_].int_value() > 1000000 || args_[arg_].int_value() < -1000000) {
      // An unusable argument is still consumed, so the verb takes the one after it.
      if (arg_ < args_.size()) ++arg_;
      return false;
    }
    *n = static_cast<int>(args_[arg_++].int_value());
    return true;
  }

  // Expects i_ just past the "%". Reads the parts strictly in order, then appends either the
  // formatted argument or an inline error text.
  void Directive() {
    Spec sp;
    // A bad index spoils only its own directive, whereas reordered_ stays set for the whole
    // format.
    good_index_ = true;
    for (; i_ < fmt_.size(); ++i_) {
      const char c = fmt_[i_];
      if (c == '#')
        sp.sharp = true;
      else if (c == '0')
        sp.zero = true;
      else if (c == '+')
        sp.plus = true;
      else if (c == '-')
        sp.minus = true;
      else if (c == ' ')
        sp.space = true;
      else
        break;
    }
    ArgIndex();
    if (i_ < fmt_.size() && fmt_[i_] == '*') {
      ++i_;
      if (!StarArg(&sp.width)) out_ += "%!(BADWIDTH)";
      // A negative width argument means left alignment: -5 pads on the right to 5.
      if (sp.width < 0) {
        sp.minus = true;
        sp.width = -sp.width;
      }
    } else {
      // ParseNumber writes 0 even when it finds no digits, so the result passes through w and an
      // absent width stays -1.
      int w;
      if (ParseNumber(fmt_, &i_, &w)) sp.width = w;
    }
    if (i_ < fmt_.size() && fmt_[i_] == '.') {
      ++i_;
      // An index may also choose the precision argument: "%.[2]*f" reads the precision from the
      // second argument and the value from the third.
      ArgIndex();
      if (i_ < fmt_.size() && fmt_[i_] == '*') {
        ++i_;
        if (!StarArg(&sp.prec)) out_ += "%!(BADPREC)";
        if (sp.prec < 0) sp.prec = -1;
      } else {
        int p = 0;
        ParseNumber(fmt_, &i_, &p);
        sp.prec = p;  // "." alone means precision 0
      }
    }
    ArgIndex();
    if (i_ >= fmt_.size()) {
      out_ += "%!(NOVERB)";
      return;
    }
    size_t w;
    sp.verb = internal::DecodeRune(fmt_.substr(i_), &w);
    i_ += w;
    if (sp.minus) sp.zero = false;
    // "%%" is settled before the argument checks, so it neither needs nor uses an argument.
    if (sp.verb == '%') {
      out_ += '%';
      return;
    }
    if (!good_index_) {
      out_ += "%!";
      AppendVerb(out_, sp.verb);
      out_ += "(BADINDEX)";
      return;
    }
    if (arg_ >= args_.size()) {
      out_ += "%!";
      AppendVerb(out_, sp.verb);
      out_ += "(MISSING)";
      return;
    }
    if (sp.verb == 'v') {
      // "#" asks for the debug form; "+" means field names, which no value
      // here has, and never a sign.
      sp.sharp_v = sp.sharp;
      sp.sharp = false;
      sp.plus = false;
    }
    FmtArg(out_, sp, args_[arg_++]);
  }

  const std::string_view fmt_;
  const std::span<const FormatArg> args_;
  std::string out_;
  size_t i_ = 0;
  size_t arg_ = 0;
  bool reordered_ = false;
  bool good_index_ = true;
};

}  // namespace

std::string FormatArgs(std::string_view fmt, std::span<const FormatArg> args) {
  return Printer(fmt, args).Run();
}

// Gives the same text as %v without parsing a format.
std::string ValueText(const Value& v) {
  std::string out;
  FmtValue(out, Spec{}, v);
  return out;
}

}  // namespace base
