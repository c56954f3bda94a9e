// The mapping between API records and JSON, and the records' diagnostic text
// form. A record describes its fields once, in declaration order:
//
//   struct Space {
//     std::optional<std::string> Name;
//     std::optional<uint64_t> ID;
//     static constexpr std::string_view kTypeName = "ostrelo.Space";
//     template <class Self, class V> static void Fields(Self& self, V&& v) {
//       v("Name", "name", self.Name);
//       v("ID", "id", self.ID, Omit::kEmpty);
//     }
//   };
//
// and the encoder, the decoder and Stringify are visitors over that list.
// Member types and what they stand for:
//   std::optional<scalar or record>  a reference: absent writes null (or
//                                    nothing with Omit::kEmpty); present is
//                                    always written, zero values included
//   std::optional<std::vector<T>>    a list that may be absent; absent and
//                                    empty are different values, both left
//                                    out with Omit::kEmpty
//   std::optional<std::map<...>>     likewise for a map (keys ascending)
//                                    (Omit::kAbsent writes a present empty
//                                    one as [] or {})
//   std::string, bool, numbers       plain values; Omit::kEmpty leaves out
//                                    "", false and 0
//   std::optional<std::optional<T>>  a value an update may clear: absent is
//                                    not sent, an absent inner value is null
//                                    (with Omit::kAbsent)
//   base::Value                      any JSON value; absent is null
//
// Decoding ignores unknown keys and matches a key to the field whose JSON
// key (or name, when it has none) equals it, or failing that, equals it
// ignoring ASCII letter case. A value of the wrong type, a negative or
// fractional number for an unsigned field and a number out of range are
// errors; the decoder goes on with the other fields and returns the first
// error, so the target may be partly filled.
//
// Threading: pure functions over the caller's values.
#ifndef VD_CLIENT_CODEC_H_
#define VD_CLIENT_CODEC_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "base/status.h"
#include "base/value.h"
#include "json/reader.h"
#include "json/writer.h"

namespace client {

// The codec reads and writes through the JSON module; its names are the
// client's words too.
using json::AppendJsonString;
using json::JsonInput;
using json::JsonLimits;
using json::JsonNode;
using json::JsonNodeToValue;
using json::JsonWriter;
using json::ParseJson;
using json::ParseJsonDouble;
using json::WriteJsonValue;

// The "omit when empty" rule of a field. kAbsent leaves out only an absent
// optional: a present empty list or map is written ([] or {}), and an
// optional that holds an absent optional is written as null; that is how an
// update tells the service to clear a value.
enum class Omit : uint8_t { kNever, kEmpty, kAbsent };

template <class T>
concept ApiRecord = requires {
  T::kTypeName;
};

namespace codec_internal {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class T, class C>
struct IsMap<std::map<K, T, C>> : std::true_type {};

template <class T>
constexpr bool kIsContainer = IsVector<T>::value || IsMap<T>::value;

// Whether the omit-when-empty rule leaves the value out.
template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (IsOptional<T>::value) {
    if (!v) return true;
    if constexpr (kIsContainer<typename T::value_type>) return v->empty();
    return false;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, base::Value>) {
    return v.is_absent();
  } else if constexpr (kIsContainer<T>) {
    return v.empty();
  } else {
    return false;  // a record is never empty
  }
}

// Whether the Omit::kAbsent rule leaves the value out: only an absent
// optional is; everything else follows the omit-when-empty rule.
template <class T>
bool IsAbsentValue(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return !v;
  } else {
    return IsEmptyValue(v);
  }
}

// The type names of decoding messages: "string", "uint64", "float64",
// "[]ostrelo.SpaceChartStream", "map[string]string", "interface {}".
template <class T>
std::string TypeNameOf() {
  if constexpr (IsOptional<T>::value) {
    return TypeNameOf<typename T::value_type>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return "uint64";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<T, base::Value>) {
    return "interface {}";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeNameOf<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[string]" + TypeNameOf<typename T::mapped_type>();
  } else {
    static_assert(ApiRecord<T>, "not a JSON-mapped type");
    return std::string(T::kTypeName);
  }
}

// ---------------------------------------------------------------------------
// Encoding

template <class T>
base::Status EncodeValue(JsonWriter& w, const T& v);

struct EncodeVisitor {
  JsonWriter& w;
  base::Status status;

  template <class F>
  void operator()(std::string_view name, std::string_view key, const F& f,
                  Omit omit = Omit::kNever) {
    if (!status.ok()) return;
    if (omit == Omit::kEmpty && IsEmptyValue(f)) return;
    if (omit == Omit::kAbsent && IsAbsentValue(f)) return;
    w.Key(key.empty() ? name : key);
    status = EncodeValue(w, f);
  }
};

