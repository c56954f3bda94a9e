// A provider for tests and benchmarks whose every answer follows from the
// call's arguments, so that a test on the host side of a real plugin
// process can tell what reached the provider. It also counts its calls and
// offers a few side effects that only a test asks for (writing to standard
// output and standard error, logging, waiting for other calls).
//
// Configuration keys it reacts to (values are strings unless said):
//   "warnings", "errors" (lists of strings)  Validate* returns them, in order
//   "fail"                                   the operation fails with the value
//   "stdout", "stderr"                       Configure writes the value to fd 1 / fd 2
//   "log"                                    Configure logs the value on the process logger
//   "barrier" (an integer N)                 Diff waits until N calls in all have
//                                            entered a barrier (so N calls overlap)
//   "name"                                   Refresh reports it as the configured name
//
// Threading: all operations may run concurrently; the counters and the
// configured name are guarded by mu_.
#ifndef VD_HOST_ECHO_PROVIDER_H_
#define VD_HOST_ECHO_PROVIDER_H_

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/resource_provider.h"

namespace host {

class EchoProvider : public plugin::ResourceProvider {
 public:
  using InstanceInfo = records::InstanceInfo;
  using InstanceState = records::InstanceState;
  using InstanceDiff = records::InstanceDiff;
  using ResourceConfig = records::ResourceConfig;

  // Apply: MergeDiff of state and diff, ID "<type>-1" when empty; a diff
  //   attribute "fail" makes it fail with "apply failed" (the state is still
  //   returned); Destroy returns no state.
  base::Status Apply(std::shared_ptr<InstanceInfo> info, std::shared_ptr<InstanceState> state,
                     std::shared_ptr<InstanceDiff> diff,
                     std::shared_ptr<InstanceState>* new_state) override;
  // Configure: remembers "name"; fails with "configure failed: <fail>".
  base::Status Configure(std::shared_ptr<ResourceConfig> config) override;
  // DataSources: "echo_data".
  std::vector<plugin::DataSource> DataSources() override;
  // Diff: one attribute per string config key whose value differs from the
  //   state's; no attributes gives no diff.
  base::Status Diff(std::shared_ptr<InstanceInfo> info, std::shared_ptr<InstanceState> state,
                    std::shared_ptr<ResourceConfig> config,
                    std::shared_ptr<InstanceDiff>* diff) override;
  // ImportState: one state per comma-separated part of `id`; "" fails with
  //   "import id required".
  base::Status ImportState(std::shared_ptr<InstanceInfo> info, std::string id,
                           std::vector<std::shared_ptr<InstanceState>>* states) override;
  // Input: asks question "name" (default "anonymous") and returns a config
  //   {"name": answer}; the callback's error is returned as it is.
  base::Status Input(plugin::UIInput& input, std::shared_ptr<ResourceConfig> config,
                     std::shared_ptr<ResourceConfig>* new_config) override;
  // ReadDataApply: a state "data-<type>" with the diff's New values.
  base::Status ReadDataApply(std::shared_ptr<InstanceInfo> info, std::shared_ptr<InstanceDiff> diff,
                             std::shared_ptr<InstanceState>* state) override;
  // ReadDataDiff: as Diff against no state.
  base::Status ReadDataDiff(std::shared_ptr<InstanceInfo> info,
                            std::shared_ptr<ResourceConfig> config,
                            std::shared_ptr<InstanceDiff>* diff) override;
  // Refresh: a copy of the state with "configured_name" set to the name
  //   Configure remembered ("" when not configured); no state for ID "gone".
  base::Status Refresh(std::shared_ptr<InstanceInfo> info, std::shared_ptr<InstanceState> state,
                       std::shared_ptr<InstanceState>* new_state) override;
  // Resources: "echo_thing" (importable) and "echo_other".
  std::vector<plugin::ResourceType> Resources() override;
  base::Status Stop() override;
  // Validate*: the config's "warnings" and "errors" lists; the resource and
  //   data source forms add the warning "resource <type>" or
  //   "data source <type>" first.
  plugin::ValidateResult Validate(std::shared_ptr<ResourceConfig> config) override;
  plugin::ValidateResult ValidateDataSource(std::string type,
                                            std::shared_ptr<ResourceConfig> config) override;
  plugin::ValidateResult ValidateResource(std::string type,
                                          std::shared_ptr<ResourceConfig> config) override;

  // Calls per operation name ("Apply", "Input", ...).
  int Calls(const std::string& operation);

 private:
  void Count(const char* operation);

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> calls_;  // guarded by mu_
  std::string name_;                  // guarded by mu_
  int in_barrier_ = 0;                // guarded by mu_
};

}  // namespace host

#endif  // VD_HOST_ECHO_PROVIDER_H_
