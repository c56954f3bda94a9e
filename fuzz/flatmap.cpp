// libFuzzer target for the flat attribute map: the map reader and the writer
// over arbitrary stored attribute maps, and ResourceData::State() over a
// state holding such a map (the checks are in flatmap_checks.h), for a
// schema shaped like a resource of this provider: texts with defaults,
// numbers, a flag, a computed field, text and number maps, a set of texts, a
// list of blocks and a set of blocks with a nested set. ostrelo_state runs
// the same checks on the provider's own five schemas.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "flatmap_checks.h"
#include "toolkit/schema/resource.h"
#include "toolkit/schema/schema.h"
#include "toolkit/schema/serialize.h"

namespace {

using schema::Schema;
using schema::SchemaMap;

std::shared_ptr<const Schema> S(Schema s) { return std::make_shared<const Schema>(std::move(s)); }

std::shared_ptr<const schema::Resource> Block(SchemaMap fields) {
  auto r = std::make_shared<schema::Resource>();
  r->schema = std::move(fields);
  return r;
}

const SchemaMap& ResourceSchema() {
  static const SchemaMap* m = [] {
    auto text_elem = S({.type = schema::kTypeString});
    auto stream = Block({
        {"metric", S({.type = schema::kTypeString, .required = true})},
        {"source", S({.type = schema::kTypeString, .optional = true, .default_value = "*"})},
        {"color", S({.type = schema::kTypeString, .optional = true})},
        {"min", S({.type = schema::kTypeFloat, .optional = true})},
        {"transform", S({.type = schema::kTypeBool, .optional = true})},
    });
    auto condition = Block({
        {"type", S({.type = schema::kTypeString, .required = true})},
        {"metric_name", S({.type = schema::kTypeString, .required = true})},
        {"threshold", S({.type = schema::kTypeFloat, .optional = true})},
        {"duration", S({.type = schema::kTypeInt, .optional = true})},
        {"sources", S({.type = schema::kTypeSet,
                       .optional = true,
                       .elem = text_elem,
                       .set = schema::HashString})},
    });
    return new SchemaMap{
        {"name", S({.type = schema::kTypeString, .required = true})},
        {"type", S({.type = schema::kTypeString, .optional = true, .default_value = "line"})},
        {"min", S({.type = schema::kTypeFloat, .optional = true})},
        {"rearm_seconds", S({.type = schema::kTypeInt, .optional = true, .default_value = 600})},
        {"active", S({.type = schema::kTypeBool, .optional = true, .default_value = true})},
        {"version", S({.type = schema::kTypeInt, .computed = true})},
        {"tags", S({.type = schema::kTypeMap, .optional = true, .elem = text_elem})},
        {"limits",
         S({.type = schema::kTypeMap, .optional = true, .elem = S({.type = schema::kTypeInt})})},
        {"services", S({.type = schema::kTypeSet,
                        .optional = true,
                        .elem = text_elem,
                        .set = schema::HashString})},
        {"stream", S({.type = schema::kTypeList, .optional = true, .elem = stream})},
        {"condition", S({.type = schema::kTypeSet, .required = true, .elem = condition})},
    };
  }();
  return *m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::FlatMapChecks checks(ResourceSchema());
  FuzzedDataProvider p(data, size);
  checks.Run(p);
  return 0;
}
