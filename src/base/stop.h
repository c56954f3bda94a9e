// The stop signal of a provider: fired once (when the host asks the plugin to
// stop), after which every wait that watches it ends promptly with an
// interruption error. Waits poll fired() and register a wake-up so that they
// need not poll.
//
// A wait also gives each of its refreshes a signal of its own, the refresh
// cancel, which it fires once it has its answer: a refresh that still waits
// for the service then ends instead of holding the wait past its deadline.
// The worker thread makes it its current one (RefreshCancelScope), and
// whatever blocks inside a refresh (the service client) asks for it with
// CurrentRefreshCancel, so that no refresh function has to pass it on.
//
// Threading: thread-safe. Fire may be called from any thread, any number of
// times; the first call counts. The current refresh cancel is per thread.
#ifndef VD_BASE_STOP_H_
#define VD_BASE_STOP_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace base {

class StopSignal {
 public:
  // Ends a registration made by OnFire when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();
    // Unregisters now. When it returns the wake-up is not running and will
    // never run. Must not be called from inside the wake-up itself.
    void Reset();

   private:
    friend class StopSignal;
    Registration(StopSignal* signal, uint64_t id) : signal_(signal), id_(id) {}
    StopSignal* signal_ = nullptr;
    uint64_t id_ = 0;
  };

  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Fires the signal and calls every registered wake-up once, on this thread.
  void Fire();
  // True once Fire has been called.
  bool fired() const { return fired_.load(std::memory_order_acquire); }

  // Registers `wake` to be called when the signal fires. When it has fired
  // already, `wake` is never called: check fired() after registering. `wake`
  // runs with this signal's lock held, so it must be short and must not use
  // this signal; it may take other locks that are never held while
  // registering or unregistering here. The signal must outlive the
  // registration.
  [[nodiscard]] Registration OnFire(std::function<void()> wake);

 private:
  void Unregister(uint64_t id);

  std::atomic<bool> fired_{false};
  std::mutex mu_;
  uint64_t next_id_ = 1;                               // guarded by mu_
  std::map<uint64_t, std::function<void()>> wakeups_;  // guarded by mu_
};

// The refresh cancel of the calling thread: that of the wait whose refresh
// runs on it, or null outside a wait's worker. Valid while the scope that set
// it is open.
StopSignal* CurrentRefreshCancel();

// Makes `cancel` the calling thread's refresh cancel for the life of the
// scope (the previous one comes back afterwards). `cancel` must outlive it.
class RefreshCancelScope {
 public:
  explicit RefreshCancelScope(StopSignal* cancel);
  ~RefreshCancelScope();
  RefreshCancelScope(const RefreshCancelScope&) = delete;
  RefreshCancelScope& operator=(const RefreshCancelScope&) = delete;

 private:
  StopSignal* const previous_;
};

}  // namespace base

#endif  // VD_BASE_STOP_H_
