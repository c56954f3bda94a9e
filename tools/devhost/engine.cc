// The engine's commands and their first phases: preparing the provider,
// refreshing, planning and showing the plan. Carrying the plan out is in
// engine_apply.cc.
#include "engine.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "base/format.h"
#include "graph.h"
#include "interpolate.h"
#include "render.h"
#include "scheduler.h"

namespace devhost {

// Id is the address in the configuration, such as "t.a", not the ID of the real object, which
// travels in the instance state. Each resource is placed in the root module.
records::InstanceInfo InfoOf(const std::string& address, const std::string& type) {
  records::InstanceInfo info;
  info.Id = address;
  info.ModulePath = {"root"};
  info.Type = type;
  return info;
}

Engine::Engine(ProviderApi& provider, Ui& ui, EngineOptions options)
    : provider_(provider), ui_(ui), options_(std::move(options)) {
  // A clock from the options stays the caller's and has to outlive the engine. Otherwise the
  // engine owns one in system_clock_, and clock_ is just a pointer to it.
  if (options_.clock != nullptr) {
    clock_ = options_.clock;
  } else {
    system_clock_ = waits::SystemClock();
    clock_ = system_clock_.get();
  }
}

Engine::~Engine() = default;

void Engine::Interrupt() {
  // However often Interrupt is called, the plugin is asked to stop once. A second caller that
  // arrives meanwhile waits until the first is done.
  std::call_once(stop_once_, [&] {
    // Set before Stop, so that when running calls return early because of it, the phases already
    // see the run as interrupted.
    interrupted_ = true;
    ui_.ErrLine(
        "Interrupt received: asking the plugin to stop, waiting for the calls that are running, "
        "then saving the state.");
    base::Status st = provider_.Stop();
    // A failed Stop is only reported: the flag is set by then and still ends the run.
    if (!st.ok()) ui_.ErrLine("Error: " + st.message());
  });
}

// The phases return this once they see Interrupted(), so that a run cut short ends as an error and
// not as a success with less work done.
base::Status Engine::InterruptedError() const {
  return base::Status::Error(base::Format(
      "interrupted: the run stopped before it finished; %s holds every change that was made",
      options_.state_path));
}

// The stopped callback holds this engine's pointer, so the options must not be used after the
// engine is gone.
SchedulerOptions Engine::Scheduling() const {
  SchedulerOptions so;
  so.parallelism = options_.parallelism;
  so.clock = clock_;
  so.stopped = [this] { return Interrupted(); };
  return so;
}

namespace {

// Answers the plugin's questions through the terminal.
class TerminalInput final : public UserInput {
 public:
  // Keeps a reference to the function, not a copy, so the function has to outlive this object.
  // Prepare passes options_.ask, which does.
  explicit TerminalInput(
      const std::function<base::Result<std::string>(std::string_view, bool)>& ask)
      : ask_(ask) {}

  // Puts the query, the indented description and the default on lines of their own, leaving out
  // the empty ones. The default is only shown: what ask_ returns is handed back unchanged, an
  // empty answer included.
  base::Result<std::string> Input(const InputOpts& o) override {
    std::string question = o.query + "\n";
    if (!o.description.empty()) question += "  " + o.description + "\n";
    if (!o.default_value.empty()) question += "  (default: " + o.default_value + ")\n";
    question += "\n  Enter a value: ";
    // The second argument hides the typing. Id and query are both looked at, so an id "api_token"
    // is enough even when the query only says "Key".
    return ask_(question, LooksSecret(o.id) || LooksSecret(o.query));
  }

 private:
  // Answers to questions about tokens and passwords are not shown as they
  // are typed.
  static bool LooksSecret(std::string_view s) {
    std::string lower(s);
    // std::tolower is undefined for negative values, which a plain char can have for bytes above
    // 127, hence the cast.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* word : {"token", "password", "secret"}) {
      // Matches anywhere in the text: "API Token" becomes "api token" and contains "token".
      if (lower.find(word) != std::string::npos) return true;
    }
    return false;
  }

