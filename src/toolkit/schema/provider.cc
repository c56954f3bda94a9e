/*
 * Routes host calls to the resource and data-source types of a provider and turns their answers
 * into the shared records that the plugin interface expects. Configure runs the configure function
 * over a diff of the settings and stores the resulting meta value, which Apply, Refresh,
 * ImportState and ReadDataApply then pass on, so it has to succeed before those calls can see a
 * configured value. Methods with an output record clear it before the type lookup, so an unknown
 * type leaves no stale result. The stop signal is shared by all calls until TestReset replaces it.
 */
#include "toolkit/schema/provider.h"

#include <utility>

#include "base/errors.h"
#include "base/format.h"
#include "toolkit/schema/diff.h"
#include "toolkit/schema/input.h"
#include "toolkit/schema/internal_validate.h"
#include "toolkit/schema/resource_data.h"
#include "toolkit/schema/validate.h"

namespace schema {
namespace {

// Null info, an unlisted type and a null table entry all come back as null, so callers need only
// one check. A non-null result also proves that info is not null.
const Resource* Find(const ResourceMap& m, const records::InstanceInfo* info) {
  if (info == nullptr) return nullptr;
  auto it = m.find(info->Type);
  return it == m.end() ? nullptr : it->second.get();
}

// Gives an empty name for null info, which lets the two error builders below run on the same null
// that made Find fail.
std::string TypeOf(const records::InstanceInfo* info) { return info ? info->Type : ""; }

base::Status UnknownResource(const records::InstanceInfo* info) {
  return base::Status::Error(base::Format("unknown resource type: %s", TypeOf(info)));
}

base::Status UnknownDataSource(const records::InstanceInfo* info) {
  return base::Status::Error(base::Format("unknown data source: %s", TypeOf(info)));
}

// Leaves the first list empty and puts the message into the second as the single error.
plugin::ValidateResult OneError(std::string message) {
  return plugin::ValidateResult{{}, {base::Status::Error(std::move(message))}};
}

// The empty config is static because a reference to it is returned; a local one would be gone
// before the caller used it. Being const, it can serve several calls at once.
const records::ResourceConfig& OrEmpty(const std::shared_ptr<records::ResourceConfig>& c) {
  static const records::ResourceConfig kEmpty;
  return c ? *c : kEmpty;
}

std::shared_ptr<records::InstanceState> Shared(std::unique_ptr<records::InstanceState> s) {
  return std::shared_ptr<records::InstanceState>(std::move(s));
}

// Works for any answer type with a state and an error. The state is handed over even when the
// error is set, so what a failed operation did achieve still reaches the host.
template <class Answer>
base::Status Deliver(Answer a, std::shared_ptr<records::InstanceState>* out) {
  if (out != nullptr) *out = Shared(std::move(a.state));
  return a.error;
}

}  // namespace

base::Status InternalValidate(const Provider* p) {
  if (p == nullptr) return base::Status::Error("provider is nil");
  return p->InternalValidate();
}

base::Status Provider::InternalValidate() const {
  base::ErrorList errors;
  // Qualified because the member function of the same name hides the free ones. The settings
  // schema serves as its own top map for conflict paths.
  errors.Add(schema::InternalValidate(schema_, &schema_));
  for (const auto& [name, r] : resources_map_) {
    // The last argument is what separates the two loops: true for managed resources, false for
    // data sources. The status is tested before formatting, since Format would turn a success into
    // an error text as well.
    base::Status err = schema::InternalValidate(r.get(), nullptr, true);
    if (!err.ok()) errors.Add(base::Format("resource %s: %s", name, err));
  }
  for (const auto& [name, r] : data_sources_map_) {
    base::Status err = schema::InternalValidate(r.get(), nullptr, false);
    if (!err.ok()) errors.Add(base::Format("data source %s: %s", name, err));
  }
  return errors.ToStatus();
}

// Returns a copy made under the lock, so a resource function can run for a long time without
// holding up Configure or other calls.
schema::Meta Provider::Meta() const {
  std::lock_guard<std::mutex> hold(meta_mu_);
  return meta_;
}

void Provider::SetMeta(schema::Meta meta) {
  std::lock_guard<std::mutex> hold(meta_mu_);
  meta_ = std::move(meta);
}

// The first call creates the signal; all calls then read it under stop_mu_, because TestReset may
// swap it at any time. The returned pointer shares ownership, so a wait keeps its signal alive
// even after a swap.
std::shared_ptr<base::StopSignal> Provider::StopContext() {
  std::call_once(stop_once_, [this] {
    std::lock_guard<std::mutex> hold(stop_mu_);
    if (stop_ == nullptr) stop_ = std::make_shared<base::StopSignal>();
  });
  std::lock_guard<std::mutex> hold(stop_mu_);
  return stop_;
}

bool Provider::Stopped() { return StopContext()->fired(); }

base::Status Provider::Stop() {
  // Fired outside stop_mu_: the signal's wake-ups may take the locks of
  // waits, which never wait for stop_mu_.
  StopContext()->Fire();
  return base::Status::OK();
}

base::Status Provider::TestReset() {
  StopContext();  // the once-guard has run: later uses see the new signal
  {
    std::lock_guard<std::mutex> hold(stop_mu_);
    // Holders of the old signal keep it and do not notice the new one; only later StopContext
    // calls return the replacement.
    stop_ = std::make_shared<base::StopSignal>();
  }
  return meta_reset_ ? meta_reset_() : base::Status::OK();
}

// Answers are written into the caller's config object itself, and new_config then points to that
// same object rather than to a copy. It is set even when Input fails, so answers given before the
// failure are visible to the host.
base::Status Provider::Input(plugin::UIInput& input,
                             std::shared_ptr<records::ResourceConfig> config,
                             std::shared_ptr<records::ResourceConfig>* new_config) {
  if (config == nullptr) config = std::make_shared<records::ResourceConfig>();
  base::Status err = schema::Input(schema_, input, config.get());
  if (new_config != nullptr) *new_config = config;
  return err;
}

plugin::ValidateResult Provider::Validate(std::shared_ptr<records::ResourceConfig> config) {
  // The provider's own schemas are checked before the user's settings, because errors found with a
  // defective schema would blame the user for the provider's mistake.
  if (base::Status err = InternalValidate(); !err.ok()) {
    return OneError(
        base::Format("Internal validation of the provider failed! This is always a bug\n"
                     "with the provider itself, and not a user issue. Please report\n"
                     "this bug:\n\n%s",
                     err));
  }
  return (schema::Validate(schema_, OrEmpty(config)));
}

plugin::ValidateResult Provider::ValidateResource(std::string type,
                                                  std::shared_ptr<records::ResourceConfig> config) {
  auto it = resources_map_.find(type);
  // A null entry is treated like an unlisted type, which keeps the dereference below valid.
  if (it == resources_map_.end() || it->second == nullptr) {
    return OneError(base::Format("Provider doesn't support resource: %s", type));
  }
  return (it->second->Validate(OrEmpty(config)));
}

plugin::ValidateResult Provider::ValidateDataSource(
    std::string type, std::shared_ptr<records::ResourceConfig> config) {
  auto it = data_sources_map_.find(type);
  if (it == data_sources_map_.end() || it->second == nullptr) {
    return OneError(base::Format("Provider doesn't support data source: %s", type));
  }
  return (it->second->Validate(OrEmpty(config)));
}

base::Status Provider::Configure(std::shared_ptr<records::ResourceConfig> config) {
  // Without a configure function the settings are not even diffed, and the meta value stays as it
  // is.
  if (!configure_func_) return base::Status::OK();
  // The null state means there are no earlier settings to compare with, so the diff is computed
  // from the config alone.
  base::Result<std::unique_ptr<records::InstanceDiff>> diff =
      schema::Diff(schema_, nullptr, config.get());
  if (!diff.ok()) return diff.status();
  std::shared_ptr<const records::InstanceDiff> planned = std::move(*diff);
  // Result needs a starting value here. The placeholder is not returned: the configure function's
  // result replaces it, or an exception leaves through a catch block first.
  base::Result<schema::Meta> meta = base::Status::Error("no meta value");
  try {
    // The settings are read through the diff level alone.
    ResourceData data(&schema_, nullptr, nullptr, planned);
    meta = configure_func_(&data);
    // An error recorded in data while the settings were read comes before the function's own
    // result, which may have been built from a failed read.
    VD_RETURN_IF_ERROR(data.Err());
  } catch (const ReadAbort& abort) {
    return abort.error();
  } catch (const std::exception& e) {
    return UnexpectedFailure(e);
  }
  if (!meta.ok()) return meta.status();
  // Reached only on success, so a failed Configure leaves the previous meta value in force.
  SetMeta(std::move(*meta));
  return base::Status::OK();
}

base::Status Provider::Apply(std::shared_ptr<records::InstanceInfo> info,
                             std::shared_ptr<records::InstanceState> state,
                             std::shared_ptr<records::InstanceDiff> diff,
                             std::shared_ptr<records::InstanceState>* new_state) {
  if (new_state != nullptr) new_state->reset();
  const Resource* r = Find(resources_map_, info.get());
  if (r == nullptr) return UnknownResource(info.get());
  // Meta() gives this call its own copy, so a Configure running at the same time does not change
  // the value during the operation.
  return Deliver(r->Apply(state.get(), diff.get(), Meta()), new_state);
}

base::Status Provider::Diff(std::shared_ptr<records::InstanceInfo> info,
                            std::shared_ptr<records::InstanceState> state,
                            std::shared_ptr<records::ResourceConfig> config,
                            std::shared_ptr<records::InstanceDiff>* diff) {
  if (diff != nullptr) diff->reset();
  const Resource* r = Find(resources_map_, info.get());
  if (r == nullptr) return UnknownResource(info.get());
  // Planning gets no meta value, unlike Apply and Refresh. The diff is passed on together with any
  // error, and an absent diff stays a null pointer.
  DiffAnswer a = r->Diff(state.get(), config.get());
  if (diff != nullptr) *diff = std::shared_ptr<records::InstanceDiff>(std::move(a.diff));
  return a.error;
}

base::Status Provider::Refresh(std::shared_ptr<records::InstanceInfo> info,
                               std::shared_ptr<records::InstanceState> state,
                               std::shared_ptr<records::InstanceState>* new_state) {
  if (new_state != nullptr) new_state->reset();
  const Resource* r = Find(resources_map_, info.get());
  if (r == nullptr) return UnknownResource(info.get());
  return Deliver(r->Refresh(state.get(), Meta()), new_state);
}

// Builds an empty ResourceData with the id and type set, lets the importer expand it if it has a
// state function, and converts each result into a state. One import can therefore give several
// states. Exceptions thrown on the way become error statuses.
base::Status Provider::ImportState(std::shared_ptr<records::InstanceInfo> info, std::string id,
                                   std::vector<std::shared_ptr<records::InstanceState>>* states) {
  if (states != nullptr) states->clear();
  const Resource* r = Find(resources_map_, info.get());
  if (r == nullptr) return UnknownResource(info.get());
  if (r->importer == nullptr) {
    return base::Status::Error(base::Format("resource %s doesn't support import", info->Type));
  }
  std::vector<std::shared_ptr<records::InstanceState>> out;
  try {
    std::shared_ptr<ResourceData> data = r->Data(nullptr);
    data->SetId(id);
    data->SetType(info->Type);
    // This is the whole result when the importer has no state function: one entry that carries
    // just the id and the type.
    std::vector<std::shared_ptr<ResourceData>> results{data};
    if (r->importer->state) {
      base::Result<std::vector<std::shared_ptr<ResourceData>>> got =
          r->importer->state(data, Meta());
      // A read error recorded in data is reported ahead of the importer's own status, and it also
      // discards a result that looks successful.
      VD_RETURN_IF_ERROR(data->Err());
      if (!got.ok()) return got.status();
      results = std::move(*got);
    }
    for (const std::shared_ptr<ResourceData>& d : results) {
      // A null entry and an entry whose State() gives null both end in the error below.
      std::unique_ptr<records::InstanceState> s = d ? d->State() : nullptr;
      // Checked before the null test, so that a recorded error is reported instead of the general
      // text about a nil entry.
      if (d) VD_RETURN_IF_ERROR(d->Err());
      if (s == nullptr) {
        return base::Status::Error(
            "nil entry in ImportState results. This is always a bug with\n"
            "the resource that is being imported. Please report this as\n"
            "a bug to Vendrel.");
      }
      out.push_back(Shared(std::move(s)));
    }
  } catch (const ReadAbort& abort) {
    return abort.error();
  } catch (const std::exception& e) {
    return UnexpectedFailure(e);
  }
  // Written only once every result has been converted. If the third of three fails, the host gets
  // the error and an empty list, not the first two states.
  if (states != nullptr) *states = std::move(out);
  return base::Status::OK();
}

base::Status Provider::ReadDataDiff(std::shared_ptr<records::InstanceInfo> info,
                                    std::shared_ptr<records::ResourceConfig> config,
                                    std::shared_ptr<records::InstanceDiff>* diff) {
  if (diff != nullptr) diff->reset();
  const Resource* r = Find(data_sources_map_, info.get());
  if (r == nullptr) return UnknownDataSource(info.get());
  // A data source is planned with no earlier state, so each read starts from the config alone.
  DiffAnswer a = r->Diff(nullptr, config.get());
  if (diff != nullptr) *diff = std::shared_ptr<records::InstanceDiff>(std::move(a.diff));
  return a.error;
}

base::Status Provider::ReadDataApply(std::shared_ptr<records::InstanceInfo> info,
                                     std::shared_ptr<records::InstanceDiff> diff,
                                     std::shared_ptr<records::InstanceState>* state) {
  if (state != nullptr) state->reset();
  const Resource* r = Find(data_sources_map_, info.get());
  if (r == nullptr) return UnknownDataSource(info.get());
  // Takes only the diff from ReadDataDiff and the meta value; there is no state parameter, in
  // contrast to Apply.
  return Deliver(r->ReadDataApply(diff.get(), Meta()), state);
}

std::vector<plugin::ResourceType> Provider::Resources() {
  std::vector<plugin::ResourceType> out;
  for (const auto& [name, r] : resources_map_) {  // the map is in byte order
    plugin::ResourceType t;
    t.Name = name;
    // A null entry is still listed, but as not importable.
    t.Importable = r != nullptr && r->importer != nullptr;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<plugin::DataSource> Provider::DataSources() {
  std::vector<plugin::DataSource> out;
  // Only names are reported, so null entries need no check here.
  for (const auto& [name, r] : data_sources_map_) {
    plugin::DataSource d;
    d.Name = name;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace schema
