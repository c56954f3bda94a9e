#include "toolkit/waits/state.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/duration.h"
#include "base/log.h"
#include "toolkit/waits/errors.h"

namespace waits {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kDefaultNotFoundChecks = 20;
constexpr Duration kFirstPause = milliseconds(100);
constexpr Duration kMaxPause = seconds(10);
constexpr Duration kMaxPollInterval = seconds(180);

// One report of the worker.
struct WaitRecord {
  std::any result;
  std::string state;
  base::Status error;
  bool done = false;
};

// What the waiter and the worker share. Held by shared_ptr by both, so that
// neither side can outlive it.
struct Channel {
  std::mutex mu;
  // Signalled on every change below.
  std::condition_variable cv;
  // The result queue of capacity one. Guarded by mu.
  std::optional<WaitRecord> slot;
  // The worker has ended; nothing more will be put. Guarded by mu.
  bool closed = false;
  // The cancel event: the worker ends at its next pause. Guarded by mu.
  bool cancelled = false;
  // The waiter has answered: puts are dropped instead of waiting for a
  // taker that will never come. Guarded by mu.
  bool abandoned = false;
};

// The worker's copy of the settings, constant while it runs.
struct WorkerSettings {
  Duration delay;
  std::vector<std::string> pending;
  std::vector<std::string> target;
  Duration min_timeout;
  Duration poll_interval;
  int not_found_checks;
  int continuous_target_occurence;
  StateRefreshFunc refresh;
  std::shared_ptr<Clock> clock;
  LogLineFunc log;
};

// Hands `text` to `log` as a line of `level`.
void Log(const LogLineFunc& log, base::LogLevel level, std::string_view text) {
  log(base::Tagged(level, text));
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out + "]";
}

Duration Doubled(Duration d) { return d > Duration::max() / 2 ? Duration::max() : d * 2; }

// The worker's side of the queue and the cancel event.
class WorkerLink {
 public:
  WorkerLink(Clock& clock, Channel& ch) : clock_(clock), ch_(ch) {}

  // Puts `r` once the queue has room, or drops it when the waiter is gone.
  void Put(WaitRecord r) {
    std::unique_lock<std::mutex> lock(ch_.mu);
    clock_.WaitUntil(lock, ch_.cv, kNever, [&] { return !ch_.slot || ch_.abandoned; });
    if (ch_.abandoned) return;
    ch_.slot = std::move(r);
    ch_.cv.notify_all();
  }

  // Pauses for `d`; false when the cancel event came first. No pause only
  // looks at the event: a timed wait that has already expired still costs
  // a call into the kernel.
  bool Pause(Duration d) {
    std::unique_lock<std::mutex> lock(ch_.mu);
    if (d <= Duration::zero()) return !ch_.cancelled;
    return !clock_.WaitFor(lock, ch_.cv, d, [&] { return ch_.cancelled; });
  }

  void Close() {
    std::lock_guard<std::mutex> g(ch_.mu);
    ch_.closed = true;
    ch_.cv.notify_all();
  }

