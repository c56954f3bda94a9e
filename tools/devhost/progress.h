// "Still creating... (10s elapsed)": while a long call runs, a line every
// interval says so. One reporter thread serves all running calls.
//
// Threading: Begin and End from any thread; the reporter thread is started
// through the clock (virtual time in tests) and joined by the destructor.
#ifndef VD_TOOLS_DEVHOST_PROGRESS_H_
#define VD_TOOLS_DEVHOST_PROGRESS_H_

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "toolkit/waits/clock.h"
#include "ui.h"

namespace devhost {

class Progress {
 public:
  Progress(Ui& ui, waits::Clock& clock, waits::Duration every);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // A call on `address` started; `verb` is "creating", "modifying" or
  // "destroying", `id` the instance ID ("" when there is none yet). Returns
  // a token for End.
  int Begin(const std::string& address, const std::string& verb, const std::string& id);
  // The call ended: no more lines for it. Returns how long it ran.
  waits::Duration End(int token);

 private:
  struct Call {
    std::string address;
    std::string verb;
    std::string id;
    waits::TimePoint start;
    int reported = 0;  // intervals already reported
  };

  void Run();

  Ui& ui_;
  waits::Clock& clock_;
  const waits::Duration every_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, Call> calls_;  // guarded by mu_
  int next_token_ = 0;         // guarded by mu_
  bool quit_ = false;          // guarded by mu_
  uint64_t changes_ = 0;       // guarded by mu_; counts the wake-ups asked for
  // guarded by mu_; when the waiting reporter wakes by itself (min: it is
  // not waiting)
  waits::TimePoint wake_at_ = waits::TimePoint::min();
  std::thread thread_;  // last: started after the fields above exist
};

}  // namespace devhost

#endif  // VD_TOOLS_DEVHOST_PROGRESS_H_
