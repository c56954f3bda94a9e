// The provider interface that the "Plugin" RPC service forwards to, the
// provisioner interface, and the user-interface callbacks a provider or
// provisioner may use during a call.
//
// Records travel as shared references that may be null (the host may send
// none); an operation owns the references it is given and may keep or
// change them. An operation with a result and an error fills the result
// through its out parameter and returns the error; both may be present (an
// apply that failed halfway still returns the state it reached).
//
// Threading: the service calls a provider from several request threads at
// once, and Stop may arrive while other operations run; implementations do
// their own locking. The callbacks are valid only during the operation they
// are passed to.
#ifndef VD_PLUGIN_RESOURCE_PROVIDER_H_
#define VD_PLUGIN_RESOURCE_PROVIDER_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "plugin/provider_records.h"
#include "records/records.h"

namespace plugin {

// Validation never fails: it gives warnings and errors, in the order found.
struct ValidateResult {
  std::vector<std::string> warnings;
  std::vector<base::Status> errors;  // failed statuses only
};

// Asks the user one question.
class UIInput {
 public:
  virtual ~UIInput() = default;
  // The answer, or why there is none.
  virtual base::Result<std::string> Input(const InputOpts& opts) = 0;
};

// Shows the user text.
class UIOutput {
 public:
  virtual ~UIOutput() = default;
  virtual void Output(const std::string& text) = 0;
};

// `ResourceProvider`, operations in slot order.
class ResourceProvider {
 public:
  virtual ~ResourceProvider() = default;

  virtual base::Status Apply(std::shared_ptr<InstanceInfo> info,
                             std::shared_ptr<InstanceState> state,
                             std::shared_ptr<InstanceDiff> diff,
                             std::shared_ptr<InstanceState>* new_state) = 0;
  virtual base::Status Configure(std::shared_ptr<ResourceConfig> config) = 0;
  virtual std::vector<DataSource> DataSources() = 0;
  virtual base::Status Diff(std::shared_ptr<InstanceInfo> info,
                            std::shared_ptr<InstanceState> state,
                            std::shared_ptr<ResourceConfig> config,
                            std::shared_ptr<InstanceDiff>* diff) = 0;
  virtual base::Status ImportState(std::shared_ptr<InstanceInfo> info, std::string id,
                                   std::vector<std::shared_ptr<InstanceState>>* states) = 0;
  // `input` may be used only until Input returns.
  virtual base::Status Input(UIInput& input, std::shared_ptr<ResourceConfig> config,
                             std::shared_ptr<ResourceConfig>* new_config) = 0;
  virtual base::Status ReadDataApply(std::shared_ptr<InstanceInfo> info,
                                     std::shared_ptr<InstanceDiff> diff,
                                     std::shared_ptr<InstanceState>* state) = 0;
  virtual base::Status ReadDataDiff(std::shared_ptr<InstanceInfo> info,
                                    std::shared_ptr<ResourceConfig> config,
                                    std::shared_ptr<InstanceDiff>* diff) = 0;
  virtual base::Status Refresh(std::shared_ptr<InstanceInfo> info,
                               std::shared_ptr<InstanceState> state,
                               std::shared_ptr<InstanceState>* new_state) = 0;
  virtual std::vector<ResourceType> Resources() = 0;
  virtual base::Status Stop() = 0;
  virtual ValidateResult Validate(std::shared_ptr<ResourceConfig> config) = 0;
  virtual ValidateResult ValidateDataSource(std::string type,
                                            std::shared_ptr<ResourceConfig> config) = 0;
  virtual ValidateResult ValidateResource(std::string type,
                                          std::shared_ptr<ResourceConfig> config) = 0;
};

// `ResourceProvisioner`, operations in slot order.
class ResourceProvisioner {
 public:
  virtual ~ResourceProvisioner() = default;
  // `output` may be used only until Apply returns.
  virtual base::Status Apply(UIOutput& output, std::shared_ptr<InstanceState> state,
                             std::shared_ptr<ResourceConfig> config) = 0;
  virtual base::Status Stop() = 0;
  virtual ValidateResult Validate(std::shared_ptr<ResourceConfig> config) = 0;
};

// Factories: each call returns a new instance built from scratch.
using ProviderFunc = std::function<std::shared_ptr<ResourceProvider>()>;
using ProvisionerFunc = std::function<std::shared_ptr<ResourceProvisioner>()>;

}  // namespace plugin

#endif  // VD_PLUGIN_RESOURCE_PROVIDER_H_
