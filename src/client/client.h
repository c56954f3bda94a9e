// The Ostrelo service API client: JSON over HTTPS with the account's e-mail
// address and API token. One Client per configured provider, shared by all
// of its threads; it is the provider's meta value and lives as long as the
// provider.
//
// Every operation of the four areas is NewRequest then Do (which calls
// CheckResponse), answering a base::Result or Status. A status outside
// 200..299 becomes an error with an ErrorResponse as its detail, which the
// resources inspect for 404 (IsNotFound).
//
// The base URL is "https://api.ostrelo.com/v1/" unless the environment
// variable OSTRELO_API_URL names another (for the local stand-in service and
// private installations); its path must end in "/v1/". Because credentials
// go with every request, a plain http base URL is accepted only for a
// loopback host. OSTRELO_STALL_TIMEOUT and OSTRELO_CONNECT_TIMEOUT (durations
// such as "60s" or "500ms") change the transport's two limits.
//
// Threading: after NewClient returns nothing in the Client changes; any
// number of threads may call it at once.
#ifndef VD_CLIENT_CLIENT_H_
#define VD_CLIENT_CLIENT_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "client/alerts.h"
#include "client/codec.h"
#include "client/http.h"
#include "client/metrics.h"
#include "client/pagination.h"
#include "client/services.h"
#include "client/spaces.h"
#include "client/transport.h"
#include "client/url.h"

namespace client {

inline constexpr std::string_view kDefaultBaseURL = "https://api.ostrelo.com/v1/";
inline constexpr std::string_view kUserAgent = "ostrelokit/0.1";
inline constexpr std::string_view kBaseUrlVariable = "OSTRELO_API_URL";
// What the path of every base URL ends in.
inline constexpr std::string_view kApiVersionPath = "/v1/";

// The service's error body: per-parameter messages, messages about the
// request and about the service itself.
struct ErrorResponseMessages {
  std::optional<std::map<std::string, std::vector<std::string>>> Params;
  std::optional<std::vector<std::string>> Request;
  std::optional<std::vector<std::string>> System;

  static constexpr std::string_view kTypeName = "ostrelo.ErrorResponseMessages";
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Params", "params", self.Params, Omit::kEmpty);
    v("Request", "request", self.Request, Omit::kEmpty);
    v("System", "system", self.System, Omit::kEmpty);
  }
};

// The error of a status outside 200..299, attached to the failed Status as
// its detail. Its message is
//   "METHOD URL: STATUS" + " Parameter errors: p: m1, m2,." + " Request errors: m,."
//   + " System errors: m,." + " "
// — every part of the detail starts with a blank and the detail is
// separated from the status by one more, so an empty detail leaves a
// single trailing blank. A body that is not the service's error body (a
// proxy's page, a plain-text "busy") would say nothing at all that way; its
// text follows that blank instead, as BodyText gives it.
class ErrorResponse : public ResponseDetail {
 public:
  ErrorResponse(std::shared_ptr<const client::Response> response, ErrorResponseMessages errors,
                std::string body_text = "")
      : ResponseDetail(std::move(response)),
        Errors(std::move(errors)),
        Body(std::move(body_text)) {}

  std::string Error() const;

  const ErrorResponseMessages Errors;
  // The cleaned body text shown when the body was not an error body; "" else.
  const std::string Body;
};

// The longest part of a foreign error body that an error message shows.
inline constexpr size_t kMaxErrorBodyText = 200;

// `body` as one line for an error message: every control character (C0,
// DEL and the UTF-8 form of C1) a blank, blanks at either end dropped, cut after kMaxErrorBodyText bytes
// (never inside a UTF-8 sequence) with "..." appended.
std::string BodyText(std::string_view body);

// The ErrorResponse of a failed status, or nullptr for any other error.
const ErrorResponse* AsErrorResponse(const base::Status& s);
// True when `s` is an ErrorResponse for status 404.
bool IsNotFound(const base::Status& s);

// OK for a status from 200 to 299; otherwise the ErrorResponse, with the
// body decoded into its Errors when it is the service's error body (a body
// that is not leaves Errors empty).
base::Status CheckResponse(const std::shared_ptr<const Response>& response);

// Where Do puts a successful response's body.
class Target {
 public:
  // The body is not used.
  static Target None() { return Target(); }
  // The raw body is appended to `*sink`, which must outlive the call.
  static Target Bytes(std::string* sink) {
    Target t;
    t.sink_ = sink;
    return t;
  }
  // One JSON value from the front of the body is decoded into `*record`,
  // which must outlive the call; an empty body is an end-of-input error.
  template <class T>
  static Target Into(T* record) {
    Target t;
    t.decode_ = [record](const JsonNode& n) { return DecodeJson(n, record); };
    return t;
  }

 private:
  friend class Client;
  Target() = default;
  std::string* sink_ = nullptr;
  std::function<base::Status(const JsonNode&)> decode_;
};

