/*
 * Gives the resources their common ground: access to the configured provider, waits that confirm a
 * change with the service, and lenient readers for reply values. MetaOf yields the ProviderMeta,
 * whose Wait() supplies the clock, stop signal and log to each confirming wait. A create that
 * could not be confirmed leaves a time stamp in the instance's meta, and ClearIfVanished later
 * reads that stamp to decide whether a "not found" drops the instance or keeps it. The value
 * readers return a neutral value for a wrong type instead of failing.
 */
#include "ostrelo/shared.h"

#include <cmath>
#include <optional>
#include <utility>

#include "base/duration.h"
#include "base/log.h"
#include "base/numbers.h"
#include "toolkit/waits/wait.h"

namespace ostrelo {

ProviderMeta::ProviderMeta(std::shared_ptr<client::Client> client, ProviderOptions options,
                           std::function<std::shared_ptr<base::StopSignal>()> stop)
    : client_(std::move(client)), options_(std::move(options)), stop_(std::move(stop)) {}

void ProviderMeta::Log(base::LogLevel level, std::string_view text) const {
  Log(base::Tagged(level, text));
}

void ProviderMeta::Log(std::string_view line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    base::ProcessLogger().Log(line);
  }
}

waits::WaitContext ProviderMeta::Wait() const {
  waits::WaitContext ctx;
  ctx.clock = options_.clock;
  // The signal is fetched anew for each wait rather than stored, and without a stop function the
  // context keeps its default.
  if (stop_) ctx.stop = stop_();
  ctx.log = options_.log;
  return ctx;
}

base::Result<const ProviderMeta*> MetaOf(const schema::Meta& meta) {
  // The pointer form of any_cast gives null for an empty or differently typed meta instead of
  // throwing. The pointer returned below is borrowed from the shared_ptr inside `meta` and must
  // not outlive its owners.
  const auto* m = std::any_cast<std::shared_ptr<const ProviderMeta>>(&meta);
  if (m == nullptr || *m == nullptr) {
    return base::Status::Error("the Ostrelo provider has not been configured");
  }
  return m->get();
}

base::Result<uint64_t> ParseNumericId(std::string_view id) { return base::ParseUint(id, 10, 64); }

bool IsNotFound(const base::Status& err) { return client::IsNotFound(err); }

// The stamp is a decimal text of milliseconds since the epoch, so "1500" means 1.5 seconds after
// it. A missing key, a value that is not a string or a text that does not parse all count as no
// stamp.
std::optional<std::chrono::system_clock::time_point> UnconfirmedCreate(
    const std::optional<base::ValueMap>& meta) {
  if (!meta) return std::nullopt;
  auto it = meta->find(kUnconfirmedCreateKey);
  if (it == meta->end() || !it->second.is_string()) return std::nullopt;
  base::Result<int64_t> ms = base::ParseInt(it->second.AsString(), 10, 64);
  if (!ms.ok()) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(*ms));
}

bool ClearIfVanished(const ProviderMeta& m, schema::ResourceData* d, const base::Status& err) {
  // False means that nothing was changed and the caller still has to deal with `err` itself.
  if (!IsNotFound(err)) return false;
  const records::InstanceState* prior = d->state();
  if (prior != nullptr) {
    if (auto made = UnconfirmedCreate(prior->Meta)) {
      const auto age = std::chrono::system_clock::now() - *made;
      // A stamp from the future (a clock set back) counts by its distance.
      if (age < kCreateDeleteTimeout && -age < kCreateDeleteTimeout) {
        m.Logf(base::LogLevel::kInfo,
               "Ostrelo object %s is not found %s after a create the service has not "
               "confirmed; keeping it in state",
               d->Id(), base::FormatDuration(std::chrono::nanoseconds(age).count()));
        // The stamp has to be carried over, or the next read would find none and drop the object
        // at the first "not found".
        d->set_meta(prior->Meta);
        return true;
      }
    }
  }
  d->SetId("");
  return true;
}

// Only "not found" is retried, as a new object may not be readable yet; another error ends the
// wait at once.
base::Status ConfirmCreated(const ProviderMeta& m, const std::function<base::Status()>& read) {
  return waits::Retry(
      kCreateDeleteTimeout,
      [&read]() -> std::optional<waits::RetryError> {
        base::Status err = read();
        if (err.ok()) return std::nullopt;
        if (IsNotFound(err)) return waits::RetryableError(err);
        return waits::NonRetryableError(err);
      },
      m.Wait());
}

base::Status ConfirmCreated(const ProviderMeta& m, schema::ResourceData* d,
                            const std::function<base::Status()>& read) {
  const auto made = std::chrono::system_clock::now();
  base::Status err = ConfirmCreated(m, read);
  if (!err.ok()) {
    // Starting from the meta already set keeps its other keys. The stamp is written for any
    // failure of the wait, not just for "not found", and the error is still returned.
    base::ValueMap meta = d->meta().value_or(base::ValueMap());
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(made.time_since_epoch()).count();
    meta[kUnconfirmedCreateKey] = base::Value(std::to_string(ms));
    d->set_meta(std::move(meta));
  }
  return err;
}

