#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "toolkit/schema/resource.h"
#include "toolkit/schema/schema.h"
#include "toolkit/schema/schema_testing.h"
#include "toolkit/schema/validate.h"

namespace schema {
namespace {

using base::MapList;
using base::Value;
using base::ValueList;
using base::ValueMap;
using records::ResourceConfig;
using testing::Comp;
using testing::Opt;
using testing::R;
using testing::Req;
using testing::S;

const std::string kU(records::kUnknownValue);

ResourceConfig Config(ValueMap config, ValueMap raw = {}) {
  ResourceConfig c;
  c.Raw = raw.empty() ? config : raw;
  c.Config = std::move(config);
  return c;
}

std::vector<std::string> Messages(const std::vector<base::Status>& errs) {
  std::vector<std::string> out;
  for (const base::Status& e : errs) out.push_back(e.message());
  std::sort(out.begin(), out.end());
  return out;
}

using Strings = std::vector<std::string>;

// One table for the messages of the walk: each case validates one small
// configuration against one small schema map.
TEST(ValidateTest, Messages) {
  auto text = S({.type = kTypeString});
  auto integer = S({.type = kTypeInt});
  auto block = R({{"n", S(Opt(kTypeString))}});
  struct Case {
    const char* name;
    SchemaMap m;
    ResourceConfig c;
    Strings errors;
    Strings warnings = {};
  };
  const Case cases[] = {
      {"required missing",
       {{"email", S(Req(kTypeString))}},
       Config({}),
       {"\"email\": required field is not set"}},
      {"computed-only set",
       {{"id", S(Comp(kTypeString))}},
       Config({{"id", "x"}}),
       {"\"id\": this field cannot be set"}},
      {"unknown top-level key",
       {{"a", S(Opt(kTypeString))}},
       Config({{"foo", "1"}}),
       {": invalid or unknown key: foo"}},
      {"timeouts accepted",
       {{"a", S(Opt(kTypeString))}},
       Config({{"timeouts", MapList{ValueMap{{"create", "5m"}}}}}),
       {}},
      {"unknown key in a block",
       {{"blk", S({.type = kTypeList, .optional = true, .elem = block})}},
       Config({{"blk", MapList{ValueMap{{"n", "1"}, {"zz", "2"}}}}}),
       {"blk.0: invalid or unknown key: zz"}},
      {"block element not an object",
       {{"blk", S({.type = kTypeList, .optional = true, .elem = block})}},
       Config({{"blk", ValueList{"text"}}}),
       {"blk.0: expected object, got string"}},
      {"max items",
       {{"attributes", S({.type = kTypeList, .optional = true, .elem = block, .max_items = 1})}},
       Config({{"attributes", MapList{ValueMap{}, ValueMap{}}}}),
       {"attributes: attribute supports 1 item maximum, config has 2 declared"}},
      {"min items",
       {{"attributes", S({.type = kTypeSet, .optional = true, .elem = text, .min_items = 2})}},
       Config({{"attributes", ValueList{"a"}}}),
       {"attributes: attribute supports 2 item as a minimum, config has 1 declared"}},
      {"not a list",
       {{"l", S({.type = kTypeList, .optional = true, .elem = text})}},
       Config({{"l", "abc"}}),
       {"l: should be a list"}},
      {"promote single validates element 0",
       {{"p", S({.type = kTypeList, .optional = true, .elem = integer, .promote_single = true})}},
       Config({{"p", "abc"}}),
       {"cannot parse 'p.0' as int: \"abc\" is not a whole number"}},
      {"promote single accepts a good value",
       {{"p", S({.type = kTypeList, .optional = true, .elem = integer, .promote_single = true})}},
       Config({{"p", "12"}}),
       {}},
      {"int from hexadecimal text", {{"n", S(Opt(kTypeInt))}}, Config({{"n", "0x10"}}), {}},
      {"int from bad text",
       {{"n", S(Opt(kTypeInt))}},
       Config({{"n", "abc"}}),
       {"cannot parse 'n' as int: \"abc\" is not a whole number"}},
      {"int from empty text",
       {{"n", S(Opt(kTypeInt))}},
       Config({{"n", ""}}),
       {"cannot parse 'n' as int: \"\" is not a whole number"}},
      {"bool from empty text", {{"b", S(Opt(kTypeBool))}}, Config({{"b", ""}}), {}},
      {"float from bad text",
       {{"f", S(Opt(kTypeFloat))}},
       Config({{"f", "x"}}),
       {"cannot parse 'f' as float: \"x\" is not a number"}},
      {"primitive given a list",
       {{"n", S(Opt(kTypeString))}},
       Config({{"n", ValueList{"a"}}}),
       {"n must be a single value, not a list"}},
      {"primitive given a map",
       {{"n", S(Opt(kTypeString))}},
       Config({{"n", ValueMap{}}}),
       {"n must be a single value, not a map"}},
      {"map given resolved text",
       {{"tags", S(Opt(kTypeMap))}},
       Config({{"tags", "plain"}}),
       {"tags: should be a map"}},
      {"map given an unresolved expression",
       {{"tags", S(Opt(kTypeMap))}},
       Config({{"tags", kU}}, {{"tags", "${var.tags}"}}),
       {}},
      {"map given a number",
       {{"tags", S(Opt(kTypeMap))}},
       Config({{"tags", 5}}),
       {"tags: should be a map"}},
      {"map given a list with a non-map",
       {{"tags", S(Opt(kTypeMap))}},
       Config({{"tags", ValueList{ValueMap{}, "x"}}}),
       {"tags: should be a map"}},
      {"map of Schema int accepts any text",
       {{"tags", S({.type = kTypeMap, .optional = true, .elem = integer})}},
       Config({{"tags", ValueMap{{"k", "abc"}}}}),
       {}},
      {"map of int rejects text",
       {{"tags", S({.type = kTypeMap, .optional = true, .elem = ValueType(kTypeInt)})}},
       Config({{"tags", ValueMap{{"k", "abc"}}}}),
       {"cannot parse 'tags.k' as int: \"abc\" is not a whole number"}},
      {"map of int in a list of maps",
       {{"tags", S({.type = kTypeMap, .optional = true, .elem = ValueType(kTypeInt)})}},
       Config({{"tags", MapList{ValueMap{{"a", "1"}}, ValueMap{{"b", "x"}}}}}),
       {"cannot parse 'tags.b' as int: \"x\" is not a whole number"}},
      {"map of unexpected value type",
       {{"tags",
         S({.type = kTypeMap, .optional = true, .elem = S({.type = kTypeList, .elem = block})})}},
       Config({{"tags", ValueMap{{"k", "v"}}}}),
       {"tags: unexpected map value type: *schema.Schema{"}},
      {"deprecated and an error",
       {{"old", S({.type = kTypeInt, .optional = true, .deprecated = "use new"})}},
       Config({{"old", "x"}}),
       {"cannot parse 'old' as int: \"x\" is not a whole number"},
       {"\"old\": [DEPRECATED] use new"}},
      {"removed",
       {{"gone", S({.type = kTypeString, .optional = true, .removed = "bye"})}},
       Config({{"gone", "x"}}),
       {"\"gone\": [REMOVED] bye"}},
      {"removed but not set",
       {{"gone", S({.type = kTypeString, .optional = true, .removed = "bye"})}},
       Config({}),
       {}},
      {"conflicts",
       {{"a", S({.type = kTypeString, .optional = true, .conflicts_with = {"b"}})},
        {"b", S(Opt(kTypeString))}},
       Config({{"a", "va"}, {"b", "vb"}}),
       {"\"a\": conflicts with b (\"vb\")"}},
      {"failing default func",
       {{"d",
         S({.type = kTypeString,
            .optional = true,
            .default_func = [] { return base::Result<Value>(base::Status::Error("boom")); }})}},
       Config({}),
       {"\"d\", error loading default: boom"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ValidateResult r = Validate(tc.m, tc.c);
    Strings got = Messages(r.errors);
    ASSERT_EQ(got.size(), tc.errors.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i) {
      // A debug rendering is compared by its start only.
      if (tc.errors[i].back() == '{') {
        EXPECT_EQ(got[i].rfind(tc.errors[i], 0), 0u) << got[i];
      } else {
        EXPECT_EQ(got[i], tc.errors[i]);
      }
    }
    EXPECT_EQ(r.warnings, tc.warnings);
  }
}

// Every value a primitive argument accepts must also be readable when the
// resource reads its configuration (which parses the value's text); the
// refusals name the argument and never a parser of the implementation.
TEST(ValidateTest, ValuesOfTheWrongTypeAcrossTypes) {
  struct Case {
    ValueType type;
    Value given;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {kTypeInt, Value(7), ""},
      {kTypeInt, Value(2.0), ""},
      {kTypeInt, Value(true), ""},
      {kTypeInt, Value("-0x1f"), ""},
      {kTypeInt, Value(1.5), "cannot parse 'a' as int: 1.5 is not a whole number"},
      {kTypeInt, Value(-0.25), "cannot parse 'a' as int: -0.25 is not a whole number"},
      {kTypeInt, Value(1e20), "cannot parse 'a' as int: 100000000000000000000 is out of range"},
      {kTypeInt, Value::Integer(-1, base::NumTag::kUint64),
       "cannot parse 'a' as int: 18446744073709551615 is out of range"},
      {kTypeInt, Value("1.5"), "cannot parse 'a' as int: \"1.5\" is not a whole number"},
      {kTypeInt, Value("99999999999999999999"),
       "cannot parse 'a' as int: \"99999999999999999999\" is out of range"},
      {kTypeBool, Value(true), ""},
      {kTypeBool, Value(1), ""},
      {kTypeBool, Value(0.0), ""},
      {kTypeBool, Value("True"), ""},
      {kTypeBool, Value("maybe"), "cannot parse 'a' as bool: \"maybe\" is not true or false"},
      {kTypeBool, Value(2), "cannot parse 'a' as bool: 2 is not true or false"},
      {kTypeBool, Value(0.5), "cannot parse 'a' as bool: 0.5 is not true or false"},
      {kTypeFloat, Value(0.5), ""},
      {kTypeFloat, Value(3), ""},
      {kTypeFloat, Value("1e3"), ""},
      {kTypeFloat, Value("ten"), "cannot parse 'a' as float: \"ten\" is not a number"},
      {kTypeFloat, Value("1e999"), "cannot parse 'a' as float: \"1e999\" is out of range"},
      {kTypeString, Value(1.5), ""},
      {kTypeString, Value(false), ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(String(tc.type) + " given " + tc.given.GoString());
    const SchemaMap m{{"a", S(Opt(tc.type))}};
    ValidateResult r = Validate(m, Config({{"a", tc.given}}));
    EXPECT_EQ(Messages(r.errors), tc.error.empty() ? Strings{} : Strings{tc.error});
    // The same value inside a block and as a map entry is refused alike,
    // under its own key.
    const SchemaMap nested{
        {"b", S({.type = kTypeList, .optional = true, .elem = R({{"a", S(Opt(tc.type))}})})},
        {"m", S({.type = kTypeMap, .optional = true, .elem = tc.type})}};
    r = Validate(nested, Config({{"b", MapList{ValueMap{{"a", tc.given}}}},
                                 {"m", ValueMap{{"k", tc.given}}}}));
    Strings want;
    if (!tc.error.empty()) {
      std::string in_block = tc.error;
      in_block.replace(in_block.find("'a'"), 3, "'b.0.a'");
      std::string in_map = tc.error;
      in_map.replace(in_map.find("'a'"), 3, "'m.k'");
      want = {in_block, in_map};
    }
    EXPECT_EQ(Messages(r.errors), want);
  }
}

TEST(ValidateTest, EnvironmentDefaultOfARequiredAttribute) {
  const SchemaMap m{{"email", S({.type = kTypeString,
                                 .required = true,
                                 .default_func = EnvDefaultFunc("VD_TEST_OSTRELO_EMAIL")})}};
  ::setenv("VD_TEST_OSTRELO_EMAIL", "me@example.com", 1);
  EXPECT_TRUE(Validate(m, Config({})).errors.empty());
  ::setenv("VD_TEST_OSTRELO_EMAIL", "", 1);
  EXPECT_EQ(Messages(Validate(m, Config({})).errors),
            Strings{"\"email\": required field is not set"});
  ::unsetenv("VD_TEST_OSTRELO_EMAIL");
}

TEST(ValidateTest, ValidateFuncSeesConvertedValuesButNotUnknownOnes) {
  std::vector<std::string> seen;
  auto record = [&seen](const Value& v, const std::string& k) {
    seen.push_back(k + "=" + v.GoString());
    return ValidateResult{{"w:" + k}, {base::Status::Error("e:" + k)}};
  };
  const SchemaMap m{
      {"n", S({.type = kTypeInt, .optional = true, .validate_func = record})},
      {"u", S({.type = kTypeString, .optional = true, .validate_func = record})},
      {"tags", S({.type = kTypeMap, .optional = true, .validate_func = record})},
  };
  ResourceConfig c =
      Config({{"n", "0x10"},
              {"u", kU},
              {"tags", MapList{ValueMap{{"a", "1"}, {"b", "1"}}, ValueMap{{"b", "2"}}}}},
             {{"n", "0x10"}, {"u", "${x.y}"}, {"tags", "${z}"}});
  // Raw for tags is the list itself so that it is not taken as computed.
  (*c.Raw)["tags"] = (*c.Config)["tags"];
  ValidateResult r = Validate(m, c);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (Strings{"n=16", "tags=map[string]interface {}{\"a\":\"1\", \"b\":\"2\"}"}));
  EXPECT_EQ(Messages(r.errors), (Strings{"e:n", "e:tags"}));
  std::sort(r.warnings.begin(), r.warnings.end());
  EXPECT_EQ(r.warnings, (Strings{"w:n", "w:tags"}));
}

// A text field's validate_func sees the value as the field reads it: a text
// as given (read in place), anything else as its text. A text map entry and
// a text list element are checked the same way.
TEST(ValidateTest, TextFieldsSeeTheirValueAsRead) {
  struct Case {
    Value given;
    std::string seen;
  };
  const Case cases[] = {
      {"abc", "\"abc\""},
      {"", "\"\""},
      {std::string(1 << 20, 'x'), "\"" + std::string(1 << 20, 'x') + "\""},
      {7, "\"7\""},
      {true, "\"1\""},
      {2.5, "\"2.5\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.seen.substr(0, 10));
    std::vector<std::string> seen;
    auto record = [&seen](const Value& v, const std::string& k) {
      seen.push_back(k + "=" + v.GoString());
      return ValidateResult{{"w:" + k}, {}};
    };
    const SchemaMap m{
        {"t", S({.type = kTypeString, .optional = true, .validate_func = record})},
        {"l", S({.type = kTypeList, .optional = true, .elem = S(Opt(kTypeString))})},
        {"m", S({.type = kTypeMap, .optional = true})},
    };
    ValidateResult r =
        Validate(m, Config({{"t", tc.given}, {"l", ValueList{tc.given}}, {"m", ValueMap{{"k", tc.given}}}}));
    EXPECT_EQ(seen, (Strings{"t=" + tc.seen}));
    EXPECT_EQ(r.warnings, (Strings{"w:t"}));
    EXPECT_TRUE(r.errors.empty()) << Messages(r.errors).front();
  }
}

// A conflicts_with path into the elements of a block list or set is checked
// within the same element.
TEST(ValidateTest, ConflictsInsideBlockElements) {
  auto stream = R({
      {"metric",
       S({.type = kTypeString, .optional = true, .conflicts_with = {"stream.composite"}})},
      {"composite",
       S({.type = kTypeString, .optional = true, .conflicts_with = {"stream.metric"}})},
      {"color", S(Opt(kTypeString))},
  });
  const SchemaMap m{
      {"stream", S({.type = kTypeSet, .optional = true, .elem = stream})},
      {"label", S({.type = kTypeString, .optional = true, .conflicts_with = {"stream.color"}})}};

  ResourceConfig separate =
      Config({{"stream", MapList{ValueMap{{"metric", "m"}}, ValueMap{{"composite", "c"}}}}});
  EXPECT_TRUE(Validate(m, separate).errors.empty());

  ResourceConfig both = Config({{"stream", MapList{ValueMap{{"metric", "m"}, {"color", "red"}},
                                                   ValueMap{{"metric", "m2"}, {"composite", "c"}}}},
                                {"label", "l"}});
  EXPECT_EQ(Messages(Validate(m, both).errors),
            (Strings{"\"stream.1.composite\": conflicts with stream.metric (\"m2\")",
                     "\"stream.1.metric\": conflicts with stream.composite (\"c\")"}));
}

TEST(ValidateTest, UnknownMarkersAnywhereGiveNoTypeErrors) {
  auto block = R({{"n", S(Opt(kTypeInt))}});
  const SchemaMap m{
      {"i", S(Opt(kTypeInt))},
      {"b", S(Opt(kTypeBool))},
      {"l", S({.type = kTypeList, .optional = true, .elem = S({.type = kTypeInt})})},
      {"tags", S({.type = kTypeMap, .optional = true, .elem = ValueType(kTypeInt)})},
      {"blk", S({.type = kTypeList, .optional = true, .elem = block})},
  };
  ResourceConfig c = Config({{"i", kU},
                             {"b", kU},
                             {"l", ValueList{"1", kU}},
                             {"tags", "${var.t}"},
                             {"blk", MapList{ValueMap{{"n", kU}}}}},
                            {{"i", "${a}"},
                             {"b", "${b}"},
                             {"l", ValueList{"1", "${c}"}},
                             {"tags", "${var.t}"},
                             {"blk", MapList{ValueMap{{"n", "${d}"}}}}});
  (*c.Config)["tags"] = kU;
  ValidateResult r = Validate(m, c);
  EXPECT_TRUE(r.errors.empty()) << ::testing::PrintToString(Messages(r.errors));
}

TEST(ValidateTest, WrongKindsEverywhereGiveErrorsNotStops) {
  auto block = R({{"n", S(Opt(kTypeInt))}});
  const SchemaMap m{
      {"i", S(Opt(kTypeInt))},
      {"l", S({.type = kTypeList, .optional = true, .elem = S({.type = kTypeInt})})},
      {"s", S({.type = kTypeSet, .optional = true, .elem = block})},
      {"tags", S({.type = kTypeMap, .optional = true, .elem = ValueType(kTypeBool)})},
  };
  const Value kinds[] = {Value(),
                         "x",
                         1,
                         1.5,
                         true,
                         ValueList{ValueMap{}},
                         MapList{ValueMap{}},
                         ValueMap{{"n", ValueList{}}},
                         base::StringMap{{"k", "v"}}};
  for (const Value& v : kinds) {
    ResourceConfig c = Config({{"i", v}, {"l", v}, {"s", v}, {"tags", v}});
    (void)Validate(m, c);  // must return, whatever the messages
  }
}

}  // namespace
}  // namespace schema
