#include "helper/schema/resource.h"

namespace schema {

base::Status Resource::InternalValidate(const schemaMap* topSchemaMap, bool writable) const {
  (void)writable;  // only the lifecycle functions depend on it
  return schema::InternalValidate(Schema, topSchemaMap != nullptr ? topSchemaMap : &Schema);
}

}  // namespace schema
