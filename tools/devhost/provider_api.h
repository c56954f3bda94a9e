// The provider as devhost drives it: one method per "Plugin" call that a
// run makes. The real implementation (plugin_provider.h) starts the plugin
// executable and calls it over the host library; tests use a fake.
//
// Errors: a failed call (the plugin could not be reached, a broken reply)
// and an error the provider reported both come back as a failed Status
// whose text is shown to the user with the resource address in front.
// Apply and Refresh return a state and an error together, because a failed
// create that already made an object still reports it.
//
// Threading: every method may be called from several threads at once, and
// Stop while other calls are running.
#ifndef VD_TOOLS_DEVHOST_PROVIDER_API_H_
#define VD_TOOLS_DEVHOST_PROVIDER_API_H_

#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "records/records.h"

namespace devhost {

// One question the provider asks the user (for a missing setting).
struct InputOpts {
  std::string id;
  std::string query;
  std::string description;
  std::string default_value;
};

// Answers the provider's questions; the host serves it to the plugin as
// the input callback. Called on the thread of the "Plugin.Input" call.
class UserInput {
 public:
  virtual ~UserInput() = default;
  virtual base::Result<std::string> Input(const InputOpts& opts) = 0;
};

// The warnings and errors of a validation (validation itself never fails;
// a call that could not be made is a failed Result).
struct ValidationResult {
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
};

struct ResourceTypeInfo {
  std::string name;
  bool importable = false;
};

// The answer of Apply and Refresh: the new state (absent when there is no
// object, or when the call itself failed) and the error, if any.
struct StateResult {
  std::unique_ptr<records::InstanceState> state;
  base::Status error;
};

class ProviderApi {
 public:
  virtual ~ProviderApi() = default;

  // "Plugin.Resources": the resource types the plugin serves.
  virtual base::Result<std::vector<ResourceTypeInfo>> Resources() = 0;
  // "Plugin.Validate" of the provider configuration.
  virtual base::Result<ValidationResult> Validate(const records::ResourceConfig& config) = 0;
  // "Plugin.ValidateResource" of one resource's configuration.
  virtual base::Result<ValidationResult> ValidateResource(
      const std::string& type, const records::ResourceConfig& config) = 0;
  // "Plugin.Input": the provider asks `ui` for what the configuration lacks
  // and returns the completed configuration.
  virtual base::Result<records::ResourceConfig> Input(UserInput& ui,
                                                      const records::ResourceConfig& config) = 0;
  // "Plugin.Configure".
  virtual base::Status Configure(const records::ResourceConfig& config) = 0;
  // "Plugin.Diff": the planned change, or nullptr when nothing changes.
  // `state` may be null (nothing exists yet).
  virtual base::Result<std::unique_ptr<records::InstanceDiff>> Diff(
      const records::InstanceInfo& info, const records::InstanceState* state,
      const records::ResourceConfig& config) = 0;
  // "Plugin.Apply". `state` may be null.
  virtual StateResult Apply(const records::InstanceInfo& info, const records::InstanceState* state,
                            const records::InstanceDiff& diff) = 0;
  // "Plugin.Refresh".
  virtual StateResult Refresh(const records::InstanceInfo& info,
                              const records::InstanceState& state) = 0;
  // "Plugin.Stop": asks running calls to give up soon.
  virtual base::Status Stop() = 0;

  // The calls for import and data sources. Their defaults answer as a
  // provider that has neither.
  //
  // "Plugin.ImportState": the states the object `id` of the type in `info`
  // imports as (IDs set, attributes as the import left them; a Refresh
  // fills them in).
  virtual base::Result<std::vector<records::InstanceState>> ImportState(
      const records::InstanceInfo& info, const std::string& id);
  // "Plugin.DataSources": the data-source types the plugin serves.
  virtual base::Result<std::vector<std::string>> DataSources();
  // "Plugin.ValidateDataSource" of one data source's configuration.
  virtual base::Result<ValidationResult> ValidateDataSource(const std::string& type,
                                                            const records::ResourceConfig& config);
  // "Plugin.ReadDataDiff": what reading the data source will set; nullptr
  // when the plugin has nothing to say.
  virtual base::Result<std::unique_ptr<records::InstanceDiff>> ReadDataDiff(
      const records::InstanceInfo& info, const records::ResourceConfig& config);
  // "Plugin.ReadDataApply": reads the data source planned by `diff`.
  virtual StateResult ReadDataApply(const records::InstanceInfo& info,
                                    const records::InstanceDiff& diff);
};

}  // namespace devhost

#endif  // VD_TOOLS_DEVHOST_PROVIDER_API_H_
