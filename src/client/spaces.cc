#include "client/spaces.h"

#include "base/format.h"
#include "client/client.h"

namespace client {

std::string Space::String() const { return Stringify(*this); }

base::Status SpaceListOptions::EncodeQuery(QueryValues* values) const {
  if (PaginationMeta) VD_RETURN_IF_ERROR(PaginationMeta->EncodeValues("PaginationMeta", values));
  if (!Name.empty()) values->Set("name", Name);
  return base::Status::OK();
}

Reply<std::vector<Space>> SpacesService::List(const SpaceListOptions* options) const {
  base::Result<std::string> path = urlWithOptions("spaces", options);
  if (!path.ok()) return Reply<std::vector<Space>>{{nullptr, path.status()}, std::nullopt};
  Reply<listSpacesResponse> r =
      client_->Fetch<listSpacesResponse>(client_->NewRequest("GET", *path));
  Reply<std::vector<Space>> out{{std::move(r.response), std::move(r.status)}, std::nullopt};
  if (r.value) out.value = std::move(r.value->Spaces).value_or(std::vector<Space>());
  return out;
}

Reply<SpacesPage> SpacesService::ListPage(const SpaceListOptions& options) const {
  base::Result<std::string> path = urlWithOptions("spaces", &options);
  if (!path.ok()) return Reply<SpacesPage>{{nullptr, path.status()}, std::nullopt};
  Reply<listSpacesResponse> r =
      client_->Fetch<listSpacesResponse>(client_->NewRequest("GET", *path));
  Reply<SpacesPage> out{{std::move(r.response), std::move(r.status)}, std::nullopt};
  if (r.value) {
    SpacesPage page;
    page.Spaces = std::move(r.value->Spaces).value_or(std::vector<Space>());
    if (r.value->Query) page.Pages = NextPageOf(*r.value->Query, options.PaginationMeta);
    out.value = std::move(page);
  }
  return out;
}

Reply<Space> SpacesService::Get(uint64_t id) const {
  base::Result<std::string> path = urlWithOptions(base::Format("spaces/%d", id));
  if (!path.ok()) return Reply<Space>{{nullptr, path.status()}, std::nullopt};
  return client_->Fetch<Space>(client_->NewRequest("GET", *path));
}

Reply<Space> SpacesService::Create(const Space& space) const {
  return client_->Fetch<Space>(client_->NewRequest("POST", "spaces", space));
}

Outcome SpacesService::Update(uint64_t id, const Space& space) const {
  return client_->Send(client_->NewRequest("PUT", base::Format("spaces/%d", id), space));
}

Outcome SpacesService::Delete(uint64_t id) const {
  return client_->Send(client_->NewRequest("DELETE", base::Format("spaces/%d", id)));
}

Reply<SpaceChart> SpacesService::CreateChart(uint64_t space_id, const SpaceChart& chart) const {
  return client_->Fetch<SpaceChart>(
      client_->NewRequest("POST", base::Format("spaces/%d/charts", space_id), chart));
}

Reply<std::vector<SpaceChart>> SpacesService::ListCharts(uint64_t space_id) const {
  return client_->Fetch<std::vector<SpaceChart>>(
      client_->NewRequest("GET", base::Format("spaces/%d/charts", space_id)));
}

Reply<SpaceChart> SpacesService::GetChart(uint64_t space_id, uint64_t chart_id) const {
  return client_->Fetch<SpaceChart>(
      client_->NewRequest("GET", base::Format("spaces/%d/charts/%d", space_id, chart_id)));
}

Outcome SpacesService::UpdateChart(uint64_t space_id, uint64_t chart_id,
                                   const SpaceChart& chart) const {
  return client_->Send(
      client_->NewRequest("PUT", base::Format("spaces/%d/charts/%d", space_id, chart_id), chart));
}

Outcome SpacesService::UpdateChart(uint64_t space_id, uint64_t chart_id,
                                   const SpaceChartUpdate& update) const {
  return client_->Send(
      client_->NewRequest("PUT", base::Format("spaces/%d/charts/%d", space_id, chart_id), update));
}

Outcome SpacesService::DeleteChart(uint64_t space_id, uint64_t chart_id) const {
  return client_->Send(
      client_->NewRequest("DELETE", base::Format("spaces/%d/charts/%d", space_id, chart_id)));
}

}  // namespace client
