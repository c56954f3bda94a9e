// ostrelo_service: a notification service (a type, a title and free-form
// settings) that alerts notify. The instance ID is the service's number in
// decimal. The settings are kept in state in their normalised JSON form and
// are never written to a log line.
#include "ostrelo/resource_service.h"

#include <map>
#include <memory>
#include <string>

#include "base/format.h"
#include "ostrelo/attrs.h"
#include "ostrelo/confirm.h"
#include "ostrelo/ids.h"
#include "ostrelo/import.h"
#include "ostrelo/meta.h"
#include "ostrelo/redact.h"
#include "ostrelo/settings.h"
#include "ostrelo/texts.h"

namespace ostrelo {
namespace {

// The settings of a request from the attribute's (normalised) text. Text
// that is not JSON is told by the parser's own message: decoding the
// normalised error text would only point at its first letter.
base::Result<SettingsMap> ExpandSettings(const base::Value& text) {
  const std::string normalised = NormalizeJSON(text);
  if (normalised.starts_with(kSettingsParseError)) {
    return base::Status::Error(
        base::Format("Error expanding Ostrelo service settings: %s", normalised));
  }
  base::Result<SettingsMap> settings = ResourceOstreloServicesExpandSettings(normalised);
  if (!settings.ok()) {
    return base::Status::Error(
        base::Format("Error expanding Ostrelo service settings: %s", settings.status()));
  }
  return settings;
}

// Copies a service reply into the instance. Setting these attributes cannot
// fail for values of their own kinds, so errors are not checked; a reply
// without a number, type or title keeps what the instance holds.
void ResourceOstreloServiceReadResult(schema::ResourceData* d, const ProviderMeta& m,
                                      const client::Service& service) {
  if (service.ID) {
    d->SetId(FormatNumber(*service.ID));
    (void)d->Set("id", base::Value::Unsigned(*service.ID));
  } else {
    m.Log(base::LogLevel::kWarn, MissingFieldLine("Service", d->Id(), "id"));
  }
  if (service.Type) {
    (void)d->Set("type", base::Value(*service.Type));
  } else {
    m.Log(base::LogLevel::kWarn, MissingFieldLine("Service", d->Id(), "type"));
  }
  if (service.Title) {
    (void)d->Set("title", base::Value(*service.Title));
  } else {
    m.Log(base::LogLevel::kWarn, MissingFieldLine("Service", d->Id(), "title"));
  }
  // The service does not keep an empty object: no settings read back are
  // the "{}" they were written as.
  const SettingsMap none = std::map<std::string, std::string>();
  base::Result<std::string> settings =
      ResourceOstreloServicesFlatten(service.Settings ? service.Settings : none);
  if (settings.ok()) (void)d->Set("settings", base::Value(*settings));
}

// Whether a read shows the expected service; settings that are absent and
// settings that are empty are the same (see above).
bool ShowsExpected(const client::Service& expected, const client::Service& read) {
  auto settings = [](const client::Service& s) {
    return s.Settings.value_or(std::map<std::string, std::string>());
  };
  return expected.ID == read.ID && expected.Type == read.Type && expected.Title == read.Title &&
         settings(expected) == settings(read);
}

// Refuses settings that the service could not hold before anything is
// planned, naming the attribute.
schema::ValidateResult ValidateSettings(const base::Value& value, const std::string& key) {
  schema::ValidateResult r;
  base::Status problem = CheckSettings(AsText(value));
  if (!problem.ok()) {
    r.errors.push_back(base::Status::Error(base::Format("%s: %s", key, problem)));
  }
  return r;
}

}  // namespace

std::shared_ptr<schema::Resource> ResourceOstreloService() {
  auto r = std::make_shared<schema::Resource>();
  r->create_func = ResourceOstreloServiceCreate;
  r->read_func = ResourceOstreloServiceRead;
  r->update_func = KeepPriorStateOnFailure(ResourceOstreloServiceUpdate);
  r->delete_func = ResourceOstreloServiceDelete;
  r->importer = ResourceOstreloServiceImporter();
  r->schema = {
      {"id", Attr({.type = schema::kTypeInt, .computed = true})},
      {"type", Attr({.type = schema::kTypeString, .required = true, .force_new = true})},
      {"title", Attr({.type = schema::kTypeString, .required = true})},
      // Settings commonly hold credentials: the host hides them in plans.
      {"settings", Attr({.type = schema::kTypeString,
                         .required = true,
                         .state_func = NormalizeJSON,
                         .validate_func = ValidateSettings,
                         .sensitive = true})},
  };
  return r;
}

base::Status ResourceOstreloServiceCreate(schema::ResourceData* d, const schema::Meta& meta) {
  VD_ASSIGN_OR_RETURN(const ProviderMeta* m, MetaOf(meta));
  const client::Client& c = m->client();

  client::Service service;
  if (auto [v, ok] = d->GetOk("type"); ok) service.Type = AsText(v);
  if (auto [v, ok] = d->GetOk("title"); ok) service.Title = AsText(v);
  if (auto [v, ok] = d->GetOk("settings"); ok) {
    VD_ASSIGN_OR_RETURN(service.Settings, ExpandSettings(v));
  }

  base::Result<client::Service> created = c.services_.Create(service);
  if (!created.ok()) {
    return base::Status::Error(
        base::Format("Error creating Ostrelo service: %s", created.status()));
  }
  if (!created->ID) {
    return base::Status::Error(base::Format("Error creating Ostrelo service: %s", NoNumberText()));
  }
  const uint64_t id = *created->ID;

  // The reply already describes the service; the wait only gives the
  // service time to show it.
  (void)ConfirmCreated(*m, d, [&c, id] { return c.services_.Get(id).status(); });

  ResourceOstreloServiceReadResult(d, *m, *created);
  return base::Status::OK();
}

base::Status ResourceOstreloServiceRead(schema::ResourceData* d, const schema::Meta& meta) {
  VD_ASSIGN_OR_RETURN(const ProviderMeta* m, MetaOf(meta));
  VD_ASSIGN_OR_RETURN(const uint64_t id, ParseNumericId(d->Id()));
  m->Logf(base::LogLevel::kInfo, "Reading Ostrelo Service: %d", id);

  base::Result<client::Service> service = m->client().services_.Get(id);
  if (!service.ok()) {
    if (ClearIfVanished(*m, d, service.status())) return base::Status::OK();
    return base::Status::Error(
        base::Format("Error reading Ostrelo Service %s: %s", d->Id(), service.status()));
  }
  m->Logf(base::LogLevel::kInfo, "Received Ostrelo Service: %s", LogText(*service));
  ResourceOstreloServiceReadResult(d, *m, *service);
  return base::Status::OK();
}

base::Status ResourceOstreloServiceUpdate(schema::ResourceData* d, const schema::Meta& meta) {
  VD_ASSIGN_OR_RETURN(const ProviderMeta* m, MetaOf(meta));
  VD_ASSIGN_OR_RETURN(const uint64_t id, ParseNumericId(d->Id()));
  const client::Client& c = m->client();

  base::Result<client::Service> current = c.services_.Get(id);
  if (!current.ok()) return current.status();
  client::Service expected = std::move(*current);

  client::Service change;
  if (d->HasChange("type")) change.Type = expected.Type = AsText(d->Get("type"));
  if (d->HasChange("title")) change.Title = expected.Title = AsText(d->Get("title"));
  if (d->HasChange("settings")) {
    VD_ASSIGN_OR_RETURN(SettingsMap settings, ExpandSettings(d->Get("settings")));
    change.Settings = settings;
    expected.Settings = std::move(settings);
  }

  m->Logf(base::LogLevel::kInfo, "Updating Ostrelo Service %d: %s", id, LogText(change));
  base::Status updated = c.services_.Update(id, change);
  if (!updated.ok()) {
    return base::Status::Error(base::Format("Error updating Ostrelo service: %s", updated));
  }
  m->Logf(base::LogLevel::kInfo, "Updated Ostrelo Service %d", id);

  base::Status wait = ConfirmUpdated(*m, [m, &c, &expected, id] {
    m->Logf(base::LogLevel::kDebug, "Checking if Ostrelo Service %d was updated yet", id);
    base::Result<client::Service> read = c.services_.Get(id);
    if (!read.ok()) return UpdateCheck{read.status(), false, {}};
    const bool match = ShowsExpected(expected, *read);
    m->Logf(base::LogLevel::kDebug, "Updated Ostrelo Service %d match: %t", id, match);
    return UpdateCheck{base::Status::OK(), match, std::move(*read)};
  });
  if (!wait.ok()) {
    return base::Status::Error(base::Format("Failed updating Ostrelo Service %d: %s", id, wait));
  }
  return ResourceOstreloServiceRead(d, meta);
}

base::Status ResourceOstreloServiceDelete(schema::ResourceData* d, const schema::Meta& meta) {
  VD_ASSIGN_OR_RETURN(const ProviderMeta* m, MetaOf(meta));
  VD_ASSIGN_OR_RETURN(const uint64_t id, ParseNumericId(d->Id()));
  const client::Client& c = m->client();

  m->Logf(base::LogLevel::kInfo, "Deleting Service: %d", id);
  base::Status deleted = c.services_.Delete(id);
  if (!deleted.ok()) {
    return base::Status::Error(base::Format("Error deleting Service: %s", deleted));
  }
  (void)ConfirmDeleted(
      *m, [&c, id] { return c.services_.Get(id).status(); }, "service still exists");
  d->SetId("");
  return base::Status::OK();
}

}  // namespace ostrelo
