/*
 * Finds a space or a metric by its exact name and copies what the service reports into the data
 * source's attributes. Each read function supplies a lambda that fetches one page and filters it,
 * while Lookup calls that lambda page after page and gathers the matches. The ID and the
 * attributes are set only once the gathered list is known to hold a single entry; LookupCountError
 * words the other outcomes. Both schemas take just the name as input.
 */
#include "ostrelo/data_sources.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "ostrelo/attrs.h"
#include "ostrelo/ids.h"
#include "ostrelo/meta.h"
#include "ostrelo/resource_metric.h"

namespace ostrelo {
namespace {

constexpr char kSpaceType[] = "ostrelo_space";
constexpr char kMetricType[] = "ostrelo_metric";

// Shorthand for an attribute that the read fills in rather than the configuration.
std::shared_ptr<const schema::Schema> Found(schema::ValueType type) {
  return Attr({.type = type, .computed = true});
}

// The fields of a metric's attribute block, all read from the service.
std::shared_ptr<const schema::Resource> AttributeBlock() {
  // These fields describe the elements that MetricAttributesGather supplies for `attributes`, so a
  // change on one side has to be matched on the other.
  return Block({
      {"color", Found(schema::kTypeString)},
      {"display_max", Found(schema::kTypeString)},
      {"display_min", Found(schema::kTypeString)},
      {"display_units_long", Found(schema::kTypeString)},
      {"display_units_short", Found(schema::kTypeString)},
      {"display_stacked", Found(schema::kTypeBool)},
      {"created_by_ua", Found(schema::kTypeString)},
      {"gap_detection", Found(schema::kTypeBool)},
      {"aggregate", Found(schema::kTypeBool)},
  });
}

// One page of a lookup: its exact matches and the paging request for the
// page after it (absent after the last page).
template <class T>
struct PageOf {
  std::vector<T> matches;
  std::optional<client::PaginationMeta> next;
};

// The exact matches of all pages: `list(next)` reads the page that the
// paging request `next` asks for (absent: the first). Fails with the first
// failed page, or after kMaxLookupPages pages.
template <class T, class List>
base::Result<std::vector<T>> Lookup(std::string_view type, std::string_view name, List list) {
  std::vector<T> matches;
  std::optional<client::PaginationMeta> next;
  for (size_t page = 0;; ++page) {
    // Tested before the fetch, so pages 0 to 9999 are read and a further request is not made, even
    // if the last page named a successor.
    if (page == kMaxLookupPages) {
      return base::Status::Error(base::Format(
          "Error reading %s data source %s: the list did not end after %d pages", type,
          base::Quote(name), kMaxLookupPages));
    }
    base::Result<PageOf<T>> got = list(next);
    // A failed page discards the matches gathered so far, since a partial list could make a
    // duplicated name look unique.
    if (!got.ok()) {
      return base::Status::Error(base::Format("Error reading %s data source %s: %s", type,
                                              base::Quote(name), got.status()));
    }
    for (T& t : got->matches) matches.push_back(std::move(t));
    // The end of the list is the only successful way out. A match does not stop the paging,
    // because a second object of the same name may sit on a later page and must be counted.
    if (!got->next) return matches;
    next = std::move(got->next);
  }
}

}  // namespace

base::Status LookupCountError(std::string_view type, std::string_view plural,
                              std::string_view name, size_t count) {
  // No match and several matches share this wording: a count of 0 gives "0 spaces are named ...",
  // a count of 2 "2 spaces are named ...".
  return base::Status::Error(
      base::Format("Error reading %s data source: %d %s are named %s, expected exactly 1", type,
                   count, plural, base::Quote(name)));
}

std::shared_ptr<schema::Resource> DataSourceOstreloSpace() {
  auto r = std::make_shared<schema::Resource>();
  r->read_func = DataSourceOstreloSpaceRead;
  r->schema = {
      {"name", Attr({.type = schema::kTypeString, .required = true})},
      {"id", Found(schema::kTypeInt)},
  };
  return r;
}

base::Status DataSourceOstreloSpaceRead(schema::ResourceData* d, const schema::Meta& meta) {
  VD_ASSIGN_OR_RETURN(const ProviderMeta* m, MetaOf(meta));
  const std::string name = AsText(d->Get("name"));
  m->Logf(base::LogLevel::kInfo, "Looking up Ostrelo space %s", base::Quote(name));
  const client::SpacesService& spaces = m->client().spaces_;
  auto list = [&](const std::optional<client::PaginationMeta>& next)
      -> base::Result<PageOf<uint64_t>> {
    client::SpaceListOptions options;
    options.Name = name;
    // Absent on the first call, which asks for the first page; afterwards it is the request that
    // the previous page returned.
    options.PaginationMeta = next;
    base::Result<client::SpacesPage> r = spaces.ListPage(options);
    if (!r.ok()) return r.status();
    PageOf<uint64_t> page;
    for (const client::Space& s : r->Spaces) {
      // The service's filter also lets partial matches through, so a lookup of "prod" may list
      // "prod-eu", which is dropped here. A space without an ID is skipped too; if it is the only
      // exact match, the lookup reports 0 spaces.
      if (s.Name == name && s.ID) page.matches.push_back(*s.ID);
    }
    page.next = r->Pages.NextPage;
    return page;
  };
  VD_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, Lookup<uint64_t>(kSpaceType, name, list));
  if (ids.size() != 1) return LookupCountError(kSpaceType, "spaces", name, ids.size());
  // Reached only with exactly one match, so ids[0] exists. The same number is kept twice, as
  // decimal text for the instance ID and as an unsigned value for `id`, which covers the upper
  // half of the 64-bit range.
  d->SetId(FormatNumber(ids[0]));
  return d->Set("id", base::Value::Unsigned(ids[0]));
}

