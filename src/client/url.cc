/*
 * Turns URL text into its parts and back, and encodes raw values for use in a URL. ParseUrl cuts
 * the text from the outside in and validates escapes in the fragment, userinfo, host and path
 * without decoding them, so Url holds escaped text. ResolveReference combines two parsed Urls, and
 * Url::String writes one out, escaping characters that may not stand there but leaving "%" alone.
 * Raw values therefore have to go through QueryEscape or PathSegmentEscape before they become part
 * of a URL.
 */
#include "client/url.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/format.h"

namespace client {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsUnreserved(unsigned char c) {
  return IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// The byte must be unsigned: a negative char would index before the table. '/' is 0x2F, so indexes
// 2 and 15 give "%2F".
void AppendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 0xF]);
}

// Copies `s`, keeping its escapes and the characters in `keep`, and escaping
// every other character that may not stand in a URL as it is.
std::string EscapeInvalid(std::string_view s, std::string_view keep) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Keeping '%' prevents double escaping: "a%20b c" becomes "a%20b%20c". A literal percent sign
    // must therefore already be written as "%25".
    if (IsUnreserved(c) || c == '%' || keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

// The reason text of the first "%" that does not start a valid escape.
std::string CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The length test comes first so that s[i + 1] and s[i + 2] are read only when they exist.
    // "%4" fails on it, and substr below then quotes just those two characters.
    if (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) {
      return "invalid URL escape " + base::Quote(s.substr(i, 3));
    }
    i += 2;
  }
  return "";
}

// Checks the form only: no port, a lone ":" and ":8080" all pass, while "8080" without its colon
// does not.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The reason text when `host` (host[:port]) is malformed.
std::string CheckHost(std::string_view host) {
  std::string_view name = host;
  // Brackets protect the colons of an IPv6 address: "[::1]:80" gives the port ":80" and the name
  // "::1". Without them the last colon starts the port.
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    const std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return "invalid port " + base::Quote(port) + " after host";
    name = host.substr(1, close - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return "invalid port " + base::Quote(port) + " after host";
    name = host.substr(0, colon);
  }
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass here and are escaped when String writes the host. '%' passes too,
    // because CheckEscapes below judges it.
    if (c < 0x80 && !IsUnreserved(c) && std::strchr("!$&'()*+,;=:%<>\"", ch) == nullptr) {
      return "invalid character " + base::Quote(std::string_view(&ch, 1)) + " in host name";
    }
  }
  return CheckEscapes(name);
}

// Splits off a scheme per the platform: letters first, then letters, digits,
// "+", "-", "."; any other character before ":" means there is no scheme.
bool SplitScheme(std::string_view raw, std::string* scheme, std::string_view* rest,
                 std::string* error) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        *error = "missing protocol scheme";
        return false;
      }
      *scheme = std::string(raw.substr(0, i));
      // Lower case gives "HTTP:" and "http:" the same stored scheme.
      for (char& s : *scheme) s = static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      *rest = raw.substr(i + 1);
      return true;
    }
    break;
  }
  *rest = raw;
  // Finding no scheme is a success: `scheme` stays untouched and `rest` is the whole input. Only a
  // leading ":" is an error.
  return true;
}

// Merges and cleans paths the way the platform's resolver does: the
// reference replaces the last segment of the base unless it is absolute,
// then "." and ".." segments are removed.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  // An empty reference keeps the whole base, last segment included. ResolveReference also uses
  // this case to clean the path of a reference that stands alone.
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    const size_t slash = base.rfind('/');
    full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  // With no path on either side the result stays empty instead of becoming "/".
  if (full.empty()) return "";

  // The leading slash is a fixed root that ".." cannot remove. An absolute path starts with an
  // empty segment, so dst grows as "//a/b" and the extra slash is dropped at the end.
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    const size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, found ? slash : remaining.size());
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      // Drops the last segment built so far. For "/a/b/../c", dst goes from "//a/b" to "//a" and
      // then "//a/c", which ends as "/a/c". With nothing left to drop, `first` is set again so
      // that the next segment adds no second slash.
      const std::string str = dst.substr(1);
      const size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst.push_back('/');
      dst += elem;
      first = false;
    }
  }
  // A final "." or ".." names a directory, so the result keeps a trailing slash: "/a/b/.." gives
  // "/a/".
  if (elem == "." || elem == "..") dst.push_back('/');
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

