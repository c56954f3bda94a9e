/*
 * Compares the text and JSON forms of plans and states with exact expected results, using inputs
 * built in memory. Attr makes the diff of one attribute, Removed and Computed set a flag on it,
 * and DiffOf gathers such diffs into the instance diff that a planned change carries. SamplePlan
 * is the plan used by several tests; the rest build a small Plan or State of their own. JSON
 * results are written out and parsed again before they are inspected, so the checks see what a
 * reading program would. No state is kept between tests.
 */
#include "render.h"

#include <gtest/gtest.h>

namespace devhost {
namespace {

// The flags (NewComputed, NewRemoved, RequiresNew, Sensitive) stay at their defaults. A caller
// that needs one sets it through the returned pointer, as SamplePlan does before it hands the diff
// to DiffOf.
std::shared_ptr<records::ResourceAttrDiff> Attr(std::string old_value, std::string new_value) {
  auto d = std::make_shared<records::ResourceAttrDiff>();
  d->Old = std::move(old_value);
  d->New = std::move(new_value);
  return d;
}

// The order of the list doesn't matter to the tests: the rendered lines come out in key order, so
// {id, type, title} is shown as id, title, type.
std::shared_ptr<records::InstanceDiff> DiffOf(
    std::initializer_list<std::pair<std::string, std::shared_ptr<records::ResourceAttrDiff>>>
        attrs) {
  auto d = std::make_shared<records::InstanceDiff>();
  // Attributes is optional and has to hold a map before anything is put in it. RenderChange prints
  // only the header line for a diff without one.
  d->Attributes.emplace();
  for (const auto& [k, a] : attrs) d->Attributes->emplace(k, a);
  return d;
}

// One change for each action that is drawn, plus a tainted replacement. The PlanJson test picks
// changes by position (1 is the update, 3 the tainted one, 4 the delete), so a new change belongs
// at the end, and the expected text and totals must follow it.
Plan SamplePlan() {
  Plan p;
  auto computed = Attr("", "");
  computed->NewComputed = true;
  // The longest key, "rearm_seconds" (13), sets the column: "id" gets 13 - 2 + 1 = 12 spaces after
  // its colon. The quotes inside the name check that values are escaped.
  p.changes.push_back({"ostrelo_alert.cpu",
                       "ostrelo_alert",
                       Action::kCreate,
                       false,
                       "",
                       DiffOf({{"id", computed},
                               {"name", Attr("", "CPU \"high\"")},
                               {"rearm_seconds", Attr("", "600")}}),
                       {}});
  // This is the one field the diff has for element attributes.0, and the change has no prior
  // attributes. covers_prior therefore compares 0 with 0 and the element is shown as removed as a
  // whole.
  auto removed = Attr("x", "");
  removed->NewRemoved = true;
  // Both values contain the word "secret" and the key does not, so the PlanJson test can search
  // the whole output for that word.
  auto secret = Attr("old-secret", "new-secret");
  secret->Sensitive = true;
  p.changes.push_back(
      {"ostrelo_metric.cpu",
       "ostrelo_metric",
       Action::kUpdate,
       false,
       "cpu",
       DiffOf(
           {{"description", Attr("a", "b")}, {"attributes.0.color", removed}, {"token", secret}}),
       {}});
  // RequiresNew is shown only on a replacement, so this attribute has to sit in a kReplace change
  // for the "(forces new resource)" note to appear.
  auto forces = Attr("mail", "pagerduty");
  forces->RequiresNew = true;
  auto new_id = Attr("5", "");
  new_id->NewComputed = true;
  // The title keeps its value "P". An update would leave it out, but a replacement lists the whole
  // new object, so "P" => "P" is expected.
  p.changes.push_back({"ostrelo_service.pager",
                       "ostrelo_service",
                       Action::kReplace,
                       false,
                       "5",
                       DiffOf({{"id", new_id}, {"type", forces}, {"title", Attr("P", "P")}}),
                       {}});
  // The diff of a tainted object has no old values, so OldValue takes "Demo" from the prior
  // attributes given last. The prior "id" has no entry in the diff and is not shown.
  p.changes.push_back({"ostrelo_space.main", "ostrelo_space", Action::kReplace, true, "9",
                       DiffOf({{"name", Attr("", "Demo")}}),
                       base::StringMap{{"name", "Demo"}, {"id", "9"}}});
  // A delete carries no diff: RenderChange stops after the header, and PlanJson writes an empty
  // "attributes" object.
  p.changes.push_back(
      {"ostrelo_space.old", "ostrelo_space", Action::kDelete, false, "3", nullptr, {}});
  return p;
}

TEST(RenderPlan, EveryKindOfChange) {
  const std::string text = RenderPlan(SamplePlan(), false);
  // In the update block the column is 12 wide, from "attributes.0" and not from the longer
  // "attributes.0.color", since a whole element is measured by its own name. "description" (11) so
  // gets two spaces. In the last line each of the two replacements counts as an add and a destroy:
  // 1 + 2 = 3 to add and 1 + 2 = 3 to destroy.
  EXPECT_EQ(text,
            "Resource actions are shown with these symbols:\n"
            "  + create\n"
            "  ~ update in place\n"
            "-/+ destroy and then create again\n"
            "  - destroy\n"
            "\n"
            "  + ostrelo_alert.cpu\n"
            "      id:            <computed>\n"
            "      name:          \"CPU \\\"high\\\"\"\n"
            "      rearm_seconds: \"600\"\n"
            "\n"
            "  ~ ostrelo_metric.cpu\n"
            "      attributes.0: (removed)\n"
            "          color: \"x\"\n"
            "      description:  \"a\" => \"b\"\n"
            "      token:        <sensitive> => <sensitive>\n"
            "\n"
            "-/+ ostrelo_service.pager\n"
            "      id:    \"5\" => <computed>\n"
            "      title: \"P\" => \"P\"\n"
            "      type:  \"mail\" => \"pagerduty\" (forces new resource)\n"
            "\n"
            "-/+ ostrelo_space.main (tainted)\n"
            "      name: \"Demo\" => \"Demo\"\n"
            "\n"
            "  - ostrelo_space.old\n"
            "\n"
            "Plan: 3 to add, 1 to change, 3 to destroy.\n");
}

// An empty old value stands for a field that was never set: such a field is left out of an update
// and out of a removed element's block.
std::shared_ptr<records::ResourceAttrDiff> Removed(std::string old_value) {
  auto d = Attr(std::move(old_value), "");
  d->NewRemoved = true;
  return d;
}

// With an empty old value OldValue falls back to the state's, so "services.#" with a prior "2" is
// shown as "2" => <computed>.
std::shared_ptr<records::ResourceAttrDiff> Computed(std::string old_value) {
  auto d = Attr(std::move(old_value), "");
  d->NewComputed = true;
  return d;
}

// The lines of one update's attributes: only what changes, whole elements
// of lists and sets as added or removed.
TEST(RenderPlan, AnUpdateShowsOnlyWhatChanges) {
  using Attrs =
      std::initializer_list<std::pair<std::string, std::shared_ptr<records::ResourceAttrDiff>>>;
  // An initializer_list doesn't own its elements. The lists here are written in place in the
  // initializer of cases, which keeps their arrays alive as long as cases itself; a list built
  // elsewhere and copied in would not have that.
  struct Case {
    const char* name;
    Attrs attrs;
    base::StringMap prior;  // the state's attributes
    // The exact text between the change's header and the blank line before the summary, with the
    // newline of its last line.
    const char* lines;
  };
  // The last cases turn on what the state holds. Removing display_max while the state also has
  // color covers 1 of 2 held fields, so it is a change of that field. In the final case the diff
  // again covers 1 of 2 (color, not stacked), but "attributes.#" goes to 0 and index 0 >= 0, so
  // cut_off makes it a whole removal. A "~" before an index, as in "services.~5", still counts as
  // an element.
  const Case cases[] = {
      {"one stream of a set changes its source: the old element goes, a new one comes",
       {{"stream.#", Attr("3", "3")},
        {"stream.111.metric", Removed("web.latency")},
        {"stream.111.source", Removed("*")},
        {"stream.222.metric", Attr("", "web.latency")},
        {"stream.222.source", Attr("", "web-1")},
        {"stream.333.metric", Attr("cpu", "cpu")},
        {"stream.333.source", Attr("*", "*")},
        {"stream.444.metric", Attr("mem", "mem")},
        {"stream.444.source", Attr("*", "*")}},
       {},
       "      stream.111: (removed)\n"
       "          metric: \"web.latency\"\n"
       "          source: \"*\"\n"
       "      stream.222: (added)\n"
       "          metric: \"web.latency\"\n"
       "          source: \"web-1\"\n"},
      {"a removed condition, and its count",
       {{"condition.#", Attr("2", "1")},
        {"condition.7.type", Removed("above")},
        {"condition.7.threshold", Removed("90")},
        {"condition.7.duration", Removed("")},
        {"condition.8.type", Attr("below", "below")}},
       {},
       "      condition.#: \"2\" => \"1\"\n"
       "      condition.7: (removed)\n"
       "          threshold: \"90\"\n"
       "          type:      \"above\"\n"},
      {"a count the plugin will compute shows the state's old value",
       {{"services.#", Computed("")}, {"name", Attr("a", "b")}},
       {{"services.#", "2"}, {"name", "a"}},
       "      name:       \"a\" => \"b\"\n"
       "      services.#: \"2\" => <computed>\n"},
      {"a list element changed in place keeps its full keys",
       {{"stream.0.metric", Attr("cpu", "cpu")}, {"stream.0.source", Attr("a", "b")}},
       {},
       "      stream.0.source: \"a\" => \"b\"\n"},
      {"an added element with a value still to come",
       {{"services.#", Attr("0", "1")}, {"services.~5.id", Computed("")}},
       {},
       "      services.#:  \"0\" => \"1\"\n"
       "      services.~5: (added)\n"
       "          id: <computed>\n"},
      {"an attribute that keeps its value, or loses one it never had, is not shown",
       {{"title", Attr("P", "P")}, {"label", Removed("")}, {"name", Attr("a", "b")}},
       {},
       "      name: \"a\" => \"b\"\n"},
      {"one field removed from an element that stays is that field's change",
       {{"attributes.0.display_max", Removed("100")}},
       {{"attributes.#", "1"}, {"attributes.0.color", "red"}, {"attributes.0.display_max", "100"}},
       "      attributes.0.display_max: \"100\" => \"\"\n"},
      {"one field added to an element that stays is that field's change",
       {{"attributes.0.display_max", Attr("", "100")}},
       {{"attributes.#", "1"}, {"attributes.0.color", "red"}},
       "      attributes.0.display_max: \"\" => \"100\"\n"},
      {"an element whose every held field goes is removed as a whole",
       {{"attributes.#", Attr("1", "0")},
        {"attributes.0.color", Removed("red")},
        {"attributes.0.display_max", Removed("100")}},
       {{"attributes.#", "1"}, {"attributes.0.color", "red"}, {"attributes.0.display_max", "100"}},
       "      attributes.#: \"1\" => \"0\"\n"
       "      attributes.0: (removed)\n"
       "          color:       \"red\"\n"
       "          display_max: \"100\"\n"},
      {"an element cut off by its count is removed as a whole, whatever it held",
       {{"attributes.#", Attr("1", "0")}, {"attributes.0.color", Removed("red")}},
       {{"attributes.#", "1"}, {"attributes.0.color", "red"}, {"attributes.0.stacked", "false"}},
       "      attributes.#: \"1\" => \"0\"\n"
       "      attributes.0: (removed)\n"
       "          color: \"red\"\n"},
  };
  for (const Case& c : cases) {
    Plan p;
    p.changes.push_back({"ostrelo_space_chart.cpu", "ostrelo_space_chart", Action::kUpdate, false,
                         "1", DiffOf(c.attrs), c.prior});
    const std::string text = RenderPlan(p, false);
    const std::string header = "  ~ ostrelo_space_chart.cpu\n";
    const size_t at = text.find(header);
    // Without the header the offsets below would mean nothing, so the test ends here and the
    // remaining cases don't run.
    ASSERT_NE(at, std::string::npos) << c.name;
    const size_t end = text.find("\n\nPlan:", at);
    // `end` is at the newline that closes the last attribute line, and the + 1 keeps that newline
    // in the compared text. A change with no lines to show would give an empty string.
    EXPECT_EQ(text.substr(at + header.size(), end + 1 - at - header.size()), c.lines) << c.name;
  }
}

// Unlike the text of an update, PlanJson doesn't filter out attributes that keep their value. Its
// old values come from the same OldValue as the text, so the diff's empty count is replaced by the
// state's "2".
TEST(PlanJson, KeepsEveryAttributeWithItsRealOldValue) {
  Plan p;
  p.changes.push_back({"ostrelo_alert.a", "ostrelo_alert", Action::kUpdate, false, "1",
                       DiffOf({{"services.#", Computed("")}, {"title", Attr("P", "P")}}),
                       base::StringMap{{"services.#", "2"}}});
  auto doc = ParseJson(WriteJson(PlanJson(p)));
  ASSERT_TRUE(doc.ok());
  const JsonValue& attrs = *doc->Find("changes")->items[0].Find("attributes");
  EXPECT_EQ(attrs.Find("services.#")->Find("old")->text, "2");
  EXPECT_EQ(attrs.Find("title")->Find("new")->text, "P");  // unchanged, still listed
}

// In address order "data." would come before "ostrelo_space". RenderState goes over the resources
// twice, managed objects first, so the data source ends up last under its own heading.
TEST(RenderState, DataSourcesApart) {
  State s;
  StateResource space{"ostrelo_space", {}, {}};
  space.instance.ID = "9";
  StateResource read{"ostrelo_space", {}, {}};
  read.instance.ID = "4";
  // The "id" attribute repeats instance.ID. RenderState prints the ID first and skips this key, so
  // one id line is expected.
  read.instance.Attributes = base::StringMap{{"id", "4"}, {"name", "Production"}};
  s.resources.emplace("ostrelo_space.main", std::move(space));
  s.resources.emplace("data.ostrelo_space.prod", std::move(read));
  EXPECT_EQ(RenderState(s, false),
            "ostrelo_space.main:\n  id = 9\n\n"
            "Data sources (read on every plan, never created or destroyed):\n\n"
            "data.ostrelo_space.prod:\n  id = 4\n  name = Production\n");
}

TEST(RenderPlan, ColoursOnlyWhenAskedAndNoChanges) {
  const std::string colored = RenderPlan(SamplePlan(), true);
  // The whole header is painted, with the symbol and its leading spaces inside the escape codes.
  EXPECT_NE(colored.find("\x1b[32m  + ostrelo_alert.cpu\x1b[0m"), std::string::npos);
  EXPECT_NE(colored.find("\x1b[31m(forces new resource)\x1b[0m"), std::string::npos);
  EXPECT_EQ(RenderPlan(SamplePlan(), false).find('\x1b'), std::string::npos);
  // An empty plan returns early, with neither the list of symbols nor a summary line.
  EXPECT_EQ(RenderPlan(Plan{}, false),
            "No changes. The configuration and the real objects match.\n");
}

TEST(PlanJson, MachineReadableAndHidesSensitiveValues) {
  const std::string text = WriteJson(PlanJson(SamplePlan()));
  auto doc = ParseJson(text);
  ASSERT_TRUE(doc.ok());
  const JsonValue& changes = *doc->Find("changes");
  ASSERT_EQ(changes.items.size(), 5u);
  const JsonValue& metric = changes.items[1];
  EXPECT_EQ(metric.Find("action")->text, "update");
  const JsonValue* token = metric.Find("attributes")->Find("token");
  EXPECT_TRUE(token->Find("sensitive")->boolean);
  // For a sensitive attribute the members are absent, not empty: Find gives a null pointer.
  EXPECT_EQ(token->Find("old"), nullptr);
  EXPECT_EQ(token->Find("new"), nullptr);
  // Searches the raw text, so a value that turned up under some other member would be caught too.
  EXPECT_EQ(text.find("secret"), std::string::npos);
  const JsonValue* type = changes.items[2].Find("attributes")->Find("type");
  EXPECT_TRUE(type->Find("forces_new")->boolean);
  EXPECT_EQ(type->Find("new")->text, "pagerduty");
  EXPECT_TRUE(changes.items[0].Find("attributes")->Find("id")->Find("computed")->boolean);
  // The diff's own old value is empty here; "Demo" comes from the prior attributes because the
  // change is tainted.
  EXPECT_EQ(changes.items[3].Find("attributes")->Find("name")->Find("old")->text, "Demo");
  EXPECT_EQ(changes.items[4].Find("action")->text, "delete");
  EXPECT_EQ(IntValue(*doc->Find("summary")->Find("add")), 3);
  EXPECT_EQ(IntValue(*doc->Find("summary")->Find("destroy")), 3);
}

TEST(RenderState, TextAndJson) {
  State s;
  s.serial = 2;
  StateResource r;
  r.type = "ostrelo_space";
  r.instance.ID = "9";
  r.instance.Tainted = true;
  // The line break is below 0x20, so StateValue quotes and escapes this value, while "b" is
  // printed as it is. The JSON form must give the real line break back after parsing.
  r.instance.Attributes = base::StringMap{{"id", "9"}, {"name", "Two\nlines"}, {"a", "b"}};
  s.resources.emplace("ostrelo_space.main", r);
  EXPECT_EQ(RenderState(s, false),
            "ostrelo_space.main: (tainted)\n  id = 9\n  a = b\n  name = \"Two\\nlines\"\n");
  EXPECT_EQ(RenderState(State{}, false), "The state is empty: devhost manages no objects here.\n");
  auto doc = ParseJson(WriteJson(StateJson(s)));
  ASSERT_TRUE(doc.ok());
  const JsonValue& res = doc->Find("resources")->items[0];
  EXPECT_EQ(res.Find("address")->text, "ostrelo_space.main");
  EXPECT_EQ(res.Find("id")->text, "9");
  EXPECT_EQ(res.Find("attributes")->Find("name")->text, "Two\nlines");
}

// Attributes recorded as sensitive are hidden in both forms, for every
// instance of the type (also one saved before devhost recorded them);
// other types and attributes are shown as they are.
TEST(RenderState, HidesSensitiveAttributes) {
  State s;
  StateResource recorded;
  recorded.type = "ostrelo_service";
  recorded.instance.ID = "1";
  // Recorded on this instance alone. SensitiveByType merges the names of all instances of a type,
  // so this one entry also hides "settings" of the other ostrelo_service.
  recorded.sensitive = {"settings"};
  recorded.instance.Attributes =
      base::StringMap{{"id", "1"}, {"title", "Pager"}, {"settings", "{\"key\":\"s3cret\"}"}};
  s.resources.emplace("ostrelo_service.pager", recorded);
  StateResource old = recorded;  // from an older devhost: no record
  old.instance.ID = "2";
  old.sensitive.clear();
  // Hidden compares the part of a key before its first dot, so "settings.x" is covered by
  // "settings".
  old.instance.Attributes = base::StringMap{
      {"id", "2"}, {"title", "Mail"}, {"settings", "hidden-too"}, {"settings.x", "nested"}};
  s.resources.emplace("ostrelo_service.mail", old);
  StateResource space;  // another type with an attribute of that name
  space.type = "ostrelo_space";
  space.instance.ID = "3";
  // This type has no sensitive names, but SensitiveByType still makes an empty set for it.
  // RenderState and StateJson rely on that, as they look the type up with at(), which throws for a
  // missing key.
  space.instance.Attributes = base::StringMap{{"id", "3"}, {"settings", "plain"}};
  s.resources.emplace("ostrelo_space.main", space);

  EXPECT_EQ(RenderState(s, false),
            "ostrelo_service.mail:\n  id = 2\n  settings = <sensitive>\n"
            "  settings.x = <sensitive>\n  title = Mail\n"
            "ostrelo_service.pager:\n  id = 1\n  settings = <sensitive>\n  title = Pager\n"
            "ostrelo_space.main:\n  id = 3\n  settings = plain\n");

  const std::string json = WriteJson(StateJson(s));
  // Only values that must stay hidden are listed; "plain" belongs to the other type and is
  // expected in the output.
  for (const char* secret : {"s3cret", "hidden-too", "nested"}) {
    EXPECT_EQ(json.find(secret), std::string::npos) << secret << " shown in " << json;
  }
  auto doc = ParseJson(json);
  ASSERT_TRUE(doc.ok());
  const auto& res = doc->Find("resources")->items;
  // The loop below indexes want by the position in res, so the sizes have to agree before it runs.
  ASSERT_EQ(res.size(), 3u);
  struct Want {
    const char* address;
    std::vector<std::string> hidden;
    std::vector<std::string> shown;
  };
  // Rows are in address order, mail before pager although it was added later, and the keys in each
  // row are in key order, as the vectors are compared element by element.
  const Want want[] = {
      {"ostrelo_service.mail", {"settings", "settings.x"}, {"id", "title"}},
      {"ostrelo_service.pager", {"settings"}, {"id", "title"}},
      {"ostrelo_space.main", {}, {"id", "settings"}},
  };
  for (size_t i = 0; i < res.size(); ++i) {
    EXPECT_EQ(res[i].Find("address")->text, want[i].address);
    std::vector<std::string> hidden, shown;
    for (const JsonValue& k : res[i].Find("sensitive")->items) hidden.push_back(k.text);
    for (const auto& [k, v] : res[i].Find("attributes")->members) shown.push_back(k);
    EXPECT_EQ(hidden, want[i].hidden) << want[i].address;
    EXPECT_EQ(shown, want[i].shown) << want[i].address;
  }
}

}  // namespace
}  // namespace devhost
