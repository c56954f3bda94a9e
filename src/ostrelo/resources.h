// The five resource types of the Ostrelo provider, each a schema engine
// Resource with its create, read, update and delete functions, and the
// pieces of them that are worth reaching on their own: the set hash
// functions (their codes are stored in users' state) and the steps that turn
// service replies into attribute values.
//
// Every function takes the instance's ResourceData and the provider's meta
// value (a ProviderMeta, see meta.h) and returns an error or none.
//
// Threading: the resource definitions are built once and read-only; the
// functions may run on several instances at once (they share only the
// client). Hash functions are pure.
#ifndef VD_OSTRELO_RESOURCES_H_
#define VD_OSTRELO_RESOURCES_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/value.h"
#include "client/client.h"
#include "toolkit/schema/resource.h"
#include "toolkit/schema/resource_data.h"
#include "ostrelo/meta.h"

namespace ostrelo {

// --- ostrelo_space

std::shared_ptr<schema::Resource> ResourceOstreloSpace();
base::Status ResourceOstreloSpaceCreate(schema::ResourceData* d, const schema::Meta& meta);
base::Status ResourceOstreloSpaceRead(schema::ResourceData* d, const schema::Meta& meta);
base::Status ResourceOstreloSpaceUpdate(schema::ResourceData* d, const schema::Meta& meta);
base::Status ResourceOstreloSpaceDelete(schema::ResourceData* d, const schema::Meta& meta);

// --- ostrelo_service

std::shared_ptr<schema::Resource> ResourceOstreloService();
base::Status ResourceOstreloServiceCreate(schema::ResourceData* d, const schema::Meta& meta);
base::Status ResourceOstreloServiceRead(schema::ResourceData* d, const schema::Meta& meta);
base::Status ResourceOstreloServiceUpdate(schema::ResourceData* d, const schema::Meta& meta);
base::Status ResourceOstreloServiceDelete(schema::ResourceData* d, const schema::Meta& meta);

// --- ostrelo_space_chart

std::shared_ptr<schema::Resource> ResourceOstreloSpaceChart();
base::Status ResourceOstreloSpaceChartCreate(schema::ResourceData* d, const schema::Meta& meta);
base::Status ResourceOstreloSpaceChartRead(schema::ResourceData* d, const schema::Meta& meta);
base::Status ResourceOstreloSpaceChartUpdate(schema::ResourceData* d, const schema::Meta& meta);
base::Status ResourceOstreloSpaceChartDelete(schema::ResourceData* d, const schema::Meta& meta);
// The code of a stream block: the checksum of "METRIC-SOURCE-COMPOSITE-",
// an attribute without a text value contributing "".
int64_t ResourceOstreloSpaceChartHash(const base::Value& stream);
// The streams of a request, one per element of the `stream` set in its
// list order; Name and Period are never set.
std::vector<client::SpaceChartStream> ResourceOstreloSpaceChartStreams(const base::Value& set);
// The stream blocks of a reply (absent list: none), a bound the reply does
// not carry as NaN. Name and Period are not taken: they live in the state.
base::ValueList ResourceOstreloSpaceChartStreamsGather(
    const std::optional<std::vector<client::SpaceChartStream>>& streams);
// Deep equality of the expected chart with one read back, except that a
// stream's Name and Period (which the plugin never sends) are compared only
// where the expected stream holds them.
bool ResourceOstreloSpaceChartMatches(const client::SpaceChart& expected,
                                      const client::SpaceChart& read);

// --- ostrelo_metric

std::shared_ptr<schema::Resource> ResourceOstreloMetric();
base::Status ResourceOstreloMetricCreate(schema::ResourceData* d, const schema::Meta& meta);
base::Status ResourceOstreloMetricRead(schema::ResourceData* d, const schema::Meta& meta);
base::Status ResourceOstreloMetricUpdate(schema::ResourceData* d, const schema::Meta& meta);
base::Status ResourceOstreloMetricDelete(schema::ResourceData* d, const schema::Meta& meta);
// The attributes of a request from one attribute block.
client::MetricAttributes MetricAttributesBuild(const base::Value& block);
// The attribute blocks of a reply: none without attributes, else one. A
// display bound that the service sent as a number is kept as its text, the
// attribute's type. Attributes of default values only are no block unless
// the instance `holds_block` (a configured block of defaults).
base::ValueList MetricAttributesGather(const std::optional<client::MetricAttributes>& attributes,
                                       bool holds_block = true);

// --- ostrelo_alert

std::shared_ptr<schema::Resource> ResourceOstreloAlert();
base::Status ResourceOstreloAlertCreate(schema::ResourceData* d, const schema::Meta& meta);
base::Status ResourceOstreloAlertRead(schema::ResourceData* d, const schema::Meta& meta);
base::Status ResourceOstreloAlertUpdate(schema::ResourceData* d, const schema::Meta& meta);
base::Status ResourceOstreloAlertDelete(schema::ResourceData* d, const schema::Meta& meta);
// The code of a condition block: the checksum of "TYPE-METRIC-" followed by
// "SOURCE-", "true-"/"false-", "DURATION-", "THRESHOLD(6 decimals)-" and
// "SUMMARY-", each only when the block holds the key.
int64_t ResourceOstreloAlertConditionsHash(const base::Value& condition);
// The service numbers of a reply's services (objects with a numeric "id")
// as decimal texts, in reply order. `warn` receives the detail of each
// problem (absent list, an entry without a usable id).
std::vector<std::string> ResourceOstreloAlertServicesGather(
    const base::Value& services, const std::function<void(std::string_view)>& warn);
// The condition blocks of a reply, each holding all seven fields as the
// configuration gives them: a field the reply lacks (or sent as null) holds
// its zero value, so that the block's code is the configured one. `warn`
// receives the detail for a condition without type or metric name.
base::ValueList ResourceOstreloAlertConditionsGather(
    const std::optional<std::vector<client::AlertCondition>>& conditions,
    const std::function<void(std::string_view)>& warn);

// --- Import
//
// Each type's importer checks that the object of the import ID exists and
// sets the instance's identity; the host's refresh reads the rest. Import
// IDs: the object's number for ostrelo_space, ostrelo_service and
// ostrelo_alert; "SPACE_NUMBER/CHART_NUMBER" for ostrelo_space_chart (the
// chart number becomes the instance ID, the space number space_id); the
// name for ostrelo_metric. Errors:
//   "Error importing TYPE: the import ID must be FORM, got \"ID\""
//   "Error importing TYPE ID: the NOUN was not found"
//   "Error importing TYPE ID: " + the service's error

std::shared_ptr<const schema::ResourceImporter> ResourceOstreloSpaceImporter();
std::shared_ptr<const schema::ResourceImporter> ResourceOstreloServiceImporter();
std::shared_ptr<const schema::ResourceImporter> ResourceOstreloAlertImporter();
std::shared_ptr<const schema::ResourceImporter> ResourceOstreloSpaceChartImporter();
std::shared_ptr<const schema::ResourceImporter> ResourceOstreloMetricImporter();
// The error of an import ID that does not have the `form` of `type`.
base::Status ImportIdError(std::string_view type, std::string_view form, std::string_view id);

}  // namespace ostrelo

#endif  // VD_OSTRELO_RESOURCES_H_
