// Address resolution and the reading steps shared by all readers.
#include "toolkit/schema/field_reader.h"

#include <algorithm>

#include "base/format.h"
#include "base/numbers.h"
#include "toolkit/schema/resource.h"

namespace schema {
namespace {

using SchemaPtr = std::shared_ptr<const Schema>;

// Each call builds a new record schema around `fields`, so two results for the same block are
// equal in content but are different objects.
SchemaPtr ObjectOver(SchemaElem fields) {
  auto s = std::make_shared<Schema>();
  s->type = kTypeObject;
  s->elem = std::move(fields);
  return s;
}

SchemaPtr MakeSynthetic(ValueType t) {
  auto s = std::make_shared<Schema>();
  s->type = t;
  return s;
}

// One shared, immutable synthetic schema per type of the enumeration.
constexpr int kSyntheticTypes = kTypeObject + 1;
// Links store the address of a shared pointer, so the table is filled completely before an entry's
// address is given out and is never freed; such addresses stay valid to the end of the process. A
// type outside the enumeration gives null.
const SchemaPtr* SyntheticConstant(ValueType t) {
  static const auto* const table = [] {
    auto* all = new std::vector<SchemaPtr>();
    for (int i = 0; i < kSyntheticTypes; ++i) all->push_back(MakeSynthetic(ValueType(i)));
    return all;
  }();
  if (t < 0 || t >= kSyntheticTypes) return nullptr;
  return &(*table)[static_cast<size_t>(t)];
}

}  // namespace

// Types of the enumeration share the constant; another value gets a schema of its own on each
// call, so the result is never null.
std::shared_ptr<const Schema> SyntheticSchema(ValueType t) {
  const SchemaPtr* constant = SyntheticConstant(t);
  return constant != nullptr ? *constant : MakeSynthetic(t);
}

// At most one of the three sources is used, in this order. Null means the link has no fields to
// look up, and callers must check for it.
const SchemaMap* SchemaChain::Link::fields() const {
  if (block != nullptr) return &(*block)->schema;
  if (top != nullptr) return top;
  return schema != nullptr ? ObjectFields(**schema) : nullptr;
}

// A link only borrows from the schema tree; this gives a schema that can be kept. Block and top
// links are wrapped in a new record schema. A link that carries nothing but a type, as
// SyntheticLink makes for a type outside the enumeration, gets a new schema of that type. A result
// for the top record must not outlive the caller's map.
std::shared_ptr<const Schema> SchemaChain::Link::owned() const {
  if (schema != nullptr) return *schema;
  if (block != nullptr) return ObjectOver(*block);
  if (top != nullptr) {
    // The record holds the caller's map without owning it, as the chain.
    return ObjectOver(std::shared_ptr<const SchemaMap>(std::shared_ptr<void>(), top));
  }
  return MakeSynthetic(type);
}

// The inline array fills first and later links go to spill_, while size_ counts both; a short
// chain thus needs no allocation.
void SchemaChain::push_back(const Link& l) {
  if (size_ < kInline) {
    inline_[size_] = l;
  } else {
    spill_.push_back(l);
  }
  ++size_;
}

// Only an absent value is replaced; `exists` is not consulted, so an existing field whose value is
// absent also reads as zero.
base::Value FieldReadResult::ValueOrZero(const Schema& schema) const {
  return value.is_absent() ? schema.ZeroValue() : value;
}

std::string JoinAddress(const Address& address) {
  // One dot fewer than there are parts: {"a", "0", "b"} needs 2 + 3 = 5 characters for "a.0.b".
  // The test for empty keeps size() - 1 from wrapping around.
  size_t size = address.empty() ? 0 : address.size() - 1;
  for (const std::string& part : address) size += part.size();
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < address.size(); ++i) {
    if (i > 0) out += '.';
    out += address[i];
  }
  return out;
}

