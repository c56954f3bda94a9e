// libFuzzer target for the decoding of the service's JSON replies: the
// parser in both modes, the untyped value, every API record, and the error
// body that CheckResponse turns into a message. Beyond never crashing:
// - the next page of a list reply lies past the current one, before the end;
// - a record that decodes is encoded, decoded and encoded again, and both
//   texts agree (what the client reads it can write, and writes stably);
// - a whole text with a NUL byte is refused;
// - an untyped value survives a write and a read unchanged, and so does its
//   text.
//
// Input: byte 0 picks the record (13 and 15: the error body); the rest is
// the reply body.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/alerts.h"
#include "client/client.h"
#include "client/codec.h"
#include "client/http.h"
#include "json/reader.h"
#include "client/metrics.h"
#include "client/pagination.h"
#include "client/services.h"
#include "client/spaces.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "client_json_fuzz: %s\n  %.*s\n  %.*s\n", what, static_cast<int>(a.size()),
               a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

// kStringify: the record has the diagnostic text form (the error body's map
// of lists has none).
template <class T, bool kStringify = true>
void Record(const json::JsonNode& node) {
  T first;
  if (!client::DecodeJson(node, &first).ok()) return;
  if constexpr (kStringify) static_cast<void>(client::Stringify(first));
  base::Result<std::string> text = client::Marshal(first);
  if (!text.ok()) Fail("a decoded record does not encode", text.status().message(), "");
  T second;
  if (base::Status st = client::Unmarshal(*text, &second); !st.ok()) {
    Fail("the encoded record does not decode", *text, st.message());
  }
  base::Result<std::string> again = client::Marshal(second);
  if (!again.ok() || *again != *text)
    Fail("encoding is not stable", *text, again.ok() ? *again : "");
}

void Untyped(const json::JsonNode& node) {
  base::Result<base::Value> v = json::JsonNodeToValue(node);
  if (!v.ok()) return;
  base::Result<std::string> text = client::Marshal(*v);
  if (!text.ok()) Fail("a decoded value does not encode", text.status().message(), "");
  base::Result<base::Value> back = json::ParseJsonValue(*text);
  if (!back.ok() || !(*back == *v)) Fail("a value changes in a write and a read", *text, "");
  // The texts compare too: -0 and 0 are equal values but different texts.
  base::Result<std::string> again = client::Marshal(*back);
  if (!again.ok() || *again != *text)
    Fail("a value's text changes", *text, again.ok() ? *again : "");
}

// The next page of a list reply must lie past this one and before the end
// of what was found, so that listing always ends.
void Paging(const json::JsonNode& node) {
  client::PaginationResponseMeta page;
  if (!client::DecodeJson(node, &page).ok()) return;
  client::ListMetricsOptions options;
  const client::ListMetricsResponse next = client::NextPageOf(page, options);
  if (next.NextPage &&
      (next.NextPage->Offset <= page.Offset || next.NextPage->Offset >= page.Found)) {
    Fail("the next page does not move towards the end", std::to_string(page.Offset),
         std::to_string(next.NextPage->Offset));
  }
}

void ErrorBody(std::string_view body) {
  auto response = std::make_shared<client::Response>();
  response->status_code = 400;
  response->status = "400 Bad Request";
  response->body = std::string(body);
  response->request_method = "POST";
  response->request_url = "https://api.ostrelo.com/v1/spaces";
  static_cast<void>(client::CheckResponse(response));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int pick = data[0] % 16;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  json::JsonLimits limits;
  limits.max_depth = 200;
  // JSON has no place for a NUL byte, not even inside a string.
  if (json::ParseJson(body, json::JsonInput::kWhole, limits).ok() &&
      body.find('\0') != std::string_view::npos) {
    Fail("a text with a NUL byte is accepted", body, "");
  }
  base::Result<json::JsonNode> node =
      json::ParseJson(body, json::JsonInput::kFirstValue, limits);
  if (!node.ok()) {
    if (pick == 13 || pick == 15) ErrorBody(body);  // any body may come with an error status
    return 0;
  }
  switch (pick) {
    case 0:
      Record<client::Space>(*node);
      break;
    case 1:
      Record<client::SpaceChart>(*node);
      break;
    case 2:
      Record<client::SpaceChartStream>(*node);
      break;
    case 3:
      Record<client::SpaceListResponse>(*node);
      break;
    case 4:
      Record<client::Metric>(*node);
      break;
    case 5:
      Record<client::MetricAttributes>(*node);
      break;
    case 6:
      Record<client::MetricListResponse>(*node);
      break;
    case 7:
      Record<client::Alert>(*node);
      break;
    case 8:
      Record<client::AlertCondition>(*node);
      break;
    case 9:
      Record<client::Service>(*node);
      break;
    case 10:
      Record<client::PaginationResponseMeta>(*node);
      Paging(*node);
      break;
    case 11:
      Record<client::ErrorResponseMessages, false>(*node);
      break;
    case 12:
      Untyped(*node);
      break;
    case 14:
      Record<client::AlertAttributes>(*node);
      break;
    default:
      ErrorBody(body);
      break;
  }
  return 0;
}
