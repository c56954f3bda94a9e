// A devhost run: the host's side of validate, plan, apply, destroy and
// refresh, driving a provider through ProviderApi.
//
// The order of calls is the host's: "Plugin.Input" (only on a terminal),
// "Plugin.Validate" and "Plugin.ValidateResource" for every resource,
// "Plugin.ValidateDataSource" for every data source, one "Plugin.Diff" of a
// new object per referenced type to learn whether the referenced attributes
// exist (type_attributes.h), "Plugin.Configure", "Plugin.Refresh" for every
// instance the state holds, "Plugin.ReadDataDiff" and "Plugin.ReadDataApply"
// for every data source (each after those it references; what they read
// goes into the state under "data.TYPE.NAME"), "Plugin.Diff" for every
// configured resource in dependency order (values that references cannot
// know yet are the unknown marker), then, for apply, the changes: destroys
// in reverse dependency order, creates and updates in dependency order, each
// resource planned again ("Plugin.Diff") once the values it references are
// known and checked against its plan with Same. Creates and updates of a
// type also wait for the destroys of that type's instances that left the
// configuration, and are skipped when one of those fails: an object's
// identity (a metric's name) may move to another address, and the old
// address's delete must not take it from the new one.
// Validation, refresh, planning and the changes each make up to
// `parallelism` calls at once; warnings and errors are shown in address
// order all the same. Every instance's state is written as soon as its
// "Plugin.Apply" returns, successful or not; the resource is reported done,
// and what depends on it may start, once that write is on disk, while its
// place already serves the next call.
//
// Threading: one command runs at a time on the calling thread (with worker
// threads of its own); Interrupt may be called from any thread.
#ifndef VD_TOOLS_DEVHOST_ENGINE_H_
#define VD_TOOLS_DEVHOST_ENGINE_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "config.h"
#include "toolkit/waits/clock.h"
#include "plan.h"
#include "provider_api.h"
#include "scheduler.h"
#include "state_file.h"
#include "state_store.h"
#include "type_attributes.h"
#include "ui.h"

