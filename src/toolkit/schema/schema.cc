// Value types, the Schema record's own operations, debug renderings and the
// weak conversion.
#include "toolkit/schema/schema.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/format.h"
#include "base/log.h"
#include "base/numbers.h"
#include "toolkit/schema/resource.h"
#include "toolkit/schema/serialize.h"
#include "toolkit/schema/set.h"

namespace schema {

// Logging comes first because std::abort runs no destructors or exit handlers, and nothing after
// it executes.
void Fatal(std::string_view message) {
  base::ProcessLogger().Log(message);
  std::abort();
}

// `more` must not be the same object as `*into`: appending while walking the same vectors would
// invalidate the iteration. Its entries are left moved-from, not removed.
void Append(ValidateResult* into, ValidateResult&& more) {
  for (std::string& w : more.warnings) into->warnings.push_back(std::move(w));
  for (base::Status& e : more.errors) into->errors.push_back(std::move(e));
}

// The switch has no default on purpose of reach: a number outside the enumeration falls through to
// the last line, so 9 gives "ValueType(9)". Fatal messages such as the one in Zero rely on this.
std::string String(ValueType t) {
  switch (t) {
    case kTypeInvalid:
      return "TypeInvalid";
    case kTypeBool:
      return "TypeBool";
    case kTypeInt:
      return "TypeInt";
    case kTypeFloat:
      return "TypeFloat";
    case kTypeString:
      return "TypeString";
    case kTypeList:
      return "TypeList";
    case kTypeMap:
      return "TypeMap";
    case kTypeSet:
      return "TypeSet";
    case kTypeObject:
      return "typeObject";
  }
  return base::Format("ValueType(%d)", static_cast<int>(t));
}

base::Value Zero(ValueType t) {
  switch (t) {
    case kTypeInvalid:
      return base::Value();
    case kTypeBool:
      return base::Value(false);
    case kTypeInt:
      return base::Value(0);
    case kTypeFloat:
      return base::Value(0.0);
    case kTypeString:
      return base::Value("");
    case kTypeList:
      return base::Value(base::ValueList{});
    case kTypeMap:
      return base::Value(base::ValueMap{});
    case kTypeSet:
      // This set has no hash function, since a bare type knows nothing of its elements;
      // Schema::ZeroValue gives one that can hash.
      return Set().ToValue();
    case kTypeObject:
      return base::Value(base::ValueMap{});
  }
  // Fatal does not return, so no value is needed after it.
  Fatal(base::Format("unknown type %s", String(t)));
}

bool IsPrimitive(ValueType t) {
  return t == kTypeBool || t == kTypeInt || t == kTypeFloat || t == kTypeString;
}

// A static default wins and default_func is then not called. The function is called again each
// time, so its value may change between calls, and an absent value from it is a success like any
// other.
base::Result<base::Value> Schema::DefaultValue() const {
  if (!default_value.is_absent()) return default_value;
  if (default_func) {
    base::Result<base::Value> v = default_func();
    if (!v.ok()) {
      return base::Status::Error(base::Format("error loading default: %s", v.status()));
    }
    return v;
  }
  return base::Value();
}

// Only sets need more than Zero, because an empty set must already carry the hash function that
// will place its elements. An explicit set function comes before the one derived from elem.
base::Value Schema::ZeroValue() const {
  if (type != kTypeSet) return Zero(type);
  if (set) return schema::Set(set).ToValue();
  // Both checks are needed: the first asks whether elem has this form, the second whether its
  // pointer is set. A null pointer ends in Fatal and is never hashed.
  if (const auto* r = std::get_if<std::shared_ptr<const Resource>>(&elem); r && *r) {
    return schema::Set(HashResource(*r)).ToValue();
  }
  if (const auto* s = std::get_if<std::shared_ptr<const Schema>>(&elem); s && *s) {
    return schema::Set(HashSchema(*s)).ToValue();
  }
  Fatal("invalid set element type");
}

// Null stands both for another form of elem and for a null pointer held in it. The result is
// borrowed and lives as long as the schema's own shared pointer.
const Schema* Schema::ElemSchema() const {
  const auto* s = std::get_if<std::shared_ptr<const Schema>>(&elem);
  return s ? s->get() : nullptr;
}

const Resource* Schema::ElemResource() const {
  const auto* r = std::get_if<std::shared_ptr<const Resource>>(&elem);
  return r ? r->get() : nullptr;
}

// Points into elem itself, so it is valid only while this Schema is alive and elem is unchanged.
const ValueType* Schema::ElemValueType() const { return std::get_if<ValueType>(&elem); }

// A field map is returned even when its pointer is null; only another form of elem leads on to the
// Resource. The result is borrowed from the schema.
const SchemaMap* ObjectFields(const Schema& s) {
  if (const auto* m = std::get_if<std::shared_ptr<const SchemaMap>>(&s.elem)) return m->get();
  if (const Resource* r = s.ElemResource()) return &r->schema;
  return nullptr;
}

namespace {

// Shows only whether a function is set. The fixed address keeps the text the same from run to run.
const char* FuncText(bool present) { return present ? "(func)(0x1)" : "(func)(nil)"; }

// The strings a and b give []string{"a", "b"}, and an empty vector gives []string{}.
std::string StringsGo(const std::vector<std::string>& v) {
  std::string out = "[]string{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::Quote(v[i]);
  }
  return out + "}";
}

}  // namespace

