/*
 * Turns method, path and body into authenticated JSON requests and turns answers into values or
 * errors. NewClient first validates the base URL and the limits, so a Client exists only with
 * usable settings. Each call then runs through Resolve and Build to a request, and through Do to
 * the transport, CheckResponse and the target. Failures of an answered request keep the response
 * as the status's detail, which IsNotFound reads to tell a 404 from other errors.
 */
#include "client/client.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>

#include "base/duration.h"
#include "base/format.h"
#include "base/log.h"

namespace client {
namespace {

// Standard Base64 with padding. Each three bytes form a 24-bit number that is cut into four 6-bit
// indexes: "e:t" is 65 3A 74, giving 25, 19, 41, 52 and so "ZTp0".
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The exact output length, with a partial group rounded up: 4 bytes give 6 / 3 * 4 = 8
  // characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // The bound is written as an addition because in.size() - 3 would wrap around for inputs shorter
  // than three bytes.
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(in[i]) << 16) |
                       (static_cast<uint8_t>(in[i + 1]) << 8) | static_cast<uint8_t>(in[i + 2]);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (const size_t rest = in.size() - i; rest > 0) {
    // One or two bytes remain, and the missing ones count as zero bits. One byte yields two
    // characters and "==", two yield three and "=": "e" becomes "ZQ==".
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// The record an error body decodes into.
struct ErrorResponseBody {
  ErrorResponseMessages Errors;

  static constexpr std::string_view kTypeName = "ostrelo.ErrorResponse";
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Errors", "errors", self.Errors);
  }
};

void AppendMessages(std::string& out, std::string_view heading,
                    const std::optional<std::vector<std::string>>& messages) {
  // An absent and an empty list both add nothing, not even the heading; Error relies on that when
  // it tests whether the detail is empty.
  if (!messages || messages->empty()) return;
  out += heading;
  for (const std::string& m : *messages) out += base::Format(" %s,", m);
  out += ".";
}

}  // namespace

std::string ErrorResponse::Error() const {
  std::string detail;
  if (Errors.Params && !Errors.Params->empty()) {
    detail += " Parameter errors:";
    // The map is ordered, so parameters appear in ascending key order and the same errors give the
    // same text.
    for (const auto& [param, messages] : *Errors.Params) {
      detail += base::Format(" %s:", param);
      for (const std::string& m : messages) detail += base::Format(" %s,", m);
    }
    detail += ".";
  }
  AppendMessages(detail, " Request errors:", Errors.Request);
  AppendMessages(detail, " System errors:", Errors.System);
  // An ErrorResponse may hold a null response; the message then shows empty texts and code 0.
  const int code = Response ? Response->status_code : 0;
  const std::string method = Response ? Response->request_method : "";
  const std::string url = Response ? Response->request_url : "";
  // The body text stands in only when no group of messages produced anything.
  if (detail.empty()) detail = Body;
  return base::Format("%v %v: %d %v", method, url, code, detail);
}

