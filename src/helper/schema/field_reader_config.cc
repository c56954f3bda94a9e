/*
 * Turns configuration entries into typed values, guided by the schema found for an address. The
 * public reads enter readField, which swaps set codes for list positions and then picks a reader
 * by type. Lists and records are read through nestedConfigFieldReader, which comes back into
 * readField with translation off. readSet records which code belongs to which position in
 * indexMaps, and later translations reuse that entry without reading the set again, so the
 * configuration must not change under a reader in use.
 */
#include "helper/schema/field_reader_config.h"

#include "base/format.h"
#include "helper/schema/resource.h"
#include "helper/schema/set.h"

namespace schema {
namespace {

bool IsMapKind(const base::Value& v) { return v.is_map() || v.is_string_map(); }

// Calls f with each key until f returns false. The value must have passed IsMapKind, since
// whatever is not a plain map is taken as a string map. Only keys are passed: the callers fetch
// values by full key from the ResourceConfig.
template <class F>
void ForEachKey(const base::Value& m, F&& f) {
  if (m.is_map()) {
    for (const auto& [k, v] : m.AsMap()) {
      if (!f(k)) return;
    }
  } else {
    for (const auto& [k, v] : m.AsStringMap()) {
      if (!f(k)) return;
    }
  }
}

}  // namespace

const records::ResourceConfig& ConfigFieldReader::config() const {
  static const records::ResourceConfig kEmpty;
  return Config != nullptr ? *Config : kEmpty;
}

base::Result<FieldReadResult> ConfigFieldReader::ReadField(const Address& address) {
  Address copy = address;
  return readField(copy, false);
}

// Segments are replaced in place as the walk goes inward, so after an error or a missing element
// the caller's address may be partly translated.
base::Result<FieldReadResult> ConfigFieldReader::ReadFieldTranslating(Address* address) {
  return readField(*address, false);
}

// Addresses arriving here already hold positions. With translation on, readSet would start itself
// again for each element, because its index is stored only after the elements have been read.
base::Result<FieldReadResult> nestedConfigFieldReader::ReadField(const Address& address) {
  Address copy = address;
  return Reader->readField(copy, true);
}

base::Result<FieldReadResult> ConfigFieldReader::readField(Address& address, bool nested) {
  const std::vector<std::shared_ptr<const schema::Schema>> chain = addrToSchema(address, *Schema);
  if (chain.empty()) return FieldReadResult{};

  if (!nested) {
    // Set codes to configuration positions, outermost set first.
    for (size_t i = 0; i + 1 < chain.size() && i + 1 < address.size(); ++i) {
      // chain[i] describes the address up to and including segment i, so the code of an element of
      // that set is segment i + 1. "#" asks for the element count and has no position.
      if (chain[i]->Type != TypeSet || address[i + 1] == "#") continue;
      // The prefix already holds positions for outer sets, so an inner set is filed under a key
      // such as "a.0.b". readSet builds the same key, which is why outer sets must be translated
      // first.
      const Address set_addr(address.begin(), address.begin() + static_cast<ptrdiff_t>(i) + 1);
      const std::string set_key = JoinAddress(set_addr);
      if (indexMaps.find(set_key) == indexMaps.end()) {
        VD_ASSIGN_OR_RETURN(FieldReadResult unused, readSet(set_addr, *chain[i]));
        (void)unused;
      }
      // Looked up again because readSet stores no index for a set that is missing or computed as a
      // whole.
      auto index = indexMaps.find(set_key);
      if (index == indexMaps.end()) return FieldReadResult{};  // the set is not configured
      auto pos = index->second.find(address[i + 1]);
      if (pos == index->second.end()) return FieldReadResult{};
      address[i + 1] = std::to_string(pos->second);
    }
  }

  const schema::Schema& schema = *chain.back();

  // A single value configured for a list that promotes it counts as its
  // element 0.
  if (!address.empty() && address.back() == "0" && chain.size() >= 2) {
    const schema::Schema& list = *chain[chain.size() - 2];
    if (list.Type == TypeList && list.PromoteSingle && IsPrimitive(schema.Type)) {
      const Address single(address.begin(), address.end() - 1);
      base::Result<FieldReadResult> r = readPrimitive(single, schema);
      // An error only means that the key holds no single value of this type; it is dropped and the
      // element is read at its own address below.
      if (r.ok()) return r;
    }
  }

  nestedConfigFieldReader nested_reader(this);
  switch (schema.Type) {
    case TypeBool:
    case TypeInt:
    case TypeFloat:
    case TypeString:
      return readPrimitive(address, schema);
    case TypeList:
      if (schema.PromoteSingle) {
        const schema::Schema* elem = schema.ElemSchema();
        if (elem == nullptr) Fatal("PromoteSingle list element must be a *schema.Schema");
        if (IsPrimitive(elem->Type)) {
          base::Result<FieldReadResult> r = readPrimitive(address, *elem);
          if (r.ok() && r->Exists) {
            // A lone value is wrapped to look like a list: 80 configured for a list of numbers
            // reads as {80}.
            FieldReadResult out;
            out.Value = base::ValueList{r->Value};
            out.Exists = r->Exists;
            out.Computed = r->Computed;
            return out;
          }
        }
      }
      return readListField(nested_reader, address, schema);
    case TypeMap:
      return readMap(address, schema);
    case TypeSet:
      return readSet(address, schema);
    case typeObject: {
      const schemaMap* fields = ObjectFields(schema);
      if (fields == nullptr) return FieldReadResult{};
      return readObjectField(nested_reader, address, *fields);
    }
    default:
      Fatal(base::Format("Unknown type: %s", String(schema.Type)));
  }
}

// The configured value wins, and the schema default is used only when the key is missing. A
// default is returned with Exists set, so callers cannot tell it from a configured value.
base::Result<FieldReadResult> ConfigFieldReader::readPrimitive(const Address& address,
                                                               const schema::Schema& schema) {
  const std::string k = JoinAddress(address);
  auto [raw, found] = config().Get(k);
  if (!found) {
    base::Result<base::Value> def = schema.DefaultValue();
    if (!def.ok()) {
      return base::Status::Error(base::Format("%s, error loading default: %s", k, def.status()));
    }
    if (def->is_absent()) return FieldReadResult{};
    raw = std::move(*def);
  }
  VD_ASSIGN_OR_RETURN(std::string text, WeakDecodeString(raw));
  const bool computed = config().IsComputed(k);
  VD_ASSIGN_OR_RETURN(base::Value value, stringToPrimitive(text, computed, schema));
  FieldReadResult out;
  out.Value = std::move(value);
  out.Exists = true;
  out.Computed = computed;
  return out;
}

// The raw value shows the shape as written, while Get gives the resolved values. A list of maps is
// merged in order and later elements win: [{a: 1, b: 2}, {b: 3}] reads as {a: 1, b: 3}.
base::Result<FieldReadResult> ConfigFieldReader::readMap(const Address& address,
                                                         const schema::Schema& schema) {
  const std::string k = JoinAddress(address);
  const records::ResourceConfig& c = config();
  auto [raw, raw_found] = c.GetRaw(k);
  if (!raw_found) {
    if (!c.Get(k).second) return FieldReadResult{};
    raw = base::Value("${INTERPOLATED}");  // only selects the interpolation branch
  }

  base::ValueMap result;
  bool computed = false;
  if (raw.is_string()) {
    // A map produced by interpolation: take the resolved value as a whole.
    auto [v, found] = c.Get(k);
    if (!IsMapKind(v)) {
      FieldReadResult out;
      out.Exists = true;
      out.Computed = true;
      return out;
    }
    if (v.is_map()) {
      result = v.AsMap();
    } else {
      for (const auto& [ik, iv] : v.AsStringMap()) result.emplace(ik, iv);
    }
  } else if (raw.is_list() || raw.is_map_list()) {
    const size_t n = raw.is_list() ? raw.AsList().size() : raw.AsMapList().size();
    for (size_t i = 0; i < n; ++i) {
      const base::Value elem = raw.is_list() ? raw.AsList()[i] : base::Value(raw.AsMapList()[i]);
      if (!IsMapKind(elem)) {
        return base::Status::Error(
            base::Format("%s: expected a map in the list, got %s", k, elem.TypeName()));
      }
      ForEachKey(elem, [&](const std::string& ik) {
        const std::string key = base::Format("%s.%d.%s", k, i, ik);
        if (c.IsComputed(key)) {
          computed = true;
          return false;  // leave this element; later ones are still read
        }
        result[ik] = c.Get(key).first;
        return true;
      });
    }
  } else if (IsMapKind(raw)) {
    ForEachKey(raw, [&](const std::string& ik) {
      const std::string key = base::Format("%s.%s", k, ik);
      if (c.IsComputed(key)) {
        computed = true;
        return false;
      }
      result[ik] = c.Get(key).first;
      return true;
    });
  } else {
    // A configured value of another kind (validation reports it as "should
    // be a map"); an error here, not a stop of the process.
    return base::Status::Error(base::Format("%s: unknown type: %#v", k, raw));
  }

  // A value that does not convert makes the whole map read as not existing; the conversion error
  // is not passed on.
  if (!mapValuesToPrimitive(&result, schema).ok()) return FieldReadResult{};
  FieldReadResult out;
  out.Exists = true;
  out.Computed = computed;
  // With a computed key the entries gathered so far are incomplete, so they are withheld.
  if (!computed) out.Value = std::move(result);
  return out;
}

base::Result<FieldReadResult> ConfigFieldReader::readSet(const Address& address,
                                                         const schema::Schema& schema) {
  const std::string k = JoinAddress(address);
  nestedConfigFieldReader nested_reader(this);
  VD_ASSIGN_OR_RETURN(FieldReadResult raw, readListField(nested_reader, address, schema));

  FieldReadResult out;
  // Set before the early returns, so a missing or computed set still carries the schema's zero
  // value. The set pointer below points into out.Value, which must not be reassigned while
  // elements are added.
  out.Value = schema.ZeroValue();
  if (!raw.Exists) return out;
  if (raw.Computed) {
    out.Exists = true;
    out.Computed = true;
    return out;
  }
  Set* set = out.Value.As<Set>();
  std::map<std::string, int64_t> index;
  const base::ValueList& elems = raw.Value.AsList();
  for (size_t i = 0; i < elems.size(); ++i) {
    const bool computed = hasComputedSubKeys(base::Format("%s.%d", k, i), schema);
    const std::string code = set->add(elems[i], computed);
    index[code] = static_cast<int64_t>(i);  // a repeated code points at the later element
  }
  // Replaces the whole index, so codes from an earlier read of this set do not linger.
  indexMaps[k] = std::move(index);
  out.Exists = true;
  return out;
}

// Searches the fields of a block element depth first and stops at the first computed one. Elements
// that are not a Resource have no fields, so the answer for them is false.
bool ConfigFieldReader::hasComputedSubKeys(const std::string& key,
                                           const schema::Schema& schema) const {
  const Resource* r = schema.ElemResource();
  if (r == nullptr) return false;
  for (const auto& [name, field] : r->Schema) {
    const std::string sub = key + "." + name;
    if (config().IsComputed(sub) || hasComputedSubKeys(sub, *field)) return true;
  }
  return false;
}

}  // namespace schema
