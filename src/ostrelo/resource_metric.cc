// ostrelo_metric: the definition of one metric, identified by its name (the
// instance ID). Creation is the same "PUT" on the metric's path as an
// update; the service creates the metric when it does not have it.
#include "ostrelo/resource_metric.h"

#include <memory>
#include <string>

#include "base/format.h"
#include "ostrelo/attrs.h"
#include "ostrelo/confirm.h"
#include "ostrelo/import.h"
#include "ostrelo/meta.h"
#include "ostrelo/texts.h"

namespace ostrelo {
namespace {

// The bounds are texts, so a configured "0" is a non-empty value and is sent, while an unset bound
// is not. created_by_ua is computed: it reaches the state from the service's reply, and a
// configuration does not supply it.
std::shared_ptr<const schema::Resource> AttributeBlock() {
  auto text = [] { return Attr({.type = schema::kTypeString, .optional = true}); };
  return Block({
      {"color", text()},
      {"display_max", text()},
      {"display_min", text()},
      {"display_units_long", text()},
      {"display_units_short", text()},
      {"display_stacked",
       Attr({.type = schema::kTypeBool, .optional = true, .default_value = false})},
      {"created_by_ua", Attr({.type = schema::kTypeString, .computed = true})},
      {"gap_detection", Attr({.type = schema::kTypeBool, .optional = true})},
      {"aggregate", Attr({.type = schema::kTypeBool, .optional = true})},
  });
}

// The first attribute block of `list`, if the list holds one.
const base::Value* FirstBlock(const base::Value& list) {
  // The result points into `list`, so the caller must keep that value in a variable for as long as
  // it uses the pointer. A temporary will do only for a comparison with null.
  if (!list.is_list() || list.AsList().empty()) return nullptr;
  return &list.AsList().front();
}

// A display bound as the attribute (a text) holds it: the service may send
// a number, which is kept as its shortest decimal text instead of failing
// every read of the metric.
base::Value DisplayBound(const base::Value& v) {
  // A reply of 100.0 becomes "100", which equals a configured "100" and so plans no change. Texts
  // pass through as they are.
  if (v.is_float()) return base::Value(base::FormatFloatG(v.AsFloat()));
  if (v.is_int()) return base::Value(std::to_string(v.AsInt()));
  return v;
}

// Whether the attributes hold nothing but the values an empty block sends
// (the service's own created_by_ua aside).
bool IsDefaults(const client::MetricAttributes& a) {
  // Color is tested for presence, not for content, and so are the bounds: a bound of 0 sent by the
  // service counts as set. One flag that is true is enough to make the block worth keeping.
  return !a.Color && a.DisplayMax.is_absent() && a.DisplayMin.is_absent() &&
         a.DisplayUnitsLong.empty() && a.DisplayUnitsShort.empty() && !a.DisplayStacked &&
         !a.GapDetection && !a.Aggregate;
}

}  // namespace

std::shared_ptr<schema::Resource> ResourceOstreloMetric() {
  auto r = std::make_shared<schema::Resource>();
  r->create_func = ResourceOstreloMetricCreate;
  r->read_func = ResourceOstreloMetricRead;
  r->update_func = KeepPriorStateOnFailure(ResourceOstreloMetricUpdate);
  r->delete_func = ResourceOstreloMetricDelete;
  r->importer = ResourceOstreloMetricImporter();
  // Only the name forces a replacement, so update must be able to send a change of each other
  // configurable field. The limit of one attributes block is what lets FirstBlock look at the
  // front element alone.
  r->schema = {
      // The service knows a metric by its name and cannot rename one: a new
      // name is a new metric.
      {"name", Attr({.type = schema::kTypeString, .required = true, .force_new = true})},
      {"type", Attr({.type = schema::kTypeString, .required = true})},
      {"display_name", Attr({.type = schema::kTypeString, .optional = true})},
      {"description", Attr({.type = schema::kTypeString, .optional = true})},
      {"period", Attr({.type = schema::kTypeInt, .optional = true})},
      {"composite", Attr({.type = schema::kTypeString, .optional = true})},
      {"attributes", Attr({.type = schema::kTypeList,
                           .optional = true,
                           .elem = AttributeBlock(),
                           .max_items = 1})},
  };
  return r;
}

// Starts from a default record and overwrites only what the block really holds. A block with just
// the color "#ff0000" thus keeps absent bounds, empty units and false flags.
client::MetricAttributes MetricAttributesBuild(const base::Value& block) {
  client::MetricAttributes a;
  // A block value that is not a map gives the default record, the same one that update sends for a
  // removed block.
  if (!block.is_map()) return a;
  const base::ValueMap& b = block.AsMap();
  // One buffer serves all the lookups; it is read only after a lookup has returned true, so text
  // left by an earlier key is not taken for a later one.
  std::string text;
  if (NonEmptyText(b, "color", &text)) a.Color = text;
  if (NonEmptyText(b, "display_max", &text)) a.DisplayMax = base::Value(text);
  if (NonEmptyText(b, "display_min", &text)) a.DisplayMin = base::Value(text);
  if (NonEmptyText(b, "display_units_long", &text)) a.DisplayUnitsLong = text;
  if (NonEmptyText(b, "display_units_short", &text)) a.DisplayUnitsShort = text;
  if (NonEmptyText(b, "created_by_ua", &text)) a.CreatedByUA = text;
  // The table holds pointers to the fields of `a`, so the loop writes straight into the record
  // that is returned. A new flag needs a row here, an entry in the schema, and its lines in
  // IsDefaults and MetricAttributesGather.
  const std::pair<const char*, bool*> flags[] = {
      {"display_stacked", &a.DisplayStacked},
      {"gap_detection", &a.GapDetection},
      {"aggregate", &a.Aggregate},
  };
  for (const auto& [key, field] : flags) {
    // A missing key or a value that is not a bool leaves the field at its default.
    const base::Value* v = Entry(b, key);
    if (v != nullptr && v->is_bool()) *field = v->AsBool();
  }
  return a;
}

base::ValueList MetricAttributesGather(const std::optional<client::MetricAttributes>& attributes,
                                       bool holds_block) {
  base::ValueList blocks;
  // A reply without attributes gives an empty list even when the instance holds a block, so the
  // block then leaves the state.
  if (!attributes) return blocks;
  // What a removed block leaves at the service, or what it keeps for a
  // metric that never had one: the defaults are no block, unless the
  // configuration holds one of defaults only.
  if (!holds_block && IsDefaults(*attributes)) return blocks;
  const client::MetricAttributes& a = *attributes;
  base::ValueMap block;
  // Unset texts and bounds are left out of the block instead of being stored as empty texts.
  if (a.Color) block.emplace("color", base::Value(*a.Color));
  if (!a.DisplayMax.is_absent()) block.emplace("display_max", DisplayBound(a.DisplayMax));
  if (!a.DisplayMin.is_absent()) block.emplace("display_min", DisplayBound(a.DisplayMin));
  if (!a.DisplayUnitsLong.empty()) block.emplace("display_units_long", a.DisplayUnitsLong);
  if (!a.DisplayUnitsShort.empty()) block.emplace("display_units_short", a.DisplayUnitsShort);
  if (!a.CreatedByUA.empty()) block.emplace("created_by_ua", a.CreatedByUA);
  // The flags have no absent form in the record, so they are stored even when false.
  block.emplace("display_stacked", a.DisplayStacked);
  block.emplace("gap_detection", a.GapDetection);
  block.emplace("aggregate", a.Aggregate);
  blocks.emplace_back(std::move(block));
  return blocks;
}

// The order is PUT, wait until a GET succeeds, set the ID, read back. A failure before the ID is
// set leaves no instance in state, although the PUT may already have reached the service.
base::Status ResourceOstreloMetricCreate(schema::ResourceData* d, const schema::Meta& meta) {
  VD_ASSIGN_OR_RETURN(const ProviderMeta* m, MetaOf(meta));
  const client::Client& c = m->client();
  const std::string name = AsText(d->Get("name"));

  client::Metric metric;
  metric.Name = name;
  metric.Type = AsText(d->Get("type"));
  // GetOk does not report a zero value as set, so an explicit period of 0 is left out of the
  // request just like a missing one.
  if (auto [v, ok] = d->GetOk("display_name"); ok) metric.DisplayName = AsText(v);
  if (auto [v, ok] = d->GetOk("description"); ok) metric.Description = AsText(v);
  if (auto [v, ok] = d->GetOk("period"); ok) metric.Period = static_cast<uint64_t>(AsInteger(v));
  if (auto [v, ok] = d->GetOk("composite"); ok) metric.Composite = AsText(v);
  // The list is held in a variable of the `if` because FirstBlock returns a pointer into it, which
  // the body still uses.
  if (const base::Value attributes = d->Get("attributes"); FirstBlock(attributes) != nullptr) {
    metric.Attributes = MetricAttributesBuild(*FirstBlock(attributes));
  }

  base::Status put = c.metrics_.Update(metric);
  if (!put.ok()) {
    m->Logf(base::LogLevel::kInfo, "ERROR creating Metric: %s", put);
    return base::Status::Error(base::Format("Error creating Ostrelo metric: %s", put));
  }

  // Only the status of the read matters: the metric counts as created once it can be fetched. When
  // the wait runs out, the error carries the last failed read.
  base::Status wait = ConfirmCreated(*m, [&c, &name] { return c.metrics_.Get(name).status(); });
  if (!wait.ok()) {
    return base::Status::Error(base::Format("Error creating Ostrelo metric: %s", wait));
  }

  // The read below looks the metric up by the instance ID, so the ID must be set first.
  d->SetId(name);
  return ResourceOstreloMetricRead(d, meta);
}

// Looks the metric up by the ID and not by the name attribute, so an instance that holds nothing
// but an ID can be refreshed.
base::Status ResourceOstreloMetricRead(schema::ResourceData* d, const schema::Meta& meta) {
  VD_ASSIGN_OR_RETURN(const ProviderMeta* m, MetaOf(meta));
  const std::string name = d->Id();
  m->Logf(base::LogLevel::kInfo, "Reading Ostrelo Metric: %s", name);

  base::Result<client::Metric> read = m->client().metrics_.Get(name);
  if (!read.ok()) {
    // A metric that is gone is no error: the instance is cleared and the refresh ends without a
    // state.
    if (ClearIfVanished(*m, d, read.status())) return base::Status::OK();
    return base::Status::Error(
        base::Format("Error reading Ostrelo Metric %s: %s", name, read.status()));
  }
  const client::Metric& metric = *read;

  // Setting these attributes from values of their own kinds cannot fail.
  if (metric.Name) {
    (void)d->Set("name", base::Value(*metric.Name));
  } else {
    m->Log(base::LogLevel::kWarn, MissingFieldLine("Metric", name, "name"));
  }
  // A reply without the type keeps the type already in state and leaves a warning in the log.
  if (metric.Type) {
    (void)d->Set("type", base::Value(*metric.Type));
  } else {
    m->Log(base::LogLevel::kWarn, MissingFieldLine("Metric", name, "type"));
  }
  // These fields are optional, so their absence from a reply is not logged; the state keeps the
  // value it had.
  if (metric.Description) (void)d->Set("description", base::Value(*metric.Description));
  if (metric.DisplayName) (void)d->Set("display_name", base::Value(*metric.DisplayName));
  if (metric.Period) (void)d->Set("period", base::Value::Unsigned(*metric.Period));
  if (metric.Composite) (void)d->Set("composite", base::Value(*metric.Composite));

  // Must be taken before the Set below replaces the list. After a create or update it tells what
  // the configuration asked for, on a refresh what the state held: a configured block of defaults
  // stays one block, and a removed one stays none.
  const bool holds_block = FirstBlock(d->Get("attributes")) != nullptr;
  return d->Set("attributes", base::Value(MetricAttributesGather(metric.Attributes, holds_block)));
}

// Sends the name and the changed fields only. An unchanged type still appears in the body, as
// null.
base::Status ResourceOstreloMetricUpdate(schema::ResourceData* d, const schema::Meta& meta) {
  VD_ASSIGN_OR_RETURN(const ProviderMeta* m, MetaOf(meta));
  const client::Client& c = m->client();
  // A changed name replaces the metric, so the name is the instance ID.
  const std::string name = d->Id();

  client::Metric metric;
  metric.Name = name;
  if (d->HasChange("type")) metric.Type = AsText(d->Get("type"));
  // Get is used where create uses GetOk: the change itself is the reason to send the field, so a
  // value changed to empty or zero is still put in the record.
  if (d->HasChange("description")) metric.Description = AsText(d->Get("description"));
  if (d->HasChange("display_name")) metric.DisplayName = AsText(d->Get("display_name"));
  if (d->HasChange("period")) metric.Period = static_cast<uint64_t>(AsInteger(d->Get("period")));
  if (d->HasChange("composite")) metric.Composite = AsText(d->Get("composite"));
  if (d->HasChange("attributes")) {
    // A removed block sends the attributes of an empty one: the service
    // replaces what it holds with them, and reads them back as no block.
    const base::Value attributes = d->Get("attributes");
    // Points into `attributes`, which therefore has to outlive the use below.
    const base::Value* block = FirstBlock(attributes);
    // Leaving the field unset would send no attributes at all, as happens when the block has not
    // changed.
    metric.Attributes =
        block != nullptr ? MetricAttributesBuild(*block) : client::MetricAttributes();
  }

  m->Logf(base::LogLevel::kInfo, "Updating Ostrelo metric: %s", StructToString(metric));
  base::Status put = c.metrics_.Update(metric);
  if (!put.ok()) {
    return base::Status::Error(base::Format("Error updating Ostrelo metric: %s", put));
  }
  m->Logf(base::LogLevel::kInfo, "Updated Ostrelo metric %s", name);

  // Any successful read counts as a match; its fields are not compared with the request.
  // ConfirmUpdated does not stop at the first match: a plain update makes five of these checks.
  base::Status wait = ConfirmUpdated(*m, [m, &c, &name] {
    m->Logf(base::LogLevel::kInfo, "Checking if Ostrelo Metric %s was updated yet", name);
    base::Result<client::Metric> read = c.metrics_.Get(name);
    if (!read.ok()) return UpdateCheck{read.status(), false, {}};
    return UpdateCheck{base::Status::OK(), true, std::move(*read)};
  });
  // The PUT has already been accepted at this point, so this error means that the update was not
  // confirmed, not that it was refused.
  if (!wait.ok()) {
    m->Logf(base::LogLevel::kInfo, "ERROR - Failed updating Ostrelo Metric %s: %s", name, wait);
    return base::Status::Error(base::Format("Failed updating Ostrelo Metric %s: %s", name, wait));
  }
  // Reading back puts the service's own view in state, including values it fills in such as
  // created_by_ua.
  return ResourceOstreloMetricRead(d, meta);
}

// Deletes first and then waits for a read to fail with "not found", which is the outcome wanted. A
// metric that is already missing fails at the delete call, before any wait.
base::Status ResourceOstreloMetricDelete(schema::ResourceData* d, const schema::Meta& meta) {
  VD_ASSIGN_OR_RETURN(const ProviderMeta* m, MetaOf(meta));
  const client::Client& c = m->client();
  const std::string name = d->Id();

  m->Logf(base::LogLevel::kInfo, "Deleting Metric: %s", name);
  base::Status deleted = c.metrics_.Delete(name);
  if (!deleted.ok()) {
    return base::Status::Error(base::Format("Error deleting Metric: %s", deleted));
  }

  m->Logf(base::LogLevel::kInfo, "Verifying Metric %s deleted", name);
  // The branches only choose the log line; the status is handed on unchanged for ConfirmDeleted to
  // judge. OK means that the metric is still there and the wait goes on, until the deadline turns
  // it into "metric still exists".
  base::Status wait = ConfirmDeleted(
      *m,
      [m, &c, &name]() -> base::Status {
        m->Logf(base::LogLevel::kInfo, "Getting Metric %s", name);
        base::Status err = c.metrics_.Get(name).status();
        if (err.ok()) {
          m->Logf(base::LogLevel::kInfo, "retryable error attempting to Get metric: %s", name);
        } else if (IsNotFound(err)) {
          m->Logf(base::LogLevel::kInfo, "Metric %s not found, removing from state", name);
        } else {
          m->Logf(base::LogLevel::kInfo, "non-retryable error attempting to Get metric: %s", err);
        }
        return err;
      },
      "metric still exists");
  if (!wait.ok()) {
    return base::Status::Error(base::Format("Error deleting ostrelo metric: %s", wait));
  }
  // The ID is not cleared here: success alone makes the caller drop the instance, while an error
  // keeps it.
  return base::Status::OK();
}

}  // namespace ostrelo
