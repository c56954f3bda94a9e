// The HTTP messages of the client — header fields, a request as NewRequest
// builds it, a response as the transport read it — and the detail through
// which a failed call hands back the response it got.
//
// Threading: values. A Response is shared read-only (shared_ptr<const>)
// between the caller and the error details that refer to it.
#ifndef VD_CLIENT_HTTP_H_
#define VD_CLIENT_HTTP_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "client/url.h"

namespace client {

// Header fields in the order they were set; names compare without regard
// to letter case.
class Header {
 public:
  // Replaces every field named `name` with one holding `value`.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  // The first value of `name`, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct Request {
  std::string method;
  Url url;
  Header header;
  std::optional<std::string> body;  // absent: the request has no body at all
};

struct Response {
  int status_code = 0;
  std::string status;  // the status line's text after the version, "404 Not Found"
  Header header;
  std::string body;  // the whole body as it arrived
  std::string request_method;
  std::string request_url;  // the full URL text of the request
};

// The response of a failed call, attached to its error as the detail: for a
// status outside 200..299 (as the ErrorResponse, which extends it) and for a
// successful status whose body did not decode. A transport failure and a
// request that could not be built carry none.
class ResponseDetail : public base::ErrorDetail {
 public:
  explicit ResponseDetail(std::shared_ptr<const client::Response> response)
      : Response(std::move(response)) {}

  const std::shared_ptr<const client::Response> Response;
};

// The response attached to the failed status `s`, or nullptr; it lives as
// long as `s` or a copy of it.
const Response* ResponseOf(const base::Status& s);

}  // namespace client

#endif  // VD_CLIENT_HTTP_H_
