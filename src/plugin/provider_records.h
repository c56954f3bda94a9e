// The argument and reply records of the provider's RPC service, of the
// host's input callback and of the provisioner service, field for field in
// the order the host declares them. The RPC encoding matches fields by name
// and numbers them by position, so names and order are part of the wire
// format.
//
// Each record describes its fields once through a static
// `Fields(self, visitor)` template (as the core records do) and names
// itself in `kTypeName`. Record references are std::shared_ptr and may be
// null: a null reference is not sent, and an absent field decodes as null.
//
// Threading: plain values owned by one request.
#ifndef VD_PLUGIN_PROVIDER_RECORDS_H_
#define VD_PLUGIN_PROVIDER_RECORDS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"

namespace plugin {

using records::InstanceDiff;
using records::InstanceInfo;
using records::InstanceState;
using records::ResourceConfig;

// The error record that crosses the RPC boundary.
struct BasicError {
  static constexpr std::string_view kTypeName = "BasicError";
  // The text is what survives the crossing: NewBasicError copies just the message, so a detail
  // attached to the status, such as a 404 response, does not reach the other side.
  std::string Message;

  // Self is deduced as const or non-const, so one field list can serve both a visitor that reads
  // the record and one that fills it. The calls must follow the order of the host's declaration;
  // swapping two of them changes the wire format.
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Message", self.Message);
  }
};

// One entry of the list that Plugin.Resources answers. That reply is a bare vector, so it has no
// place for an error.
struct ResourceType {
  static constexpr std::string_view kTypeName = "ResourceType";
  std::string Name;
  // Stays false unless the provider sets it, so import has to be announced explicitly.
  bool Importable = false;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Name", self.Name);
    v("Importable", self.Importable);
  }
};

// One entry of the list that Plugin.DataSources answers; it has no counterpart to Importable.
struct DataSource {
  static constexpr std::string_view kTypeName = "DataSource";
  std::string Name;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Name", self.Name);
  }
};

// Argument of Plugin.Input. InputId precedes Config in the wire order.
struct ResourceProviderInputArgs {
  static constexpr std::string_view kTypeName = "ResourceProviderInputArgs";
  uint32_t InputId = 0;
  std::shared_ptr<ResourceConfig> Config;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("InputId", self.InputId);
    v("Config", self.Config);
  }
};

// Carries a configuration back to the host, with a separate slot for failure; a null Error means
// success.
struct ResourceProviderInputResponse {
  static constexpr std::string_view kTypeName = "ResourceProviderInputResponse";
  std::shared_ptr<ResourceConfig> Config;
  std::shared_ptr<BasicError> Error;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Config", self.Config);
    v("Error", self.Error);
  }
};

// Argument of Plugin.Validate, which concerns the provider's own configuration and so names no
// type.
struct ResourceProviderValidateArgs {
  static constexpr std::string_view kTypeName = "ResourceProviderValidateArgs";
  std::shared_ptr<ResourceConfig> Config;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Config", self.Config);
  }
};

// Warnings are plain texts and do not make the check fail; failures go into Errors.
struct ResourceProviderValidateResponse {
  static constexpr std::string_view kTypeName = "ResourceProviderValidateResponse";
  std::vector<std::string> Warnings;
  // NewBasicErrors builds such a list and leaves successes out, since a null element could not be
  // sent. An empty list therefore means that no error was found.
  std::vector<std::shared_ptr<BasicError>> Errors;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Warnings", self.Warnings);
    v("Errors", self.Errors);
  }
};

// Shared by Plugin.ValidateResource and Plugin.ValidateDataSource, so a change here alters both
// methods. Type names a resource type in the first and a data source in the second.
struct ResourceProviderValidateResourceArgs {
  static constexpr std::string_view kTypeName = "ResourceProviderValidateResourceArgs";
  std::shared_ptr<ResourceConfig> Config;
  std::string Type;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Config", self.Config);
    v("Type", self.Type);
  }
};

