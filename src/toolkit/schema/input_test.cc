/*
 * Drives Input with a fake user interface that keeps the questions and gives predictable answers,
 * so that the tests can compare both what was asked and what was stored. One test covers
 * filtering, order and option values, another the two error paths, and a death test the type for
 * which no question exists.
 */
#include <gtest/gtest.h>

#include "toolkit/schema/input.h"
#include "toolkit/schema/schema.h"
#include "toolkit/schema/schema_testing.h"

namespace schema {
namespace {

using testing::Comp;
using testing::Opt;
using testing::Req;
using testing::S;

// Answers every question with "answer-<id>" and records the questions.
class FakeUI : public plugin::UIInput {
 public:
  base::Result<std::string> Input(const plugin::InputOpts& opts) override {
    // Recorded before the failure check, so a refused question counts as asked too.
    asked.push_back(opts);
    if (fail) return base::Status::Error("no terminal");
    return "answer-" + opts.Id;
  }
  std::vector<plugin::InputOpts> asked;
  bool fail = false;
};

// "given" drops out by its raw value, "old" by its deprecation, "defaulted" by its default alone,
// and "number" and "list" by their types. "computed" is asked, because being computed is not among
// the reasons to skip an attribute.
TEST(InputTest, AsksForMissingTextAttributesInNameOrder) {
  const SchemaMap m{
      {"token", S({.type = kTypeString,
                   .required = true,
                   .description = "API token",
                   .input_default = "t0"})},
      {"email", S(Req(kTypeString))},
      {"given", S(Req(kTypeString))},
      {"optional", S(Opt(kTypeString))},
      {"computed", S(Comp(kTypeString))},
      {"old", S({.type = kTypeString, .required = true, .deprecated = "gone"})},
      {"defaulted", S({.type = kTypeString, .default_value = "d", .computed = true})},
      {"number", S(Req(kTypeInt))},
      {"list", S({.type = kTypeList, .required = true, .elem = S({.type = kTypeString})})},
  };
  records::ResourceConfig c;
  c.Raw = base::ValueMap{{"given", "g"}};
  FakeUI ui;
  ASSERT_TRUE(Input(m, ui, &c).ok());
  std::vector<std::string> ids;
  for (const auto& q : ui.asked) ids.push_back(q.Id);
  EXPECT_EQ(ids, (std::vector<std::string>{"computed", "email", "token"}));
  // Index 2 relies on the ascending order checked just above: "computed", "email", "token".
  const plugin::InputOpts& token = ui.asked[2];
  EXPECT_EQ(token.Query, "token");
  EXPECT_EQ(token.Description, "API token");
  EXPECT_EQ(token.Default, "t0");
  EXPECT_EQ(*c.Config, (base::ValueMap{{"computed", "answer-computed"},
                                       {"email", "answer-email"},
                                       {"token", "answer-token"}}));
}

TEST(InputTest, Errors) {
  FakeUI ui;
  ui.fail = true;
  records::ResourceConfig c;
  EXPECT_EQ(Input({{"email", S(Req(kTypeString))}}, ui, &c).message(), "email: no terminal");

  FakeUI ok;
  const SchemaMap failing{{"email", S({.type = kTypeString, .required = true, .default_func = [] {
                                         return base::Result<base::Value>(
                                             base::Status::Error("boom"));
                                       }})}};
  // The phrase appears twice because DefaultValue already puts it before "boom" and Input then
  // adds the attribute name and the phrase again.
  EXPECT_EQ(Input(failing, ok, &c).message(),
            "email: error loading default: error loading default: boom");
  EXPECT_TRUE(ok.asked.empty());
}

// The 6 in the message is the numeric value of kTypeMap, so reordering the type enum breaks this
// test.
TEST(InputDeathTest, RequiredMapWithoutDefaultStops) {
  FakeUI ui;
  records::ResourceConfig c;
  EXPECT_DEATH((void)Input({{"m", S(Req(kTypeMap))}}, ui, &c), "Unknown type for input: 6");
}

}  // namespace
}  // namespace schema
