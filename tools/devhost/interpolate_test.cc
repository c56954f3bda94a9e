/*
 * Checks the template grammar piece by piece, then whole configurations: which kinds survive, how
 * references become text, and which key a reference or a failure is reported under. Small lambda
 * resolvers stand in for real resource state.
 */
#include "interpolate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace devhost {
namespace {

TEST(Template, SplitsLiteralsAndReferences) {
  // Covers an escape between two references. The escape must merge into the surrounding literal,
  // giving four parts and not more, and the last attribute keeps its inner dot.
  auto t = ParseTemplate("a ${x.y.id} b $${c} ${p_q.r-s.stream.#}");
  ASSERT_TRUE(t.ok()) << t.status().message();
  ASSERT_EQ(t->parts.size(), 4u);
  EXPECT_EQ(t->parts[0].literal, "a ");
  EXPECT_EQ(t->parts[1].ref->Address(), "x.y");
  EXPECT_EQ(t->parts[1].ref->attribute, "id");
  EXPECT_EQ(t->parts[2].literal, " b ${c} ");
  EXPECT_EQ(t->parts[3].ref->Text(), "${p_q.r-s.stream.#}");
  EXPECT_TRUE(t->HasReferences());

  // "data." opens a data source's reference: three names, then the attribute.
  auto data = ParseTemplate("${data.t.n.stream.#}");
  ASSERT_TRUE(data.ok()) << data.status().message();
  const Reference& ref = *data->parts[0].ref;
  EXPECT_TRUE(ref.data);
  EXPECT_EQ(ref.type, "t");
  EXPECT_EQ(ref.Address(), "data.t.n");
  EXPECT_EQ(ref.attribute, "stream.#");
  EXPECT_EQ(ref.Text(), "${data.t.n.stream.#}");

  auto plain = ParseTemplate("");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->HasReferences());
  // Even an empty text gives one part, an empty literal.
  EXPECT_EQ(plain->parts.size(), 1u);
}

TEST(Template, RejectsMalformedReferences) {
  // Among these, "${a.b}" lacks an attribute, "${a.b.c..d}" has an empty key part and "${1a.b.c}"
  // starts a name with a digit. "${data.a.b}" fails because "data." is taken as the prefix,
  // leaving only two of the three pieces needed.
  for (const char* text : {"${}", "${a.b}", "${a.b.}", "${a.b.c..d}", "${1a.b.c}", "${a.b c.d}",
                           "${a.b.c d}", "${a.b.c.$}", "${data.a.b}", "${data.a.1b.c}"}) {
    EXPECT_FALSE(ParseTemplate(text).ok()) << text;
  }
  EXPECT_FALSE(ParseTemplate("x ${a.b.c").ok());
  // A "$" not directly followed by "{" is ordinary text, and so are lone braces.
  EXPECT_TRUE(ParseTemplate("$ {a} $").ok());
}

TEST(Interpolate, ValuesKeepTheirKindsAndReferencesBecomeTexts) {
  base::ValueMap raw{{"n", base::Value(3)},
                     {"b", base::Value(true)},
                     {"r", base::Value("${a.b.id}")},
                     {"m", base::Value(base::ValueMap{{"k", base::Value("${a.b.id}!")}})}};
  auto rc = Interpolate(
      raw, [](const Reference&) -> base::Result<Resolution> { return Resolution::Known("7"); });
  ASSERT_TRUE(rc.ok());
  EXPECT_EQ(rc->Config->at("n"), base::Value(3));
  EXPECT_EQ(rc->Config->at("b"), base::Value(true));
  // The result is the text "7", not a number: a resolved reference yields a string even when it is
  // the entire value.
  EXPECT_EQ(rc->Config->at("r"), base::Value("7"));
  EXPECT_EQ(rc->Config->at("m").AsMap().at("k"), base::Value("7!"));
  EXPECT_TRUE(rc->ComputedKeys.empty());
  // Raw must still hold the reference as written after Config was resolved.
  EXPECT_TRUE(rc->Raw->at("m").AsMap().at("k") == base::Value("${a.b.id}!"));
}

TEST(Interpolate, ReferencesAreListedAndFailuresNamedByTheirKey) {
  // The first map in "stream" is empty, so the reference sits at index 1 and its key shows that
  // empty entries still count.
  base::ValueMap raw{
      {"name", base::Value("${a.b.name} and ${c.d.id}")},
      {"stream", base::Value(base::MapList{{}, {{"metric", base::Value("${m.n.name}")}}})},
      {"tags", base::Value(base::ValueList{base::Value("x"), base::Value("${t.u.label}")})}};
  auto uses = ReferencesIn(raw);
  ASSERT_TRUE(uses.ok()) << uses.status().message();
  std::vector<std::string> seen;
  // Two references in one text give two uses with the same key, in the order they are written.
  for (const ReferenceUse& u : *uses) seen.push_back(u.key + " " + u.ref.Text());
  EXPECT_EQ(seen, (std::vector<std::string>{"name ${a.b.name}", "name ${c.d.id}",
                                            "stream.1.metric ${m.n.name}",
                                            "tags.1 ${t.u.label}"}));

  auto failed = Interpolate(raw, [](const Reference& r) -> base::Result<Resolution> {
    if (r.type == "m") return base::Status::Error("no " + r.attribute);
    return Resolution::Known("v");
  });
  // Both references in "name" resolve before "stream" is reached, so the failure carries the key
  // of the text that caused it. The walk stops there and "tags" is not resolved.
  EXPECT_EQ(failed.status().message(), "stream.1.metric: no name");
}

}  // namespace
}  // namespace devhost
