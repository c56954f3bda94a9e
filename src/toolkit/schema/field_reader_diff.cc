#include "toolkit/schema/field_reader_diff.h"

#include <set>
#include <string>

#include "base/format.h"
#include "toolkit/schema/set.h"

namespace schema {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// The resolution of the address a diff reader reads on this thread: the
// source reads of a step see only the address, and take its resolution from
// here. Each resolved read sets it and puts the outer one back.
thread_local const SchemaChain* reading_chain = nullptr;

class ReadingChain {
 public:
  explicit ReadingChain(const SchemaChain* chain) : outer_(reading_chain) {
    reading_chain = chain;
  }
  ~ReadingChain() { reading_chain = outer_; }
  ReadingChain(const ReadingChain&) = delete;
  ReadingChain& operator=(const ReadingChain&) = delete;

 private:
  const SchemaChain* const outer_;
};

}  // namespace

const records::AttrDiffMap& DiffFieldReader::attributes() const {
  static const records::AttrDiffMap kNone;
  return diff_ != nullptr && diff_->Attributes ? *diff_->Attributes : kNone;
}

base::Result<FieldReadResult> DiffFieldReader::ReadSource(const Address& address) {
  if (source_ == nullptr) return FieldReadResult{};
  if (SourceSharesSchema && reading_chain != nullptr) {
    return source_->ReadResolvedField(address, *reading_chain);
  }
  return source_->ReadField(address);
}

base::Result<FieldReadResult> DiffFieldReader::ReadField(const Address& address) {
  SchemaChain chain;
  if (!ResolveAddress(address, *schema_, &chain)) return FieldReadResult{};
  return ReadResolvedField(address, chain);
}

base::Result<FieldReadResult> DiffFieldReader::ReadResolvedField(const Address& address,
                                                                 const SchemaChain& chain) {
  ReadingChain reading(&chain);
  return ReadStep(*this, *this, address, chain, UnknownTypeText::kNumber);
}

base::Result<FieldReadResult> DiffFieldReader::ReadPrimitive(const Address& address,
                                                             const schema::Schema& schema) {
  VD_ASSIGN_OR_RETURN(FieldReadResult result, ReadSource(address));
  const records::AttrDiffMap& attrs = attributes();
  const std::string k = JoinAddress(address);
  auto it = finger_.LowerBound(attrs, k);
  if (it == attrs.end() || it->first != k || it->second == nullptr) return result;
  const records::ResourceAttrDiff& d = *it->second;

  std::string text;
  if (!d.NewComputed) {
    text = d.New;
    if (!d.NewExtra.is_absent()) {
      result.value_processed = base::Value(d.New);
      VD_ASSIGN_OR_RETURN(text, WeakDecodeString(d.NewExtra));
    }
  }
  // NewRemoved is not consulted: a removed primitive reads as existing with
  // its type's zero value.
  result.computed = d.NewComputed;
  result.exists = true;
  VD_ASSIGN_OR_RETURN(result.value, StringToPrimitive(text, false, schema));
  return result;
}

base::Result<FieldReadResult> DiffFieldReader::ReadMap(const Address& address,
                                                       const schema::Schema& schema) {
  VD_ASSIGN_OR_RETURN(FieldReadResult source, ReadSource(address));
  base::ValueMap result;
  bool set = false;
  if (source.exists) {
    set = true;
    if (source.value.is_map()) result = source.value.AsMap();
  }
  const std::string prefix = JoinAddress(address) + ".";
  const std::string count_prefix = prefix + "%";
  const records::AttrDiffMap& attrs = attributes();
  for (auto it = attrs.lower_bound(prefix); it != attrs.end() && StartsWith(it->first, prefix);
       ++it) {
    if (StartsWith(it->first, count_prefix) || it->second == nullptr) continue;
    set = true;
    const std::string sub = it->first.substr(prefix.size());
    if (it->second->NewRemoved) {
      result.erase(sub);
    } else {
      result[sub] = base::Value(it->second->New);
    }
  }
  if (!MapValuesToPrimitive(&result, schema).ok()) return FieldReadResult{};
  FieldReadResult out;
  out.exists = set;
  if (set) out.value = std::move(result);
  return out;
}

base::Result<FieldReadResult> DiffFieldReader::ReadSet(const Address& address,
                                                       const schema::Schema& schema) {
  base::Value value = schema.ZeroValue();
  Set* set = value.As<Set>();
  const std::string k = JoinAddress(address);
  const std::string prefix = k + ".";
  const records::AttrDiffMap& attrs = attributes();

  // Every key of an element names the same element; each is read once.
  // `named` holds the codes of the elements read, as the diff writes them.
  SeenParts seen;
  std::set<std::string, std::less<>> named;
  bool removes = false;
  Address elem_addr = address;
  elem_addr.emplace_back();
  // For a block or schema element every element resolves alike: once here.
  SchemaChain elem_chain;
  SchemaChain::Link elem_link{};
  const bool derived =
      reading_chain != nullptr && ElementLink(schema, &elem_link);
  if (derived) {
    elem_chain = *reading_chain;
    elem_chain.push_back(elem_link);
  }
  for (auto it = attrs.lower_bound(prefix); it != attrs.end() && StartsWith(it->first, prefix);
       ++it) {
    const std::string& key = it->first;
    if (it->second == nullptr || key.back() == '#') continue;
    if (it->second->NewRemoved) {
      removes = true;
      continue;
    }
    const size_t end = key.find('.', prefix.size());
    std::string part =
        key.substr(prefix.size(), end == std::string::npos ? end : end - prefix.size());
    if (seen.Contains(key, part)) continue;
    named.insert(part);
    seen.Add(key, part);
    elem_addr.back() = part;
    VD_ASSIGN_OR_RETURN(FieldReadResult elem, derived ? ReadResolvedField(elem_addr, elem_chain)
                                                      : ReadField(elem_addr));
    if (!elem.exists) {
      // Only a key naming no field of the element gets here (a diff written
      // under another schema): an error for this call, not a stop.
      return base::Status::Error("missing field in set: " + k + "." + part);
    }
    set->Add(std::move(elem.value));
  }

  // A diff that counts the set or removes an element of it lists the whole
  // new set. One that does neither changes elements in place (the diff of a
  // set whose codes stay the same) and names only those: the source's other
  // elements stay.
  const bool counted = attrs.count(k + ".#") > 0;
  const bool exists = set->Len() > 0 || counted;
  if (!exists || (!counted && !removes)) {
    VD_ASSIGN_OR_RETURN(FieldReadResult source, ReadSource(address));
    if (!exists && source.exists) return source;
    if (const Set* kept = source.value.As<Set>()) {
      for (const auto& [code, v] : kept->Members()) {
        if (!named.contains(code)) set->Add(v);
      }
    }
  }
  FieldReadResult out;
  out.value = std::move(value);
  out.exists = exists;
  return out;
}

}  // namespace schema
