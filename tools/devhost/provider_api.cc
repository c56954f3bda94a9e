/*
 * Default answers for providers without import or data sources, so an implementation overrides
 * these methods only if it supports them.
 */
#include "provider_api.h"

namespace devhost {

base::Result<std::vector<records::InstanceState>> ProviderApi::ImportState(
    const records::InstanceInfo& info, const std::string&) {
  return base::Status::Error("resource " + info.Type + " doesn't support import");
}

base::Result<std::vector<std::string>> ProviderApi::DataSources() {
  // An empty list is a success: having no data sources is not an error.
  return std::vector<std::string>{};
}

base::Result<ValidationResult> ProviderApi::ValidateDataSource(const std::string& type,
                                                               const records::ResourceConfig&) {
  ValidationResult r;
  // Reported as a validation error inside an OK result, unlike the read methods below, which fail
  // with an error status.
  r.errors.push_back("Provider doesn't support data source: " + type);
  return r;
}

base::Result<std::unique_ptr<records::InstanceDiff>> ProviderApi::ReadDataDiff(
    const records::InstanceInfo& info, const records::ResourceConfig&) {
  return base::Status::Error("unknown data source: " + info.Type);
}

StateResult ProviderApi::ReadDataApply(const records::InstanceInfo& info,
                                       const records::InstanceDiff&) {
  return StateResult{nullptr, base::Status::Error("unknown data source: " + info.Type)};
}

}  // namespace devhost