// Reply to the same two methods; its fields match those of the provider's own validation, under a
// type name of its own.
struct ResourceProviderValidateResourceResponse {
  static constexpr std::string_view kTypeName = "ResourceProviderValidateResourceResponse";
  std::vector<std::string> Warnings;
  std::vector<std::shared_ptr<BasicError>> Errors;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Warnings", self.Warnings);
    v("Errors", self.Errors);
  }
};

// The request side has no record of its own: Plugin.Configure takes a ResourceConfig directly.
struct ResourceProviderConfigureResponse {
  static constexpr std::string_view kTypeName = "ResourceProviderConfigureResponse";
  std::shared_ptr<BasicError> Error;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Error", self.Error);
  }
};

// One record covers create, update and destroy. A create has a null State, and a destroy is marked
// by the Destroy flag inside Diff.
struct ResourceProviderApplyArgs {
  static constexpr std::string_view kTypeName = "ResourceProviderApplyArgs";
  std::shared_ptr<InstanceInfo> Info;
  std::shared_ptr<InstanceState> State;
  std::shared_ptr<InstanceDiff> Diff;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Info", self.Info);
    v("State", self.State);
    v("Diff", self.Diff);
  }
};

// State and Error can both be set. The host records the state an apply answers, so a failed apply
// must still say what the instance looks like.
struct ResourceProviderApplyResponse {
  static constexpr std::string_view kTypeName = "ResourceProviderApplyResponse";
  std::shared_ptr<InstanceState> State;
  std::shared_ptr<BasicError> Error;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("State", self.State);
    v("Error", self.Error);
  }
};

// Where the apply arguments carry a Diff, these carry the Config from which the diff is worked out
// against State.
struct ResourceProviderDiffArgs {
  static constexpr std::string_view kTypeName = "ResourceProviderDiffArgs";
  std::shared_ptr<InstanceInfo> Info;
  std::shared_ptr<InstanceState> State;
  // Third in the wire order, after Info and State.
  std::shared_ptr<ResourceConfig> Config;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Info", self.Info);
    v("State", self.State);
    v("Config", self.Config);
  }
};

// Its Diff is the record the host later hands back in ResourceProviderApplyArgs.
struct ResourceProviderDiffResponse {
  static constexpr std::string_view kTypeName = "ResourceProviderDiffResponse";
  std::shared_ptr<InstanceDiff> Diff;
  std::shared_ptr<BasicError> Error;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Diff", self.Diff);
    v("Error", self.Error);
  }
};

// Has neither Config nor Diff: a refresh works from the recorded state alone.
struct ResourceProviderRefreshArgs {
  static constexpr std::string_view kTypeName = "ResourceProviderRefreshArgs";
  std::shared_ptr<InstanceInfo> Info;
  std::shared_ptr<InstanceState> State;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Info", self.Info);
    v("State", self.State);
  }
};

// Same fields as the apply reply, but a separate type because the name differs.
struct ResourceProviderRefreshResponse {
  static constexpr std::string_view kTypeName = "ResourceProviderRefreshResponse";
  std::shared_ptr<InstanceState> State;
  std::shared_ptr<BasicError> Error;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("State", self.State);
    v("Error", self.Error);
  }
};

// Carries an Id in place of a State, as the instance being imported has no recorded state yet.
struct ResourceProviderImportStateArgs {
  static constexpr std::string_view kTypeName = "ResourceProviderImportStateArgs";
  std::shared_ptr<InstanceInfo> Info;
  std::string Id;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Info", self.Info);
    v("Id", self.Id);
  }
};

// State is a list here, unlike in the other replies, so one imported Id can yield several
// instances.
struct ResourceProviderImportStateResponse {
  static constexpr std::string_view kTypeName = "ResourceProviderImportStateResponse";
  // Every entry must be non-null: the encoding has no null list element.
  std::vector<std::shared_ptr<InstanceState>> State;
  std::shared_ptr<BasicError> Error;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("State", self.State);
    v("Error", self.Error);
  }
};

// The data source form of ResourceProviderDiffArgs; it has no State, so the diff is made without a
// prior one.
struct ResourceProviderReadDataDiffArgs {
  static constexpr std::string_view kTypeName = "ResourceProviderReadDataDiffArgs";
  std::shared_ptr<InstanceInfo> Info;
  std::shared_ptr<ResourceConfig> Config;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Info", self.Info);
    v("Config", self.Config);
  }
};

