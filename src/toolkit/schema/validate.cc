#include "toolkit/schema/validate.h"

#include <string>

#include "base/format.h"
#include "toolkit/schema/field_reader.h"
#include "toolkit/schema/resource.h"
#include "toolkit/schema/schema.h"

namespace schema {
namespace {

using records::ResourceConfig;

ValidateResult Error(std::string message) {
  ValidateResult r;
  r.errors.push_back(base::Status::Error(std::move(message)));
  return r;
}

bool IsList(const base::Value& v) { return v.is_list() || v.is_map_list(); }
bool IsMap(const base::Value& v) { return v.is_map() || v.is_string_map(); }

std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool IsIndex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The key under which a conflicts_with `path` is looked up while validating
// `key`. Paths are written from the top of the resource; one that names an
// attribute inside the elements of a list or set block ("stream.composite")
// is looked up in the same element as `key`: for "stream.2.metric" it gives
// "stream.2.composite". Lists are not indexed by name, so read literally such
// a path could never find a value. A top-level path stays as it is.
std::string ConflictKey(std::string_view key, std::string_view path) {
  const std::vector<std::string_view> k = Split(key);
  const std::vector<std::string_view> p = Split(path);
  std::string out;
  size_t j = 0;  // position in k while the two agree
  for (size_t i = 0; i < p.size(); ++i) {
    if (!out.empty()) out += '.';
    out += p[i];
    if (j < k.size() && k[j] == p[i]) {
      ++j;
      // The key goes into an element here and the path goes on by name.
      if (j < k.size() && IsIndex(k[j]) && i + 1 < p.size() && !IsIndex(p[i + 1])) {
        out += '.';
        out += k[j];
        ++j;
      }
    } else {
      j = k.size();  // diverged: the rest of the path stays as written
    }
  }
  return out;
}

// The name of a primitive type in messages.
const char* TypeWord(ValueType t) {
  switch (t) {
    case kTypeBool:
      return "bool";
    case kTypeInt:
      return "int";
    case kTypeFloat:
      return "float";
    default:
      return "string";
  }
}

// Why `shown` (a value as the user wrote it) is no `t`, given the parse
// failure of its text.
std::string Reason(const std::string& shown, ValueType t, const base::Status& parse_error) {
  if (std::string_view(parse_error.message()).ends_with("value out of range")) {
    return shown + " is out of range";
  }
  switch (t) {
    case kTypeBool:
      return shown + " is not true or false";
    case kTypeInt:
      return shown + " is not a whole number";
    default:
      return shown + " is not a number";
  }
}

// `raw` as a value of the primitive type `t`, for the argument `k`. A value
// passes only when the configuration readers will read it too: they parse
// its text, so a number given for an int must be whole and in range and one
// given for a bool must be 0 or 1. Failures name the argument and say what
// is wrong with the value, e.g. "cannot parse 'rearm_seconds' as int: 1.5 is
// not a whole number"; the wording of the number parsers stays inside.
base::Result<base::Value> DecodeArgument(const std::string& k, const base::Value& raw,
                                         ValueType t) {
  auto fail = [&](const std::string& why) {
    return base::Status::Error(base::Format("cannot parse '%s' as %s: %s", k, TypeWord(t), why));
  };
  if (IsList(raw)) return fail("a list is not a single value");
  if (IsMap(raw)) return fail("a map is not a single value");
  base::Result<base::Value> converted = WeakDecode(raw, t);
  if (raw.is_string()) {
    if (!converted.ok()) return fail(Reason(base::Quote(raw.AsString()), t, converted.status()));
    return converted;
  }
  base::Result<std::string> text = WeakDecodeString(raw);
  if (!converted.ok() || !text.ok()) return fail("the value is not a single value");
  base::Result<base::Value> read = StringToPrimitive(*text, false, *SyntheticSchema(t));
  if (!read.ok()) return fail(Reason(*text, t, read.status()));
  return converted;
}

// What `raw` reads as, as DecodeArgument gives it, without copying a text
// read as a text: that is `raw` itself. Any other value is made in `*made`.
base::Result<const base::Value*> ReadArgument(const std::string& k, const base::Value& raw,
                                              ValueType t, base::Value* made) {
  if (raw.is_string() && t == kTypeString) return &raw;
  VD_ASSIGN_OR_RETURN(*made, DecodeArgument(k, raw, t));
  return made;
}

ValidateResult ValidateObject(const std::string& k, const SchemaMap& m, const ResourceConfig& c);
ValidateResult ValidateType(const std::string& k, const base::Value& raw, const Schema& schema,
                            const ResourceConfig& c);

base::Status ValidateConflictingAttributes(const std::string& k, const Schema& schema,
                                           const ResourceConfig& c) {
  for (const std::string& path : schema.conflicts_with) {
    const records::FoundRef other = c.Find(ConflictKey(k, path));
    if (other.found()) {
      return base::Status::Error(
          base::Format("%q: conflicts with %s (%#v)", k, path, other.value()));
    }
  }
  return base::Status::OK();
}

ValidateResult validate(const std::string& k, const Schema& schema, const ResourceConfig& c) {
  const records::FoundRef given = c.Find(k);
  bool found = given.found();
  base::Value defaulted;
  if (!found && schema.default_func) {
    base::Result<base::Value> v = schema.default_func();
    if (!v.ok()) return Error(base::Format("%q, error loading default: %s", k, v.status()));
    defaulted = std::move(*v);
    found = !defaulted.is_absent();
  }
  if (!found) {
    if (schema.required) return Error(base::Format("%q: required field is not set", k));
    return {};
  }
  if (!schema.required && !schema.optional) {
    return Error(base::Format("%q: this field cannot be set", k));
  }
  if (base::Status err = ValidateConflictingAttributes(k, schema, c); !err.ok()) {
    ValidateResult r;
    r.errors.push_back(err);
    return r;
  }
  return ValidateType(k, given.found() ? given.value() : defaulted, schema, c);
}

ValidateResult ValidateList(const std::string& k, const base::Value& given, const Schema& schema,
                            const ResourceConfig& c) {
  base::Value promoted;
  const base::Value* raw = &given;
  if (schema.promote_single && !IsList(given)) {
    promoted = base::ValueList{given};
    raw = &promoted;
  }
  if (!IsList(*raw)) return Error(base::Format("%s: should be a list", k));

  const size_t size = raw->is_list() ? raw->AsList().size() : raw->AsMapList().size();
  const int64_t count = static_cast<int64_t>(size);
  if (schema.max_items > 0 && count > schema.max_items) {
    return Error(base::Format("%s: attribute supports %d item maximum, config has %d declared", k,
                              schema.max_items, count));
  }
  if (schema.min_items > 0 && count < schema.min_items) {
    return Error(base::Format("%s: attribute supports %d item as a minimum, config has %d declared",
                              k, schema.min_items, count));
  }

  ValidateResult out;
  for (size_t i = 0; i < size; ++i) {
    const std::string key = base::Format("%s.%d", k, i);
    if (const Resource* r = schema.ElemResource()) {
      Append(&out, ValidateObject(key, r->schema, c));
      continue;
    }
    const Schema* e = schema.ElemSchema();
    if (e == nullptr) continue;
    // The element as the configuration resolves it, else as given.
    const records::FoundRef v = c.Find(key);
    if (v.found()) {
      Append(&out, ValidateType(key, v.value(), *e, c));
    } else if (raw->is_list()) {
      Append(&out, ValidateType(key, raw->AsList()[i], *e, c));
    } else {
      Append(&out, ValidateType(key, base::Value(raw->AsMapList()[i]), *e, c));
    }
  }
  return out;
}

base::Result<ValueType> GetValueType(const std::string& k, const Schema& schema) {
  if (std::holds_alternative<std::monostate>(schema.elem)) return kTypeString;
  if (const ValueType* t = schema.ElemValueType()) return *t;
  if (const Schema* s = schema.ElemSchema()) {
    if (std::holds_alternative<std::monostate>(s->elem)) return kTypeString;
    if (const ValueType* t = s->ElemValueType()) return *t;
  }
  if (schema.ElemResource() != nullptr) return kTypeString;
  return base::Status::Error(
      base::Format("%s: unexpected map value type: %s", k, GoString(schema.elem)));
}

// A map entry as a Value: itself, or a made one for an entry of a map of texts.
const base::Value& EntryValue(const base::Value& v) { return v; }
base::Value EntryValue(const std::string& s) { return base::Value(s); }

template <class Map>
ValidateResult ValidateMapValues(const std::string& k, const Map& m, const Schema& schema) {
  for (const auto& [key, value] : m) {
    base::Result<ValueType> t = GetValueType(k, schema);
    if (!t.ok()) {
      ValidateResult r;
      r.errors.push_back(t.status());
      return r;
    }
    if (!IsPrimitive(*t)) {
      Fatal(base::Format("Unknown validation type: %d", static_cast<int>(schema.type)));
    }
    const base::Value& entry = EntryValue(value);
    base::Value made;
    base::Result<const base::Value*> read =
        ReadArgument(base::Format("%s.%s", k, key), entry, *t, &made);
    if (!read.ok()) return Error(read.status().message());
  }
  return {};
}

ValidateResult ValidateMapValuesOf(const std::string& k, const base::Value& m,
                                   const Schema& schema) {
  return m.is_map() ? ValidateMapValues(k, m.AsMap(), schema)
                    : ValidateMapValues(k, m.AsStringMap(), schema);
}

ValidateResult ValidateMap(const std::string& k, const base::Value& raw, const Schema& schema,
                           const ResourceConfig& c) {
  if (raw.is_string()) {
    // Text is an expression not resolved yet, unless the resolved value is
    // that same text.
    const records::FoundRef v = c.Find(k);
    if (v.found() && v.value() == raw && !c.IsComputed(k)) {
      return Error(base::Format("%s: should be a map", k));
    }
    return {};
  }
  if (IsMap(raw)) {
    ValidateResult r = ValidateMapValuesOf(k, raw, schema);
    if (!r.errors.empty()) return r;
    if (schema.validate_func) return schema.validate_func(raw, k);
    return {};
  }
  if (IsList(raw)) {
    // A list of values is read in place; the maps of a list of maps are
    // made into values.
    base::ValueList made;
    if (raw.is_map_list()) {
      for (const base::ValueMap& m : raw.AsMapList()) made.emplace_back(m);
    }
    const base::ValueList& elems = raw.is_list() ? raw.AsList() : made;
    for (const base::Value& e : elems) {
      if (!IsMap(e)) return Error(base::Format("%s: should be a map", k));
    }
    for (const base::Value& e : elems) {
      ValidateResult r = ValidateMapValuesOf(k, e, schema);
      if (!r.errors.empty()) return r;
    }
    if (!schema.validate_func) return {};
    base::ValueMap merged;
    for (const base::Value& e : elems) {
      if (e.is_map()) {
        for (const auto& [key, v] : e.AsMap()) merged[key] = v;
      } else {
        for (const auto& [key, v] : e.AsStringMap()) merged[key] = v;
      }
    }
    return schema.validate_func(base::Value(std::move(merged)), k);
  }
  return Error(base::Format("%s: should be a map", k));
}

ValidateResult ValidatePrimitive(const std::string& k, const base::Value& raw, const Schema& schema,
                                 const ResourceConfig& c) {
  if (IsList(raw)) return Error(base::Format("%s must be a single value, not a list", k));
  if (IsMap(raw)) return Error(base::Format("%s must be a single value, not a map", k));
  if (c.IsComputed(k)) return {};  // not known yet: nothing to check
  if (!IsPrimitive(schema.type)) {
    Fatal(base::Format("Unknown validation type: %d", static_cast<int>(schema.type)));
  }
  base::Value made;
  base::Result<const base::Value*> read = ReadArgument(k, raw, schema.type, &made);
  if (!read.ok()) return Error(read.status().message());
  if (schema.validate_func) return schema.validate_func(**read, k);
  return {};
}

ValidateResult ValidateType(const std::string& k, const base::Value& raw, const Schema& schema,
                            const ResourceConfig& c) {
  ValidateResult r;
  switch (schema.type) {
    case kTypeList:
    case kTypeSet:
      r = ValidateList(k, raw, schema, c);
      break;
    case kTypeMap:
      r = ValidateMap(k, raw, schema, c);
      break;
    default:
      r = ValidatePrimitive(k, raw, schema, c);
      break;
  }
  if (!schema.deprecated.empty()) {
    r.warnings.push_back(base::Format("%q: [DEPRECATED] %s", k, schema.deprecated));
  }
  if (!schema.removed.empty()) {
    r.errors.push_back(base::Status::Error(base::Format("%q: [REMOVED] %s", k, schema.removed)));
  }
  return r;
}

ValidateResult ValidateObject(const std::string& k, const SchemaMap& m, const ResourceConfig& c) {
  const records::FoundRef raw = c.Find(k);
  const base::ValueMap* given = raw.map();
  if (given == nullptr && !c.IsComputed(k)) {
    return Error(base::Format("%s: expected object, got %s", k, raw.value().KindName()));
  }
  ValidateResult out;
  for (const auto& [name, schema] : m) {
    const std::string key = k.empty() ? name : base::Format("%s.%s", k, name);
    Append(&out, validate(key, *schema, c));
  }
  if (given != nullptr) {
    for (const auto& [key, v] : *given) {
      if (m.count(key) || key == "timeouts") continue;
      out.errors.push_back(
          base::Status::Error(base::Format("%s: invalid or unknown key: %s", k, key)));
    }
  }
  return out;
}

}  // namespace

ValidateResult Validate(const SchemaMap& m, const records::ResourceConfig& config) {
  return ValidateObject("", m, config);
}

}  // namespace schema
