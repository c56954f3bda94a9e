/*
 * Hands the values fixed at configure time to the operations, as wait contexts and as a log sink.
 * The levelled Log tags its text and passes it to the plain one, which picks the sink.
 */
#include "ostrelo/meta.h"

#include <any>
#include <utility>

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
  // Asked anew for each wait, so the context carries the signal current at that moment.
  if (stop_) ctx.stop = stop_();
  ctx.log = options_.log;
  ctx.workers = workers_;
  return ctx;
}

base::Result<const ProviderMeta*> MetaOf(const schema::Meta& meta) {
  // Casting the address gives null on a type mismatch, where casting the value would throw.
  const auto* m = std::any_cast<std::shared_ptr<const ProviderMeta>>(&meta);
  if (m == nullptr || *m == nullptr) {
    return base::Status::Error("the Ostrelo provider has not been configured");
  }
  return m->get();
}

}  // namespace ostrelo