// The order of the cuts matters. The fragment goes first because it may contain "?", and the query
// goes before the authority so that a "/" or "@" inside it is not taken for a delimiter.
base::Result<Url> ParseUrl(std::string_view raw) {
  auto fail = [&](const std::string& reason) {
    return base::Status::Error(base::Format("parse %q: %s", raw, reason));
  };
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("net/url: invalid control character in URL");
    }
  }
  Url u;
  std::string_view rest = raw;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (std::string why = CheckEscapes(u.fragment); !why.empty()) return fail(why);
  }
  if (rest == "*") {
    u.path = "*";
    return u;
  }
  std::string error;
  if (!SplitScheme(rest, &u.scheme, &rest, &error)) return fail(error);
  // A lone "?" at the end leaves raw_query empty, so force_query records it and String can write
  // it back.
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // After a scheme, text without a leading slash is opaque: "localhost:8080/x" parses as scheme
  // "localhost" and opaque "8080/x", with no host.
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // Guards against a malformed scheme such as "cache_object:foo/bar".
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = std::string_view();
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    u.has_authority = true;
    std::string_view host = authority;
    // The last "@" ends the userinfo, so "a@b@h" has userinfo "a@b" and host "h"; String writes
    // the inner one as "%40".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.has_userinfo = true;
      u.userinfo = std::string(authority.substr(0, at));
      host = authority.substr(at + 1);
      if (std::string why = CheckEscapes(u.userinfo); !why.empty()) return fail(why);
    }
    if (std::string why = CheckHost(host); !why.empty()) return fail(why);
    u.host = std::string(host);
  }
  if (std::string why = CheckEscapes(rest); !why.empty()) return fail(why);
  u.path = std::string(rest);
  return u;
}

Url ResolveReference(const Url& base, const Url& ref) {
  Url url = ref;
  if (ref.scheme.empty()) url.scheme = base.scheme;
  if (!ref.scheme.empty() || ref.has_authority || ref.has_userinfo) {
    url.path = ResolvePath(ref.path, "");
    return url;
  }
  // ParseUrl sets opaque only together with a scheme, which has returned above, so this serves a
  // Url filled in some other way.
  if (!ref.opaque.empty()) {
    url.has_userinfo = false;
    url.userinfo.clear();
    url.host.clear();
    url.has_authority = false;
    url.path.clear();
    return url;
  }
  // The base's query survives only when the reference has neither a path nor a query, not even a
  // bare "?".
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    url.raw_query = base.raw_query;
    if (ref.fragment.empty()) url.fragment = base.fragment;
  }
  url.host = base.host;
  url.has_authority = base.has_authority;
  url.userinfo = base.userinfo;
  url.has_userinfo = base.has_userinfo;
  url.path = ResolvePath(base.path, ref.path);
  return url;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out.push_back(':');
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_userinfo) {
      if (!host.empty() || !path.empty() || has_userinfo) out += "//";
      if (has_userinfo) {
        out += EscapeInvalid(userinfo, "!$&'()*+,;=:");
        out.push_back('@');
      }
      out += EscapeInvalid(host, "!$&'()*+,;=:[]<>\"");
    }
    const std::string p = path == "*" ? path : EscapeInvalid(path, "!$&'()*+,;=:@[]/");
    if (!p.empty() && p[0] != '/' && !host.empty()) out.push_back('/');
    // Without the "./", a relative path such as "a:b" would be read back as scheme "a".
    if (out.empty() && p.substr(0, p.find('/')).find(':') != std::string::npos) out += "./";
    out += p;
  }
  if (force_query || !raw_query.empty()) {
    out.push_back('?');
    out += EscapeInvalid(raw_query, "!$&'()*+,;=:@/?[]");
  }
  if (!fragment.empty()) {
    out.push_back('#');
    out += EscapeInvalid(fragment, "!$&'()*+,;=:@/?");
  }
  return out;
}

// Returns the host without port or brackets: "[::1]:80" gives "::1".
std::string Url::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    const size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  return std::string(h.substr(0, h.rfind(':')));
}

std::string Url::Port() const {
  size_t colon;
  if (!host.empty() && host[0] == '[') {
    // The port is looked for only after the bracket; the last colon of "[::1]" would otherwise
    // yield "1]".
    const size_t close = host.find(']');
    if (close == std::string::npos || close + 1 >= host.size() || host[close + 1] != ':') {
      return "";
    }
    colon = close + 1;
  } else {
    colon = host.rfind(':');
    if (colon == std::string::npos) return "";
  }
  return host.substr(colon + 1);
}

// A key is repeated for each of its values, so "a" with 1 and 2 gives "a=1&a=2"; a key with no
// values writes nothing.
std::string QueryValues::Encode() const {
  std::string out;
  for (const auto& [key, values] : values_) {
    const std::string k = QueryEscape(key);
    for (const std::string& v : values) {
      if (!out.empty()) out.push_back('&');
      out += k;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      // A space becomes "+", while a real plus sign is escaped as "%2B", so the two stay distinct.
      out.push_back('+');
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string PathSegmentEscape(std::string_view s) {
  // ResolvePath removes segments spelled "." or "..", so a value equal to one is escaped to
  // survive as an ordinary segment.
  if (s == "." || s == "..") return s.size() == 1 ? "%2E" : "%2E%2E";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c) || std::strchr("$&+:=@", ch) != nullptr) {
      out.push_back(ch);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

// Expects a bare name as Url::Hostname returns it, since an address in brackets would not parse.
// No name is looked up: any name but "localhost" gives false.
bool IsLoopbackHost(std::string_view hostname) {
  std::string h(hostname);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (h == "localhost") return true;
  unsigned char addr[16];
  if (inet_pton(AF_INET, h.c_str(), addr) == 1) return addr[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), addr) == 1) {
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(addr, kLoopback, 16) == 0) return true;
    return std::memcmp(addr, kMapped, 12) == 0 && addr[12] == 127;
  }
  return false;
}

}  // namespace client
