// What every Ostrelo resource operation shares: the provider's meta value
// (the service client, and where waits take their time, stop signal and log
// from), numeric instance IDs, the recognition of a vanished object, and the
// three confirmations that wait out the service's delayed visibility after a
// create, a delete and an update.
//
// Threading: a ProviderMeta is immutable after the configure step and shared
// by all operations of one provider; the procedures block only the calling
// operation (their checks run on the wait's worker thread).
#ifndef VD_OSTRELO_SHARED_H_
#define VD_OSTRELO_SHARED_H_

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/log.h"
#include "base/status.h"
#include "base/stop.h"
#include "client/client.h"
#include "toolkit/waits/clock.h"
#include "toolkit/waits/state.h"
#include "toolkit/schema/resource.h"
#include "toolkit/schema/resource_data.h"
#include "toolkit/schema/schema.h"

namespace ostrelo {

// How long the service may take to show a new object or forget a deleted one.
inline constexpr waits::Duration kCreateDeleteTimeout = std::chrono::minutes(1);
// How long an update may take to show, and its polling settings.
inline constexpr waits::Duration kUpdateTimeout = std::chrono::minutes(5);
inline constexpr waits::Duration kUpdateMinTimeout = std::chrono::seconds(2);
inline constexpr int kUpdateContinuousTargetOccurence = 5;

// Seams for tests; a provider built without options uses real time and the
// process logger.
struct ProviderOptions {
  // Empty: the machine's steady clock.
  std::shared_ptr<waits::Clock> clock;
  // Receives every log line of the resources and their waits (without the
  // stamp). Empty: the process logger.
  waits::LogLineFunc log;
};

// The provider's meta value, made by the configure step.
class ProviderMeta {
 public:
  ProviderMeta(std::shared_ptr<client::Client> client, ProviderOptions options,
               std::function<std::shared_ptr<base::StopSignal>()> stop);

  client::Client& client() const { return *client_; }

  // Writes `text` tagged with `level` to the provider's log.
  void Log(base::LogLevel level, std::string_view text) const;
  template <class... A>
  void Logf(base::LogLevel level, std::string_view fmt, const A&... args) const {
    Log(level, base::Format(fmt, args...));
  }
  // Writes `line` as it stands, for the few lines that have no level. A
  // line with a level never spells its tag here; it takes the forms above.
  void Log(std::string_view line) const;
  template <class... A>
  void Logf(std::string_view fmt, const A&... args) const {
    Log(base::Format(fmt, args...));
  }

  // The clock, the provider's current stop signal and the log, for a wait.
  waits::WaitContext Wait() const;

 private:
  // Constant after construction.
  const std::shared_ptr<client::Client> client_;
  const ProviderOptions options_;
  const std::function<std::shared_ptr<base::StopSignal>()> stop_;
};

// Shared procedure 1: the meta value as the provider's, or an error when the
// provider was never configured (the host always configures first; a call
// without it must not stop the process).
base::Result<const ProviderMeta*> MetaOf(const schema::Meta& meta);

// Shared procedure 2: the instance ID as an unsigned 64-bit decimal number,
// or the number parser's error unchanged.
base::Result<uint64_t> ParseNumericId(std::string_view id);

// True when `err` is the service's error response with status 404.
bool IsNotFound(const base::Status& err);

// The Meta key of an instance whose create the confirmation did not see
// through (it timed out, failed or was interrupted): when the create's reply
// came, in milliseconds since the Unix epoch, as decimal text. A read that
// answers 404 soon after may only mean that the service has not caught up.
inline constexpr char kUnconfirmedCreateKey[] = "ostrelo_unconfirmed_create_ms";

// Shared procedure 3: on a 404 clears the instance ID (the instance leaves
// the state) and gives true; otherwise gives false and changes nothing. An
// instance whose create is unconfirmed and less than the confirmation's
// deadline old keeps its ID (and the mark) instead, with a log line: the
// host then keeps it, and replaces it when it is tainted, rather than make
// a second object beside one the service is still about to show.
bool ClearIfVanished(const ProviderMeta& m, schema::ResourceData* d, const base::Status& err);

// Shared procedure 4: after a create, retries `read` for up to one minute
// while it fails with 404. Gives OK once a read succeeds, the first other
// read error, the last 404 at the deadline, or the interruption error.
base::Status ConfirmCreated(const ProviderMeta& m, const std::function<base::Status()>& read);
// As above for the create of `d`, whose reply has just come: when the wait
// fails, the new state carries kUnconfirmedCreateKey.
base::Status ConfirmCreated(const ProviderMeta& m, schema::ResourceData* d,
                            const std::function<base::Status()>& read);

// The instant kept under kUnconfirmedCreateKey in `meta`; nullopt when there
// is none or it is not a number.
std::optional<std::chrono::system_clock::time_point> UnconfirmedCreate(
    const std::optional<base::ValueMap>& meta);

// Shared procedure 5: after a delete, retries `read` for up to one minute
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

// Shared procedure 6: after an update, polls `check` until it has matched
// five times in a row (reads at least two seconds apart, five minutes at
// most). Gives OK, the check's error, the timeout or the interruption error.
base::Status ConfirmUpdated(const ProviderMeta& m, const std::function<UpdateCheck()>& check);

// The instance number in decimal, as IDs and the id attribute hold it.
std::string FormatNumber(uint64_t n);

// Typed reads of a value the engine gave (zero values when the kind does
// not match: schema defaults make every read typed, so a mismatch is only
// reachable through a defect).
std::string AsText(const base::Value& v);
int64_t AsInteger(const base::Value& v);
bool AsFlag(const base::Value& v);
double AsReal(const base::Value& v);

// The entry `key` of a block element, and whether it holds a value of the
// wanted kind (a text that is not empty, a real that is not NaN, ...).
const base::Value* Entry(const base::ValueMap& block, std::string_view key);
bool NonEmptyText(const base::ValueMap& block, std::string_view key, std::string* out);

// The declaration of one attribute, as the schema maps hold them.
std::shared_ptr<const schema::Schema> Attr(schema::Schema s);
// A block of attributes: the element of a list or set of blocks.
std::shared_ptr<const schema::Resource> Block(schema::SchemaMap fields);

// The warning line (without its level, kWarn) for a reply of an Ostrelo
// `kind` (e.g. "Space") with instance ID `id` that lacks what the resource
// expects: "The reply for Ostrelo KIND ID " followed by `detail`.
std::string ReplyWarning(std::string_view kind, std::string_view id, std::string_view detail);
// ReplyWarning for a missing `field`, which keeps the value in state.
std::string MissingFieldLine(std::string_view kind, std::string_view id, std::string_view field);
// The inner text of a create error when the reply carries no number.
std::string NoNumberText();

// The compact JSON text of a request record without the line feed, or ""
// when it cannot be encoded. Only feeds log lines.
template <class T>
std::string StructToString(const T& record) {
  base::Result<std::string> text = client::Marshal(record);
  return text.ok() ? *text : std::string();
}

}  // namespace ostrelo

#endif  // VD_OSTRELO_SHARED_H_
