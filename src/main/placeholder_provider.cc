/*
 * Answers the provider interface without keeping any state. Operations on a type end in one of two
 * helpers that build an error status from the type's name, while the per-type validations put
 * their error inside the result they return. Calls that concern the provider as a whole succeed,
 * and both type lists are empty.
 */
#include "placeholder_provider.h"

#include "base/format.h"

namespace vd_main {
namespace {

using plugin::InstanceDiff;
using plugin::InstanceInfo;
using plugin::InstanceState;
using plugin::ResourceConfig;

// A null info gives an empty name, so the error text then simply ends after the colon and blank.
std::string TypeOf(const std::shared_ptr<InstanceInfo>& info) {
  return info == nullptr ? std::string() : info->Type;
}

// Shared by Apply, Diff, ImportState and Refresh, so they all report an unknown type in the same
// words.
base::Status UnknownResource(const std::shared_ptr<InstanceInfo>& info) {
  return base::Status::Error(base::Format("unknown resource type: %s", TypeOf(info)));
}

base::Status UnknownDataSource(const std::shared_ptr<InstanceInfo>& info) {
  return base::Status::Error(base::Format("unknown data source: %s", TypeOf(info)));
}

// The operations that fail leave their output pointers untouched, so a caller must look at the
// status before reading a result.
class PlaceholderProvider : public plugin::ResourceProvider {
 public:
  base::Status Apply(std::shared_ptr<InstanceInfo> info, std::shared_ptr<InstanceState>,
                     std::shared_ptr<InstanceDiff>, std::shared_ptr<InstanceState>*) override {
    return UnknownResource(info);
  }
  base::Status Configure(std::shared_ptr<ResourceConfig>) override { return base::Status::OK(); }
  std::vector<plugin::DataSource> DataSources() override { return {}; }
  base::Status Diff(std::shared_ptr<InstanceInfo> info, std::shared_ptr<InstanceState>,
                    std::shared_ptr<ResourceConfig>, std::shared_ptr<InstanceDiff>*) override {
    return UnknownResource(info);
  }
  base::Status ImportState(std::shared_ptr<InstanceInfo> info, std::string,
                           std::vector<std::shared_ptr<InstanceState>>*) override {
    return UnknownResource(info);
  }
  // Hands back the very configuration it was given, without asking the user anything. The output
  // pointer must not be null, as it is written unconditionally.
  base::Status Input(plugin::UIInput&, std::shared_ptr<ResourceConfig> config,
                     std::shared_ptr<ResourceConfig>* new_config) override {
    *new_config = std::move(config);
    return base::Status::OK();
  }
  base::Status ReadDataApply(std::shared_ptr<InstanceInfo> info, std::shared_ptr<InstanceDiff>,
                             std::shared_ptr<InstanceState>*) override {
    return UnknownDataSource(info);
  }
  base::Status ReadDataDiff(std::shared_ptr<InstanceInfo> info, std::shared_ptr<ResourceConfig>,
                            std::shared_ptr<InstanceDiff>*) override {
    return UnknownDataSource(info);
  }
  base::Status Refresh(std::shared_ptr<InstanceInfo> info, std::shared_ptr<InstanceState>,
                       std::shared_ptr<InstanceState>*) override {
    return UnknownResource(info);
  }
  std::vector<plugin::ResourceType> Resources() override { return {}; }
  base::Status Stop() override { return base::Status::OK(); }
  // The empty result carries no errors, so any configuration passes.
  plugin::ValidateResult Validate(std::shared_ptr<ResourceConfig>) override { return {}; }
  // The error goes into the second part of the result and the first stays empty. The wording
  // differs from the one ReadDataDiff and ReadDataApply use.
  plugin::ValidateResult ValidateDataSource(std::string type,
                                            std::shared_ptr<ResourceConfig>) override {
    return {{},
            {base::Status::Error(base::Format("Provider doesn't support data source: %s", type))}};
  }
  plugin::ValidateResult ValidateResource(std::string type,
                                          std::shared_ptr<ResourceConfig>) override {
    return {{}, {base::Status::Error(base::Format("Provider doesn't support resource: %s", type))}};
  }
};

}  // namespace

// The class is local to this file, so other code gets one only through here. Each call makes a new
// object.
std::shared_ptr<plugin::ResourceProvider> NewPlaceholderProvider() {
  return std::make_shared<PlaceholderProvider>();
}

}  // namespace vd_main
