// The lifecycle operations of a Resource: apply (create, update, delete,
// replace), diff with operation timeouts, refresh with existence test and
// state migration, data-source reads, validation and the data makers.
//
// A read that fails because stored text does not parse as its field's type
// ends the call: the prior state is answered unchanged with the reader's
// error (ReadAbort on this thread, ResourceData::Err() for other threads).
// Any other exception out of a resource function ends the call the same way
// rather than the process, which may be serving other calls.
#include "toolkit/schema/resource_lifecycle.h"

#include <string>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/numbers.h"
#include "toolkit/schema/diff.h"
#include "toolkit/schema/resource.h"
#include "toolkit/schema/resource_data.h"
#include "toolkit/schema/validate.h"

namespace schema {
namespace {

void LogLine(base::LogLevel level, std::string_view text) {
  base::ProcessLogger().Log(level, text);
}

// Apply and Refresh ask this before decoding, so metadata without timeouts is an ordinary case and
// not a decoding error.
bool HasTimeoutKey(const std::optional<base::ValueMap>& meta) {
  return meta && meta->find(kTimeoutKey) != meta->end();
}

// The answer of a call that must leave the stored state as it was.
StateAnswer Unchanged(const records::InstanceState* prior, base::Status error) {
  // A deep copy, because the prior state is only borrowed from the caller while the answer owns
  // its state.
  return StateAnswer{records::DeepCopy(prior), std::move(error)};
}

// Calls a resource function; a missing one is an error of the call, not a
// stop of the process.
base::Status Call(const CreateFunc& f, std::string_view what, ResourceData& d, const Meta& meta) {
  // Update, delete and read functions pass through here too, so `what` is needed to name the
  // missing one.
  if (!f) return base::Status::Error(base::Format("resource has no %s function", what));
  return f(&d, meta);
}

}  // namespace

std::string TimeoutDecodeError(const base::Status& err) {
  return base::Tagged(base::LogLevel::kErr, base::Format("Error decoding timeout: %s", err));
}

// Gives 0 when there is no metadata, no version entry, a value that is not text, or text that
// ParseInt rejects: "2" gives 2, "x" gives 0. Refresh then treats such a state as older than any
// positive schema version.
int StoredSchemaVersion(const records::InstanceState& state) {
  if (!state.Meta) return 0;
  auto it = state.Meta->find(kSchemaVersionKey);
  if (it == state.Meta->end() || !it->second.is_string()) return 0;
  base::Result<int64_t> v = base::ParseInt(it->second.AsString(), 10, 32);
  return v.ok() ? static_cast<int>(*v) : 0;
}

// Accepts null so that callers can pass on the result of State() unchecked. A version of 0 or less
// is not written, which StoredSchemaVersion reads back as 0.
void Resource::RecordCurrentSchemaVersion(records::InstanceState* state) const {
  if (state == nullptr || schema_version <= 0) return;
  if (!state->Meta) state->Meta.emplace();
  (*state->Meta)[kSchemaVersionKey] = base::Value(std::to_string(schema_version));
}

// The data points at this resource's schema, so the resource must outlive it. Unlike
// RecordCurrentSchemaVersion, this puts the version into the metadata even when it is 0.
std::shared_ptr<ResourceData> Resource::Data(
    std::shared_ptr<const records::InstanceState> state) const {
  auto d = std::make_shared<ResourceData>(&schema, std::move(state), nullptr, nullptr);
  d->set_meta(base::ValueMap{{kSchemaVersionKey, base::Value(std::to_string(schema_version))}});
  return d;
}

std::shared_ptr<ResourceData> Resource::TestResourceData() const {
  return std::make_shared<ResourceData>(&schema, nullptr, nullptr, nullptr);
}

ValidateResult Resource::Validate(const records::ResourceConfig& config) const {
  ValidateResult r = schema::Validate(schema, config);
  if (!deprecation_message.empty()) r.warnings.push_back(deprecation_message);
  return r;
}

// The plan and the prior ID choose the path. A destroy calls delete if there is an ID; a
// replacement calls delete, then create; otherwise an ID means update and no ID means create. With
// ID "7" and a diff that requires a new resource, delete runs on the old data and create on a
// fresh one.
StateAnswer Resource::Apply(const records::InstanceState* state, const records::InstanceDiff* diff,
                            const Meta& meta) const {
  try {
    auto data = std::make_unique<ResourceData>(&schema, Borrow(state), nullptr, Borrow(diff));
    ResourceTimeout rt;
    if (diff != nullptr && HasTimeoutKey(diff->Meta)) {
      base::Status err = rt.DiffDecode(*diff);
      // A decoding error is only logged, and the call goes on with `rt` as the decoder left it.
      if (!err.ok())
        base::ProcessLogger().Logf(base::LogLevel::kErr, "Error decoding ResourceTimeout: %s", err);
    } else {
      LogLine(base::LogLevel::kDebug, "No meta timeoutkey found in Apply()");
    }
    data->set_timeouts(rt);

    const std::string prior_id = state != nullptr ? state->ID : "";
    const bool destroy = diff != nullptr && diff->GetDestroy();
    const bool requires_new = records::RequiresNew(diff);

    // Runs `f` on `d` and answers the data's state; a read failure on
    // another thread ends the call.
    auto run = [&](const CreateFunc& f, std::string_view what, ResourceData& d) -> StateAnswer {
      base::Status err = Call(f, what, d, meta);
      // Checked before the function's own result, because that function may have acted on a zero
      // value that stood in for unreadable text.
      if (base::Status read_err = d.Err(); !read_err.ok()) return Unchanged(state, read_err);
      // The state is answered together with the function's error. A create that set an ID and then
      // failed thus still leaves its object recorded.
      StateAnswer a{d.State(), std::move(err)};
      // Asked again because assembling the state reads too, and a worker may have failed since the
      // first check.
      if (base::Status read_err = d.Err(); !read_err.ok()) return Unchanged(state, read_err);
      RecordCurrentSchemaVersion(a.state.get());
      return a;
    };

    if (destroy || requires_new) {
      // Nothing was ever created under this state, so there is nothing to delete.
      if (destroy && !requires_new && prior_id.empty()) return StateAnswer{};
      if (!prior_id.empty()) {
        base::Status err = Call(delete_func, "delete", *data, meta);
        if (base::Status read_err = data->Err(); !read_err.ok()) return Unchanged(state, read_err);
        if (!err.ok()) {
          // After a failed delete the data normally still has its ID, so the instance stays in the
          // state and can be deleted later.
          StateAnswer a{data->State(), std::move(err)};
          RecordCurrentSchemaVersion(a.state.get());
          return a;
        }
        data->SetId("");
      }
      if (!requires_new) return StateAnswer{};
      // Replacement: the new object is created from the plan alone.
      data = std::make_unique<ResourceData>(&schema, nullptr, nullptr, Borrow(diff));
      // Timeouts belong to the data object, so the fresh one has to be given them again.
      data->set_timeouts(rt);
    } else if (!prior_id.empty()) {
      // Tested here and not left to Call, so the answer carries the stored state unchanged along
      // with the error.
      if (!update_func) {
        return StateAnswer{records::DeepCopy(state), base::Status::Error("doesn't support update")};
      }
      return run(update_func, "update", *data);
    }
    // Reached with no prior ID or after the delete half of a replacement. IsNewResource() is true
    // in the create function in both cases.
    data->MarkNewResource();
    return run(create_func, "create", *data);
  } catch (const ReadAbort& abort) {
    // This handler must come before the general one: ReadAbort is itself a std::exception, and the
    // reader's own error would otherwise be replaced by the text of UnexpectedFailure.
    return Unchanged(state, abort.error());
  } catch (const std::exception& e) {
    return Unchanged(state, UnexpectedFailure(e));
  }
}

DiffAnswer Resource::Diff(const records::InstanceState* state,
                          const records::ResourceConfig* config) const {
  ResourceTimeout rt;
  // Timeouts are decoded before the diff is computed, so a bad timeout setting fails the call
  // outright. The resource's own timeouts are passed as null when it declares none.
  if (base::Status err = rt.ConfigDecode(timeouts ? &*timeouts : nullptr, config); !err.ok()) {
    return DiffAnswer{nullptr, base::Status::Error(TimeoutDecodeError(err))};
  }
  base::Result<std::unique_ptr<records::InstanceDiff>> d = schema::Diff(schema, state, config);
  if (!d.ok()) return DiffAnswer{nullptr, d.status()};
  std::unique_ptr<records::InstanceDiff> diff = std::move(*d);
  // A null diff means no changes and is not an error. There is then nothing to attach the timeouts
  // to.
  if (diff == nullptr) {
    LogLine(base::LogLevel::kDebug, "Instance Diff is nil in Diff()");
    return DiffAnswer{};
  }
  // Puts the timeouts into the diff, from which Apply decodes them later. Failing to do so is
  // logged and does not cost the caller the plan.
  if (base::Status err = rt.DiffEncode(*diff); !err.ok()) {
    base::ProcessLogger().Logf(base::LogLevel::kErr, "Error encoding timeout to instance diff: %s",
                               err);
  }
  return DiffAnswer{std::move(diff), base::Status::OK()};
}

// Runs in a fixed order: existence test, migration, read. Each step can end the call, and an
// answer with neither state nor error means that the instance is gone.
StateAnswer Resource::Refresh(const records::InstanceState* state, const Meta& meta) const {
  if (state == nullptr || state->ID.empty()) return StateAnswer{};
  try {
    ResourceTimeout rt;
    if (HasTimeoutKey(state->Meta)) {
      base::Status err = rt.StateDecode(*state);
      if (!err.ok())
        base::ProcessLogger().Logf(base::LogLevel::kErr, "Error decoding ResourceTimeout: %s", err);
    }

    if (exists_func) {
      // The existence test gets a data of its own over the state as stored, before migration.
      // Anything it writes there does not reach the read function.
      ResourceData data(&schema, Borrow(state), nullptr, nullptr);
      data.set_timeouts(rt);
      base::Result<bool> exists = exists_func(&data, meta);
      if (base::Status read_err = data.Err(); !read_err.ok()) return Unchanged(state, read_err);
      if (!exists.ok()) return Unchanged(state, exists.status());
      if (!*exists) return StateAnswer{};
    }

    std::shared_ptr<const records::InstanceState> current = Borrow(state);
    const int stored = StoredSchemaVersion(*state);
    // A stored version of 0 under schema version 2 calls migrate_state with 0; an equal or higher
    // stored version skips it.
    if (stored < schema_version && migrate_state) {
      // Migration works on a copy, which keeps the caller's state intact for the Unchanged answers
      // further down.
      auto migrated = records::DeepCopy(state);
      base::Status err = migrate_state(stored, migrated, meta);
      // Here the answer is the copy as migrate_state left it, not the prior state.
      if (!err.ok()) return StateAnswer{std::move(migrated), std::move(err)};
      current = std::shared_ptr<const records::InstanceState>(std::move(migrated));
    }

    ResourceData data(&schema, current, nullptr, nullptr);
    data.set_timeouts(rt);
    base::Status err = Call(read_func, "read", data, meta);
    // Falls back to `state`, the form before migration, so a failed read does not store a migrated
    // state.
    if (base::Status read_err = data.Err(); !read_err.ok()) return Unchanged(state, read_err);
    StateAnswer a{data.State(), std::move(err)};
    if (base::Status read_err = data.Err(); !read_err.ok()) return Unchanged(state, read_err);
    // A state without an ID is answered as none at all. The next call accepts the resulting null.
    if (a.state != nullptr && a.state->ID.empty()) a.state.reset();
    // Stamps the current version, so the next refresh does not migrate this state again.
    RecordCurrentSchemaVersion(a.state.get());
    return a;
  } catch (const ReadAbort& abort) {
    return Unchanged(state, abort.error());
  } catch (const std::exception& e) {
    return Unchanged(state, UnexpectedFailure(e));
  }
}

// A data source has no prior state: values come from the diff alone, and a read failure or an
// exception answers a null state, with nothing to fall back on.
StateAnswer Resource::ReadDataApply(const records::InstanceDiff* diff, const Meta& meta) const {
  try {
    ResourceData data(&schema, nullptr, nullptr, Borrow(diff));
    base::Status err = Call(read_func, "read", data, meta);
    if (base::Status read_err = data.Err(); !read_err.ok()) return StateAnswer{nullptr, read_err};
    // Data sources need not have an ID of their own.
    if (data.Id().empty()) data.SetId("-");
    // The ID has to be in place by now, since State() gives null without one and the values just
    // read would be lost.
    StateAnswer a{data.State(), std::move(err)};
    if (base::Status read_err = data.Err(); !read_err.ok()) return StateAnswer{nullptr, read_err};
    RecordCurrentSchemaVersion(a.state.get());
    return a;
  } catch (const ReadAbort& abort) {
    return StateAnswer{nullptr, abort.error()};
  } catch (const std::exception& e) {
    return StateAnswer{nullptr, UnexpectedFailure(e)};
  }
}

}  // namespace schema
