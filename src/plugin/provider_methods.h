// The methods of the provider's "Plugin" service: each one's name and the
// records it takes and answers with, in one table. The server of this
// folder registers the methods from it and the host library calls them from
// it, so that the two sides cannot come to disagree about a name or a
// record type.
//
// Threading: constants only.
#ifndef VD_PLUGIN_PROVIDER_METHODS_H_
#define VD_PLUGIN_PROVIDER_METHODS_H_

#include <string_view>
#include <vector>

#include "base/value.h"
#include "plugin/provider_records.h"

namespace plugin {

// One method of "Plugin". Methods without an argument take a base::Value
// (Go's interface{}), which the host sends as nil.
template <class ArgT, class ReplyT>
struct ProviderMethod {
  using Arg = ArgT;
  using Reply = ReplyT;

  std::string_view call;  // as the host calls it: "Plugin.<name>"

  // The part after the full stop, as the service registers it.
  constexpr std::string_view name() const { return call.substr(call.find('.') + 1); }
};

namespace provider_methods {

inline constexpr ProviderMethod<ResourceProviderInputArgs, ResourceProviderInputResponse> kInput{
    "Plugin.Input"};
inline constexpr ProviderMethod<ResourceProviderValidateArgs, ResourceProviderValidateResponse>
    kValidate{"Plugin.Validate"};
inline constexpr ProviderMethod<ResourceProviderValidateResourceArgs,
                                ResourceProviderValidateResourceResponse>
    kValidateResource{"Plugin.ValidateResource"};
inline constexpr ProviderMethod<ResourceConfig, ResourceProviderConfigureResponse> kConfigure{
    "Plugin.Configure"};
inline constexpr ProviderMethod<ResourceProviderApplyArgs, ResourceProviderApplyResponse> kApply{
    "Plugin.Apply"};
inline constexpr ProviderMethod<ResourceProviderDiffArgs, ResourceProviderDiffResponse> kDiff{
    "Plugin.Diff"};
inline constexpr ProviderMethod<ResourceProviderRefreshArgs, ResourceProviderRefreshResponse>
    kRefresh{"Plugin.Refresh"};
inline constexpr ProviderMethod<ResourceProviderImportStateArgs,
                                ResourceProviderImportStateResponse>
    kImportState{"Plugin.ImportState"};
inline constexpr ProviderMethod<base::Value, std::vector<ResourceType>> kResources{
    "Plugin.Resources"};
inline constexpr ProviderMethod<ResourceProviderValidateResourceArgs,
                                ResourceProviderValidateResourceResponse>
    kValidateDataSource{"Plugin.ValidateDataSource"};
inline constexpr ProviderMethod<ResourceProviderReadDataDiffArgs,
                                ResourceProviderReadDataDiffResponse>
    kReadDataDiff{"Plugin.ReadDataDiff"};
inline constexpr ProviderMethod<ResourceProviderReadDataApplyArgs,
                                ResourceProviderReadDataApplyResponse>
    kReadDataApply{"Plugin.ReadDataApply"};
inline constexpr ProviderMethod<base::Value, std::vector<DataSource>> kDataSources{
    "Plugin.DataSources"};
inline constexpr ProviderMethod<base::Value, ResourceProviderStopResponse> kStop{"Plugin.Stop"};

}  // namespace provider_methods
}  // namespace plugin

#endif  // VD_PLUGIN_PROVIDER_METHODS_H_
