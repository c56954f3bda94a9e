// The data sources of the Ostrelo provider: objects that already exist in
// the account, looked up by name and read, never managed.
//
//   ostrelo_space   name (required) -> id
//   ostrelo_metric  name (required) -> type, display_name, description,
//                   period, composite, attributes (one block or none)
//
// A lookup pages through the service's list filtered by the name (the
// service's filter also matches parts of names) and keeps the exact
// matches; anything but one match is an error:
//   "Error reading TYPE data source: N NOUNS are named \"NAME\", expected exactly 1"
// and a failed list call "Error reading TYPE data source \"NAME\": " + the
// service's error.
//
// Threading: as the resource types: built once and read-only; the functions
// may run on several instances at once.
#ifndef VD_OSTRELO_DATA_SOURCES_H_
#define VD_OSTRELO_DATA_SOURCES_H_

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/status.h"
#include "toolkit/schema/resource.h"
#include "toolkit/schema/resource_data.h"

namespace ostrelo {

// The most list pages one lookup reads; a service whose paging never ends
// fails the lookup instead of holding it forever.
inline constexpr size_t kMaxLookupPages = 10000;

std::shared_ptr<schema::Resource> DataSourceOstreloSpace();
base::Status DataSourceOstreloSpaceRead(schema::ResourceData* d, const schema::Meta& meta);

std::shared_ptr<schema::Resource> DataSourceOstreloMetric();
base::Status DataSourceOstreloMetricRead(schema::ResourceData* d, const schema::Meta& meta);

// The error for `count` exact matches of `name` (count != 1).
base::Status LookupCountError(std::string_view type, std::string_view plural,
                              std::string_view name, size_t count);

}  // namespace ostrelo

#endif  // VD_OSTRELO_DATA_SOURCES_H_
