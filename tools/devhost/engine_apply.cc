// Carrying a plan out: the graph of destroy and apply steps, one resource's
// apply (planned again with the values now known, compared with its plan),
// one resource's destroy, and recording every answer in the state at once.
#include <algorithm>
#include <map>

#include "base/duration.h"
#include "base/format.h"
#include "engine.h"
#include "interpolate.h"
#include "progress.h"
#include "scheduler.h"

namespace devhost {
namespace {

// The instance metadata key under which the plugin keeps operation timeouts.
constexpr const char kTimeoutsMetaKey[] = "e2bfb730-ecaa-11e6-8f88-34363bc7c4c0";

std::string After(waits::Duration d) {
  const int64_t whole = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return base::FormatDuration(whole * base::kSecond);
}

// The attributes (top-level names) that `diff` marks sensitive: recorded
// with the instance so that showing the state hides them as plans do.
std::vector<std::string> SensitiveNames(const records::InstanceDiff& diff) {
  std::vector<std::string> names;
  if (!diff.Attributes) return names;
  for (const auto& [key, d] : *diff.Attributes) {
    if (d != nullptr && d->Sensitive) names.push_back(key.substr(0, key.find('.')));
  }
  return names;
}

}  // namespace

base::Status Engine::Execute(std::vector<Planned>& planned, StateStore& store, Counts& counts) {
  Progress progress(ui_, *clock_, options_.progress_every);
  std::map<std::string, size_t> destroy_task;
  std::map<std::string, size_t> apply_task;
  // The destroys of instances that leave the configuration, by type.
  std::map<std::string, std::vector<size_t>> removals_by_type;
  std::vector<Task> tasks;
  std::vector<base::Status> results;
  for (const Planned& p : planned) {
    if (p.action == Action::kDelete || p.action == Action::kReplace) {
      destroy_task[p.address] = tasks.size();
      if (p.action == Action::kDelete) removals_by_type[p.type].push_back(tasks.size());
      tasks.push_back(Task{p.address + " (destroy)", {}, nullptr});
    }
    if (p.action == Action::kCreate || p.action == Action::kUpdate ||
        p.action == Action::kReplace) {
      apply_task[p.address] = tasks.size();
      tasks.push_back(Task{p.address, {}, nullptr});
    }
  }
  results.resize(tasks.size());
  for (const Planned& p : planned) {
    // An object is destroyed only after everything that depends on it.
    if (auto dependent = destroy_task.find(p.address); dependent != destroy_task.end()) {
      for (const std::string& d : p.state_depends_on) {
        auto dep = destroy_task.find(d);
        if (dep != destroy_task.end()) tasks[dep->second].after.push_back(dependent->second);
      }
    }
    auto a = apply_task.find(p.address);
    if (a == apply_task.end()) continue;
    // Created or updated after what it references, and after its own
    // destruction when it is replaced.
    for (const std::string& d : p.depends_on) {
      auto dep = apply_task.find(d);
      if (dep != apply_task.end()) tasks[a->second].after.push_back(dep->second);
    }
    auto own = destroy_task.find(p.address);
    if (own != destroy_task.end()) tasks[a->second].after.push_back(own->second);
    // An object's identity may move from a removed address to another one
    // of its type (a metric renamed in the file, keeping its name): the
    // removal must be over before the new owner creates or changes it, or
    // the delete would take the object away under its new address.
    for (const size_t removal : removals_by_type[p.type]) tasks[a->second].after.push_back(removal);
  }
  for (const Planned& p : planned) {
    // A task ends once the state it left is on disk; its place goes to the
    // next call as soon as the provider has answered.
    if (auto d = destroy_task.find(p.address); d != destroy_task.end()) {
      tasks[d->second].start = [&, i = d->second](TaskDone done) {
        DestroyOne(p, store, counts, progress, [&results, i, done](base::Status st) {
          results[i] = st;
          done(std::move(st));
        });
      };
    }
    if (auto a = apply_task.find(p.address); a != apply_task.end()) {
      tasks[a->second].start = [&, i = a->second](TaskDone done) {
        ApplyOne(p, store, counts, progress, [&results, i, done](base::Status st) {
          results[i] = st;
          done(std::move(st));
        });
      };
    }
  }
  const SchedulerOptions so = Scheduling();
  VD_ASSIGN_OR_RETURN(std::vector<TaskOutcome> outcomes, RunTasks(tasks, so));
  base::ErrorList errors;
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (outcomes[i] == TaskOutcome::kFailed) errors.Add(results[i]);
  }
  if (Interrupted()) errors.Add(InterruptedError());
  // An interrupt that came while the last calls ran still ends the run with
  // an error, but when each of them made its change there is nothing to list.
  const bool all_done = std::all_of(outcomes.begin(), outcomes.end(),
                                    [](TaskOutcome o) { return o == TaskOutcome::kSucceeded; });
  if (!errors.empty() && !all_done) SummariseFailure(tasks, outcomes);
  return errors.ToStatus();
}

