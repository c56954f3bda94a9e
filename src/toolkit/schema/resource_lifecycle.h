// What the lifecycle operations of a Resource keep in an instance's Meta,
// and the pieces of those operations that stand on their own. The
// operations themselves (Apply, Diff, Refresh, ReadDataApply, Validate and
// the data makers) are members of Resource, declared in resource.h, and are
// defined in resource_lifecycle.cc beside these.
//
// Threading: pure functions, callable from any thread.
#ifndef VD_TOOLKIT_SCHEMA_RESOURCE_LIFECYCLE_H_
#define VD_TOOLKIT_SCHEMA_RESOURCE_LIFECYCLE_H_

#include <string>

#include "base/status.h"
#include "records/records.h"

namespace schema {

// The key in an InstanceState's Meta holding the schema version (decimal).
inline constexpr char kSchemaVersionKey[] = "schema_version";

// The schema version `state` was stored under: 0 for a missing or non-text
// entry, and for text that is not a decimal 32-bit integer (a state from
// before versions were recorded, or one edited by hand).
int StoredSchemaVersion(const records::InstanceState& state);

// The error text of a plan whose timeouts block does not decode. It carries
// the error tag of a log line although it is an error text, not a line: the
// host shows it to users as it stands, and users and tools match it with the
// tag.
std::string TimeoutDecodeError(const base::Status& err);

}  // namespace schema

#endif  // VD_TOOLKIT_SCHEMA_RESOURCE_LIFECYCLE_H_
