/*
 * Runs a provider plugin as a child process and turns method calls into calls on its client. Start
 * launches the process and then obtains the client from it; the forwarding methods need both. A
 * call that fails goes through CallFailed, which adds the exit status and log tail if the process
 * is gone. An error inside a successful reply is passed on separately, as a status or as
 * validation messages. Replies are converted into values or copies that the caller owns.
 */
#include "plugin_provider.h"

#include <chrono>

#include "base/format.h"
#include "plugin/basic_error.h"

namespace devhost {
namespace {

// A null entry becomes an empty message instead of being dropped, so a non-empty error list stays
// non-empty and the validation still counts as having errors.
std::vector<std::string> Messages(const std::vector<std::shared_ptr<plugin::BasicError>>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e ? e->Message : std::string());
  return out;
}

// Copies the shared state into one the caller owns alone. Null stays null, which StateResult uses
// for "no object".
std::unique_ptr<records::InstanceState> Own(const std::shared_ptr<records::InstanceState>& s) {
  return s ? std::make_unique<records::InstanceState>(*s) : nullptr;
}

// The last `n` lines of `text`.
std::string Tail(const std::string& text, int n) {
  // Scans backwards and stops just after the n-th newline from the end. A final newline ends the
  // last line and is not counted: for "a\nb\nc\n" and n = 2, the scan starts at 5, passes the
  // newline at 3 and stops at 2, giving "b\nc\n". With fewer than n lines it reaches 0 and returns
  // the whole text.
  size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') --at;
  for (int lines = 0; at > 0; --at) {
    if (text[at - 1] == '\n' && ++lines == n) break;
  }
  return text.substr(at);
}

// Asks devhost's user for the plugin.
class InputBridge final : public plugin::UIInput {
 public:
  // Keeps a reference, so the UserInput must outlive the bridge.
  explicit InputBridge(UserInput& ui) : ui_(ui) {}
  base::Result<std::string> Input(const plugin::InputOpts& o) override {
    return ui_.Input(InputOpts{o.Id, o.Query, o.Description, o.Default});
  }

 private:
  UserInput& ui_;
};

}  // namespace

base::Result<std::unique_ptr<PluginProvider>> PluginProvider::Start(
    const std::string& path, const std::vector<std::string>& env) {
  host::StartOptions options;
  options.env = env;
  // devhost alone decides how the plugin ends on an interrupt: signals sent
  // to devhost's process group must not reach it (the plugin would die of
  // a SIGTERM at once, losing what its running calls do).
  options.spawn.own_process_group = true;
  // The constructor is private, so std::make_unique cannot reach it. The object exists before the
  // process does; its destructor and helpers therefore check process_ for null.
  std::unique_ptr<PluginProvider> p(new PluginProvider());
  base::Result<std::unique_ptr<host::PluginProcess>> process =
      host::PluginProcess::Start(path, options);
  if (!process.ok()) {
    return base::Status::Error(
        base::Format("cannot start the plugin %s: %s", path, process.status().message()));
  }
  p->process_ = std::move(*process);
  base::Result<std::unique_ptr<host::ProviderClient>> client = p->process_->DispenseProvider();
  // CallFailed runs while p still holds the process, so it can report an exit status and log. On
  // return p is destroyed, and its destructor stops the plugin.
  if (!client.ok()) return p->CallFailed("Dispenser.Dispense", client.status());
  p->client_ = std::move(*client);
  return p;
}

PluginProvider::~PluginProvider() {
  // The client goes first because it works through the process's connection. Stop then gets 5000
  // ms as its time limit.
  client_.reset();
  if (process_) process_->Stop(std::chrono::milliseconds(5000));
}

std::string PluginProvider::Log() {
  if (!process_) return "";
  // The two texts are joined one after the other, not merged by time, so the end of the result
  // comes from the relayed text whenever there is any.
  return process_->child().Stderr().Text() + process_->connection().StderrRelay().Text();
}

pid_t PluginProvider::pid() const { return process_ ? process_->child().pid() : 0; }

void PluginProvider::Kill() {
  if (process_) process_->child().Kill();
}

// Builds the error for a call that did not complete. While the plugin still runs, only the method
// and the cause are given; exit status and log are added once it has ended.
base::Status PluginProvider::CallFailed(std::string_view method, const base::Status& error) {
  std::string text = base::Format("the call %s to the plugin failed: %s", method, error.message());
  if (process_ && !process_->child().Running()) {
    // The process is already known to have ended, so a zero timeout collects its status without
    // blocking. If none is available, -1 is shown.
    std::optional<int> status = process_->child().Wait(std::chrono::milliseconds(0));
    text += base::Format("; the plugin exited with status %d", status.value_or(-1));
    const std::string tail = Tail(Log(), 20);
    if (!tail.empty()) text += "; its last log lines:\n" + tail;
  }
  return base::Status::Error(text);
}

base::Result<std::vector<ResourceTypeInfo>> PluginProvider::Resources() {
  auto r = client_->Resources();
  if (!r.ok()) return CallFailed("Plugin.Resources", r.status());
  std::vector<ResourceTypeInfo> out;
  for (const plugin::ResourceType& t : *r) out.push_back({t.Name, t.Importable});
  return out;
}

base::Result<ValidationResult> PluginProvider::Validate(const records::ResourceConfig& config) {
  auto r = client_->Validate(&config);
  if (!r.ok()) return CallFailed("Plugin.Validate", r.status());
  // Errors the provider found are part of a successful result; a failed Result means the call
  // itself did not work.
  return ValidationResult{r->Warnings, Messages(r->Errors)};
}

