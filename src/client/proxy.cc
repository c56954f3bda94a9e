/*
 * Decides per request whether to connect directly or through a proxy. The constructor parses the
 * no_proxy text once into exceptions; ProxyFor then picks the variable for the URL's scheme, lets
 * UseProxy test the host and port against those exceptions, and normalises the proxy address into
 * a URL. Addresses of both families are held as 16 bytes, so one bit comparison serves them all,
 * and host names are lowercased on both sides before they are compared.
 */
#include "client/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace client {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// Parses an IPv4 or IPv6 address into 16 bytes, IPv4 ones in their mapped
// form so that both families compare alike. Returns false for a name.
bool ParseIp(const std::string& s, unsigned char out[16]) {
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, v4, 4);
    return true;
  }
  return inet_pton(AF_INET6, s.c_str(), out) == 1;
}

bool IsMappedV4(const unsigned char ip[16]) {
  static const unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip, kPrefix, 12) == 0;
}

// Splits "host:port" and "[v6]:port"; anything else is all host.
void SplitHostPort(const std::string& s, std::string* host, std::string* port) {
  if (!s.empty() && s[0] == '[') {
    const size_t close = s.find(']');
    if (close != std::string::npos && close + 1 < s.size() && s[close + 1] == ':') {
      *host = s.substr(1, close - 1);
      *port = s.substr(close + 2);
      return;
    }
    if (close == s.size() - 1) {
      *host = s.substr(1, close - 1);
      port->clear();
      return;
    }
  } else if (std::count(s.begin(), s.end(), ':') == 1) {
    // Only a single colon can separate a port; a bare IPv6 address has at least two and is kept
    // whole.
    const size_t colon = s.find(':');
    *host = s.substr(0, colon);
    *port = s.substr(colon + 1);
    return;
  }
  *host = s;
  port->clear();
}

}  // namespace

ProxyEnvironment ProxyEnvironment::From(const std::function<const char*(const char*)>& getenv) {
  auto any = [&](const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
      const char* v = getenv(name);
      // An empty variable counts as unset, so an empty HTTP_PROXY still lets http_proxy apply.
      if (v != nullptr && *v != '\0') return std::string(v);
    }
    return std::string();
  };
  ProxyEnvironment env;
  env.http_proxy = any("HTTP_PROXY", "http_proxy");
  env.https_proxy = any("HTTPS_PROXY", "https_proxy");
  env.no_proxy = any("NO_PROXY", "no_proxy");
  const char* method = getenv("REQUEST_METHOD");
  env.cgi = method != nullptr && *method != '\0';
  return env;
}

ProxySelector::ProxySelector(ProxyEnvironment env) : env_(std::move(env)) {
  std::string_view list = env_.no_proxy;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string p = Lower(Trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (p.empty()) continue;
    Exception ex;
    if (p == "*") {
      ex.all = true;
      exceptions_.push_back(ex);
      continue;
    }
    if (const size_t slash = p.find('/'); slash != std::string::npos) {
      const std::string bits = p.substr(slash + 1);
      // At most three digits keep std::stoi below from overflowing or throwing.
      const bool digits =
          !bits.empty() && bits.size() <= 3 && std::all_of(bits.begin(), bits.end(), ::isdigit);
      if (digits && ParseIp(p.substr(0, slash), ex.ip)) {
        const bool v4 = p.find(':') == std::string::npos;
        const int n = std::stoi(bits);
        if (n <= (v4 ? 32 : 128)) {
          ex.ip_len = 16;
          ex.prefix_bits = v4 ? 96 + n : n;
          exceptions_.push_back(ex);
        }
      }
      // An entry with a slash that is no valid block is dropped here, never read as a domain.
      continue;
    }
    std::string host, port;
    SplitHostPort(p, &host, &port);
    if (host.empty()) continue;
    ex.port = port;
    if (ParseIp(host, ex.ip)) {
      ex.ip_len = 16;
      ex.prefix_bits = 128;
      exceptions_.push_back(ex);
      continue;
    }
    // "*.example.com" becomes ".example.com", which covers subdomains only; a plain "example.com"
    // gains the dot below and sets match_host to cover itself too.
    if (host.starts_with("*.")) host.erase(0, 1);
    if (host[0] != '.') {
      ex.match_host = true;
      host.insert(0, ".");
    }
    ex.domain = host;
    exceptions_.push_back(ex);
  }
}

bool ProxySelector::UseProxy(const std::string& host_in, const std::string& port) const {
  const std::string host = Lower(host_in);
  if (host == "localhost" || IsLoopbackHost(host)) return false;
  unsigned char ip[16];
  const bool is_ip = ParseIp(host, ip);
  for (const Exception& ex : exceptions_) {
    if (ex.all) return false;
    if (!ex.port.empty() && ex.port != port) continue;
    if (ex.ip_len > 0) {
      if (!is_ip) continue;
      // Without this check an IPv6 block with a short prefix, such as ::/0, would also match IPv4
      // hosts in their mapped form.
      if (IsMappedV4(ex.ip) != IsMappedV4(ip)) continue;
      bool same = true;
      // Runs from the highest bit of the first byte; a prefix of 0 compares nothing and matches.
      for (int bit = 0; bit < ex.prefix_bits && same; ++bit) {
        const unsigned char mask = static_cast<unsigned char>(0x80 >> (bit % 8));
        same = (ex.ip[bit / 8] & mask) == (ip[bit / 8] & mask);
      }
      if (same) return false;
      continue;
    }
    // The stored leading dot keeps "notexample.com" from matching "example.com"; substr(1) drops
    // it for the exact comparison.
    if (host.ends_with(ex.domain) || (ex.match_host && host == ex.domain.substr(1))) return false;
  }
  return true;
}

base::Result<std::string> ProxySelector::ProxyFor(const Url& url) const {
  std::string proxy;
  if (url.scheme == "https") {
    proxy = env_.https_proxy;
  } else if (url.scheme == "http" && !env_.cgi) {
    proxy = env_.http_proxy;
  }
  if (proxy.empty()) return std::string();
  std::string port = url.Port();
  // Exception ports are compared as text, so a URL without a port needs its scheme's default
  // filled in.
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  if (!UseProxy(url.Hostname(), port)) return std::string();

  base::Result<Url> parsed = ParseUrl(proxy);
  if (!parsed.ok() || parsed->scheme.empty() || parsed->host.empty()) {
    // An address without a scheme, such as "proxy.example:3128", is retried as an http URL. If
    // that fails too, the first parse decides between its error and its own text.
    base::Result<Url> with_scheme = ParseUrl("http://" + proxy);
    if (with_scheme.ok()) return with_scheme->String();
  }
  if (!parsed.ok()) {
    return base::Status::Error(
        base::Format("invalid proxy address %q: %s", proxy, parsed.status().message()));
  }
  return parsed->String();
}

}  // namespace client
