// A TCP forwarder between the plugin and the stand-in service that can make
// the service stall: once armed with a method, the next request on any
// connection that starts with that method's request line is not passed on,
// and nothing more moves on that connection until the proxy releases it
// (closes it) or ends. The plugin then meets a service that took its request
// and never answers, which the stand-in service's own faults (an error
// status, a connection dropped in the middle of a reply) do not cover.
//
// Requests are recognised by the first bytes of a chunk read from the
// client ("PUT /"): the plugin writes each request's head in one piece and
// a body never starts with a method name, which is all this needs.
//
// Threading: all public members are thread-safe. The proxy runs one accept
// thread and one thread per connection; the destructor closes every
// connection and joins them all.
#ifndef VD_TESTS_SUPPORT_STALL_PROXY_TESTING_H_
#define VD_TESTS_SUPPORT_STALL_PROXY_TESTING_H_

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace plugin_testing {

class StallProxy {
 public:
  // Listens on a free port of 127.0.0.1 and forwards every connection to
  // 127.0.0.1:`upstream_port`.
  explicit StallProxy(int upstream_port);
  ~StallProxy();
  StallProxy(const StallProxy&) = delete;
  StallProxy& operator=(const StallProxy&) = delete;

  // The listening port; 0 when the proxy could not listen.
  int port() const { return port_; }
  // Holds the next request whose method is `method` ("GET", "POST", ...).
  void StallNext(const std::string& method);
  // Waits until `count` requests have been held in all; false when
  // `timeout` passes first (a broken run, not a measurement).
  bool WaitStalled(int count, std::chrono::milliseconds timeout);
  // Closes the connections that hold a request: the client sees the
  // service close the connection without an answer.
  void ReleaseStalled();
  // Waits until `count` requests of `method` have been passed on in all;
  // false when `timeout` passes first.
  bool WaitForwarded(const std::string& method, int count, std::chrono::milliseconds timeout);

 private:
  void AcceptLoop();
  void Forward(int client);
  // Whether `chunk` opens the armed request; disarms when it does.
  bool TakeArmed(const char* chunk, size_t size, int client);
  // Counts `chunk`, passed on, when it opens a request.
  void CountForwarded(const char* chunk, size_t size);
  void Forget(int client);

  const int upstream_port_;  // constant after construction
  int listen_fd_ = -1;       // constant after construction
  int port_ = 0;             // constant after construction
  // Readable once the proxy ends; never read, so every poller sees it.
  int wake_[2] = {-1, -1};  // constant after construction
  std::thread acceptor_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::string armed_;                     // guarded by mu_: method to hold next, "" none
  int stalled_ = 0;                       // guarded by mu_: requests held so far
  std::set<int> held_;                    // guarded by mu_: client sockets holding a request
  std::map<std::string, int> forwarded_;  // guarded by mu_: requests passed on, by method
  std::vector<std::thread> workers_;      // guarded by mu_
};

}  // namespace plugin_testing

#endif  // VD_TESTS_SUPPORT_STALL_PROXY_TESTING_H_