base::Result<ValidationResult> PluginProvider::ValidateResource(
    const std::string& type, const records::ResourceConfig& config) {
  auto r = client_->ValidateResource(type, &config);
  if (!r.ok()) return CallFailed("Plugin.ValidateResource", r.status());
  return ValidationResult{r->Warnings, Messages(r->Errors)};
}

base::Result<records::ResourceConfig> PluginProvider::Input(UserInput& ui,
                                                            const records::ResourceConfig& config) {
  // The bridge is passed along with the call so that the plugin's questions reach `ui` while
  // Plugin.Input is running.
  auto r = client_->Input(std::make_shared<InputBridge>(ui), &config);
  if (!r.ok()) return CallFailed("Plugin.Input", r.status());
  VD_RETURN_IF_ERROR(plugin::Error(r->Error));
  // A reply without a configuration means the one passed in is used unchanged.
  return r->Config ? *r->Config : config;
}

base::Status PluginProvider::Configure(const records::ResourceConfig& config) {
  auto r = client_->Configure(config);
  if (!r.ok()) return CallFailed("Plugin.Configure", r.status());
  return plugin::Error(r->Error);
}

base::Result<std::unique_ptr<records::InstanceDiff>> PluginProvider::Diff(
    const records::InstanceInfo& info, const records::InstanceState* state,
    const records::ResourceConfig& config) {
  auto r = client_->Diff(&info, state, &config);
  if (!r.ok()) return CallFailed("Plugin.Diff", r.status());
  VD_RETURN_IF_ERROR(plugin::Error(r->Error));
  // An OK result holding null says that nothing changes, so callers must test the pointer as well
  // as the status.
  if (!r->Diff) return std::unique_ptr<records::InstanceDiff>();
  // The deep copy detaches the diff from the reply, which is released when this method returns.
  return std::make_unique<records::InstanceDiff>(r->Diff->DeepCopy());
}

StateResult PluginProvider::Apply(const records::InstanceInfo& info,
                                  const records::InstanceState* state,
                                  const records::InstanceDiff& diff) {
  auto r = client_->Apply(&info, state, &diff);
  if (!r.ok()) return StateResult{nullptr, CallFailed("Plugin.Apply", r.status())};
  // State and error are both filled from the reply, with no early return on an error: a create
  // that failed halfway can still hand back the object it made, which must be recorded.
  return StateResult{Own(r->State), plugin::Error(r->Error)};
}

StateResult PluginProvider::Refresh(const records::InstanceInfo& info,
                                    const records::InstanceState& state) {
  auto r = client_->Refresh(&info, &state);
  if (!r.ok()) return StateResult{nullptr, CallFailed("Plugin.Refresh", r.status())};
  return StateResult{Own(r->State), plugin::Error(r->Error)};
}

base::Status PluginProvider::Stop() {
  auto r = client_->Stop();
  if (!r.ok()) return CallFailed("Plugin.Stop", r.status());
  return plugin::Error(r->Error);
}

base::Result<std::vector<records::InstanceState>> PluginProvider::ImportState(
    const records::InstanceInfo& info, const std::string& id) {
  auto r = client_->ImportState(&info, id);
  if (!r.ok()) return CallFailed("Plugin.ImportState", r.status());
  VD_RETURN_IF_ERROR(plugin::Error(r->Error));
  std::vector<records::InstanceState> out;
  for (const auto& s : r->State) {
    // Null entries are skipped, so the result can be shorter than the reply's list, or empty with
    // an OK status.
    if (s) out.push_back(s->DeepCopy());
  }
  return out;
}

base::Result<std::vector<std::string>> PluginProvider::DataSources() {
  auto r = client_->DataSources();
  if (!r.ok()) return CallFailed("Plugin.DataSources", r.status());
  std::vector<std::string> out;
  for (const plugin::DataSource& d : *r) out.push_back(d.Name);
  return out;
}

base::Result<ValidationResult> PluginProvider::ValidateDataSource(
    const std::string& type, const records::ResourceConfig& config) {
  auto r = client_->ValidateDataSource(type, &config);
  if (!r.ok()) return CallFailed("Plugin.ValidateDataSource", r.status());
  return ValidationResult{r->Warnings, Messages(r->Errors)};
}

base::Result<std::unique_ptr<records::InstanceDiff>> PluginProvider::ReadDataDiff(
    const records::InstanceInfo& info, const records::ResourceConfig& config) {
  auto r = client_->ReadDataDiff(&info, &config);
  if (!r.ok()) return CallFailed("Plugin.ReadDataDiff", r.status());
  VD_RETURN_IF_ERROR(plugin::Error(r->Error));
  // As in Diff, null with an OK status is a valid answer and not a failure.
  if (!r->Diff) return std::unique_ptr<records::InstanceDiff>();
  return std::make_unique<records::InstanceDiff>(r->Diff->DeepCopy());
}

StateResult PluginProvider::ReadDataApply(const records::InstanceInfo& info,
                                          const records::InstanceDiff& diff) {
  auto r = client_->ReadDataApply(&info, &diff);
  if (!r.ok()) return StateResult{nullptr, CallFailed("Plugin.ReadDataApply", r.status())};
  // Like Apply, keeps whatever state came back beside the provider's error.
  return StateResult{Own(r->State), plugin::Error(r->Error)};
}

}  // namespace devhost
