// The importers of the five resource types. Each checks that the object of
// the import ID exists and sets the instance's identity; the host's refresh
// reads the rest. Import IDs: the object's number for ostrelo_space,
// ostrelo_service and ostrelo_alert; "SPACE_NUMBER/CHART_NUMBER" for
// ostrelo_space_chart (the chart number becomes the instance ID, the space
// number space_id); the name for ostrelo_metric. Errors:
//   "Error importing TYPE: the import ID must be FORM, got \"ID\""
//   "Error importing TYPE ID: the NOUN was not found"
//   "Error importing TYPE ID: " + the service's error
//
// Threading: the importers are built once and read-only; their functions
// may run on several instances at once.
#ifndef VD_OSTRELO_IMPORT_H_
#define VD_OSTRELO_IMPORT_H_

#include <memory>
#include <string_view>

#include "base/status.h"
#include "toolkit/schema/resource.h"

namespace ostrelo {

std::shared_ptr<const schema::ResourceImporter> ResourceOstreloSpaceImporter();
std::shared_ptr<const schema::ResourceImporter> ResourceOstreloServiceImporter();
std::shared_ptr<const schema::ResourceImporter> ResourceOstreloAlertImporter();
std::shared_ptr<const schema::ResourceImporter> ResourceOstreloSpaceChartImporter();
std::shared_ptr<const schema::ResourceImporter> ResourceOstreloMetricImporter();
// The error of an import ID that does not have the `form` of `type`.
base::Status ImportIdError(std::string_view type, std::string_view form, std::string_view id);

}  // namespace ostrelo

#endif  // VD_OSTRELO_IMPORT_H_