  const std::function<base::Result<std::string>(std::string_view, bool)>& ask_;
};

// Raw and Config are the same here and no key is computed, because the parser refuses references
// in the provider block. Without a configuration both are empty.
records::ResourceConfig ProviderConfig(const Configuration* config) {
  records::ResourceConfig rc;
  rc.Raw = config ? config->provider.raw : base::ValueMap{};
  rc.Config = rc.Raw;
  return rc;
}

// `message` about `who`. A message about the whole block starts with its
// empty key (": invalid or unknown key: x"): the address takes that place.
std::string Attributed(const std::string& who, std::string_view message) {
  // With who "t.a", the message ": invalid or unknown key: x" becomes "t.a: invalid or unknown
  // key: x", while "name: too long" keeps its key and becomes "t.a: name: too long".
  if (message.substr(0, 2) == ": ") message.remove_prefix(2);
  return who + ": " + std::string(message);
}

}  // namespace

// Separates two kinds of failure. A call that could not be made is returned and ends the
// preparation; errors the plugin found in the configuration go to the list, so that the user sees
// them all at once. Warnings are printed straight away and fail nothing.
base::Status Engine::ShowValidation(const std::string& who, const base::Result<ValidationResult>& r,
                                    base::ErrorList* errors) {
  if (!r.ok()) return r.status().Prefixed(who + ": ");
  for (const std::string& w : r->warnings) {
    ui_.ErrLine(ui_.Paint("Warning: ", Colour::kYellow) + Attributed(who, w));
  }
  for (const std::string& e : r->errors) errors->Add(Attributed(who, e));
  return base::Status::OK();
}

// The two flags choose the parts: resources checks each block against the plugin, configure asks
// for missing provider input and sets the provider up. Validate needs the first alone, Refresh and
// Destroy the second alone, Plan and Apply both. The provider's own settings are validated in each
// case.
base::Status Engine::Prepare(const Configuration* config, bool resources, bool configure) {
  records::ResourceConfig provider_config = ProviderConfig(config);
  // Comes before validation, so that the answers are validated together with what the
  // configuration holds.
  if (configure && options_.ask) {
    TerminalInput input(options_.ask);
    base::Result<records::ResourceConfig> answered = provider_.Input(input, provider_config);
    if (!answered.ok()) return answered.status().Prefixed("provider: ");
    provider_config = std::move(*answered);
  }
  base::ErrorList errors;
  VD_RETURN_IF_ERROR(ShowValidation("provider", provider_.Validate(provider_config), &errors));
  if (resources && config != nullptr) {
    // Resources and data sources are validated in parallel and shown in
    // address order.
    std::vector<const ResourceBlock*> blocks;
    // The list points into the configuration's own vectors, which must not change until the tasks
    // are done.
    for (const ResourceBlock& b : config->resources) blocks.push_back(&b);
    for (const ResourceBlock& b : config->data_sources) blocks.push_back(&b);
    // Both lists get their full size before any task runs. Each task writes only at its own index,
    // so no lock is needed.
    std::vector<base::Status> unreadable(blocks.size());  // the configuration's own errors
    std::vector<std::optional<base::Result<ValidationResult>>> results(blocks.size());
    std::vector<Task> tasks;
    tasks.reserve(blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
      // i is copied because the task runs after the loop has moved on; what is captured by
      // reference lives until RunTasks returns.
      tasks.push_back(Task{blocks[i]->address, {}, [&, i]() -> base::Status {
                             // Before anything exists every reference is still to be known.
                             const ResourceBlock& b = *blocks[i];
                             base::Result<records::ResourceConfig> rc =
                                 Interpolate(b.raw, AllUnknown());
                             if (!rc.ok()) {
                               unreadable[i] = rc.status();
                             } else if (b.data) {
                               results[i] = provider_.ValidateDataSource(b.type, *rc);
                             } else {
                               results[i] = provider_.ValidateResource(b.type, *rc);
                             }
                             // Reports success even when the block failed: the loop below picks
                             // the failures up from the two lists, in a fixed order that does not
                             // depend on which task ended first.
                             return base::Status::OK();
                           }});
    }
    // Has no stopped callback, unlike Scheduling(): each task must run, since the loop below
    // dereferences results[i]. An interrupt is noticed after the validation instead.
    SchedulerOptions so;
    so.parallelism = options_.parallelism;
    so.clock = clock_;
    VD_RETURN_IF_ERROR(RunTasks(tasks, so).status());
    // References to attributes that are not there would otherwise show
    // only once the objects they point at had been made.
    attributes_ = TypeAttributes::Learn(*config, provider_);
    // attributes_ is kept as a member because PlanOne uses it again, so a command that plans has
    // to call Prepare with resources set to true.
    std::map<std::string, std::vector<std::string>> missing = attributes_.MissingErrors(*config);
    for (size_t i = 0; i < blocks.size(); ++i) {
      // A task fills exactly one of the two lists: results[i] is empty when unreadable[i] holds an
      // error and may be read only in the other branch.
      if (!unreadable[i].ok()) {
        errors.Add(blocks[i]->address + ": " + unreadable[i].message());
      } else {
        VD_RETURN_IF_ERROR(ShowValidation(blocks[i]->address, *results[i], &errors));
      }
      // The lookup adds an empty list for an address without errors, so the loop then does
      // nothing.
      for (const std::string& e : missing[blocks[i]->address]) {
        errors.Add(blocks[i]->address + ": " + e);
      }
    }
  }
  // All validation errors are reported together here, before the provider is configured.
  VD_RETURN_IF_ERROR(errors.ToStatus());
  if (Interrupted()) return InterruptedError();
  if (configure) {
    base::Status st = provider_.Configure(provider_config);
    if (!st.ok()) return st.Prefixed("provider: ");
  }
  return base::Status::OK();
}