 private:
  Clock& clock_;
  Channel& ch_;
};

// The body of the worker up to its end (the caller closes the queue).
void Poll(const WorkerSettings& s, WorkerLink& link) {
  if (!link.Pause(s.delay)) return;
  Duration wait{0};
  WaitRecord current;
  int target_seen = 0;
  int not_found = 0;
  for (bool first = true;; first = false) {
    // The record before the first refresh is empty, as the waiter's last
    // record already is: nothing to hand over.
    if (!first) link.Put(current);
    if (!link.Pause(wait)) return;
    if (wait == Duration::zero()) wait = kFirstPause;

    RefreshResult r = s.refresh();
    current = WaitRecord{std::move(r.result), std::move(r.state), std::move(r.error), false};
    if (!current.error.ok()) return link.Put(std::move(current));

    const bool absent = !current.result.has_value();
    if (absent && s.target.empty()) {
      // Waiting for the object to be gone, and it is.
      if (++target_seen == s.continuous_target_occurence) {
        current.done = true;
        return link.Put(std::move(current));
      }
      continue;
    }
    if (absent) {
      if (++not_found > s.not_found_checks) {
        NotFoundError e;
        e.retries = not_found;
        current.error = e.ToStatus();
        return link.Put(std::move(current));
      }
    } else {
      not_found = 0;
      bool known = false;
      for (const std::string& t : s.target) {
        if (current.state != t) continue;
        known = true;
        if (++target_seen == s.continuous_target_occurence) {
          current.done = true;
          return link.Put(std::move(current));
        }
      }
      for (const std::string& p : s.pending) {
        if (current.state == p) {
          known = true;
          target_seen = 0;
          break;
        }
      }
      if (!known && !s.pending.empty()) {
        UnexpectedStateError e;
        e.state = current.state;
        e.expected_state = s.target;
        current.error = e.ToStatus();
        return link.Put(std::move(current));
      }
    }

    // The pause grows while nothing has been seen, and holds while a target
    // is being seen again and again.
    if (target_seen == 0) wait = Doubled(wait);
    if (s.poll_interval > Duration::zero() && s.poll_interval < kMaxPollInterval) {
      wait = s.poll_interval;
    } else if (wait < s.min_timeout) {
      wait = s.min_timeout;
    } else if (wait > kMaxPause) {
      wait = kMaxPause;
    }
    Log(s.log, base::LogLevel::kTrace,
        "Waiting " + base::FormatDuration(wait.count()) + " before next try");
  }
}

// The waiter's side: listens to the queue, the deadline and the stop signal
// until the answer is known.
class Waiter {
 public:
  Waiter(const StateChangeConf& conf, const WaitContext& ctx, Channel& ch, TimePoint deadline)
      : conf_(conf), ctx_(ctx), ch_(ch), deadline_(deadline) {}

  WaitOutcome Listen() {
    std::unique_lock<std::mutex> lock(ch_.mu);
    bool grace = false;
    TimePoint until = deadline_;
    for (;;) {
      ctx_.clock->WaitUntil(lock, ch_.cv, until,
                            [&] { return ch_.slot.has_value() || ch_.closed || Stopped(); });
      if (ch_.slot) {
        WaitRecord r = std::move(*ch_.slot);
        ch_.slot.reset();
        ch_.cv.notify_all();
        if (r.done) return WaitOutcome{std::move(r.result), std::move(r.error)};
        last_ = std::move(r);
        continue;
      }
      if (ch_.closed) {
        if (grace) break;
        return WaitOutcome{std::move(last_.result), std::move(last_.error)};
      }
      lock.unlock();
      if (Stopped()) return Interrupted();
      if (grace) {
        Log(ctx_.log, base::LogLevel::kError, "WaitForState exceeded refresh grace period");
        lock.lock();
        break;
      }
      Log(ctx_.log, base::LogLevel::kWarn,
          "WaitForState timeout after " + base::FormatDuration(conf_.timeout.count()));
      Log(ctx_.log, base::LogLevel::kWarn,
          "WaitForState starting " + base::FormatDuration(Duration(kRefreshGracePeriod).count()) +
              " refresh grace period");
      lock.lock();
      ch_.cancelled = true;
      ch_.cv.notify_all();
      grace = true;
      until = AddSaturated(ctx_.clock->Now(), kRefreshGracePeriod);
    }
    TimeoutError e;
    e.last_error = last_.error;
    e.last_state = last_.state;
    e.timeout = conf_.timeout;
    e.expected_state = conf_.target;
    return WaitOutcome{std::any(), e.ToStatus()};
  }

  WaitOutcome Interrupted() {
    Log(ctx_.log, base::LogLevel::kWarn,
        "WaitForState interrupted: the provider was asked to stop");
    InterruptedError e;
    e.last_error = last_.error;
    e.last_state = last_.state;
    e.expected_state = conf_.target;
    return WaitOutcome{std::any(), e.ToStatus()};
  }

 private:
  bool Stopped() const { return ctx_.stop && ctx_.stop->fired(); }

