// Spaces and the charts inside them: the records as they travel as JSON and
// the operations of SpacesService on "spaces", "spaces/%d",
// "spaces/%d/charts" and "spaces/%d/charts/%d".
//
// Threading: records are values; a SpacesService is constant and may be used
// from any thread, like the Client that owns it.
#ifndef VD_CLIENT_SPACES_H_
#define VD_CLIENT_SPACES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/codec.h"
#include "client/http.h"
#include "client/pagination.h"
#include "client/url.h"

namespace client {

class Client;

struct Space {
  std::optional<std::string> Name;
  std::optional<uint64_t> ID;

  static constexpr std::string_view kTypeName = "ostrelo.Space";
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Name", "name", self.Name);
    v("ID", "id", self.ID, Omit::kEmpty);
  }
  bool operator==(const Space&) const = default;
  // Stringify of the record, for log lines.
  std::string String() const;
};

// Query options of the space list: the paging request (absent: the first
// page with the service's default paging, no paging keys) and "name", which
// filters by name, left out when empty.
struct SpaceListOptions {
  std::string Name;
  std::optional<client::PaginationMeta> PaginationMeta;

  base::Status EncodeQuery(QueryValues* values) const;
};

struct SpaceChartStream {
  std::optional<std::string> Metric;
  std::optional<std::string> Source;
  std::optional<std::string> Composite;
  std::optional<std::string> GroupFunction;
  std::optional<std::string> SummaryFunction;
  std::optional<std::string> Color;
  std::optional<std::string> Name;
  std::optional<std::string> UnitsShort;
  std::optional<std::string> UnitsLong;
  std::optional<double> Min;
  std::optional<double> Max;
  std::optional<std::string> TransformFunction;
  std::optional<int64_t> Period;

  static constexpr std::string_view kTypeName = "ostrelo.SpaceChartStream";
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Metric", "metric", self.Metric, Omit::kEmpty);
    v("Source", "source", self.Source, Omit::kEmpty);
    v("Composite", "composite", self.Composite, Omit::kEmpty);
    v("GroupFunction", "group_function", self.GroupFunction, Omit::kEmpty);
    v("SummaryFunction", "summary_function", self.SummaryFunction, Omit::kEmpty);
    v("Color", "color", self.Color, Omit::kEmpty);
    v("Name", "name", self.Name, Omit::kEmpty);
    v("UnitsShort", "units_short", self.UnitsShort, Omit::kEmpty);
    v("UnitsLong", "units_long", self.UnitsLong, Omit::kEmpty);
    v("Min", "min", self.Min, Omit::kEmpty);
    v("Max", "max", self.Max, Omit::kEmpty);
    v("TransformFunction", "transform_function", self.TransformFunction, Omit::kEmpty);
    v("Period", "period", self.Period, Omit::kEmpty);
  }
  bool operator==(const SpaceChartStream&) const = default;
};

struct SpaceChart {
  std::optional<uint64_t> ID;
  std::optional<std::string> Name;
  std::optional<std::string> Type;
  std::optional<double> Min;
  std::optional<double> Max;
  std::optional<std::string> Label;
  std::optional<uint64_t> RelatedSpace;
  std::optional<std::vector<SpaceChartStream>> Streams;

  static constexpr std::string_view kTypeName = "ostrelo.SpaceChart";
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("ID", "id", self.ID, Omit::kEmpty);
    v("Name", "name", self.Name, Omit::kEmpty);
    v("Type", "type", self.Type, Omit::kEmpty);
    v("Min", "min", self.Min, Omit::kEmpty);
    v("Max", "max", self.Max, Omit::kEmpty);
    v("Label", "label", self.Label, Omit::kEmpty);
    v("RelatedSpace", "related_space", self.RelatedSpace, Omit::kEmpty);
    v("Streams", "streams", self.Streams, Omit::kEmpty);
  }
  // Deep equality: optional fields equal when both absent or both present
  // and equal; an absent stream list differs from an empty one.
  bool operator==(const SpaceChart&) const = default;
};

// The body of a chart update: only the keys it carries change. An empty
// Min or Max (present, holding no value) is sent as null, which removes
// that bound; an empty Streams is sent as [], which removes every stream.
struct SpaceChartUpdate {
  std::optional<std::string> Name;
  std::optional<std::optional<double>> Min;
  std::optional<std::optional<double>> Max;
  std::optional<std::string> Label;
  std::optional<uint64_t> RelatedSpace;
  std::optional<std::vector<SpaceChartStream>> Streams;

  static constexpr std::string_view kTypeName = "ostrelo.SpaceChartUpdate";
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Name", "name", self.Name, Omit::kEmpty);
    v("Min", "min", self.Min, Omit::kAbsent);
    v("Max", "max", self.Max, Omit::kAbsent);
    v("Label", "label", self.Label, Omit::kEmpty);
    v("RelatedSpace", "related_space", self.RelatedSpace, Omit::kEmpty);
    v("Streams", "streams", self.Streams, Omit::kAbsent);
  }
};

// The space list reply.
struct SpaceListResponse {
  std::optional<std::vector<Space>> Spaces;
  std::optional<PaginationResponseMeta> Query;

  static constexpr std::string_view kTypeName = "ostrelo.listSpacesResponse";
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Spaces", "spaces", self.Spaces);
    v("Query", "query", self.Query, Omit::kEmpty);
  }
};

// One page of the space list: its spaces and the paging outcome (no next
// page when the reply carried no paging information).
struct SpacesPage {
  std::vector<Space> Spaces;
  ListMetricsResponse Pages;
};

class SpacesService {
 public:
  // `client` owns this service and outlives it.
  explicit SpacesService(const Client* client) : client_(client) {}

  // GET "spaces" with the options' query (none when `options` is null).
  base::Result<std::vector<Space>> List(const SpaceListOptions* options) const;
  // The same request, answered with the reply's paging (see NextPageOf).
  base::Result<SpacesPage> ListPage(const SpaceListOptions& options) const;
  base::Result<Space> Get(uint64_t id) const;
  base::Result<Space> Create(const Space& space) const;
  base::Status Update(uint64_t id, const Space& space) const;
  base::Status Delete(uint64_t id) const;

  base::Result<SpaceChart> CreateChart(uint64_t space_id, const SpaceChart& chart) const;
  base::Result<std::vector<SpaceChart>> ListCharts(uint64_t space_id) const;
  base::Result<SpaceChart> GetChart(uint64_t space_id, uint64_t chart_id) const;
  base::Status UpdateChart(uint64_t space_id, uint64_t chart_id, const SpaceChart& chart) const;
  // PUT of only the changes in `update`, clearing what it clears.
  base::Status UpdateChart(uint64_t space_id, uint64_t chart_id,
                           const SpaceChartUpdate& update) const;
  base::Status DeleteChart(uint64_t space_id, uint64_t chart_id) const;

 private:
  const Client* const client_;
};

}  // namespace client

#endif  // VD_CLIENT_SPACES_H_
