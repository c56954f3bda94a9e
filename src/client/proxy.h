// Proxy selection with the rules of the host platform's default HTTP client,
// so that users' proxy settings work the same for this plugin as for the
// host: HTTPS_PROXY (or https_proxy) for https requests, HTTP_PROXY (or
// http_proxy) for http ones, never for a loopback host, and NO_PROXY (or
// no_proxy) as a comma-separated list of exceptions — "*", an IP address or
// CIDR block, a domain ("example.com" also covers its subdomains,
// ".example.com" only them), each optionally with ":port".
//
// Threading: constant after construction; ProxyFor may run on any thread.
#ifndef VD_CLIENT_PROXY_H_
#define VD_CLIENT_PROXY_H_

#include <functional>
#include <string>
#include <vector>

#include "base/status.h"
#include "client/url.h"

namespace client {

struct ProxyEnvironment {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  bool cgi = false;  // REQUEST_METHOD is set: HTTP_PROXY may come from a request header

  // Reads the variables through `getenv` (the process environment in
  // production, a map in tests); upper case wins over lower case.
  static ProxyEnvironment From(const std::function<const char*(const char*)>& getenv);
};

class ProxySelector {
 public:
  explicit ProxySelector(ProxyEnvironment env = {});

  // The proxy URL to use for a request to `url`, or "" for a direct
  // connection. Fails with `invalid proxy address "x": ...` when the
  // variable that applies cannot be used.
  base::Result<std::string> ProxyFor(const Url& url) const;

 private:
  struct Exception {
    bool all = false;
    // An address or block: the address bytes, their length (4 or 16) and
    // the prefix length in bits.
    unsigned char ip[16] = {};
    int ip_len = 0;
    int prefix_bits = -1;
    // A domain: ".example.com", whether "example.com" itself matches.
    std::string domain;
    bool match_host = false;
    std::string port;  // "" for any port
  };

  bool UseProxy(const std::string& host, const std::string& port) const;

  const ProxyEnvironment env_;
  std::vector<Exception> exceptions_;
};

}  // namespace client

#endif  // VD_CLIENT_PROXY_H_
