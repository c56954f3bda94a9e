// The ostrelo_metric resource type: a metric and its display attributes. A
// schema engine Resource with its create, read, update and delete
// functions, and the steps between its attribute block and the service's
// record.
//
// Every function takes the instance's ResourceData and the provider's meta
// value (a ProviderMeta, see meta.h) and returns an error or none.
//
// Threading: the resource definition is built once and read-only; the
// functions may run on several instances at once (they share only the
// client).
#ifndef VD_OSTRELO_RESOURCE_METRIC_H_
#define VD_OSTRELO_RESOURCE_METRIC_H_

#include <memory>
#include <optional>

#include "base/status.h"
#include "base/value.h"
#include "client/client.h"
#include "toolkit/schema/resource.h"
#include "toolkit/schema/resource_data.h"

namespace ostrelo {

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

}  // namespace ostrelo

#endif  // VD_OSTRELO_RESOURCE_METRIC_H_
