// Waiting out the service's delayed visibility: a new object may answer 404
// for a while, a deleted one may still be found, and an update may read back
// the old values before it shows. Here are the three confirmations that wait
// for a create, a delete and an update to show, the recognition of a
// vanished object (and of one the service has merely not shown yet), and the
// update wrapper that keeps the prior state when an update fails.
//
// Threading: a confirmation blocks only the calling operation, until it
// ends; meanwhile its reads and checks run on the wait's worker thread.
#ifndef VD_OSTRELO_CONFIRM_H_
#define VD_OSTRELO_CONFIRM_H_

#include <any>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "base/status.h"
#include "base/value.h"
#include "ostrelo/meta.h"
#include "toolkit/schema/resource.h"
#include "toolkit/schema/resource_data.h"
#include "toolkit/waits/clock.h"

namespace ostrelo {

// How long the service may take to show a new object or forget a deleted one.
inline constexpr waits::Duration kCreateDeleteTimeout = std::chrono::minutes(1);
// How long an update may take to show, and its polling settings.
inline constexpr waits::Duration kUpdateTimeout = std::chrono::minutes(5);
inline constexpr waits::Duration kUpdateMinTimeout = std::chrono::seconds(2);
inline constexpr int kUpdateContinuousTargetOccurence = 5;

// True when `err` is the service's error response with status 404.
bool IsNotFound(const base::Status& err);

// The Meta key of an instance whose create the confirmation did not see
// through (it timed out, failed or was interrupted): when the create's reply
// came, in milliseconds since the Unix epoch, as decimal text. A read that
// answers 404 soon after may only mean that the service has not caught up.
inline constexpr char kUnconfirmedCreateKey[] = "ostrelo_unconfirmed_create_ms";

// The instant kept under kUnconfirmedCreateKey in `meta`; nullopt when there
// is none or it is not a number.
std::optional<std::chrono::system_clock::time_point> UnconfirmedCreate(
    const std::optional<base::ValueMap>& meta);

// Turns a read's 404 into the instance leaving the state: on a 404 clears
// the instance ID and gives true; otherwise gives false and changes nothing.
// An instance whose create is unconfirmed and less than the confirmation's
// deadline old keeps its ID (and the mark) instead, with a log line: the
// host then keeps it, and replaces it when it is tainted, rather than make
// a second object beside one the service is still about to show.
bool ClearIfVanished(const ProviderMeta& m, schema::ResourceData* d, const base::Status& err);

// Waits for a new object to show: retries `read` for up to one minute while
// it fails with 404. Gives OK once a read succeeds, the first other read
// error, the last 404 at the deadline, or the interruption error.
base::Status ConfirmCreated(const ProviderMeta& m, const std::function<base::Status()>& read);
// As above for the create of `d`, whose reply has just come: when the wait
// fails, the new state carries kUnconfirmedCreateKey.
base::Status ConfirmCreated(const ProviderMeta& m, schema::ResourceData* d,
                            const std::function<base::Status()>& read);

// Waits for a deleted object to go: retries `read` for up to one minute
// while it still finds the object (retryable error `still_exists`). Gives OK
// on a 404, the first other read error, `still_exists` at the deadline, or
// the interruption error.
base::Status ConfirmDeleted(const ProviderMeta& m, const std::function<base::Status()>& read,
                            std::string_view still_exists);

// Wraps a resource's update so that a failed update answers the prior
// attributes: the host records the state the apply answers, and a state
// holding the planned values would hide from the next plan a change that
// the service never took (or never confirmed). A successful update answers
// its values as usual.
schema::UpdateFunc KeepPriorStateOnFailure(schema::UpdateFunc update);

// What one check of an update confirmation saw.
struct UpdateCheck {
  base::Status error;    // ends the wait
  bool matched = false;  // the read shows the update
  std::any record;       // the record read
};

// Waits for an update to show steadily: polls `check` until it has matched
// five times in a row (reads at least two seconds apart, five minutes at
// most). Gives OK, the check's error, the timeout or the interruption error.
base::Status ConfirmUpdated(const ProviderMeta& m, const std::function<UpdateCheck()>& check);

}  // namespace ostrelo

#endif  // VD_OSTRELO_CONFIRM_H_