struct ClientOptions {
  std::string base_url = std::string(kDefaultBaseURL);
  // Where base_url came from ("" for the built-in default), named in errors.
  std::string base_url_source;
  // The stall and connect limits as duration texts from the environment;
  // "" keeps those of `transport`. NewClient checks them.
  std::string stall_timeout;
  std::string connect_timeout;
  TransportOptions transport;

  // Reads OSTRELO_API_URL, OSTRELO_STALL_TIMEOUT, OSTRELO_CONNECT_TIMEOUT,
  // SSL_CERT_FILE, SSL_CERT_DIR and the proxy variables through `getenv`;
  // empty variables count as unset.
  static ClientOptions FromEnvironment(const std::function<const char*(const char*)>& getenv);
};

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A request for `method` on `path` resolved against base_url_, carrying
  // basic authentication, User-Agent and both Headers, and no body.
  base::Result<client::Request> NewRequest(std::string_view method, std::string_view path) const;
  // As above with `body` encoded as JSON followed by one line feed.
  template <class B>
  base::Result<client::Request> NewRequest(std::string_view method, std::string_view path,
                                           const B& body) const {
    VD_ASSIGN_OR_RETURN(Url url, Resolve(path));
    VD_ASSIGN_OR_RETURN(std::string text, Marshal(body));
    text.push_back('\n');
    return Build(method, std::move(url), std::move(text));
  }

  // Sends `req` and answers the response. A transport failure carries no
  // response; a status outside 200..299 fails with its ErrorResponse, the
  // target left untouched; otherwise the body goes to `target`, and a
  // decoding error carries the response as a ResponseDetail.
  base::Result<std::shared_ptr<const Response>> Do(const client::Request& req,
                                                   const Target& target) const;

  // NewRequest then Do into a fresh T: the value, or the error of the call
  // with the response (when one came) as its detail. Used by the areas.
  template <class T>
  base::Result<T> Fetch(base::Result<client::Request> req) const {
    if (!req.ok()) return req.status();
    T value{};
    base::Result<std::shared_ptr<const Response>> sent = Do(*req, Target::Into(&value));
    if (!sent.ok()) return sent.status();
    return value;
  }
  // NewRequest then Do without a target.
  base::Status Send(base::Result<client::Request> req) const;

  // The transport's settings (the limits NewClient chose, say).
  const TransportOptions& transport() const { return client_->options(); }

  // Fields, constant after construction.
  const std::map<std::string, std::string> Headers;  // "Accept", "Content-Type"
  const std::string email_;
  const std::string token_;
  const Url base_url_;
  const std::string user_agent_;
  const SpacesService spaces_;
  const MetricsService metrics_;
  const AlertsService alerts_;
  const ServicesService services_;

 private:
  friend base::Result<std::unique_ptr<Client>> NewClient(std::string email, std::string token,
                                                         const ClientOptions& options);
  Client(std::string email, std::string token, Url base_url, TransportOptions transport);

  base::Result<Url> Resolve(std::string_view path) const;
  base::Result<client::Request> Build(std::string_view method, Url url,
                                      std::optional<std::string> body) const;

  // The shared HTTP client; it synchronises itself.
  const std::unique_ptr<Transport> client_;
};

// The client for the process environment (OSTRELO_API_URL and the rest, see
// ClientOptions::FromEnvironment). Fails only for an unusable
// OSTRELO_API_URL or limit, with a message that names the variable.
base::Result<std::unique_ptr<Client>> NewClient(std::string email, std::string token);
base::Result<std::unique_ptr<Client>> NewClient(std::string email, std::string token,
                                                const ClientOptions& options);

// Checks and completes a base URL: http or https with a host, no
// credentials, query or fragment, plain http only for a loopback host, and
// a path ending in "/v1/" (the last "/" added when missing). Errors read
// `invalid SOURCE "TEXT": reason`.
base::Result<Url> ParseBaseUrl(std::string_view text, std::string_view source);

// A limit of the transport from a duration text ("60s", "500ms") in whole
// milliseconds, rounded up; it must be above zero. Errors read
// `invalid SOURCE "TEXT": reason`.
base::Result<long> ParseLimit(std::string_view text, std::string_view source);

// `path` with its query replaced by the options' query values (keys in
// ascending byte order); unchanged when `options` is null. Options offer
// EncodeQuery(QueryValues*).
template <class O>
base::Result<std::string> UrlWithOptions(std::string_view path, const O* options) {
  if (options == nullptr) return std::string(path);
  VD_ASSIGN_OR_RETURN(Url u, ParseUrl(path));
  QueryValues values;
  VD_RETURN_IF_ERROR(options->EncodeQuery(&values));
  u.raw_query = values.Encode();
  u.force_query = false;
  return u.String();
}
// `path` passed through the query step with no options at all: parsed and
// written back without a query.
base::Result<std::string> UrlWithOptions(std::string_view path);

}  // namespace client

#endif  // VD_CLIENT_CLIENT_H_
