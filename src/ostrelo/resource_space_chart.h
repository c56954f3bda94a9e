// The ostrelo_space_chart resource type: a chart of a space, drawn from a
// set of metric streams. A schema engine Resource with its create, read,
// update and delete functions, the hash of its stream set (the codes are
// stored in users' state) and the steps between streams and attributes.
//
// Every function takes the instance's ResourceData and the provider's meta
// value (a ProviderMeta, see meta.h) and returns an error or none.
//
// Threading: the resource definition is built once and read-only; the
// functions may run on several instances at once (they share only the
// client). The hash function is pure.
#ifndef VD_OSTRELO_RESOURCE_SPACE_CHART_H_
#define VD_OSTRELO_RESOURCE_SPACE_CHART_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/status.h"
#include "base/value.h"
#include "client/client.h"
#include "toolkit/schema/resource.h"
#include "toolkit/schema/resource_data.h"

namespace ostrelo {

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

}  // namespace ostrelo

#endif  // VD_OSTRELO_RESOURCE_SPACE_CHART_H_
