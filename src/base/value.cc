/*
 * Implements copying, comparing, naming and printing of Value, a variant with a number tag beside
 * it. The kind is the variant's index, so the order of the Kind enumerators and that of the
 * alternatives must stay the same. Nested values are reached by recursion: containers copy and
 * compare their elements through Value's own copy constructor and Equal, and AppendGo walks them
 * to print. Extensions are handled through their virtual methods, with a null pointer dealt with
 * before the call.
 */
#include "base/value.h"

#include <cmath>
#include <cstdio>

#include "base/format.h"

namespace base {

bool IsUnsignedTag(NumTag tag) {
  switch (tag) {
    case NumTag::kUint:
    case NumTag::kUint8:
    case NumTag::kUint16:
    case NumTag::kUint32:
    case NumTag::kUint64:
    case NumTag::kUintptr:
      return true;
    default:
      return false;
  }
}

const char* NumTagName(NumTag tag) {
  switch (tag) {
    case NumTag::kInt:
      return "int";
    case NumTag::kInt8:
      return "int8";
    case NumTag::kInt16:
      return "int16";
    case NumTag::kInt32:
      return "int32";
    case NumTag::kInt64:
      return "int64";
    case NumTag::kUint:
      return "uint";
    case NumTag::kUint8:
      return "uint8";
    case NumTag::kUint16:
      return "uint16";
    case NumTag::kUint32:
      return "uint32";
    case NumTag::kUint64:
      return "uint64";
    case NumTag::kUintptr:
      return "uintptr";
    case NumTag::kFloat64:
      return "float64";
    case NumTag::kFloat32:
      return "float32";
  }
  // Reached only with a tag outside the enumeration, since the cases above name every one.
  return "int";
}

Value Value::Integer(int64_t bits, NumTag tag) {
  Value v;
  v.v_ = bits;
  v.tag_ = tag;
  return v;
}

// The cast keeps all 64 bits: the largest uint64 is stored as -1, and AsUint casts it back to
// 18446744073709551615.
Value Value::Unsigned(uint64_t u, NumTag tag) { return Integer(static_cast<int64_t>(u), tag); }

Value Value::Float(double d, NumTag tag) {
  Value v;
  v.v_ = d;
  v.tag_ = tag;
  return v;
}

// Written by hand because ExtPtr holds a unique_ptr, which leaves the variant without a copy
// constructor. The value starts absent, and the body then assigns the alternative that other
// holds.
Value::Value(const Value& other) : tag_(other.tag_) {
  if (other.is_extension()) {
    const ValueExtension* e = other.extension();
    // A null extension copies to a null one and keeps the kind kExtension rather than becoming
    // absent.
    v_ = ExtPtr(e ? e->Clone() : nullptr);
  } else {
    // Every alternative but ExtPtr is copyable; visit them one by one.
    switch (other.kind()) {
      case Kind::kAbsent:
        break;
      case Kind::kString:
        v_ = std::get<std::string>(other.v_);
        break;
      case Kind::kInt:
        v_ = std::get<int64_t>(other.v_);
        break;
      case Kind::kFloat:
        v_ = std::get<double>(other.v_);
        break;
      case Kind::kBool:
        v_ = std::get<bool>(other.v_);
        break;
      case Kind::kList:
        // Copying the vector runs this constructor for each element, which is what makes the copy
        // deep; the maps of values below work the same way.
        v_ = std::get<ValueList>(other.v_);
        break;
      case Kind::kMapList:
        v_ = std::get<MapList>(other.v_);
        break;
      case Kind::kMap:
        v_ = std::get<ValueMap>(other.v_);
        break;
      case Kind::kStringMap:
        v_ = std::get<StringMap>(other.v_);
        break;
      case Kind::kExtension:
        break;
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Copied in full before the old contents go, so other may be a part of this value, as in v =
    // v.AsList()[0], and a copy that throws leaves this value unchanged.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

bool Value::Equal(const Value& other) const {
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::kAbsent:
      return true;
    case Kind::kString:
      return AsString() == other.AsString();
    case Kind::kInt:
      // With equal tags, comparing the signed patterns settles unsigned numbers too.
      return tag_ == other.tag_ && AsInt() == other.AsInt();
    case Kind::kFloat:
      // Follows floating-point comparison: a NaN does not equal itself, and 0.0 equals -0.0.
      return tag_ == other.tag_ && AsFloat() == other.AsFloat();
    case Kind::kBool:
      return AsBool() == other.AsBool();
    case Kind::kList:
      // The vector's == uses Value's friend operator, which leads back to Equal for the elements.
      return AsList() == other.AsList();
    case Kind::kMapList:
      return AsMapList() == other.AsMapList();
    case Kind::kMap:
      return AsMap() == other.AsMap();
    case Kind::kStringMap:
      return AsStringMap() == other.AsStringMap();
    case Kind::kExtension: {
      const ValueExtension* a = extension();
      const ValueExtension* b = other.extension();
      // Two null extensions are equal; a null one and a real one are not.
      if (!a || !b) return a == b;
      return a->Equal(*b);
    }
  }
  return false;
}

std::string Value::KindName() const {
  switch (kind()) {
    case Kind::kAbsent:
      return "invalid";
    case Kind::kString:
      return "string";
    case Kind::kInt:
      return NumTagName(tag_);
    case Kind::kFloat:
      return NumTagName(tag_);
    case Kind::kBool:
      return "bool";
    case Kind::kList:
    case Kind::kMapList:
      return "slice";
    case Kind::kMap:
    case Kind::kStringMap:
      return "map";
    case Kind::kExtension:
      return "ptr";
  }
  return "invalid";
}

std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::kAbsent:
      return "<nil>";
    case Kind::kString:
      return "string";
    case Kind::kInt:
    case Kind::kFloat:
      return NumTagName(tag_);
    case Kind::kBool:
      return "bool";
    case Kind::kList:
      return "[]interface {}";
    case Kind::kMapList:
      return "[]map[string]interface {}";
    case Kind::kMap:
      return "map[string]interface {}";
    case Kind::kStringMap:
      return "map[string]string";
    case Kind::kExtension: {
      const ValueExtension* e = extension();
      // A null extension gives the same name as an absent value, though KindName still calls it
      // "ptr".
      return e ? e->TypeName() : "<nil>";
    }
  }
  return "<nil>";
}

namespace {

void AppendQuoted(std::string& out, const std::string& s) { out += Quote(s); }

// Declared ahead because AppendMapGo and AppendGo call each other.
void AppendGo(std::string& out, const Value& v);

void AppendMapGo(std::string& out, const ValueMap& m) {
  out += "map[string]interface {}{";
  bool first = true;
  for (const auto& [k, e] : m) {
    if (!first) out += ", ";
    first = false;
    AppendQuoted(out, k);
    out += ':';
    AppendGo(out, e);
  }
  out += '}';
}

void AppendGo(std::string& out, const Value& v) {
  // Room enough for 64-bit integers: the longest, such as -9223372036854775808, takes 20
  // characters and the final null.
  char buf[64];
  switch (v.kind()) {
    case Kind::kAbsent:
      out += "interface {}(nil)";
      return;
    case Kind::kString:
      AppendQuoted(out, v.AsString());
      return;
    case Kind::kInt:
      // Unsigned values from 2^63 up would print as negative numbers through the signed branch.
      if (IsUnsignedTag(v.num_tag())) {
        std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v.AsUint()));
      } else {
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v.AsInt()));
      }
      // Plain int is printed bare and other tags are wrapped: an int32 of -3 becomes int32(-3).
      if (v.num_tag() != NumTag::kInt) {
        out += NumTagName(v.num_tag());
        out += '(';
        out += buf;
        out += ')';
      } else {
        out += buf;
      }
      return;
    case Kind::kFloat:
      if (v.num_tag() == NumTag::kFloat32) {
        out += "float32(" + FormatFloat32G(static_cast<float>(v.AsFloat())) + ")";
      } else {
        out += FormatFloatG(v.AsFloat());
      }
      return;
    case Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Kind::kList: {
      out += "[]interface {}{";
      bool first = true;
      for (const Value& e : v.AsList()) {
        if (!first) out += ", ";
        first = false;
        AppendGo(out, e);
      }
      out += '}';
      return;
    }
    case Kind::kMapList: {
      out += "[]map[string]interface {}{";
      bool first = true;
      for (const ValueMap& m : v.AsMapList()) {
        if (!first) out += ", ";
        first = false;
        AppendMapGo(out, m);
      }
      out += '}';
      return;
    }
    case Kind::kMap:
      AppendMapGo(out, v.AsMap());
      return;
    case Kind::kStringMap: {
      out += "map[string]string{";
      bool first = true;
      for (const auto& [k, e] : v.AsStringMap()) {
        if (!first) out += ", ";
        first = false;
        AppendQuoted(out, k);
        out += ':';
        AppendQuoted(out, e);
      }
      out += '}';
      return;
    }
    case Kind::kExtension: {
      const ValueExtension* e = v.extension();
      out += e ? e->GoString() : "<nil>";
      return;
    }
  }
}

}  // namespace

std::string Value::GoString() const {
  std::string out;
  AppendGo(out, *this);
  return out;
}

}  // namespace base