base::Status Engine::Validate(const Configuration& config) {
  VD_RETURN_IF_ERROR(Prepare(&config, true, false));
  if (!options_.json) ui_.Line(ui_.Paint("The configuration is valid.", Colour::kGreen));
  return base::Status::OK();
}

// Reads each recorded object again in parallel, collecting the outcome in a copy. The store is
// touched only after all reads succeeded, so one failed read leaves it as it was.
base::Status Engine::RefreshAll(StateStore& store) {
  const State state = store.Snapshot();
  std::vector<std::string> addresses;
  std::vector<Task> tasks;
  std::mutex mu;
  base::ErrorList errors;
  State refreshed = state;
  for (const auto& [address, r] : state.resources) {
    // Data sources are read again from the configuration instead.
    if (IsDataAddress(address)) continue;
    // Address and r are copied into the task; refreshed, errors and mu are shared by all tasks.
    tasks.push_back(
        Task{address, {}, [&, address = address, r = r]() -> base::Status {
               if (!options_.json) {
                 ui_.Line(base::Format("%s: Refreshing state... (ID: %s)", address, r.instance.ID));
               }
               // Called before the lock is taken, so that the slow reads overlap; the lock covers
               // only the shared results.
               StateResult res = provider_.Refresh(InfoOf(address, r.type), r.instance);
               std::lock_guard<std::mutex> lock(mu);
               if (!res.error.ok()) {
                 errors.Add(address + ": " + res.error.message());
                 return res.error;
               }
               if (res.state == nullptr || res.state->ID.empty()) {
                 // The object is gone; the plan will create it again if configured.
                 refreshed.resources.erase(address);
               } else {
                 // The taint mark is the engine's record and is carried over whatever the plugin
                 // returns. If it were lost, the plan would no longer replace the object.
                 res.state->Tainted = r.instance.Tainted;
                 // Replaces the instance alone; the type and the dependencies recorded for the
                 // address stay.
                 refreshed.resources[address].instance = std::move(*res.state);
               }
               return base::Status::OK();
             }});
  }
  const SchedulerOptions so = Scheduling();
  VD_RETURN_IF_ERROR(RunTasks(tasks, so).status());
  VD_RETURN_IF_ERROR(errors.ToStatus());
  if (Interrupted()) return InterruptedError();
  // What the reads changed is written once, together.
  bool changed = false;
  // Walks the snapshot taken at the start: an address missing from the copy was found gone, and
  // one with a different instance is stored with its old type and dependencies.
  for (const auto& [address, r] : state.resources) {
    const StateResource* now = refreshed.Find(address);
    if (now == nullptr) {
      store.RemoveThen(address, nullptr);
      changed = true;
    } else if (!records::Equal(&now->instance, &r.instance)) {
      store.PutThen(address, r.type, r.depends_on, now->instance, nullptr);
      changed = true;
    }
  }
  // When nothing differs, nothing is flushed.
  return changed ? store.Flush() : base::Status::OK();
}