std::string BodyText(std::string_view body) {
  std::string out;
  size_t cut = body.size();
  if (cut > kMaxErrorBodyText) {
    // `cut` is the index of the first byte dropped, so a continuation byte there means a character
    // would be split. With a three-byte character at 199 to 201, byte 200 is a continuation, and
    // the cut moves to 199 and drops the whole character.
    cut = kMaxErrorBodyText;
    // Back up to the start of a UTF-8 sequence: continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  }
  const std::string_view kept = body.substr(0, cut);
  for (size_t i = 0; i < kept.size(); ++i) {
    // Compared as unsigned, since bytes above 0x7F may be negative as char and would then pass for
    // control characters below 0x20.
    const auto u = static_cast<unsigned char>(kept[i]);
    // C1 controls, U+0080..U+009F, are the bytes C2 80..C2 9F in UTF-8.
    if (u == 0xC2 && i + 1 < kept.size() &&
        (static_cast<unsigned char>(kept[i + 1]) & 0xE0) == 0x80) {
      // The two-byte control becomes a single blank, so its second byte is skipped as well.
      out.push_back(' ');
      ++i;
      continue;
    }
    out.push_back(u < 0x20 || u == 0x7F ? ' ' : kept[i]);
  }
  const size_t first = out.find_first_not_of(' ');
  // A body of nothing but blanks and controls gives "", without "..." even when it was cut.
  if (first == std::string::npos) return "";
  out.erase(out.find_last_not_of(' ') + 1);
  out.erase(0, first);
  // Added after trimming, so no blank stands before the dots. The limit counts body bytes, so the
  // result can reach 203.
  if (cut < body.size()) out += "...";
  return out;
}

const ErrorResponse* AsErrorResponse(const base::Status& s) { return s.detail_as<ErrorResponse>(); }

// Errors without an ErrorResponse, such as a transport failure, answer false, so an unreachable
// service is not taken for a missing object.
bool IsNotFound(const base::Status& s) {
  const ErrorResponse* e = AsErrorResponse(s);
  return e != nullptr && e->Response && e->Response->status_code == 404;
}

// `response` must not be null; it is read at once.
base::Status CheckResponse(const std::shared_ptr<const Response>& response) {
  if (response->status_code >= 200 && response->status_code <= 299) return base::Status::OK();
  ErrorResponseBody body;
  std::string text;
  if (!response->body.empty()) {
    // A body that is not the service's error body is not an error of its
    // own: the status says what went wrong, and the body's text, when it
    // gave no message, says what the other side said.
    const bool decoded = Unmarshal(response->body, &body).ok();
    // This reference must be read before body.Errors is moved into the detail below.
    const ErrorResponseMessages& e = body.Errors;
    const bool said_something = (e.Params && !e.Params->empty()) ||
                                (e.Request && !e.Request->empty()) ||
                                (e.System && !e.System->empty());
    // Messages picked up before decoding failed take precedence over the raw text.
    if (!decoded && !said_something) text = BodyText(response->body);
  }
  auto detail =
      std::make_shared<ErrorResponse>(response, std::move(body.Errors), std::move(text));
  // Built while `detail` is still held, since the next line moves it into the status.
  std::string message = detail->Error();
  return base::Status::Error(std::move(message), std::move(detail));
}

ClientOptions ClientOptions::FromEnvironment(
    const std::function<const char*(const char*)>& getenv) {
  // Copies the value at once, because a pointer from getenv may not survive later calls. Unset and
  // empty variables both become "".
  auto get = [&](std::string_view name) {
    const char* v = getenv(std::string(name).c_str());
    return v == nullptr ? std::string() : std::string(v);
  };
  ClientOptions o;
  if (std::string url = get(kBaseUrlVariable); !url.empty()) {
    o.base_url = std::move(url);
    // The source is set only together with a URL from the environment. NewClient takes an empty
    // source as a sign of the built-in default and names a filled one in its errors.
    o.base_url_source = std::string(kBaseUrlVariable);
  }
  // The limits are stored as plain text here; a malformed one is reported when NewClient parses
  // it.
  o.stall_timeout = get(kStallLimitVariable);
  o.connect_timeout = get(kConnectLimitVariable);
  o.transport.ca_file = get("SSL_CERT_FILE");
  o.transport.ca_dir = get("SSL_CERT_DIR");
  o.transport.proxy = ProxyEnvironment::From(getenv);
  return o;
}

base::Result<long> ParseLimit(std::string_view text, std::string_view source) {
  auto fail = [&](const std::string& why) {
    return base::Status::Error(base::Format("invalid %s %q: %s", source, text, why));
  };
  base::Result<int64_t> nanos = base::ParseDuration(text);
  if (!nanos.ok()) return fail(nanos.status().message());
  if (*nanos <= 0) return fail("the limit must be above zero");
  // Whole milliseconds, rounded up, so that a tiny limit is not zero.
  const int64_t ms = (*nanos + base::kMillisecond - 1) / base::kMillisecond;
  // A long has only 32 bits on some platforms, so this bound keeps the cast below from losing
  // digits.
  if (ms > std::numeric_limits<int32_t>::max()) return fail("the limit is too large");
  return static_cast<long>(ms);
}

// The checks run in order and the first failure is reported, with the source and the text as
// given.
base::Result<Url> ParseBaseUrl(std::string_view text, std::string_view source) {
  auto fail = [&](const std::string& why) {
    return base::Status::Error(base::Format("invalid %s %q: %s", source, text, why));
  };
  base::Result<Url> parsed = ParseUrl(text);
  if (!parsed.ok()) return fail(parsed.status().message());
  Url u = std::move(parsed).value();
  if (u.scheme != "https" && u.scheme != "http") {
    return fail("the scheme must be https (or http for a loopback host)");
  }
  if (!u.opaque.empty() || u.Hostname().empty()) return fail("no host");
  if (u.has_userinfo) {
    return fail("credentials do not belong in the URL; the provider sends email and token itself");
  }
  if (!u.raw_query.empty() || u.force_query || !u.fragment.empty()) {
    return fail("a base URL has no query or fragment");
  }
  if (u.scheme == "http" && !IsLoopbackHost(u.Hostname())) {
    return fail(
        "plain http is allowed only for a loopback host (127.0.0.1, ::1, localhost), since the "
        "credentials travel with every request; use https");
  }
  if (u.path.empty() || u.path.back() != '/') u.path.push_back('/');
  // Every path of the API lies under its version: against any other base
  // every read would answer 404, which the resources take for vanished
  // objects, and a refresh would empty the state.
  if (!u.path.ends_with(kApiVersionPath)) {
    return fail(
        base::Format("the path must end in %q, where the service's API is", kApiVersionPath));
  }
  return u;
}

// Members are initialised in declaration order, so the four areas receive `this` before client_
// exists and must not send anything while being constructed. Client cannot be copied, so the
// pointer they get stays right for its lifetime.
Client::Client(std::string email, std::string token, Url base_url, TransportOptions transport)
    : Headers{{"Accept", "application/json"}, {"Content-Type", "application/json"}},
      email_(std::move(email)),
      token_(std::move(token)),
      base_url_(std::move(base_url)),
      user_agent_(kUserAgent),
      spaces_(this),
      metrics_(this),
      alerts_(this),
      services_(this),
      client_(std::make_unique<Transport>(std::move(transport))) {}

base::Result<std::unique_ptr<Client>> NewClient(std::string email, std::string token) {
  return NewClient(std::move(email), std::move(token),
                   ClientOptions::FromEnvironment([](const char* n) { return std::getenv(n); }));
}

base::Result<std::unique_ptr<Client>> NewClient(std::string email, std::string token,
                                                const ClientOptions& options) {
  base::Result<Url> base = ParseBaseUrl(
      options.base_url, options.base_url_source.empty() ? "base URL" : options.base_url_source);
  if (!base.ok()) {
    // Only the default URL with no named source ends the process; the same URL from the
    // environment would return an error.
    if (options.base_url_source.empty() && options.base_url == kDefaultBaseURL) {
      // The built-in URL is part of the program: failing to parse it is a
      // defect, not a user error.
      base::ProcessLogger().Log("Default Ostrelo API base URL couldn't be parsed");
      std::exit(1);
    }
    return base.status();
  }
  // Works on a copy, so the caller's options stay as they were and an empty text leaves the
  // transport's own limit in place.
  TransportOptions transport = options.transport;
  if (!options.stall_timeout.empty()) {
    VD_ASSIGN_OR_RETURN(transport.stall_timeout_ms,
                        ParseLimit(options.stall_timeout, kStallLimitVariable));
  }
  if (!options.connect_timeout.empty()) {
    VD_ASSIGN_OR_RETURN(transport.connect_timeout_ms,
                        ParseLimit(options.connect_timeout, kConnectLimitVariable));
  }
  // The constructor is private and open to this function as a friend, which std::make_unique is
  // not.
  return std::unique_ptr<Client>(new Client(std::move(email), std::move(token),
                                            std::move(base).value(), std::move(transport)));
}

// `path` should be relative, such as "spaces/7": one with a leading slash would replace the base
// URL's whole path, version included.
base::Result<Url> Client::Resolve(std::string_view path) const {
  VD_ASSIGN_OR_RETURN(Url ref, ParseUrl(path));
  return ResolveReference(base_url_, ref);
}

base::Result<client::Request> Client::Build(std::string_view method, Url url,
                                            std::optional<std::string> body) const {
  // A method is an HTTP token: it must not smuggle blanks or line breaks
  // into the request line.
  const bool token = !method.empty() && std::all_of(method.begin(), method.end(), [](char c) {
    // std::isalnum is undefined for negative values, so the character is converted to unsigned
    // first.
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
  if (!token) return base::Status::Error(base::Format("net/http: invalid method %q", method));
  client::Request req;
  req.method = std::string(method);
  req.url = std::move(url);
  req.body = std::move(body);
  // For e-mail address "e" and token "t" the header value is "Basic ZTp0".
  req.header.Set("Authorization", "Basic " + Base64(email_ + ":" + token_));
  if (!user_agent_.empty()) req.header.Set("User-Agent", user_agent_);
  for (const auto& [name, value] : Headers) req.header.Set(name, value);
  return req;
}

base::Result<client::Request> Client::NewRequest(std::string_view method,
                                                 std::string_view path) const {
  VD_ASSIGN_OR_RETURN(Url url, Resolve(path));
  return Build(method, std::move(url), std::nullopt);
}

base::Result<std::shared_ptr<const Response>> Client::Do(const client::Request& req,
                                                         const Target& target) const {
  VD_ASSIGN_OR_RETURN(std::shared_ptr<const Response> response, client_->RoundTrip(req));
  // The status is checked before the target is touched, so an error body never reaches the
  // caller's sink or record.
  VD_RETURN_IF_ERROR(CheckResponse(response));
  base::Status decoded;
  if (target.sink_ != nullptr) {
    target.sink_->append(response->body);
  } else if (target.decode_) {
    base::Result<JsonNode> node = ParseJson(response->body, JsonInput::kFirstValue);
    decoded = node.ok() ? target.decode_(*node) : node.status();
  }
  if (!decoded.ok()) {
    // The decoder's message is kept, but its detail is replaced by the response. The status here
    // is in the 200s, so such an error does not look like a 404.
    return base::Status::Error(decoded.message(), std::make_shared<ResponseDetail>(response));
  }
  return response;
}

// Takes the result of NewRequest directly: a request that could not be built passes its error on
// and nothing is sent.
base::Status Client::Send(base::Result<client::Request> req) const {
  if (!req.ok()) return req.status();
  return Do(*req, Target::None()).status();
}

// Drops any query already in the path: "spaces?name=op" becomes "spaces". A path that does not
// parse is an error, unlike in the overload with null options, which returns it untouched.
base::Result<std::string> UrlWithOptions(std::string_view path) {
  VD_ASSIGN_OR_RETURN(Url u, ParseUrl(path));
  u.raw_query.clear();
  u.force_query = false;
  return u.String();
}

}  // namespace client