base::Status ConfirmDeleted(const ProviderMeta& m, const std::function<base::Status()>& read,
                            std::string_view still_exists) {
  const std::string text(still_exists);
  // The reverse of the create check: a successful read means the object is still there and is
  // retried with the caller's text, while "not found" is the success.
  return waits::Retry(
      kCreateDeleteTimeout,
      [&read, &text]() -> std::optional<waits::RetryError> {
        base::Status err = read();
        if (err.ok()) return waits::RetryableError(base::Status::Error(text));
        if (IsNotFound(err)) return std::nullopt;
        return waits::NonRetryableError(err);
      },
      m.Wait());
}

base::Status ConfirmUpdated(const ProviderMeta& m, const std::function<UpdateCheck()>& check) {
  waits::StateChangeConf conf;
  conf.pending = {"false"};
  conf.target = {"true"};
  conf.timeout = kUpdateTimeout;
  conf.min_timeout = kUpdateMinTimeout;
  conf.continuous_target_occurence = kUpdateContinuousTargetOccurence;
  // Capturing `check` by reference is enough because WaitForState runs before this function
  // returns. A read error is handed on without a state, and otherwise `matched` selects the
  // pending "false" or the target "true".
  conf.refresh = [&check]() {
    UpdateCheck c = check();
    waits::RefreshResult r;
    if (!c.error.ok()) {
      r.error = std::move(c.error);
      return r;
    }
    // The record read is always present: only a read error means "not
    // found" here, and that ends the wait above.
    r.result = c.record.has_value() ? std::move(c.record) : std::any(true);
    r.state = c.matched ? "true" : "false";
    return r;
  };
  conf.context = m.Wait();
  return conf.WaitForState().error;
}

std::shared_ptr<const schema::Schema> Attr(schema::Schema s) {
  return std::make_shared<const schema::Schema>(std::move(s));
}

std::shared_ptr<const schema::Resource> Block(schema::SchemaMap fields) {
  auto r = std::make_shared<schema::Resource>();
  r->schema = std::move(fields);
  return r;
}

std::string ReplyWarning(std::string_view kind, std::string_view id, std::string_view detail) {
  return base::Format("The reply for Ostrelo %s %s %s", kind, id, detail);
}

// For kind "space", id "7" and field "name" the line reads: The reply for Ostrelo space 7 has no
// "name"; keeping the value in state.
std::string MissingFieldLine(std::string_view kind, std::string_view id, std::string_view field) {
  return ReplyWarning(kind, id, base::Format("has no %q; keeping the value in state", field));
}

std::string NoNumberText() { return "the reply carries no \"id\""; }

std::string FormatNumber(uint64_t n) { return std::to_string(n); }

std::string AsText(const base::Value& v) { return v.is_string() ? v.AsString() : std::string(); }

int64_t AsInteger(const base::Value& v) {
  if (v.is_int()) return v.AsInt();
  // The cast cuts towards zero, so 2.9 gives 2 and -2.9 gives -2. NaN and infinities are kept out
  // because converting them to an integer is undefined; they give 0.
  if (v.is_float() && std::isfinite(v.AsFloat())) return static_cast<int64_t>(v.AsFloat());
  return 0;
}

bool AsFlag(const base::Value& v) { return v.is_bool() && v.AsBool(); }

double AsReal(const base::Value& v) {
  if (v.is_float()) return v.AsFloat();
  if (v.is_int()) {
    // A number tagged unsigned is read as such, since 2^63 and above do not fit a signed 64-bit
    // integer.
    return base::IsUnsignedTag(v.num_tag()) ? static_cast<double>(v.AsUint())
                                            : static_cast<double>(v.AsInt());
  }
  // NaN marks "no number", which keeps an absent value apart from a real 0. It compares unequal
  // even to itself, so test for it with std::isnan.
  return std::nan("");
}

const base::Value* Entry(const base::ValueMap& block, std::string_view key) {
  auto it = block.find(key);
  return it == block.end() ? nullptr : &it->second;
}

bool NonEmptyText(const base::ValueMap& block, std::string_view key, std::string* out) {
  const base::Value* v = Entry(block, key);
  // On false `out` is left untouched, so a value the caller put there beforehand survives.
  if (v == nullptr || !v->is_string() || v->AsString().empty()) return false;
  *out = v->AsString();
  return true;
}

schema::UpdateFunc KeepPriorStateOnFailure(schema::UpdateFunc update) {
  return [update = std::move(update)](schema::ResourceData* d, const schema::Meta& meta) {
    // In partial mode with nothing declared complete, the state taken from
    // the data is the prior one; the mode ends only when the update did.
    d->Partial(true);
    base::Status err = update(d, meta);
    if (err.ok()) d->Partial(false);
    return err;
  };
}

}  // namespace ostrelo
