// The ostrelo_space resource type: a space, which holds charts. A schema
// engine Resource with its create, read, update and delete functions.
//
// Every function takes the instance's ResourceData and the provider's meta
// value (a ProviderMeta, see meta.h) and returns an error or none.
//
// Threading: the resource definition is built once and read-only; the
// functions may run on several instances at once (they share only the
// client).
#ifndef VD_OSTRELO_RESOURCE_SPACE_H_
#define VD_OSTRELO_RESOURCE_SPACE_H_

#include <memory>

#include "base/status.h"
#include "toolkit/schema/resource.h"
#include "toolkit/schema/resource_data.h"

namespace ostrelo {

std::shared_ptr<schema::Resource> ResourceOstreloSpace();
base::Status ResourceOstreloSpaceCreate(schema::ResourceData* d, const schema::Meta& meta);
base::Status ResourceOstreloSpaceRead(schema::ResourceData* d, const schema::Meta& meta);
base::Status ResourceOstreloSpaceUpdate(schema::ResourceData* d, const schema::Meta& meta);
base::Status ResourceOstreloSpaceDelete(schema::ResourceData* d, const schema::Meta& meta);

}  // namespace ostrelo

#endif  // VD_OSTRELO_RESOURCE_SPACE_H_