  const StateChangeConf& conf_;
  const WaitContext& ctx_;
  Channel& ch_;
  const TimePoint deadline_;
  WaitRecord last_;  // the last record seen; only the waiter touches it
};

WaitContext WithDefaults(WaitContext ctx) {
  if (!ctx.clock) ctx.clock = SystemClock();
  if (!ctx.log) ctx.log = [](std::string_view line) { base::ProcessLogger().Log(line); };
  return ctx;
}

}  // namespace

WaitOutcome StateChangeConf::WaitForState() { return internal::WaitForState(*this, nullptr); }

namespace internal {

WaitOutcome WaitForState(StateChangeConf& conf, const std::function<void()>& answered) {
  const WaitContext ctx = WithDefaults(conf.context);
  Log(ctx.log, base::LogLevel::kDebug, "Waiting for state to become: " + JoinWords(conf.target));
  if (conf.not_found_checks == 0) conf.not_found_checks = kDefaultNotFoundChecks;
  if (conf.continuous_target_occurence == 0) conf.continuous_target_occurence = 1;
  auto finish = [&](WaitOutcome out) {
    if (answered) answered();
    return out;
  };
  if (!conf.refresh) {
    return finish(
        {std::any(), base::Status::Error("state change wait without a refresh function")});
  }

  Clock& clock = *ctx.clock;
  ClockScope taking_part(clock);
  auto ch = std::make_shared<Channel>();
  const TimePoint deadline = AddSaturated(clock.Now(), conf.timeout);
  Waiter waiter(conf, ctx, *ch, deadline);
  if (ctx.stop && ctx.stop->fired()) return finish(waiter.Interrupted());
  base::StopSignal::Registration on_stop;
  if (ctx.stop) {
    on_stop = ctx.stop->OnFire([ch] {
      std::lock_guard<std::mutex> g(ch->mu);
      ch->cv.notify_all();
    });
  }

  WorkerSettings settings{conf.delay,
                          conf.pending,
                          conf.target,
                          conf.min_timeout,
                          conf.poll_interval,
                          conf.not_found_checks,
                          conf.continuous_target_occurence,
                          conf.refresh,
                          ctx.clock,
                          ctx.log};
  // Fired once the answer is known: a refresh still waiting for the service
  // then ends at once, so the join below never outlives the answer by more
  // than a refresh takes to notice.
  auto refresh_cancel = std::make_shared<base::StopSignal>();
  auto work = [s = std::move(settings), ch, refresh_cancel] {
    base::RefreshCancelScope scope(refresh_cancel.get());
    WorkerLink link(*s.clock, *ch);
    Poll(s, link);
    link.Close();
  };
  // Virtual time must see the worker as taking part from its start, which
  // only the clock's own threads do; real time lets a pooled thread run it.
  const bool pooled = ctx.workers && dynamic_cast<RealClock*>(ctx.clock.get()) != nullptr;
  std::thread worker;
  WorkerPool::Ticket ticket;
  try {
    if (pooled) {
      ticket = ctx.workers->Run(std::move(work));
    } else {
      worker = clock.StartThread(std::move(work));
    }
  } catch (const std::system_error& e) {
    return finish(
        {std::any(),
         base::Status::Error(std::string("cannot start the state change wait: ") + e.what())});
  }

  WaitOutcome out = finish(waiter.Listen());

  // Release the worker: it ends at its next pause, and what it still puts is
  // dropped; a refresh in progress is cut short. Then wait for it, so that no
  // refresh runs after we return.
  {
    std::unique_lock<std::mutex> lock(ch->mu);
    ch->cancelled = true;
    ch->abandoned = true;
    ch->cv.notify_all();
  }
  refresh_cancel->Fire();
  on_stop.Reset();
  if (pooled) {
    ticket.Wait();  // the job ends right after it closed the queue
    return out;
  }
  {
    // In the clock's wait, so that virtual time sees this thread blocked.
    std::unique_lock<std::mutex> lock(ch->mu);
    clock.WaitUntil(lock, ch->cv, kNever, [&] { return ch->closed; });
  }
  worker.join();
  return out;
}

}  // namespace internal

}  // namespace waits
