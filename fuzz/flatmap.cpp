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
  r->Schema = std::move(fields);
  return r;
}

const SchemaMap& ResourceSchema() {
  static const SchemaMap* m = [] {
    auto text_elem = S({.Type = schema::kTypeString});
    auto stream = Block({
        {"metric", S({.Type = schema::kTypeString, .Required = true})},
        {"source", S({.Type = schema::kTypeString, .Optional = true, .Default = "*"})},
        {"color", S({.Type = schema::kTypeString, .Optional = true})},
        {"min", S({.Type = schema::kTypeFloat, .Optional = true})},
        {"transform", S({.Type = schema::kTypeBool, .Optional = true})},
    });
    auto condition = Block({
        {"type", S({.Type = schema::kTypeString, .Required = true})},
        {"metric_name", S({.Type = schema::kTypeString, .Required = true})},
        {"threshold", S({.Type = schema::kTypeFloat, .Optional = true})},
        {"duration", S({.Type = schema::kTypeInt, .Optional = true})},
        {"sources", S({.Type = schema::kTypeSet,
                       .Optional = true,
                       .Elem = text_elem,
                       .Set = schema::HashString})},
    });
    return new SchemaMap{
        {"name", S({.Type = schema::kTypeString, .Required = true})},
        {"type", S({.Type = schema::kTypeString, .Optional = true, .Default = "line"})},
        {"min", S({.Type = schema::kTypeFloat, .Optional = true})},
        {"rearm_seconds", S({.Type = schema::kTypeInt, .Optional = true, .Default = 600})},
        {"active", S({.Type = schema::kTypeBool, .Optional = true, .Default = true})},
        {"version", S({.Type = schema::kTypeInt, .Computed = true})},
        {"tags", S({.Type = schema::kTypeMap, .Optional = true, .Elem = text_elem})},
        {"limits",
         S({.Type = schema::kTypeMap, .Optional = true, .Elem = S({.Type = schema::kTypeInt})})},
        {"services", S({.Type = schema::kTypeSet,
                        .Optional = true,
                        .Elem = text_elem,
                        .Set = schema::HashString})},
        {"stream", S({.Type = schema::kTypeList, .Optional = true, .Elem = stream})},
        {"condition", S({.Type = schema::kTypeSet, .Required = true, .Elem = condition})},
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