std::string GoString(const SchemaElem& e) {
  // The case numbers are positions in the SchemaElem variant: 1 Schema, 2 Resource, 3 ValueType, 4
  // field map. Reordering the variant means renumbering here.
  switch (e.index()) {
    case 1: {
      const auto& s = std::get<1>(e);
      return s ? s->GoString() : "(*schema.Schema)(nil)";
    }
    case 2: {
      const auto& r = std::get<2>(e);
      return r ? "&schema.Resource{Schema:" + GoString(r->schema) + "}" : "(*schema.Resource)(nil)";
    }
    case 3:
      return "schema.ValueType(" + std::to_string(static_cast<int>(std::get<3>(e))) + ")";
    case 4: {
      const auto& m = std::get<4>(e);
      return m ? GoString(*m) : "map[string]*schema.Schema(nil)";
    }
    // Position 0, an elem that was never set.
    default:
      return "<nil>";
  }
}

// The map is ordered by key, so equal schema maps render alike whatever order their entries were
// added in.
std::string GoString(const SchemaMap& m) {
  std::string out = "map[string]*schema.Schema{";
  bool first = true;
  for (const auto& [k, s] : m) {
    if (!first) out += ", ";
    first = false;
    out += base::Quote(k) + ":" + (s ? s->GoString() : "(*schema.Schema)(nil)");
  }
  return out + "}";
}

// The arguments are matched to the placeholders by position, so a new field must be added at the
// same place in both lists. The elem rendering needs the schema:: prefix because this member hides
// the free functions of the same name.
std::string Schema::GoString() const {
  return base::Format(
      "*schema.Schema{Type:%s, Optional:%t, Required:%t, DiffSuppressFunc:%s, Default:%#v, "
      "DefaultFunc:%s, Description:%q, InputDefault:%q, Computed:%t, ForceNew:%t, StateFunc:%s, "
      "Elem:%s, MaxItems:%d, MinItems:%d, PromoteSingle:%t, Set:%s, ComputedWhen:%s, "
      "ConflictsWith:%s, Deprecated:%q, Removed:%q, ValidateFunc:%s, Sensitive:%t}",
      String(type), optional, required, FuncText(bool(diff_suppress_func)), default_value,
      FuncText(bool(default_func)), description, input_default, computed, force_new,
      FuncText(bool(state_func)), schema::GoString(elem), max_items, min_items, promote_single,
      FuncText(bool(set)), StringsGo(computed_when), StringsGo(conflicts_with), deprecated, removed,
      FuncText(bool(validate_func)), sensitive);
}

// The closure owns copies of both arguments because it outlives this call. The environment is read
// each time the default is asked for, not when the schema is built.
SchemaDefaultFunc EnvDefaultFunc(std::string name, base::Value fallback) {
  return [name = std::move(name), fallback = std::move(fallback)]() -> base::Result<base::Value> {
    const char* v = std::getenv(name.c_str());
    if (v != nullptr && *v != '\0') return base::Value(std::string(v));
    return fallback;
  };
}

