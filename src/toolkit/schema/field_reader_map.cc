/*
 * Builds typed values from dotted text keys. ReadField resolves the address and ReadResolvedField
 * passes the work to ReadStep, together with this reader's own reads for primitives, maps and
 * sets. ReadSet goes back through the public reads for each element, so nested blocks take the
 * same path.
 */
#include "toolkit/schema/field_reader_map.h"

#include "base/format.h"
#include "toolkit/schema/set.h"

namespace schema {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

base::Result<FieldReadResult> MapFieldReader::ReadField(const Address& address) {
  SchemaChain chain;
  // An address the schema does not know reads as not existing, not as an error.
  if (!ResolveAddress(address, *schema_, &chain)) return FieldReadResult{};
  return ReadResolvedField(address, chain);
}

base::Result<FieldReadResult> MapFieldReader::ReadResolvedField(const Address& address,
                                                                const SchemaChain& chain) {
  return ReadStep(*this, *this, address, chain, UnknownTypeText::kName);
}

base::Result<FieldReadResult> MapFieldReader::ReadPrimitive(const Address& address,
                                                            const schema::Schema& schema) {
  // The key is only looked up, so one buffer per thread serves every read.
  thread_local std::string key;
  JoinAddressInto(address, &key);
  const std::string* text = map_->Find(key);
  // A missing key is no value, while a key with empty text exists and reads as the zero of its
  // type, such as 0 for an integer.
  if (text == nullptr) return FieldReadResult{};
  VD_ASSIGN_OR_RETURN(base::Value v, StringToPrimitive(*text, false, schema));
  FieldReadResult out;
  out.value = std::move(v);
  out.exists = true;
  return out;
}

base::Result<FieldReadResult> MapFieldReader::ReadMap(const Address& address,
                                                      const schema::Schema& schema) {
  const std::string k = JoinAddress(address);
  base::ValueMap result;
  bool exists = false;
  // A bare key with an empty value is a cleared map.
  if (const std::string* bare = map_->Find(k); bare != nullptr && bare->empty()) exists = true;
  const std::string prefix = k + ".";
  map_->RangePrefix(prefix, [&](const std::string& key, const std::string& value) {
    // Set before the count keys are filtered out, so a lone "tags.%" still makes an existing,
    // empty map. The rest of the key is kept whole: "tags.a.b" gives the entry "a.b".
    exists = true;
    std::string sub = key.substr(prefix.size());
    if (sub != "%" && sub != "#") result.emplace(std::move(sub), value);
    return true;
  });
  // One text that does not convert makes the whole map read as not existing; ReadPrimitive and
  // ReadSet return an error instead.
  if (!MapValuesToPrimitive(&result, schema).ok()) return FieldReadResult{};
  FieldReadResult out;
  out.exists = exists;
  if (exists) out.value = std::move(result);
  return out;
}

base::Result<FieldReadResult> MapFieldReader::ReadSet(const Address& address,
                                                      const schema::Schema& schema) {
  Address count_addr = address;
  count_addr.push_back("#");
  const std::shared_ptr<const schema::Schema> int_schema = SyntheticSchema(kTypeInt);
  VD_ASSIGN_OR_RETURN(FieldReadResult count_result, ReadPrimitive(count_addr, *int_schema));
  const int64_t count = count_result.value.is_int() ? count_result.value.AsInt() : 0;

  FieldReadResult out;
  out.value = schema.ZeroValue();
  // Without a count key the set does not exist, even if element keys are there; with a count of 0
  // it exists and is empty.
  if (count == 0) {
    out.exists = count_result.exists;
    return out;
  }

  Set* set = out.value.As<Set>();
  const std::string k = JoinAddress(address);
  const std::string prefix = k + ".";
  const std::string count_prefix = k + ".#";
  SeenParts seen;
  base::Status failure;
  Address elem_addr = address;
  elem_addr.emplace_back();
  // For a block or schema element every element resolves alike: once here.
  SchemaChain elem_chain;
  SchemaChain::Link elem_link{};
  const bool derived = ElementLink(schema, &elem_link) && ResolveAddress(address, *schema_, &elem_chain);
  if (derived) elem_chain.push_back(elem_link);
  map_->RangePrefix(prefix, [&](const std::string& key, const std::string&) {
    if (StartsWith(key, count_prefix)) return true;
    // For "ports.80.x" the prefix is 6 long and the next dot is at 8, so the segment is "80";
    // without a further dot it runs to the end of the key.
    const size_t end = key.find('.', prefix.size());
    std::string part =
        key.substr(prefix.size(), end == std::string::npos ? end : end - prefix.size());
    if (seen.Contains(key, part)) return true;  // another key of an element already read
    elem_addr.back() = part;
    base::Result<FieldReadResult> elem =
        derived ? ReadResolvedField(elem_addr, elem_chain) : ReadField(elem_addr);
    if (!elem.ok()) {
      // The callback can only say whether to go on, so the error leaves through `failure`, which
      // is checked after the range.
      failure = elem.status();
      return false;
    }
    if (!elem->exists) {
      // A stray key that names no field of the element (state written under
      // another schema): an error for this call, not a stop of the process.
      failure = base::Status::Error("missing field in set: " + k + "." + part);
      return false;
    }
    set->Add(std::move(elem->value));
    seen.Add(key, std::move(part));
    // Stops once as many distinct segments as the count are read: with "ports.#" at 1, a second
    // element key is ignored. A negative count never matches, so every element is read.
    return static_cast<int64_t>(seen.size()) != count;
  });
  if (!failure.ok()) return failure;
  out.exists = true;
  return out;
}

}  // namespace schema