namespace {

// The value of `ref` in `attrs` (null: nothing is held), known or not. An
// attribute the object does not hold stands for `missing` when its type has
// it (an argument left out), and is an error otherwise.
base::Result<Resolution> FromAttributes(const base::StringMap* attrs, const Reference& ref,
                                        const TypeAttributes& types, Resolution missing) {
  // A value the object holds comes first; the type is asked only when there is none.
  if (attrs != nullptr) {
    auto it = attrs->find(ref.attribute);
    if (it != attrs->end()) {
      // A held value can itself be the unknown marker, for example in a merged diff. It must not
      // be passed on as if it were real text.
      if (it->second == records::kUnknownValue) return Resolution::Unknown();
      return Resolution::Known(it->second);
    }
  }
  if (types.Has(ref.type, ref.attribute) == true) return missing;
  return base::Status::Error(base::Format("reference %s: %s has no attribute %s", ref.Text(),
                                          ref.Address(), base::Quote(ref.attribute)));
}

}  // namespace

// Resolves the block's references from the dependencies planned before it, asks the provider for
// the difference to the recorded state, and derives the action from that. The store is only read.
// planned_dep returns null for an address without a finished plan, which makes the reference an
// error.
base::Result<Planned> Engine::PlanOne(
    const ResourceBlock& block, const State& before, StateStore& store,
    const std::function<const Planned*(const std::string&)>& planned_dep) {
  const std::string& address = block.address;
  Planned p;
  p.address = address;
  p.type = block.type;
  p.block = &block;
  p.depends_on = block.depends_on;
  // What the planned dependencies will look like after apply: their
  // merged diff; values computed by the apply are not known yet.
  Resolver resolve = [&](const Reference& ref) -> base::Result<Resolution> {
    if (ref.data) {
      // Data sources are read before planning: their values are known.
      const std::optional<records::InstanceState> read = store.Get(ref.Address());
      // What a data source did not read is not there: no type knowledge applies.
      return FromAttributes(read && read->Attributes ? &*read->Attributes : nullptr, ref,
                            TypeAttributes(), Resolution::Unknown());
    }
    const Planned* dep = planned_dep(ref.Address());
    if (dep == nullptr) {
      return base::Status::Error(
          base::Format("reference %s: %s is not planned", ref.Text(), ref.Address()));
    }
    const std::optional<records::InstanceState> dep_state = store.Get(dep->address);
    switch (dep->action) {
      // Merged onto nothing, even for a replacement: the old object's values do not carry over. A
      // reference to the id of a replaced resource is thus unknown, where the recorded state would
      // give the id of the object about to be destroyed.
      case Action::kCreate:
      case Action::kReplace: {
        // What the new object holds is known once it is made; the type's
        // attributes were checked before planning.
        const records::InstanceState merged = records::MergeDiff(nullptr, dep->diff.get());
        auto it = merged.Attributes->find(ref.attribute);
        if (it == merged.Attributes->end() || it->second == records::kUnknownValue) {
          return Resolution::Unknown();
        }
        return Resolution::Known(it->second);
      }
      // Merged onto the recorded state: attributes the update leaves alone keep their known
      // values, changed ones take the new value or become unknown. One that is held nowhere but
      // belongs to the type is unknown, since the update may still fill it in.
      case Action::kUpdate: {
        const records::InstanceState merged =
            records::MergeDiff(dep_state ? &*dep_state : nullptr, dep->diff.get());
        return FromAttributes(&*merged.Attributes, ref, attributes_, Resolution::Unknown());
      }
      // With no change planned, the recorded values are final. An attribute of the type that the
      // object does not hold was left out, and reads as empty text.
      default:
        return FromAttributes(
            dep_state && dep_state->Attributes ? &*dep_state->Attributes : nullptr, ref,
            attributes_, Resolution::Known(""));
    }
  };
  base::Result<records::ResourceConfig> rc = Interpolate(block.raw, resolve);
  if (!rc.ok()) return base::Status::Error(address + ": " + rc.status().message());
  std::optional<records::InstanceState> state = store.Get(address);
  // An entry with an empty ID stands for no object, so it is planned as if it were not there.
  const bool exists = state && !state->ID.empty();
  // Two lists are kept: depends_on is what the configuration says now, state_depends_on what was
  // recorded with the existing object. They differ after the configuration was edited.
  if (const StateResource* r = before.Find(address)) p.state_depends_on = r->depends_on;
  p.tainted = exists && state->Tainted;
  // A tainted instance is replaced by a new one: plan that as a create.
  const records::InstanceState* base = exists && !p.tainted ? &*state : nullptr;
  base::Result<std::unique_ptr<records::InstanceDiff>> diff =
      provider_.Diff(InfoOf(address, block.type), base, *rc);
  if (!diff.ok()) return base::Status::Error(address + ": " + diff.status().message());
  // Shared because ToPlan puts the same diff into the plan that is shown.
  p.diff = std::shared_ptr<records::InstanceDiff>(std::move(*diff));
  if (p.tainted) {
    // The provider may return no diff at all; a tainted object still needs one to carry the mark.
    if (!p.diff) p.diff = std::make_shared<records::InstanceDiff>();
    p.diff->SetTainted(true);
  }
  // Gets exists rather than whether base was null. For a tainted object base is null but exists is
  // true, which tells a replacement from a plain create.
  p.action = ActionOf(p.diff.get(), exists);
  // Replacing an existing object destroys it first, as the plan shows.
  if (p.action == Action::kReplace) p.diff->SetDestroy(true);
  return p;
}

