// The HTTP transport beneath the client, over libcurl: one per client,
// shared by every thread of a provider. It keeps a pool of curl handles,
// each with its open connections, so that sequential requests reuse one
// connection and concurrent ones each get their own; TLS sessions and name
// lookups are shared between the handles.
//
// Settings: certificate verification always on, a CA bundle file and
// directory when given (SSL_CERT_FILE, SSL_CERT_DIR), proxies chosen by
// ProxySelector, HTTP/1.1, a connect timeout (30 s) but no limit on the
// whole request, TCP keep-alive probes so a dead peer is noticed, no
// redirects followed, and only the http and https protocols. A request for
// plain http to a host that is not a loopback address is refused before
// anything is sent, because credentials travel with every request.
//
// libcurl is initialised on the first request, not when the transport is
// made, so a plugin that never talks to the service never pays for it.
//
// Threading: RoundTrip may be called from any number of threads at once.
#ifndef VD_CLIENT_TRANSPORT_H_
#define VD_CLIENT_TRANSPORT_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/status.h"
#include "client/http.h"
#include "client/proxy.h"

namespace client {

struct TransportOptions {
  std::string ca_file;  // trusted certificates instead of the system bundle
  std::string ca_dir;   // directory (or ":"-separated directories) of certificates
  ProxyEnvironment proxy;
  long connect_timeout_ms = 30000;
  size_t max_body_bytes = size_t{64} << 20;  // a larger response body is an error
  size_t max_idle_handles = 32;              // idle handles (and connections) kept
};

class Transport {
 public:
  explicit Transport(TransportOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends `req` and reads the whole response. Failures before a response
  // (refused URL, connection, TLS, a broken connection, a body beyond the
  // limit) read `Get "URL": reason` with the method in the platform's form.
  base::Result<std::shared_ptr<const Response>> RoundTrip(const Request& req);

  // Constant after construction.
  const TransportOptions& options() const { return options_; }

 private:
  struct Shared;  // libcurl share handle and its locks

  void* Acquire();
  void Release(void* handle);

  const TransportOptions options_;
  const ProxySelector proxies_;

  std::once_flag init_once_;
  std::unique_ptr<Shared> shared_;  // set once by init_once_
  std::string init_error_;          // set once by init_once_

  std::mutex mu_;
  std::vector<void*> idle_;  // guarded by mu_: idle curl handles, most recent last
};

// The method as the platform names it in transport errors: "Get", "Post".
std::string MethodOp(std::string_view method);

}  // namespace client

#endif  // VD_CLIENT_TRANSPORT_H_
