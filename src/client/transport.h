// The HTTP transport beneath the client, over libcurl: one per client,
// shared by every thread of a provider. It keeps a pool of curl handles,
// each with its open connections, so that sequential requests reuse one
// connection and concurrent ones each get their own; TLS sessions and name
// lookups are shared between the handles.
//
// Settings: certificate verification always on, a CA bundle file and
// directory when given (SSL_CERT_FILE, SSL_CERT_DIR), proxies chosen by
// ProxySelector, HTTP/1.1, TCP keep-alive probes so a dead peer is noticed,
// no redirects followed, and only the http and https protocols. A request
// for plain http to a host that is not a loopback address is refused before
// anything is sent, because credentials travel with every request.
//
// Limits: connecting (with the TLS handshake) may take 30 s (libcurl's
// connect timeout), and a connected request fails once no byte has moved
// either way for 60 s, the stall limit. There is no limit on the whole
// request: a slow reply that keeps coming is waited for. The stall limit is
// kept here rather than with libcurl's low-speed check, which averages over
// a window of seconds and so fires up to six seconds late.
//
// libcurl is loaded (see curl_api.h) and initialised on the first request,
// not when the transport is made, so a plugin that never talks to the
// service never pays for it; when it cannot be loaded, every request fails
// with the reason.
//
// A request watches the provider's stop signal: one started after the
// signal fired fails at once, and so does a read (GET, HEAD) in flight. A
// request that may change the service (POST, PUT, PATCH, DELETE) ends at
// the signal only while it is still connecting; once it is on the wire it
// is allowed to finish (within the stall limit), because its answer — the
// number of a new object, say — is what lets the provider keep track of
// what it made. A request made by a wait's refresh also watches the wait's
// refresh cancel (toolkit/waits/stop.h) and ends, whatever its method, as
// soon as the wait has its answer.
//
// Threading: RoundTrip may be called from any number of threads at once.
#ifndef VD_CLIENT_TRANSPORT_H_
#define VD_CLIENT_TRANSPORT_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "client/curl_api.h"
#include "client/http.h"
#include "client/proxy.h"
#include "base/stop.h"

namespace client {

// The reason of a request that the stop signal ended or never let start.
inline constexpr std::string_view kInterruptedText =
    "request interrupted: the provider was asked to stop";
// The reason of a request ended because the wait that made it had answered.
inline constexpr std::string_view kAbandonedText =
    "request abandoned: the wait that made it has ended";
// The environment variables that set the two limits (read by the client).
inline constexpr std::string_view kStallLimitVariable = "OSTRELO_STALL_TIMEOUT";
inline constexpr std::string_view kConnectLimitVariable = "OSTRELO_CONNECT_TIMEOUT";
inline constexpr long kDefaultStallTimeoutMs = 60000;
inline constexpr long kDefaultConnectTimeoutMs = 30000;

// Gives the provider's current stop signal (null: nothing stops requests).
using StopSource = std::function<std::shared_ptr<base::StopSignal>()>;

struct TransportOptions {
  std::string ca_file;  // trusted certificates instead of the system bundle
  std::string ca_dir;   // directory (or ":"-separated directories) of certificates
  ProxyEnvironment proxy;
  // Connecting, with the TLS handshake, may take this long; above 0.
  long connect_timeout_ms = kDefaultConnectTimeoutMs;
  // A connected request with no byte sent or received for this long fails;
  // above 0.
  long stall_timeout_ms = kDefaultStallTimeoutMs;
  size_t max_body_bytes = size_t{64} << 20;  // a larger response body is an error
  size_t max_idle_handles = 32;              // idle handles (and connections) kept
  std::string curl_library = kCurlLibrary;   // the file dlopen loads libcurl from
  StopSource stop;                           // asked once per request; empty: never stopped
};

class Transport {
 public:
  explicit Transport(TransportOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends `req` and reads the whole response. Failures before a response
  // (refused URL, libcurl not loadable, connection, TLS, a broken
  // connection, a body beyond the limit, the stall limit, the stop signal)
  // read `Get "URL": reason` with the method in the platform's form.
  base::Result<std::shared_ptr<const Response>> RoundTrip(const Request& req);

  // Constant after construction.
  const TransportOptions& options() const { return options_; }

 private:
  struct Shared;  // libcurl share handle and its locks
  struct Handle;  // an easy handle and the multi handle that runs it

  // Loads libcurl and makes the share handle; OK or the reason it failed.
  base::Status Init();
  // An idle handle, or a new one; null when libcurl cannot make one.
  std::unique_ptr<Handle> Acquire();
  void Release(std::unique_ptr<Handle> handle);

  const TransportOptions options_;
  const ProxySelector proxies_;

  std::once_flag init_once_;
  const CurlApi* curl_ = nullptr;   // set once by init_once_
  std::unique_ptr<Shared> shared_;  // set once by init_once_
  base::Status init_status_;        // set once by init_once_

  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;  // guarded by mu_: most recent last
};

// The method as the platform names it in transport errors: "Get", "Post".
std::string MethodOp(std::string_view method);

// True for the methods whose request may change what the service holds.
bool MayChangeService(std::string_view method);

// The reason of a request that hit the stall limit of `limit_ms`.
std::string StallText(long limit_ms);

}  // namespace client

#endif  // VD_CLIENT_TRANSPORT_H_
