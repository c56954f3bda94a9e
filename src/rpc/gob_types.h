// Type descriptions for the gob layer: what each C++ type that can travel
// looks like on the wire (its Go kind, element and field types, the names
// Go gives it), derived once per type from the type itself and, for
// records, from their static `Fields(self, visitor)` declaration and the
// wire name each carries in `kTypeName`.
//
// Threading: descriptions are built on first use (thread-safe static
// initialisation) and immutable afterwards.
#ifndef VD_RPC_GOB_TYPES_H_
#define VD_RPC_GOB_TYPES_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/value.h"

namespace rpc {

// Go's struct{}: the reply of methods without a result and the body after
// an error reply.
struct Empty {
  static constexpr std::string_view kTypeName = "";
  template <class Self, class V>
  static void Fields(Self&, V&&) {}
  friend bool operator==(const Empty&, const Empty&) { return true; }
};

namespace internal {

// Built-in wire type ids.
inline constexpr int64_t kIdBool = 1;
inline constexpr int64_t kIdInt = 2;
inline constexpr int64_t kIdUint = 3;
inline constexpr int64_t kIdFloat = 4;
inline constexpr int64_t kIdBytes = 5;
inline constexpr int64_t kIdString = 6;
inline constexpr int64_t kIdComplex = 7;
inline constexpr int64_t kIdInterface = 8;
inline constexpr int64_t kFirstUserId = 65;

enum class GoKind : uint8_t {
  kBool,
  kInt,
  kUint,
  kFloat,
  kString,
  kInterface,
  kSlice,
  kMap,
  kStruct,
  kPtr,       // std::shared_ptr<T>: looked through on the wire
  kOptional,  // std::optional<map>: looked through on the wire
};

struct TypeDesc;
class DecStream;
struct DecPlan;
// Decodes one value of the plan's wire type into `dst` (a T*).
using DecFn = bool (*)(DecStream& st, const DecPlan& plan, void* dst);

struct FieldDesc {
  std::string_view name;
  const TypeDesc* type;  // as declared (may be kPtr or kOptional)
  size_t offset;         // of the member within the record
};

struct TypeDesc {
  GoKind kind;
  uint8_t bits = 0;                // width of integers and floats
  std::string name;                // Go's name of the type: records only, else ""
  std::string spelling;            // Go's spelling: "[]string", "*records.BasicError"
  const TypeDesc* elem = nullptr;  // slice/map element, pointer/optional target
  const TypeDesc* key = nullptr;   // map key
  std::vector<FieldDesc> fields;   // records, in declaration order
  DecFn decode = nullptr;

  // The type with pointers and optionals looked through.
  const TypeDesc* Base() const {
    const TypeDesc* d = this;
    while (d->kind == GoKind::kPtr || d->kind == GoKind::kOptional) d = d->elem;
    return d;
  }
  // The built-in wire id of a basic kind, 0 for composite kinds.
  int64_t BuiltinId() const;
};

// Classification of the supported C++ types.
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

struct FieldProbe {
  template <class F>
  void operator()(std::string_view, F&) const {}
};
template <class T>
concept Record = requires(T& t) {
  T::Fields(t, FieldProbe{});
};

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Records whose default constructor gives every member its value (each
// member has an initialiser or a constructor of its own) say so with
// `static constexpr bool kSetsEveryMember = true`, so that they can be built
// without zeroing their storage first, as make_shared's value-initialisation
// does. Only records decoded in bulk say it; a test checks each one.
template <class T>
inline constexpr bool kSetsEveryMember = requires {
  requires T::kSetsEveryMember;
};

// The name of a record type on the wire: its `kTypeName` member.
template <class T>
constexpr std::string_view RecordTypeName() {
  return T::kTypeName;
}

// Defined in gob_decode.h; instantiated through TypeOf.
template <class T>
bool DecodeInto(DecStream& st, const DecPlan& plan, void* dst);

template <class T>
const TypeDesc* TypeOf();

template <class T>
TypeDesc BuildDesc() {
  TypeDesc d{};
  d.decode = &DecodeInto<T>;
  if constexpr (std::is_same_v<T, bool>) {
    d.kind = GoKind::kBool;
    d.spelling = "bool";
  } else if constexpr (Integer<T>) {
    d.kind = std::is_signed_v<T> ? GoKind::kInt : GoKind::kUint;
    d.bits = sizeof(T) * 8;
    d.spelling = std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(d.bits);
  } else if constexpr (std::is_floating_point_v<T>) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8);
    d.kind = GoKind::kFloat;
    d.bits = sizeof(T) * 8;
    d.spelling = sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    d.kind = GoKind::kString;
    d.spelling = "string";
  } else if constexpr (std::is_same_v<T, base::Value>) {
    d.kind = GoKind::kInterface;
    d.spelling = "interface {}";
  } else if constexpr (IsVector<T>::value) {
    static_assert(!std::is_same_v<typename T::value_type, uint8_t>,
                  "byte slices are not used by the protocol");
    d.kind = GoKind::kSlice;
    d.elem = TypeOf<typename T::value_type>();
    d.spelling = "[]" + d.elem->spelling;
  } else if constexpr (IsStringMap<T>::value) {
    d.kind = GoKind::kMap;
    d.key = TypeOf<std::string>();
    d.elem = TypeOf<typename T::mapped_type>();
    d.spelling = "map[string]" + d.elem->spelling;
  } else if constexpr (IsOptional<T>::value) {
    static_assert(IsStringMap<typename T::value_type>::value,
                  "std::optional is for maps that may be nil");
    d.kind = GoKind::kOptional;
    d.elem = TypeOf<typename T::value_type>();
    d.spelling = d.elem->spelling;
  } else if constexpr (IsSharedPtr<T>::value) {
    d.kind = GoKind::kPtr;
    d.elem = TypeOf<typename T::element_type>();
    d.spelling = "*" + d.elem->spelling;
  } else if constexpr (Record<T>) {
    d.kind = GoKind::kStruct;
    d.name = std::string(RecordTypeName<T>());
    d.spelling = d.name.empty() ? "struct {}" : "records." + d.name;
    // Offsets come from one probe object; every record is default-constructible.
    auto probe = std::make_unique<T>();
    const char* base = reinterpret_cast<const char*>(probe.get());
    T::Fields(*probe, [&](std::string_view name, auto& field) {
      using F = std::remove_cvref_t<decltype(field)>;
      d.fields.push_back(FieldDesc{
          name, TypeOf<F>(), static_cast<size_t>(reinterpret_cast<const char*>(&field) - base)});
    });
  } else {
    static_assert(sizeof(T) == 0, "type cannot travel over gob");
  }
  return d;
}

// The description of T, built once.
template <class T>
const TypeDesc* TypeOf() {
  static const TypeDesc desc = BuildDesc<T>();
  return &desc;
}

}  // namespace internal
}  // namespace rpc

#endif  // VD_RPC_GOB_TYPES_H_
