/*
 * Bridges the gap between the service's reply and the moment its reads agree with it. Creates and
 * deletes go through waits::Retry, whose callback sorts each read's status into done, try again or
 * give up; updates go through a poll over the states "false" and "true". A create whose wait fails
 * leaves a timestamp in the instance's meta, and ClearIfVanished uses it on later reads to decide
 * whether a 404 drops the instance.
 */
#include "ostrelo/confirm.h"

#include <string>
#include <utility>

#include "base/duration.h"
#include "base/log.h"
#include "base/numbers.h"
#include "client/client.h"
#include "toolkit/waits/state.h"
#include "toolkit/waits/wait.h"

namespace ostrelo {

bool IsNotFound(const base::Status& err) { return client::IsNotFound(err); }

std::optional<std::chrono::system_clock::time_point> UnconfirmedCreate(
    const std::optional<base::ValueMap>& meta) {
  if (!meta) return std::nullopt;
  auto it = meta->find(kUnconfirmedCreateKey);
  if (it == meta->end() || !it->second.is_string()) return std::nullopt;
  // Text that does not parse, such as "soon", counts as no mark, so a later 404 clears the ID.
  base::Result<int64_t> ms = base::ParseInt(it->second.AsString(), 10, 64);
  if (!ms.ok()) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(*ms));
}

bool ClearIfVanished(const ProviderMeta& m, schema::ResourceData* d, const base::Status& err) {
  if (!IsNotFound(err)) return false;
  const records::InstanceState* prior = d->state();
  if (prior != nullptr) {
    if (auto made = UnconfirmedCreate(prior->Meta)) {
      // With the one-minute limit, a stamp 40 seconds old or 40 seconds ahead keeps the instance;
      // two minutes either way falls through to clearing the ID.
      const auto age = std::chrono::system_clock::now() - *made;
      // A stamp from the future (a clock set back) counts by its distance.
      if (age < kCreateDeleteTimeout && -age < kCreateDeleteTimeout) {
        m.Logf(base::LogLevel::kInfo,
               "Ostrelo object %s is not found %s after a create the service has not "
               "confirmed; keeping it in state",
               d->Id(), base::FormatDuration(std::chrono::nanoseconds(age).count()));
        // Carries the mark over into the state this read produces, so that the next 404 can be
        // judged by it as well.
        d->set_meta(prior->Meta);
        return true;
      }
    }
  }
  d->SetId("");
  return true;
}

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
  // Taken before the wait, which may itself last a minute: a later stamp would lengthen the grace
  // period by that time.
  const auto made = std::chrono::system_clock::now();
  base::Status err = ConfirmCreated(m, read);
  if (!err.ok()) {
    base::ValueMap meta = d->meta().value_or(base::ValueMap());
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(made.time_since_epoch()).count();
    // Stored as text because UnconfirmedCreate accepts only strings; a number here would read as
    // no mark.
    meta[kUnconfirmedCreateKey] = base::Value(std::to_string(ms));
    d->set_meta(std::move(meta));
  }
  return err;
}

base::Status ConfirmDeleted(const ProviderMeta& m, const std::function<base::Status()>& read,
                            std::string_view still_exists) {
  const std::string text(still_exists);
  return waits::Retry(
      kCreateDeleteTimeout,
      [&read, &text]() -> std::optional<waits::RetryError> {
        base::Status err = read();
        // The sense is reversed from a create: a read that succeeds proves the object is still
        // there, so success is what gets retried.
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
  // A miss restarts the count: a hit, a miss and then five hits take seven checks.
  conf.continuous_target_occurence = kUpdateContinuousTargetOccurence;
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
