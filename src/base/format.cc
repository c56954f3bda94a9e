#include "base/format.h"

namespace base {
// Placeholder while the formatter lands.
std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }
bool IsPrintRune(char32_t r) { return r >= 0x20 && r != 0x7f; }
std::string FormatFloatG(double x) { return std::to_string(x); }
std::string FormatFloatE(double x) { return std::to_string(x); }
std::string FormatFloatPlain(double x) { return std::to_string(x); }
std::string FormatFloatJSON(double x) { return std::to_string(x); }
std::string FormatFloatFixed(double x, int) { return std::to_string(x); }
std::string FormatFloat32G(float x) { return std::to_string(x); }
std::string FormatArgs(std::string_view fmt, std::span<const FormatArg>) { return std::string(fmt); }
std::string ValueText(const Value& v) { return v.GoString(); }
}  // namespace base
