// The Ostrelo provider as the schema engine sees it: the configuration
// schema (email and token), the five resource types (all importable), the
// two data sources (see data_sources.h), and the configure step
// that turns the configuration into the service client, the meta value of
// every resource operation.
//
// Threading: each call of a factory builds an independent provider; see
// schema::Provider for how one provider is shared by the host's calls.
#ifndef VD_OSTRELO_PROVIDER_H_
#define VD_OSTRELO_PROVIDER_H_

#include <memory>

#include "base/status.h"
#include "toolkit/schema/provider.h"
#include "toolkit/schema/resource_data.h"
#include "ostrelo/meta.h"
#include "plugin/resource_provider.h"

namespace ostrelo {

// The factory the plugin serves: a fresh provider on every call.
std::shared_ptr<plugin::ResourceProvider> Provider();

// A fresh provider whose waits and logs use `options` (tests pass a fake
// clock and a log sink).
std::shared_ptr<schema::Provider> NewProvider(ProviderOptions options);

// The configure step: reads email and token and makes the client (no
// request is sent; wrong credentials show up at the first operation). Fails
// only for an unusable OSTRELO_API_URL. `provider` gives the stop signal
// that ends the waits and the requests in flight; it must outlive the meta
// value.
base::Result<schema::Meta> ProviderConfigure(schema::ResourceData* d, schema::Provider* provider,
                                             const ProviderOptions& options);

}  // namespace ostrelo

#endif  // VD_OSTRELO_PROVIDER_H_
