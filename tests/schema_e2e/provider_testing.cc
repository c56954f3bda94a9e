/*
 * Builds a provider with one setting and one resource type whose callbacks need no backend. The
 * configure callback wraps the endpoint in Meta as a std::string, and Create casts it back to
 * build the url, so both must agree on that type. The callbacks share nothing else, so two
 * instances configured alike give equal answers, whichever process they run in.
 */
#include "provider_testing.h"

#include <string>

#include "toolkit/schema/resource_data.h"
#include "toolkit/schema/serialize.h"

namespace schema_e2e {
namespace {

using schema::Meta;
using schema::ResourceData;
using schema::Schema;

std::shared_ptr<const Schema> S(Schema s) { return std::make_shared<const Schema>(std::move(s)); }

base::Status Create(ResourceData* d, const Meta& meta) {
  const std::string name = d->Get("name").AsString();
  d->SetId("thing-" + name);
  const std::string endpoint = meta.has_value() ? std::any_cast<std::string>(meta) : "none";
  return d->Set("url", "https://" + endpoint + "/" + name);
}

base::Status Read(ResourceData* d, const Meta&) {
  if (d->Get("name").AsString() == "gone") d->SetId("");
  return base::Status::OK();
}

base::Status Nothing(ResourceData*, const Meta&) { return base::Status::OK(); }

std::shared_ptr<const schema::Resource> Thing() {
  auto rule = std::make_shared<schema::Resource>();
  // A Resource as elem makes each list item a block with its own attributes, while a Schema, as
  // for ports, makes each item a plain value.
  rule->schema = {{"proto", S({.type = schema::kTypeString, .required = true})},
                  {"port", S({.type = schema::kTypeInt, .optional = true})}};
  const auto port = S({.type = schema::kTypeInt});

  auto r = std::make_shared<schema::Resource>();
  r->schema = {
      {"name", S({.type = schema::kTypeString, .required = true, .force_new = true})},
      {"size", S({.type = schema::kTypeInt, .optional = true, .default_value = base::Value(1)})},
      {"ratio", S({.type = schema::kTypeFloat, .optional = true})},
      {"enabled", S({.type = schema::kTypeBool, .optional = true})},
      {"tags", S({.type = schema::kTypeMap, .optional = true})},
      {"ports", S({.type = schema::kTypeSet, .optional = true, .elem = port})},
      {"rule", S({.type = schema::kTypeList, .optional = true, .elem = rule, .max_items = 2})},
      {"url", S({.type = schema::kTypeString, .computed = true})},
  };
  r->create_func = Create;
  r->read_func = Read;
  r->update_func = Nothing;
  r->delete_func = Nothing;
  // A timeouts block in the configuration can replace these values.
  r->timeouts = schema::ResourceTimeout{.create_timeout = std::chrono::minutes(5),
                                        .default_timeout = std::chrono::minutes(20)};
  return r;
}

}  // namespace

std::shared_ptr<schema::Provider> NewTestProvider() {
  auto p = std::make_shared<schema::Provider>();
  p->schema_ = {
      {"endpoint",
       S({.type = schema::kTypeString, .optional = true, .default_value = base::Value("local")})}};
  p->resources_map_ = {{kThingType, Thing()}};
  p->configure_func_ = [](ResourceData* d) -> base::Result<Meta> {
    return Meta(d->Get("endpoint").AsString());
  };
  return p;
}

}  // namespace schema_e2e
