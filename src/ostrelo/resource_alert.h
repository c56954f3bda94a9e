// The ostrelo_alert resource type: conditions on metrics and the services
// to notify when they hold. A schema engine Resource with its create, read,
// update and delete functions, the hash of its condition set (the codes are
// stored in users' state) and the steps that turn a reply into attribute
// values.
//
// Every function takes the instance's ResourceData and the provider's meta
// value (a ProviderMeta, see meta.h) and returns an error or none.
//
// Threading: the resource definition is built once and read-only; the
// functions may run on several instances at once (they share only the
// client). The hash function is pure.
#ifndef VD_OSTRELO_RESOURCE_ALERT_H_
#define VD_OSTRELO_RESOURCE_ALERT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/value.h"
#include "client/client.h"
#include "toolkit/schema/resource.h"
#include "toolkit/schema/resource_data.h"

namespace ostrelo {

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

}  // namespace ostrelo

#endif  // VD_OSTRELO_RESOURCE_ALERT_H_