namespace {

// Float to integer as the host's platform does on this machine: truncation
// toward zero, and the most negative integer for NaN and values out of range.
int64_t TruncateToInt(double d) {
  // The bounds are 2^63 and -2^63. The upper test uses >= because 2^63 is a double but no int64,
  // while -2^63 fits and must pass. The check has to come before the cast, which is undefined for
  // NaN and values out of range; within range, -2.9 gives -2.
  if (std::isnan(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(d);
}

const char* TargetName(ValueType to) {
  switch (to) {
    case kTypeBool:
      return "bool";
    case kTypeInt:
      return "int";
    case kTypeFloat:
      return "float64";
    default:
      return "string";
  }
}

// The first quoted part is where a field name would stand. It is empty here, which yields the
// leading '' in the message.
base::Status Unconvertible(ValueType to, const base::Value& v) {
  return base::Status::Error(base::Format("'%s' expected type '%s', got unconvertible type '%s'",
                                          "", TargetName(to), v.TypeName()));
}

base::Status CannotParse(const char* what, const base::Status& err) {
  return base::Status::Error(base::Format("cannot parse '%s' as %s: %s", "", what, err));
}

}  // namespace

// The target type picks the branch and the value's own kind picks the conversion in it. Absent is
// handled before the switch, so it also gives a zero value for lists, maps and sets, which no
// other value can be converted to here.
base::Result<base::Value> WeakDecode(const base::Value& v, ValueType to) {
  if (v.is_absent()) return Zero(to);
  // An integer's tag decides how its 64 bits are read. With all bits set, an unsigned value
  // becomes about 1.8e19 as a float and "18446744073709551615" as text, where a signed one gives
  // -1 in both.
  const bool is_unsigned = v.is_int() && base::IsUnsignedTag(v.num_tag());
  switch (to) {
    case kTypeBool:
      if (v.is_bool()) return v;
      if (v.is_int()) return base::Value(v.AsInt() != 0);
      if (v.is_float()) return base::Value(v.AsFloat() != 0);
      if (v.is_string()) {
        base::Result<bool> b = base::ParseBool(v.AsString());
        if (b.ok()) return base::Value(*b);
        // Reached only after parsing has failed: empty text counts as false, while other
        // unreadable text is an error.
        if (v.AsString().empty()) return base::Value(false);
        return CannotParse("bool", b.status());
      }
      return Unconvertible(to, v);
    case kTypeInt:
      if (v.is_int()) return base::Value(v.AsInt());  // unsigned bits wrap, as on the platform
      // Drops the fraction without an error, so 2.9 becomes 2.
      if (v.is_float()) return base::Value(TruncateToInt(v.AsFloat()));
      if (v.is_bool()) return base::Value(v.AsBool() ? 1 : 0);
      if (v.is_string()) {
        base::Result<int64_t> i = base::ParseInt(v.AsString(), 0, 64);
        if (!i.ok()) return CannotParse("int", i.status());
        return base::Value(*i);
      }
      return Unconvertible(to, v);
    case kTypeFloat:
      if (v.is_float()) return base::Value(v.AsFloat());
      if (v.is_int()) {
        return base::Value(is_unsigned ? static_cast<double>(v.AsUint())
                                       : static_cast<double>(v.AsInt()));
      }
      if (v.is_bool()) return base::Value(v.AsBool() ? 1.0 : 0.0);
      if (v.is_string()) {
        base::Result<double> f = base::ParseFloat(v.AsString());
        if (!f.ok()) return CannotParse("float", f.status());
        return base::Value(*f);
      }
      return Unconvertible(to, v);
    case kTypeString:
      if (v.is_string()) return v;
      // Booleans become "1" and "0", not "true" and "false"; comparisons with stored text depend
      // on that spelling.
      if (v.is_bool()) return base::Value(v.AsBool() ? "1" : "0");
      if (v.is_int()) {
        return base::Value(is_unsigned ? std::to_string(v.AsUint()) : std::to_string(v.AsInt()));
      }
      if (v.is_float()) return base::Value(base::FormatFloatPlain(v.AsFloat()));
      return Unconvertible(to, v);
    // Lists, maps, sets and objects are refused even when the value already has that form, since
    // this conversion is for primitives only.
    default:
      return Unconvertible(to, v);
  }
}

base::Result<std::string> WeakDecodeString(const base::Value& v) {
  // The two most common kinds, without a Value made in between.
  if (v.is_absent()) return std::string();
  if (v.is_string()) return v.AsString();
  // Errors return from here unchanged. On success the value is text, because each successful path
  // of the string branch makes a text Value, so AsString can follow without a check.
  VD_ASSIGN_OR_RETURN(base::Value s, WeakDecode(v, kTypeString));
  return s.AsString();
}

}  // namespace schema