// Gives the same text as JoinAddress but keeps the buffer's capacity across calls. `out` must not
// be one of the address's own segments, since it is cleared first.
void JoinAddressInto(const Address& address, std::string* out) {
  out->clear();
  for (size_t i = 0; i < address.size(); ++i) {
    if (i > 0) *out += '.';
    *out += address[i];
  }
}

// Empty segments are kept: "a..b" gives three and "a." gives two. The empty key is the exception
// and gives no segment at all, so it stands for the whole record.
Address SplitAddress(std::string_view key) {
  Address out;
  if (key.empty()) return out;
  out.reserve(static_cast<size_t>(std::count(key.begin(), key.end(), '.')) + 1);
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    out.emplace_back(key.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Splits as SplitAddress does, but assigns over the strings already in `out` so that their storage
// is reused. `key` must not view into those strings, because they are overwritten while the key is
// still being read.
void SplitAddressInto(std::string_view key, Address* out) {
  size_t n = 0;
  if (!key.empty()) {
    size_t start = 0;
    while (true) {
      const size_t dot = key.find('.', start);
      const std::string_view part =
          key.substr(start, dot == std::string_view::npos ? dot : dot - start);
      if (n < out->size()) {
        (*out)[n].assign(part);
      } else {
        out->emplace_back(part);
      }
      ++n;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  // Drops segments left from a longer earlier address; for an empty key n is still 0 and
  // everything goes.
  out->resize(n);
}

namespace {

using Link = SchemaChain::Link;

// Keeps the address of the shared pointer itself, not a copy, so that pointer must stay in place
// as long as a chain holds the link. It must not be null, as the type is read through it.
Link DeclaredLink(const SchemaPtr* s) { return Link{(*s)->type, s, nullptr, nullptr}; }
Link SyntheticLink(ValueType t) { return Link{t, SyntheticConstant(t), nullptr, nullptr}; }
// `schema` stays null here, which is how ExtendChain and ReadObjectField tell a block or the top
// record from a declared schema of record type.
Link BlockLink(const std::shared_ptr<const Resource>* block) {
  return Link{kTypeObject, nullptr, block, nullptr};
}
Link TopLink(const SchemaMap* top) { return Link{kTypeObject, nullptr, nullptr, top}; }

}  // namespace

// Walks the address from the top record, adding a link for each level reached. With `rule` a list
// of blocks, "rule.0.port" gives three links: the list, the block and the port's schema. "rule.#"
// gives the list and an integer. The links point into `top` and the schemas below it, so the chain
// must not outlive them.
bool ResolveAddress(const Address& address, const SchemaMap& top, SchemaChain* chain) {
  chain->clear();
  Link current = TopLink(&top);
  // The empty address names the whole record, and its chain is the top link alone.
  if (address.empty()) {
    chain->push_back(current);
    return true;
  }
  // A failed walk leaves no partial chain, so an empty chain and a false result go together.
  auto invalid = [chain] {
    chain->clear();
    return false;
  };

  size_t next = 0;  // the next segment to take
  while (next < address.size()) {
    std::string_view k = address[next++];
    auto rest = [&] { return address.size() - next; };  // segments after k
    // `current` is normally added only when the next segment arrives, so "rule" ends at the list
    // without its element. A record is different: it uses up the segment that names the field, so
    // the field's own link must be added in the same round.
    bool repeat = true;
    while (repeat) {
      repeat = false;
      // The synthetic top record is never part of the result.
      if (!chain->empty() || current.type != kTypeObject) chain->push_back(current);

      switch (current.type) {
        case kTypeBool:
        case kTypeInt:
        case kTypeFloat:
        case kTypeString:
          // Nothing lies below a primitive, so a further segment makes the address invalid.
          if (rest() > 0) return invalid();
          break;
        case kTypeList:
        case kTypeSet: {
          const Schema& s = current.declared();
          // The segment is only looked at here; the next round takes it and adds the link chosen
          // now.
          const bool is_index = rest() > 0 && address[next] == "#";
          if (const auto* block = std::get_if<std::shared_ptr<const Resource>>(&s.elem);
              block != nullptr && *block != nullptr) {
            current = BlockLink(block);
          } else if (const auto* elem = std::get_if<SchemaPtr>(&s.elem);
                     elem != nullptr && *elem != nullptr) {
            current = DeclaredLink(elem);
          } else if (const ValueType* t = s.ElemValueType()) {
            current = SyntheticLink(*t);
          } else if (!is_index) {
            // No usable element: only a count or a plain position is known.
            if (rest() == 0) return !chain->empty();
            // The position must be the last segment and a decimal integer: "rule.2" resolves to a
            // string, "rule.x" to nothing.
            if (rest() == 1 && base::ParseInt(address[next], 10, 64).ok()) {
              current = SyntheticLink(kTypeString);
              break;
            }
            return invalid();
          }
          // The count is an integer whatever the element is, so this overrides the element's link
          // chosen above.
          if (is_index) current = SyntheticLink(kTypeInt);
          break;
        }
        case kTypeMap:
          if (rest() > 0) {
            // The key itself is not checked, since a map declares no names; an element type that
            // is not given counts as string.
            const ValueType* t = current.declared().ElemValueType();
            current = SyntheticLink(t ? *t : kTypeString);
          }
          break;
        case kTypeObject: {
          // Inside a list or set the first segment is only the element's
          // position or code; the field name follows it.
          if (chain->size() >= 2) {
            // The record was added just above, so the entry before it is the level that contains
            // it. In "rule.0.port" k is "0" at this point, the outer level is the list, and k
            // moves on to "port".
            const ValueType outer = (*chain)[chain->size() - 2].type;
            if (outer == kTypeSet || outer == kTypeList) {
              if (rest() == 0) break;
              k = address[next++];
            }
          }
          const SchemaMap* fields = current.fields();
          if (fields == nullptr) return invalid();
          auto it = fields->find(k);
          if (it == fields->end() || it->second == nullptr) return invalid();
          current = DeclaredLink(&it->second);
          repeat = true;
          break;
        }
        default:
          return invalid();
      }
    }
  }
  return !chain->empty();
}

std::vector<SchemaPtr> AddrToSchema(const Address& address, const SchemaMap& top) {
  SchemaChain chain;
  // The result can be ignored: on failure the chain is empty, and so is the returned vector.
  ResolveAddress(address, top, &chain);
  std::vector<SchemaPtr> result;
  result.reserve(chain.size());
  for (size_t i = 0; i < chain.size(); ++i) result.push_back(chain[i].owned());
  return result;
}

// Covers only elements declared as a block or a schema, where a pointer to borrow exists. An
// element given as a bare value type returns false and leaves `link` untouched.
bool ElementLink(const Schema& collection, SchemaChain::Link* link) {
  if (const auto* block = std::get_if<std::shared_ptr<const Resource>>(&collection.elem);
      block != nullptr && *block != nullptr) {
    *link = BlockLink(block);
    return true;
  }
  // An element of a type outside the enumeration resolves to nothing.
  if (const auto* elem = std::get_if<SchemaPtr>(&collection.elem);
      elem != nullptr && *elem != nullptr && (*elem)->type >= kTypeBool &&
      (*elem)->type <= kTypeObject) {
    *link = DeclaredLink(elem);
    return true;
  }
  return false;
}

namespace {

// Whether a record's field of type `t` resolves to its declared link alone:
// a record type would look its own name up again, and a type outside the
// enumeration resolves to nothing.
bool PlainFieldType(ValueType t) { return t >= kTypeBool && t <= kTypeSet; }

}  // namespace

// Derives the chain for one more segment from the chain of its parent, without a walk from the
// top. From the list `rule`, "0" adds the block, and "port" then adds the field. False means only
// that this shortcut does not apply: "#" and bare element types are refused here, although
// ResolveAddress resolves them.
bool ExtendChain(const SchemaChain& chain, std::string_view segment, SchemaChain* out) {
  if (chain.empty()) return false;
  const Link& last = chain.back();
  if (last.type == kTypeList || last.type == kTypeSet) {
    Link elem{};
    if (last.schema == nullptr || segment == "#" || !ElementLink(last.declared(), &elem)) {
      return false;
    }
    *out = chain;
    out->push_back(elem);
    return true;
  }
  // Only block and top records go on from here; primitives, maps and records declared through a
  // schema are refused.
  if (last.type != kTypeObject || last.schema != nullptr) return false;
  const SchemaMap* fields = last.fields();
  if (fields == nullptr) return false;
  auto it = fields->find(segment);
  if (it == fields->end() || it->second == nullptr || !PlainFieldType(it->second->type)) {
    return false;
  }
  // The top record itself is never part of a chain.
  if (last.block != nullptr) {
    *out = chain;
  } else {
    out->clear();
  }
  out->push_back(DeclaredLink(&it->second));
  return true;
}

// Dispatches on the chain's last link, so the chain must not be empty. Primitives, maps and sets
// are read by the source itself. Lists and records are put together from smaller reads, which go
// through `parts`. `unknown` only selects whether the fatal message shows the type's name or its
// number.
base::Result<FieldReadResult> ReadStep(SourceReads& reads, FieldReader& parts,
                                       const Address& address, const SchemaChain& chain,
                                       UnknownTypeText unknown) {
  const SchemaChain::Link& step = chain.back();
  switch (step.type) {
    case kTypeBool:
    case kTypeInt:
    case kTypeFloat:
    case kTypeString:
      return reads.ReadPrimitive(address, step.declared());
    case kTypeList:
      return ReadListField(parts, address, step.declared(), &chain);
    case kTypeMap:
      return reads.ReadMap(address, step.declared());
    case kTypeSet:
      return reads.ReadSet(address, step.declared());
    case kTypeObject: {
      const SchemaMap* fields = step.fields();
      if (fields == nullptr) return FieldReadResult{};
      return ReadObjectField(parts, address, *fields, &chain);
    }
    default:
      Fatal(unknown == UnknownTypeText::kName
                ? base::Format("Unknown type: %s", String(step.type))
                : base::Format("Unknown type: %d", static_cast<int>(step.type)));
  }
}

// Reads the count at "<address>.#" and then the elements 0 to count - 1. When the caller passes
// its chain and the element has a link, the parts' chains are built from it; otherwise each part
// is resolved from its address by ReadField.
base::Result<FieldReadResult> ReadListField(FieldReader& r, const Address& address,
                                            const Schema& schema, const SchemaChain* chain) {
  // The count's chain ends in an integer whatever the element; an element's
  // is known without the segment for a block or schema element.
  SchemaChain part_chain;
  Link elem_link{};
  const bool derived = chain != nullptr && ElementLink(schema, &elem_link);
  if (derived) {
    part_chain = *chain;
    part_chain.push_back(SyntheticLink(kTypeInt));
  }
  Address count_addr = address;
  count_addr.push_back("#");
  VD_ASSIGN_OR_RETURN(FieldReadResult count_result, derived
                                                        ? r.ReadResolvedField(count_addr, part_chain)
                                                        : r.ReadField(count_addr));

  int64_t count = 0;
  // A count that is missing or absent is taken as 0, which leads to the empty list below.
  if (count_result.exists && !count_result.value.is_absent()) {
    if (!count_result.value.is_int()) {
      return base::Status::Error(base::Format("%s: element count is not an integer: %#v",
                                              JoinAddress(count_addr), count_result.value));
    }
    count = count_result.value.AsInt();
  }
  FieldReadResult out;
  // The count's flags are passed on: a count of "0" gives an empty list that exists, a missing one
  // gives an empty list that does not, and a count not yet known marks the whole list as computed.
  if (count_result.computed || count <= 0) {
    out.value = base::ValueList{};
    out.exists = count_result.exists;
    out.computed = count_result.computed;
    return out;
  }
  // Checked before the reserve below, so a huge count in the data gives an error and not a huge
  // allocation.
  if (count > ReaderLimits::kMaxListElements) {
    return base::Status::Error(
        base::Format("%s: element count %d is out of range", JoinAddress(count_addr), count));
  }

  base::ValueList list;
  list.reserve(static_cast<size_t>(count));
  Address elem_addr = address;
  elem_addr.emplace_back();
  if (derived) {
    // The element's link takes the place of the count's. One chain then serves all elements, as
    // the position does not affect the schema.
    part_chain.pop_back();
    part_chain.push_back(elem_link);
  }
  for (int64_t i = 0; i < count; ++i) {
    elem_addr.back() = std::to_string(i);
    VD_ASSIGN_OR_RETURN(FieldReadResult e, derived ? r.ReadResolvedField(elem_addr, part_chain)
                                                   : r.ReadField(elem_addr));
    // A missing element keeps its place as an absent value, so later elements keep their index:
    // count 3 without element 1 still gives three entries.
    list.push_back(e.exists ? std::move(e.value) : base::Value());
  }
  out.value = std::move(list);
  out.exists = true;
  return out;
}

// Reads each field below `address` into one map. The record exists as soon as one field does, and
// the map has an entry for every field, with the schema's zero value where nothing was read. A
// failing field ends the read with its error.
base::Result<FieldReadResult> ReadObjectField(FieldReader& r, const Address& address,
                                              const SchemaMap& fields, const SchemaChain* chain) {
  // A field of a block element or of the top level resolves to the record's
  // chain and the field's declared schema (the top record itself is never
  // part of a chain). A record of another form is resolved per field.
  SchemaChain field_chain;
  const bool derived = chain != nullptr && chain->back().schema == nullptr &&
                       (chain->back().block != nullptr || chain->back().top != nullptr);
  // For the top record the field chain starts empty, so a field's chain is its own link alone.
  if (derived && chain->back().block != nullptr) field_chain = *chain;
  base::ValueMap result;
  bool exists = false;
  Address field_addr = address;
  field_addr.emplace_back();
  for (const auto& [name, schema] : fields) {
    field_addr.back() = name;
    const bool plain = derived && schema != nullptr && PlainFieldType(schema->type);
    // One chain is reused for all fields: the field's link is added for the read and removed right
    // after it, before the result is examined.
    if (plain) field_chain.push_back(DeclaredLink(&schema));
    base::Result<FieldReadResult> read =
        plain ? r.ReadResolvedField(field_addr, field_chain) : r.ReadField(field_addr);
    if (plain) field_chain.pop_back();
    VD_ASSIGN_OR_RETURN(FieldReadResult f, std::move(read));
    if (f.exists) exists = true;
    if (f.value.is_absent()) {
      result.emplace(name, schema->ZeroValue());
    } else {
      result.emplace(name, std::move(f.value));
    }
  }
  FieldReadResult out;
  out.value = std::move(result);
  out.exists = exists;
  return out;
}

// Empty text is tested before `computed`, so it gives the zero value even for a computed field.
// Other computed text is not parsed and gives an absent value, except for strings, which return
// their text unchanged in both cases.
base::Result<base::Value> StringToPrimitive(const std::string& text, bool computed,
                                            const Schema& schema) {
  switch (schema.type) {
    case kTypeBool: {
      if (text.empty()) return base::Value(false);
      if (computed) return base::Value();
      VD_ASSIGN_OR_RETURN(bool b, base::ParseBool(text));
      return base::Value(b);
    }
    case kTypeInt: {
      if (text.empty()) return base::Value(0);
      if (computed) return base::Value();
      VD_ASSIGN_OR_RETURN(int64_t i, base::ParseInt(text, 0, 64));
      return base::Value(i);
    }
    case kTypeFloat: {
      if (text.empty()) return base::Value(0.0);
      if (computed) return base::Value();
      VD_ASSIGN_OR_RETURN(double d, base::ParseFloat(text));
      return base::Value(d);
    }
    case kTypeString:
      return base::Value(text);
    default:
      Fatal(base::Format("Unknown type: %s", String(schema.type)));
  }
}

// Converts string values in place, so in an integer map "3" becomes 3 and "" becomes 0; values of
// other types are left alone. At the first text that does not parse it returns the error, with the
// entries before it already converted.
base::Status MapValuesToPrimitive(base::ValueMap* m, const Schema& schema) {
  const ValueType* t = schema.ElemValueType();
  const ValueType elem = t ? *t : kTypeString;
  if (elem != kTypeInt && elem != kTypeFloat && elem != kTypeBool) return base::Status::OK();
  const std::shared_ptr<const Schema> elem_schema = SyntheticSchema(elem);
  for (auto& [k, v] : *m) {
    if (!v.is_string()) continue;
    VD_ASSIGN_OR_RETURN(base::Value typed, StringToPrimitive(v.AsString(), false, *elem_schema));
    v = std::move(typed);
  }
  return base::Status::OK();
}

// While keys arrive in ascending order a stack is enough to find repeats. The first key smaller
// than its predecessor switches to a hash set for good, filled with all parts added so far. Equal
// keys do not count as out of order.
void SeenParts::Ordered(std::string_view key) {
  if (sorted_ && key < last_key_) {
    sorted_ = false;
    hashed_.insert(all_.begin(), all_.end());
  }
  last_key_.assign(key);
}

bool SeenParts::Contains(std::string_view key, const std::string& part) {
  Ordered(key);
  if (!sorted_) return hashed_.count(part) > 0;
  // In sorted order all keys with a common prefix are adjacent, so a part that is no prefix of the
  // new one can be dropped. With "a.1" open, "a.10" leaves it there, as it is a textual prefix;
  // "a.2" then removes both.
  while (!open_.empty() && part.compare(0, all_[open_.back()].size(), all_[open_.back()]) != 0) {
    open_.pop_back();
  }
  return !open_.empty() && all_[open_.back()] == part;
}

void SeenParts::Add(std::string_view key, std::string part) {
  Ordered(key);
  // The copy must come before the move below, which empties `part`.
  if (!sorted_) hashed_.insert(part);
  all_.push_back(std::move(part));
  // An index is stored because all_ may move its strings when it grows.
  if (sorted_) open_.push_back(all_.size() - 1);
}

// Works for a reader with any key order by visiting everything and filtering. A key without the
// prefix returns true to keep the walk going; false from the visitor ends it and is passed on.
bool MapReader::RangePrefix(std::string_view prefix, const Visitor& visitor) const {
  return Range([&](const std::string& k, const std::string& v) {
    if (k.compare(0, prefix.size(), prefix) != 0) return true;
    return visitor(k, v);
  });
}

std::optional<std::string> BasicMapReader::Access(std::string_view key) const {
  const std::string* v = Find(key);
  if (v == nullptr) return std::nullopt;
  return *v;
}

// The result points into the map and is valid only as long as the entry is; Access returns a copy
// instead. A null map has no keys.
const std::string* BasicMapReader::Find(std::string_view key) const {
  if (m_ == nullptr) return nullptr;
  auto it = fixed_ ? finger_.LowerBound(*m_, key) : m_->find(key);
  // A lower bound may land on the next greater key, so the key found must be compared.
  if (it == m_->end() || it->first != key) return nullptr;
  return &it->second;
}

bool BasicMapReader::Range(const Visitor& visitor) const {
  if (m_ == nullptr) return true;
  for (const auto& [k, v] : *m_) {
    if (!visitor(k, v)) return false;
  }
  return true;
}

bool BasicMapReader::RangePrefix(std::string_view prefix, const Visitor& visitor) const {
  if (m_ == nullptr) return true;
  // The map is ordered, so matching keys form one run: prefix "a.1." starts at the first such key
  // and stops at "a.10.x" without visiting the rest.
  for (auto it = m_->lower_bound(prefix);
       it != m_->end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    if (!visitor(it->first, it->second)) return false;
  }
  return true;
}

}  // namespace schema