template <class T>
base::Status EncodeValue(JsonWriter& w, const T& v) {
  if constexpr (IsOptional<T>::value) {
    if (!v) {
      w.Null();
      return base::Status::OK();
    }
    return EncodeValue(w, *v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return w.Double(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_same_v<T, base::Value>) {
    return WriteJsonValue(w, v);
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& item : v) VD_RETURN_IF_ERROR(EncodeValue(w, item));
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    w.BeginObject();  // std::map iterates in ascending byte order
    for (const auto& [k, item] : v) {
      w.Key(k);
      VD_RETURN_IF_ERROR(EncodeValue(w, item));
    }
    w.EndObject();
  } else {
    static_assert(ApiRecord<T>, "not a JSON-mapped type");
    EncodeVisitor ev{w, base::Status::OK()};
    w.BeginObject();
    T::Fields(v, ev);
    w.EndObject();
    return ev.status;
  }
  return base::Status::OK();
}

// ---------------------------------------------------------------------------
// Decoding

// The first error of one decoding and where the decoder is.
struct DecodeState {
  base::Status first_error;
  std::string record;               // innermost record type, without module
  std::vector<std::string> fields;  // JSON keys from the root

  // Records "json: cannot unmarshal WHAT into field Record.a.b of type
  // TYPE" unless an earlier error was recorded.
  void TypeError(const std::string& what, const std::string& type);
  void Fail(const base::Status& s) {
    if (first_error.ok()) first_error = s;
  }
};

bool EqualFoldAscii(std::string_view a, std::string_view b);
bool ParseUintLiteral(std::string_view s, uint64_t* out);
bool ParseIntLiteral(std::string_view s, int64_t* out);

template <class T>
void DecodeValue(const JsonNode& n, T& out, DecodeState& st);

// Finds the field of one JSON member and decodes into it.
template <bool kFold>
struct MemberVisitor {
  std::string_view json_key;
  const JsonNode& node;
  DecodeState& st;
  bool matched = false;

  template <class F>
  void operator()(std::string_view name, std::string_view key, F& f, Omit = Omit::kNever) {
    if (matched) return;
    const std::string_view own = key.empty() ? name : key;
    if (kFold ? !EqualFoldAscii(own, json_key) : own != json_key) return;
    matched = true;
    st.fields.emplace_back(own);
    DecodeValue(node, f, st);
    st.fields.pop_back();
  }
};

template <class T>
void DecodeValue(const JsonNode& n, T& out, DecodeState& st) {
  using Type = JsonNode::Type;
  if constexpr (IsOptional<T>::value) {
    using U = typename T::value_type;
    if (n.type == Type::kNull) {
      out.reset();
    } else if constexpr (kIsContainer<U>) {
      U fresh;
      const bool fits = IsVector<U>::value ? n.type == Type::kArray : n.type == Type::kObject;
      if (!fits) {
        st.TypeError(n.TypeName(), TypeNameOf<U>());
        return;
      }
      DecodeValue(n, fresh, st);
      out = std::move(fresh);
    } else {
      // Like a reference on the platform, it is allocated before the value
      // is checked, so a mismatch leaves it present and zero.
      if (!out) out.emplace();
      DecodeValue(n, *out, st);
    }
  } else if constexpr (std::is_same_v<T, base::Value>) {
    base::Result<base::Value> v = JsonNodeToValue(n);
    if (v.ok()) {
      out = std::move(v).value();
    } else {
      st.Fail(v.status());
    }
  } else {
    if (n.type == Type::kNull) {
      if constexpr (kIsContainer<T>) out.clear();
      return;  // null leaves plain values and records alone
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (n.type != Type::kString) return st.TypeError(n.TypeName(), TypeNameOf<T>());
      out = n.text;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (n.type != Type::kBool) return st.TypeError(n.TypeName(), TypeNameOf<T>());
      out = n.boolean;
    } else if constexpr (std::is_same_v<T, double>) {
      if (n.type != Type::kNumber) return st.TypeError(n.TypeName(), TypeNameOf<T>());
      if (!ParseJsonDouble(n.text, &out)) st.TypeError("number " + n.text, TypeNameOf<T>());
    } else if constexpr (std::is_same_v<T, uint64_t>) {
      if (n.type != Type::kNumber) return st.TypeError(n.TypeName(), TypeNameOf<T>());
      if (!ParseUintLiteral(n.text, &out)) st.TypeError("number " + n.text, TypeNameOf<T>());
    } else if constexpr (std::is_same_v<T, int64_t>) {
      if (n.type != Type::kNumber) return st.TypeError(n.TypeName(), TypeNameOf<T>());
      if (!ParseIntLiteral(n.text, &out)) st.TypeError("number " + n.text, TypeNameOf<T>());
    } else if constexpr (IsVector<T>::value) {
      if (n.type != Type::kArray) return st.TypeError(n.TypeName(), TypeNameOf<T>());
      out.clear();
      out.resize(n.items.size());
      for (size_t i = 0; i < n.items.size(); ++i) DecodeValue(n.items[i], out[i], st);
    } else if constexpr (IsMap<T>::value) {
      if (n.type != Type::kObject) return st.TypeError(n.TypeName(), TypeNameOf<T>());
      for (const auto& [k, item] : n.members) {
        typename T::mapped_type v{};
        DecodeValue(item, v, st);
        out.insert_or_assign(k, std::move(v));
      }
    } else {
      static_assert(ApiRecord<T>, "not a JSON-mapped type");
      if (n.type != Type::kObject) return st.TypeError(n.TypeName(), TypeNameOf<T>());
      std::string outer = std::move(st.record);
      const std::string_view name = T::kTypeName;
      st.record = std::string(name.substr(name.rfind('.') + 1));
      for (const auto& [k, item] : n.members) {
        MemberVisitor<false> exact{k, item, st};
        T::Fields(out, exact);
        if (exact.matched) continue;
        MemberVisitor<true> folded{k, item, st};
        T::Fields(out, folded);
      }
      st.record = std::move(outer);
    }
  }
}

// ---------------------------------------------------------------------------
// Text form

template <class T>
void StringifyValue(std::string& out, const T& v);

struct StringifyVisitor {
  std::string& out;
  bool any = false;

  template <class F>
  void operator()(std::string_view name, std::string_view, const F& f, Omit = Omit::kNever) {
    // Absent references and absent lists are left out; an absent map is
    // shown empty and an absent dynamic value as <nil>, as the platform's
    // default forms show them.
    if constexpr (IsOptional<F>::value) {
      if (!f && !IsMap<typename F::value_type>::value) return;
    }
    if (any) out.append(", ");
    any = true;
    out.append(name);
    out.push_back(':');
    StringifyValue(out, f);
  }
};

template <class T>
void StringifyValue(std::string& out, const T& v) {
  if constexpr (IsOptional<T>::value) {
    if (v) return StringifyValue(out, *v);
    if constexpr (IsVector<typename T::value_type>::value) {
      out.append("[]");
    } else if constexpr (IsMap<typename T::value_type>::value) {
      out.append("map[]");
    } else {
      out.append("<nil>");
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.push_back('"');
    out.append(v);
    out.push_back('"');
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_floating_point_v<T>) {
    out.append(base::FormatFloatG(v));
  } else if constexpr (std::is_integral_v<T>) {
    out.append(std::to_string(v));
  } else if constexpr (std::is_same_v<T, base::Value>) {
    out.append(base::ValueText(v));
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(' ');
      StringifyValue(out, v[i]);
    }
    out.push_back(']');
  } else if constexpr (IsMap<T>::value) {
    // Map entries in the default form: texts without quotes.
    static_assert(std::is_same_v<typename T::mapped_type, std::string>, "only text maps");
    out.append("map[");
    bool first = true;
    for (const auto& [k, item] : v) {
      if (!first) out.push_back(' ');
      first = false;
      out.append(k);
      out.push_back(':');
      out.append(item);
    }
    out.push_back(']');
  } else {
    static_assert(ApiRecord<T>, "not a JSON-mapped type");
    out.append(T::kTypeName);
    out.push_back('{');
    StringifyVisitor sv{out};
    T::Fields(v, sv);
    out.push_back('}');
  }
}

}  // namespace codec_internal

