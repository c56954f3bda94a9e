// The flat map reader: typed values from a flat text-to-text map (a state's
// attributes, or the values written during a call).
//
// Threading: not safe for concurrent use; takes no lock on the map.
#ifndef VD_TOOLKIT_SCHEMA_FIELD_READER_MAP_H_
#define VD_TOOLKIT_SCHEMA_FIELD_READER_MAP_H_

#include <memory>

#include "toolkit/schema/field_reader.h"

namespace schema {

class MapFieldReader final : public FieldReader, private SourceReads {
 public:
  // `map` and `schema` must outlive the reader.
  MapFieldReader(std::shared_ptr<const MapReader> map, const SchemaMap* schema)
      : map_(std::move(map)), schema_(schema) {}

  std::shared_ptr<const MapReader> map_;
  const SchemaMap* schema_;

  base::Result<FieldReadResult> ReadField(const Address& address) override;
  // `chain` must be the resolution of `address` against Schema.
  base::Result<FieldReadResult> ReadResolvedField(const Address& address,
                                                  const SchemaChain& chain) override;

 private:
  base::Result<FieldReadResult> ReadPrimitive(const Address& address,
                                              const schema::Schema& schema) override;
  base::Result<FieldReadResult> ReadMap(const Address& address,
                                        const schema::Schema& schema) override;
  base::Result<FieldReadResult> ReadSet(const Address& address,
                                        const schema::Schema& schema) override;
};

}  // namespace schema

#endif  // VD_TOOLKIT_SCHEMA_FIELD_READER_MAP_H_
