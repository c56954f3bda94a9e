// The provider's meta value: the service client every resource operation
// talks through, and where the waits of those operations take their clock,
// stop signal and log from. MetaOf recovers it from the engine's untyped
// meta value.
//
// Threading: a ProviderMeta is immutable after the configure step and shared
// by all operations of one provider, on any thread.
#ifndef VD_OSTRELO_META_H_
#define VD_OSTRELO_META_H_

#include <functional>
#include <memory>
#include <string_view>

#include "base/format.h"
#include "base/log.h"
#include "base/status.h"
#include "base/stop.h"
#include "client/client.h"
#include "toolkit/schema/resource.h"
#include "toolkit/waits/clock.h"
#include "toolkit/waits/state.h"
#include "toolkit/waits/workers.h"

namespace ostrelo {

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
  // The threads the confirmation waits run their reads on, kept from one
  // operation to the next; each wait holds it while it runs.
  const std::shared_ptr<waits::WorkerPool> workers_ = std::make_shared<waits::WorkerPool>();
};

// The meta value as the provider's, borrowed from `meta`, or an error when
// the provider was never configured (the host always configures first; a
// call without it must not stop the process).
base::Result<const ProviderMeta*> MetaOf(const schema::Meta& meta);

}  // namespace ostrelo

#endif  // VD_OSTRELO_META_H_
