// The ostrelo_service resource type: a notification service that alerts
// notify, its settings kept as JSON text. A schema engine Resource with its
// create, read, update and delete functions.
//
// Every function takes the instance's ResourceData and the provider's meta
// value (a ProviderMeta, see meta.h) and returns an error or none.
//
// Threading: the resource definition is built once and read-only; the
// functions may run on several instances at once (they share only the
// client).
#ifndef VD_OSTRELO_RESOURCE_SERVICE_H_
#define VD_OSTRELO_RESOURCE_SERVICE_H_

#include <memory>

#include "base/status.h"
#include "toolkit/schema/resource.h"
#include "toolkit/schema/resource_data.h"

namespace ostrelo {

std::shared_ptr<schema::Resource> ResourceOstreloService();
base::Status ResourceOstreloServiceCreate(schema::ResourceData* d, const schema::Meta& meta);
base::Status ResourceOstreloServiceRead(schema::ResourceData* d, const schema::Meta& meta);
base::Status ResourceOstreloServiceUpdate(schema::ResourceData* d, const schema::Meta& meta);
base::Status ResourceOstreloServiceDelete(schema::ResourceData* d, const schema::Meta& meta);

}  // namespace ostrelo

#endif  // VD_OSTRELO_RESOURCE_SERVICE_H_
