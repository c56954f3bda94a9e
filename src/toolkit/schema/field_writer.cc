/*
 * Turns a nested value into flat text entries, with the schema deciding the form of each part.
 * WriteField takes the lock, refuses addresses that point inside a collection, and hands over to
 * SetValue, which resolves the address to a chain of schema links. SetStep picks a step by the
 * last link's type; collection and record steps come back through SetPart or SetValue with a
 * longer address until SetPrimitive stores a text. During this recursion resolved_ points at the
 * chain of the address being set. A collection's count is stored after its parts, so a failed
 * write adds no new count.
 */
#include "toolkit/schema/field_writer.h"

#include <cmath>
#include <limits>

#include "base/format.h"
#include "toolkit/schema/field_reader_map.h"
#include "toolkit/schema/set.h"

namespace schema {
namespace {

// Builds the form used in error texts: the segments "name" and "x" give []string{"name", "x"}, and
// an empty address gives []string{}.
std::string AddressGo(const Address& address) {
  std::string out = "[]string{";
  for (size_t i = 0; i < address.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::Quote(address[i]);
  }
  return out + "}";
}

base::Status InvalidAddress(const Address& address) {
  return base::Status::Error(base::Format("Invalid address to set: %s", AddressGo(address)));
}

// The quoted part after the key is always empty, so a wrong kind for count reads "count: ''
// expected type 'int', ...". The tests compare these texts exactly.
base::Status KindError(const std::string& k, const char* expected, const base::Value& v) {
  return base::Status::Error(base::Format(
      "%s: '%s' expected type '%s', got unconvertible type '%s'", k, "", expected, v.TypeName()));
}

// result[key] = text. Keys mostly come in ascending order (the elements of
// a set by code, the fields of an element by name), so the end is tried
// first.
void Store(base::StringMap& result, std::string key, std::string text) {
  // The comparison is strict because emplace_hint leaves an existing key's value alone; an equal
  // key must take the other branch to be overwritten. Keys compare as text, so "list.10" after
  // "list.9" also goes there.
  if (result.empty() || result.rbegin()->first < key) {
    result.emplace_hint(result.end(), std::move(key), std::move(text));
  } else {
    result[key] = std::move(text);
  }
}

Address Child(const Address& addr, std::string segment) {
  Address out;
  // Room for the extra segment is reserved before the copy, so the push at the end need not
  // reallocate.
  out.reserve(addr.size() + 1);
  out = addr;
  out.push_back(std::move(segment));
  return out;
}

bool IsList(const base::Value& v) { return v.is_list() || v.is_map_list(); }

// Needs a value for which IsList holds: anything that is not a plain list is read as a list of
// maps.
base::ValueList ListOf(const base::Value& v) {
  if (v.is_list()) return v.AsList();
  base::ValueList out;
  for (const base::ValueMap& m : v.AsMapList()) out.emplace_back(m);
  return out;
}

// Drops the fraction, so -7.9 gives -7. NaN and values outside the signed 64-bit range give the
// smallest int64_t, because casting them is undefined. The upper test includes 2^63, one past the
// largest int64_t, while -2^63 itself fits and is cast.
int64_t Truncate(double d) {
  if (std::isnan(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(d);
}

}  // namespace

base::StringMap& MapFieldWriter::Map() {
  std::lock_guard<std::mutex> hold(lock_);
  return result_;
}

void MapFieldWriter::UnsafeWriteField(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> hold(lock_);
  result_[key] = value;
}

// The lock is held for the whole write and std::mutex is not recursive, so no step below may call
// WriteField, UnsafeWriteField or Map on this same writer.
base::Status MapFieldWriter::WriteField(const Address& address, const base::Value& value) {
  std::lock_guard<std::mutex> hold(lock_);
  SchemaChain chain;
  if (!ResolveAddress(address, *schema_, &chain)) return InvalidAddress(address);
  // Only whole top-level fields are written: a part of a collection cannot
  // be replaced on its own.
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    // The last link is left out of the loop, so a whole collection may be the target. For
    // rule.0.proto the list link comes before the end and the write is refused. The outermost
    // collection names the error.
    const char* what = nullptr;
    switch (chain[i].type) {
      case kTypeList:
        what = "list";
        break;
      case kTypeMap:
        what = "map";
        break;
      case kTypeSet:
        what = "set";
        break;
      default:
        break;
    }
    if (what != nullptr) {
      return base::Status::Error(
          base::Format("%s: can only set full %s", JoinAddress(address), what));
    }
  }
  return SetValue(address, value);
}

// Resolves the address from the root of the schema. It starts a write, sets the entries of a map,
// and serves SetPart when a chain cannot be extended.
base::Status MapFieldWriter::SetValue(const Address& addr, const base::Value& value) {
  SchemaChain chain;
  if (!ResolveAddress(addr, *schema_, &chain)) return InvalidAddress(addr);
  return SetResolved(addr, value, chain);
}

base::Status MapFieldWriter::SetPart(const Address& addr, std::string segment,
                                     const base::Value& value) {
  SchemaChain chain;
  // ExtendChain must read segment before Child moves it away. It extends the chain in resolved_,
  // so SetPart may only be called by the step that is setting addr.
  const bool derived = resolved_ != nullptr && ExtendChain(*resolved_, segment, &chain);
  const Address part = Child(addr, std::move(segment));
  return derived ? SetResolved(part, value, chain) : SetValue(part, value);
}

base::Status MapFieldWriter::SetResolved(const Address& addr, const base::Value& value,
                                         const SchemaChain& chain) {
  // Chains are locals of the callers, so the outer pointer is put back after the step, whether it
  // succeeded or not. Otherwise the next sibling part would extend the chain of the part before
  // it, which no longer exists.
  const SchemaChain* outer = resolved_;
  resolved_ = &chain;
  base::Status status = SetStep(addr, value, chain.back());
  resolved_ = outer;
  return status;
}

base::Status MapFieldWriter::SetStep(const Address& addr, const base::Value& value,
                                     const SchemaChain::Link& step) {
  switch (step.type) {
    case kTypeBool:
    case kTypeInt:
    case kTypeFloat:
    case kTypeString:
      return SetPrimitive(addr, value, step.declared());
    case kTypeList:
      return SetList(addr, value);
    case kTypeMap:
      return SetMap(addr, value);
    case kTypeSet:
      return SetSet(addr, value, step.declared());
    case kTypeObject:
      return SetObject(addr, value);
    default:
      Fatal(base::Format("Unknown type: %d", static_cast<int>(step.type)));
  }
}

base::Status MapFieldWriter::SetPrimitive(const Address& addr, const base::Value& v,
                                          const schema::Schema& schema) {
  std::string k = JoinAddress(addr);
  // Absent is accepted before the type is looked at, so the failure paths of SetList and SetObject
  // can clear a primitive of any type.
  if (v.is_absent()) {
    Store(result_, std::move(k), "");  // the removal marker
    return base::Status::OK();
  }
  // Matters only for a float field. There an unsigned 2^64-1 must become about 1.8E+19; read as
  // signed it would be -1.
  const bool is_unsigned = v.is_int() && base::IsUnsignedTag(v.num_tag());
  std::string text;
  switch (schema.type) {
    case kTypeBool:
      if (!v.is_bool()) return KindError(k, "bool", v);
      text = v.AsBool() ? "true" : "false";
      break;
    case kTypeString:
      if (!v.is_string()) return KindError(k, "string", v);
      text = v.AsString();
      break;
    // Numbers convert between int and float fields, but texts are not parsed: "1" is refused for
    // an int field.
    case kTypeInt:
      if (v.is_int()) {
        // An unsigned value is taken as the platform's int takes it: its
        // bits as a signed 64-bit number.
        text = std::to_string(v.AsInt());
      } else if (v.is_float()) {
        text = std::to_string(Truncate(v.AsFloat()));
      } else {
        return KindError(k, "int", v);
      }
      break;
    default:  // kTypeFloat
      if (v.is_float()) {
        text = base::FormatFloatE(v.AsFloat());
      } else if (v.is_int()) {
        text = base::FormatFloatE(is_unsigned ? static_cast<double>(v.AsUint())
                                              : static_cast<double>(v.AsInt()));
      } else {
        return KindError(k, "float64", v);
      }
      break;
  }
  // Reached only once the text is complete, so a value of the wrong kind leaves the map as it was.
  Store(result_, std::move(k), std::move(text));
  return base::Status::OK();
}

base::Status MapFieldWriter::SetList(const Address& addr, const base::Value& v) {
  const std::string k = JoinAddress(addr);
  if (!v.is_absent() && !IsList(v)) {
    return base::Status::Error(base::Format(
        "%s: '%s': source data must be an array or slice, got %s", k, "", v.KindName()));
  }
  base::ValueList converted;  // an absent list, or a list of maps as values
  if (v.is_map_list()) converted = ListOf(v);
  // A plain list is used in place without a copy. converted is declared outside any branch because
  // elems may refer to it until the end.
  const base::ValueList& elems = v.is_list() ? v.AsList() : converted;
  for (size_t i = 0; i < elems.size(); ++i) {
    base::Status err = SetPart(addr, std::to_string(i), elems[i]);
    // For {1, "x", 3} the second element fails, then positions 0, 1 and 2 are all set to absent,
    // including the one never tried. The results of this pass are ignored so that the first error
    // is the one returned.
    if (!err.ok()) {
      // Leave removal markers at every position rather than half a list.
      for (size_t j = 0; j < elems.size(); ++j) {
        (void)SetPart(addr, std::to_string(j), base::Value());
      }
      return err;
    }
  }
  Store(result_, k + ".#", std::to_string(elems.size()));
  return base::Status::OK();
}

base::Status MapFieldWriter::SetMap(const Address& addr, const base::Value& v) {
  const std::string k = JoinAddress(addr);
  if (v.is_absent()) {
    Store(result_, k, "");  // a cleared map
    return base::Status::OK();
  }
  if (!v.is_map() && !v.is_string_map()) {
    return base::Status::Error(base::Format("%s: must be a map", k));
  }
  // A map cleared earlier left "" under its bare key; that marker must go before the map gets
  // entries and a count again.
  result_.erase(k);
  size_t count = 0;
  if (v.is_map()) {
    // The key is one address segment even when it holds dots: "b.c" in tags is stored as tags.b.c
    // and counts as one entry.
    for (const auto& [key, e] : v.AsMap()) {
      VD_RETURN_IF_ERROR(SetValue(Child(addr, key), e));
    }
    count = v.AsMap().size();
  } else {
    for (const auto& [key, e] : v.AsStringMap()) {
      // The text is wrapped as a value so that it passes the element type's check: "7" is refused
      // in a map of integers.
      VD_RETURN_IF_ERROR(SetValue(Child(addr, key), base::Value(e)));
    }
    count = v.AsStringMap().size();
  }
  Store(result_, k + ".%", std::to_string(count));
  return base::Status::OK();
}

base::Status MapFieldWriter::SetObject(const Address& addr, const base::Value& v) {
  // A record has no count or bare key of its own, so an absent one writes nothing.
  if (v.is_absent()) return base::Status::OK();
  base::ValueMap converted;  // a map of texts as values
  const base::ValueMap* fields = &converted;
  if (v.is_map()) {
    fields = &v.AsMap();
  } else if (v.is_string_map()) {
    for (const auto& [key, e] : v.AsStringMap()) converted.emplace(key, e);
  } else {
    return base::Status::Error(
        base::Format("%s: '%s' expected a map, got '%s'", JoinAddress(addr), "", v.KindName()));
  }
  // Walks the fields given, not those declared: a declared field missing from the value keeps its
  // old entries, and an undeclared name ends in the invalid address error.
  for (const auto& [name, e] : *fields) {
    base::Status err = SetPart(addr, name, e);
    if (!err.ok()) {
      // Fields given are set to absent, whether or not they were reached. Results are ignored
      // because an undeclared name fails here again.
      for (const auto& [undo, unused] : *fields) (void)SetPart(addr, undo, base::Value());
      return err;
    }
  }
  return base::Status::OK();
}

base::Status MapFieldWriter::SetSet(const Address& addr, const base::Value& v,
                                    const schema::Schema& schema) {
  const std::string k = JoinAddress(addr);
  if (v.is_absent()) {
    Store(result_, k + ".#", "0");
    return base::Status::OK();
  }

  // Owns the set built from a list. It is declared out here because s points into it until the
  // last element is written.
  base::Value converted;
  const Set* s = v.As<Set>();
  if (s == nullptr && IsList(v)) {
    // Hash the elements as a reader would give them back (generic values,
    // zero values for absent fields): write the list into a scratch writer
    // under a one-field schema, read it back, add each element. The scratch
    // field is a top-level field named like the set, so sets inside blocks
    // convert the same way as top-level ones.
    auto as_list = std::make_shared<schema::Schema>(schema);
    as_list->type = kTypeList;
    as_list->set = nullptr;
    const SchemaMap temp_schema{{addr.back(), as_list}};
    const Address temp_addr{addr.back()};
    MapFieldWriter temp(&temp_schema);
    // The scratch writer has its own lock, map and resolved_, so this call does not wait on the
    // lock already held. Errors from it name the scratch address: a bad second element of
    // nested.0.ids is reported as ids.1.
    VD_RETURN_IF_ERROR(temp.WriteField(temp_addr, v));
    // Taken from the set's own schema, not as_list, so that the elements are added to a Set.
    converted = schema.ZeroValue();
    Set* built = converted.As<Set>();
    MapFieldReader reader(std::make_shared<BasicMapReader>(&temp.Map()), &temp_schema);
    // Counts the elements given, before equal ones merge: {"x", "x"} reads positions 0 and 1 but
    // leaves one member.
    const size_t n = v.is_list() ? v.AsList().size() : v.AsMapList().size();
    for (size_t i = 0; i < n; ++i) {
      VD_ASSIGN_OR_RETURN(FieldReadResult elem,
                          reader.ReadField(Child(temp_addr, std::to_string(i))));
      if (!elem.exists) {
        // An element that writes nothing (an empty block) has no identity.
        return base::Status::Error(base::Format("%s: set item just set doesn't exist", k));
      }
      built->Add(std::move(elem.value));
    }
    s = built;
  }
  if (s == nullptr) return KindError(k, "*schema.Set", v);

  // The element's code is its address segment, so a text lands at names.CODE and a record's fields
  // at rules.CODE.field.
  for (const auto& [code, elem] : s->Members()) {
    VD_RETURN_IF_ERROR(SetPart(addr, code, elem));
  }
  // The count is that of distinct members, so it can be lower than the length of the list given.
  Store(result_, k + ".#", std::to_string(s->Len()));
  return base::Status::OK();
}

}  // namespace schema