// Plans the configured resources, then adds deletions for recorded ones that are no longer
// configured. One failure anywhere means no plan, but the errors of all tasks are gathered first.
base::Result<std::vector<Planned>> Engine::BuildPlan(const Configuration& config,
                                                     StateStore& store) {
  VD_ASSIGN_OR_RETURN(std::vector<std::string> order, config.Graph().Order());
  // Only resources are planned; the data sources are read already.
  order.erase(std::remove_if(order.begin(), order.end(),
                             [](const std::string& a) { return IsDataAddress(a); }),
              order.end());
  const State before = store.Snapshot();
  // Resources are planned in parallel, each once everything it references
  // is planned; a resource whose dependency could not be planned is skipped
  // (that error is reported). Each task writes only its own slot, and reads
  // the slots of its dependencies, which ended before it started.
  std::map<std::string, size_t, std::less<>> index;
  for (size_t i = 0; i < order.size(); ++i) index.emplace(order[i], i);
  // Never resized after this: PlanOne gets pointers to finished slots.
  std::vector<std::optional<Planned>> slots(order.size());
  std::vector<std::string> failures(order.size());  // by position, so the list keeps its order
  std::vector<Task> tasks;
  tasks.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    // Not null, since the order comes from this configuration's own graph and data sources were
    // removed from it.
    const ResourceBlock* block = config.Find(order[i]);
    Task t{order[i], {}, nullptr};
    for (const std::string& d : block->depends_on) {
      // Data sources have no entry in index, so they add nothing to wait for. With depends_on of
      // "data.t.b" and "t.a", the task waits for "t.a" alone.
      if (auto it = index.find(d); it != index.end()) t.after.push_back(it->second);
    }
    t.run = [&, i, block]() -> base::Status {
      base::Result<Planned> p = PlanOne(*block, before, store, [&](const std::string& address) {
        auto it = index.find(address);
        // Null for an address that is not planned here and for a slot still empty; PlanOne turns
        // both into an error.
        return it == index.end() || !slots[it->second] ? nullptr : &*slots[it->second];
      });
      if (!p.ok()) {
        failures[i] = p.status().message();
        return p.status();
      }
      slots[i] = std::move(*p);
      return base::Status::OK();
    };
    tasks.push_back(std::move(t));
  }
  const SchedulerOptions so = Scheduling();
  VD_RETURN_IF_ERROR(RunTasks(tasks, so).status());
  if (Interrupted()) return InterruptedError();
  base::ErrorList errors;
  std::map<std::string, Planned> planned;
  for (size_t i = 0; i < order.size(); ++i) {
    if (!failures[i].empty()) errors.Add(failures[i]);
    // Moved out only now that all tasks have ended, because they read each other's slots.
    if (slots[i]) planned.emplace(order[i], std::move(*slots[i]));
  }
  VD_RETURN_IF_ERROR(errors.ToStatus());
  // What the state holds but the configuration no longer names goes away.
  for (const auto& [address, r] : before.resources) {
    if (config.Find(address) != nullptr || IsDataAddress(address)) continue;
    Planned p;
    p.address = address;
    p.type = r.type;
    p.depends_on = r.depends_on;
    p.state_depends_on = r.depends_on;
    // An entry without an ID has no object to delete. No diff is set either way: a deletion needs
    // only the recorded state.
    p.action = r.instance.ID.empty() ? Action::kNoop : Action::kDelete;
    planned.emplace(address, std::move(p));
  }
  std::vector<Planned> out;
  // The map makes this address order, not the order of the work; the dependencies travel in each
  // entry.
  for (auto& [address, p] : planned) out.push_back(std::move(p));
  return out;
}

