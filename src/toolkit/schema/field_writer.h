// The writer: nested values turned into flat keys ("name", "list.#",
// "list.0", "set.CODE.field", "map.%", "map.KEY") in one text-to-text map.
// Texts are fixed to the character because the host stores them: booleans
// "true"/"false", integers in decimal, floats in the shortest round-trip
// digits with an upper-case exponent from 1E+06 and below 1E-04.
//
// Nothing is removed except as stated: an absent primitive writes "" (the
// removal marker), an absent map writes "" under its bare key, an absent
// list or set writes the count "0".
//
// Threading: WriteField, UnsafeWriteField and Map take the writer's lock; the
// map that Map returns is live and unprotected while another thread writes.
#ifndef VD_TOOLKIT_SCHEMA_FIELD_WRITER_H_
#define VD_TOOLKIT_SCHEMA_FIELD_WRITER_H_

#include <mutex>
#include <string>

#include "base/status.h"
#include "base/value.h"
#include "toolkit/schema/field_reader.h"

namespace schema {

class MapFieldWriter {
 public:
  // `schema` must outlive the writer.
  explicit MapFieldWriter(const SchemaMap* schema) : schema_(schema) {}
  MapFieldWriter(const MapFieldWriter&) = delete;
  MapFieldWriter& operator=(const MapFieldWriter&) = delete;

  const SchemaMap* schema_;

  // The live map being written; it stays at the same address for the
  // writer's life.
  base::StringMap& Map();
  // Writes `value` at `address`, which must name a top-level field (or be
  // empty: the whole record). Errors: "Invalid address to set: %#v",
  // "%s: can only set full list" (map, set), "%s: %s" for a value of the
  // wrong kind, "%s: must be a map".
  base::Status WriteField(const Address& address, const base::Value& value);
  // Stores `value` under `key` with no schema check.
  void UnsafeWriteField(const std::string& key, const std::string& value);

 private:
  // The set* steps run with `lock` held by WriteField.
  base::Status SetValue(const Address& addr, const base::Value& value);
  // set for an `addr` already resolved to `chain`.
  base::Status SetResolved(const Address& addr, const base::Value& value,
                           const SchemaChain& chain);
  // SetResolved for the part `segment` of the collection or record being
  // set: the part's chain comes from the whole's when the part's link is
  // known without resolving (a block or schema element, a declared field),
  // else set resolves it.
  base::Status SetPart(const Address& addr, std::string segment, const base::Value& value);
  // The set step of the type at the end of the address's chain.
  base::Status SetStep(const Address& addr, const base::Value& value,
                       const SchemaChain::Link& step);
  base::Status SetPrimitive(const Address& addr, const base::Value& value,
                            const schema::Schema& schema);
  base::Status SetList(const Address& addr, const base::Value& value);
  base::Status SetMap(const Address& addr, const base::Value& value);
  base::Status SetObject(const Address& addr, const base::Value& value);
  base::Status SetSet(const Address& addr, const base::Value& value, const schema::Schema& schema);

  std::mutex lock_;
  base::StringMap result_;  // guarded by lock
  // Guarded by lock: the chain of the address being set, while it is.
  const SchemaChain* resolved_ = nullptr;
};

}  // namespace schema

#endif  // VD_TOOLKIT_SCHEMA_FIELD_WRITER_H_
