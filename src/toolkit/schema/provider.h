// Provider: a provider written against the schema engine. It holds the
// provider's configuration schema, its resource and data-source types and
// its configure function, and implements the plugin's ResourceProvider: each
// host call is routed by type name to a Resource, which carries it out over
// a fresh ResourceData.
//
// Build one per dispensed plugin instance:
//   auto p = std::make_shared<schema::Provider>();
//   p->Schema = {...};
//   p->resources_map_ = {{"ostrelo_space", ResourceOstreloSpace()}, ...};
//   p->ConfigureFunc = ProviderConfigure;
// and leave the tables alone once it is served.
//
// Threading: the tables are read-only once the provider is served, and
// several calls may run at once. The meta value is guarded by meta_mu_
// (written by Configure, read by every resource call); the stop signal is
// created once and read, fired and replaced under stop_mu_.
#ifndef VD_TOOLKIT_SCHEMA_PROVIDER_H_
#define VD_TOOLKIT_SCHEMA_PROVIDER_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/status.h"
#include "base/stop.h"
#include "toolkit/schema/resource.h"
#include "toolkit/schema/schema.h"
#include "plugin/resource_provider.h"

namespace schema {

// Builds the provider's meta value from its configuration (read through the
// diff level of `d`).
using ConfigureFunc = std::function<base::Result<Meta>(ResourceData* d)>;
// Resets the meta value between test runs.
using MetaResetFunc = std::function<base::Status()>;

using ResourceMap = std::map<std::string, std::shared_ptr<const Resource>, std::less<>>;

class Provider : public plugin::ResourceProvider {
 public:
  Provider() = default;
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // The provider's configuration schema.
  SchemaMap schema_;
  // The managed resource types and the data-source types by type name.
  ResourceMap resources_map_;
  ResourceMap data_sources_map_;
  // Absent: Configure does nothing.
  schema::ConfigureFunc configure_func_;
  schema::MetaResetFunc meta_reset_;

  // The consistency check of the schema and of every type, all failures
  // joined in one error list.
  base::Status InternalValidate() const;

  // The meta value handed to every resource function (a copy of the held
  // value; empty before Configure).
  schema::Meta Meta() const;
  void SetMeta(schema::Meta meta);

  // The stop signal, created on first use; resource functions pass it to
  // their waits (waits::WaitContext::stop) or poll it.
  std::shared_ptr<base::StopSignal> StopContext();
  // True once Stop has fired the current signal.
  bool Stopped();
  // Replaces the signal with an unfired one, then calls meta_reset_.
  base::Status TestReset();

  // plugin::ResourceProvider. Null records read as absent ones.
  base::Status Apply(std::shared_ptr<records::InstanceInfo> info,
                     std::shared_ptr<records::InstanceState> state,
                     std::shared_ptr<records::InstanceDiff> diff,
                     std::shared_ptr<records::InstanceState>* new_state) override;
  base::Status Configure(std::shared_ptr<records::ResourceConfig> config) override;
  std::vector<plugin::DataSource> DataSources() override;
  base::Status Diff(std::shared_ptr<records::InstanceInfo> info,
                    std::shared_ptr<records::InstanceState> state,
                    std::shared_ptr<records::ResourceConfig> config,
                    std::shared_ptr<records::InstanceDiff>* diff) override;
  base::Status ImportState(std::shared_ptr<records::InstanceInfo> info, std::string id,
                           std::vector<std::shared_ptr<records::InstanceState>>* states) override;
  base::Status Input(plugin::UIInput& input, std::shared_ptr<records::ResourceConfig> config,
                     std::shared_ptr<records::ResourceConfig>* new_config) override;
  base::Status ReadDataApply(std::shared_ptr<records::InstanceInfo> info,
                             std::shared_ptr<records::InstanceDiff> diff,
                             std::shared_ptr<records::InstanceState>* state) override;
  base::Status ReadDataDiff(std::shared_ptr<records::InstanceInfo> info,
                            std::shared_ptr<records::ResourceConfig> config,
                            std::shared_ptr<records::InstanceDiff>* diff) override;
  base::Status Refresh(std::shared_ptr<records::InstanceInfo> info,
                       std::shared_ptr<records::InstanceState> state,
                       std::shared_ptr<records::InstanceState>* new_state) override;
  // Sorted by name; Importable when the type has an importer.
  std::vector<plugin::ResourceType> Resources() override;
  // Fires the stop signal; always succeeds.
  base::Status Stop() override;
  plugin::ValidateResult Validate(std::shared_ptr<records::ResourceConfig> config) override;
  plugin::ValidateResult ValidateDataSource(
      std::string type, std::shared_ptr<records::ResourceConfig> config) override;
  plugin::ValidateResult ValidateResource(std::string type,
                                          std::shared_ptr<records::ResourceConfig> config) override;

 private:
  mutable std::mutex meta_mu_;
  schema::Meta meta_;  // guarded by meta_mu_

  std::once_flag stop_once_;
  std::mutex stop_mu_;
  std::shared_ptr<base::StopSignal> stop_;  // guarded by stop_mu_
};

// Provider::InternalValidate, failing with "provider is nil" for null.
base::Status InternalValidate(const Provider* p);

}  // namespace schema

#endif  // VD_TOOLKIT_SCHEMA_PROVIDER_H_
