// The validation walk of a user's configuration against a schema map. It
// never stops early: every warning and error of one walk is collected. Keys
// are flat paths ("stream.0.metric"); values are read with
// ResourceConfig::Get, which gives the unresolved text for a value that is
// not known yet.
//
// Threading: Validate only reads its arguments; concurrent walks over one
// schema map are safe.
#ifndef VD_TOOLKIT_SCHEMA_VALIDATE_H_
#define VD_TOOLKIT_SCHEMA_VALIDATE_H_

#include "records/records.h"
#include "toolkit/schema/schema.h"

namespace schema {

// Validates a configuration against `m`: all warnings and errors.
ValidateResult Validate(const SchemaMap& m, const records::ResourceConfig& config);

}  // namespace schema

#endif  // VD_TOOLKIT_SCHEMA_VALIDATE_H_
