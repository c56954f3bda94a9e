// ostrelo_alert: one alert with its conditions on metrics, the notification
// services it notifies (their numbers as texts) and an optional runbook
// link. The instance ID is the alert's number in decimal.
#include "ostrelo/resource_alert.h"

#include <cmath>
#include <memory>
#include <string>

#include "base/format.h"
#include "toolkit/schema/hashcode.h"
#include "toolkit/schema/serialize.h"
#include "toolkit/schema/set.h"
#include "ostrelo/attrs.h"
#include "ostrelo/confirm.h"
#include "ostrelo/ids.h"
#include "ostrelo/import.h"
#include "ostrelo/meta.h"
#include "ostrelo/redact.h"
#include "ostrelo/texts.h"

namespace ostrelo {
namespace {

// Only the type and the metric name are required. Each key here also has its place in
// BuildConditions, in ResourceOstreloAlertConditionsGather and in the hash; a key added to just
// some of them would give a configured condition and the one read back different codes, and so a
// plan that does not settle.
std::shared_ptr<const schema::Resource> ConditionBlock() {
  auto opt = [](schema::ValueType t) { return Attr({.type = t, .optional = true}); };
  return Block({
      {"type", Attr({.type = schema::kTypeString, .required = true})},
      {"metric_name", Attr({.type = schema::kTypeString, .required = true})},
      {"source", opt(schema::kTypeString)},
      {"detect_reset", opt(schema::kTypeBool)},
      {"duration", opt(schema::kTypeInt)},
      {"threshold", opt(schema::kTypeFloat)},
      {"summary_function", opt(schema::kTypeString)},
  });
}

// The one key is optional, so a block with nothing in it fits the schema; BuildAttributes is what
// refuses it.
std::shared_ptr<const schema::Resource> AttributeBlock() {
  return Block({{"runbook_url", Attr({.type = schema::kTypeString, .optional = true})}});
}

// The conditions of a request, one per element of the set in its list order.
std::vector<client::AlertCondition> BuildConditions(const base::Value& set) {
  std::vector<client::AlertCondition> conditions;
  // A value that holds no Set gives no conditions rather than an error. The update relies on the
  // empty result to tell "none left" from "some to send".
  const schema::Set* s = set.As<schema::Set>();
  if (s == nullptr) return conditions;
  for (const base::Value& element : s->List()) {
    if (!element.is_map()) continue;
    const base::ValueMap& block = element.AsMap();
    client::AlertCondition c;
    std::string text;
    // The four lookups share `text`, so it is read only after the helper has returned true;
    // otherwise it could still hold the previous field's words. A field without a text stays unset
    // in the request instead of being sent as "".
    if (NonEmptyText(block, "type", &text)) c.Type = text;
    if (NonEmptyText(block, "metric_name", &text)) c.MetricName = text;
    if (NonEmptyText(block, "source", &text)) c.Source = text;
    if (NonEmptyText(block, "summary_function", &text)) c.SummaryFunction = text;
    // Zero is a real threshold and is kept, unlike an empty text above. NaN is left unset, as JSON
    // has no way to write it.
    if (const base::Value* v = Entry(block, "threshold"); v != nullptr && v->is_float()) {
      if (!std::isnan(v->AsFloat())) c.Threshold = v->AsFloat();
    }
    // A false is set as well, so the request carries "detect_reset":false and not a gap.
    if (const base::Value* v = Entry(block, "detect_reset"); v != nullptr && v->is_bool()) {
      c.DetectReset = v->AsBool();
    }
    if (const base::Value* v = Entry(block, "duration"); v != nullptr && v->is_int()) {
      c.Duration = v->AsUint();
    }
    conditions.push_back(std::move(c));
  }
  return conditions;
}

// The services of a request: the texts of the set in its list order.
base::Value BuildServices(const base::Value& set) {
  // With no elements the result is still a list, not a null value: on update an emptied set
  // therefore goes out as [], which takes the services off the alert.
  base::ValueList services;
  if (const schema::Set* s = set.As<schema::Set>()) {
    // The elements are passed on as texts, so services 1 and 2 are sent as ["1","2"], while a
    // reply holds objects with numeric ids.
    for (const base::Value& element : s->List()) services.push_back(element);
  }
  return base::Value(std::move(services));
}

// The attributes of a request from the `attributes` list. More than one
// block is refused only on create (`single`).
base::Result<std::optional<client::AlertAttributes>> BuildAttributes(const base::Value& list,
                                                                     bool single) {
  // No block is not an error but an empty optional. Create then leaves the field out, while the
  // update turns it into an empty object when the block was removed.
  if (!list.is_list() || list.AsList().empty()) return std::optional<client::AlertAttributes>();
  if (single && list.AsList().size() > 1) {
    return base::Status::Error("Only one set of attributes per alert is supported");
  }
  // With `single` false, further blocks are passed over and the first one counts.
  const base::Value& block = list.AsList().front();
  // A block written with nothing in it arrives here as a value that is not a map, and ends in this
  // error.
  if (!block.is_map()) return base::Status::Error("No attributes found in attributes block");
  client::AlertAttributes a;
  std::string url;
  // A map whose URL is missing or empty gives attributes with RunbookURL unset, not an error.
  if (NonEmptyText(block.AsMap(), "runbook_url", &url)) a.RunbookURL = url;
  return std::optional<client::AlertAttributes>(std::move(a));
}

// The text form of a number that the service sent for a service's id.
std::string WholeNumber(double x) { return base::FormatFloatFixed(x, 0); }

}  // namespace

// Builds a new definition on each call. The set functions given here decide the keys under which
// elements stand in the state, so the read has to build its sets with the same two functions.
std::shared_ptr<schema::Resource> ResourceOstreloAlert() {
  auto r = std::make_shared<schema::Resource>();
  r->create_func = ResourceOstreloAlertCreate;
  r->read_func = ResourceOstreloAlertRead;
  r->update_func = KeepPriorStateOnFailure(ResourceOstreloAlertUpdate);
  r->delete_func = ResourceOstreloAlertDelete;
  r->importer = ResourceOstreloAlertImporter();
  // The defaults of "active" and "rearm_seconds" take part in a create: a configuration that names
  // neither still sends true and 600.
  r->schema = {
      {"name", Attr({.type = schema::kTypeString, .required = true})},
      {"description", Attr({.type = schema::kTypeString, .optional = true})},
      {"active", Attr({.type = schema::kTypeBool, .optional = true, .default_value = true})},
      {"rearm_seconds", Attr({.type = schema::kTypeInt, .optional = true, .default_value = 600})},
      {"services", Attr({.type = schema::kTypeSet,
                         .optional = true,
                         .elem = Attr({.type = schema::kTypeString}),
                         .set = schema::HashString})},
      {"condition", Attr({.type = schema::kTypeSet,
                          .optional = true,
                          .elem = ConditionBlock(),
                          .set = ResourceOstreloAlertConditionsHash})},
      {"attributes", Attr({.type = schema::kTypeList,
                           .optional = true,
                           .elem = AttributeBlock(),
                           .max_items = 1})},
  };
  return r;
}

// Joins the parts in a fixed order, each closed by a dash, and takes the checksum of the text. For
// type above, metric cpu, source web*, reset true, duration 300, threshold 90.5 and summary max it
// is "above-cpu-web*-true-300-90.500000-max-". Changing the order, a separator or a number format
// changes the codes, and conditions in existing states would then show up as removed and added
// again.
int64_t ResourceOstreloAlertConditionsHash(const base::Value& condition) {
  // Static, so that the reference below has an object to bind to when the value is not a map. Such
  // a value hashes as "--".
  static const base::ValueMap kEmpty;
  const base::ValueMap& m = condition.is_map() ? condition.AsMap() : kEmpty;
  std::string text;
  // A condition read back without its type or metric name hashes them as
  // the empty text (the read logs a warning).
  for (const char* key : {"type", "metric_name"}) {
    if (const base::Value* v = Entry(m, key)) text += AsText(*v);
    // Outside the `if`, so a missing type or metric name still leaves its dash. The keys further
    // down leave nothing when they are missing, but a present, empty source does add a dash.
    text += '-';
  }
  if (const base::Value* v = Entry(m, "source")) text += AsText(*v) + "-";
  if (const base::Value* v = Entry(m, "detect_reset")) text += AsFlag(*v) ? "true-" : "false-";
  // The configuration holds a signed number and the read an unsigned one; both pass through
  // AsInteger, so 300 gives "300-" either way.
  if (const base::Value* v = Entry(m, "duration")) {
    text += base::Format("%d-", AsInteger(*v));
  }
  // Six fixed decimals make 90 and 90.0 the same part, "90.000000-". Thresholds that differ only
  // further down, such as 0.1234561 and 0.1234562, give the same part too.
  if (const base::Value* v = Entry(m, "threshold")) {
    text += base::FormatFloatFixed(AsReal(*v), 6) + "-";
  }
  if (const base::Value* v = Entry(m, "summary_function")) text += AsText(*v) + "-";
  return schema::HashCode(text);
}

// A problem is reported through `warn` and never fails the read. Repeated ids stay in the result;
// it is the set built by the caller that holds elements by code.
std::vector<std::string> ResourceOstreloAlertServicesGather(
    const base::Value& services, const std::function<void(std::string_view)>& warn) {
  std::vector<std::string> numbers;
  // This covers a reply without the field, where the value is null.
  if (!services.is_list()) {
    warn("has no \"services\" list; taking it as empty");
    return numbers;
  }
  for (const base::Value& s : services.AsList()) {
    const base::Value* id = s.is_map() ? Entry(s.AsMap(), "id") : nullptr;
    // Numbers from a JSON reply arrive as floating point. Printing with no decimals turns 12.0
    // into "12", the same text as in the configuration, so that both hash alike.
    if (id != nullptr && id->is_float()) {
      numbers.push_back(WholeNumber(id->AsFloat()));
    } else if (id != nullptr && id->is_int()) {
      numbers.push_back(std::to_string(id->AsInt()));
    } else if (id != nullptr && id->is_string() && !id->AsString().empty()) {
      numbers.push_back(id->AsString());
    } else {
      warn("has a service without a usable \"id\"; leaving it out");
    }
  }
  return numbers;
}

// Absent conditions give an empty list without a warning, unlike an absent services list. A
// condition without type or metric name is kept, with a warning for each of the two.
base::ValueList ResourceOstreloAlertConditionsGather(
    const std::optional<std::vector<client::AlertCondition>>& conditions,
    const std::function<void(std::string_view)>& warn) {
  base::ValueList blocks;
  if (!conditions) return blocks;
  for (const client::AlertCondition& c : *conditions) {
    // The configuration gives every field, unset ones as zero values; the
    // read gives the same seven keys, so that the code is the configured
    // one whatever the service leaves out.
    base::ValueMap block;
    if (!c.Type) warn("has a condition without \"type\"; hashing it as the empty text");
    block.emplace("type", c.Type.value_or(""));
    block.emplace("threshold", c.Threshold.value_or(0.0));
    if (!c.MetricName) {
      warn("has a condition without \"metric_name\"; hashing it as the empty text");
    }
    block.emplace("metric_name", c.MetricName.value_or(""));
    // Filling in the zero value matters because the hash goes by whether a key is present. A reply
    // with just type above and metric cpu hashes as "above-cpu--false-0-0.000000--", like a block
    // configured with those two; without the empty source one dash would be gone and the plan
    // would never settle.
    block.emplace("source", c.Source.value_or(""));
    block.emplace("detect_reset", c.DetectReset.value_or(false));
    block.emplace("duration", base::Value::Unsigned(c.Duration.value_or(0)));
    block.emplace("summary_function", c.SummaryFunction.value_or(""));
    blocks.emplace_back(std::move(block));
  }
  return blocks;
}

// Builds the request, sends it, stores the ID, waits until the alert can be read and then fills
// the state through the read. An error before SetId leaves no instance behind; one after it leaves
// an instance with an ID.
base::Status ResourceOstreloAlertCreate(schema::ResourceData* d, const schema::Meta& meta) {
  VD_ASSIGN_OR_RETURN(const ProviderMeta* m, MetaOf(meta));
  const client::Client& c = m->client();
  const std::string name = AsText(d->Get("name"));

  client::Alert alert;
  alert.Name = name;
  if (auto [v, ok] = d->GetOk("description"); ok) alert.Description = AsText(v);
  // Taken without an ok check, so that a configured false is sent as well.
  alert.Active = AsFlag(d->Get("active"));
  if (auto [v, ok] = d->GetOk("rearm_seconds"); ok) {
    alert.RearmSeconds = static_cast<uint64_t>(AsInteger(v));
  }
  if (auto [v, ok] = d->GetOk("services"); ok) alert.Services = BuildServices(v);
  if (auto [v, ok] = d->GetOk("condition"); ok) alert.Conditions = BuildConditions(v);
  // Errors in the block return from here, before any request has gone out.
  if (auto [v, ok] = d->GetOk("attributes"); ok) {
    VD_ASSIGN_OR_RETURN(alert.Attributes, BuildAttributes(v, /*single=*/true));
  }

  base::Result<client::Alert> created = c.alerts_.Create(alert);
  if (!created.ok()) {
    return base::Status::Error(
        base::Format("Error creating Ostrelo alert %s: %s", name, created.status()));
  }
  // LogText and not a plain print, because a reply can nest services whose settings hold
  // credentials.
  m->Logf(base::LogLevel::kInfo, "Created Ostrelo alert: %s", LogText(*created));
  // Without a number there is nothing to store as the ID and nothing to look up later, so the
  // create ends as an error although the request itself succeeded.
  if (!created->ID) {
    return base::Status::Error(
        base::Format("Error creating Ostrelo alert %s: %s", name, NoNumberText()));
  }
  const uint64_t id = *created->ID;

  // The service holds the alert from here on, so the instance carries its
  // ID even when the confirmation fails: the host then keeps it (and
  // replaces it) instead of losing it, and a later apply does not make a
  // second alert beside a forgotten one.
  d->SetId(FormatNumber(id));
  // The probe hands on just the status of a lookup by number. A 404 here means the alert is not
  // visible yet; if that lasts past the deadline, its text ends up in the error below.
  base::Status wait = ConfirmCreated(*m, d, [&c, id] { return c.alerts_.Get(id).status(); });
  if (!wait.ok()) {
    return base::Status::Error(base::Format("Error creating ostrelo alert: %s", wait));
  }
  return ResourceOstreloAlertRead(d, meta);
}

// Copies the reply into the state. A scalar field that the reply lacks keeps the value the state
// already has, while services, condition and attributes are set on each read, to empty if need be,
// so that elements removed on the service also leave the state.
base::Status ResourceOstreloAlertRead(schema::ResourceData* d, const schema::Meta& meta) {
  VD_ASSIGN_OR_RETURN(const ProviderMeta* m, MetaOf(meta));
  VD_ASSIGN_OR_RETURN(const uint64_t id, ParseNumericId(d->Id()));
  m->Logf(base::LogLevel::kInfo, "Reading Ostrelo Alert: %d", id);

  base::Result<client::Alert> read = m->client().alerts_.Get(id);
  if (!read.ok()) {
    // An alert the service no longer knows is not a failure: the read succeeds and the instance
    // drops out of the state, so the next plan can create it anew.
    if (ClearIfVanished(*m, d, read.status())) return base::Status::OK();
    return base::Status::Error(
        base::Format("Error reading Ostrelo Alert %s: %s", d->Id(), read.status()));
  }
  const client::Alert& alert = *read;
  m->Logf(base::LogLevel::kInfo, "Received Ostrelo Alert: %s", LogText(alert));

  // `warn` below captures this by reference, so it has to stay in scope until both gather steps
  // are done.
  const std::string instance = d->Id();
  if (alert.Name) {
    (void)d->Set("name", base::Value(*alert.Name));
  } else {
    m->Log(base::LogLevel::kWarn, MissingFieldLine("Alert", instance, "name"));
  }
  if (alert.Description) VD_RETURN_IF_ERROR(d->Set("description", base::Value(*alert.Description)));
  if (alert.Active) VD_RETURN_IF_ERROR(d->Set("active", base::Value(*alert.Active)));
  if (alert.RearmSeconds) {
    VD_RETURN_IF_ERROR(d->Set("rearm_seconds", base::Value::Unsigned(*alert.RearmSeconds)));
  }

  auto warn = [m, &instance](std::string_view detail) {
    m->Log(base::LogLevel::kWarn, ReplyWarning("Alert", instance, detail));
  };
  base::ValueList services;
  for (std::string& s : ResourceOstreloAlertServicesGather(alert.Services, warn)) {
    services.emplace_back(std::move(s));
  }
  // The same hash function as in the schema; with another one the elements would get other keys
  // than the configured ones and show as changes.
  schema::Set service_set = schema::NewSet(schema::HashString, services);
  VD_RETURN_IF_ERROR(d->Set("services", service_set.ToValue()));

  // The codes come from the gathered blocks as they are: a field the reply
  // lacks contributes nothing to its condition's code.
  schema::Set condition_set =
      schema::NewSet(ResourceOstreloAlertConditionsHash,
                     ResourceOstreloAlertConditionsGather(alert.Conditions, warn));
  VD_RETURN_IF_ERROR(d->Set("condition", condition_set.ToValue()));

  // An alert whose runbook was removed still carries the empty attributes
  // object it was sent: that is no block (a configured block always holds a
  // runbook, see BuildAttributes).
  base::ValueList attributes;
  // For a reply with "attributes":{} the list stays empty, and setting it clears a block left in
  // the state.
  if (alert.Attributes && alert.Attributes->RunbookURL) {
    attributes.emplace_back(base::ValueMap{{"runbook_url", *alert.Attributes->RunbookURL}});
  }
  return d->Set("attributes", base::Value(std::move(attributes)));
}

// Sends a partial record: a field left unset is not in the request, and the service keeps what it
// has. A change of the description alone sends the name, the description and any conditions. The
// ID stays as it is, and the closing read refreshes the state.
base::Status ResourceOstreloAlertUpdate(schema::ResourceData* d, const schema::Meta& meta) {
  VD_ASSIGN_OR_RETURN(const ProviderMeta* m, MetaOf(meta));
  const client::Client& c = m->client();
  VD_ASSIGN_OR_RETURN(const uint64_t id, ParseNumericId(d->Id()));

  client::Alert alert;
  // Sent whether or not it changed; the other fields depend on a change or, for conditions, on
  // there being some.
  alert.Name = AsText(d->Get("name"));
  if (d->HasChange("description")) alert.Description = AsText(d->Get("description"));
  if (d->HasChange("active")) alert.Active = AsFlag(d->Get("active"));
  if (d->HasChange("rearm_seconds")) {
    alert.RearmSeconds = static_cast<uint64_t>(AsInteger(d->Get("rearm_seconds")));
  }
  if (d->HasChange("services")) alert.Services = BuildServices(d->Get("services"));
  // The service replaces the conditions with what the update carries, so
  // they are always sent; removing the last one sends [], which clears them.
  std::vector<client::AlertCondition> conditions = BuildConditions(d->Get("condition"));
  // Three cases: conditions present are sent, none left after a change sends [], and none before
  // or after sends no field at all.
  if (!conditions.empty() || d->HasChange("condition")) alert.Conditions = std::move(conditions);
  if (d->HasChange("attributes")) {
    VD_ASSIGN_OR_RETURN(alert.Attributes, BuildAttributes(d->Get("attributes"), /*single=*/false));
    // A removed block sends {}, which clears the runbook.
    if (!alert.Attributes) alert.Attributes = client::AlertAttributes();
  }

  // Logged before the call, so the log shows the request even if it fails.
  m->Logf(base::LogLevel::kInfo, "Updating Ostrelo alert: %s", LogText(alert));
  base::Status updated = c.alerts_.Update(id, alert);
  if (!updated.ok()) {
    return base::Status::Error(base::Format("Error updating Ostrelo alert: %s", updated));
  }
  m->Logf(base::LogLevel::kInfo, "Updated Ostrelo alert %d", id);

  // Unlike the probes of create and delete, this one hands over the alert it read and not just a
  // status, since an alert that can be read may still hold the old values.
  base::Status wait = ConfirmUpdated(*m, [m, &c, id] {
    m->Logf(base::LogLevel::kDebug, "Checking if Ostrelo Alert %d was updated yet", id);
    base::Result<client::Alert> read = c.alerts_.Get(id);
    if (!read.ok()) return UpdateCheck{read.status(), false, {}};
    return UpdateCheck{base::Status::OK(), true, std::move(*read)};
  });
  if (!wait.ok()) {
    return base::Status::Error(base::Format("Failed updating Ostrelo Alert %d: %s", id, wait));
  }
  return ResourceOstreloAlertRead(d, meta);
}

// A 404 from the delete call itself is an error; the wait below is not reached then. The ID is not
// cleared here: the returned OK is what tells the caller that the instance is gone.
base::Status ResourceOstreloAlertDelete(schema::ResourceData* d, const schema::Meta& meta) {
  VD_ASSIGN_OR_RETURN(const ProviderMeta* m, MetaOf(meta));
  const client::Client& c = m->client();
  VD_ASSIGN_OR_RETURN(const uint64_t id, ParseNumericId(d->Id()));

  m->Logf(base::LogLevel::kInfo, "Deleting Alert: %d", id);
  base::Status deleted = c.alerts_.Delete(id);
  if (!deleted.ok()) {
    return base::Status::Error(base::Format("Error deleting Alert: %s", deleted));
  }
  // Here a lookup that succeeds is the bad case, as it means the alert is still there. The last
  // argument is the message given when that does not change in time.
  base::Status wait = ConfirmDeleted(
      *m, [&c, id] { return c.alerts_.Get(id).status(); }, "alert still exists");
  if (!wait.ok()) {
    return base::Status::Error(base::Format("Error deleting ostrelo alert: %s", wait));
  }
  return base::Status::OK();
}

}  // namespace ostrelo
