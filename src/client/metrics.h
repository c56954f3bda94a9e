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
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Color", "color", self.Color);
    v("DisplayMax", "display_max", self.DisplayMax);
    v("DisplayMin", "display_min", self.DisplayMin);
    v("DisplayUnitsLong", "display_units_long", self.DisplayUnitsLong);
    v("DisplayUnitsShort", "display_units_short", self.DisplayUnitsShort);
    v("DisplayStacked", "display_stacked", self.DisplayStacked);
    v("CreatedByUA", "created_by_ua", self.CreatedByUA, Omit::kEmpty);
    v("GapDetection", "gap_detection", self.GapDetection, Omit::kEmpty);
    v("Aggregate", "aggregate", self.Aggregate, Omit::kEmpty);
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
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Name", "name", self.Name);
    v("Description", "description", self.Description, Omit::kEmpty);
    v("Type", "type", self.Type);
    v("Period", "period", self.Period, Omit::kEmpty);
    v("DisplayName", "display_name", self.DisplayName, Omit::kEmpty);
    v("Composite", "composite", self.Composite, Omit::kEmpty);
    v("Attributes", "attributes", self.Attributes, Omit::kEmpty);
  }
  bool operator==(const Metric&) const = default;
};

// The metric list reply; its two keys are matched ignoring letter case.
struct MetricListResponse {
  PaginationResponseMeta Query;
  std::optional<std::vector<Metric>> Metrics;

  static constexpr std::string_view kTypeName = "ostrelo.listMetricsResponse";
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Query", "", self.Query);
    v("Metrics", "", self.Metrics);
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
