/*
 * Writes paging options into query values and works out the next request from a reply. NextPageOf
 * yields the NextPage that AdvancePage turns into the following call's options, so the ordering
 * and the name filter carry over from page to page.
 */
#include "client/pagination.h"

namespace client {

base::Status PaginationMeta::EncodeValues(std::string_view, QueryValues* values) const {
  if (Offset != 0) values->Set("offset", std::to_string(Offset));
  if (Length != 0) values->Set("length", std::to_string(Length));
  if (!OrderBy.empty()) values->Set("orderby", OrderBy);
  if (!Sort.empty()) values->Set("sort", Sort);
  return base::Status::OK();
}

base::Status ListMetricsOptions::EncodeValues(std::string_view key, QueryValues* values) const {
  // A default PaginationMeta has only zero and empty fields, so this branch sets no key.
  return PaginationMeta ? PaginationMeta->EncodeValues(key, values)
                        : client::PaginationMeta().EncodeValues(key, values);
}

base::Status ListMetricsOptions::EncodeQuery(QueryValues* values) const {
  VD_RETURN_IF_ERROR(EncodeValues("PaginationMeta", values));
  if (!Name.empty()) values->Set("name", Name);
  return base::Status::OK();
}

ListMetricsOptions ListMetricsOptions::AdvancePage(
    const std::optional<client::PaginationMeta>& next) const {
  ListMetricsOptions o;
  o.PaginationMeta = next;
  o.Name = Name;
  return o;
}

ListMetricsResponse NextPageOf(const PaginationResponseMeta& page,
                               const ListMetricsOptions& options) {
  return NextPageOf(page, options.PaginationMeta);
}

ListMetricsResponse NextPageOf(const PaginationResponseMeta& page,
                               const std::optional<PaginationMeta>& request) {
  ListMetricsResponse r;
  r.ThisPage = page;
  const uint64_t next = page.Offset + page.Length;
  // With offset 20, length 10 and found 35, next is 30 and a page follows; a reply at offset 30
  // with length 5 gives 35, which ends the list. An unsigned sum that wraps comes out below the
  // offset.
  if (page.Length == 0 || next < page.Offset || next >= page.Found) return r;
  PaginationMeta p;
  p.Offset = next;
  p.Length = page.Length;
  if (request) {
    p.OrderBy = request->OrderBy;
    p.Sort = request->Sort;
  }
  r.NextPage = p;
  return r;
}

}  // namespace client
