// Metric definitions: the records as they travel as JSON and the operations
// of MetricsService on "metrics" and "metrics/%s". A metric is named by its
// name; "PUT" on its path creates it when the service does not have it.
//
// Threading: records are values; a MetricsService is constant and may be
// used from any thread, like the Client that owns it.
#ifndef VD_CLIENT_METRICS_H_
#define VD_CLIENT_METRICS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "client/codec.h"
#include "client/http.h"
#include "client/pagination.h"

namespace client {

class Client;

struct MetricAttributes {
  std::optional<std::string> Color;
  base::Value DisplayMax;  // a text or a number as the service sent it
  base::Value DisplayMin;
  std::string DisplayUnitsLong;
  std::string DisplayUnitsShort;
  bool DisplayStacked = false;
  std::string CreatedByUA;
  bool GapDetection = false;
  bool Aggregate = false;

  static constexpr std::string_view kTypeName = "ostrelo.MetricAttributes";
  template <class V, class S>
  static void Fields(V& v, S& s) {
    v("Color", "color", s.Color);
    v("DisplayMax", "display_max", s.DisplayMax);
    v("DisplayMin", "display_min", s.DisplayMin);
    v("DisplayUnitsLong", "display_units_long", s.DisplayUnitsLong);
    v("DisplayUnitsShort", "display_units_short", s.DisplayUnitsShort);
    v("DisplayStacked", "display_stacked", s.DisplayStacked);
    v("CreatedByUA", "created_by_ua", s.CreatedByUA, Omit::kEmpty);
    v("GapDetection", "gap_detection", s.GapDetection, Omit::kEmpty);
    v("Aggregate", "aggregate", s.Aggregate, Omit::kEmpty);
  }
  bool operator==(const MetricAttributes&) const = default;
};

struct Metric {
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  std::optional<std::string> Type;
  std::optional<uint64_t> Period;
  std::optional<std::string> DisplayName;
  std::optional<std::string> Composite;
  std::optional<MetricAttributes> Attributes;

  static constexpr std::string_view kTypeName = "ostrelo.Metric";
  template <class V, class S>
  static void Fields(V& v, S& s) {
    v("Name", "name", s.Name);
    v("Description", "description", s.Description, Omit::kEmpty);
    v("Type", "type", s.Type);
    v("Period", "period", s.Period, Omit::kEmpty);
    v("DisplayName", "display_name", s.DisplayName, Omit::kEmpty);
    v("Composite", "composite", s.Composite, Omit::kEmpty);
    v("Attributes", "attributes", s.Attributes, Omit::kEmpty);
  }
  bool operator==(const Metric&) const = default;
};

// The metric list reply; its two keys are matched ignoring letter case.
struct MetricListResponse {
  PaginationResponseMeta Query;
  std::optional<std::vector<Metric>> Metrics;

  static constexpr std::string_view kTypeName = "ostrelo.listMetricsResponse";
  template <class V, class S>
  static void Fields(V& v, S& s) {
    v("Query", "", s.Query);
    v("Metrics", "", s.Metrics);
  }
};

// One page of the metric list: its metrics and the paging outcome.
struct MetricsPage {
  std::vector<Metric> Metrics;
  ListMetricsResponse Pages;
};

class MetricsService {
 public:
  // `client` owns this service and outlives it.
  explicit MetricsService(const Client* client) : client_(client) {}

  // GET "metrics" with the options' query; the reply's paging gives the
  // next page (see NextPageOf).
  base::Result<MetricsPage> List(const ListMetricsOptions& options) const;
  base::Result<Metric> Get(std::string_view name) const;
  // PUT "metrics/NAME" with the whole metric, name included. A metric
  // without a name is refused before anything is sent.
  base::Status Update(const Metric& metric) const;
  base::Status Delete(std::string_view name) const;

 private:
  const Client* const client_;
};

// The path of a metric: the name as one escaped path segment, so that a
// name can never reach another path ("a/../b", "x?y").
std::string MetricPath(std::string_view name);

}  // namespace client

#endif  // VD_CLIENT_METRICS_H_
