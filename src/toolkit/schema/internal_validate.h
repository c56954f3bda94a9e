// The consistency check that the provider runs over its own schemas, so that
// a defect in a declaration shows when the provider is built rather than in
// some later plan.
//
// Threading: InternalValidate only reads the schema maps.
#ifndef VD_TOOLKIT_SCHEMA_INTERNAL_VALIDATE_H_
#define VD_TOOLKIT_SCHEMA_INTERNAL_VALIDATE_H_

#include "base/status.h"
#include "toolkit/schema/schema.h"

namespace schema {

// The consistency check of a schema map; `top_schema_map` (null: `m` itself)
// is where conflicts_with paths start. Gives the first failure.
base::Status InternalValidate(const SchemaMap& m, const SchemaMap* top_schema_map);

}  // namespace schema

#endif  // VD_TOOLKIT_SCHEMA_INTERNAL_VALIDATE_H_