// Built from the state alone: each recorded object goes, whether or not the configuration still
// names it.
std::vector<Planned> Engine::DestroyPlan(StateStore& store) {
  std::vector<Planned> out;
  const State state = store.Snapshot();
  for (const auto& [address, r] : state.resources) {
    if (IsDataAddress(address)) continue;  // read, never destroyed
    Planned p;
    p.address = address;
    p.type = r.type;
    p.depends_on = r.depends_on;
    p.state_depends_on = r.depends_on;
    p.action = r.instance.ID.empty() ? Action::kNoop : Action::kDelete;
    out.push_back(std::move(p));
  }
  return out;
}

// Makes the version for display. Entries without a change are dropped, so an empty plan means
// there is nothing to do.
Plan Engine::ToPlan(const std::vector<Planned>& planned, StateStore& store) {
  // Needs the namespace, because inside the class Plan names the member function.
  devhost::Plan plan;
  for (const Planned& p : planned) {
    if (p.action == Action::kNoop) continue;
    PlannedChange c;
    c.address = p.address;
    c.type = p.type;
    c.action = p.action;
    c.tainted = p.tainted;
    c.diff = p.diff;
    // Has to run before the plan is carried out, while the store still holds the old ID and
    // attributes. An object to be created has no entry, and both stay empty.
    if (std::optional<records::InstanceState> s = store.Get(p.address)) {
      c.id = s->ID;
      if (s->Attributes) c.prior_attributes = *s->Attributes;
    }
    plan.changes.push_back(std::move(c));
  }
  return plan;
}

void Engine::ShowPlan(const devhost::Plan& plan) {
  if (options_.json) {
    ui_.Out(WriteJson(PlanJson(plan)));
    return;
  }
  ui_.Out("\n" + RenderPlan(plan, ui_.color()));
}

// Returns whether there is anything to change. The file is read without the lock that the other
// state commands take, as nothing is written back.
base::Result<bool> Engine::Plan(const Configuration& config, StateFile& file) {
  VD_ASSIGN_OR_RETURN(State state, file.Read());
  VD_RETURN_IF_ERROR(Prepare(&config, true, true));
  // Planning changes nothing: the refreshed state stays in memory.
  StateStore store(nullptr, std::move(state), clock_);
  VD_RETURN_IF_ERROR(RefreshAll(store));
  // Comes after the refresh and before BuildPlan, which takes the data sources' values from the
  // store.
  VD_RETURN_IF_ERROR(ReadDataSources(config, store));
  VD_ASSIGN_OR_RETURN(std::vector<Planned> planned, BuildPlan(config, store));
  const devhost::Plan plan = ToPlan(planned, store);
  ShowPlan(plan);
  return !plan.Empty();
}

base::Status Engine::Refresh(const Configuration* config, StateFile& file) {
  // Locked before reading, so that no other run that takes the lock can change the state between
  // this read and the writes that follow.
  VD_RETURN_IF_ERROR(file.Lock());
  VD_ASSIGN_OR_RETURN(State state, file.Read());
  VD_RETURN_IF_ERROR(Prepare(config, false, true));
  StateStore store(&file, std::move(state), clock_);
  VD_RETURN_IF_ERROR(RefreshAll(store));
  // Without a configuration there are no data source blocks to read, and the recorded ones stay as
  // they are.
  if (config != nullptr) VD_RETURN_IF_ERROR(ReadDataSources(*config, store));
  if (!options_.json) ui_.Line(ui_.Paint("Refresh complete.", Colour::kGreen));
  return base::Status::OK();
}

// Returns OK only for --auto-approve or the exact answer "yes"; "y" or "Yes" count as a refusal.
base::Status Engine::Approve(std::string_view question) {
  if (options_.auto_approve) return base::Status::OK();
  if (!options_.ask) {
    return base::Status::Error(
        "devhost asks for approval on a terminal only; pass --auto-approve to go ahead");
  }
  VD_ASSIGN_OR_RETURN(
      std::string answer,
      options_.ask(std::string(question) +
                       "\n  Only 'yes' will be accepted to approve.\n\n  Enter a value: ",
                   false));
  // Looked at before the answer, so that an interrupt at the prompt wins even over a "yes".
  if (Interrupted()) return InterruptedError();
  if (answer != "yes") return base::Status::Error("Apply cancelled.");
  return base::Status::OK();
}

