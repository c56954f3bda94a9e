#include "client/metrics.h"

#include "client/client.h"
#include "client/url.h"

namespace client {

std::string MetricPath(std::string_view name) { return "metrics/" + PathSegmentEscape(name); }

Reply<MetricsPage> MetricsService::List(const ListMetricsOptions& options) const {
  base::Result<std::string> path = urlWithOptions("metrics", &options);
  if (!path.ok()) return Reply<MetricsPage>{{nullptr, path.status()}, std::nullopt};
  Reply<listMetricsResponse> r =
      client_->Fetch<listMetricsResponse>(client_->NewRequest("GET", *path));
  Reply<MetricsPage> out{{std::move(r.response), std::move(r.status)}, std::nullopt};
  if (r.value) {
    MetricsPage page;
    page.Metrics = std::move(r.value->Metrics).value_or(std::vector<Metric>());
    page.Pages = NextPageOf(r.value->Query, options);
    out.value = std::move(page);
  }
  return out;
}

Reply<Metric> MetricsService::Get(std::string_view name) const {
  return client_->Fetch<Metric>(client_->NewRequest("GET", MetricPath(name)));
}

Outcome MetricsService::Update(const Metric& metric) const {
  if (!metric.Name) {
    return Outcome{nullptr, base::Status::Error("cannot update a metric without a name")};
  }
  return client_->Send(client_->NewRequest("PUT", MetricPath(*metric.Name), metric));
}

Outcome MetricsService::Delete(std::string_view name) const {
  return client_->Send(client_->NewRequest("DELETE", MetricPath(name)));
}

}  // namespace client
