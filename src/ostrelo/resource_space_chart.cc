// ostrelo_space_chart: one chart inside a space, with a set of streams.
// The instance ID is the chart's number in decimal; the space's number is
// the space_id attribute. A stream is identified by its metric, source and
// composite: a change of any other stream attribute is a change inside the
// element, not a new element.
#include "ostrelo/resource_space_chart.h"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "toolkit/schema/hashcode.h"
#include "toolkit/schema/set.h"
#include "ostrelo/attrs.h"
#include "ostrelo/confirm.h"
#include "ostrelo/ids.h"
#include "ostrelo/import.h"
#include "ostrelo/meta.h"
#include "ostrelo/texts.h"

namespace ostrelo {
namespace {

const double kNoBound = std::numeric_limits<double>::quiet_NaN();

std::shared_ptr<const schema::Resource> StreamBlock() {
  auto text = [](std::vector<std::string> conflicts = {}) {
    return Attr({.type = schema::kTypeString, .optional = true, .conflicts_with = conflicts});
  };
  return Block({
      {"metric", text({"stream.composite"})},
      {"source", text({"stream.composite"})},
      {"group_function", text({"stream.composite"})},
      {"composite", text({"stream.metric", "stream.source", "stream.group_function"})},
      {"summary_function", text()},
      {"name", text()},
      {"color", text()},
      {"units_short", text()},
      {"units_long", text()},
      {"min", Attr({.type = schema::kTypeFloat, .optional = true, .default_value = kNoBound})},
      {"max", Attr({.type = schema::kTypeFloat, .optional = true, .default_value = kNoBound})},
      {"transform_function", text()},
      {"period", Attr({.type = schema::kTypeInt, .optional = true})},
  });
}

// The text attributes of a stream block and the members of the service's
// stream that hold them; the bounds, the name and the period are not texts
// the two sides simply copy, and are handled apart.
using StreamText = std::optional<std::string> client::SpaceChartStream::*;
const std::pair<const char*, StreamText> kStreamTexts[] = {
    {"metric", &client::SpaceChartStream::Metric},
    {"source", &client::SpaceChartStream::Source},
    {"composite", &client::SpaceChartStream::Composite},
    {"group_function", &client::SpaceChartStream::GroupFunction},
    {"summary_function", &client::SpaceChartStream::SummaryFunction},
    {"transform_function", &client::SpaceChartStream::TransformFunction},
    {"color", &client::SpaceChartStream::Color},
    {"units_short", &client::SpaceChartStream::UnitsShort},
    {"units_long", &client::SpaceChartStream::UnitsLong},
};

// A real that bounds the value axis: NaN stands for no bound.
std::optional<double> Bound(const base::Value& v) {
  const double x = AsReal(v);
  if (std::isnan(x)) return std::nullopt;
  return x;
}

// Whether a bound of the chart changes: NaN, no bound, equals NaN here.
bool BoundChanged(schema::ResourceData* d, const char* key) {
  auto [o, n] = d->GetChange(key);
  return Bound(o) != Bound(n);
}

// Gives the gathered stream blocks what only the state holds: a stream's
// name and period, taken from the element with the same code in `prior`
// (the instance's stream set before the read).
void KeepStateOnlyFields(const base::Value& prior, base::ValueList* blocks) {
  const schema::Set* kept = prior.As<schema::Set>();
  if (kept == nullptr || kept->Len() == 0) return;
  const schema::Set codes(ResourceOstreloSpaceChartHash);
  for (base::Value& block : *blocks) {
    auto it = kept->Members().find(codes.Hash(block));
    if (it == kept->Members().end() || !it->second.is_map()) continue;
    for (const char* key : {"name", "period"}) {
      if (const base::Value* v = Entry(it->second.AsMap(), key)) block.AsMap()[key] = *v;
    }
  }
}

// Copies a chart reply into the instance; absent fields leave the
// attributes as they are.
base::Status ResourceOstreloSpaceChartReadResult(schema::ResourceData* d, const ProviderMeta& m,
                                                 const client::SpaceChart& chart) {
  if (chart.ID) {
    d->SetId(FormatNumber(*chart.ID));
  } else {
    m.Log(base::LogLevel::kWarn, MissingFieldLine("Space Chart", d->Id(), "id"));
  }
  if (chart.Name) VD_RETURN_IF_ERROR(d->Set("name", base::Value(*chart.Name)));
  if (chart.Type) VD_RETURN_IF_ERROR(d->Set("type", base::Value(*chart.Type)));
  if (chart.Min) VD_RETURN_IF_ERROR(d->Set("min", base::Value(*chart.Min)));
  if (chart.Max) VD_RETURN_IF_ERROR(d->Set("max", base::Value(*chart.Max)));
  if (chart.Label) VD_RETURN_IF_ERROR(d->Set("label", base::Value(*chart.Label)));
  if (chart.RelatedSpace) {
    VD_RETURN_IF_ERROR(d->Set("related_space", base::Value::Unsigned(*chart.RelatedSpace)));
  }
  base::ValueList streams = ResourceOstreloSpaceChartStreamsGather(chart.Streams);
  KeepStateOnlyFields(d->Get("stream"), &streams);
  return d->Set("stream", base::Value(std::move(streams)));
}

}  // namespace

std::shared_ptr<schema::Resource> ResourceOstreloSpaceChart() {
  auto r = std::make_shared<schema::Resource>();
  r->create_func = ResourceOstreloSpaceChartCreate;
  r->read_func = ResourceOstreloSpaceChartRead;
  r->update_func = KeepPriorStateOnFailure(ResourceOstreloSpaceChartUpdate);
  r->delete_func = ResourceOstreloSpaceChartDelete;
  r->importer = ResourceOstreloSpaceChartImporter();
  r->schema = {
      {"space_id", Attr({.type = schema::kTypeInt, .required = true, .force_new = true})},
      {"name", Attr({.type = schema::kTypeString, .required = true})},
      {"type", Attr({.type = schema::kTypeString, .required = true, .force_new = true})},
      {"min", Attr({.type = schema::kTypeFloat, .optional = true, .default_value = kNoBound})},
      {"max", Attr({.type = schema::kTypeFloat, .optional = true, .default_value = kNoBound})},
      {"label", Attr({.type = schema::kTypeString, .optional = true})},
      {"related_space", Attr({.type = schema::kTypeInt, .optional = true})},
      {"stream", Attr({.type = schema::kTypeSet,
                       .optional = true,
                       .elem = StreamBlock(),
                       .set = ResourceOstreloSpaceChartHash})},
  };
  return r;
}

int64_t ResourceOstreloSpaceChartHash(const base::Value& stream) {
  std::string text;
  for (const char* key : {"metric", "source", "composite"}) {
    if (stream.is_map()) {
      const base::Value* v = Entry(stream.AsMap(), key);
      if (v != nullptr) text += AsText(*v);
    }
    text += '-';
  }
  return schema::HashCode(text);
}

std::vector<client::SpaceChartStream> ResourceOstreloSpaceChartStreams(const base::Value& set) {
  std::vector<client::SpaceChartStream> streams;
  const schema::Set* s = set.As<schema::Set>();
  if (s == nullptr) return streams;
  for (const base::Value& element : s->List()) {
    if (!element.is_map()) continue;
    const base::ValueMap& block = element.AsMap();
    client::SpaceChartStream stream;
    for (const auto& [key, field] : kStreamTexts) {
      std::string text;
      if (NonEmptyText(block, key, &text)) stream.*field = std::move(text);
    }
    // Stream bounds are tested only for NaN: zero is a bound.
    if (const base::Value* v = Entry(block, "min")) stream.Min = Bound(*v);
    if (const base::Value* v = Entry(block, "max")) stream.Max = Bound(*v);
    streams.push_back(std::move(stream));
  }
  return streams;
}

base::ValueList ResourceOstreloSpaceChartStreamsGather(
    const std::optional<std::vector<client::SpaceChartStream>>& streams) {
  base::ValueList blocks;
  if (!streams) return blocks;
  for (const client::SpaceChartStream& s : *streams) {
    base::ValueMap block;
    for (const auto& [key, field] : kStreamTexts) {
      if (s.*field) block.emplace(key, base::Value(*(s.*field)));
    }
    // Bounds as the service holds them; none is NaN, as in the schema.
    block.emplace("min", base::Value(s.Min.value_or(kNoBound)));
    block.emplace("max", base::Value(s.Max.value_or(kNoBound)));
    blocks.emplace_back(std::move(block));
  }
  return blocks;
}

bool ResourceOstreloSpaceChartMatches(const client::SpaceChart& expected,
                                      const client::SpaceChart& read) {
  if (expected.ID != read.ID || expected.Name != read.Name || expected.Type != read.Type ||
      expected.Min != read.Min || expected.Max != read.Max || expected.Label != read.Label ||
      expected.RelatedSpace != read.RelatedSpace ||
      expected.Streams.has_value() != read.Streams.has_value()) {
    return false;
  }
  if (!expected.Streams) return true;
  if (expected.Streams->size() != read.Streams->size()) return false;
  for (size_t i = 0; i < expected.Streams->size(); ++i) {
    const client::SpaceChartStream& want = (*expected.Streams)[i];
    client::SpaceChartStream got = (*read.Streams)[i];
    // The plugin never sends a stream's name or period; what the service
    // fills in there does not make an update invisible.
    if (!want.Name) got.Name.reset();
    if (!want.Period) got.Period.reset();
    if (!(want == got)) return false;
  }
  return true;
}

base::Status ResourceOstreloSpaceChartCreate(schema::ResourceData* d, const schema::Meta& meta) {
  VD_ASSIGN_OR_RETURN(const ProviderMeta* m, MetaOf(meta));
  const client::Client& c = m->client();
  const uint64_t space_id = static_cast<uint64_t>(AsInteger(d->Get("space_id")));

  client::SpaceChart chart;
  const std::string name = AsText(d->Get("name"));
  if (!name.empty()) chart.Name = name;
  if (auto [v, ok] = d->GetOk("type"); ok) chart.Type = AsText(v);
  // Zero counts as not set here, as it does for every optional number.
  if (auto [v, ok] = d->GetOk("min"); ok) chart.Min = Bound(v);
  if (auto [v, ok] = d->GetOk("max"); ok) chart.Max = Bound(v);
  if (auto [v, ok] = d->GetOk("label"); ok) chart.Label = AsText(v);
  if (auto [v, ok] = d->GetOk("related_space"); ok) {
    chart.RelatedSpace = static_cast<uint64_t>(AsInteger(v));
  }
  if (auto [v, ok] = d->GetOk("stream"); ok) chart.Streams = ResourceOstreloSpaceChartStreams(v);

  base::Result<client::SpaceChart> created = c.spaces_.CreateChart(space_id, chart);
  if (!created.ok()) {
    return base::Status::Error(
        base::Format("Error creating Ostrelo space chart %s: %s", name, created.status()));
  }
  if (!created->ID) {
    return base::Status::Error(
        base::Format("Error creating Ostrelo space chart %s: %s", name, NoNumberText()));
  }
  const uint64_t chart_id = *created->ID;

  // The reply already describes the chart; the wait only gives the service
  // time to show it.
  (void)ConfirmCreated(
      *m, d, [&c, space_id, chart_id] { return c.spaces_.GetChart(space_id, chart_id).status(); });

  return ResourceOstreloSpaceChartReadResult(d, *m, *created);
}

base::Status ResourceOstreloSpaceChartRead(schema::ResourceData* d, const schema::Meta& meta) {
  VD_ASSIGN_OR_RETURN(const ProviderMeta* m, MetaOf(meta));
  const uint64_t space_id = static_cast<uint64_t>(AsInteger(d->Get("space_id")));
  VD_ASSIGN_OR_RETURN(const uint64_t chart_id, ParseNumericId(d->Id()));

  base::Result<client::SpaceChart> chart = m->client().spaces_.GetChart(space_id, chart_id);
  if (!chart.ok()) {
    if (ClearIfVanished(*m, d, chart.status())) return base::Status::OK();
    return base::Status::Error(
        base::Format("Error reading Ostrelo Space chart %s: %s", d->Id(), chart.status()));
  }
  return ResourceOstreloSpaceChartReadResult(d, *m, *chart);
}

base::Status ResourceOstreloSpaceChartUpdate(schema::ResourceData* d, const schema::Meta& meta) {
  VD_ASSIGN_OR_RETURN(const ProviderMeta* m, MetaOf(meta));
  const client::Client& c = m->client();
  const uint64_t space_id = static_cast<uint64_t>(AsInteger(d->Get("space_id")));
  VD_ASSIGN_OR_RETURN(const uint64_t chart_id, ParseNumericId(d->Id()));

  base::Result<client::SpaceChart> current = c.spaces_.GetChart(space_id, chart_id);
  if (!current.ok()) return current.status();
  client::SpaceChart expected = std::move(*current);

  // space_id and type force a new chart and are never updated in place. A
  // bound that goes away is sent as null and every stream going away as
  // [], the service's ways of clearing them.
  client::SpaceChartUpdate change;
  if (d->HasChange("name")) change.Name = expected.Name = AsText(d->Get("name"));
  if (BoundChanged(d, "min")) change.Min.emplace(expected.Min = Bound(d->Get("min")));
  if (BoundChanged(d, "max")) change.Max.emplace(expected.Max = Bound(d->Get("max")));
  if (d->HasChange("label")) change.Label = expected.Label = AsText(d->Get("label"));
  if (d->HasChange("related_space")) {
    change.RelatedSpace = expected.RelatedSpace =
        static_cast<uint64_t>(AsInteger(d->Get("related_space")));
  }
  // The streams as they would be sent: a change of a stream's name or
  // period alone (kept only in the state) sends nothing.
  auto [old_set, new_set] = d->GetChange("stream");
  std::vector<client::SpaceChartStream> streams = ResourceOstreloSpaceChartStreams(new_set);
  if (streams != ResourceOstreloSpaceChartStreams(old_set)) {
    expected.Streams = streams;
    change.Streams = std::move(streams);
  }
  const bool nothing_to_send = !change.Name && !change.Min && !change.Max && !change.Label &&
                               !change.RelatedSpace && !change.Streams;
  if (nothing_to_send) return ResourceOstreloSpaceChartReadResult(d, *m, expected);

  base::Status updated = c.spaces_.UpdateChart(space_id, chart_id, change);
  if (!updated.ok()) {
    return base::Status::Error(
        base::Format("Error updating Ostrelo space chart %s: %s", AsText(d->Get("name")), updated));
  }

  base::Status wait = ConfirmUpdated(*m, [m, &c, &expected, space_id, chart_id] {
    m->Logf(base::LogLevel::kDebug, "Checking if Ostrelo Space Chart %d was updated yet", chart_id);
    base::Result<client::SpaceChart> read = c.spaces_.GetChart(space_id, chart_id);
    if (!read.ok()) return UpdateCheck{read.status(), false, {}};
    const bool match = ResourceOstreloSpaceChartMatches(expected, *read);
    m->Logf(base::LogLevel::kDebug, "Updated Ostrelo Space Chart %d match: %t", chart_id, match);
    return UpdateCheck{base::Status::OK(), match, std::move(*read)};
  });
  if (!wait.ok()) {
    return base::Status::Error(
        base::Format("Failed updating Ostrelo Space Chart %d: %s", chart_id, wait));
  }
  return ResourceOstreloSpaceChartRead(d, meta);
}

base::Status ResourceOstreloSpaceChartDelete(schema::ResourceData* d, const schema::Meta& meta) {
  VD_ASSIGN_OR_RETURN(const ProviderMeta* m, MetaOf(meta));
  const client::Client& c = m->client();
  const uint64_t space_id = static_cast<uint64_t>(AsInteger(d->Get("space_id")));
  VD_ASSIGN_OR_RETURN(const uint64_t chart_id, ParseNumericId(d->Id()));

  m->Logf(base::LogLevel::kInfo, "Deleting Chart: %d/%d", space_id, chart_id);
  base::Status deleted = c.spaces_.DeleteChart(space_id, chart_id);
  if (!deleted.ok()) {
    return base::Status::Error(
        base::Format("Error deleting Ostrelo space chart %d/%d: %s", space_id, chart_id, deleted));
  }
  (void)ConfirmDeleted(
      *m, [&c, space_id, chart_id] { return c.spaces_.GetChart(space_id, chart_id).status(); },
      "space chart still exists");
  d->SetId("");
  return base::Status::OK();
}

}  // namespace ostrelo
