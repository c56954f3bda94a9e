// Reading what already exists: data sources, read before planning, and the
// import of an object into the state.
#include <map>
#include <set>

#include "base/format.h"
#include "engine.h"
#include "interpolate.h"
#include "render.h"
#include "scheduler.h"

namespace devhost {

// Works in three steps: the block's raw arguments are filled in from what the store holds, the
// provider plans the read, then performs it. Every failure is returned with the address in front,
// and nothing is stored unless the read gave a state.
base::Status Engine::ReadOne(const ResourceBlock& block, StateStore& store) {
  const std::string& address = block.address;
  // Data sources reference only data sources, read before this one.
  Resolver resolve = [&](const Reference& ref) -> base::Result<Resolution> {
    // The name is looked up as one whole key in the attributes read earlier. Unlike in ApplyOne, a
    // missing attribute is always an error here and never reads as empty.
    const std::optional<records::InstanceState> read = store.Get(ref.Address());
    if (read && read->Attributes) {
      auto it = read->Attributes->find(ref.attribute);
      if (it != read->Attributes->end()) return Resolution::Known(it->second);
    }
    return base::Status::Error(base::Format("reference %s: %s has no attribute %s", ref.Text(),
                                            ref.Address(), base::Quote(ref.attribute)));
  };
  base::Result<records::ResourceConfig> rc = Interpolate(block.raw, resolve);
  if (!rc.ok()) return rc.status().Prefixed(address + ": ");
  if (!options_.json) ui_.Line(address + ": Reading...");
  const records::InstanceInfo info = InfoOf(address, block.type);
  base::Result<std::unique_ptr<records::InstanceDiff>> diff = provider_.ReadDataDiff(info, *rc);
  if (!diff.ok()) return diff.status().Prefixed(address + ": ");
  // A read with nothing planned still reads, from an empty diff.
  const records::InstanceDiff empty;
  StateResult res = provider_.ReadDataApply(info, *diff ? **diff : empty);
  if (!res.error.ok()) return res.error.Prefixed(address + ": ");
  // No error and no state is treated as a failure, since the state is dereferenced below.
  if (res.state == nullptr) {
    return base::Status::Error(address + ": the plugin read nothing for this data source");
  }
  // No callback is passed, so this task does not wait for the write; the Flush that ends
  // ReadDataSources covers it.
  store.PutThen(address, block.type, block.depends_on, *res.state, nullptr);
  return base::Status::OK();
}

base::Status Engine::ReadDataSources(const Configuration& config, StateStore& store) {
  // Only data addresses are dropped. A managed resource missing from the configuration must stay,
  // because the plan finds in the state what it has to destroy.
  for (const auto& [address, r] : store.Snapshot().resources) {
    if (IsDataAddress(address) && config.FindData(address) == nullptr) {
      store.RemoveThen(address, nullptr);
    }
  }
  // Each data source is read once the data sources it references are; one
  // that cannot be read stops those that depend on it (reported as its own
  // error).
  std::map<std::string, size_t, std::less<>> index;
  // Tasks are added in this same order below, so a position here is also the task's number. With A
  // at 0 and B at 1 referencing A, B's task gets after = {0}.
  for (size_t i = 0; i < config.data_sources.size(); ++i) {
    index.emplace(config.data_sources[i].address, i);
  }
  // One slot per data source, sized before any task runs, so concurrent tasks write to different
  // elements without a lock. Errors then come out in configuration order, whichever read ended
  // first.
  std::vector<std::string> failures(config.data_sources.size());
  std::vector<Task> tasks;
  for (size_t i = 0; i < config.data_sources.size(); ++i) {
    const ResourceBlock& block = config.data_sources[i];
    Task t{block.address, {}, nullptr};
    for (const std::string& d : block.depends_on) {
      if (auto it = index.find(d); it != index.end()) t.after.push_back(it->second);
    }
    t.run = [&, i]() -> base::Status {
      base::Status st = ReadOne(config.data_sources[i], store);
      // A task that never ran leaves its slot empty, so only reads that failed themselves are
      // listed.
      if (!st.ok()) failures[i] = st.message();
      return st;
    };
    tasks.push_back(std::move(t));
  }
  const SchedulerOptions so = Scheduling();
  VD_RETURN_IF_ERROR(RunTasks(tasks, so).status());
  // Checked before the failures are gathered: after an interrupt, that is the error returned, not
  // those of single reads.
  if (Interrupted()) return InterruptedError();
  base::ErrorList errors;
  for (const std::string& f : failures) {
    if (!f.empty()) errors.Add(f);
  }
  VD_RETURN_IF_ERROR(errors.ToStatus());
  return store.Flush();
}

// Checks that need no provider come first, and the state is changed only by the Put near the end,
// so an earlier failure leaves it as it was.
base::Status Engine::Import(const Configuration* config, const std::string& address,
                            const std::string& id, StateFile& file) {
  if (IsDataAddress(address)) {
    return base::Status::Error(base::Format(
        "%s is a data source: data sources are read on every plan, never imported", address));
  }
  VD_ASSIGN_OR_RETURN(std::string type, AddressType(address));
  if (id.empty()) return base::Status::Error(address + ": the ID to import is empty");
  std::vector<std::string> depends_on;
  if (config != nullptr) {
    const ResourceBlock* block = config->Find(address);
    if (block == nullptr) {
      return base::Status::Error(base::Format(
          "%s is not in %s: add the resource to the configuration first, then import the object "
          "into it",
          address, config->file));
    }
    // Without a configuration the list stays empty and the object is recorded with no
    // dependencies.
    depends_on = block->depends_on;
  }
  // Locked before reading, so that the check for an occupied address and the later write work from
  // the same state.
  VD_RETURN_IF_ERROR(file.Lock());
  VD_ASSIGN_OR_RETURN(State state, file.Read());
  if (const StateResource* held = state.Find(address)) {
    return base::Status::Error(base::Format(
        "%s is already in %s (ID: %s): an address holds one object; to import another one "
        "here, forget this one first with \"devhost state rm %s\"",
        address, options_.state_path, held->instance.ID, address));
  }
  VD_RETURN_IF_ERROR(Prepare(config, false, true));
  const records::InstanceInfo info = InfoOf(address, type);
  ui_.Line(base::Format("%s: Importing from ID %s...", address, base::Quote(id)));
  base::Result<std::vector<records::InstanceState>> imported = provider_.ImportState(info, id);
  if (!imported.ok()) return imported.status().Prefixed(address + ": ");
  // No object, several objects, or one without an ID are all refused; the size test comes first
  // and guards the element access.
  if (imported->size() != 1 || (*imported)[0].ID.empty()) {
    return base::Status::Error(base::Format(
        "%s: the import of ID %s gave %d objects with an ID; devhost imports one object per "
        "address",
        address, base::Quote(id), static_cast<int64_t>(imported->size())));
  }
  ui_.Line(base::Format("%s: Refreshing state... (ID: %s)", address, (*imported)[0].ID));
  // The imported state only serves to find the object; what gets recorded is the state this
  // refresh returns.
  StateResult read = provider_.Refresh(info, (*imported)[0]);
  if (!read.error.ok()) return read.error.Prefixed(address + ": ");
  if (read.state == nullptr || read.state->ID.empty()) {
    return base::Status::Error(
        base::Format("%s: cannot import ID %s: no such object exists", address, base::Quote(id)));
  }
  // No plan came with the object to mark what is secret in it: ask the type.
  std::set<std::string> names;
  if (read.state->Attributes) {
    for (const auto& [key, value] : *read.state->Attributes) {
      // Nested keys collapse to their top-level name: "labels.env" and "labels.team" both give
      // "labels", while a key without a dot is kept whole.
      if (key != "id") names.insert(key.substr(0, key.find('.')));
    }
  }
  const std::vector<std::string> sensitive = SensitiveAttributes(provider_, type, address, names);
  StateStore store(&file, std::move(state), clock_);
  VD_RETURN_IF_ERROR(store.Put(address, type, depends_on, *read.state, sensitive));
  State shown;
  // A separate state with this single entry, so that only the imported object is printed and not
  // everything the file holds.
  shown.resources[address] = StateResource{type, depends_on, read.state->DeepCopy(), sensitive};
  ui_.Line("\n" + ui_.Paint(base::Format("Import complete! %s is now in %s:", address,
                                         options_.state_path),
                            Colour::kGreen));
  ui_.Out(RenderState(shown, ui_.color()));
  return base::Status::OK();
}

}  // namespace devhost
