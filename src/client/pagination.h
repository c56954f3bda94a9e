// Paging of list calls: the paging request written into a query string,
// the paging information the service returns with a list, the options of
// the metrics list, and the computation of the following page.
//
// Threading: values and pure functions.
#ifndef VD_CLIENT_PAGINATION_H_
#define VD_CLIENT_PAGINATION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "client/codec.h"
#include "client/url.h"

namespace client {

// A paging request; written into a query by EncodeValues, never as JSON.
struct PaginationMeta {
  uint64_t Offset = 0;
  uint64_t Length = 0;
  std::string OrderBy;
  std::string Sort;

  // Sets "offset", "length", "orderby" and "sort" (each only when not zero
  // or empty), replacing earlier values; `key` is not used. Never fails.
  base::Status EncodeValues(std::string_view key, QueryValues* values) const;

  bool operator==(const PaginationMeta&) const = default;
};

// The paging information of a list reply.
struct PaginationResponseMeta {
  uint64_t Offset = 0;
  uint64_t Length = 0;
  uint64_t Total = 0;
  uint64_t Found = 0;

  static constexpr std::string_view kTypeName = "ostrelo.PaginationResponseMeta";
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Offset", "offset", self.Offset);
    v("Length", "length", self.Length);
    v("Total", "total", self.Total);
    v("Found", "found", self.Found);
  }
  bool operator==(const PaginationResponseMeta&) const = default;
};

// Options of the metrics list: the paging request (absent: the first page
// with the service's default paging) and a name filter ("name", left out
// when empty).
struct ListMetricsOptions {
  std::optional<client::PaginationMeta> PaginationMeta;
  std::string Name;

  // Writes the paging keys (an absent paging request writes nothing).
  base::Status EncodeValues(std::string_view key, QueryValues* values) const;
  // The query values of the options: the paging keys, then "name".
  base::Status EncodeQuery(QueryValues* values) const;
  // New options for `next` with the same name; these options are unchanged.
  ListMetricsOptions AdvancePage(const std::optional<client::PaginationMeta>& next) const;
};

// The paging outcome of one metrics list call.
struct ListMetricsResponse {
  std::optional<PaginationResponseMeta> ThisPage;
  std::optional<PaginationMeta> NextPage;  // absent after the last page
};

// The page after `page` for the request `options`: offset + length when
// that is below the number found, with the request's ordering. A page of
// length 0 (or one whose end overflows) has no successor, so that paging
// always ends.
ListMetricsResponse NextPageOf(const PaginationResponseMeta& page,
                               const ListMetricsOptions& options);
// The same for any list call whose request carried `request` (absent: the
// service's default paging).
ListMetricsResponse NextPageOf(const PaginationResponseMeta& page,
                               const std::optional<PaginationMeta>& request);

}  // namespace client

#endif  // VD_CLIENT_PAGINATION_H_