// The compact JSON text of `v` (a record, list, map or plain value), without
// a line feed. Fails only for a NaN or infinite double.
template <class T>
base::Result<std::string> Marshal(const T& v) {
  JsonWriter w;
  VD_RETURN_IF_ERROR(codec_internal::EncodeValue(w, v));
  return w.Take();
}

// Decodes a parsed value into `out`; returns the first type error.
template <class T>
base::Status DecodeJson(const JsonNode& n, T* out) {
  codec_internal::DecodeState st;
  codec_internal::DecodeValue(n, *out, st);
  return st.first_error;
}

// Parses `text`, which must hold exactly one JSON value, into `out`.
template <class T>
base::Status Unmarshal(std::string_view text, T* out) {
  VD_ASSIGN_OR_RETURN(JsonNode n, ParseJson(text));
  return DecodeJson(n, out);
}

// The diagnostic text form of a record: its qualified type name, then the
// fields in declaration order as Name:value, separated by ", ", in braces;
// texts in double quotes without escapes; absent references and lists left
// out; lists as [a b]; an absent reference at the top as <nil>.
template <class T>
std::string Stringify(const T& v) {
  std::string out;
  codec_internal::StringifyValue(out, v);
  return out;
}

}  // namespace client

#endif  // VD_CLIENT_CODEC_H_
