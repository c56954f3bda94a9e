// The provider the executable serves until the real one is built in: it has
// no resources and no data sources, accepts any provider configuration and
// answers every operation on a type with the error a provider gives for a
// type it does not know.
//
// Threading: stateless; safe from any thread.
#ifndef VD_MAIN_PLACEHOLDER_PROVIDER_H_
#define VD_MAIN_PLACEHOLDER_PROVIDER_H_

#include <memory>

#include "plugin/resource_provider.h"

namespace vd_main {

std::shared_ptr<plugin::ResourceProvider> NewPlaceholderProvider();

}  // namespace vd_main

#endif  // VD_MAIN_PLACEHOLDER_PROVIDER_H_