base::Status Engine::Apply(const Configuration& config, StateFile& file) {
  VD_RETURN_IF_ERROR(file.Lock());
  VD_ASSIGN_OR_RETURN(State state, file.Read());
  VD_RETURN_IF_ERROR(Prepare(&config, true, true));
  StateStore store(&file, std::move(state), clock_);
  // Saves what it found through the store at once, so the refreshed state stays even if the plan
  // is then refused.
  VD_RETURN_IF_ERROR(RefreshAll(store));
  VD_RETURN_IF_ERROR(ReadDataSources(config, store));
  VD_ASSIGN_OR_RETURN(std::vector<Planned> planned, BuildPlan(config, store));
  const devhost::Plan plan = ToPlan(planned, store);
  ShowPlan(plan);
  Counts counts;
  if (!plan.Empty()) {
    VD_RETURN_IF_ERROR(Approve("\nDo you want to perform these actions?"));
    // Carries out the very list that was shown and approved; nothing is planned again in between.
    VD_RETURN_IF_ERROR(Execute(planned, store, counts));
  }
  // Unchanged instances keep the dependencies their configuration names now.
  bool deps_changed = false;
  for (const ResourceBlock& r : config.resources) {
    // The call stands left of || on purpose: the other way round, the first change would stop the
    // remaining resources from being updated.
    deps_changed = store.SetDependsOn(r.address, r.depends_on) || deps_changed;
  }
  if (deps_changed) VD_RETURN_IF_ERROR(store.Flush());
  ui_.Line("\n" + ui_.Paint(base::Format("Apply complete! Resources: %d added, %d changed, %d "
                                         "destroyed.",
                                         counts.added.load(), counts.changed.load(),
                                         counts.destroyed.load()),
                            Colour::kGreen));
  return base::Status::OK();
}

// The configuration may be null and serves only to set up the provider; what is destroyed comes
// from the state.
base::Status Engine::Destroy(const Configuration* config, StateFile& file) {
  VD_RETURN_IF_ERROR(file.Lock());
  VD_ASSIGN_OR_RETURN(State state, file.Read());
  VD_RETURN_IF_ERROR(Prepare(config, false, true));
  StateStore store(&file, std::move(state), clock_);
  // Done first, so that objects already gone drop out of the state and are not destroyed again.
  VD_RETURN_IF_ERROR(RefreshAll(store));
  std::vector<Planned> planned = DestroyPlan(store);
  const devhost::Plan plan = ToPlan(planned, store);
  // Data sources leave the state with the objects: nothing refers to them.
  auto forget_data = [&store]() -> base::Status {
    bool read_data = false;
    // Walks a snapshot, so that removing entries from the store does not disturb the loop.
    for (const auto& [address, r] : store.Snapshot().resources) {
      if (!IsDataAddress(address)) continue;
      store.RemoveThen(address, nullptr);
      read_data = true;
    }
    return read_data ? store.Flush() : base::Status::OK();
  };
  if (plan.Empty()) {
    // Data sources may be recorded even when no object is left. They are forgotten without a
    // question, as nothing real is destroyed.
    VD_RETURN_IF_ERROR(forget_data());
    ui_.Line(ui_.Paint("Nothing to destroy:", Colour::kGreen) + " " + options_.state_path +
             " holds no objects.");
    return base::Status::OK();
  }
  ShowPlan(plan);
  Counts counts;
  VD_RETURN_IF_ERROR(
      Approve("\nDo you really want to destroy every object in " + options_.state_path + "?"));
  VD_RETURN_IF_ERROR(Execute(planned, store, counts));
  // Reached only when all of Execute succeeded; after a failure the data sources stay recorded
  // beside the objects that are left.
  VD_RETURN_IF_ERROR(forget_data());
  ui_.Line("\n" + ui_.Paint(base::Format("Destroy complete! Resources: %d destroyed.",
                                         counts.destroyed.load()),
                            Colour::kGreen));
  return base::Status::OK();
}

}  // namespace devhost
