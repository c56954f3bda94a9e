#include "toolkit/schema/field_reader_config.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/format.h"
#include "toolkit/schema/resource.h"
#include "toolkit/schema/set.h"

namespace schema {
namespace {

bool IsMapKind(const base::Value& v) { return v.is_map() || v.is_string_map(); }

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

// A set element segment follows a set in `address` (not its count).
bool HasSetElement(const Address& address, const SchemaChain& chain) {
  for (size_t i = 0; i + 1 < chain.size() && i + 1 < address.size(); ++i) {
    if (chain[i].type == kTypeSet && address[i + 1] != "#") return true;
  }
  return false;
}

// The most common lookups, taken without the general walk of
// ResourceConfig::get (which splits the joined key again and allocates).
// Grammar of what is taken here: the value of the top-level field, then per
// segment an entry of a map or an element of a list (a canonical decimal
// position within it). A map entry missing at the first or the last segment
// is not found, as in the general walk; anything else (an entry missing in
// between, a map of texts, a key with a dot, "#", another form of number)
// is unsure, and the caller asks ResourceConfig::get, which answers every key.
enum class Direct { kFound, kNotFound, kUnsure };

Direct DirectLookup(const base::ValueMap& root, const Address& address, const base::Value** out) {
  const base::ValueMap* map = &root;  // exactly one of map and value is set
  const base::Value* value = nullptr;
  for (size_t i = 0; i < address.size(); ++i) {
    const std::string& part = address[i];
    if (part.find('.') != std::string::npos) return Direct::kUnsure;
    if (value != nullptr && value->is_map()) {
      map = &value->AsMap();
      value = nullptr;
    }
    if (map != nullptr) {
      auto it = map->find(part);
      if (it == map->end()) {
        return i == 0 || i + 1 == address.size() ? Direct::kNotFound : Direct::kUnsure;
      }
      value = &it->second;
      map = nullptr;
      continue;
    }
    const bool list = value->is_list();
    if (!list && !value->is_map_list()) return Direct::kUnsure;
    const bool canonical = !part.empty() && part.size() <= 9 &&
                           std::all_of(part.begin(), part.end(),
                                       [](unsigned char ch) { return std::isdigit(ch) != 0; }) &&
                           (part[0] != '0' || part.size() == 1);
    if (!canonical) return Direct::kUnsure;
    size_t at = 0;
    for (unsigned char ch : part) at = at * 10 + (ch - '0');
    if (list) {
      if (at >= value->AsList().size()) return Direct::kUnsure;
      value = &value->AsList()[at];
    } else {
      if (at >= value->AsMapList().size()) return Direct::kUnsure;
      map = &value->AsMapList()[at];
      value = nullptr;
    }
  }
  if (value == nullptr) return Direct::kUnsure;  // the walk ends on a map of a list of maps
  *out = value;
  return Direct::kFound;
}

// ResourceConfig::get(JoinAddress(address), root); `key` gives that join
// when the general walk needs it.
template <class Key>
records::Found Lookup(const std::optional<base::ValueMap>& root, const Address& address,
                      Key&& key) {
  if (root) {
    const base::Value* v = nullptr;
    switch (DirectLookup(*root, address, &v)) {
      case Direct::kFound:
        return {*v, true};
      case Direct::kNotFound:
        return {base::Value(), false};
      case Direct::kUnsure:
        break;
    }
  }
  return records::ResourceConfig::GetIn(key(), root);
}

// StringToPrimitive(WeakDecodeString(raw), computed, schema) for the
// configured kinds that convert without a text in between; false for the
// others.
bool DirectPrimitive(base::Value& raw, bool computed, const schema::Schema& schema,
                     base::Value* out) {
  switch (schema.type) {
    case kTypeString:
      if (!raw.is_string()) return false;
      *out = std::move(raw);
      return true;
    case kTypeInt:
      if (!raw.is_int() || base::IsUnsignedTag(raw.num_tag())) return false;
      *out = computed ? base::Value() : base::Value(raw.AsInt());
      return true;
    case kTypeBool:
      if (!raw.is_bool()) return false;
      *out = computed ? base::Value() : base::Value(raw.AsBool());
      return true;
    case kTypeFloat: {
      // The text of a finite float is its shortest form, which parses back
      // to the same number; other floats take the way through the text.
      if (!raw.is_float()) return false;
      const double d = raw.AsFloat();
      if (!std::isfinite(d) || (d == 0 && std::signbit(d))) return false;
      *out = computed ? base::Value() : base::Value(d);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

const records::ResourceConfig& ConfigFieldReader::config() const {
  static const records::ResourceConfig kEmpty;
  return config_ != nullptr ? *config_ : kEmpty;
}

base::Result<FieldReadResult> ConfigFieldReader::ReadField(const Address& address) {
  SchemaChain chain;
  if (!ResolveAddress(address, *schema_, &chain)) return FieldReadResult{};
  return ReadResolvedField(address, chain);
}

base::Result<FieldReadResult> ConfigFieldReader::ReadResolvedField(const Address& address,
                                                                   const SchemaChain& chain) {
  if (!HasSetElement(address, chain)) return ReadResolved(address, chain);
  // The translated address lives in the reader's scratch, unless a read
  // through it is under way (a set read for a first translation).
  Address local;
  const bool scratch = !translating_;
  Address& translated = scratch ? translate_scratch_ : local;
  translated = address;
  translating_ = true;
  base::Result<bool> found = Translate(translated, chain);
  base::Result<FieldReadResult> out =
      !found.ok() ? base::Result<FieldReadResult>(found.status())
                  : (*found ? ReadResolved(translated, chain) : FieldReadResult{});
  if (scratch) translating_ = false;
  return out;
}

base::Result<FieldReadResult> ConfigFieldReader::ReadFieldTranslating(Address* address) {
  SchemaChain chain;
  if (!ResolveAddress(*address, *schema_, &chain)) return FieldReadResult{};
  VD_ASSIGN_OR_RETURN(bool found, Translate(*address, chain));
  if (!found) return FieldReadResult{};
  return ReadResolved(*address, chain);
}

base::Result<FieldReadResult> NestedConfigFieldReader::ReadField(const Address& address) {
  SchemaChain chain;
  if (!ResolveAddress(address, *reader_->schema_, &chain)) return FieldReadResult{};
  return reader_->ReadResolved(address, chain);
}

base::Result<FieldReadResult> NestedConfigFieldReader::ReadResolvedField(const Address& address,
                                                                         const SchemaChain& chain) {
  return reader_->ReadResolved(address, chain);
}

base::Result<bool> ConfigFieldReader::Translate(Address& address, const SchemaChain& chain) {
  // Set codes to configuration positions, outermost set first.
  for (size_t i = 0; i + 1 < chain.size() && i + 1 < address.size(); ++i) {
    if (chain[i].type != kTypeSet || address[i + 1] == "#") continue;
    auto set_addr = [&] {
      return Address(address.begin(), address.begin() + static_cast<ptrdiff_t>(i) + 1);
    };
    // A top-level set (the usual case) is found by its name, without a key.
    const std::string nested_key = i == 0 ? std::string() : JoinAddress(set_addr());
    const std::string_view key = i == 0 ? std::string_view(address[0]) : nested_key;
    auto index = index_maps_.find(key);
    if (index == index_maps_.end()) {
      VD_ASSIGN_OR_RETURN(FieldReadResult unused, ReadSet(set_addr(), chain[i].declared()));
      (void)unused;
      index = index_maps_.find(key);
      if (index == index_maps_.end()) return false;  // the set is not configured
    }
    auto pos = index->second.find(address[i + 1]);
    if (pos == index->second.end()) return false;
    address[i + 1] = std::to_string(pos->second);
  }
  return true;
}

base::Result<FieldReadResult> ConfigFieldReader::ReadResolved(const Address& address,
                                                              const SchemaChain& chain) {
  const SchemaChain::Link& step = chain.back();

  // A single value configured for a list that promotes it counts as its
  // element 0.
  if (!address.empty() && address.back() == "0" && chain.size() >= 2) {
    const SchemaChain::Link& list = chain[chain.size() - 2];
    if (list.type == kTypeList && list.declared().promote_single && IsPrimitive(step.type)) {
      const Address single(address.begin(), address.end() - 1);
      base::Result<FieldReadResult> r = ReadPrimitive(single, step.declared());
      if (r.ok()) return r;
    }
  }

  // A list that promotes a single value may be configured as that value.
  if (step.type == kTypeList && step.declared().promote_single) {
    const schema::Schema* elem = step.declared().ElemSchema();
    if (elem == nullptr) Fatal("PromoteSingle list element must be a *schema.Schema");
    if (IsPrimitive(elem->type)) {
      base::Result<FieldReadResult> r = ReadPrimitive(address, *elem);
      if (r.ok() && r->exists) {
        FieldReadResult out;
        out.value = base::ValueList{r->value};
        out.exists = r->exists;
        out.computed = r->computed;
        return out;
      }
    }
  }
  NestedConfigFieldReader nested_reader(this);
  return ReadStep(*this, nested_reader, address, chain, UnknownTypeText::kName);
}

bool ConfigFieldReader::KnownBelow(std::string_view top) {
  auto it = known_below_.find(top);
  if (it != known_below_.end()) return it->second;
  // A lookup below `top` starts in the value found under it and stays inside
  // that value unless it is a text; so without an unknown value in it, no
  // key below is computed. (A name with a dot would be split differently.)
  bool known = false;
  const std::optional<base::ValueMap>& root = config().Config;
  if (root && top.find('.') == std::string_view::npos) {
    auto v = root->find(top);
    known = v != root->end() && !v->second.is_string() && !config().IsComputed(top);
  }
  known_below_.emplace(top, known);
  return known;
}

bool ConfigFieldReader::IsComputedBelow(std::string_view top, const std::string& key) {
  return !KnownBelow(top) && config().IsComputed(key);
}

base::Result<FieldReadResult> ConfigFieldReader::ReadPrimitive(const Address& address,
                                                               const schema::Schema& schema) {
  // The joined key is made only when a lookup or a message needs it.
  std::string joined;
  auto k = [&]() -> const std::string& {
    if (joined.empty() && !address.empty()) joined = JoinAddress(address);
    return joined;
  };
  const records::ResourceConfig& c = config();
  const bool computed = address.size() >= 2 ? !KnownBelow(address[0]) && c.IsComputed(k())
                                            : c.IsComputed(k());
  // As c.Get(k), without asking IsComputed again.
  auto [raw, found] = Lookup(computed ? c.Raw : c.Config, address, k);
  if (!found) {
    base::Result<base::Value> def = schema.DefaultValue();
    if (!def.ok()) {
      return base::Status::Error(base::Format("%s, error loading default: %s", k(), def.status()));
    }
    if (def->is_absent()) return FieldReadResult{};
    raw = std::move(*def);
  }
  FieldReadResult out;
  if (!DirectPrimitive(raw, computed, schema, &out.value)) {
    VD_ASSIGN_OR_RETURN(std::string text, WeakDecodeString(raw));
    VD_ASSIGN_OR_RETURN(out.value, StringToPrimitive(text, computed, schema));
  }
  out.exists = true;
  out.computed = computed;
  return out;
}

base::Result<FieldReadResult> ConfigFieldReader::ReadMap(const Address& address,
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
      out.exists = true;
      out.computed = true;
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
        if (IsComputedBelow(address[0], key)) {
          computed = true;
          return false;  // leave this element; later ones are still read
        }
        result[ik] = records::ResourceConfig::GetIn(key, c.Config).first;  // not computed
        return true;
      });
    }
  } else if (IsMapKind(raw)) {
    ForEachKey(raw, [&](const std::string& ik) {
      const std::string key = base::Format("%s.%s", k, ik);
      if (IsComputedBelow(address[0], key)) {
        computed = true;
        return false;
      }
      result[ik] = records::ResourceConfig::GetIn(key, c.Config).first;  // not computed
      return true;
    });
  } else {
    // A configured value of another kind (validation reports it as "should
    // be a map"); an error here, not a stop of the process.
    return base::Status::Error(base::Format("%s: unknown type: %#v", k, raw));
  }

