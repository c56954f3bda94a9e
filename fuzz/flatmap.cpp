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
using schema::schemaMap;

std::shared_ptr<const Schema> S(Schema s) { return std::make_shared<const Schema>(std::move(s)); }

std::shared_ptr<const schema::Resource> Block(schemaMap fields) {
  auto r = std::make_shared<schema::Resource>();
  r->Schema = std::move(fields);
  return r;
}

const schemaMap& ResourceSchema() {
  static const schemaMap* m = [] {
    auto text_elem = S({.Type = schema::TypeString});
    auto stream = Block({
        {"metric", S({.Type = schema::TypeString, .Required = true})},
        {"source", S({.Type = schema::TypeString, .Optional = true, .Default = "*"})},
        {"color", S({.Type = schema::TypeString, .Optional = true})},
        {"min", S({.Type = schema::TypeFloat, .Optional = true})},
        {"transform", S({.Type = schema::TypeBool, .Optional = true})},
    });
    auto condition = Block({
        {"type", S({.Type = schema::TypeString, .Required = true})},
        {"metric_name", S({.Type = schema::TypeString, .Required = true})},
        {"threshold", S({.Type = schema::TypeFloat, .Optional = true})},
        {"duration", S({.Type = schema::TypeInt, .Optional = true})},
        {"sources", S({.Type = schema::TypeSet,
                       .Optional = true,
                       .Elem = text_elem,
                       .Set = schema::HashString})},
    });
    return new schemaMap{
        {"name", S({.Type = schema::TypeString, .Required = true})},
        {"type", S({.Type = schema::TypeString, .Optional = true, .Default = "line"})},
        {"min", S({.Type = schema::TypeFloat, .Optional = true})},
        {"rearm_seconds", S({.Type = schema::TypeInt, .Optional = true, .Default = 600})},
        {"active", S({.Type = schema::TypeBool, .Optional = true, .Default = true})},
        {"version", S({.Type = schema::TypeInt, .Computed = true})},
        {"tags", S({.Type = schema::TypeMap, .Optional = true, .Elem = text_elem})},
        {"limits",
         S({.Type = schema::TypeMap, .Optional = true, .Elem = S({.Type = schema::TypeInt})})},
        {"services", S({.Type = schema::TypeSet,
                        .Optional = true,
                        .Elem = text_elem,
                        .Set = schema::HashString})},
        {"stream", S({.Type = schema::TypeList, .Optional = true, .Elem = stream})},
        {"condition", S({.Type = schema::TypeSet, .Required = true, .Elem = condition})},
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
