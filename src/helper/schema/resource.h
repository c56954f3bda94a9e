// The Resource record: a block of attributes. A resource type of the
// provider is a Resource with its lifecycle functions; the element of a list
// or set of blocks is a Resource with only a schema map.
//
// This declares the part the schema definitions, hashing and field readers
// use; the lifecycle adds its functions and operations here.
//
// Threading: read-only after the provider is built; shared by all requests.
#ifndef VD_HELPER_SCHEMA_RESOURCE_H_
#define VD_HELPER_SCHEMA_RESOURCE_H_

#include "base/status.h"
#include "helper/schema/schema.h"

namespace schema {

struct Resource {
  // The attributes (for a block: the fields of each element).
  schemaMap Schema = {};
  // The version of the stored attribute layout; 0 when never changed.
  int SchemaVersion = 0;

  // The consistency check of this resource: its schema map's check with
  // `topSchemaMap` (null: its own map). `writable` is set for managed
  // resource types and nested blocks, clear for data sources.
  base::Status InternalValidate(const schemaMap* topSchemaMap, bool writable) const;
};

}  // namespace schema

#endif  // VD_HELPER_SCHEMA_RESOURCE_H_
