// Interactive input of missing text attributes: the provider's own settings,
// asked for when the host runs interactively.
//
// Threading: Input blocks the calling request thread while the host asks the
// user; the schema map is only read.
#ifndef VD_TOOLKIT_SCHEMA_INPUT_H_
#define VD_TOOLKIT_SCHEMA_INPUT_H_

#include "base/status.h"
#include "plugin/resource_provider.h"
#include "records/records.h"
#include "toolkit/schema/schema.h"

namespace schema {

// Asks the user, through `ui`, for every missing text attribute that is not
// optional (names in ascending order), and stores the answers in
// config->Config. Errors: "%s: error loading default: %s", "%s: %s".
base::Status Input(const SchemaMap& m, plugin::UIInput& ui, records::ResourceConfig* config);

}  // namespace schema

#endif  // VD_TOOLKIT_SCHEMA_INPUT_H_
