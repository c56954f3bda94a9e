/*
 * Maps the text names of value types to functions that make a Box, and the methods of each RPC
 * service to the names of their argument and reply types. For a message, FindMethod leads from
 * service and method to a type name, and FindType from that name to a factory; a type name given
 * directly needs FindType alone. The two tables are joined only by those names, so a name in the
 * method tables has to be spelt as in the type table.
 */
#include "type_table.h"

#include <cstdint>
#include <map>
#include <utility>

#include "plugin/provider_records.h"
#include "records/records.h"
#include "rpc/header.h"

namespace gobtool {
namespace {

// Each type gets its own instance with the same signature, which lets one plain function pointer
// type, Factory, stand for all of them. The box starts with a value-initialised T, and the caller
// owns it.
template <class T>
std::unique_ptr<Box> Make() {
  return std::make_unique<BoxOf<T>>();
}

// `name` is a view and needs text that outlives the table, which string literals do.
struct NamedType {
  std::string_view name;
  Factory make;
};

using namespace plugin;  // NOLINT: the table names every record

// FindType strips blanks from the wanted name but not from these, so an entry written with a
// blank, such as "struct {}", would never be found. The first match wins, so a second entry of the
// same name would have no effect.
const NamedType kTypes[] = {
    {"InstanceInfo", Make<records::InstanceInfo>},
    {"ResourceConfig", Make<records::ResourceConfig>},
    {"InstanceState", Make<records::InstanceState>},
    {"EphemeralState", Make<records::EphemeralState>},
    {"InstanceDiff", Make<records::InstanceDiff>},
    {"ResourceAttrDiff", Make<records::ResourceAttrDiff>},
    {"BasicError", Make<BasicError>},
    {"ResourceType", Make<ResourceType>},
    {"DataSource", Make<DataSource>},
    {"ResourceProviderInputArgs", Make<ResourceProviderInputArgs>},
    {"ResourceProviderInputResponse", Make<ResourceProviderInputResponse>},
    {"ResourceProviderValidateArgs", Make<ResourceProviderValidateArgs>},
    {"ResourceProviderValidateResponse", Make<ResourceProviderValidateResponse>},
    {"ResourceProviderValidateResourceArgs", Make<ResourceProviderValidateResourceArgs>},
    {"ResourceProviderValidateResourceResponse", Make<ResourceProviderValidateResourceResponse>},
    {"ResourceProviderConfigureResponse", Make<ResourceProviderConfigureResponse>},
    {"ResourceProviderApplyArgs", Make<ResourceProviderApplyArgs>},
    {"ResourceProviderApplyResponse", Make<ResourceProviderApplyResponse>},
    {"ResourceProviderDiffArgs", Make<ResourceProviderDiffArgs>},
    {"ResourceProviderDiffResponse", Make<ResourceProviderDiffResponse>},
    {"ResourceProviderRefreshArgs", Make<ResourceProviderRefreshArgs>},
    {"ResourceProviderRefreshResponse", Make<ResourceProviderRefreshResponse>},
    {"ResourceProviderImportStateArgs", Make<ResourceProviderImportStateArgs>},
    {"ResourceProviderImportStateResponse", Make<ResourceProviderImportStateResponse>},
    {"ResourceProviderReadDataDiffArgs", Make<ResourceProviderReadDataDiffArgs>},
    {"ResourceProviderReadDataDiffResponse", Make<ResourceProviderReadDataDiffResponse>},
    {"ResourceProviderReadDataApplyArgs", Make<ResourceProviderReadDataApplyArgs>},
    {"ResourceProviderReadDataApplyResponse", Make<ResourceProviderReadDataApplyResponse>},
    {"ResourceProviderStopResponse", Make<ResourceProviderStopResponse>},
    {"InputOpts", Make<InputOpts>},
    {"UIInputInputResponse", Make<UIInputInputResponse>},
    {"ResourceProvisionerApplyArgs", Make<ResourceProvisionerApplyArgs>},
    {"ResourceProvisionerApplyResponse", Make<ResourceProvisionerApplyResponse>},
    {"ResourceProvisionerValidateArgs", Make<ResourceProvisionerValidateArgs>},
    {"ResourceProvisionerValidateResponse", Make<ResourceProvisionerValidateResponse>},
    {"ResourceProvisionerStopResponse", Make<ResourceProvisionerStopResponse>},
    {"[]ResourceType", Make<std::vector<ResourceType>>},
    {"[]DataSource", Make<std::vector<DataSource>>},
    {"interface{}", Make<base::Value>},
    {"struct{}", Make<rpc::Empty>},
    {"string", Make<std::string>},
    {"bool", Make<bool>},
    {"uint32", Make<uint32_t>},
    {"map[string]interface{}", Make<base::ValueMap>},
    {"[]interface{}", Make<base::ValueList>},
    {"[]map[string]interface{}", Make<base::MapList>},
    {"map[string]string", Make<base::StringMap>},
    {"rpc.Request", Make<rpc::Request>},
    {"rpc.Response", Make<rpc::Response>},
};

using MethodTable = std::map<std::string_view, MethodTypes>;

// Built on the first call, which C++ guards against parallel callers, and never freed, so pointers
// into it stay good until the process ends. The service is the outer key because a method name
// alone is not enough: Plugin.Apply has other types under provider than under provisioner. A type
// name that kTypes lacks would leave the caller with a null factory.
const std::map<std::string_view, MethodTable>& Services() {
  static const auto* services = new std::map<std::string_view, MethodTable>{
      {"provider",
       {
           {"Plugin.Input", {"ResourceProviderInputArgs", "ResourceProviderInputResponse"}},
           {"Plugin.Validate",
            {"ResourceProviderValidateArgs", "ResourceProviderValidateResponse"}},
           {"Plugin.ValidateResource",
            {"ResourceProviderValidateResourceArgs", "ResourceProviderValidateResourceResponse"}},
           {"Plugin.Configure", {"ResourceConfig", "ResourceProviderConfigureResponse"}},
           {"Plugin.Apply", {"ResourceProviderApplyArgs", "ResourceProviderApplyResponse"}},
           {"Plugin.Diff", {"ResourceProviderDiffArgs", "ResourceProviderDiffResponse"}},
           {"Plugin.Refresh", {"ResourceProviderRefreshArgs", "ResourceProviderRefreshResponse"}},
           {"Plugin.ImportState",
            {"ResourceProviderImportStateArgs", "ResourceProviderImportStateResponse"}},
           {"Plugin.Resources", {"interface{}", "[]ResourceType"}},
           {"Plugin.ValidateDataSource",
            {"ResourceProviderValidateResourceArgs", "ResourceProviderValidateResourceResponse"}},
           {"Plugin.ReadDataDiff",
            {"ResourceProviderReadDataDiffArgs", "ResourceProviderReadDataDiffResponse"}},
           {"Plugin.ReadDataApply",
            {"ResourceProviderReadDataApplyArgs", "ResourceProviderReadDataApplyResponse"}},
           {"Plugin.DataSources", {"interface{}", "[]DataSource"}},
           {"Plugin.Stop", {"interface{}", "ResourceProviderStopResponse"}},
       }},
      {"ui",
       {
           {"Plugin.Input", {"InputOpts", "UIInputInputResponse"}},
           {"Plugin.Output", {"string", "interface{}"}},
       }},
      {"provisioner",
       {
           {"Plugin.Apply", {"ResourceProvisionerApplyArgs", "ResourceProvisionerApplyResponse"}},
           {"Plugin.Validate",
            {"ResourceProvisionerValidateArgs", "ResourceProvisionerValidateResponse"}},
           {"Plugin.Stop", {"interface{}", "ResourceProvisionerStopResponse"}},
       }},
      {"control",
       {
           {"Control.Quit", {"bool", "struct{}"}},
           {"Dispenser.Dispense", {"string", "uint32"}},
       }},
  };
  return *services;
}

}  // namespace

// Blanks are dropped so that Go's own spelling works: "interface {}" becomes "interface{}" and is
// found. Only the space character is dropped, a tab is not, and case matters.
Factory FindType(std::string_view name) {
  std::string n;
  for (char c : name) {
    if (c != ' ') n += c;
  }
  for (const NamedType& t : kTypes) {
    if (t.name == n) return t.make;
  }
  return nullptr;
}

// The name must match exactly; blanks are not dropped here, and the empty text is no service.
bool KnownService(std::string_view service) { return Services().count(service) != 0; }

// The result points into the table of Services, so the caller must not free it and may keep it. An
// unknown service and an unknown method both give nullptr; KnownService tells them apart.
const MethodTypes* FindMethod(std::string_view service, std::string_view method) {
  auto s = Services().find(service);
  if (s == Services().end()) return nullptr;
  auto m = s->second.find(method);
  return m == s->second.end() ? nullptr : &m->second;
}

}  // namespace gobtool