void Engine::SummariseFailure(const std::vector<Task>& tasks,
                              const std::vector<TaskOutcome>& outcomes) {
  std::vector<std::string> done, failed, skipped, not_started;
  for (size_t i = 0; i < tasks.size(); ++i) {
    switch (outcomes[i]) {
      case TaskOutcome::kSucceeded:
        done.push_back(tasks[i].name);
        break;
      case TaskOutcome::kFailed:
        failed.push_back(tasks[i].name);
        break;
      case TaskOutcome::kSkipped:
        skipped.push_back(tasks[i].name);
        break;
      case TaskOutcome::kNotStarted:
        not_started.push_back(tasks[i].name);
        break;
    }
  }
  std::string out = base::Format(
      "\nNot every change was made: %d done, %d failed, %d skipped because they depend on a "
      "failure",
      static_cast<int64_t>(done.size()), static_cast<int64_t>(failed.size()),
      static_cast<int64_t>(skipped.size()));
  if (!not_started.empty()) {
    out += base::Format(", %d not started (interrupted)", static_cast<int64_t>(not_started.size()));
  }
  out += ".\n";
  auto list = [&out](const char* label, const std::vector<std::string>& names) {
    for (const std::string& n : names) out += base::Format("  %-12s %s\n", label, n);
  };
  list("done", done);
  list("failed", failed);
  list("skipped", skipped);
  list("not started", not_started);
  out += "The state holds every change that was made; fix the errors and run it again.\n";
  failure_summary_ = std::move(out);
}

