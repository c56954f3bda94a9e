#include <gtest/gtest.h>

#include "toolkit/schema/internal_validate.h"
#include "toolkit/schema/resource.h"
#include "toolkit/schema/schema.h"
#include "toolkit/schema/schema_testing.h"

namespace schema {
namespace {

using testing::Comp;
using testing::Opt;
using testing::R;
using testing::Req;
using testing::S;

ValidateResult NoWarnings(const base::Value&, const std::string&) { return {}; }
bool NoSuppress(const std::string&, const std::string&, const std::string&, ResourceData*) {
  return false;
}

TEST(InternalValidateTest, Rules) {
  auto text = S({.Type = kTypeString});
  auto block = R({{"inner", S(Opt(kTypeString))}, {"req", S(Req(kTypeString))}});
  struct Case {
    const char* name;
    SchemaMap m;
    const char* error;  // "" when the map is consistent
  };
  const Case cases[] = {
      {"type missing", {{"a", S({.Optional = true})}}, "a: Type must be specified"},
      {"optional and required",
       {{"a", S({.Type = kTypeString, .Optional = true, .Required = true})}},
       "a: Optional or Required must be set, not both"},
      {"required and computed",
       {{"a", S({.Type = kTypeString, .Required = true, .Computed = true})}},
       "a: Cannot be both Required and Computed"},
      {"no presence",
       {{"a", S({.Type = kTypeString})}},
       "a: One of optional, required, or computed must be set"},
      {"optional computed default",
       {{"a", S({.Type = kTypeString, .Optional = true, .Default = "x", .Computed = true})}},
       "a: Default must be nil if computed"},
      {"required default",
       {{"a", S({.Type = kTypeString, .Required = true, .Default = "x"})}},
       "a: Default cannot be set with Required"},
      {"computed when without computed",
       {{"a", S({.Type = kTypeString, .Optional = true, .ComputedWhen = {"b"}})}},
       "a: ComputedWhen can only be set with Computed"},
      {"conflicts with required",
       {{"a", S({.Type = kTypeString, .Required = true, .ConflictsWith = {"b"}})}},
       "a: ConflictsWith cannot be set with Required"},
      {"conflict unknown",
       {{"a", S({.Type = kTypeString, .Optional = true, .ConflictsWith = {"nope"}})}},
       "a: ConflictsWith references unknown attribute (nope)"},
      {"conflict only numbers",
       {{"a", S({.Type = kTypeString, .Optional = true, .ConflictsWith = {"0"}})}},
       "a: ConflictsWith cannot find target attribute (0), sm: map[string]*schema.Schema{"},
      {"conflict with required target",
       {{"a", S({.Type = kTypeString, .Optional = true, .ConflictsWith = {"b"}})},
        {"b", S(Req(kTypeString))}},
       "a: ConflictsWith cannot contain Required attribute (b)"},
      {"conflict with computed-when target",
       {{"a", S({.Type = kTypeString, .Optional = true, .ConflictsWith = {"b"}})},
        {"b", S({.Type = kTypeString, .Computed = true, .ComputedWhen = {"a"}})}},
       "a: ConflictsWith cannot contain Computed(When) attribute (b)"},
      {"conflict through a list position",
       {{"a", S({.Type = kTypeString, .Optional = true, .ConflictsWith = {"list.0"}})},
        {"list", S({.Type = kTypeList, .Optional = true, .Elem = text})}},
       ""},
      {"conflict into a block",
       {{"a", S({.Type = kTypeString, .Optional = true, .ConflictsWith = {"blk.0.inner"}})},
        {"blk",
         S({.Type = kTypeList, .Optional = true, .Elem = R({{"inner", S(Opt(kTypeString))}})})}},
       ""},
      {"conflict into a block's required attribute",
       {{"a", S({.Type = kTypeString, .Optional = true, .ConflictsWith = {"blk.req"}})},
        {"blk", S({.Type = kTypeSet, .Optional = true, .Elem = block})}},
       "a: ConflictsWith cannot contain Required attribute (blk.req)"},
      {"list without elem", {{"a", S(Opt(kTypeList))}}, "a: Elem must be set for lists"},
      {"set with default",
       {{"a", S({.Type = kTypeSet, .Optional = true, .Default = "x", .Elem = text})}},
       "a: Default is not valid for lists or sets"},
      {"list with set function",
       {{"a", S({.Type = kTypeList,
                 .Optional = true,
                 .Elem = text,
                 .Set = [](const base::Value&) -> int64_t { return 0; }})}},
       "a: Set can only be set for TypeSet"},
      {"elem schema with presence",
       {{"a", S({.Type = kTypeList, .Optional = true, .Elem = S(Opt(kTypeString))})}},
       "a: Elem must have only Type set"},
      {"block checked with the same top map",
       {{"a",
         S({.Type = kTypeList,
            .Optional = true,
            .Elem =
                R({{"x", S({.Type = kTypeString, .Optional = true, .ConflictsWith = {"a.y"}})}})})}},
       "x: ConflictsWith references unknown attribute (a.y)"},
      {"block with its own defect",
       {{"a", S({.Type = kTypeSet, .Optional = true, .Elem = R({{"x", S({.Type = kTypeString})}})})}},
       "x: One of optional, required, or computed must be set"},
      {"max items on a map",
       {{"a", S({.Type = kTypeMap, .Optional = true, .MaxItems = 1})}},
       "a: MaxItems and MinItems are only supported on lists or sets"},
      {"min items on text",
       {{"a", S({.Type = kTypeString, .Optional = true, .MinItems = 1})}},
       "a: MaxItems and MinItems are only supported on lists or sets"},
      {"validate func on computed-only",
       {{"a", S({.Type = kTypeString, .Computed = true, .ValidateFunc = NoWarnings})}},
       "a: ValidateFunc is for validating user input, there's nothing to validate on "
       "computed-only field"},
      {"diff suppress on computed-only",
       {{"a", S({.Type = kTypeString, .DiffSuppressFunc = NoSuppress, .Computed = true})}},
       "a: DiffSuppressFunc is for suppressing differences between config and state "
       "representation. There is no config for computed-only field, nothing to compare."},
      {"validate func on a list",
       {{"a", S({.Type = kTypeList, .Optional = true, .Elem = text, .ValidateFunc = NoWarnings})}},
       "ValidateFunc is not yet supported on lists or sets."},
      {"optional computed with validation",
       {{"a",
         S({.Type = kTypeString, .Optional = true, .Computed = true, .ValidateFunc = NoWarnings})}},
       ""},
      {"computed only", {{"a", S(Comp(kTypeString))}}, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::Status st = InternalValidate(tc.m, nullptr);
    if (std::string(tc.error).empty()) {
      EXPECT_TRUE(st.ok()) << st.message();
    } else if (std::string(tc.name) == "conflict only numbers") {
      EXPECT_EQ(st.message().rfind(tc.error, 0), 0u) << st.message();
    } else {
      EXPECT_EQ(st.message(), tc.error);
    }
  }
}

TEST(InternalValidateTest, ConflictPathsStartAtTheGivenTopMap) {
  const SchemaMap top{{"b", S(Opt(kTypeString))}};
  const SchemaMap inner{{"a", S({.Type = kTypeString, .Optional = true, .ConflictsWith = {"b"}})}};
  EXPECT_TRUE(InternalValidate(inner, &top).ok());
  EXPECT_EQ(InternalValidate(inner, nullptr).message(),
            "a: ConflictsWith references unknown attribute (b)");
}

TEST(InternalValidateTest, OrderOfRulesForOneAttribute) {
  // Several defects at once: the first rule in order is reported.
  const SchemaMap m{
      {"a",
       S({.Type = kTypeMap, .Optional = true, .Required = true, .Default = "x", .MaxItems = 1})}};
  EXPECT_EQ(InternalValidate(m, nullptr).message(),
            "a: Optional or Required must be set, not both");
}

}  // namespace
}  // namespace schema