  if (!MapValuesToPrimitive(&result, schema).ok()) return FieldReadResult{};
  FieldReadResult out;
  out.exists = true;
  out.computed = computed;
  if (!computed) out.value = std::move(result);
  return out;
}

base::Result<FieldReadResult> ConfigFieldReader::ReadSet(const Address& address,
                                                         const schema::Schema& schema) {
  const std::string k = JoinAddress(address);
  NestedConfigFieldReader nested_reader(this);
  // Resolved once here, so that the elements are not resolved one by one.
  SchemaChain chain;
  const bool resolved = ResolveAddress(address, *schema_, &chain);
  VD_ASSIGN_OR_RETURN(FieldReadResult raw, ReadListField(nested_reader, address, schema,
                                                         resolved ? &chain : nullptr));

  FieldReadResult out;
  out.value = schema.ZeroValue();
  if (!raw.exists) return out;
  if (raw.computed) {
    out.exists = true;
    out.computed = true;
    return out;
  }
  Set* set = out.value.As<Set>();
  std::unordered_map<std::string, int64_t> index;
  base::ValueList& elems = raw.value.AsList();
  index.reserve(elems.size());
  // Keys below an element are all below the set's top-level field.
  const bool known = KnownBelow(address[0]);
  for (size_t i = 0; i < elems.size(); ++i) {
    const bool computed = !known && HasComputedSubKeys(base::Format("%s.%d", k, i), schema);
    std::string code = set->Insert(std::move(elems[i]), computed);
    index[std::move(code)] = static_cast<int64_t>(i);  // a repeated code points at the later one
  }
  index_maps_[k] = std::move(index);
  out.exists = true;
  return out;
}

bool ConfigFieldReader::HasComputedSubKeys(const std::string& key,
                                           const schema::Schema& schema) const {
  const Resource* r = schema.ElemResource();
  if (r == nullptr) return false;
  for (const auto& [name, field] : r->schema) {
    const std::string sub = key + "." + name;
    if (config().IsComputed(sub) || HasComputedSubKeys(sub, *field)) return true;
  }
  return false;
}

}  // namespace schema