std::shared_ptr<schema::Resource> DataSourceOstreloMetric() {
  auto r = std::make_shared<schema::Resource>();
  r->read_func = DataSourceOstreloMetricRead;
  r->schema = {
      {"name", Attr({.type = schema::kTypeString, .required = true})},
      {"type", Found(schema::kTypeString)},
      {"display_name", Found(schema::kTypeString)},
      {"description", Found(schema::kTypeString)},
      {"period", Found(schema::kTypeInt)},
      {"composite", Found(schema::kTypeString)},
      {"attributes", Attr({.type = schema::kTypeList, .computed = true, .elem = AttributeBlock()})},
  };
  return r;
}

base::Status DataSourceOstreloMetricRead(schema::ResourceData* d, const schema::Meta& meta) {
  VD_ASSIGN_OR_RETURN(const ProviderMeta* m, MetaOf(meta));
  const std::string name = AsText(d->Get("name"));
  m->Logf(base::LogLevel::kInfo, "Looking up Ostrelo metric %s", base::Quote(name));
  const client::MetricsService& metrics = m->client().metrics_;
  auto list = [&](const std::optional<client::PaginationMeta>& next)
      -> base::Result<PageOf<client::Metric>> {
    client::ListMetricsOptions options;
    options.Name = name;
    options.PaginationMeta = next;
    base::Result<client::MetricsPage> r = metrics.List(options);
    if (!r.ok()) return r.status();
    PageOf<client::Metric> page;
    // The loop variable is not const because a matching metric is moved out of the page, which is
    // discarded afterwards.
    for (client::Metric& metric : r->Metrics) {
      if (metric.Name == name) page.matches.push_back(std::move(metric));
    }
    page.next = r->Pages.NextPage;
    return page;
  };
  VD_ASSIGN_OR_RETURN(std::vector<client::Metric> found,
                      Lookup<client::Metric>(kMetricType, name, list));
  if (found.size() != 1) return LookupCountError(kMetricType, "metrics", name, found.size());
  const client::Metric& metric = found[0];
  // A metric is identified by its name, not by a number as a space is; the count check above has
  // established that the name is unique.
  d->SetId(name);
  // Every exported attribute is written, absent fields as their zero
  // values, so that a field the service dropped does not keep a stale value.
  VD_RETURN_IF_ERROR(d->Set("type", base::Value(metric.Type.value_or(""))));
  VD_RETURN_IF_ERROR(d->Set("display_name", base::Value(metric.DisplayName.value_or(""))));
  VD_RETURN_IF_ERROR(d->Set("description", base::Value(metric.Description.value_or(""))));
  // An absent period and a period of 0 both end up as 0, so the attribute cannot tell them apart.
  VD_RETURN_IF_ERROR(d->Set("period", base::Value::Unsigned(metric.Period.value_or(0))));
  VD_RETURN_IF_ERROR(d->Set("composite", base::Value(metric.Composite.value_or(""))));
  return d->Set("attributes", base::Value(MetricAttributesGather(metric.Attributes)));
}

}  // namespace ostrelo
