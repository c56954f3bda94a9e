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
  rule->Schema = {{"proto", S({.Type = schema::kTypeString, .Required = true})},
                  {"port", S({.Type = schema::kTypeInt, .Optional = true})}};
  const auto port = S({.Type = schema::kTypeInt});

  auto r = std::make_shared<schema::Resource>();
  r->Schema = {
      {"name", S({.Type = schema::kTypeString, .Required = true, .ForceNew = true})},
      {"size", S({.Type = schema::kTypeInt, .Optional = true, .Default = base::Value(1)})},
      {"ratio", S({.Type = schema::kTypeFloat, .Optional = true})},
      {"enabled", S({.Type = schema::kTypeBool, .Optional = true})},
      {"tags", S({.Type = schema::kTypeMap, .Optional = true})},
      {"ports", S({.Type = schema::kTypeSet, .Optional = true, .Elem = port})},
      {"rule", S({.Type = schema::kTypeList, .Optional = true, .Elem = rule, .MaxItems = 2})},
      {"url", S({.Type = schema::kTypeString, .Computed = true})},
  };
  r->Create = Create;
  r->Read = Read;
  r->Update = Nothing;
  r->Delete = Nothing;
  r->Timeouts = schema::ResourceTimeout{.Create = std::chrono::minutes(5),
                                        .Default = std::chrono::minutes(20)};
  return r;
}

}  // namespace

std::shared_ptr<schema::Provider> NewTestProvider() {
  auto p = std::make_shared<schema::Provider>();
  p->Schema = {
      {"endpoint",
       S({.Type = schema::kTypeString, .Optional = true, .Default = base::Value("local")})}};
  p->ResourcesMap = {{kThingType, Thing()}};
  p->ConfigureFunc = [](ResourceData* d) -> base::Result<Meta> {
    return Meta(d->Get("endpoint").AsString());
  };
  return p;
}

}  // namespace schema_e2e
