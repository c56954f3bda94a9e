/*
 * Asks several named readers for the same address and keeps the answer of the last level that has
 * it. ReadField and ReadResolvedField both run ReadFieldMerge up to the top level, while
 * ReadFieldExact asks a single reader. A resolved chain, if given, goes to the readers unchanged.
 */
#include "toolkit/schema/field_reader_multi.h"

#include "base/format.h"

namespace schema {

base::Result<FieldReadResult> MultiLevelFieldReader::ReadField(const Address& address) {
  // Guards the back() below, which is undefined on an empty vector.
  if (levels_.empty()) return FieldReadResult{};
  return ReadFieldMerge(address, levels_.back());
}

namespace {

base::Result<FieldReadResult> ReadLevel(FieldReader& reader, const Address& address,
                                        const SchemaChain* chain) {
  return chain != nullptr ? reader.ReadResolvedField(address, *chain) : reader.ReadField(address);
}

}  // namespace

base::Result<FieldReadResult> MultiLevelFieldReader::ReadResolvedField(const Address& address,
                                                                       const SchemaChain& chain) {
  if (levels_.empty()) return FieldReadResult{};
  return ReadFieldMerge(address, levels_.back(), &chain);
}

base::Result<FieldReadResult> MultiLevelFieldReader::ReadFieldExact(const Address& address,
                                                                    std::string_view level,
                                                                    const SchemaChain* chain) {
  // Looks only in `readers_`, so a reader whose name is not in `levels_` can still be read here.
  auto it = readers_.find(level);
  if (it == readers_.end() || it->second == nullptr) {
    return base::Status::Error(base::Format("Unknown reader level: %s", level));
  }
  base::Result<FieldReadResult> r = ReadLevel(*it->second, address, chain);
  if (!r.ok()) {
    return base::Status::Error(base::Format("Error reading level %s: %s", level, r.status()));
  }
  return r;
}

base::Result<FieldReadResult> MultiLevelFieldReader::ReadFieldMerge(const Address& address,
                                                                    std::string_view level,
                                                                    const SchemaChain* chain) {
  FieldReadResult result;
  for (const std::string& l : levels_) {
    auto it = readers_.find(l);
    if (it != readers_.end() && it->second != nullptr) {
      base::Result<FieldReadResult> r = ReadLevel(*it->second, address, chain);
      if (!r.ok()) {
        return base::Status::Error(base::Format("Error reading level %s: %s", l, r.status()));
      }
      // Replaces the whole result and merges nothing inside it: a computed field with no value
      // hides a lower level's value.
      if (r->exists) result = std::move(*r);
    }
    // Tested even when the level has no reader, so the merge still stops there. A name not in
    // `levels_` never matches, and all levels are read.
    if (l == level) break;
  }
  return result;
}

}  // namespace schema
