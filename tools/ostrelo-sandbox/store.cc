/*
 * Keeps the sandbox's objects in memory and answers each call with a status and a JSON body,
 * imitating a service whose writes show up late. Each object sits in an Entry whose `current` is
 * the newest state: lists and writes work on that, while single-object gets go through Read, which
 * counts down the delayed reads. A write filters and checks its body first and changes the tables
 * only when every check has passed. Snapshot and Restore carry the live state to and from the data
 * file. Nothing here locks, and even a get changes counters, so callers must run calls one at a
 * time.
 */
#include "store.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "fields.h"

namespace sandbox {
namespace {
// Filters the list calls: substring match on `key`, name order, paging.
Json Page(std::vector<Json> items, const ListQuery& q, const char* key, size_t total,
          const char* list_key) {
  // `total` was counted by the caller before this filter and `found` is counted after it. The
  // match is case-sensitive, and an item without a string under `key` drops out once a name is
  // asked for.
  if (!q.name.empty()) {
    std::erase_if(items, [&](const Json& o) {
      auto it = o.find(key);
      return it == o.end() || !it->is_string() ||
             it->get_ref<const std::string&>().find(q.name) == std::string::npos;
    });
  }
  // Reverses before paging, so the first page of a descending list starts at the end of the names.
  // Any other sort value leaves the order as it came.
  if (q.sort == "desc") std::reverse(items.begin(), items.end());
  const size_t found = items.size();
  // Clamping keeps an offset past the end from indexing out of range: with 3 found, offset 5 gives
  // from = to = 3 and an empty page, while offset 2 with length 2 gives from = 2, to = 3 and one
  // item.
  const size_t from = std::min<uint64_t>(q.offset, found);
  const size_t to = std::min<uint64_t>(from + q.length, found);
  Json page = Json::array();
  for (size_t i = from; i < to; ++i) page.push_back(std::move(items[i]));
  Json out;
  // "length" is the number of items returned, not the length asked for; "offset" is echoed as
  // asked, even past the end.
  out["query"] = {{"found", found}, {"length", to - from}, {"offset", q.offset}, {"total", total}};
  out[list_key] = std::move(page);
  return out;
}

Reply NotFound() { return RequestError(404, "Not Found"); }
Reply NoContent() { return Reply{204, std::nullopt}; }

}  // namespace

// Blames one field: "name" and "can't be blank" give 400 with {"errors":{"params":{"name":["can't
// be blank"]}}}.
Reply ParamError(std::string_view key, std::string_view message) {
  Json body;
  body["errors"]["params"][std::string(key)] = Json::array({std::string(message)});
  return Reply{400, std::move(body)};
}

// Blames the request as a whole: 404 and "Not Found" give {"errors":{"request":["Not Found"]}}.
Reply RequestError(int status, std::string_view message) {
  Json body;
  body["errors"]["request"] = Json::array({std::string(message)});
  return Reply{status, std::move(body)};
}

// ---------------------------------------------------------------------------
// Visibility

Store::Entry Store::NewEntry(Json object) const {
  Entry e;
  e.current = std::move(object);
  e.hidden_reads = delays_.create_reads;
  return e;
}

// `e.current` must still hold the old state on entry, since that is what gets saved as stale. Each
// update restarts the count: with update_reads = 2 and quick updates from A to B to C, the next
// two reads give A and the third gives C, so B is not seen by a get.
void Store::MarkUpdated(Entry& e, Json next) const {
  if (delays_.update_reads > 0) {
    // A second update while the first is still invisible keeps showing the
    // oldest fields, like a replica that has not caught up yet.
    if (!e.stale || e.stale_reads == 0) e.stale = e.current;
    e.stale_reads = delays_.update_reads;
  }
  e.current = std::move(next);
}

// Leaves the entry in its table so that Read can go on showing the last fields for a while; Live
// treats it as gone at once. Callers come here only with a delete delay set and otherwise erase
// the entry. Dropping `stale` makes those late reads show the newest fields.
void Store::MarkDeleted(Entry& e) const {
  e.deleted = true;
  e.ghost_reads = delays_.delete_reads;
  e.stale.reset();
}

// The read behind the single-object gets, and the one place where the delay counters go down. The
// result points into the table, or is null when the object must look absent, so callers copy it
// into their reply straight away.
template <class K>
const Json* Store::Read(Table<K>& table, const K& key) {
  auto it = table.find(key);
  if (it == table.end()) return nullptr;
  Entry& e = it->second;
  // Checked before the other counters, so a deletion takes over from any create or update delay
  // still running.
  if (e.deleted) {
    if (e.ghost_reads > 0) {
      --e.ghost_reads;
      return &e.current;
    }
    // The late reads are used up, so this read drops the entry for good. With delete_reads = 1 the
    // first get after the delete still shows the object and the second one erases it. `e` and `it`
    // are dead after this line.
    table.erase(it);
    return nullptr;
  }
  // Hidden reads run out before stale ones start. With both delays at 1, an object created and
  // then updated before any get reads as absent, then with its old fields, then with its new ones.
  if (e.hidden_reads > 0) {
    --e.hidden_reads;
    return nullptr;
  }
  if (e.stale && e.stale_reads > 0) {
    --e.stale_reads;
    return &*e.stale;
  }
  // No stale reads are left, so the old copy is freed and the next update starts from a fresh one.
  e.stale.reset();
  return &e.current;
}

// The lookup for writes: it counts nothing down and ignores hidden and stale reads, so an object
// can be changed or deleted before a get shows it. A deleted entry that Read may still show counts
// as absent, so a second delete gives 404.
template <class K>
Store::Entry* Store::Live(Table<K>& table, const K& key) {
  auto it = table.find(key);
  if (it == table.end() || it->second.deleted) return nullptr;
  return &it->second;
}

// The same rule for const callers, which check a parent space or look up an alert's services
// without using up a delayed read.
template <class K>
const Store::Entry* Store::Live(const Table<K>& table, const K& key) {
  auto it = table.find(key);
  if (it == table.end() || it->second.deleted) return nullptr;
  return &it->second;
}

// ---------------------------------------------------------------------------
// Spaces and charts

Reply Store::ListSpaces(const ListQuery& q) const {
  std::vector<Json> items;
  for (const auto& [id, e] : spaces_) {
    if (!e.deleted) items.push_back(e.current);
  }
  // Spaces of the same name keep their number order, so that paging through
  // them sees each exactly once.
  std::stable_sort(items.begin(), items.end(),
                   [](const Json& a, const Json& b) { return a["name"] < b["name"]; });
  // Taken before Page applies the name filter, so it counts every live space.
  const size_t total = items.size();
  return Reply{200, Page(std::move(items), q, "name", total, "spaces")};
}

Reply Store::CreateSpace(const Json& body) {
  Json fields;
  if (auto p = Filter(body, kSpaceFields, &fields, "")) return ProblemReply(*p);
  if (!NonEmptyString(fields, "name")) return ParamError("name", "can't be blank");
  // The number is read here and the counter moves on only when the entry is stored, so the table
  // key and "id" agree. A refused body returns earlier and uses up no number.
  Json space = {{"id", next_space_}, {"name", fields["name"]}};
  spaces_[next_space_++] = NewEntry(space);
  return Reply{201, std::move(space)};
}

Reply Store::GetSpace(uint64_t id) {
  const Json* s = Read(spaces_, id);
  if (!s) return NotFound();
  return Reply{200, *s};
}

Reply Store::UpdateSpace(uint64_t id, const Json& body) {
  Entry* e = Live(spaces_, id);
  if (!e) return NotFound();
  Json fields;
  if (auto p = Filter(body, kSpaceFields, &fields, "")) return ProblemReply(*p);
  if (auto p = RequireIfGiven(fields, "name")) return ProblemReply(*p);
  // Merges into a copy, because MarkUpdated still needs the old fields in `e->current`.
  Json next = e->current;
  Merge(next, fields);
  MarkUpdated(*e, std::move(next));
  return NoContent();
}

Reply Store::DeleteSpace(uint64_t id) {
  Entry* e = Live(spaces_, id);
  if (!e) return NotFound();
  // The charts go at once, without late reads, even when the space itself stays readable for a
  // while. `e` stays valid, as it points into another table.
  std::erase_if(charts_, [id](const auto& kv) { return kv.second.parent == id; });
  if (delays_.delete_reads > 0) {
    MarkDeleted(*e);
  } else {
    spaces_.erase(id);
  }
  return NoContent();
}

Reply Store::ListCharts(uint64_t space_id) const {
  // A deleted space gives 404 even while gets still show it; a live one without charts gives an
  // empty array. The answer is a bare array, with no paging or "query" part.
  if (!Live(spaces_, space_id)) return NotFound();
  Json list = Json::array();
  for (const auto& [id, e] : charts_) {
    if (!e.deleted && e.parent == space_id) list.push_back(e.current);
  }
  return Reply{200, std::move(list)};
}

Reply Store::CreateChart(uint64_t space_id, const Json& body) {
  if (!Live(spaces_, space_id)) return NotFound();
  Json fields;
  if (auto p = Filter(body, kChartFields, &fields, "")) return ProblemReply(*p);
  if (!NonEmptyString(fields, "name")) return ParamError("name", "can't be blank");
  // Defaults go in before CheckChart, so the check sees the chart as it will be stored.
  if (!fields.contains("type")) fields["type"] = "line";
  if (!fields.contains("streams")) fields["streams"] = Json::array();
  if (auto p = CheckChart(fields)) return ProblemReply(*p);
  fields["id"] = next_chart_;
  Entry e = NewEntry(fields);
  // The owning space is kept beside the JSON and not in it, so replies do not carry it and
  // Snapshot has to write it separately.
  e.parent = space_id;
  charts_[next_chart_++] = std::move(e);
  return Reply{201, std::move(fields)};
}

Reply Store::GetChart(uint64_t space_id, uint64_t chart_id) {
  // The owner is checked before Read, so asking through the wrong space does not use up one of the
  // chart's delayed reads. Read may erase the entry, so `it` must not be used after that call.
  auto it = charts_.find(chart_id);
  if (it == charts_.end() || it->second.parent != space_id) return NotFound();
  const Json* c = Read(charts_, chart_id);
  if (!c) return NotFound();
  return Reply{200, *c};
}

Reply Store::UpdateChart(uint64_t space_id, uint64_t chart_id, const Json& body) {
  Entry* e = Live(charts_, chart_id);
  if (!e || e->parent != space_id) return NotFound();
  Json fields;
  if (auto p = Filter(body, kChartFields, &fields, "")) return ProblemReply(*p);
  if (auto p = RequireIfGiven(fields, "name")) return ProblemReply(*p);
  if (auto p = CheckChart(fields)) return ProblemReply(*p);
  Json next = e->current;
  Merge(next, fields);
  // A chart's bounds are the keys an update clears with null; any other
  // null counts as not sent.
  for (const char* bound : {"min", "max"}) {
    if (body.is_object() && body.contains(bound) && body[bound].is_null()) next.erase(bound);
  }
  MarkUpdated(*e, std::move(next));
  return NoContent();
}

Reply Store::DeleteChart(uint64_t space_id, uint64_t chart_id) {
  Entry* e = Live(charts_, chart_id);
  if (!e || e->parent != space_id) return NotFound();
  if (delays_.delete_reads > 0) {
    MarkDeleted(*e);
  } else {
    charts_.erase(chart_id);
  }
  return NoContent();
}

// ---------------------------------------------------------------------------
// Metrics

Reply Store::ListMetrics(const ListQuery& q) const {
  std::vector<Json> items;
  for (const auto& [name, e] : metrics_) {
    if (!e.deleted) items.push_back(e.current);
  }
  const size_t total = items.size();
  return Reply{200, Page(std::move(items), q, "name", total, "metrics")};
}

Reply Store::GetMetric(const std::string& name) {
  const Json* m = Read(metrics_, name);
  if (!m) return NotFound();
  return Reply{200, *m};
}

// Creates or updates, depending on whether a live metric has this name: 201 with the object for a
// new one, 204 without a body for a change.
Reply Store::PutMetric(const std::string& name, const Json& body, std::string_view user_agent) {
  if (!ValidMetricName(name)) return ParamError("name", "is invalid");
  Json fields;
  if (auto p = Filter(body, kMetricFields, &fields, "")) return ProblemReply(*p);
  fields.erase("name");  // the path names the metric
  if (Entry* e = Live(metrics_, name)) {
    Json next = e->current;
    // An update that sends attributes without created_by_ua gets the stored value copied in, so
    // the creator's mark outlives it. A value given in the body wins.
    if (fields.contains("attributes") && next.contains("attributes") &&
        !fields["attributes"].contains("created_by_ua") &&
        next["attributes"].contains("created_by_ua")) {
      fields["attributes"]["created_by_ua"] = next["attributes"]["created_by_ua"];
    }
    Merge(next, fields);
    // Checks the merged metric and not the body alone, since a partial update may leave out fields
    // that are already stored. A failure returns before the entry is touched.
    if (auto p = CheckMetricType(next)) return ProblemReply(*p);
    MarkUpdated(*e, std::move(next));
    return NoContent();
  }
  if (!NonEmptyString(fields, "type")) return ParamError("type", "can't be blank");
  if (auto p = CheckMetricType(fields)) return ProblemReply(*p);
  // The caller's user agent is recorded only when the body has attributes without that key; a body
  // with no attributes gets none added.
  if (fields.contains("attributes") && !fields["attributes"].contains("created_by_ua") &&
      !user_agent.empty()) {
    fields["attributes"]["created_by_ua"] = std::string(user_agent);
  }
  fields["name"] = name;
  // This may overwrite a deleted entry that gets were still showing, which ends its late reads and
  // starts the create delay for the new metric.
  metrics_[name] = NewEntry(fields);
  return Reply{201, std::move(fields)};
}

Reply Store::DeleteMetric(const std::string& name) {
  Entry* e = Live(metrics_, name);
  if (!e) return NotFound();
  if (delays_.delete_reads > 0) {
    MarkDeleted(*e);
  } else {
    metrics_.erase(name);
  }
  return NoContent();
}

// ---------------------------------------------------------------------------
// Alerts

Json Store::AlertView(const Json& stored) const {
  // A stored alert holds service numbers, while replies show whole service objects, built anew for
  // each reply so they follow later changes to a service. Numbers of deleted services are skipped:
  // with stored [1,2] and service 2 deleted, only service 1 is shown.
  Json view = stored;
  Json services = Json::array();
  for (const Json& n : stored["services"]) {
    if (const Entry* s = Live(services_, n.get<uint64_t>())) services.push_back(s->current);
  }
  view["services"] = std::move(services);
  return view;
}

Reply Store::ListAlerts(const ListQuery& q) const {
  std::vector<Json> items;
  for (const auto& [id, e] : alerts_) {
    if (!e.deleted) items.push_back(AlertView(e.current));
  }
  const size_t total = items.size();
  return Reply{200, Page(std::move(items), q, "name", total, "alerts")};
}

Reply Store::CreateAlert(const Json& body) {
  Json fields;
  if (auto p = Filter(body, kAlertFields, &fields, "")) return ProblemReply(*p);
  if (!NonEmptyString(fields, "name")) return ParamError("name", "can't be blank");
  if (auto p = CheckConditions(fields)) return ProblemReply(*p);
  if (!fields.contains("conditions")) fields["conditions"] = Json::array();
  // Filled in even when empty, because both the loop below and AlertView read the list.
  if (!fields.contains("services")) fields["services"] = Json::array();
  // Refuses unknown numbers before anything is stored; a missing service 7 is reported as "service
  // 7 does not exist" under "services".
  for (const Json& n : fields["services"]) {
    if (!Live(services_, n.get<uint64_t>())) {
      return ParamError("services", "service " + n.dump() + " does not exist");
    }
  }
  if (!fields.contains("active")) fields["active"] = true;
  if (!fields.contains("rearm_seconds")) fields["rearm_seconds"] = 600;
  fields["id"] = next_alert_;
  // The entry keeps the plain numbers; only the reply is expanded.
  alerts_[next_alert_++] = NewEntry(fields);
  return Reply{201, AlertView(fields)};
}

Reply Store::GetAlert(uint64_t id) {
  const Json* a = Read(alerts_, id);
  if (!a) return NotFound();
  // During an update delay the alert's own fields may be old ones, but its services are shown in
  // their newest state.
  return Reply{200, AlertView(*a)};
}

Reply Store::UpdateAlert(uint64_t id, const Json& body) {
  Entry* e = Live(alerts_, id);
  if (!e) return NotFound();
  Json fields;
  if (auto p = Filter(body, kAlertFields, &fields, "")) return ProblemReply(*p);
  if (auto p = RequireIfGiven(fields, "name")) return ProblemReply(*p);
  if (auto p = CheckConditions(fields)) return ProblemReply(*p);
  // Only a list sent in this update is checked, so an alert whose stored list names a service
  // deleted since can still have its other fields changed.
  if (fields.contains("services")) {
    for (const Json& n : fields["services"]) {
      if (!Live(services_, n.get<uint64_t>())) {
        return ParamError("services", "service " + n.dump() + " does not exist");
      }
    }
  }
  Json next = e->current;
  Merge(next, fields);
  MarkUpdated(*e, std::move(next));
  return NoContent();
}

Reply Store::DeleteAlert(uint64_t id) {
  Entry* e = Live(alerts_, id);
  if (!e) return NotFound();
  if (delays_.delete_reads > 0) {
    MarkDeleted(*e);
  } else {
    alerts_.erase(id);
  }
  return NoContent();
}

// ---------------------------------------------------------------------------
// Notification services

Reply Store::ListServices(const ListQuery& q) const {
  std::vector<Json> items;
  for (const auto& [id, e] : services_) {
    if (!e.deleted) items.push_back(e.current);
  }
  const size_t total = items.size();
  // Services are searched by "title", where the other lists use "name".
  return Reply{200, Page(std::move(items), q, "title", total, "services")};
}

Reply Store::CreateService(const Json& body) {
  Json fields;
  if (auto p = Filter(body, kServiceFields, &fields, "")) return ProblemReply(*p);
  if (!NonEmptyString(fields, "type")) return ParamError("type", "can't be blank");
  if (!NonEmptyString(fields, "title")) return ParamError("title", "can't be blank");
  fields["id"] = next_service_;
  services_[next_service_++] = NewEntry(fields);
  return Reply{201, std::move(fields)};
}

Reply Store::GetService(uint64_t id) {
  const Json* s = Read(services_, id);
  if (!s) return NotFound();
  return Reply{200, *s};
}

Reply Store::UpdateService(uint64_t id, const Json& body) {
  Entry* e = Live(services_, id);
  if (!e) return NotFound();
  Json fields;
  if (auto p = Filter(body, kServiceFields, &fields, "")) return ProblemReply(*p);
  if (auto p = RequireIfGiven(fields, "type")) return ProblemReply(*p);
  if (auto p = RequireIfGiven(fields, "title")) return ProblemReply(*p);
  Json next = e->current;
  Merge(next, fields);
  MarkUpdated(*e, std::move(next));
  return NoContent();
}

// Alerts keep the number of a deleted service and AlertView leaves it out. Numbers are not handed
// out again, so a later service does not slip into such an alert.
Reply Store::DeleteService(uint64_t id) {
  Entry* e = Live(services_, id);
  if (!e) return NotFound();
  if (delays_.delete_reads > 0) {
    MarkDeleted(*e);
  } else {
    services_.erase(id);
  }
  return NoContent();
}

// ---------------------------------------------------------------------------
// Persistence

Json Store::Snapshot() const {
  Json out;
  out["version"] = 1;
  // Saved so that the numbers of deleted objects are not given out again after a restart. Metrics
  // need no counter, as their name is the key.
  out["next"] = {{"spaces", next_space_},
                 {"charts", next_chart_},
                 {"alerts", next_alert_},
                 {"services", next_service_}};
  auto live = [](const auto& table) {
    Json list = Json::array();
    for (const auto& [key, e] : table) {
      if (!e.deleted) list.push_back(e.current);
    }
    return list;
  };
  out["spaces"] = live(spaces_);
  out["metrics"] = live(metrics_);
  out["alerts"] = live(alerts_);
  out["services"] = live(services_);
  Json charts = Json::array();
  for (const auto& [id, e] : charts_) {
    // Wraps each chart with its owner, as in {"space_id":1,"chart":{"id":4}} plus the chart's
    // other fields, since the chart's JSON does not name its space.
    if (!e.deleted) charts.push_back({{"space_id", e.parent}, {"chart", e.current}});
  }
  out["charts"] = std::move(charts);
  return out;
}

void Store::Clear() {
  spaces_.clear();
  charts_.clear();
  metrics_.clear();
  alerts_.clear();
  services_.clear();
  // Numbering starts over too, so the first object created after a clear is number 1 again.
  next_space_ = next_chart_ = next_alert_ = next_service_ = 1;
}

// Replaces the whole content with the snapshot. Where a check fails, `fail` empties the store
// again and sets `error`, so a false return leaves no half-loaded data.
bool Store::Restore(const Json& snapshot, std::string* error) {
  Clear();
  auto fail = [&](const std::string& why) {
    Clear();
    *error = why;
    return false;
  };
  if (!snapshot.is_object() || snapshot.value("version", 0) != 1) {
    return fail("not a sandbox data file of version 1");
  }
  const Json& next = snapshot.contains("next") ? snapshot["next"] : Json();
  for (const char* k : {"spaces", "charts", "alerts", "services"}) {
    if (!next.is_object() || !next.contains(k) || !IsUint(next[k])) {
      return fail(std::string("next.") + k + " must be a whole number");
    }
  }
  next_space_ = next["spaces"].get<uint64_t>();
  next_chart_ = next["charts"].get<uint64_t>();
  next_alert_ = next["alerts"].get<uint64_t>();
  next_service_ = next["services"].get<uint64_t>();
  auto list = [&](const char* k) -> const Json* {
    auto it = snapshot.find(k);
    return (it != snapshot.end() && it->is_array()) ? &*it : nullptr;
  };
  // Loads one list of objects keyed by number; false when the list is absent or any item in it is
  // unusable. If a number occurs twice, the later item replaces the earlier one.
  auto numbered = [&](const char* k, const std::vector<FieldSpec>& spec, Table<uint64_t>& table,
                      uint64_t next_id) -> bool {
    const Json* items = list(k);
    if (!items) return false;
    for (const Json& item : *items) {
      Json fields;
      if (!item.is_object() || !item.contains("id") || !IsUint(item["id"])) return false;
      if (Filter(item, spec, &fields, "")) return false;
      const uint64_t id = item["id"].get<uint64_t>();
      // A number at or above the counter would be handed out again by a later create, which would
      // overwrite this object. With a counter of 5, number 4 is accepted and 5 is refused.
      if (id >= next_id) return false;
      fields["id"] = id;
      // Does not go through NewEntry, so loaded objects get no create delay.
      table[id].current = std::move(fields);
    }
    return true;
  };
  if (!numbered("spaces", kSpaceFields, spaces_, next_space_)) return fail("bad spaces");
  if (!numbered("alerts", kAlertFields, alerts_, next_alert_)) return fail("bad alerts");
  if (!numbered("services", kServiceFields, services_, next_service_)) {
    return fail("bad services");
  }
  const Json* metrics = list("metrics");
  if (!metrics) return fail("bad metrics");
  for (const Json& m : *metrics) {
    Json fields;
    // The order matters: Filter must fill `fields` before the name is looked up in it, and the
    // name must be there before it is validated.
    if (!m.is_object() || Filter(m, kMetricFields, &fields, "") || !fields.contains("name") ||
        !ValidMetricName(fields["name"].get<std::string>())) {
      return fail("bad metrics");
    }
    const std::string name = fields["name"].get<std::string>();
    metrics_[name].current = std::move(fields);
  }
  const Json* charts = list("charts");
  if (!charts) return fail("bad charts");
  for (const Json& c : *charts) {
    if (!c.is_object() || !c.contains("space_id") || !IsUint(c["space_id"]) ||
        !c.contains("chart") || !c["chart"].contains("id") || !IsUint(c["chart"]["id"])) {
      return fail("bad charts");
    }
    Json fields;
    if (Filter(c["chart"], kChartFields, &fields, "")) return fail("bad charts");
    const uint64_t id = c["chart"]["id"].get<uint64_t>();
    // The same rule as for the other numbered objects; charts are loaded apart from them because
    // of the wrapper that holds the owner.
    if (id >= next_chart_) return fail("bad charts");
    fields["id"] = id;
    Entry& e = charts_[id];
    e.current = std::move(fields);
    e.parent = c["space_id"].get<uint64_t>();
  }
  return true;
}

}  // namespace sandbox