// The Diff answered here is the kind of record that ResourceProviderReadDataApplyArgs takes.
struct ResourceProviderReadDataDiffResponse {
  static constexpr std::string_view kTypeName = "ResourceProviderReadDataDiffResponse";
  std::shared_ptr<InstanceDiff> Diff;
  std::shared_ptr<BasicError> Error;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Diff", self.Diff);
    v("Error", self.Error);
  }
};

// Like the resource apply arguments but without State: the read gets its input from Diff.
struct ResourceProviderReadDataApplyArgs {
  static constexpr std::string_view kTypeName = "ResourceProviderReadDataApplyArgs";
  std::shared_ptr<InstanceInfo> Info;
  std::shared_ptr<InstanceDiff> Diff;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Info", self.Info);
    v("Diff", self.Diff);
  }
};

// Here State holds the result of the read, and a null Error means that it succeeded.
struct ResourceProviderReadDataApplyResponse {
  static constexpr std::string_view kTypeName = "ResourceProviderReadDataApplyResponse";
  std::shared_ptr<InstanceState> State;
  std::shared_ptr<BasicError> Error;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("State", self.State);
    v("Error", self.Error);
  }
};

// Plugin.Stop takes no argument record, just the nil value, and reports back nothing but a
// possible error.
struct ResourceProviderStopResponse {
  static constexpr std::string_view kTypeName = "ResourceProviderStopResponse";
  std::shared_ptr<BasicError> Error;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Error", self.Error);
  }
};

// One question to the user (the host's input callback).
struct InputOpts {
  static constexpr std::string_view kTypeName = "InputOpts";
  std::string Id;
  std::string Query;
  std::string Description;
  std::string Default;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Id", self.Id);
    v("Query", self.Query);
    v("Description", self.Description);
    v("Default", self.Default);
  }
};

// Answers one InputOpts question. Error is separate from Value, so an empty answer with a null
// Error is not a failure.
struct UIInputInputResponse {
  static constexpr std::string_view kTypeName = "UIInputInputResponse";
  std::string Value;
  std::shared_ptr<BasicError> Error;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Value", self.Value);
    v("Error", self.Error);
  }
};

// Unlike the provider's apply arguments it has no Info and no Diff: a provisioner gets the
// instance's state and its own configuration.
struct ResourceProvisionerApplyArgs {
  static constexpr std::string_view kTypeName = "ResourceProvisionerApplyArgs";
  uint32_t OutputId = 0;
  std::shared_ptr<InstanceState> State;
  std::shared_ptr<ResourceConfig> Config;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("OutputId", self.OutputId);
    v("State", self.State);
    v("Config", self.Config);
  }
};

// Carries no State, so a provisioner cannot hand a changed instance back through this reply.
struct ResourceProvisionerApplyResponse {
  static constexpr std::string_view kTypeName = "ResourceProvisionerApplyResponse";
  std::shared_ptr<BasicError> Error;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Error", self.Error);
  }
};

// Holds a configuration without a type name, like the provider's own validation arguments.
struct ResourceProvisionerValidateArgs {
  static constexpr std::string_view kTypeName = "ResourceProvisionerValidateArgs";
  std::shared_ptr<ResourceConfig> Config;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Config", self.Config);
  }
};

// Follows the provider's validation replies: warnings as text, failures as records, and no null
// entry in Errors.
struct ResourceProvisionerValidateResponse {
  static constexpr std::string_view kTypeName = "ResourceProvisionerValidateResponse";
  std::vector<std::string> Warnings;
  std::vector<std::shared_ptr<BasicError>> Errors;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Warnings", self.Warnings);
    v("Errors", self.Errors);
  }
};

// As with the provider's stop reply, a null Error is the whole success answer.
struct ResourceProvisionerStopResponse {
  static constexpr std::string_view kTypeName = "ResourceProvisionerStopResponse";
  std::shared_ptr<BasicError> Error;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Error", self.Error);
  }
};

}  // namespace plugin

#endif  // VD_PLUGIN_PROVIDER_RECORDS_H_