void Engine::ApplyOne(const Planned& p, StateStore& store, Counts& counts, Progress& progress,
                      TaskDone done) {
  const records::InstanceInfo info = InfoOf(p.address, p.type);
  std::optional<records::InstanceState> current = store.Get(p.address);
  // A replaced instance was destroyed by its own destroy step.
  const records::InstanceState* base =
      p.action != Action::kReplace && current && !current->ID.empty() ? &*current : nullptr;

  // Everything it references has been applied: plan it again with the real
  // values. The plan must still be the one shown, keys and replacement.
  Resolver resolve = [&](const Reference& ref) -> base::Result<Resolution> {
    std::optional<records::InstanceState> dep = store.Get(ref.Address());
    if (dep && dep->Attributes) {
      auto it = dep->Attributes->find(ref.attribute);
      if (it != dep->Attributes->end()) return Resolution::Known(it->second);
    }
    // An argument the object was made without reads as empty.
    if (attributes_.Has(ref.type, ref.attribute) == true) return Resolution::Known("");
    return base::Status::Error(base::Format("reference %s: %s has no attribute %s", ref.Text(),
                                            ref.Address(), base::Quote(ref.attribute)));
  };
  base::Result<records::ResourceConfig> rc = Interpolate(p.block->raw, resolve);
  if (!rc.ok()) return done(rc.status().Prefixed(p.address + ": "));
  base::Result<std::unique_ptr<records::InstanceDiff>> fresh = provider_.Diff(info, base, *rc);
  if (!fresh.ok()) return done(fresh.status().Prefixed(p.address + ": "));
  std::unique_ptr<records::InstanceDiff> diff =
      *fresh ? std::move(*fresh) : std::make_unique<records::InstanceDiff>();
  // The planned destroy of a replacement is done already.
  records::InstanceDiff planned = p.diff->DeepCopy();
  planned.Destroy = false;
  planned.DestroyTainted = false;
  const auto [same, reason] = records::Same(&planned, diff.get());
  if (!same) {
    return done(base::Status::Error(base::Format(
        "%s: the plan for this resource changed while applying (%s); nothing was changed "
        "for it, run plan again to see the new plan",
        p.address, reason)));
  }
  if (diff->Empty()) return done(base::Status::OK());
  if (Interrupted()) {
    return done(base::Status::Error(p.address + ": not applied: devhost was interrupted"));
  }

  const bool creating = base == nullptr;
  const std::string id = base ? base->ID : "";
  ui_.Line(creating ? p.address + ": Creating..."
                    : base::Format("%s: Modifying... (ID: %s)", p.address, id));
  const int token = progress.Begin(p.address, creating ? "creating" : "modifying", id);
  StateResult res = provider_.Apply(info, base, *diff);
  const waits::Duration took = progress.End(token);

  const bool made = res.state != nullptr && !res.state->ID.empty();
  // Reported only once the state holding the answer is on disk.
  auto report = [this, &p, &counts, creating, took, error = res.error,
                 new_id = made ? res.state->ID : std::string(),
                 done = std::move(done)](const base::Status& saved) {
    if (!saved.ok()) {
      return done(base::Status::Error(
          base::Format("%s: cannot save the state: %s", p.address, saved.message())));
    }
    if (!error.ok()) return done(error.Prefixed(p.address + ": "));
    if (creating) {
      ++counts.added;
      ui_.Line(
          base::Format("%s: Creation complete after %s (ID: %s)", p.address, After(took), new_id));
    } else {
      ++counts.changed;
      ui_.Line(base::Format("%s: Modifications complete after %s (ID: %s)", p.address, After(took),
                            new_id));
    }
    done(base::Status::OK());
  };
  const std::vector<std::string> sensitive = SensitiveNames(*diff);
  if (res.error.ok()) {
    if (made) {
      store.PutThen(p.address, p.type, p.depends_on, *res.state, std::move(report), sensitive);
    } else {
      store.RemoveThen(p.address, std::move(report));
    }
  } else if (made) {
    // A failed create that made an object keeps it, marked for replacement.
    records::InstanceState s = *res.state;
    if (creating) s.Tainted = true;
    store.PutThen(p.address, p.type, p.depends_on, s, std::move(report), sensitive);
  } else {
    report(base::Status::OK());
  }
}

void Engine::DestroyOne(const Planned& p, StateStore& store, Counts& counts, Progress& progress,
                        TaskDone done) {
  std::optional<records::InstanceState> current = store.Get(p.address);
  if (!current || current->ID.empty()) return done(base::Status::OK());
  records::InstanceDiff diff;
  diff.Destroy = true;
  // The destroy diff carries the timeouts the instance was made with, so a
  // configured delete timeout applies.
  if (current->Meta) {
    auto it = current->Meta->find(kTimeoutsMetaKey);
    if (it != current->Meta->end()) diff.Meta = base::ValueMap{{it->first, it->second}};
  }
  if (Interrupted()) {
    return done(base::Status::Error(p.address + ": not destroyed: devhost was interrupted"));
  }
  ui_.Line(base::Format("%s: Destroying... (ID: %s)", p.address, current->ID));
  const int token = progress.Begin(p.address, "destroying", current->ID);
  StateResult res = provider_.Apply(InfoOf(p.address, p.type), &*current, diff);
  const waits::Duration took = progress.End(token);
  // Reported only once the state without it is on disk.
  auto report = [this, &p, &counts, took, error = res.error,
                 done = std::move(done)](const base::Status& saved) {
    if (!saved.ok()) {
      return done(base::Status::Error(
          base::Format("%s: cannot save the state: %s", p.address, saved.message())));
    }
    if (!error.ok()) return done(error.Prefixed(p.address + ": "));
    ++counts.destroyed;
    ui_.Line(base::Format("%s: Destruction complete after %s", p.address, After(took)));
    done(base::Status::OK());
  };
  if (res.error.ok()) {
    store.RemoveThen(p.address, std::move(report));
  } else if (res.state != nullptr && !res.state->ID.empty()) {
    store.PutThen(p.address, p.type, p.depends_on, *res.state, std::move(report));
  } else {
    report(base::Status::OK());
  }
}

}  // namespace devhost
