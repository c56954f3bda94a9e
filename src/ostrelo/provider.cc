/*
 * Assembles the provider definition and turns its configuration into the meta value. NewProvider
 * fills the schema and the type maps, then installs a configure function that calls
 * ProviderConfigure with that same provider and the captured options. ProviderConfigure joins the
 * two credentials with client settings from the environment, builds the client and wraps it in a
 * ProviderMeta. The client's transport and the meta's waits both ask the one provider for its stop
 * signal.
 */
#include "ostrelo/provider.h"

#include <cstdlib>
#include <utility>

#include "ostrelo/attrs.h"
#include "ostrelo/data_sources.h"
#include "ostrelo/resource_alert.h"
#include "ostrelo/resource_metric.h"
#include "ostrelo/resource_service.h"
#include "ostrelo/resource_space.h"
#include "ostrelo/resource_space_chart.h"

namespace ostrelo {

std::shared_ptr<plugin::ResourceProvider> Provider() { return NewProvider(ProviderOptions()); }

std::shared_ptr<schema::Provider> NewProvider(ProviderOptions options) {
  auto p = std::make_shared<schema::Provider>();
  p->schema_ = {
      {"email", Attr({.type = schema::kTypeString,
                      .required = true,
                      .default_func = schema::EnvDefaultFunc("OSTRELO_EMAIL"),
                      .description = "The email address for the Ostrelo account."})},
      // The token is a credential: the host hides it and no log shows it.
      {"token", Attr({.type = schema::kTypeString,
                      .required = true,
                      .default_func = schema::EnvDefaultFunc("OSTRELO_TOKEN"),
                      .description = "The auth token for the Ostrelo account.",
                      .sensitive = true})},
  };
  p->resources_map_ = {
      {"ostrelo_space", ResourceOstreloSpace()},
      {"ostrelo_space_chart", ResourceOstreloSpaceChart()},
      {"ostrelo_metric", ResourceOstreloMetric()},
      {"ostrelo_alert", ResourceOstreloAlert()},
      {"ostrelo_service", ResourceOstreloService()},
  };
  p->data_sources_map_ = {
      {"ostrelo_space", DataSourceOstreloSpace()},
      {"ostrelo_metric", DataSourceOstreloMetric()},
  };
  // Captured raw because a shared_ptr held by the provider's own function would form a cycle, and
  // the provider would never be freed.
  schema::Provider* self = p.get();  // the provider owns the function
  p->configure_func_ = [self, options = std::move(options)](schema::ResourceData* d) {
    return ProviderConfigure(d, self, options);
  };
  return p;
}

base::Result<schema::Meta> ProviderConfigure(schema::ResourceData* d, schema::Provider* provider,
                                             const ProviderOptions& options) {
  const std::string email = AsText(d->Get("email"));
  const std::string token = AsText(d->Get("token"));
  client::ClientOptions client_options =
      client::ClientOptions::FromEnvironment([](const char* n) { return std::getenv(n); });
  // Plugin.Stop also ends the requests in flight, not only the waits.
  client_options.transport.stop = [provider] { return provider->StopContext(); };
  // A client that cannot be built ends the configure step here, before a meta value exists.
  VD_ASSIGN_OR_RETURN(std::unique_ptr<client::Client> c,
                      client::NewClient(email, token, client_options));
  // The const matters: MetaOf casts to exactly shared_ptr<const ProviderMeta>, and a pointer to
  // the non-const type would not match.
  auto meta =
      std::make_shared<const ProviderMeta>(std::shared_ptr<client::Client>(std::move(c)), options,
                                           [provider] { return provider->StopContext(); });
  return schema::Meta(std::move(meta));
}

}  // namespace ostrelo
