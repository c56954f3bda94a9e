/*
 * Checks the schema rules through the public InternalValidate, mainly with a table that pairs a
 * small schema map with the exact error it must give, or with an empty text when it must pass. Two
 * further tests cover what the table does not: a separate top map as the start of conflict paths,
 * and the choice of message when one attribute breaks several rules. Texts are compared in full
 * wherever possible, so rewording a message in the checker means changing it here too.
 */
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

// The rules look only at whether a validation function is set, so the empty result plays no part
// in the outcome.
ValidateResult NoWarnings(const base::Value&, const std::string&) { return {}; }
// Likewise present only to make diff_suppress_func non-empty; the rules do not call it.
bool NoSuppress(const std::string&, const std::string&, const std::string&, ResourceData*) {
  return false;
}

TEST(InternalValidateTest, Rules) {
  // Has a type but no presence flag, which is what the rules demand of an element. The same schema
  // used as an attribute would fail for having none of optional, required or computed.
  auto text = S({.type = kTypeString});
  // The required "req" is the target of the conflict path "blk.req". Without a position in the
  // path, the lookup still enters the block, which shows that the number is not needed to get
  // there.
  auto block = R({{"inner", S(Opt(kTypeString))}, {"req", S(Req(kTypeString))}});
  struct Case {
    const char* name;
    SchemaMap m;
    const char* error;  // "" when the map is consistent
  };
  // Each failing map is meant to pass the rules that come before the one it names; a second,
  // earlier defect would change the message. In the case with the same top map, "a.y" finds "a" at
  // the top, moves into its block and misses "y" there, as the block holds only "x". The error
  // starts with "x:" because the checker names the attribute that declares the path and not the
  // block around it.
  const Case cases[] = {
      {"type missing", {{"a", S({.optional = true})}}, "a: Type must be specified"},
      {"optional and required",
       {{"a", S({.type = kTypeString, .optional = true, .required = true})}},
       "a: Optional or Required must be set, not both"},
      {"required and computed",
       {{"a", S({.type = kTypeString, .required = true, .computed = true})}},
       "a: Cannot be both Required and Computed"},
      {"no presence",
       {{"a", S({.type = kTypeString})}},
       "a: One of optional, required, or computed must be set"},
      {"optional computed default",
       {{"a", S({.type = kTypeString, .optional = true, .default_value = "x", .computed = true})}},
       "a: Default must be nil if computed"},
      {"required default",
       {{"a", S({.type = kTypeString, .required = true, .default_value = "x"})}},
       "a: Default cannot be set with Required"},
      {"computed when without computed",
       {{"a", S({.type = kTypeString, .optional = true, .computed_when = {"b"}})}},
       "a: ComputedWhen can only be set with Computed"},
      {"conflicts with required",
       {{"a", S({.type = kTypeString, .required = true, .conflicts_with = {"b"}})}},
       "a: ConflictsWith cannot be set with Required"},
      {"conflict unknown",
       {{"a", S({.type = kTypeString, .optional = true, .conflicts_with = {"nope"}})}},
       "a: ConflictsWith references unknown attribute (nope)"},
      {"conflict only numbers",
       {{"a", S({.type = kTypeString, .optional = true, .conflicts_with = {"0"}})}},
       "a: ConflictsWith cannot find target attribute (0), sm: map[string]*schema.Schema{"},
      {"conflict with required target",
       {{"a", S({.type = kTypeString, .optional = true, .conflicts_with = {"b"}})},
        {"b", S(Req(kTypeString))}},
       "a: ConflictsWith cannot contain Required attribute (b)"},
      {"conflict with computed-when target",
       {{"a", S({.type = kTypeString, .optional = true, .conflicts_with = {"b"}})},
        {"b", S({.type = kTypeString, .computed = true, .computed_when = {"a"}})}},
       "a: ConflictsWith cannot contain Computed(When) attribute (b)"},
      {"conflict through a list position",
       {{"a", S({.type = kTypeString, .optional = true, .conflicts_with = {"list.0"}})},
        {"list", S({.type = kTypeList, .optional = true, .elem = text})}},
       ""},
      {"conflict into a block",
       {{"a", S({.type = kTypeString, .optional = true, .conflicts_with = {"blk.0.inner"}})},
        {"blk",
         S({.type = kTypeList, .optional = true, .elem = R({{"inner", S(Opt(kTypeString))}})})}},
       ""},
      {"conflict into a block's required attribute",
       {{"a", S({.type = kTypeString, .optional = true, .conflicts_with = {"blk.req"}})},
        {"blk", S({.type = kTypeSet, .optional = true, .elem = block})}},
       "a: ConflictsWith cannot contain Required attribute (blk.req)"},
      {"list without elem", {{"a", S(Opt(kTypeList))}}, "a: Elem must be set for lists"},
      {"set with default",
       {{"a", S({.type = kTypeSet, .optional = true, .default_value = "x", .elem = text})}},
       "a: Default is not valid for lists or sets"},
      {"list with set function",
       {{"a", S({.type = kTypeList,
                 .optional = true,
                 .elem = text,
                 .set = [](const base::Value&) -> int64_t { return 0; }})}},
       "a: Set can only be set for TypeSet"},
      {"elem schema with presence",
       {{"a", S({.type = kTypeList, .optional = true, .elem = S(Opt(kTypeString))})}},
       "a: Elem must have only Type set"},
      {"block checked with the same top map",
       {{"a",
         S({.type = kTypeList,
            .optional = true,
            .elem = R(
                {{"x", S({.type = kTypeString, .optional = true, .conflicts_with = {"a.y"}})}})})}},
       "x: ConflictsWith references unknown attribute (a.y)"},
      {"block with its own defect",
       {{"a",
         S({.type = kTypeSet, .optional = true, .elem = R({{"x", S({.type = kTypeString})}})})}},
       "x: One of optional, required, or computed must be set"},
      {"max items on a map",
       {{"a", S({.type = kTypeMap, .optional = true, .max_items = 1})}},
       "a: MaxItems and MinItems are only supported on lists or sets"},
      {"min items on text",
       {{"a", S({.type = kTypeString, .optional = true, .min_items = 1})}},
       "a: MaxItems and MinItems are only supported on lists or sets"},
      {"validate func on computed-only",
       {{"a", S({.type = kTypeString, .computed = true, .validate_func = NoWarnings})}},
       "a: ValidateFunc is for validating user input, there's nothing to validate on "
       "computed-only field"},
      {"diff suppress on computed-only",
       {{"a", S({.type = kTypeString, .diff_suppress_func = NoSuppress, .computed = true})}},
       "a: DiffSuppressFunc is for suppressing differences between config and state "
       "representation. There is no config for computed-only field, nothing to compare."},
      {"validate func on a list",
       {{"a", S({.type = kTypeList, .optional = true, .elem = text, .validate_func = NoWarnings})}},
       "ValidateFunc is not yet supported on lists or sets."},
      {"optional computed with validation",
       {{"a", S({.type = kTypeString,
                 .optional = true,
                 .computed = true,
                 .validate_func = NoWarnings})}},
       ""},
      {"computed only", {{"a", S(Comp(kTypeString))}}, ""},
  };
  // The loop uses EXPECT checks, so one failing case does not hide those after it, and the trace
  // adds the case name to the failure output.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // With a null top map, each case's own map is where its conflict paths start.
    base::Status st = InternalValidate(tc.m, nullptr);
    if (std::string(tc.error).empty()) {
      EXPECT_TRUE(st.ok()) << st.message();
    } else if (std::string(tc.name) == "conflict only numbers") {
      // This message ends with a printout of the whole schema map, so only its beginning is
      // compared. Searching backwards from position 0 can match at 0 alone, which makes rfind a
      // prefix test.
      EXPECT_EQ(st.message().rfind(tc.error, 0), 0u) << st.message();
    } else {
      EXPECT_EQ(st.message(), tc.error);
    }
  }
}

// The same inner map passes or fails depending only on the second argument: "b" exists in top but
// not in inner. This is the situation of a block whose attribute conflicts with one outside the
// block.
TEST(InternalValidateTest, ConflictPathsStartAtTheGivenTopMap) {
  const SchemaMap top{{"b", S(Opt(kTypeString))}};
  const SchemaMap inner{{"a", S({.type = kTypeString, .optional = true, .conflicts_with = {"b"}})}};
  EXPECT_TRUE(InternalValidate(inner, &top).ok());
  EXPECT_EQ(InternalValidate(inner, nullptr).message(),
            "a: ConflictsWith references unknown attribute (b)");
}

// Three rules are broken here: optional together with required, a default on a required attribute,
// and max_items on a map. The type is set, so the first check passes and the presence conflict is
// the next one to be met.
TEST(InternalValidateTest, OrderOfRulesForOneAttribute) {
  // Several defects at once: the first rule in order is reported.
  const SchemaMap m{{"a", S({.type = kTypeMap,
                             .optional = true,
                             .required = true,
                             .default_value = "x",
                             .max_items = 1})}};
  EXPECT_EQ(InternalValidate(m, nullptr).message(),
            "a: Optional or Required must be set, not both");
}

}  // namespace
}  // namespace schema