namespace devhost {

class Progress;

struct EngineOptions {
  int parallelism = 10;
  bool auto_approve = false;
  // Asks the user (shows `question`, returns the line typed, not shown on
  // the terminal when `hide`). Empty when devhost is not on a terminal:
  // then nothing is asked.
  std::function<base::Result<std::string>(std::string_view question, bool hide)> ask;
  // Plans and states as JSON on standard output, nothing else there.
  bool json = false;
  // Time for progress lines and durations; null: the machine's clock.
  waits::Clock* clock = nullptr;
  waits::Duration progress_every = std::chrono::seconds(10);
  // Names the state file in messages.
  std::string state_path = "the state file";
};

// One instance of a run: what the configuration and the state say of it,
// and its plan.
struct Planned {
  std::string address;
  std::string type;
  const ResourceBlock* block = nullptr;  // null: only in the state
  std::vector<std::string> depends_on;   // the configuration's, else the state's
  // What the existing object depended on when it was applied: orders the
  // destroys, since the objects that exist are the ones made then.
  std::vector<std::string> state_depends_on;
  Action action = Action::kNoop;
  bool tainted = false;
  std::shared_ptr<records::InstanceDiff> diff;  // the planned diff (not for deletions)
};

class Engine {
 public:
  Engine(ProviderApi& provider, Ui& ui, EngineOptions options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Validation of the provider and every resource. Warnings are shown;
  // errors are the returned error list.
  base::Status Validate(const Configuration& config);
  // Shows the plan; true when it has changes.
  base::Result<bool> Plan(const Configuration& config, StateFile& file);
  // Plans, shows, asks (unless auto-approved) and applies.
  base::Status Apply(const Configuration& config, StateFile& file);
  // Destroys everything the state holds; `config` (may be null) gives the
  // provider settings.
  base::Status Destroy(const Configuration* config, StateFile& file);
  // Reads every instance back and writes the state.
  base::Status Refresh(const Configuration* config, StateFile& file);
  // Adopts the existing object `id` at `address` ("Plugin.ImportState",
  // then "Plugin.Refresh") and writes it into the state. With `config`
  // (may be null) the address must be one of its resources.
  base::Status Import(const Configuration* config, const std::string& address,
                      const std::string& id, StateFile& file);

  // Ctrl-C: the first call sends "Plugin.Stop" and lets no new call start;
  // the command then ends with an error once running calls are done.
  void Interrupt();
  bool Interrupted() const { return interrupted_.load(); }
  // After an apply or destroy whose changes failed in part: the lines that
  // say what was done, what failed and what was skipped because it
  // depended on a failure, to show after the errors. Empty otherwise.
  const std::string& failure_summary() const { return failure_summary_; }

 private:
  struct Counts {
    std::atomic<int> added{0};
    std::atomic<int> changed{0};
    std::atomic<int> destroyed{0};
  };
  // Records what a failed Execute did, failed and left out (see
  // failure_summary).
  void SummariseFailure(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes);

  // Input, validation and configuration of the provider (and validation of
  // the resources when `resources`).
  base::Status Prepare(const Configuration* config, bool resources, bool configure);
  base::Status ShowValidation(const std::string& who, const base::Result<ValidationResult>& r,
                              base::ErrorList* errors);
  base::Status RefreshAll(StateStore& store);
  // Reads every data source of `config` into `store` in dependency order
  // ("Plugin.ReadDataDiff", then "Plugin.ReadDataApply") and forgets the
  // data sources the configuration no longer names.
  base::Status ReadDataSources(const Configuration& config, StateStore& store);
  // One data source; its dependencies are in `store` already. Thread-safe.
  base::Status ReadOne(const ResourceBlock& block, StateStore& store);
  base::Result<std::vector<Planned>> BuildPlan(const Configuration& config, StateStore& store);
  // The plan of one configured resource; `planned_dep` gives the plan of a
  // dependency (null when it has none). Thread-safe.
  base::Result<Planned> PlanOne(
      const ResourceBlock& block, const State& before, StateStore& store,
      const std::function<const Planned*(const std::string&)>& planned_dep);
  std::vector<Planned> DestroyPlan(StateStore& store);
  devhost::Plan ToPlan(const std::vector<Planned>& planned, StateStore& store);
  void ShowPlan(const devhost::Plan& plan);
  base::Status Approve(std::string_view question);
  base::Status Execute(std::vector<Planned>& planned, StateStore& store, Counts& counts);
  // One resource's apply or destroy: the provider call runs on the calling
  // thread; `done` gets the outcome once the state it left is on disk (from
  // the state's writer thread), and only then is the resource reported.
  void ApplyOne(const Planned& p, StateStore& store, Counts& counts, Progress& progress,
                TaskDone done);
  void DestroyOne(const Planned& p, StateStore& store, Counts& counts, Progress& progress,
                  TaskDone done);
  base::Status InterruptedError() const;
  // How the calls of one phase are run: up to --parallelism at once, on
  // the engine's clock, none started once an interrupt came.
  SchedulerOptions Scheduling() const;

  ProviderApi& provider_;
  Ui& ui_;
  const EngineOptions options_;
  std::shared_ptr<waits::Clock> system_clock_;
  waits::Clock* clock_;

  // What the plugin said of the referenced attributes; written by Prepare
  // before any planning or apply thread starts, read-only after.
  TypeAttributes attributes_;

  std::atomic<bool> interrupted_{false};
  std::once_flag stop_once_;
  std::string failure_summary_;  // set by Execute on the command's thread
};

// The InstanceInfo of the instance at `address` of `type`.
records::InstanceInfo InfoOf(const std::string& address, const std::string& type);

}  // namespace devhost

#endif  // VD_TOOLS_DEVHOST_ENGINE_H_
