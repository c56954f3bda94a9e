/*
 * Checks how TypeAttributes learns attributes from plans, against a fake plugin that answers only
 * Diff and records the keys of each plan. The fake lists a name only when it is asked in the right
 * shape, text for a single value or a list for a collection, so Learn has to plan twice before a
 * name can count as missing. The tests build a small configuration with Referencing, let Learn run
 * the plans, then read the results through Has and MissingErrors.
 */
#include "type_attributes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace devhost {
namespace {

using ::testing::ElementsAre;

// A plugin whose only type has the single values `singles` and the
// collections `collections`: its plan of a new object lists a single value
// given the unknown marker, and a collection given a list (by its count).
class OneType final : public ProviderApi {
 public:
  std::set<std::string> singles = {"name"};
  // "stream-x.#" sorts before "stream.#".
  std::set<std::string> collections = {"stream", "stream-x"};
  bool fail = false;
  std::vector<std::vector<std::string>> asked;  // the keys of each plan

  base::Result<std::unique_ptr<records::InstanceDiff>> Diff(
      const records::InstanceInfo& info, const records::InstanceState*,
      const records::ResourceConfig& config) override {
    EXPECT_EQ(info.Id, "t.a");
    asked.push_back(config.ComputedKeys);
    if (fail) return base::Status::Error("cannot plan");
    auto d = std::make_unique<records::InstanceDiff>();
    d->Attributes.emplace();
    for (const auto& [k, v] : *config.Config) {
      auto change = std::make_shared<records::ResourceAttrDiff>();
      change->NewComputed = true;
      // A name asked in the wrong shape is left out: "stream" given as text is not listed, and
      // only when given as a list does it appear, as "stream.#".
      if (v.is_string() && singles.count(k) != 0) d->Attributes->emplace(k, change);
      if (v.is_list() && collections.count(k) != 0) d->Attributes->emplace(k + ".#", change);
    }
    return d;
  }

  base::Result<std::vector<ResourceTypeInfo>> Resources() override { return Unused(); }
  base::Result<ValidationResult> Validate(const records::ResourceConfig&) override {
    return Unused();
  }
  base::Result<ValidationResult> ValidateResource(const std::string&,
                                                  const records::ResourceConfig&) override {
    return Unused();
  }
  base::Result<records::ResourceConfig> Input(UserInput&,
                                              const records::ResourceConfig&) override {
    return Unused();
  }
  base::Status Configure(const records::ResourceConfig&) override { return Unused(); }
  StateResult Apply(const records::InstanceInfo&, const records::InstanceState*,
                    const records::InstanceDiff&) override {
    return StateResult{nullptr, Unused()};
  }
  StateResult Refresh(const records::InstanceInfo&, const records::InstanceState&) override {
    return StateResult{nullptr, Unused()};
  }
  base::Status Stop() override { return Unused(); }

 private:
  // ADD_FAILURE marks the test failed without stopping it, so the callers still need a status to
  // return.
  static base::Status Unused() {
    ADD_FAILURE() << "only Diff is asked";
    return base::Status::Error("unused");
  }
};

// `text` goes unescaped into a JSON string, so it must not hold quotes or backslashes. A parse
// failure yields an empty configuration, because EXPECT_TRUE does not stop the test and a failed
// result must not be dereferenced.
Configuration Referencing(const std::string& text) {
  auto c = ParseConfiguration(
      R"({"resource": {"t": {"a": {}}, "u": {"b": {"x": ")" + text + R"("}}}})", "c.json");
  EXPECT_TRUE(c.ok()) << c.status().message();
  return c.ok() ? std::move(*c) : Configuration{};
}

TEST(TypeAttributes, SingleValuesAndCollectionsAreFoundOthersAreMissing) {
  OneType plugin;
  const Configuration c = Referencing(
      "${t.a.id} ${t.a.name} ${t.a.stream.0.metric} ${t.a.stream-x.#} ${t.a.nam} ${t.a.nope.1}");
  const TypeAttributes types = TypeAttributes::Learn(c, plugin);
  // "id" is never asked; what the first plan does not list is asked again
  // as a collection.
  EXPECT_THAT(plugin.asked, ElementsAre(ElementsAre("nam", "name", "nope", "stream", "stream-x"),
                                        ElementsAre("nam", "nope", "stream", "stream-x")));
  EXPECT_EQ(types.Has("t", "id"), true);
  EXPECT_EQ(types.Has("t", "name"), true);
  // Only "stream" is looked up, so an index and a field that no reference uses give the same
  // answer.
  EXPECT_EQ(types.Has("t", "stream.5.source"), true);
  EXPECT_EQ(types.Has("t", "stream-x"), true);
  EXPECT_EQ(types.Has("t", "nam"), false);  // a part of "name" is no attribute
  // Type t was planned, so a name it was not asked about is false; nullopt is kept for types
  // without a plan.
  EXPECT_EQ(types.Has("t", "other"), false);
  EXPECT_EQ(types.Has("v", "name"), std::nullopt);  // not asked
  // The attribute is judged by its top-level name "nope", but the message keeps the whole
  // "nope.1".
  EXPECT_THAT(types.MissingErrors(c)["u.b"],
              ElementsAre("x: reference ${t.a.nam}: t.a has no attribute \"nam\"",
                          "x: reference ${t.a.nope.1}: t.a has no attribute \"nope.1\""));
}

TEST(TypeAttributes, ATypeThatCannotBePlannedIsNotJudged) {
  OneType plugin;
  plugin.fail = true;
  const Configuration c = Referencing("${t.a.nope}");
  const TypeAttributes types = TypeAttributes::Learn(c, plugin);
  // A failed plan leaves the answer open, so a name that may be wrong gives no error below.
  EXPECT_EQ(types.Has("t", "nope"), std::nullopt);
  EXPECT_EQ(types.Has("t", "id"), true);
  EXPECT_TRUE(types.MissingErrors(c).empty());
}

}  // namespace
}  // namespace devhost
