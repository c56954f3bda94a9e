/*
 * Turns each metric operation into one request built and run by the client: Fetch where a decoded
 * record is wanted, Send where only success or failure matters. Single metrics are addressed
 * through MetricPath, which escapes the name.
 */
#include "client/metrics.h"

#include "client/client.h"
#include "client/url.h"

namespace client {

std::string MetricPath(std::string_view name) { return "metrics/" + PathSegmentEscape(name); }

base::Result<MetricsPage> MetricsService::List(const ListMetricsOptions& options) const {
  VD_ASSIGN_OR_RETURN(const std::string path, UrlWithOptions("metrics", &options));
  VD_ASSIGN_OR_RETURN(MetricListResponse r,
                      client_->Fetch<MetricListResponse>(client_->NewRequest("GET", path)));
  MetricsPage page;
  // A reply without the list gives an empty page, not an error.
  page.Metrics = std::move(r.Metrics).value_or(std::vector<Metric>());
  page.Pages = NextPageOf(r.Query, options);
  return page;
}

base::Result<Metric> MetricsService::Get(std::string_view name) const {
  return client_->Fetch<Metric>(client_->NewRequest("GET", MetricPath(name)));
}

base::Status MetricsService::Update(const Metric& metric) const {
  // The name is dereferenced below to build the path, so it must be present.
  if (!metric.Name) {
    return base::Status::Error("cannot update a metric without a name");
  }
  return client_->Send(client_->NewRequest("PUT", MetricPath(*metric.Name), metric));
}

base::Status MetricsService::Delete(std::string_view name) const {
  return client_->Send(client_->NewRequest("DELETE", MetricPath(name)));
}

}  // namespace client
