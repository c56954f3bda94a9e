// URLs as the client needs them: parsing of absolute URLs and references
// with the platform's rules and error texts, standard reference resolution
// (RFC 3986 section 5.2), the text form, query-string encoding, and the
// loopback test that decides where plain http is allowed.
//
// Grammar accepted by ParseUrl (a subset of RFC 3986 with the platform's
// leniency):
//   url       = [ scheme ":" ] ( "//" authority path-abs / path / opaque )
//               [ "?" query ] [ "#" fragment ]
//   scheme    = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
//   authority = [ userinfo "@" ] host [ ":" *DIGIT ]
// A path keeps its escapes as written; every "%" must start a valid escape.
// Control characters are refused anywhere.
//
// Threading: values and pure functions.
#ifndef VD_CLIENT_URL_H_
#define VD_CLIENT_URL_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace client {

struct Url {
  std::string scheme;    // lower case; "" for a relative reference
  std::string opaque;    // the rest of "scheme:rest" when rest is not a path
  std::string userinfo;  // as written, without the "@"
  bool has_userinfo = false;
  bool has_authority = false;  // "//" was present
  std::string host;            // host and optional ":port", "[v6]" in brackets
  std::string path;            // with its escapes as written
  std::string raw_query;
  bool force_query = false;  // a "?" with nothing after it
  std::string fragment;      // with its escapes as written

  // The text form: escapes kept, characters that may not stand in a URL
  // percent-encoded.
  std::string String() const;
  // The host without port and brackets.
  std::string Hostname() const;
  // The port after the host, "" when none.
  std::string Port() const;
};

// Parses an absolute URL or a reference. Errors read `parse "TEXT": REASON`.
base::Result<Url> ParseUrl(std::string_view raw);

// Resolves `ref` against `base` (RFC 3986 section 5.2, with dot segments
// removed): "alerts/12" against ".../v1/" appends, "/metrics" replaces the
// whole path.
Url ResolveReference(const Url& base, const Url& ref);

// Query values: several values per key, in insertion order within a key.
class QueryValues {
 public:
  void Set(const std::string& key, std::string value) { values_[key] = {std::move(value)}; }
  void Add(const std::string& key, std::string value) { values_[key].push_back(std::move(value)); }
  bool empty() const { return values_.empty(); }
  // "k=v&k2=v2" with keys in ascending byte order, keys and values escaped
  // for a query component ("" when empty).
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

// Escapes for a query component: letters, digits and "-_.~" stay, a blank
// becomes "+", everything else %XX.
std::string QueryEscape(std::string_view s);

// Escapes one path segment so that it cannot leave its place: "/", "?",
// "#", "%" and the like become %XX, and a segment "." or ".." is written
// with escaped dots. Names made of letters, digits and ".:_-" are unchanged.
std::string PathSegmentEscape(std::string_view s);

// True for "localhost", an IPv4 address in 127.0.0.0/8 (dotted decimal) and
// the IPv6 loopback address (also as a mapped IPv4 loopback address).
bool IsLoopbackHost(std::string_view hostname);

}  // namespace client

#endif  // VD_CLIENT_URL_H_
