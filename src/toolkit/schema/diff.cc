#include "toolkit/schema/diff.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/format.h"
#include "toolkit/schema/resource.h"
#include "toolkit/schema/resource_data.h"
#include "toolkit/schema/set.h"

namespace schema {
namespace {

using records::ResourceAttrDiff;

std::shared_ptr<ResourceAttrDiff> Entry(std::string old_value, std::string new_value) {
  auto e = std::make_shared<ResourceAttrDiff>();
  e->Old = std::move(old_value);
  e->New = std::move(new_value);
  return e;
}

// Stores `e` under `k`. Keys mostly come in ascending order (the elements
// of a set by code, the fields of an element by name), so the end of the
// map is tried first.
void Put(AttrDiffs& out, const std::string& k, std::shared_ptr<ResourceAttrDiff> e) {
  if (out.empty() || out.rbegin()->first < k) {
    out.emplace_hint(out.end(), k, std::move(e));
  } else {
    out[k] = std::move(e);
  }
}

// The schema that count keys ("#", "%") of a collection are finished under.
Schema CountSchema(const Schema& collection, bool computed) {
  Schema s;
  s.type = kTypeInt;
  s.computed = computed;
  s.force_new = collection.force_new;
  return s;
}

// The collection's element schema with the collection's force_new, so that
// replacing an element replaces the object when the collection says so.
std::shared_ptr<const Schema> ElemWithForceNew(const Schema& collection) {
  const Schema* elem = collection.ElemSchema();
  if (elem == nullptr) return nullptr;
  auto copy = std::make_shared<Schema>(*elem);
  copy->force_new = collection.force_new;
  return copy;
}

base::Status UnknownElem(const std::string& k) {
  return base::Status::Error(base::Format("%s: unknown element type (internal)", k));
}

// Diffs the element at `prefix` (a list position or set code) of a
// collection whose Elem is a block or a schema.
base::Status DiffElement(const std::string& prefix, const Schema& collection,
                         const Schema* elem_copy, AttrDiffs& out, ResourceData& data, bool all) {
  if (const Resource* r = collection.ElemResource()) {
    std::string key = prefix + ".";
    const size_t stem = key.size();
    for (const auto& [name, attr] : r->schema) {
      key.resize(stem);
      key += name;
      VD_RETURN_IF_ERROR(DiffAttribute(key, *attr, out, data, all));
    }
    return base::Status::OK();
  }
  if (elem_copy != nullptr) return DiffAttribute(prefix, *elem_copy, out, data, all);
  return UnknownElem(prefix.substr(0, prefix.rfind('.')));
}

base::Status DiffString(const std::string& k, const Schema& schema, AttrDiffs& out,
                        ResourceData& data, bool all) {
  ResourceData::DiffChange c = data.DiffChangeAt(k);
  base::Value o = std::move(c.old_value);
  base::Value n = std::move(c.new_value);
  base::Value original_n;
  if (schema.state_func && !n.is_absent()) {
    original_n = n;
    n = base::Value(schema.state_func(original_n));
  }
  // The new text: of the zero value when the value is removed.
  const base::Value zero = n.is_absent() && !o.is_absent() ? Zero(schema.type) : base::Value();
  const base::Value& n_raw = zero.is_absent() ? n : zero;

  base::Result<std::string> os = WeakDecodeString(o);
  if (!os.ok()) return base::Status::Error(base::Format("%s: %s", k, os.status()));
  base::Result<std::string> ns = WeakDecodeString(n_raw);
  if (!ns.ok()) return base::Status::Error(base::Format("%s: %s", k, ns.status()));

  // A value not yet known is never "unchanged", even when its placeholder
  // reads like the stored text (an integer not yet known reads as 0): the
  // plan must say it is computed, or the diff at apply time cannot match it.
  if (*os == *ns && !all && !c.computed) {
    // Unchanged: an entry only for an object still to be created whose
    // value is computed.
    if (!os->empty() || !data.Id().empty()) return base::Status::OK();
    if (!schema.computed && !c.computed) return base::Status::OK();
  }
  const bool removed = !o.is_absent() && n.is_absent();
  if (removed && schema.computed) return base::Status::OK();

  auto e = Entry(std::move(*os), std::move(*ns));
  e->NewExtra = std::move(original_n);
  e->NewRemoved = removed;
  e->NewComputed = c.computed;
  Put(out, k, FinalizeDiff(schema, std::move(e)));
  return base::Status::OK();
}

// A list value as a list: absent is empty, a Set gives its elements.
base::ValueList AsList(const base::Value& v) {
  if (v.is_list()) return v.AsList();
  if (const Set* s = v.As<Set>()) return s->List();
  if (v.is_map_list()) {
    base::ValueList l;
    for (const auto& m : v.AsMapList()) l.emplace_back(m);
    return l;
  }
  return {};
}

base::Status DiffList(const std::string& k, const Schema& schema, AttrDiffs& out,
                      ResourceData& data, bool all) {
  ResourceData::DiffChange c = data.DiffChangeAt(k);
  const bool computed_list = c.computed;
  if (computed_list) c.new_value = base::Value();
  const bool n_set = !c.new_value.is_absent();
  if (!c.old_value.is_absent() && !n_set && !computed_list && schema.computed) {
    return base::Status::OK();
  }
  const base::ValueList o = AsList(c.old_value);
  const base::ValueList n = AsList(c.new_value);
  if (!all && n_set && o == n) return base::Status::OK();

  const size_t old_len = o.size();
  const size_t new_len = n.size();
  const std::string old_str = std::to_string(old_len);
  if (computed_list) {
    auto e = Entry(old_str, "");
    e->NewComputed = true;
    e->RequiresNew = schema.force_new;
    out[k + ".#"] = std::move(e);
    return base::Status::OK();
  }

  const bool computed = old_len == 0 && new_len == 0 && schema.computed;
  if (old_len != new_len || computed || all) {
    Schema count = CountSchema(schema, schema.computed);
    out[k + ".#"] = computed ? FinalizeDiff(count, Entry("", ""))
                             : FinalizeDiff(count, Entry(old_str, std::to_string(new_len)));
  }

  const std::shared_ptr<const Schema> elem = ElemWithForceNew(schema);
  if (elem == nullptr && schema.ElemResource() == nullptr) {
    return old_len == 0 && new_len == 0 ? base::Status::OK() : UnknownElem(k);
  }
  const size_t max_len = std::max(old_len, new_len);
  for (size_t i = 0; i < max_len; ++i) {
    VD_RETURN_IF_ERROR(
        DiffElement(k + "." + std::to_string(i), schema, elem.get(), out, data, all));
  }
  return base::Status::OK();
}

// A map value as texts; absent is empty.
base::Result<base::StringMap> AsTextMap(const std::string& k, const base::Value& v) {
  base::StringMap out;
  if (v.is_absent()) return out;
  if (v.is_string_map()) return v.AsStringMap();
  if (!v.is_map()) {
    return base::Status::Error(
        base::Format("%s: '' expected a map, got unconvertible type '%s'", k, v.TypeName()));
  }
  for (const auto& [key, value] : v.AsMap()) {
    base::Result<std::string> s = WeakDecodeString(value);
    if (!s.ok()) return base::Status::Error(base::Format("%s: %s", k, s.status()));
    out.emplace(key, std::move(*s));
  }
  return out;
}

base::Status DiffMap(const std::string& k, const Schema& schema, AttrDiffs& out, ResourceData& data,
                     bool all) {
  ResourceData::DiffChange c = data.DiffChangeAt(k);
  const bool n_computed = c.computed;
  VD_ASSIGN_OR_RETURN(base::StringMap state_map, AsTextMap(k, c.old_value));
  VD_ASSIGN_OR_RETURN(base::StringMap config_map, AsTextMap(k, c.new_value));
  state_map.erase("%");
  config_map.erase("%");

  const size_t old_len = state_map.size();
  const size_t new_len = config_map.size();
  bool changed = old_len != new_len;
  if (old_len != 0 && new_len == 0 && schema.computed) changed = false;
  const bool computed = old_len == 0 && new_len == 0 && schema.computed && c.old_value.is_absent();
  if (changed || computed || n_computed) {
    Schema count = CountSchema(schema, schema.computed || n_computed);
    out[k + ".%"] =
        computed || n_computed
            ? FinalizeDiff(count, Entry("", ""))
            : FinalizeDiff(count, Entry(std::to_string(old_len), std::to_string(new_len)));
  }
  if (c.new_value.is_absent() && schema.computed) return base::Status::OK();

  for (auto& [key, value] : config_map) {
    auto old_it = state_map.find(key);
    std::string old_value;
    const bool had = old_it != state_map.end();
    if (had) {
      old_value = std::move(old_it->second);
      state_map.erase(old_it);
    }
    if (had && old_value == value && !all) continue;
    out[k + "." + key] = FinalizeDiff(schema, Entry(std::move(old_value), value));
  }
  for (auto& [key, value] : state_map) {
    auto e = Entry(std::move(value), "");
    e->NewRemoved = true;
    out[k + "." + key] = FinalizeDiff(schema, std::move(e));
  }
  return base::Status::OK();
}

// A set value as a Set; absent (or anything that is no set) is the empty
// set (`empty`).
const Set& AsSet(const base::Value& v, const Set& empty) {
  const Set* s = v.As<Set>();
  return s != nullptr ? *s : empty;
}

// Whether the two sets hold the same codes (elements are not compared).
bool SameCodes(const Set& a, const Set& b) {
  const auto& am = a.Members();
  const auto& bm = b.Members();
  return am.size() == bm.size() &&
         std::equal(am.begin(), am.end(), bm.begin(),
                    [](const auto& x, const auto& y) { return x.first == y.first; });
}

// Whether the elements of `collection` hold only primitives (or are one).
bool FlatElements(const Schema& collection) {
  const Resource* block = collection.ElemResource();
  if (block == nullptr) return true;
  return std::all_of(block->schema.begin(), block->schema.end(),
                     [](const auto& field) { return IsPrimitive(field.second->type); });
}

// The diff of a set whose codes stay the same. An element may still differ
// in a field outside its hash, such as a colour next to the names its code
// is made of: each element is diffed field by field into `changed`, so only
// what changed is planned. The element stays, so a field it no longer
// configures is planned as its zero value rather than as a removed key. No
// other element is named and nothing is counted or removed: from such a
// diff the diff reader takes the elements it does not name from the state,
// so the new set is still read whole.
base::Status DiffSetInPlace(const std::string& k, const Schema& schema, const Set& n,
                            AttrDiffs& changed, ResourceData& data) {
  const std::shared_ptr<const Schema> elem = ElemWithForceNew(schema);
  const Resource* block = schema.ElemResource();
  if (elem == nullptr && block == nullptr) {
    return n.Len() == 0 ? base::Status::OK() : UnknownElem(k);
  }
  std::string prefix = k + ".";
  const size_t stem = prefix.size();
  for (const auto& [code, unused] : n.Members()) {
    prefix.resize(stem);
    prefix += code;
    VD_RETURN_IF_ERROR(DiffElement(prefix, schema, elem.get(), changed, data, false));
    if (block == nullptr) continue;
    for (const auto& [name, attr] : block->schema) {
      auto it = changed.find(prefix + "." + name);
      if (it == changed.end() || it->second == nullptr || !it->second->NewRemoved) continue;
      it->second->NewRemoved = false;
      it->second->Sensitive = attr->sensitive;  // finishing stops early for a removal
    }
  }
  std::erase_if(changed, [](const auto& kv) { return kv.second == nullptr; });
  return base::Status::OK();
}

base::Status DiffSet(const std::string& k, const Schema& schema, AttrDiffs& out, ResourceData& data,
                     bool all) {
  ResourceData::DiffChange c = data.DiffChangeAt(k);
  const bool computed_set = c.computed;
  if (computed_set) c.new_value = base::Value();
  const bool n_set = !c.new_value.is_absent();
  if (!c.old_value.is_absent() && !n_set && !computed_set && schema.computed) {
    return base::Status::OK();
  }
  // No element is added to the empty set, so it needs no hash function.
  const Set empty;
  const Set& o = AsSet(c.old_value, empty);
  const Set& n = AsSet(c.new_value, empty);
  if (!all && n_set && SameCodes(o, n)) {
    AttrDiffs changed;
    VD_RETURN_IF_ERROR(DiffSetInPlace(k, schema, n, changed, data));
    if (changed.empty()) return base::Status::OK();
    if (FlatElements(schema)) {
      for (auto& [key, e] : changed) Put(out, key, std::move(e));
      return base::Status::OK();
    }
    // A nested collection may drop keys inside an element that stays, which
    // only a whole listing can say: the set is diffed as for any other change.
  }

  const int old_len = o.Len();
  const int new_len = n.Len();
  if (computed_set || (schema.computed && !n_set)) {
    auto [count, has_count] = data.GetOk(k + ".#");
    std::string old_count;
    if (has_count) {
      base::Result<std::string> s = WeakDecodeString(count);
      if (s.ok()) old_count = std::move(*s);
    }
    auto e = Entry(std::move(old_count), "");
    e->NewComputed = true;
    out[k + ".#"] = FinalizeDiff(CountSchema(schema, schema.computed), std::move(e));
    return base::Status::OK();
  }
  if (old_len != new_len || all) {
    out[k + ".#"] = FinalizeDiff(CountSchema(schema, schema.computed),
                                 Entry(std::to_string(old_len), std::to_string(new_len)));
  }

  // The removed elements' codes, then all of the new set's.
  std::vector<const std::string*> codes;
  codes.reserve(o.Members().size() + n.Members().size());
  auto in_n = n.Members().begin();  // both are in code order: one pass over each
  for (const auto& [code, unused] : o.Members()) {
    while (in_n != n.Members().end() && in_n->first < code) ++in_n;
    if (in_n == n.Members().end() || in_n->first != code) codes.push_back(&code);
  }
  for (const auto& [code, unused] : n.Members()) codes.push_back(&code);
  if (codes.empty()) return base::Status::OK();
  const std::shared_ptr<const Schema> elem = ElemWithForceNew(schema);
  if (elem == nullptr && schema.ElemResource() == nullptr) return UnknownElem(k);
  std::string prefix = k + ".";
  const size_t stem = prefix.size();
  for (const std::string* code : codes) {
    prefix.resize(stem);
    prefix += *code;
    // Elements of sets are always diffed whole.
    VD_RETURN_IF_ERROR(DiffElement(prefix, schema, elem.get(), out, data, true));
  }
  return base::Status::OK();
}

// Keeps the entries of `result` and turns them into the replacement plan's
// entries of `fresh`, the diff of the same configuration against no state.
void MergeReplacement(const records::InstanceState* state, AttrDiffs& result, AttrDiffs& fresh) {
  for (auto& [key, e] : fresh) {
    if (e == nullptr) continue;
    e->RequiresNew = false;
    if (state != nullptr) {
      e->Old.clear();
      if (state->Attributes) {
        auto it = state->Attributes->find(key);
        if (it != state->Attributes->end()) e->Old = it->second;
      }
    }
  }
  for (auto& [key, e] : result) {
    if (e == nullptr) continue;
    auto it = fresh.find(key);
    // A dropped entry in the fresh diff counts as none (the planned entry
    // is kept), so that RequiresNew always has an entry to land on.
    std::shared_ptr<ResourceAttrDiff> taken =
        it != fresh.end() && it->second != nullptr ? it->second : e;
    if (e->RequiresNew) taken->RequiresNew = true;
    fresh[key] = std::move(taken);
  }
}

base::Status DiffAll(const SchemaMap& m, AttrDiffs& out, ResourceData& data) {
  for (const auto& [name, s] : m) VD_RETURN_IF_ERROR(DiffAttribute(name, *s, out, data, false));
  return base::Status::OK();
}

bool AnyRequiresNew(const AttrDiffs& attrs) {
  return std::any_of(attrs.begin(), attrs.end(),
                     [](const auto& kv) { return kv.second != nullptr && kv.second->RequiresNew; });
}

base::Result<std::unique_ptr<records::InstanceDiff>> DiffGuarded(
    const SchemaMap& m, const records::InstanceState* state,
    const records::ResourceConfig* config) {
  // An absent configuration reads as an empty one.
  const records::ResourceConfig empty;
  if (config == nullptr) config = &empty;
  const bool tainted = state != nullptr && state->Tainted;
  AttrDiffs result;
  {
    ResourceData data(&m, Borrow(state), Borrow(config), nullptr);
    VD_RETURN_IF_ERROR(DiffAll(m, result, data));
    VD_RETURN_IF_ERROR(data.Err());
  }
  // Without a state the diff already is the new object's: the pass below
  // would compute the same entries again and keep them as they are.
  if (tainted || (state != nullptr && AnyRequiresNew(result))) {
    // The same configuration against no state: every old value absent and
    // no ID, as for a new object.
    AttrDiffs fresh;
    ResourceData data(&m, nullptr, Borrow(config), nullptr);
    VD_RETURN_IF_ERROR(DiffAll(m, fresh, data));
    VD_RETURN_IF_ERROR(data.Err());
    MergeReplacement(state, result, fresh);
    result = std::move(fresh);
  }
  std::erase_if(result, [](const auto& kv) { return kv.second == nullptr; });

  auto d = std::make_unique<records::InstanceDiff>();
  d->DestroyTainted = tainted;
  d->Attributes = std::move(result);
  if (d->Empty()) return std::unique_ptr<records::InstanceDiff>();
  return d;
}

base::Status DiffByType(const std::string& k, const Schema& schema, AttrDiffs& out,
                        ResourceData& data, bool all) {
  switch (schema.type) {
    case kTypeBool:
    case kTypeInt:
    case kTypeFloat:
    case kTypeString:
      return DiffString(k, schema, out, data, all);
    case kTypeList:
      return DiffList(k, schema, out, data, all);
    case kTypeMap:
      return DiffMap(k, schema, out, data, all);
    case kTypeSet:
      return DiffSet(k, schema, out, data, all);
    default:
      return base::Status::Error(base::Format("%s: unknown type %#v", k, String(schema.type)));
  }
}

}  // namespace

std::shared_ptr<ResourceAttrDiff> FinalizeDiff(const Schema& schema,
                                               std::shared_ptr<ResourceAttrDiff> e) {
  if (e == nullptr) return e;
  if (schema.type == kTypeBool) {
    for (std::string* s : {&e->Old, &e->New}) {
      if (*s == "0") *s = "false";
      if (*s == "1") *s = "true";
    }
  }
  if (schema.computed && !e->NewRemoved && e->New.empty()) e->NewComputed = true;
  if (schema.force_new) e->RequiresNew = e->Old != e->New || e->NewComputed;
  if (e->NewRemoved) return e;
  if (schema.computed) {
    if (!e->Old.empty() && e->New.empty()) return nullptr;
    if (e->New.empty() && !e->NewComputed) e->NewComputed = true;
  }
  if (schema.sensitive) e->Sensitive = true;
  return e;
}

base::Status DiffAttribute(const std::string& k, const Schema& schema, AttrDiffs& out,
                           ResourceData& data, bool all) {
  // Without a suppress function every entry lands in `out` as it is made;
  // with one, the entries are collected first and filtered.
  if (!schema.diff_suppress_func) return DiffByType(k, schema, out, data, all);
  AttrDiffs collected;
  base::Status err = DiffByType(k, schema, collected, data, all);
  for (auto& [key, e] : collected) {
    if (schema.diff_suppress_func && e != nullptr &&
        schema.diff_suppress_func(key, e->Old, e->New, &data)) {
      continue;
    }
    out[key] = std::move(e);
  }
  return err;
}

base::Result<std::unique_ptr<records::InstanceDiff>> Diff(const SchemaMap& m,
                                                          const records::InstanceState* state,
                                                          const records::ResourceConfig* config) {
  try {
    return DiffGuarded(m, state, config);
  } catch (const ReadAbort& abort) {
    return abort.error();
  } catch (const std::exception& e) {
    return UnexpectedFailure(e);
  }
}

}  // namespace schema
