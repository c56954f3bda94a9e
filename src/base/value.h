// The dynamic value: what configurations, metadata maps and the schema
// engine's reads and writes carry. A Value is absent or one of text, 64-bit
// signed integer, 64-bit float, boolean, list of values, list of string-keyed
// maps, string-keyed map of values, text-to-text map, or an extension (the
// schema engine's Set plugs in through ValueExtension).
//
// Values have value semantics: copying a Value copies its contents deeply,
// extensions included (through Clone). Maps are ordered by key bytes, which
// is the order every visible iteration of the system wants anyway.
//
// Numbers remember the exact type they crossed the host's wire with (int,
// int64, uint8, float32, ...) in a NumTag, so a value decoded and encoded again
// is the same value; everything else in the program treats all integer tags
// alike through AsInt() and both float tags through AsFloat().
//
// Threading: a Value is not synchronised; share it read-only or copy it.
#ifndef VD_BASE_VALUE_H_
#define VD_BASE_VALUE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace base {

class Value;
using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value, std::less<>>;
using MapList = std::vector<ValueMap>;
using StringMap = std::map<std::string, std::string, std::less<>>;

// A kind of value that a higher layer adds (the schema engine's Set).
// Implementations are plain values: Clone gives an independent deep copy.
class ValueExtension {
 public:
  virtual ~ValueExtension() = default;
  virtual std::unique_ptr<ValueExtension> Clone() const = 0;
  // Deep equality with another extension (false for another implementation).
  virtual bool Equal(const ValueExtension& other) const = 0;
  // The type name that "%T" prints, e.g. "*schema.Set".
  virtual std::string TypeName() const = 0;
  // The debug rendering that "%#v" prints.
  virtual std::string GoString() const = 0;
};

enum class Kind : uint8_t {
  kAbsent,
  kString,
  kInt,
  kFloat,
  kBool,
  kList,       // list of values
  kMapList,    // list of string-keyed maps of values
  kMap,        // string-keyed map of values
  kStringMap,  // text-to-text map
  kExtension,
};

// The exact wire type of a number. kInt and kFloat64 are what the program
// itself produces; the others only come from decoding.
enum class NumTag : uint8_t {
  kInt,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kUintptr,
  kFloat64,
  kFloat32,
};

// True for the unsigned integer tags, whose 64 bits are stored in an int64
// bit pattern (read them with AsUint()).
bool IsUnsignedTag(NumTag tag);

class Value {
 public:
  Value() = default;                                                      // absent
  Value(const char* s) : v_(std::string(s)) {}                            // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                              // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}                       // NOLINT
  Value(int i) : v_(int64_t{i}) {}                                        // NOLINT
  Value(long i) : v_(int64_t{i}) {}                                       // NOLINT
  Value(long long i) : v_(int64_t{i}) {}                                  // NOLINT
  Value(double d) : v_(d), tag_(NumTag::kFloat64) {}                      // NOLINT
  Value(bool b) : v_(b) {}                                                // NOLINT
  Value(ValueList l) : v_(std::move(l)) {}                                // NOLINT
  Value(MapList l) : v_(std::move(l)) {}                                  // NOLINT
  Value(ValueMap m) : v_(std::move(m)) {}                                 // NOLINT
  Value(StringMap m) : v_(std::move(m)) {}                                // NOLINT
  Value(std::unique_ptr<ValueExtension> e) : v_(ExtPtr(std::move(e))) {}  // NOLINT

  // A number with an explicit wire tag. For unsigned tags `bits` holds the
  // unsigned value's bit pattern.
  static Value Integer(int64_t bits, NumTag tag);
  static Value Unsigned(uint64_t u, NumTag tag = NumTag::kUint64);
  static Value Float(double d, NumTag tag = NumTag::kFloat64);

  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value() = default;

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_absent() const { return kind() == Kind::kAbsent; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_int() const { return kind() == Kind::kInt; }
  bool is_float() const { return kind() == Kind::kFloat; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_list() const { return kind() == Kind::kList; }
  bool is_map_list() const { return kind() == Kind::kMapList; }
  bool is_map() const { return kind() == Kind::kMap; }
  bool is_string_map() const { return kind() == Kind::kStringMap; }
  bool is_extension() const { return kind() == Kind::kExtension; }

  // The wire tag of a number (kInt for non-numbers).
  NumTag num_tag() const { return tag_; }

  // Accessors; each requires the matching kind (checked by assertion in debug
  // builds; callers test the kind first).
  const std::string& AsString() const { return std::get<std::string>(v_); }
  std::string& AsString() { return std::get<std::string>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return static_cast<uint64_t>(std::get<int64_t>(v_)); }
  double AsFloat() const { return std::get<double>(v_); }
  bool AsBool() const { return std::get<bool>(v_); }
  const ValueList& AsList() const { return std::get<ValueList>(v_); }
  ValueList& AsList() { return std::get<ValueList>(v_); }
  const MapList& AsMapList() const { return std::get<MapList>(v_); }
  MapList& AsMapList() { return std::get<MapList>(v_); }
  const ValueMap& AsMap() const { return std::get<ValueMap>(v_); }
  ValueMap& AsMap() { return std::get<ValueMap>(v_); }
  const StringMap& AsStringMap() const { return std::get<StringMap>(v_); }
  StringMap& AsStringMap() { return std::get<StringMap>(v_); }
  const ValueExtension* extension() const {
    return is_extension() ? std::get<ExtPtr>(v_).get() : nullptr;
  }
  ValueExtension* extension() { return is_extension() ? std::get<ExtPtr>(v_).get() : nullptr; }
  // The extension as a T, or nullptr.
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(extension());
  }
  template <class T>
  T* As() {
    return dynamic_cast<T*>(extension());
  }

  // Deep equality, like the platform's deep comparison: kinds and number tags
  // must match, containers compare element by element, extensions by Equal.
  bool Equal(const Value& other) const;
  friend bool operator==(const Value& a, const Value& b) { return a.Equal(b); }

  // The kind name of validation messages: "invalid" (absent), "string",
  // "int", "float64", "bool", "slice" (either list), "map" (either map),
  // "ptr" (an extension).
  std::string KindName() const;
  // The type name that "%T" prints: "<nil>", "string", "int", "int64", ...,
  // "float64", "bool", "[]interface {}", "[]map[string]interface {}",
  // "map[string]interface {}", "map[string]string", or the extension's.
  std::string TypeName() const;
  // A debug rendering for "%#v"; its exact form is free.
  std::string GoString() const;

 private:
  struct ExtPtr {
    ExtPtr() = default;
    explicit ExtPtr(std::unique_ptr<ValueExtension> e) : p(std::move(e)) {}
    ValueExtension* get() const { return p.get(); }
    std::unique_ptr<ValueExtension> p;
  };
  using Rep = std::variant<std::monostate, std::string, int64_t, double, bool, ValueList, MapList,
                           ValueMap, StringMap, ExtPtr>;
  Rep v_;
  NumTag tag_ = NumTag::kInt;
};

// The text name of a wire tag: "int", "int8", ..., "uintptr", "float64",
// "float32".
const char* NumTagName(NumTag tag);

}  // namespace base

#endif  // VD_BASE_VALUE_H_
