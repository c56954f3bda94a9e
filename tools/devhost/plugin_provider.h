// The real provider: starts the plugin executable the way the host does
// and forwards every ProviderApi call to its "Plugin" service through the
// host library. What the plugin writes on its standard error (its log) is
// kept, so that a failure can show the last lines and --log can save it.
//
// Threading: all methods are safe from any thread (the host library sends
// concurrent calls on one stream). The destructor ends the plugin with
// "Control.Quit", killing it if it does not exit.
#ifndef VD_TOOLS_DEVHOST_PLUGIN_PROVIDER_H_
#define VD_TOOLS_DEVHOST_PLUGIN_PROVIDER_H_

#include <memory>
#include <string>
#include <vector>

#include "host/plugin_process.h"
#include "host/provider_client.h"
#include "provider_api.h"

namespace devhost {

class PluginProvider final : public ProviderApi {
 public:
  // Starts `path` with this process's environment plus `env` ("NAME=value")
  // and dispenses "provider".
  static base::Result<std::unique_ptr<PluginProvider>> Start(const std::string& path,
                                                             const std::vector<std::string>& env);
  ~PluginProvider() override;

  base::Result<std::vector<ResourceTypeInfo>> Resources() override;
  base::Result<ValidationResult> Validate(const records::ResourceConfig& config) override;
  base::Result<ValidationResult> ValidateResource(const std::string& type,
                                                  const records::ResourceConfig& config) override;
  base::Result<records::ResourceConfig> Input(UserInput& ui,
                                              const records::ResourceConfig& config) override;
  base::Status Configure(const records::ResourceConfig& config) override;
  base::Result<std::unique_ptr<records::InstanceDiff>> Diff(
      const records::InstanceInfo& info, const records::InstanceState* state,
      const records::ResourceConfig& config) override;
  StateResult Apply(const records::InstanceInfo& info, const records::InstanceState* state,
                    const records::InstanceDiff& diff) override;
  StateResult Refresh(const records::InstanceInfo& info,
                      const records::InstanceState& state) override;
  base::Status Stop() override;
  base::Result<std::vector<records::InstanceState>> ImportState(const records::InstanceInfo& info,
                                                                const std::string& id) override;
  base::Result<std::vector<std::string>> DataSources() override;
  base::Result<ValidationResult> ValidateDataSource(const std::string& type,
                                                    const records::ResourceConfig& config) override;
  base::Result<std::unique_ptr<records::InstanceDiff>> ReadDataDiff(
      const records::InstanceInfo& info, const records::ResourceConfig& config) override;
  StateResult ReadDataApply(const records::InstanceInfo& info,
                            const records::InstanceDiff& diff) override;

  // Everything the plugin has logged so far (its standard error and the
  // relayed one).
  std::string Log();
  // Ends the plugin at once.
  void Kill();
  // The plugin's process id.
  pid_t pid() const;

 private:
  PluginProvider() = default;
  // A failed call, with the plugin's exit status and last log lines when
  // it is gone.
  base::Status CallFailed(std::string_view method, const base::Status& error);

  std::unique_ptr<host::PluginProcess> process_;
  std::unique_ptr<host::ProviderClient> client_;  // destroyed before process_
};

}  // namespace devhost

#endif  // VD_TOOLS_DEVHOST_PLUGIN_PROVIDER_H_
