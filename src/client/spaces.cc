/*
 * Turns operations on spaces and their charts into HTTP requests made and sent through the shared
 * client. Calls that need a record back go through Fetch, which yields the decoded type; updates
 * and deletes go through Send and report only a status. Ids are formatted into the path, so chart
 * 3 of space 7 is "spaces/7/charts/3". The service object keeps no state between calls beyond its
 * client pointer.
 */
#include "client/spaces.h"

#include "base/format.h"
#include "client/client.h"

namespace client {

std::string Space::String() const { return Stringify(*this); }

base::Status SpaceListOptions::EncodeQuery(QueryValues* values) const {
  // A paging error returns here, before the name filter is set.
  if (PaginationMeta) VD_RETURN_IF_ERROR(PaginationMeta->EncodeValues("PaginationMeta", values));
  if (!Name.empty()) values->Set("name", Name);
  return base::Status::OK();
}

base::Result<std::vector<Space>> SpacesService::List(const SpaceListOptions* options) const {
  VD_ASSIGN_OR_RETURN(const std::string path, UrlWithOptions("spaces", options));
  VD_ASSIGN_OR_RETURN(SpaceListResponse r,
                      client_->Fetch<SpaceListResponse>(client_->NewRequest("GET", path)));
  // A reply without a space list counts as an empty list, not an error. r.Query is dropped, so
  // callers that must follow further pages need ListPage.
  return std::move(r.Spaces).value_or(std::vector<Space>());
}

base::Result<SpacesPage> SpacesService::ListPage(const SpaceListOptions& options) const {
  VD_ASSIGN_OR_RETURN(const std::string path, UrlWithOptions("spaces", &options));
  VD_ASSIGN_OR_RETURN(SpaceListResponse r,
                      client_->Fetch<SpaceListResponse>(client_->NewRequest("GET", path)));
  SpacesPage page;
  page.Spaces = std::move(r.Spaces).value_or(std::vector<Space>());
  // Without paging information in the reply, Pages keeps its default value.
  if (r.Query) page.Pages = NextPageOf(*r.Query, options.PaginationMeta);
  return page;
}

base::Result<Space> SpacesService::Get(uint64_t id) const {
  VD_ASSIGN_OR_RETURN(const std::string path, UrlWithOptions(base::Format("spaces/%d", id)));
  return client_->Fetch<Space>(client_->NewRequest("GET", path));
}

base::Result<Space> SpacesService::Create(const Space& space) const {
  return client_->Fetch<Space>(client_->NewRequest("POST", "spaces", space));
}

base::Status SpacesService::Update(uint64_t id, const Space& space) const {
  // The path uses `id`; space.ID has no say in which space is addressed.
  return client_->Send(client_->NewRequest("PUT", base::Format("spaces/%d", id), space));
}

base::Status SpacesService::Delete(uint64_t id) const {
  return client_->Send(client_->NewRequest("DELETE", base::Format("spaces/%d", id)));
}

base::Result<SpaceChart> SpacesService::CreateChart(uint64_t space_id,
                                                    const SpaceChart& chart) const {
  return client_->Fetch<SpaceChart>(
      client_->NewRequest("POST", base::Format("spaces/%d/charts", space_id), chart));
}

base::Result<std::vector<SpaceChart>> SpacesService::ListCharts(uint64_t space_id) const {
  // The reply is decoded as a bare array, unlike the space list, which comes wrapped in an object.
  return client_->Fetch<std::vector<SpaceChart>>(
      client_->NewRequest("GET", base::Format("spaces/%d/charts", space_id)));
}

base::Result<SpaceChart> SpacesService::GetChart(uint64_t space_id, uint64_t chart_id) const {
  return client_->Fetch<SpaceChart>(
      client_->NewRequest("GET", base::Format("spaces/%d/charts/%d", space_id, chart_id)));
}

// Fields absent from `chart` are left out of the body, so this overload cannot ask for a bound to
// be removed; the SpaceChartUpdate one can.
base::Status SpacesService::UpdateChart(uint64_t space_id, uint64_t chart_id,
                                        const SpaceChart& chart) const {
  return client_->Send(
      client_->NewRequest("PUT", base::Format("spaces/%d/charts/%d", space_id, chart_id), chart));
}

base::Status SpacesService::UpdateChart(uint64_t space_id, uint64_t chart_id,
                                        const SpaceChartUpdate& update) const {
  return client_->Send(
      client_->NewRequest("PUT", base::Format("spaces/%d/charts/%d", space_id, chart_id), update));
}

base::Status SpacesService::DeleteChart(uint64_t space_id, uint64_t chart_id) const {
  return client_->Send(
      client_->NewRequest("DELETE", base::Format("spaces/%d/charts/%d", space_id, chart_id)));
}

}  // namespace client
